#pragma once

// Starting a child process with its standard streams on pipes, at low
// integrity where the system allows it, through plain Win32 calls.

#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "win32.h"

namespace quellix {

// What the child gets as one of its standard streams.
enum class StreamBehaviour {
    capture, // one end of a new pipe; the caller keeps the other
    close    // no handle
};

// Name to value, ordered by the bytes of the names.
using Environment = std::map<std::string, std::string>;

struct basic_work_directory_context {
    std::wstring workDirectory;
};

// The parameters of one start.
struct LaunchContext : basic_work_directory_context {
    Environment environment;
    StreamBehaviour stdinBehaviour = StreamBehaviour::close;
    StreamBehaviour stdoutBehaviour = StreamBehaviour::close;
    StreamBehaviour stderrBehaviour = StreamBehaviour::close;
};

// A Win32 handle closed with its owner.
class WinHandle {
public:
    WinHandle() = default;
    explicit WinHandle(HANDLE handle) : handle_(handle) {}
    ~WinHandle() { reset(); }
    WinHandle(WinHandle&& other) noexcept : handle_(other.release()) {}
    WinHandle& operator=(WinHandle&& other) noexcept;
    WinHandle(const WinHandle&) = delete;
    WinHandle& operator=(const WinHandle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    HANDLE release();
    // Closes the handle; false when CloseHandle fails (the handle is let go).
    bool reset();

private:
    HANDLE handle_ = nullptr;
};

// Buffered writes to a pipe's write end; a flush is one WriteFile, and a
// failed or short write fails the stream.
class PipeOutputBuf : public std::streambuf {
public:
    explicit PipeOutputBuf(WinHandle handle);
    void closeHandle() { handle_.reset(); }

protected:
    int_type overflow(int_type ch) override;
    int sync() override;

private:
    WinHandle handle_;
    char buffer_[4096];
};

// Reads from a pipe's read end; each refill is one ReadFile, and a failed
// read or a read of nothing is the end of the stream.
class PipeInputBuf : public std::streambuf {
public:
    explicit PipeInputBuf(WinHandle handle);
    void closeHandle() { handle_.reset(); }

protected:
    int_type underflow() override;

private:
    WinHandle handle_;
    char buffer_[4096];
};

class PipeOutputStream : public std::ostream {
public:
    explicit PipeOutputStream(WinHandle handle);
    // Flushes and closes the write end; neither result is reported.
    void close();

private:
    PipeOutputBuf buf_;
};

class PipeInputStream : public std::istream {
public:
    explicit PipeInputStream(WinHandle handle);
    void close();

private:
    PipeInputBuf buf_;
};

// A started process as the caller sees it. Copies share what it holds;
// the last copy to go closes whatever is still open.
class child {
public:
    child(DWORD id, WinHandle process, WinHandle stdinWrite, WinHandle stdoutRead,
          WinHandle stderrRead);

    DWORD get_id() const;
    // The streams of the captured standard streams; on one that was not
    // captured every read and write fails.
    PipeOutputStream& get_stdin();
    PipeInputStream& get_stdout();
    PipeInputStream& get_stderr();
    // Waits for the process to end, without time-out, and returns its exit
    // code; throws boost::system::system_error when that cannot be read.
    DWORD wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Starts `executable` with `arguments` (the first is the child's argument
// 0); throws boost::system::system_error with the Windows error code.
child launch(const std::wstring& executable, const std::vector<std::string>& arguments,
             const LaunchContext& context);

// The Windows calls of a start. The given child ends of the pipes are made
// inheritable for the start and closed afterwards, whatever the outcome.
PROCESS_INFORMATION win32_start(const std::wstring& executable,
                                const std::vector<std::string>& arguments,
                                const Environment& environment, WinHandle stdinEnd,
                                WinHandle stdoutEnd, WinHandle stderrEnd,
                                const std::wstring& workDirectory,
                                const STARTUPINFOW& startupInfo);

// The wide, NUL-terminated command line of the arguments.
std::vector<WCHAR> makeCommandLine(const std::vector<std::string>& arguments);

// The wide environment block that CREATE_UNICODE_ENVIRONMENT expects, of
// narrow entries in the ANSI code page (those of the process environment).
std::vector<WCHAR> makeEnvironmentBlock(const Environment& environment);

// This process's narrow environment (in the ANSI code page); of two entries
// with one name the first wins.
Environment copyProcessEnvironment();

} // namespace quellix

#pragma once

// What the parts of the Windows stand-in share: the handle table, the last
// error, the test hooks' bookkeeping and the UTF-16 conversion.

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win32.h"
#include "win32_test_hooks.h"

namespace win32_standin {

// The Windows error code closest to a POSIX errno.
DWORD errorFromErrno(int error);

// Counts a call of `function`; when the tests made this call fail, sets the
// last error to their code and returns true.
bool failing(const char* function);

void recordStart(const win32_hooks::StartRecord& record);
void countContext(bool acquired);
void countLocalAllocation(int delta);
// The next queued random buffer, if a test queued one.
bool nextQueuedRandom(std::vector<unsigned char>& bytes);
// Runs the action a test set with win32_hooks::onMutexContended, if any.
void mutexContended();
void recordMutex(const win32_hooks::MutexRecord& record);
// The folder of the users' runtime folders, "/run/user", and the shared
// folder in which a user's session folder is made when the user has no
// runtime folder, "/tmp", unless a test chose others.
std::string runtimeRoot();
std::string sharedTemporaryFolder();

// UTF-16 code units (one per wchar_t) to UTF-8, as WideCharToMultiByte
// converts them without WC_ERR_INVALID_CHARS: what is not UTF-16 becomes
// U+FFFD, an unpaired surrogate as on Windows, and so does a unit above
// 0xFFFF, which no 16-bit WCHAR of Windows holds (wchar_t is 32 bits here).
std::string utf8FromUtf16(const WCHAR* units, std::size_t count);
std::string utf8FromUtf16(const WCHAR* nulTerminated);
void appendUtf8(std::string& out, unsigned long codePoint);

// The code page of the narrow calls (CP_ACP): UTF-8, as POSIX text is here,
// unless a test chose another (win32_hooks::setAnsiCodePage).
UINT ansiCodePage();
// This process's text (UTF-8) in the ANSI code page, as Windows gives out
// narrow text: a character the code page lacks becomes '?'.
std::string ansiFromUtf8(const std::string& text);
// Text in the ANSI code page back to UTF-8.
std::string utf8FromAnsi(const std::string& text);

// What a handle refers to; the table keeps it alive while a handle is open.
struct KernelObject {
    virtual ~KernelObject() = default;
    // WaitForSingleObject on its handle; an object that cannot be waited for
    // refuses, as its handle were none.
    virtual DWORD wait(DWORD milliseconds);
};

// One end of a pipe: a file descriptor, closed with the last reference.
struct PipeEnd : KernelObject {
    explicit PipeEnd(int fd) : fd(fd) {}
    ~PipeEnd() override;
    PipeEnd(const PipeEnd&) = delete;
    PipeEnd& operator=(const PipeEnd&) = delete;
    const int fd;
};

struct Thread : KernelObject {};

struct Token : KernelObject {
    Token(DWORD integrityLevel, TOKEN_TYPE type) : integrityLevel(integrityLevel), type(type) {}
    DWORD integrityLevel;
    TOKEN_TYPE type;
};

// A started child. Windows lets a process run on when its handles close;
// here such a child is reaped later, by no thread of its own: when another
// process handle closes, or when the library is unloaded.
class Process : public KernelObject {
public:
    explicit Process(pid_t pid) : pid_(pid) {}
    ~Process() override;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // WAIT_OBJECT_0 when the child ended within the time (INFINITE: no
    // limit), else WAIT_TIMEOUT.
    DWORD wait(DWORD milliseconds) override;
    // The exit code, STILL_ACTIVE while it runs; false when it is unknown.
    bool exitCode(DWORD& code);

private:
    bool reapIfEnded(); // caller holds mutex_
    const pid_t pid_;
    std::mutex mutex_;
    bool reaped_ = false;
    bool lost_ = false; // reaped by someone else: no exit code
    DWORD code_ = 0;
};

struct HandleEntry {
    std::shared_ptr<KernelObject> object;
    bool inheritable;
};

// The process's handle table. Process starts hold the mutex while they
// choose what the child inherits.
std::mutex& handleMutex();
std::map<HANDLE, HandleEntry>& handleEntries(); // caller holds handleMutex()

HANDLE addHandle(std::shared_ptr<KernelObject> object, bool inheritable);
std::shared_ptr<KernelObject> findObject(HANDLE handle);

template <class T>
std::shared_ptr<T> find(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(findObject(handle));
}

// The pseudo handle of GetCurrentProcess.
inline HANDLE currentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

// The integrity level of this process's own token.
constexpr DWORD processIntegrityLevel = SECURITY_MANDATORY_MEDIUM_RID;

} // namespace win32_standin

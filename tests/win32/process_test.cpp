/*
 * Checks process creation and its helpers: command lines split by Windows rules, pipes as a
 * child's standard streams, a wide environment block and work directory, Windows error codes for
 * failed starts, integrity levels of a lowered token, and reaping of children whose handle closed
 * early. shell() starts /bin/sh -c with optional standard handles, Pipe owns both ends and closes
 * what a test left open, and readAll drains a pipe until its writers are gone. The fixture notes
 * openHandles() in SetUp and expects the same count in TearDown, so every test must close each
 * handle it got.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "win32.h"
#include "win32_test_hooks.h"

namespace {

using Wide = std::wstring; // UTF-16 code units, one per wchar_t

// Widens each byte to one wchar_t, which is right only for ASCII text.
Wide wide(const std::string& ascii) { return Wide(ascii.begin(), ascii.end()); }

// A pipe; the ends named here go to the child and are made inheritable.
struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    Pipe() { EXPECT_TRUE(CreatePipe(&read, &write, nullptr, 0)); }
    // Setting the member to null keeps the destructor from closing the handle again.
    void closeRead() { CloseHandle(read), read = nullptr; }
    void closeWrite() { CloseHandle(write), write = nullptr; }
    ~Pipe() {
        if (read)
            CloseHandle(read);
        if (write)
            CloseHandle(write);
    }
};

std::string readAll(HANDLE h) {
    std::string out;
    char buf[256];
    DWORD n = 0;
    // ReadFile fails once every write end is closed; the error checked below must then be
    // ERROR_BROKEN_PIPE.
    while (ReadFile(h, buf, sizeof buf, &n, nullptr))
        out.append(buf, n);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    return out;
}

DWORD waitExit(HANDLE process) {
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    return code;
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        win32_hooks::reset();
        handlesBefore = win32_hooks::openHandles();
    }
    void TearDown() override { EXPECT_EQ(win32_hooks::openHandles(), handlesBefore); }

    // Starts /bin/sh with `script` as its -c argument and the given
    // standard handles; returns the process handle (thread handle closed).
    HANDLE shell(const std::string& script, HANDLE in = INVALID_HANDLE_VALUE,
                 HANDLE out = INVALID_HANDLE_VALUE, HANDLE err = INVALID_HANDLE_VALUE,
                 LPVOID environment = nullptr, const wchar_t* directory = nullptr) {
        // Each double quote becomes \" so the Windows splitting hands sh the whole script as one
        // -c argument: echo "got $a" arrives intact.
        std::string quoted;
        for (char c : script)
            quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
        Wide line = wide("sh -c \"" + quoted + "\"");
        STARTUPINFOW si{};
        si.cb = sizeof si;
        // Set even when all three handles are INVALID_HANDLE_VALUE; the no-stream test checks that
        // the flag is recorded with no stream.
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in;
        si.hStdOutput = out;
        si.hStdError = err;
        PROCESS_INFORMATION pi{};
        // Handles are inherited only where marked inheritable, as the no-stream test shows for a
        // plain pipe end.
        EXPECT_TRUE(CreateProcessW(L"/bin/sh", &line[0], nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT, environment, directory, &si, &pi))
            << GetLastError();
        // The thread handle is not needed, and closing it keeps the TearDown count even.
        CloseHandle(pi.hThread);
        return pi.hProcess;
    }

    unsigned handlesBefore = 0;
};

TEST_F(ProcessTest, CommandLineIsSplitByTheWindowsRules) {
    // Backslashes are literal unless they precede a quote; 2n backslashes and a quote give n
    // backslashes and open or close a quoted span (a\\"b c" gives a\b c), 2n+1 give n and a
    // literal quote; "" inside quotes is one quote, and an unclosed quote runs to the end.
    const struct {
        const char* line;
        std::vector<std::string> args;
    } cases[] = {
        {"Gui ", {"Gui"}},
        {"Gui", {"Gui"}},
        {"Gui \"\"", {"Gui", ""}},
        {"\"C:\\a b\\x.exe\" 1", {"C:\\a b\\x.exe", "1"}},
        {"Gui a\tb  c", {"Gui", "a", "b", "c"}},
        {"Gui \"a b\"c", {"Gui", "a bc"}},
        {"Gui a\\\"b", {"Gui", "a\"b"}},
        {"Gui a\\\\\"b c\"", {"Gui", "a\\b c"}},
        {"Gui a\\\\\\\"b", {"Gui", "a\\\"b"}},
        {"Gui a\\b\\\\", {"Gui", "a\\b\\\\"}},
        {"Gui \"a \"\"b\"", {"Gui", "a \"b"}},
        {"Gui \"a b\\\"", {"Gui", "a b\""}},
    };
    for (const auto& c : cases) {
        Wide line = wide(c.line);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        // The arguments are taken from the start record, not from the child, which is /bin/true
        // and prints nothing.
        ASSERT_TRUE(CreateProcessW(L"/bin/true", &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi));
        EXPECT_EQ(win32_hooks::lastStart().arguments, c.args) << c.line;
        waitExit(pi.hProcess);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

TEST_F(ProcessTest, PipesCarryTheChildsStandardStreams) {
    Pipe in, out;
    // Only the ends meant for the child are made inheritable.
    ASSERT_TRUE(SetHandleInformation(in.read, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    ASSERT_TRUE(SetHandleInformation(out.write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    HANDLE process = shell("read a; echo \"got $a\"; exit 5", in.read, out.write);
    in.closeRead();
    // With this process still holding a write end, readAll would never see the pipe end.
    out.closeWrite();
    const char line[] = "hello\n";
    DWORD written = 0;
    // Six bytes: the line without its terminating NUL.
    ASSERT_TRUE(WriteFile(in.write, line, 6, &written, nullptr));
    EXPECT_EQ(written, 6u);
    // End of input after the line lets the child's read return and the script finish.
    in.closeWrite();
    EXPECT_EQ(readAll(out.read), "got hello\n");
    EXPECT_EQ(waitExit(process), 5u);
    CloseHandle(process);
}

// readdir also returns . and .., so the count is two more than the threads, which is fine because
// it is compared only with itself.
std::size_t threadCount() {
    std::size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    while (tasks != nullptr && readdir(tasks) != nullptr) {
        ++count;
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return count;
}

TEST_F(ProcessTest, AChildStillRunningWhenItsHandleClosesIsReapedLaterByNoThread) {
    Pipe in, out;
    ASSERT_TRUE(SetHandleInformation(in.read, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    ASSERT_TRUE(SetHandleInformation(out.write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    // The child says who it is, then runs until the test closes its input.
    HANDLE process = shell("echo $$; read line", in.read, out.write);
    in.closeRead();
    out.closeWrite();
    std::string line;
    char c = 0;
    DWORD n = 0;
    // Reads one byte at a time up to the newline; in sh, $$ is the pid of the started shell
    // itself.
    while (ReadFile(out.read, &c, 1, &n, nullptr) && n == 1 && c != '\n') {
        line += c;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(line));

    // A thread reaping it would still run this library's code after an unload.
    const std::size_t threads = threadCount();
    CloseHandle(process);
    // An unchanged thread count shows no thread was started to wait for the child.
    EXPECT_EQ(threadCount(), threads);

    in.closeWrite();
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so reaping it is still left to the
    // library.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    process = shell("exit 0");
    waitExit(process);
    CloseHandle(process); // reaps the child that ended meanwhile
    // ECHILD shows the child is already gone, so the library reaped it.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, InvalidOrNonInheritableHandlesGiveNoStream) {
    // Exits 1 if any of descriptors 0, 1 or 2 is open in the child.
    const std::string noStreams =
        "for fd in 0 1 2; do [ -e /proc/$$/fd/$fd ] && exit 1; done; exit 0";
    HANDLE process = shell(noStreams);
    EXPECT_EQ(waitExit(process), 0u);
    CloseHandle(process);
    win32_hooks::StartRecord start = win32_hooks::lastStart();
    // None of the three streams is recorded, though STARTF_USESTDHANDLES was passed.
    EXPECT_FALSE(start.hasStdInput || start.hasStdOutput || start.hasStdError);
    EXPECT_EQ(start.startupFlags, static_cast<DWORD>(STARTF_USESTDHANDLES));

    Pipe out; // not made inheritable
    // The write end is not inheritable, so the child gets no standard output and the pipe yields
    // nothing.
    process = shell(noStreams, INVALID_HANDLE_VALUE, out.write);
    out.closeWrite();
    EXPECT_EQ(readAll(out.read), "");
    EXPECT_EQ(waitExit(process), 0u);
    CloseHandle(process);
}

TEST_F(ProcessTest, ChildGetsTheWideEnvironmentBlockAndWorkDirectory) {
    // A=1, B=, a hidden drive entry, and V=e-acute (one UTF-16 unit).
    const Wide block = Wide(L"=C:=C:\\x") + L'\0' + L"A=1" + L'\0' + L"B=" + L'\0' +
                       L"V=" + wchar_t(0xE9) + L'\0' + L'\0';
    Pipe out;
    SetHandleInformation(out.write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    // ${HOME-unset} prints unset because the block replaces the whole environment rather than
    // adding to it.
    HANDLE process = shell("echo \"$A|$B|$V|${HOME-unset}|$(pwd)\"", INVALID_HANDLE_VALUE,
                           out.write, INVALID_HANDLE_VALUE, const_cast<wchar_t*>(block.data()),
                           L"/tmp");
    out.closeWrite();
    // B is empty, and the single UTF-16 unit for V arrives as the two UTF-8 bytes C3 A9.
    EXPECT_EQ(readAll(out.read), "1||\xC3\xA9|unset|/tmp\n");
    EXPECT_EQ(waitExit(process), 0u);
    CloseHandle(process);
    EXPECT_EQ(win32_hooks::lastStart().environment,
              (std::vector<std::string>{"=C:=C:\\x", "A=1", "B=", "V=\xC3\xA9"}));
    EXPECT_EQ(win32_hooks::lastStart().workDirectory, "/tmp");
}

TEST_F(ProcessTest, FailedStartsReportWindowsErrors) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    Wide line = L"x";
    EXPECT_FALSE(CreateProcessW(L"/nonexistent/Gui.bin", &line[0], nullptr, nullptr, TRUE, 0,
                                nullptr, nullptr, &si, &pi));
    // A missing program and a missing work directory give different errors.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(CreateProcessW(L"/bin/true", &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                L"/nonexistent", &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
    win32_hooks::failCall("CreateProcessW", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(CreateProcessW(L"/bin/true", &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(ProcessTest, LoweredTokenStartsAtLowIntegrity) {
    HANDLE processToken = nullptr, token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), MAXIMUM_ALLOWED, &processToken));
    ASSERT_TRUE(DuplicateTokenEx(processToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                                 TokenPrimary, &token));
    PSID high = nullptr, low = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-16-12288", &high));
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-16-4096", &low));
    // A SID with one sub-authority: 8 bytes of header plus 4 for that sub-authority.
    EXPECT_EQ(GetLengthSid(low), 12u);
    // Both conversions allocate, and the LocalFree calls below bring the count back to zero.
    EXPECT_EQ(win32_hooks::localAllocations(), 2u);

    TOKEN_MANDATORY_LABEL label{};
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    label.Label.Sid = high;
    // Raising the token's level is refused; the size covers the label and the SID after it.
    EXPECT_FALSE(SetTokenInformation(token, TokenIntegrityLevel, &label,
                                     sizeof label + GetLengthSid(high)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    label.Label.Sid = low;
    ASSERT_TRUE(SetTokenInformation(token, TokenIntegrityLevel, &label,
                                    sizeof label + GetLengthSid(low)));

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    Wide line = L"true";
    ASSERT_TRUE(CreateProcessAsUserW(token, L"/bin/true", &line[0], nullptr, nullptr, TRUE,
                                     CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si, &pi));
    // A start with the lowered token runs at low integrity, while the plain start below runs at
    // medium.
    EXPECT_EQ(win32_hooks::lastStartIntegrityLevel(), static_cast<DWORD>(SECURITY_MANDATORY_LOW_RID));
    EXPECT_TRUE(win32_hooks::lastStart().asUser);
    waitExit(pi.hProcess);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);

    ASSERT_TRUE(CreateProcessW(L"/bin/true", &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &si, &pi));
    EXPECT_EQ(win32_hooks::lastStartIntegrityLevel(), static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID));
    waitExit(pi.hProcess);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);

    EXPECT_EQ(LocalFree(low), nullptr);
    EXPECT_EQ(LocalFree(high), nullptr);
    EXPECT_EQ(win32_hooks::localAllocations(), 0u);
    EXPECT_TRUE(CloseHandle(token));
    EXPECT_TRUE(CloseHandle(processToken));
    // A second close of the same token fails.
    EXPECT_FALSE(CloseHandle(token));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ProcessTest, MalformedSidIsRejected) {
    PSID sid = nullptr;
    // In turn: too few parts, another revision, a non-numeric part, a trailing dash, and empty
    // text.
    for (const wchar_t* text : {L"S-1-16", L"S-2-16-4096", L"S-1-16-x", L"S-1-16-4096-", L""}) {
        EXPECT_FALSE(ConvertStringSidToSidW(text, &sid)) << text;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SID));
    }
}

TEST_F(ProcessTest, WaitTimesOutWhileTheChildRuns) {
    Pipe in;
    SetHandleInformation(in.read, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    HANDLE process = shell("read a; exit 3", in.read);
    in.closeRead();
    EXPECT_EQ(WaitForSingleObject(process, 20), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    // The child still waits on its input, so its exit code reads STILL_ACTIVE.
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    in.closeWrite(); // end of input lets it finish
    EXPECT_EQ(waitExit(process), 3u);
    CloseHandle(process);
}

TEST_F(ProcessTest, WriteToAPipeWithoutReaderFailsWithoutSignal) {
    Pipe pipe;
    pipe.closeRead();
    // Starts at 7 so the check below shows the failed write sets it to zero.
    DWORD written = 7;
    EXPECT_FALSE(WriteFile(pipe.write, "x", 1, &written, nullptr));
    // The write with no reader fails with an error and raises no signal.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_EQ(written, 0u);
}

TEST_F(ProcessTest, EnvironmentStringsAreTheProcessEnvironment) {
    // A value that itself holds an equals sign must come back whole.
    ASSERT_EQ(setenv("QX_WIN32_TEST", "a=b", 1), 0);
    LPCH block = GetEnvironmentStrings();
    ASSERT_NE(block, nullptr);
    bool found = false;
    // The block is a run of NUL-terminated strings that ends at an empty one.
    for (LPCH p = block; *p; p += std::string(p).size() + 1)
        found = found || std::string(p) == "QX_WIN32_TEST=a=b";
    EXPECT_TRUE(found);
    EXPECT_TRUE(FreeEnvironmentStringsA(block));
    // An injected failure makes the call return null with the chosen error.
    win32_hooks::failCall("GetEnvironmentStrings", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(GetEnvironmentStrings(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

} // namespace

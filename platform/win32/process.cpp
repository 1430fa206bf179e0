// Process start, wait and exit code over fork and exec.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "standin.h"

// Used as the child's environment when the caller passes no environment block.
extern char** environ;

using namespace win32_standin;

namespace win32_standin {

namespace {

// Children whose last handle closed before they ended. Windows lets such a
// child run on; here it is reaped later, and by no thread of its own: a
// thread would run this library's code after the library is unloaded. They
// are reaped whenever another process handle closes, and when the library
// is unloaded; one still running then is left to end on its own.
class AbandonedChildren {
public:
    // The object is a function-local static, so this runs at exit or library unload and gives each
    // abandoned child one last non-blocking reap.
    ~AbandonedChildren() { reap(); }

    void add(pid_t pid) {
        std::lock_guard<std::mutex> lock(mutex);
        pids.push_back(pid);
    }

    // Polls each pid with WNOHANG. A pid is dropped when waitpid returns its pid, meaning it was
    // reaped, or fails, meaning it is no longer this process's child. A 0 result means the child
    // still runs, and that pid is kept.
    void reap() {
        std::lock_guard<std::mutex> lock(mutex);
        pids.erase(std::remove_if(pids.begin(), pids.end(), [](pid_t pid) {
            pid_t r;
            do {
                r = waitpid(pid, nullptr, WNOHANG);
            } while (r < 0 && errno == EINTR);
            return r != 0; // reaped, or reaped by someone else
        }), pids.end());
    }

private:
    std::mutex mutex;
    std::vector<pid_t> pids;
};

// Constructed on first use, so a process that never abandons a child never builds the list.
AbandonedChildren& abandonedChildren() {
    static AbandonedChildren children;
    return children;
}

} // namespace

// Under its own mutex the destructor checks once more whether the child ended, and hands a
// still-running pid to the list. The list is reaped after mutex_ is released, so that closing any
// process handle also collects children abandoned earlier.
Process::~Process() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!reaped_ && !lost_ && !reapIfEnded()) {
            try {
                abandonedChildren().add(pid_);
            } catch (const std::bad_alloc&) {
                // No room to remember it: the child stays a zombie until this process ends.
            }
        }
    }
    abandonedChildren().reap();
}

// Returns true once the outcome is settled: either reaped with an exit code, or lost. It returns
// false only while the child still runs. A child killed by a signal gets 128 plus the signal
// number; for example, SIGKILL (9) gives 137.
bool Process::reapIfEnded() {
    if (reaped_ || lost_)
        return true;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return false;
    // After EINTR retries, a failure here means the pid is no longer waitable by this process, so
    // no exit code can be had.
    if (r < 0) {
        lost_ = true;
        return true;
    }
    reaped_ = true;
    code_ = WIFEXITED(status) ? static_cast<DWORD>(WEXITSTATUS(status))
                              : static_cast<DWORD>(128 + WTERMSIG(status));
    return true;
}

DWORD Process::wait(DWORD milliseconds) {
    // WNOWAIT leaves the child waitable, so several threads can block here at once. Afterwards the
    // polling loop below still collects the status with waitpid under the mutex.
    if (milliseconds == INFINITE) {
        // Wait without reaping, so that several waiters may wait at once.
        siginfo_t info;
        while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
    }
    // With a limit, the deadline ends the polling. With 0 ms, one check is made and then
    // WAIT_TIMEOUT returns. With INFINITE, the deadline is not consulted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (reapIfEnded())
                return WAIT_OBJECT_0;
        }
        if (milliseconds != INFINITE && std::chrono::steady_clock::now() >= deadline)
            return WAIT_TIMEOUT;
        // Polls once per millisecond, so a finite wait may return up to about a millisecond after
        // the child ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Returns true with STILL_ACTIVE while the child runs, true with its code once reaped, and false
// when the child was lost.
bool Process::exitCode(DWORD& code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reapIfEnded()) {
        code = STILL_ACTIVE;
        return true;
    }
    code = code_;
    return reaped_;
}

} // namespace win32_standin

namespace {

using Units = std::basic_string<WCHAR>;

bool isBlank(WCHAR c) { return c == L' ' || c == L'\t'; }

// Splits a command line as the C runtime does for argv: the program name
// ends at the first blank outside quotes, quotes only grouping; in later
// arguments 2n backslashes before a quote give n and the quote groups,
// 2n+1 give n and a literal quote, and "" inside quotes is a literal quote.
std::vector<std::string> splitCommandLine(const Units& line) {
    // The first loop reads the program name. In it, a quote only toggles grouping and is dropped,
    // and backslashes stay literal. For example, "C:\a b\x.exe" -o gives C:\a b\x.exe and -o.
    std::vector<std::string> args;
    std::size_t pos = 0;
    const std::size_t n = line.size();
    Units arg;
    bool quoted = false;
    for (; pos < n && (quoted || !isBlank(line[pos])); ++pos) {
        if (line[pos] == L'"')
            quoted = !quoted;
        else
            arg += line[pos];
    }
    // Always pushed, even when empty, so args[0] exists; for example, an empty line yields one
    // empty argument. The application path relies on this when no application name is given.
    args.push_back(utf8FromUtf16(arg.data(), arg.size()));
    for (;;) {
        // Blanks between arguments are skipped, so trailing blanks add no empty argument.
        while (pos < n && isBlank(line[pos]))
            ++pos;
        if (pos == n)
            break;
        arg.clear();
        quoted = false;
        while (pos < n && (quoted || !isBlank(line[pos]))) {
            const WCHAR c = line[pos];
            if (c == L'\\') {
                std::size_t slashes = 0;
                while (pos < n && line[pos] == L'\\') {
                    ++slashes;
                    ++pos;
                }
                // With an odd count, the quote is consumed as a literal. For example, a\\\"b has
                // three backslashes before the quote and gives a\"b. With an even count, the quote
                // is left for the next pass, which toggles grouping; so a\\"b c" gives a\b c.
                if (pos < n && line[pos] == L'"') {
                    arg.append(slashes / 2, L'\\');
                    if (slashes % 2 == 1) {
                        arg += L'"';
                        ++pos;
                    }
                } else {
                    // Backslashes not followed by a quote are all literal, so a\\b keeps both.
                    arg.append(slashes, L'\\');
                }
            } else if (c == L'"') {
                // Inside quotes a doubled quote is one literal quote: "a""b" gives a"b.
                if (quoted && pos + 1 < n && line[pos + 1] == L'"') {
                    arg += L'"';
                    pos += 2;
                } else {
                    quoted = !quoted;
                    ++pos;
                }
            } else {
                arg += c;
                ++pos;
            }
        }
        args.push_back(utf8FromUtf16(arg.data(), arg.size()));
    }
    return args;
}

// "name=value" strings of an environment block, wide or narrow (in the
// ANSI code page).
std::vector<std::string> environmentOf(LPVOID block, bool wide) {
    // A block holds NUL-terminated "name=value" strings, and an empty string ends it. A null block
    // copies this process's own environment.
    std::vector<std::string> entries;
    if (block == nullptr) {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
            entries.emplace_back(*entry);
    } else if (wide) {
        for (const WCHAR* p = static_cast<const WCHAR*>(block); *p != 0;) {
            std::size_t len = 0;
            while (p[len] != 0)
                ++len;
            entries.push_back(utf8FromUtf16(p, len));
            p += len + 1;
        }
    } else {
        for (const CHAR* p = static_cast<const CHAR*>(block); *p != 0;) {
            const std::string entry(p);
            entries.push_back(utf8FromAnsi(entry));
            p += entry.size() + 1;
        }
    }
    return entries;
}

// What a child that failed before running its program tells the parent.
struct StartFailure {
    // Stage 1 is told apart at the parent, where it becomes ERROR_DIRECTORY; the other stages map
    // from errno.
    int stage; // 0 setting up, 1 changing directory, 2 exec
    int error;
};

// The file descriptor behind a standard handle the child is to get, or -1.
// Only an inheritable pipe end is passed on. Caller holds handleMutex().
int inheritedFd(HANDLE handle, BOOL inherit) {
    // Returns -1 when inheritance is off, when the handle is null or INVALID_HANDLE_VALUE, when it
    // is not in the table, when it is not inheritable, or when it is not a pipe end. In every such
    // case the child gets that standard stream closed.
    if (!inherit || handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return -1;
    auto it = handleEntries().find(handle);
    if (it == handleEntries().end() || !it->second.inheritable)
        return -1;
    auto pipeEnd = std::dynamic_pointer_cast<PipeEnd>(it->second.object);
    return pipeEnd ? pipeEnd->fd : -1;
}

void reportFailure(int fd, int stage) {
    // errno is taken here, so the failing call must come right before this one.
    const StartFailure failure{stage, errno};
    ssize_t ignored = write(fd, &failure, sizeof failure);
    (void)ignored;
    // _exit skips atexit handlers and stdio flushing, which belong to the parent's state copied
    // into the child.
    _exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void runChild(int reportFd, const int stdFds[3], bool useStdHandles,
                           const std::vector<int>& inherited, const char* directory,
                           const char* path, char* const argv[], char* const envp[]) {
    // Moves the report descriptor to 3 or above, so the dup2 into 0 to 2 below cannot overwrite
    // it. It stays close-on-exec, so a successful execve closes it and the parent reads
    // end-of-file.
    reportFd = fcntl(reportFd, F_DUPFD_CLOEXEC, 3);
    if (reportFd < 0)
        _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with the forking thread's signal mask, which may still have SIGPIPE
    // blocked. An empty mask and the default SIGPIPE action let the new program start with
    // ordinary signal handling.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &defaultAction, nullptr);
    if (useStdHandles) {
        int moved[3];
        // First pass: each source is copied above 2, so that placing one into 0 to 2 cannot
        // clobber another source that sits there. For example, the output handle might be fd 0 and
        // the input handle fd 1.
        for (int i = 0; i < 3; ++i) {
            moved[i] = stdFds[i] < 0 ? -1 : fcntl(stdFds[i], F_DUPFD_CLOEXEC, 3);
            if (stdFds[i] >= 0 && moved[i] < 0)
                reportFailure(reportFd, 0);
        }
        for (int i = 0; i < 3; ++i) {
            // dup2 leaves the target without close-on-exec, so 0 to 2 survive the exec while the
            // moved copies close. A missing handle closes that standard descriptor.
            if (moved[i] < 0)
                close(i);
            else if (dup2(moved[i], i) < 0)
                reportFailure(reportFd, 0);
        }
    }
    // Clears close-on-exec on every inheritable pipe end so it survives execve. Descriptors 0 to 2
    // are left as the step above set them.
    for (int fd : inherited)
        if (fd > 2)
            fcntl(fd, F_SETFD, 0);
    if (directory != nullptr && chdir(directory) != 0)
        reportFailure(reportFd, 1);
    // execve returns only on failure, and the caller gets the stage and errno through the report
    // pipe.
    execve(path, argv, envp);
    reportFailure(reportFd, 2);
    _exit(127);
}

// The pointers point into the strings themselves and stay valid only while the vector is not
// changed. The list ends with the null that execve needs.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// Everything that allocates, such as the argument and environment vectors, is built before fork,
// because the child may then make only async-signal-safe calls. The parent learns the outcome from
// the report pipe: end-of-file means execve succeeded, and a full StartFailure means the child
// failed.
BOOL startProcess(DWORD integrityLevel, bool asUser, LPCWSTR application, LPWSTR commandLine,
                  BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                  LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                  LPPROCESS_INFORMATION processInformation) {
    if (startupInfo == nullptr || processInformation == nullptr ||
        (application == nullptr && commandLine == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    win32_hooks::StartRecord record;
    record.integrityLevel = integrityLevel;
    record.asUser = asUser;
    // The command line supplies the arguments; only when it is null is the application name split
    // instead. With no application name, args[0] is the path given to execve, and execve does no
    // PATH search.
    record.arguments = splitCommandLine(commandLine != nullptr ? Units(commandLine)
                                                               : Units(application));
    record.application = application != nullptr ? utf8FromUtf16(application) : record.arguments[0];
    record.environment = environmentOf(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
    if (currentDirectory != nullptr)
        record.workDirectory = utf8FromUtf16(currentDirectory);
    record.startupFlags = startupInfo->dwFlags;
    const bool useStdHandles = (startupInfo->dwFlags & STARTF_USESTDHANDLES) != 0;

    std::vector<char*> argv = pointersTo(record.arguments);
    std::vector<char*> envp = pointersTo(record.environment);
    int report[2];
    // The report pipe is close-on-exec, so the child's end closes by itself on a successful
    // execve.
    if (pipe2(report, O_CLOEXEC) != 0) {
        SetLastError(errorFromErrno(errno));
        return FALSE;
    }

    pid_t pid;
    {
        // Held until the fork, so that what the child inherits stays open.
        std::lock_guard<std::mutex> lock(handleMutex());
        int stdFds[3] = {-1, -1, -1};
        if (useStdHandles) {
            stdFds[0] = inheritedFd(startupInfo->hStdInput, inheritHandles);
            stdFds[1] = inheritedFd(startupInfo->hStdOutput, inheritHandles);
            stdFds[2] = inheritedFd(startupInfo->hStdError, inheritHandles);
        }
        record.hasStdInput = !useStdHandles || stdFds[0] >= 0;
        record.hasStdOutput = !useStdHandles || stdFds[1] >= 0;
        record.hasStdError = !useStdHandles || stdFds[2] >= 0;
        std::vector<int> inherited;
        // Every inheritable pipe end in the table is opened up to the child, not just the ones
        // chosen as standard handles.
        if (inheritHandles) {
            for (const auto& entry : handleEntries()) {
                auto pipeEnd = std::dynamic_pointer_cast<PipeEnd>(entry.second.object);
                if (entry.second.inheritable && pipeEnd)
                    inherited.push_back(pipeEnd->fd);
            }
        }
        // The directory string is taken before fork, so the child needs no conversion.
        const char* directory = currentDirectory != nullptr ? record.workDirectory.c_str() : nullptr;
        pid = fork();
        if (pid == 0)
            runChild(report[1], stdFds, useStdHandles, inherited, directory,
                     record.application.c_str(), argv.data(), envp.data());
    }
    // errno is saved at once, because closing the descriptor and releasing the lock may change it.
    const int forkError = errno;
    // The parent's write end must close, or the read below would never see end-of-file.
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        SetLastError(errorFromErrno(forkError));
        return FALSE;
    }
    StartFailure failure{};
    ssize_t got;
    do {
        got = read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        // The child ends with 127 after reporting, and reaping it here leaves no zombie behind.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        SetLastError(failure.stage == 1 ? ERROR_DIRECTORY : errorFromErrno(failure.error));
        return FALSE;
    }
    // hThread is an empty Thread object. The thread id is given the pid, since the child's main
    // thread has no id of its own here.
    processInformation->hProcess = addHandle(std::make_shared<Process>(pid), false);
    processInformation->hThread = addHandle(std::make_shared<Thread>(), false);
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    // Recorded only after a successful start.
    recordStart(record);
    return TRUE;
}

} // namespace

extern "C" BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                      LPSECURITY_ATTRIBUTES /*lpProcessAttributes*/,
                                      LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/,
                                      BOOL bInheritHandles, DWORD dwCreationFlags,
                                      LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                      LPSTARTUPINFOW lpStartupInfo,
                                      LPPROCESS_INFORMATION lpProcessInformation) {
    if (failing("CreateProcessW"))
        return FALSE;
    // The child gets this process's own integrity level and is not marked as started for a user.
    return startProcess(processIntegrityLevel, false, lpApplicationName, lpCommandLine,
                        bInheritHandles, dwCreationFlags, lpEnvironment, lpCurrentDirectory,
                        lpStartupInfo, lpProcessInformation);
}

extern "C" BOOL WINAPI CreateProcessAsUserW(HANDLE hToken, LPCWSTR lpApplicationName,
                                            LPWSTR lpCommandLine,
                                            LPSECURITY_ATTRIBUTES /*lpProcessAttributes*/,
                                            LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/,
                                            BOOL bInheritHandles, DWORD dwCreationFlags,
                                            LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                            LPSTARTUPINFOW lpStartupInfo,
                                            LPPROCESS_INFORMATION lpProcessInformation) {
    if (failing("CreateProcessAsUserW"))
        return FALSE;
    auto token = find<Token>(hToken);
    if (!token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only a primary token can start a process; the child takes that token's integrity level.
    if (token->type != TokenPrimary) {
        SetLastError(ERROR_BAD_TOKEN_TYPE);
        return FALSE;
    }
    return startProcess(token->integrityLevel, true, lpApplicationName, lpCommandLine,
                        bInheritHandles, dwCreationFlags, lpEnvironment, lpCurrentDirectory,
                        lpStartupInfo, lpProcessInformation);
}

extern "C" BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode) {
    if (failing("GetExitCodeProcess"))
        return FALSE;
    auto process = find<Process>(hProcess);
    // A handle that is not a process gives ERROR_INVALID_HANDLE. A valid handle with a null output
    // pointer gives ERROR_INVALID_PARAMETER.
    if (!process || lpExitCode == nullptr) {
        SetLastError(process ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A child whose exit code was lost is reported as ERROR_INVALID_HANDLE.
    if (!process->exitCode(*lpExitCode)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

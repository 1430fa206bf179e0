// Anonymous pipes and the file calls on their ends.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "standin.h"

using namespace win32_standin;

namespace {

// A write to a pipe whose reader has gone must fail with an error, as on
// Windows, not kill the process: SIGPIPE is held back on this thread for
// the write and a signal it raised is taken away again.
class SigpipeBlock {
public:
    // Notes whether SIGPIPE was already pending before blocking it, so the destructor takes away
    // only a SIGPIPE that this write raised and leaves one that was waiting for other reasons.
    // pthread_sigmask changes only this thread's mask, and the previous mask is kept for
    // restoring.
    SigpipeBlock() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
    }
    ~SigpipeBlock() {
        // The raised signal must be consumed while SIGPIPE is still blocked. If it were not,
        // restoring the mask would deliver it, and its default action ends the process. A zero
        // timeout makes sigtimedwait take only a signal already pending, and it is retried when
        // interrupted.
        if (raised && !wasPending_) {
            const timespec none{0, 0};
            while (sigtimedwait(&pipeSet_, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        // Puts back exactly the mask the constructor replaced, including when SIGPIPE was already
        // blocked before.
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

    // Set by the writer when write failed with EPIPE; only then does the destructor consume a
    // pending SIGPIPE.
    bool raised = false;

private:
    sigset_t pipeSet_;
    sigset_t old_;
    bool wasPending_;
};

} // namespace

// nSize is ignored, so the kernel's default pipe capacity applies. O_CLOEXEC keeps both ends out
// of programs exec'd by this process; the process start code clears that flag only on inheritable
// pipe ends.
extern "C" BOOL WINAPI CreatePipe(PHANDLE hReadPipe, PHANDLE hWritePipe,
                                  LPSECURITY_ATTRIBUTES lpPipeAttributes, DWORD /*nSize*/) {
    if (failing("CreatePipe"))
        return FALSE;
    if (hReadPipe == nullptr || hWritePipe == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        SetLastError(errorFromErrno(errno));
        return FALSE;
    }
    // Both ends get the same inheritability, taken from the one attributes argument.
    const bool inheritable = lpPipeAttributes != nullptr && lpPipeAttributes->bInheritHandle;
    // Each PipeEnd owns its descriptor and closes it when the last reference to it goes.
    auto readEnd = std::make_shared<PipeEnd>(fds[0]);
    auto writeEnd = std::make_shared<PipeEnd>(fds[1]);
    *hReadPipe = addHandle(readEnd, inheritable);
    *hWritePipe = addHandle(writeEnd, inheritable);
    return TRUE;
}

extern "C" BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    // Zeroed first so that every failure path below reports 0 bytes.
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = 0;
    if (failing("ReadFile"))
        return FALSE;
    auto file = find<PipeEnd>(hFile);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Overlapped I/O is refused; only blocking calls are served.
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToRead != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A zero-length read succeeds without touching the descriptor, so it reports no broken pipe
    // even after the writers have gone.
    if (nNumberOfBytesToRead == 0)
        return TRUE;
    ssize_t n;
    do {
        // A single read, so fewer bytes than asked may come back, as soon as any are available.
        n = ::read(file->fd, lpBuffer, nNumberOfBytesToRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetLastError(errorFromErrno(errno));
        return FALSE;
    }
    if (n == 0) {
        // Every writer has closed its end.
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = static_cast<DWORD>(n);
    return TRUE;
}

extern "C" BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = 0;
    if (failing("WriteFile"))
        return FALSE;
    auto file = find<PipeEnd>(hFile);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpOverlapped != nullptr || (lpBuffer == nullptr && nNumberOfBytesToWrite != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A blocking pipe write on Windows returns when everything is written.
    const char* data = static_cast<const char*>(lpBuffer);
    DWORD done = 0;
    // Lives across the whole loop, so SIGPIPE stays blocked for every write and the destructor
    // runs on each return path.
    SigpipeBlock block;
    while (done < nNumberOfBytesToWrite) {
        // Partial writes advance `done`. For example, with 100 bytes asked, a write returning 64
        // leads to a second write of 36 bytes from data + 64.
        const ssize_t n = ::write(file->fd, data + done, nNumberOfBytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            block.raised = errno == EPIPE;
            SetLastError(errorFromErrno(errno));
            // On failure the caller still learns how many bytes went out before the error.
            if (lpNumberOfBytesWritten != nullptr)
                *lpNumberOfBytesWritten = done;
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = done;
    return TRUE;
}

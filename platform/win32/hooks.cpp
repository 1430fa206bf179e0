// The test hooks' bookkeeping and the thread's last error.

#include <cerrno>
#include <deque>

#include "standin.h"

namespace {

struct Failure {
    DWORD error;
    unsigned first; // number of the first failing call since reset
    unsigned count; // 0: every call from `first` on
};

struct CallState {
    unsigned calls = 0; // since reset
    std::vector<Failure> failures;
};

struct HookState {
    std::mutex mutex;
    std::map<std::string, CallState> calls;
    std::deque<std::vector<unsigned char>> random;
    unsigned acquired = 0;
    unsigned released = 0;
    int localAllocations = 0;
    win32_hooks::StartRecord lastStart;
    UINT ansiCodePage = CP_UTF8;
};

HookState& state() {
    static HookState* s = new HookState; // outlives every static destructor
    return *s;
}

thread_local DWORD lastError = ERROR_SUCCESS;

} // namespace

extern "C" DWORD WINAPI GetLastError(void) { return lastError; }
extern "C" void WINAPI SetLastError(DWORD dwErrCode) { lastError = dwErrCode; }

namespace win32_standin {

DWORD errorFromErrno(int error) {
    switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EPIPE: return ERROR_NO_DATA;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EAGAIN: return ERROR_NO_SYSTEM_RESOURCES;
    default: return ERROR_GEN_FAILURE;
    }
}

bool failing(const char* function) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    CallState& call = s.calls[function];
    ++call.calls;
    for (const Failure& f : call.failures) {
        const unsigned n = call.calls;
        if (n >= f.first && (f.count == 0 || n < f.first + f.count)) {
            SetLastError(f.error);
            return true;
        }
    }
    return false;
}

void recordStart(const win32_hooks::StartRecord& record) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lastStart = record;
}

void countContext(bool acquired) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++(acquired ? s.acquired : s.released);
}

void countLocalAllocation(int delta) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.localAllocations += delta;
}

bool nextQueuedRandom(std::vector<unsigned char>& bytes) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.random.empty())
        return false;
    bytes = std::move(s.random.front());
    s.random.pop_front();
    return true;
}

UINT ansiCodePage() {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.ansiCodePage;
}

} // namespace win32_standin

namespace win32_hooks {

void setAnsiCodePage(UINT codePage) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ansiCodePage = codePage;
}

void failCall(const std::string& function, DWORD error, unsigned nth, unsigned count) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    CallState& call = s.calls[function];
    call.failures.push_back(Failure{error, call.calls + (nth == 0 ? 1 : nth), count});
}

void reset() {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.random.clear();
    s.acquired = 0;
    s.released = 0;
    s.lastStart = StartRecord();
    s.ansiCodePage = CP_UTF8;
}

unsigned callCount(const std::string& function) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.calls.find(function);
    return it == s.calls.end() ? 0 : it->second.calls;
}

void queueRandomBytes(const std::vector<unsigned char>& bytes) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.random.push_back(bytes);
}

unsigned acquiredContexts() {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.acquired;
}

unsigned releasedContexts() {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.released;
}

unsigned localAllocations() {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return static_cast<unsigned>(s.localAllocations);
}

StartRecord lastStart() {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lastStart;
}

DWORD lastStartIntegrityLevel() { return lastStart().integrityLevel; }

} // namespace win32_hooks

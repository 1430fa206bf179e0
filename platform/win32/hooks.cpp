// The test hooks' bookkeeping and the thread's last error.

#include <cerrno>

#include "hook_records.h"
#include "standin.h"

namespace {

// Values that reset restores and that runtimeRoot and sharedTemporaryFolder return until a test
// sets others. The mutex code builds its session folder from them.
const char* const defaultRuntimeRoot = "/run/user";
const char* const defaultTemporaryFolder = "/tmp";

struct HookState {
    HookRecords records; // locks itself
    std::mutex mutex;    // for the rest
    // Signed, since callers add positive and negative deltas.
    int localAllocations = 0;
    win32_hooks::StartRecord lastStart;
    win32_hooks::MutexRecord lastMutex;
    // CP_UTF8 until a test sets another code page; reset restores it.
    UINT ansiCodePage = CP_UTF8;
    // Run by the mutex code when the lock file is held elsewhere, just before it starts to wait.
    std::function<void()> mutexContended;
    std::string runtimeRoot = defaultRuntimeRoot;
    std::string sharedTemporaryFolder = defaultTemporaryFolder;
};

HookState& state() {
    static HookState* s = new HookState; // outlives every static destructor
    return *s;
}

// Per thread, so one thread's failure never overwrites the error another thread is about to read.
thread_local DWORD lastError = ERROR_SUCCESS;

} // namespace

extern "C" DWORD WINAPI GetLastError(void) { return lastError; }
extern "C" void WINAPI SetLastError(DWORD dwErrCode) { lastError = dwErrCode; }

namespace win32_standin {

// EACCES and EPERM share one code, as do EMFILE and ENFILE. Any errno not listed, ELOOP for
// example, becomes ERROR_GEN_FAILURE.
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

// Each API entry calls this first. It always counts the call, and returns true with the last error
// already set when a test scheduled this call to fail.
bool failing(const char* function) { return state().records.countCall(function); }

void recordStart(const win32_hooks::StartRecord& record) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lastStart = record;
}

void recordMutex(const win32_hooks::MutexRecord& record) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lastMutex = record;
}

void countContext(bool acquired) { state().records.countContext(acquired); }

void countLocalAllocation(int delta) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.localAllocations += delta;
}

bool nextQueuedRandom(std::vector<unsigned char>& bytes) { return state().records.nextQueuedRandom(bytes); }

UINT ansiCodePage() {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.ansiCodePage;
}

// The action is copied under the lock and run after it is dropped. This way the action may call
// the hook setters, which take the same lock, without deadlocking.
void mutexContended() {
    HookState& s = state();
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        action = s.mutexContended;
    }
    if (action)
        action();
}

std::string runtimeRoot() {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.runtimeRoot;
}

std::string sharedTemporaryFolder() {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.sharedTemporaryFolder;
}

} // namespace win32_standin

namespace win32_hooks {

void setAnsiCodePage(UINT codePage) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.ansiCodePage = codePage;
}

// `nth` counts from the calls made so far, and 0 means the next call. For example, after 3 calls,
// nth 2 with count 1 sets first to 5, so only the fifth call fails.
void failCall(const std::string& function, DWORD error, unsigned nth, unsigned count) {
    state().records.fail(function, error, nth, count);
}

// The records lock themselves and are cleared before `s.mutex` is taken, so the two locks are
// never held together. The allocation balance is left as it is.
void reset() {
    HookState& s = state();
    s.records.clear();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lastStart = StartRecord();
    s.lastMutex = MutexRecord();
    s.ansiCodePage = CP_UTF8;
    s.mutexContended = nullptr;
    s.runtimeRoot = defaultRuntimeRoot;
    s.sharedTemporaryFolder = defaultTemporaryFolder;
}

unsigned callCount(const std::string& function) { return state().records.callCount(function); }

void queueRandomBytes(const std::vector<unsigned char>& bytes) { state().records.queueRandom(bytes); }

unsigned acquiredContexts() { return state().records.acquiredContexts(); }

unsigned releasedContexts() { return state().records.releasedContexts(); }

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

// A shortcut that reads one field of the last start record.
DWORD lastStartIntegrityLevel() { return lastStart().integrityLevel; }

MutexRecord lastMutex() {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.lastMutex;
}

void onMutexContended(std::function<void()> action) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.mutexContended = std::move(action);
}

void setRuntimeRoot(const std::string& folder) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.runtimeRoot = folder;
}

void setSharedTemporaryFolder(const std::string& folder) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sharedTemporaryFolder = folder;
}

} // namespace win32_hooks

// The random source's test controls on Windows: the part of
// win32_test_hooks.h that concerns the CryptoAPI (injected failures, queued
// random bytes, call and context counts), kept around the real calls. Test
// programs link this with the linker's wrapping of the three import slots
// (--wrap=__imp_CryptAcquireContextW and the others), so the signer's code
// stays as in production, calling the real API through its import table,
// while its calls pass through here.

#include "injected_failures.h"
#include "win32_test_hooks.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

struct HookState {
    std::mutex mutex;
    InjectedFailures calls;
    std::deque<std::vector<unsigned char>> random;
    unsigned acquired = 0;
    unsigned released = 0;
};

HookState& state() {
    static HookState s;
    return s;
}

// Counts the call; true, with the last error set, when it is to fail.
bool failing(const char* function) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls.countCall(function);
}

void countContext(unsigned HookState::*counter) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++(s.*counter);
}

// Overwrites the start of buffer with the next queued bytes, if any.
void takeQueuedRandom(BYTE* buffer, DWORD length) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.random.empty())
        return;
    const std::vector<unsigned char> bytes = std::move(s.random.front());
    s.random.pop_front();
    std::memcpy(buffer, bytes.data(), std::min<std::size_t>(bytes.size(), length));
}

} // namespace

// The import slots as the linker leaves them under --wrap: the real calls.
extern "C" decltype(&CryptAcquireContextW) __real___imp_CryptAcquireContextW;
extern "C" decltype(&CryptGenRandom) __real___imp_CryptGenRandom;
extern "C" decltype(&CryptReleaseContext) __real___imp_CryptReleaseContext;

namespace {

BOOL WINAPI acquireContext(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR name, DWORD type,
                           DWORD flags) {
    if (failing("CryptAcquireContextW") ||
        !__real___imp_CryptAcquireContextW(provider, container, name, type, flags))
        return FALSE;
    countContext(&HookState::acquired);
    return TRUE;
}

// The real source fills the buffer (and checks the context); queued bytes
// then take the place of its start.
BOOL WINAPI generateRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
    if (failing("CryptGenRandom") || !__real___imp_CryptGenRandom(provider, length, buffer))
        return FALSE;
    takeQueuedRandom(buffer, length);
    return TRUE;
}

BOOL WINAPI releaseContext(HCRYPTPROV provider, DWORD flags) {
    if (failing("CryptReleaseContext") || !__real___imp_CryptReleaseContext(provider, flags))
        return FALSE;
    countContext(&HookState::released);
    return TRUE;
}

} // namespace

// What the signer's import slots hold under --wrap: the hooks above.
extern "C" {
decltype(&CryptAcquireContextW) __wrap___imp_CryptAcquireContextW = acquireContext;
decltype(&CryptGenRandom) __wrap___imp_CryptGenRandom = generateRandom;
decltype(&CryptReleaseContext) __wrap___imp_CryptReleaseContext = releaseContext;
}

namespace win32_hooks {

void failCall(const std::string& function, DWORD error, unsigned nth, unsigned count) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.fail(function, error, nth, count);
}

void reset() {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    s.random.clear();
    s.acquired = 0;
    s.released = 0;
}

unsigned callCount(const std::string& function) {
    HookState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls.callCount(function);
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

} // namespace win32_hooks

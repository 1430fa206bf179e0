// The random source's test controls on Windows: the part of
// win32_test_hooks.h that concerns the CryptoAPI (injected failures, queued
// random bytes, call and context counts), kept around the real calls. Test
// programs link this with the linker's wrapping of the three import slots
// (--wrap=__imp_CryptAcquireContextW and the others), so the signer's code
// stays as in production, calling the real API through its import table,
// while its calls pass through here.

#include "hook_records.h"
#include "win32_test_hooks.h"

#include <algorithm>
#include <cstring>

namespace {

HookRecords& records() {
    static HookRecords r;
    return r;
}

} // namespace

// The import slots as the linker leaves them under --wrap: the real calls.
extern "C" decltype(&CryptAcquireContextW) __real___imp_CryptAcquireContextW;
extern "C" decltype(&CryptGenRandom) __real___imp_CryptGenRandom;
extern "C" decltype(&CryptReleaseContext) __real___imp_CryptReleaseContext;

namespace {

BOOL WINAPI acquireContext(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR name, DWORD type,
                           DWORD flags) {
    if (records().countCall("CryptAcquireContextW") ||
        !__real___imp_CryptAcquireContextW(provider, container, name, type, flags))
        return FALSE;
    records().countContext(true);
    return TRUE;
}

// The real source fills the buffer (and checks the context); queued bytes
// then take the place of its start.
BOOL WINAPI generateRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
    if (records().countCall("CryptGenRandom") || !__real___imp_CryptGenRandom(provider, length, buffer))
        return FALSE;
    std::vector<unsigned char> queued;
    if (records().nextQueuedRandom(queued))
        std::memcpy(buffer, queued.data(), std::min<std::size_t>(queued.size(), length));
    return TRUE;
}

BOOL WINAPI releaseContext(HCRYPTPROV provider, DWORD flags) {
    if (records().countCall("CryptReleaseContext") || !__real___imp_CryptReleaseContext(provider, flags))
        return FALSE;
    records().countContext(false);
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
    records().fail(function, error, nth, count);
}

void reset() { records().clear(); }

unsigned callCount(const std::string& function) { return records().callCount(function); }

void queueRandomBytes(const std::vector<unsigned char>& bytes) { records().queueRandom(bytes); }

unsigned acquiredContexts() { return records().acquiredContexts(); }

unsigned releasedContexts() { return records().releasedContexts(); }

} // namespace win32_hooks

// The random-number calls of the CryptoAPI over the kernel's generator.
// Only verify-contexts of the RSA-full providers exist: nothing is stored.

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "standin.h"

using namespace win32_standin;

namespace {

// Guards both `contexts` and `nextContext`. The acquire, release and liveness checks all take it
// before touching either one.
std::mutex contextMutex;
// Holds the handles acquired and not yet released. CryptGenRandom and CryptReleaseContext accept
// only values found here.
std::set<HCRYPTPROV> contexts;
// Counts up from 1, each acquire taking the current value, so a handle already released is not
// handed out again by the next acquire.
HCRYPTPROV nextContext = 1;

// A null name asks for the default provider and is accepted. Any other name is converted to UTF-8
// and must equal one of the three listed names exactly, case included.
bool knownProvider(LPCWSTR name) {
    if (name == nullptr)
        return true;
    const std::string provider = utf8FromUtf16(name);
    return provider == "Microsoft Enhanced Cryptographic Provider v1.0" ||
           provider == "Microsoft Base Cryptographic Provider v1.0" ||
           provider == "Microsoft Strong Cryptographic Provider";
}

bool liveContext(HCRYPTPROV hProv) {
    std::lock_guard<std::mutex> lock(contextMutex);
    return contexts.count(hProv) != 0;
}

// getrandom may return fewer bytes than asked, so the loop advances and asks again until all of
// them are filled. For example, with length 1000 and a first return of 256, the next call asks for
// 744. EINTR is retried; any other error returns false with the bytes written so far left in
// place.
bool systemRandom(BYTE* buffer, std::size_t length) {
    while (length > 0) {
        const ssize_t n = getrandom(buffer, length, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        buffer += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Checks run in order: a null out-pointer first, then the provider type, which wins over an
// unknown name, then the flags. Only a verify-context with no container gets a handle.
extern "C" BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer,
                                            LPCWSTR szProvider, DWORD dwProvType, DWORD dwFlags) {
    if (failing("CryptAcquireContextW"))
        return FALSE;
    if (phProv == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwProvType != PROV_RSA_FULL || !knownProvider(szProvider)) {
        SetLastError(static_cast<DWORD>(dwProvType != PROV_RSA_FULL ? NTE_PROV_TYPE_NOT_DEF
                                                                    : NTE_KEYSET_NOT_DEF));
        return FALSE;
    }
    if ((dwFlags & CRYPT_VERIFYCONTEXT) == 0 || szContainer != nullptr) {
        SetLastError(static_cast<DWORD>(NTE_BAD_KEYSET));
        return FALSE;
    }
    {
        // Taking the value and registering it under one lock gives concurrent acquires distinct
        // handles.
        std::lock_guard<std::mutex> lock(contextMutex);
        *phProv = nextContext++;
        contexts.insert(*phProv);
    }
    countContext(true);
    return TRUE;
}

extern "C" BOOL WINAPI CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    if (failing("CryptGenRandom"))
        return FALSE;
    if (!liveContext(hProv)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (pbBuffer == nullptr && dwLen != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<unsigned char> queued;
    std::size_t given = 0;
    // Queued bytes come first and the kernel fills the rest. A queued 4 bytes with dwLen 10 gives
    // 4 queued and 6 kernel bytes. A queued 16 with dwLen 10 uses the first 10 and drops the other
    // 6, since the whole buffer was popped.
    if (nextQueuedRandom(queued)) {
        given = std::min<std::size_t>(queued.size(), dwLen);
        if (given > 0)
            std::memcpy(pbBuffer, queued.data(), given);
    }
    // When the queue covered everything, the length is 0 and the loop makes no kernel call.
    if (!systemRandom(pbBuffer + given, dwLen - given)) {
        SetLastError(static_cast<DWORD>(NTE_FAIL));
        return FALSE;
    }
    return TRUE;
}

extern "C" BOOL WINAPI CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    if (failing("CryptReleaseContext"))
        return FALSE;
    if (dwFlags != 0) {
        SetLastError(static_cast<DWORD>(NTE_BAD_FLAGS));
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> lock(contextMutex);
        if (contexts.erase(hProv) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    // Reached only after a successful erase, so a repeated release is not counted twice.
    countContext(false);
    return TRUE;
}

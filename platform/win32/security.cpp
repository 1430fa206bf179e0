// Access tokens, SIDs and their integrity levels. The process's own token
// is at medium integrity; a token's level may be lowered, never raised.

#include <cstdlib>
#include <cstring>
#include <set>

#include "standin.h"

using namespace win32_standin;

namespace {

// The binary layout of a SID.
struct SidHeader {
    // The header is 8 bytes, followed by subAuthorityCount 32-bit sub-authorities in host byte
    // order.
    BYTE revision;
    BYTE subAuthorityCount;
    BYTE identifierAuthority[6]; // big-endian
};
constexpr std::size_t maxSubAuthorities = 15;
// Mandatory label SIDs have the form S-1-16-<rid>, and the rid is the integrity level.
constexpr unsigned long long mandatoryLabelAuthority = 16;

std::mutex localMutex;
// Only pointers in this set are accepted by LocalFree.
std::set<void*> localBlocks; // given out by ConvertStringSidToSidW

// Reads decimal digits of `text` from `pos`; false when there are none or
// the value exceeds `limit`.
bool readNumber(const std::string& text, std::size_t& pos, unsigned long long limit,
                unsigned long long& value) {
    const std::size_t start = pos;
    value = 0;
    // The limit is checked after each digit, so `value` stays small enough that value * 10 + 9
    // cannot overflow.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<unsigned long long>(text[pos] - '0');
        if (value > limit)
            return false;
        ++pos;
    }
    return pos > start;
}

// "S-1-<authority>-<sub>..." to its parts.
bool parseSid(const std::string& text, unsigned long long& authority,
              std::vector<DWORD>& subAuthorities) {
    // Only revision 1 is accepted. For example, S-1-16-8192 gives authority 16 and one
    // sub-authority, 8192.
    if (text.compare(0, 4, "S-1-") != 0)
        return false;
    std::size_t pos = 4;
    if (!readNumber(text, pos, 0xFFFFFFFFFFFFULL, authority))
        return false;
    while (pos < text.size()) {
        unsigned long long sub;
        // ++pos skips the dash before the number is read. So S-1-5- fails for lack of digits, and
        // S-1-5 fails at the end for lack of sub-authorities.
        if (text[pos] != '-' || !readNumber(text, ++pos, 0xFFFFFFFFULL, sub))
            return false;
        subAuthorities.push_back(static_cast<DWORD>(sub));
    }
    return !subAuthorities.empty() && subAuthorities.size() <= maxSubAuthorities;
}

// The mandatory level a SID names (S-1-16-<rid>), or false.
bool integrityLevelOf(PSID sid, DWORD& level) {
    // Rebuilds the six big-endian authority bytes into a number. The SID must have revision 1,
    // authority 16 and exactly one sub-authority, which is returned as the level; for example,
    // S-1-16-4096 gives 4096. memcpy avoids an unaligned 32-bit read.
    const auto* header = static_cast<const SidHeader*>(sid);
    unsigned long long authority = 0;
    for (BYTE b : header->identifierAuthority)
        authority = (authority << 8) | b;
    if (header->revision != 1 || authority != mandatoryLabelAuthority ||
        header->subAuthorityCount != 1)
        return false;
    std::memcpy(&level, static_cast<const BYTE*>(sid) + sizeof(SidHeader), sizeof level);
    return true;
}

} // namespace

// The pseudo handle is not in the handle table; OpenProcessToken recognises it by value.
extern "C" HANDLE WINAPI GetCurrentProcess(void) { return currentProcess(); }

extern "C" BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD /*DesiredAccess*/,
                                        PHANDLE TokenHandle) {
    if (failing("OpenProcessToken"))
        return FALSE;
    if (TokenHandle == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (ProcessHandle != currentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *TokenHandle = addHandle(std::make_shared<Token>(processIntegrityLevel, TokenPrimary), false);
    return TRUE;
}

extern "C" BOOL WINAPI DuplicateTokenEx(HANDLE hExistingToken, DWORD /*dwDesiredAccess*/,
                                        LPSECURITY_ATTRIBUTES lpTokenAttributes,
                                        SECURITY_IMPERSONATION_LEVEL /*ImpersonationLevel*/,
                                        TOKEN_TYPE TokenType, PHANDLE phNewToken) {
    if (failing("DuplicateTokenEx"))
        return FALSE;
    auto token = find<Token>(hExistingToken);
    if (!token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (phNewToken == nullptr || (TokenType != TokenPrimary && TokenType != TokenImpersonation)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const bool inheritable = lpTokenAttributes != nullptr && lpTokenAttributes->bInheritHandle;
    *phNewToken = addHandle(std::make_shared<Token>(token->integrityLevel, TokenType), inheritable);
    return TRUE;
}

extern "C" BOOL WINAPI SetTokenInformation(HANDLE TokenHandle,
                                           TOKEN_INFORMATION_CLASS TokenInformationClass,
                                           LPVOID TokenInformation,
                                           DWORD TokenInformationLength) {
    if (failing("SetTokenInformation"))
        return FALSE;
    auto token = find<Token>(TokenHandle);
    if (!token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only the integrity level can be set here.
    if (TokenInformationClass != TokenIntegrityLevel || TokenInformation == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* label = static_cast<const TOKEN_MANDATORY_LABEL*>(TokenInformation);
    // The buffer must hold the label and the SID after it. GetLengthSid reads the SID's header, so
    // a non-null Sid pointer must point at a readable SID.
    if (TokenInformationLength < sizeof(TOKEN_MANDATORY_LABEL) ||
        (label->Label.Sid != nullptr &&
         TokenInformationLength < sizeof(TOKEN_MANDATORY_LABEL) + GetLengthSid(label->Label.Sid))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    DWORD level;
    if (label->Label.Sid == nullptr || (label->Label.Attributes & SE_GROUP_INTEGRITY) == 0 ||
        !integrityLevelOf(label->Label.Sid, level)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A level can only stay or go down. For example, a medium token (0x2000) may be set to 0x1000
    // but not to 0x3000.
    if (level > token->integrityLevel) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    // Changes the shared Token object, so every handle to this token sees the new level.
    token->integrityLevel = level;
    return TRUE;
}

extern "C" BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
    if (failing("ConvertStringSidToSidW"))
        return FALSE;
    if (StringSid == nullptr || Sid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    unsigned long long authority;
    std::vector<DWORD> subAuthorities;
    if (!parseSid(utf8FromUtf16(StringSid), authority, subAuthorities)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // For example, S-1-16-8192 needs 8 bytes of header and one 4-byte sub-authority, 12 bytes in
    // all.
    const std::size_t length = sizeof(SidHeader) + subAuthorities.size() * sizeof(DWORD);
    auto* block = static_cast<BYTE*>(std::malloc(length));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    SidHeader header;
    header.revision = 1;
    header.subAuthorityCount = static_cast<BYTE>(subAuthorities.size());
    // Writes the authority big-endian from the last byte. For example, authority 16 becomes bytes
    // 0, 0, 0, 0, 0, 16.
    for (int i = 5; i >= 0; --i, authority >>= 8)
        header.identifierAuthority[i] = static_cast<BYTE>(authority & 0xFF);
    std::memcpy(block, &header, sizeof header);
    std::memcpy(block + sizeof header, subAuthorities.data(), subAuthorities.size() * sizeof(DWORD));
    {
        std::lock_guard<std::mutex> lock(localMutex);
        // Registered before it is handed out, so that LocalFree will accept it.
        localBlocks.insert(block);
    }
    countLocalAllocation(+1);
    *Sid = block;
    return TRUE;
}

extern "C" DWORD WINAPI GetLengthSid(PSID pSid) {
    const auto* header = static_cast<const SidHeader*>(pSid);
    // Reads only the count from the header; the SID is not checked.
    return static_cast<DWORD>(sizeof(SidHeader) + header->subAuthorityCount * sizeof(DWORD));
}

// As on Windows, failure returns the pointer unchanged and success returns null. A pointer that
// ConvertStringSidToSidW did not hand out, or one already freed, gives ERROR_INVALID_HANDLE and is
// not freed.
extern "C" HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    if (failing("LocalFree"))
        return hMem;
    if (hMem == nullptr)
        return nullptr;
    {
        std::lock_guard<std::mutex> lock(localMutex);
        if (localBlocks.erase(hMem) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return hMem;
        }
    }
    // Freed after the lock is dropped; the entry is already gone from the set, so a second
    // LocalFree of it fails.
    std::free(hMem);
    countLocalAllocation(-1);
    return nullptr;
}

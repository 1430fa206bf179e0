// The process environment as Windows hands it out: one block of
// "name=value" strings in the ANSI code page, each ended by a NUL, the block
// by one more.

#include <cstring>
#include <set>

#include "standin.h"

extern char** environ;

using namespace win32_standin;

namespace {

std::mutex blockMutex;
std::set<LPCH> blocks;

} // namespace

extern "C" LPCH WINAPI GetEnvironmentStrings(void) {
    if (failing("GetEnvironmentStrings"))
        return nullptr;
    std::string block;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        block += ansiFromUtf8(*entry);
        block += '\0';
    }
    block += '\0';
    LPCH copy = new (std::nothrow) CHAR[block.size()];
    if (copy == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(copy, block.data(), block.size());
    std::lock_guard<std::mutex> lock(blockMutex);
    blocks.insert(copy);
    return copy;
}

extern "C" BOOL WINAPI FreeEnvironmentStringsA(LPCH penv) {
    if (failing("FreeEnvironmentStringsA"))
        return FALSE;
    {
        std::lock_guard<std::mutex> lock(blockMutex);
        if (blocks.erase(penv) == 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    }
    delete[] penv;
    return TRUE;
}

// Module loading over the dynamic linker.

#include <dlfcn.h>
#include <sys/stat.h>

#include "standin.h"

using namespace win32_standin;

// RTLD_NOW resolves every symbol at load, so an unresolved symbol fails here rather than at a
// later call. On failure, stat tells a file that exists but will not load (ERROR_BAD_EXE_FORMAT)
// from one that is missing (ERROR_MOD_NOT_FOUND).
extern "C" HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    if (failing("LoadLibraryW"))
        return nullptr;
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string path = utf8FromUtf16(lpLibFileName);
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        struct stat st;
        SetLastError(stat(path.c_str(), &st) == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return static_cast<HMODULE>(handle);
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    if (failing("GetProcAddress"))
        return nullptr;
    // A null module is reported as a bad handle before a null name is reported as a bad parameter.
    if (hModule == nullptr || lpProcName == nullptr) {
        SetLastError(hModule == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Clears any pending dynamic-linker error message before the lookup.
    dlerror();
    void* symbol = dlsym(hModule, lpProcName);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    if (failing("FreeLibrary"))
        return FALSE;
    // A null handle and a failed dlclose both report ERROR_INVALID_HANDLE.
    if (hLibModule == nullptr || dlclose(hLibModule) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

/*
 * Loads the PKCS#11 module as a Windows DLL and looks up its exported functions by name. The
 * module stays loaded exactly as long as the WinSharedLibrary object, which openSharedLibrary
 * returns behind the SharedLibrary interface.
 */
#include "shared_library.h"

#include "exception.h"

namespace quellix {

const boost::filesystem::path pkcs11ModuleName("qxPKCS11ZYP.dll");

WinSharedLibrary::WinSharedLibrary(const std::wstring& path) : handle(LoadLibraryW(path.c_str())) {
    if (handle == nullptr) {
        throw Exception("WinSharedLibrary", -50);
    }
}

WinSharedLibrary::~WinSharedLibrary() {
    FreeLibrary(handle);
}

SharedLibrary::Function WinSharedLibrary::symbol(const std::string& name) {
    const FARPROC address = GetProcAddress(handle, name.c_str());
    if (address == nullptr) {
        throw Exception("symbol", failureWithoutCode);
    }
    return reinterpret_cast<Function>(address);
}

std::unique_ptr<SharedLibrary> openSharedLibrary(const boost::filesystem::path& path) {
    // The wide form of the path is what LoadLibraryW takes.
    return std::make_unique<WinSharedLibrary>(path.wstring());
}

} // namespace quellix

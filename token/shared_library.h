#pragma once

#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/noncopyable.hpp>

#include "win32.h"

namespace quellix {

// File name of the vendor PKCS#11 module in the plug-in directory.
extern const boost::filesystem::path pkcs11ModuleName;

// A loaded library; destroying it unloads the library.
class SharedLibrary : private boost::noncopyable {
public:
    using Function = void (*)();

    virtual ~SharedLibrary() = default;

    // The exported function of that name; throws Exception "symbol" -53.
    virtual Function symbol(const std::string& name) = 0;
};

class WinSharedLibrary : public SharedLibrary {
public:
    // Throws Exception "WinSharedLibrary" -50 when the library cannot be loaded.
    explicit WinSharedLibrary(const std::wstring& path);
    ~WinSharedLibrary() override;

    Function symbol(const std::string& name) override;

private:
    HMODULE handle; // never null
};

std::unique_ptr<SharedLibrary> openSharedLibrary(const boost::filesystem::path& path);

} // namespace quellix

#pragma once

#include <string>

namespace qxhost {

// A plug-in library loaded with the dynamic linker (RTLD_NOW | RTLD_LOCAL);
// destroying it unloads the library.
class PluginLibrary {
public:
    // Throws std::runtime_error with the linker's message when the library
    // cannot be loaded.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // The exported function of that name, or null when there is none.
    template <class Function>
    Function entryPoint(const char* name) const {
        return reinterpret_cast<Function>(symbol(name));
    }
    const std::string& path() const { return libraryPath; }

private:
    void* symbol(const char* name) const;

    std::string libraryPath;
    void* handle;
};

} // namespace qxhost

#include "plugin_library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace qxhost {
namespace {

// A bare file name would make the linker search the system's library paths
// instead of the current directory.
std::string pathToOpen(const std::string& path) {
    return path.find('/') == std::string::npos ? "./" + path : path;
}

} // namespace

PluginLibrary::PluginLibrary(const std::string& path)
    : libraryPath(path), handle(dlopen(pathToOpen(path).c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle == nullptr) {
        const char* message = dlerror();
        throw std::runtime_error(message != nullptr ? message : "cannot load " + path);
    }
}

PluginLibrary::~PluginLibrary() {
    dlclose(handle);
}

void* PluginLibrary::symbol(const char* name) const {
    return dlsym(handle, name);
}

} // namespace qxhost

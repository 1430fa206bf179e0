/*
 * Finds the resolved path of the shared object that holds this code once, while statics are
 * initialized, and then returns that same text on every call.
 */
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <memory>

#include "front_end.h"

namespace FB::kit {

namespace {

// Where the dynamic loader found this library.
std::string loadedFrom() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&loadedFrom), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    // realpath with a null buffer allocates its result, which is freed here; if it fails, the
    // loader's own name is used.
    const std::unique_ptr<char, decltype(&free)> real(realpath(info.dli_fname, nullptr), &free);
    return real ? std::string(real.get()) : std::string(info.dli_fname);
}

const std::string pathAtLoad = loadedFrom();

} // namespace

const std::string& libraryPath() {
    return pathAtLoad;
}

} // namespace FB::kit

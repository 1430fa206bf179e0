/*
 * Keeps an atomic count of live plug-in cores, which goes up in the constructor and down in the
 * destructor, reads the page's windowless parameter and creates the root scripting object on the
 * first request.
 */
#include "plugin_core.h"

#include <atomic>

namespace FB {

namespace {
std::atomic<int> liveCores{0};
} // namespace

PluginCore::PluginCore() {
    ++liveCores;
}

PluginCore::~PluginCore() {
    --liveCores;
}

int PluginCore::activePluginCount() {
    return liveCores;
}

bool PluginCore::wantsWindowless() {
    const auto found = parameters_.find("windowless");
    if (found == parameters_.end()) {
        return false;
    }
    try {
        const variant& value = found->second;
        // A bool is used as it is; any other value counts only if its text is exactly "true", so 1
        // or "TRUE" give false.
        return value.is_of_type<bool>() ? value.cast<bool>() : value.convert_cast<std::string>() == "true";
    } catch (const bad_variant_cast&) {
        return false;
    }
}

JSAPIPtr PluginCore::rootScriptingObject() {
    // An empty result is not kept, so the next request tries to create the object again.
    if (!rootObject) {
        rootObject = createScriptingObject();
    }
    return rootObject;
}

} // namespace FB

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit_generation.h"
#include "variant.h"

namespace FB {

class BrowserHost;
using VariantList = std::vector<variant>;

// An object of the page (a function, say) that the page handed to the
// plug-in. The page keeps it until the last reference here is gone.
class JSObject {
public:
    JSObject(SharedPtr<BrowserHost> host, std::int64_t handle);
    ~JSObject();
    JSObject(const JSObject&) = delete;
    JSObject& operator=(const JSObject&) = delete;

    // Schedules a call of the member (the object itself for an empty name)
    // on the host thread and returns at once; usable from any thread.
    // Throws std::runtime_error when the browser host is gone, and
    // std::invalid_argument when its route takes no such text.
    void InvokeAsync(const std::string& member, const VariantList& arguments);

    std::int64_t handle() const { return handle_; }

private:
    SharedPtr<BrowserHost> host;
    std::int64_t handle_;
};

} // namespace FB

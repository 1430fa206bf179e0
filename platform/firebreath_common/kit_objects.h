#pragma once

// What the kit has handed to hosts: plug-in instances and plug-in objects,
// each behind a handle. Handles are never reused within the library's life.
// A page's handle keeps its object alive until the page lets go of it or
// its route ends, also after its instance has shut down.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "browser_host.h"
#include "jsapi.h"
#include "plugin_core.h"

namespace FB::kit {

class FrontEnd;

struct Instance {
    PluginCorePtr core;
    BrowserHostPtr host;
    FrontEnd* frontEnd = nullptr;
};

struct RetainedObject {
    JSAPIPtr object;
    BrowserHostPtr host;
    int references = 0; // one for each time the page was handed it
};

class Objects {
public:
    std::int64_t newHandle();

    std::int64_t addInstance(Instance instance);
    // Empty core when there is no such instance.
    Instance findInstance(std::int64_t handle) const;
    Instance takeInstance(std::int64_t handle);
    std::vector<std::int64_t> instancesOf(const FrontEnd* frontEnd) const;

    // The handle of the object for this host, with one more reference; the
    // same object keeps its handle.
    std::int64_t retain(const JSAPIPtr& object, const BrowserHostPtr& host);
    // Empty object when the handle names none.
    RetainedObject findObject(std::int64_t handle) const;
    // One reference less; the handle ends with its last reference.
    void release(std::int64_t handle);
    void releaseAllOf(const BrowserHost* host);

private:
    mutable std::mutex mutex;
    std::int64_t lastHandle = 0;
    std::map<std::int64_t, Instance> instances;
    std::map<std::int64_t, RetainedObject> retained;
};

Objects& objects();

} // namespace FB::kit

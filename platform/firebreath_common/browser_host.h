#pragma once

#include <functional>
#include <mutex>

#include "kit_generation.h"
#include "plugin_interface.h"

namespace FB {

// The host of one plug-in instance, as the program sees it: the way to the
// host thread, and the plug-in objects handed to the page.
class BrowserHost : public EnableSharedFromThis<BrowserHost> {
public:
    explicit BrowserHost(const QxHostFunctions& functions);
    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;

    // Runs the task later on the host thread; any thread may call it. False
    // when the host is gone (the task is dropped).
    bool ScheduleOnMainThread(std::function<void()> task);

    // Lets go of every plug-in object that was handed to the page through
    // this host; the page's handles to them stop working.
    void freeRetainedObjects();

    // The instance has shut down: nothing more is scheduled.
    void shutdown();
    bool isShutDown() const;

    // The host's own functions, for the kit (host thread only).
    const QxHostFunctions& functions() const { return hostFunctions; }

private:
    const QxHostFunctions hostFunctions;
    mutable std::mutex mutex;
    bool shutDown = false;
};

using BrowserHostPtr = SharedPtr<BrowserHost>;

} // namespace FB

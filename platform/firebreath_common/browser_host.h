#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "jsapi.h"
#include "kit_generation.h"
#include "plugin_interface.h"
#include "text_rule.h"

namespace FB {

// The host of one plug-in instance, as the program sees it: the way to the
// host thread, the text it takes, and the plug-in objects handed to the page.
class BrowserHost : public EnableSharedFromThis<BrowserHost> {
public:
    BrowserHost(const QxHostFunctions& functions, kit::TextRule textRule);
    BrowserHost(const BrowserHost&) = delete;
    BrowserHost& operator=(const BrowserHost&) = delete;

    // Runs the task later on the host thread; any thread may call it. False
    // when the host is gone, running no more tasks (the task is dropped).
    bool ScheduleOnMainThread(std::function<void()> task);

    // Keeps a plug-in object alive for the page, beside the page's own
    // handle, until freeRetainedObjects.
    void retainJSAPI(const JSAPIPtr& object);
    // Lets go of the objects kept for the page; an object the page still
    // holds lives on until the page lets go of it too.
    void freeRetainedObjects();

    // The host's own functions, for the kit (host thread only).
    const QxHostFunctions& functions() const { return hostFunctions; }
    // What the host's route takes as text (any thread).
    kit::TextRule textRule() const { return rule; }

private:
    const QxHostFunctions hostFunctions;
    const kit::TextRule rule;
    std::mutex mutex;
    std::vector<JSAPIPtr> retained;
};

using BrowserHostPtr = SharedPtr<BrowserHost>;

} // namespace FB

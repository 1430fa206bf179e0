#pragma once

#include "plugin_interface.h"

#include <json/json.h>

#include <functional>
#include <string>

namespace qxhost {

// The host's side of the boundary in C++: what a host does when the library
// calls one of its functions. table() is the C table handed to the library;
// it calls back into this object, which must outlive the library's use.
class HostCallbacks {
public:
    virtual ~HostCallbacks() = default;

    // Any thread: queue the task for the host thread; false once the host
    // runs no more tasks.
    virtual bool postTask(std::function<void()> task) = 0;
    // The host thread, for the rest.
    virtual void invokePageObject(QxHandle object, const std::string& member, const Json::Value& arguments) = 0;
    virtual void releasePageObject(QxHandle object) = 0;
    virtual void settlePromise(QxHandle promise, bool resolved, const Json::Value& value) = 0;
    // The library broke the boundary's rules (text that is not JSON, say).
    virtual void fault(const std::string& message) = 0;

    QxHostFunctions table();
};

} // namespace qxhost

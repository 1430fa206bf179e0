#pragma once

#include "host_callbacks.h"
#include "task_queue.h"

namespace qxhost {

// The host functions of the native-messaging host: tasks go to the host
// thread's queue, the plug-in's calls back go to the peer as notifications.
// Only the host thread writes. A settlement that a browser would refuse
// (too long, not UTF-8) becomes a rejection that says why.
class NotificationRelay : public HostCallbacks {
public:
    NotificationRelay(TaskQueue& queue, int output) : queue(queue), output(output) {}

    bool postTask(std::function<void()> task) override;
    // {"op": "invoke", "object": P, "name": MEMBER, "arguments": [...]}
    void invokePageObject(QxHandle object, const std::string& member, const Json::Value& arguments) override;
    // {"op": "release", "object": P}
    void releasePageObject(QxHandle object) override;
    // {"op": "settle", "promise": N, "resolved": true|false, "value": V}
    void settlePromise(QxHandle promise, bool resolved, const Json::Value& value) override;
    // A line on standard error: the plug-in broke the boundary's rules.
    void fault(const std::string& message) override;

private:
    // Writes the notification unless a browser would refuse it: then the
    // reason, and nothing is written.
    std::string send(const char* op, Json::Value notification);

    TaskQueue& queue;
    int output;
};

} // namespace qxhost

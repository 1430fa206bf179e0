/*
 * Turns the plug-in's calls back into JSON notifications written as frames on the output
 * descriptor, and hands tasks to the queue. send adds the "op", serializes the notification, and
 * writes it only when refusal finds nothing a browser would reject. A refused invoke is reported
 * on standard error and dropped. A refused settlement is sent again as a rejection whose value
 * gives the reason.
 */
#include "notification_relay.h"

#include "json_values.h"
#include "message_frames.h"

#include <iostream>

namespace qxhost {

bool NotificationRelay::postTask(std::function<void()> task) {
    return queue.post(std::move(task));
}

void NotificationRelay::invokePageObject(QxHandle object, const std::string& member, const Json::Value& arguments) {
    Json::Value notification;
    notification["object"] = Json::Int64(object);
    notification["name"] = member;
    notification["arguments"] = arguments;
    if (const std::string why = send("invoke", notification); !why.empty()) {
        fault("the call of page object " + std::to_string(object) + " is " + why + "; it is not sent");
    }
}

void NotificationRelay::releasePageObject(QxHandle object) {
    Json::Value notification;
    notification["object"] = Json::Int64(object);
    // The reason send returns is not checked here, so a refused release is dropped without a
    // fault.
    send("release", notification);
}

void NotificationRelay::settlePromise(QxHandle promise, bool resolved, const Json::Value& value) {
    Json::Value notification;
    notification["promise"] = Json::Int64(promise);
    notification["resolved"] = resolved;
    notification["value"] = value;
    if (const std::string why = send("settle", notification); !why.empty()) {
        // The page still hears of its promise.
        notification["resolved"] = false;
        notification["value"] = "the settlement is " + why;
        send("settle", notification);
    }
}

void NotificationRelay::fault(const std::string& message) {
    std::cerr << "quellix-host: " << message << std::endl;
}

// The notification is taken by value, so adding "op" leaves the caller's object unchanged.
std::string NotificationRelay::send(const char* op, Json::Value notification) {
    notification["op"] = op;
    const std::string text = writeJson(notification);
    std::string why = refusal(text);
    if (why.empty()) {
        // A peer that has gone away sees nothing more; its end of our input
        // follows and shuts the host down.
        writeFrame(output, text);
    }
    return why;
}

} // namespace qxhost

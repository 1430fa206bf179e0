#pragma once

#include "plugin_table.h"

#include <json/json.h>

#include <set>
#include <string>

namespace qxhost {

// Carries the peer's requests to the plug-in and answers each with one
// reply, {"id": ID, "value": V} or {"id": ID, "error": MESSAGE}. Runs on
// the host thread; only the host thread writes.
class RequestRelay {
public:
    RequestRelay(const PluginTable& table, int output) : table(table), output(output) {}

    // One message as the peer sent it; its text is let go once read.
    void handle(std::string text);
    // A message that could not be read whole: an error reply with id null.
    void refuse(const std::string& message);
    // Shuts down every instance the peer left live.
    void shutdownAll();

private:
    using Handler = Reply (RequestRelay::*)(const Json::Value& request);

    Reply answer(const Json::Value& request);
    Reply create(const Json::Value& request);
    Reply scriptingObject(const Json::Value& request);
    Reply get(const Json::Value& request);
    Reply set(const Json::Value& request);
    Reply invoke(const Json::Value& request);
    Reply release(const Json::Value& request);
    Reply shutdown(const Json::Value& request);
    // The instance a request names; throws std::invalid_argument unless it
    // is live.
    QxHandle liveInstance(const Json::Value& request) const;
    void send(const Json::Value& id, const Reply& reply);

    PluginTable table;
    int output;
    std::set<QxHandle> instances;
};

} // namespace qxhost

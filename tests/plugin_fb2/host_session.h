#pragma once

// quellix-host running the promise build in a plug-in directory of its own,
// on a fresh software token, spoken to with the messages a browser extension
// sends: for the tests and the benchmark of the native-messaging route.

#include <stdexcept>
#include <string>
#include <vector>

#include "host_process.h"
#include "json_values.h"
#include "plugin_dir.h"

namespace qxtest {

class HostSession {
public:
    // What else the browser adds when it starts the host (its origin, say).
    explicit HostSession(const std::vector<std::string>& browserArguments = {})
        : host(std::string(QX_PLUGIN_DIR) + "/quellix-host", arguments(dir, browserArguments)) {}

    // The reply to a request of the op with the fields, under an id of its
    // own (from 1 on).
    Json::Value request(const std::string& op, Json::Value fields = Json::Value(Json::objectValue)) {
        fields["id"] = ++lastId;
        fields["op"] = op;
        return host.call(fields);
    }

    Json::Value invoke(const Json::Value& object, const std::string& method, const Json::Value& arguments) {
        Json::Value fields;
        fields["object"] = object;
        fields["name"] = method;
        fields["arguments"] = arguments;
        return request("invoke", fields);
    }

    // The handle of a new instance's scripting object.
    Json::Value scriptingObject() {
        Json::Value create;
        create["mimeType"] = "application/x-quellix2";
        Json::Value which;
        which["instance"] = request("create", create)["value"];
        return request("scriptingObject", which)["value"][qxhost::pluginObjectTag];
    }

    // The settlement of the promise a reply hands out; throws
    // std::runtime_error when it hands out none.
    Json::Value settlement(const Json::Value& reply) {
        const auto promise = qxhost::taggedHandle(reply["value"], qxhost::promiseTag);
        if (!promise) {
            throw std::runtime_error("no promise in the reply " + qxhost::writeJson(reply).substr(0, 200));
        }
        return host.settlement(*promise);
    }

    PluginDir dir;
    qxhost::HostProcess host;

private:
    static std::vector<std::string> arguments(const PluginDir& dir, const std::vector<std::string>& browserArguments) {
        std::vector<std::string> all{"--plugin", dir.libraryPath()};
        all.insert(all.end(), browserArguments.begin(), browserArguments.end());
        return all;
    }

    int lastId = 0;
};

} // namespace qxtest

#pragma once

#include "plugin_interface.h"

#include <json/json.h>

#include <ostream>
#include <string>

namespace qxhost {

// What a call into the plug-in answered: a value, or the message of the
// script error that the page sees.
struct Reply {
    bool ok = false;
    Json::Value value; // when ok
    std::string error; // when not ok

    static Reply success(const Json::Value& value);
    static Reply failure(const std::string& error);
};

bool operator==(const Reply& left, const Reply& right);
// The value as JSON, or error "message".
std::string describe(const Reply& reply);
std::ostream& operator<<(std::ostream& stream, const Reply& reply);

// The table of functions a plug-in library hands out, called with JSON
// values and answering replies. Every call must be made on the host thread.
class PluginTable {
public:
    // Throws std::runtime_error when the table lacks a function.
    explicit PluginTable(const QxPluginFunctions& functions);

    std::string mimeDescription() const;
    // 0 when the library made no instance.
    QxHandle createInstance(const std::string& mimeType, const Json::Value& parameters) const;
    Reply scriptingObject(QxHandle instance) const;
    Reply getProperty(QxHandle object, const std::string& name) const;
    Reply setProperty(QxHandle object, const std::string& name, const Json::Value& value) const;
    Reply invoke(QxHandle object, const std::string& method, const Json::Value& arguments) const;
    void releaseObject(QxHandle object) const;
    void shutdownInstance(QxHandle instance) const;

private:
    // Reads the library's reply text and frees it.
    Reply reply(char* text) const;

    QxPluginFunctions functions;
};

} // namespace qxhost

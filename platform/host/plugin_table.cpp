/*
 * Wraps the plug-in's table of C functions behind JSON values. Each call writes its arguments as
 * JSON text, passes them to the plug-in, and turns the text the plug-in returns into a Reply
 * through reply(), which also frees that text with the table's freeText. The constructor refuses a
 * table that is too short or lacks any required function, so later calls never check for null.
 * mimeDescription is the only entry allowed to be null. Reply compares and prints only its value
 * when ok, and only its error otherwise.
 */
#include "plugin_table.h"

#include "json_values.h"
#include "wire_text.h"

#include <memory>
#include <stdexcept>

namespace qxhost {

Reply Reply::success(const Json::Value& value) {
    Reply reply;
    reply.ok = true;
    reply.value = value;
    return reply;
}

Reply Reply::failure(const std::string& error) {
    Reply reply;
    reply.error = error;
    return reply;
}

bool operator==(const Reply& left, const Reply& right) {
    // The unused field is ignored, so two failures with the same message are equal whatever their
    // values hold.
    return left.ok == right.ok && (left.ok ? left.value == right.value : left.error == right.error);
}

std::string describe(const Reply& reply) {
    return reply.ok ? writeJson(reply.value) : "error " + writeJson(reply.error);
}

std::ostream& operator<<(std::ostream& stream, const Reply& reply) {
    return stream << describe(reply);
}

PluginTable::PluginTable(const QxPluginFunctions& functions) : functions(functions) {
    // The size the library reports must cover the whole struct the host reads; the && chain checks
    // it before any function pointer.
    const bool complete = functions.size >= sizeof(QxPluginFunctions) && functions.createInstance != nullptr &&
        functions.getScriptingObject != nullptr && functions.getProperty != nullptr &&
        functions.setProperty != nullptr && functions.invoke != nullptr && functions.releaseObject != nullptr &&
        functions.shutdownInstance != nullptr && functions.freeText != nullptr;
    if (!complete) {
        throw std::runtime_error("the plug-in's table of functions is incomplete");
    }
}

std::string PluginTable::mimeDescription() const {
    // A null description reads as the empty string.
    return functions.mimeDescription != nullptr ? functions.mimeDescription : "";
}

QxHandle PluginTable::createInstance(const std::string& mimeType, const Json::Value& parameters) const {
    // The temporary strings behind both c_str() pointers live until the full expression ends, so
    // they stay valid for the whole call.
    return functions.createInstance(mimeType.c_str(), writeJson(parameters).c_str());
}

Reply PluginTable::scriptingObject(QxHandle instance) const {
    return reply(functions.getScriptingObject(instance));
}

Reply PluginTable::getProperty(QxHandle object, const std::string& name) const {
    // The name goes as pointer and length, so it need not end in NUL and may hold NUL bytes.
    return reply(functions.getProperty(object, name.data(), name.size()));
}

Reply PluginTable::setProperty(QxHandle object, const std::string& name, const Json::Value& value) const {
    return reply(functions.setProperty(object, name.data(), name.size(), writeJson(value).c_str()));
}

Reply PluginTable::invoke(QxHandle object, const std::string& method, const Json::Value& arguments) const {
    return reply(functions.invoke(object, method.data(), method.size(), writeJson(arguments).c_str()));
}

void PluginTable::releaseObject(QxHandle object) const {
    functions.releaseObject(object);
}

void PluginTable::shutdownInstance(QxHandle instance) const {
    functions.shutdownInstance(instance);
}

Reply PluginTable::reply(char* text) const {
    if (text == nullptr) {
        return Reply::failure("the plug-in gave no reply");
    }
    // Frees the text on every return below, including the last one: quotable(text) is built before
    // locals are destroyed.
    const std::unique_ptr<char, void (*)(char*)> owned(text, functions.freeText);
    const std::optional<Json::Value> parsed = readJson(text);
    // Only {"value": V} with any V, including null, or {"error": "message"} is understood;
    // {"value": 1, "error": "x"} has two members and {"error": 5} is not text, so both fall
    // through.
    if (parsed && parsed->isObject() && parsed->size() == 1) {
        if (parsed->isMember("value")) {
            return Reply::success((*parsed)["value"]);
        }
        if ((*parsed)["error"].isString()) {
            return Reply::failure((*parsed)["error"].asString());
        }
    }
    return Reply::failure("the plug-in's reply is not understood: " + quotable(text));
}

} // namespace qxhost

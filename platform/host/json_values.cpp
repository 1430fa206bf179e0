/*
 * Parses and builds the JSON values passed across the boundary: strict parsing that allows any
 * root, arrays from vectors, and one-member objects whose key is a tag, marking undefined or
 * carrying a handle.
 */
#include "json_values.h"

#include <memory>

namespace qxhost {

const char* const undefinedTag = QX_UNDEFINED_TAG;
const char* const pageObjectTag = QX_PAGE_OBJECT_TAG;
const char* const pluginObjectTag = QX_PLUGIN_OBJECT_TAG;
const char* const promiseTag = QX_PROMISE_TAG;

std::optional<Json::Value> readJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    // Strict mode rejects comments, duplicate keys and trailing text, among others; only
    // strictRoot is relaxed after it.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // Any value may stand at the top: a reply's value is often a number.
    builder["strictRoot"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
            return std::nullopt;
        }
    } catch (const Json::Exception&) {
        return std::nullopt; // nested deeper than the reader's limit
    }
    return value;
}

Json::Value jsonArray(const std::vector<Json::Value>& items) {
    Json::Value array(Json::arrayValue);
    for (const Json::Value& item : items) {
        array.append(item);
    }
    return array;
}

Json::Value undefined() {
    Json::Value value(Json::objectValue);
    value[undefinedTag] = true;
    return value;
}

bool isUndefined(const Json::Value& value) {
    // The size check makes an object holding the tag alongside any other key an ordinary object,
    // not undefined.
    return value.isObject() && value.size() == 1 && value[undefinedTag] == true;
}

Json::Value tagged(const char* tag, QxHandle handle) {
    Json::Value value(Json::objectValue);
    // Json::Int64 keeps the full range of the handle, and taggedHandle reads it back through
    // isInt64 and asInt64.
    value[tag] = Json::Int64(handle);
    return value;
}

std::optional<QxHandle> taggedHandle(const Json::Value& value, const char* tag) {
    // All four checks must pass; for example {tag: 5, "x": 1} or {tag: "5"} yields no handle.
    if (!value.isObject() || value.size() != 1 || !value.isMember(tag) || !value[tag].isInt64()) {
        return std::nullopt;
    }
    return value[tag].asInt64();
}

} // namespace qxhost

#pragma once

#include "plugin_interface.h"
#include "wire_text.h"

#include <json/json.h>

#include <optional>
#include <string>
#include <vector>

namespace qxhost {

// The tags of the values that JSON has no word for.
extern const char* const undefinedTag;    // "$undefined"
extern const char* const pageObjectTag;   // "$pageObject"
extern const char* const pluginObjectTag; // "$pluginObject"
extern const char* const promiseTag;      // "$promise"

// Strict JSON: no comments, nothing after the value, no repeated names.
std::optional<Json::Value> readJson(const std::string& text);

// A JSON array of the items, in their order.
Json::Value jsonArray(const std::vector<Json::Value>& items);

// The page's undefined, {"$undefined": true}.
Json::Value undefined();
bool isUndefined(const Json::Value& value);

// {tag: handle}, for instance {"$pageObject": 3}.
Json::Value tagged(const char* tag, QxHandle handle);
// The handle of a value that is exactly {tag: N}; none for anything else.
std::optional<QxHandle> taggedHandle(const Json::Value& value, const char* tag);

} // namespace qxhost

#pragma once

// Values as they cross the C boundary: JSON text, with tagged objects for
// undefined, page objects, plug-in objects and promises.

#include <cstdint>
#include <string>

#include <json/value.h>

#include "browser_host.h"
#include "js_object.h"
#include "text_rule.h"
#include "variant.h"
#include "wire_text.h"

namespace FB::kit {

Json::Value undefinedJson();
Json::Value taggedHandle(const char* tag, std::int64_t handle);

Json::Value toJson(const variant& value);
Json::Value toJson(const VariantList& values);

// A page value; page objects become JSObjects of this host. Throws
// std::invalid_argument for JSON that is not a value.
variant fromJson(const Json::Value& json, const BrowserHostPtr& host);
// A JSON array of page values.
VariantList fromJsonArray(const Json::Value& json, const BrowserHostPtr& host);

// The JSON text, with every string's bytes as they are: the wire's own
// writer, as the host writes its messages.
using qxhost::writeJson;
// Whether a host of the rule takes the text.
bool takes(TextRule rule, const std::string& text);
// A value as a message quotes it: as JSON, so that a NUL or a control
// character shows, and its start only, so that the message stays short
// whatever the page sent. Past QX_QUOTE_LIMIT bytes it is cut where no
// character, and so no escape, is split, and ends with QX_CUT_SHORT_MARK.
std::string quoted(const Json::Value& json);
// Throws std::invalid_argument for text that is not JSON.
Json::Value parseJson(const char* text);

// Replies of the C boundary, in memory that freeText releases. A reply that
// the rule refuses becomes the error "the reply is not UTF-8".
char* valueReply(const Json::Value& value, TextRule rule);
char* errorReply(const std::string& message, TextRule rule);
void freeText(char* text);

} // namespace FB::kit

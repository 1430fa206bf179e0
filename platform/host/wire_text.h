#pragma once

#include "plugin_interface.h"

#include <json/json.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qxhost {

// Text as the wire carries it: UTF-8, and values quoted in a message kept
// short.

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut off.
bool isUtf8(std::string_view text);
// Whether every member name and string in the value is UTF-8; a JSON escape
// such as "\udc00" decodes to bytes that are not.
bool holdsUtf8(const Json::Value& value);

// Compact JSON text with every string's bytes as they are. (The writer's
// default decodes a string as UTF-8 loosely to escape it, so that bytes that
// are not UTF-8 would come out as other characters.)
std::string writeJson(const Json::Value& value);

// The text as a message quotes it: a longer one is cut at a character
// boundary within QX_QUOTE_LIMIT bytes and ends with QX_CUT_SHORT_MARK.
std::string quotable(const std::string& text);

} // namespace qxhost

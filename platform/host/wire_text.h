#pragma once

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

// The most of a value that a message quotes.
constexpr size_t quoteLimit = 100;
// The text as a message quotes it: a longer one is cut at a character
// boundary within the limit and ends with "... (cut short)".
std::string quotable(const std::string& text);

} // namespace qxhost

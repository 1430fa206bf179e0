/*
 * Converts values between variant and JSON for the C boundary and builds malloc'd reply text that
 * freeText releases. Undefined and page objects travel as one-member objects keyed by a tag.
 * fromJson accepts those two shapes and plain JSON scalars, and refuses anything else with an
 * excerpt that quoted keeps short. Under the UTF-8 rule, every reply passes through takes, and a
 * reply that is refused is replaced by a fixed ASCII error.
 */
#include "wire.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include <json/reader.h>
#include <json/writer.h>

namespace FB::kit {

namespace {

const char* const undefinedTag = QX_UNDEFINED_TAG;
const char* const pageObjectTag = QX_PAGE_OBJECT_TAG;

bool isTagged(const Json::Value& json, const char* tag) {
    // There must be exactly one member, so an object with the tag plus any other member is not
    // tagged.
    return json.isObject() && json.size() == 1 && json.isMember(tag);
}

// Whether text holds, at position at, an escape "\\uXXXX" of a code unit
// from first to last.
bool escapesUnit(const std::string& text, std::size_t at, unsigned long first, unsigned long last) {
    // The size check keeps substr inside the text; at the very end, compare sees an empty string
    // and returns false.
    if (text.compare(at, 2, "\\u") != 0 || text.size() - at < 6) {
        return false;
    }
    const std::string digits = text.substr(at + 2, 4);
    // strtoul alone would also accept a sign or spaces, so all four characters must first be hex
    // digits.
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char digit) { return std::isxdigit(digit); })) {
        return false;
    }
    const unsigned long unit = std::strtoul(digits.c_str(), nullptr, 16);
    return unit >= first && unit <= last;
}

// The length of the character that starts at text[at] in JSON text as
// asciiJson writes it: ASCII, in which a backslash always starts an escape,
// one "\\uXXXX" for a character of the Basic Multilingual Plane, and two,
// a surrogate pair, for one outside it.
std::size_t characterLength(const std::string& text, std::size_t at) {
    if (text[at] != '\\') {
        return 1;
    }
    if (text.compare(at, 2, "\\u") != 0) {
        return 2; // \n, \", \\ and the like
    }
    return escapesUnit(text, at, 0xD800, 0xDBFF) && escapesUnit(text, at + 6, 0xDC00, 0xDFFF) ? 12 : 6;
}

// JSON text in ASCII: every other character escaped, so that a quote shows
// what it holds and can be cut between escapes.
std::string asciiJson(const Json::Value& json) {
    Json::StreamWriterBuilder builder;
    // With empty indentation, the text stays on one line.
    builder["indentation"] = "";
    return Json::writeString(builder, json);
}

} // namespace

// The cut splits no character, and so no escape.
std::string quoted(const Json::Value& json) {
    std::string text = asciiJson(json);
    if (text.size() > QX_QUOTE_LIMIT) {
        std::size_t cut = 0;
        // cut ends at the last character start at or below the limit; with a limit of 10 and a
        // 6-byte escape starting at 8, next goes from 8 to 14 and cut stays 8. Because the text is
        // longer than the limit, every index read here lies inside it.
        for (std::size_t next = 0; next <= QX_QUOTE_LIMIT; next += characterLength(text, next)) {
            cut = next;
        }
        text.resize(cut);
        text += QX_CUT_SHORT_MARK;
    }
    return text;
}

Json::Value undefinedJson() {
    Json::Value json(Json::objectValue);
    json[undefinedTag] = true;
    return json;
}

Json::Value taggedHandle(const char* tag, std::int64_t handle) {
    Json::Value json(Json::objectValue);
    json[tag] = Json::Int64(handle);
    return json;
}

Json::Value toJson(const variant& value) {
    // Nothing and undefined both become the undefined tag, so fromJson gives both back as
    // undefined.
    if (value.empty() || value.is_of_type<variant_detail::empty>()) {
        return undefinedJson();
    }
    if (value.is_of_type<FBNull>()) {
        return Json::Value(Json::nullValue);
    }
    if (value.is_of_type<bool>()) {
        return value.cast<bool>();
    }
    if (value.is_of_type<long>()) {
        return Json::Int64(value.cast<long>());
    }
    if (value.is_of_type<double>()) {
        return value.cast<double>();
    }
    if (value.is_of_type<std::string>()) {
        return value.cast<std::string>();
    }
    // Seven of the eight alternatives are tested above, so only a page object is left here.
    return taggedHandle(pageObjectTag, value.cast<JSObjectPtr>()->handle());
}

Json::Value toJson(const VariantList& values) {
    Json::Value json(Json::arrayValue);
    for (const variant& value : values) {
        json.append(toJson(value));
    }
    return json;
}

variant fromJson(const Json::Value& json, const BrowserHostPtr& host) {
    switch (json.type()) {
    case Json::nullValue:
        return FBNull();
    case Json::booleanValue:
        return json.asBool();
    case Json::intValue:
        return static_cast<long>(json.asInt64());
    case Json::uintValue:
        // A value above long's maximum, such as 2^63 with a 64-bit long, becomes a double and does
        // not wrap to a negative number.
        if (json.asUInt64() <= static_cast<Json::UInt64>(std::numeric_limits<long>::max())) {
            return static_cast<long>(json.asUInt64());
        }
        return json.asDouble();
    case Json::realValue:
        return json.asDouble();
    case Json::stringValue:
        return json.asString();
    default:
        break;
    }
    // Only arrays and objects reach this point; an object whose only member is the undefined tag
    // counts as undefined, whatever that member holds.
    if (isTagged(json, undefinedTag)) {
        return variant_detail::empty();
    }
    // The page-object tag must hold an integer, so a handle given as a string is refused.
    if (isTagged(json, pageObjectTag) && json[pageObjectTag].isIntegral()) {
        return JSObjectPtr(new JSObject(host, json[pageObjectTag].asInt64()));
    }
    throw std::invalid_argument("not a page value: " + quoted(json));
}

VariantList fromJsonArray(const Json::Value& json, const BrowserHostPtr& host) {
    if (!json.isArray()) {
        throw std::invalid_argument("the arguments are not an array");
    }
    VariantList values;
    for (const Json::Value& item : json) {
        values.push_back(fromJson(item, host));
    }
    return values;
}

bool takes(TextRule rule, const std::string& text) {
    return rule == TextRule::bytesAsTheyAre || qxhost::isUtf8(text);
}

Json::Value parseJson(const char* text) {
    if (text == nullptr) {
        throw std::invalid_argument("no JSON text");
    }
    Json::CharReaderBuilder builder;
    // strictRoot set to false lets a bare scalar such as 3 be a whole document; NaN and Infinity
    // tokens are refused.
    builder["strictRoot"] = false;
    builder["allowSpecialFloats"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value json;
    std::string errors;
    // strlen stops at the first NUL, so bytes after it are never parsed.
    const char* end = text + std::strlen(text);
    if (!reader->parse(text, end, &json, &errors)) {
        throw std::invalid_argument("malformed JSON: " + errors);
    }
    return json;
}

namespace {

char* copyText(const std::string& text) {
    // If malloc fails, the reply is a null pointer.
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
}

// {"value": V} or {"error": MESSAGE}, as the host takes it.
char* replyText(const char* member, const Json::Value& value, TextRule rule) {
    Json::Value reply(Json::objectValue);
    reply[member] = value;
    const std::string text = writeJson(reply);
    // The fallback reply is plain ASCII, so every rule takes it.
    if (takes(rule, text)) {
        return copyText(text);
    }
    Json::Value refused(Json::objectValue);
    refused["error"] = "the reply is not UTF-8";
    return copyText(writeJson(refused));
}

} // namespace

char* valueReply(const Json::Value& value, TextRule rule) {
    return replyText("value", value, rule);
}

char* errorReply(const std::string& message, TextRule rule) {
    return replyText("error", message, rule);
}

void freeText(char* text) {
    std::free(text);
}

} // namespace FB::kit

/*
 * Checks well-formed UTF-8 one sequence at a time, and applies that check to every string and
 * member name in a JSON value. Also writes compact JSON that keeps bytes as they are, and cuts
 * long text for quoting without splitting a character.
 */
#include "wire_text.h"

namespace qxhost {
namespace {

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the UTF-8 sequence that starts at text[at]; 0 when none does.
// The second byte's range rules out overlong forms, surrogates and code
// points above U+10FFFF (RFC 3629).
size_t sequenceLength(std::string_view text, size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    // These bound the second byte; by default it may be any continuation byte. E0 A0 80 passes,
    // but E0 80 80 is overlong and fails because its second byte is below A0. ED A0 80 encodes a
    // surrogate and fails because A0 is above 9F.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // at is below text.size(), so this subtraction cannot wrap.
    if (text.size() - at < length) {
        return 0;
    }
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) {
        return 0;
    }
    // The second byte was checked above; the bytes after it need only be continuation bytes.
    for (size_t i = 2; i < length; ++i) {
        if (!isContinuation(static_cast<unsigned char>(text[at + i]))) {
            return 0;
        }
    }
    return length;
}

} // namespace

bool isUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t length = sequenceLength(text, at);
        if (length == 0) {
            return false;
        }
        // Every accepted length is at least 1, so the loop always advances.
        at += length;
    }
    return true;
}

bool holdsUtf8(const Json::Value& value) {
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        return isUtf8(std::string_view(begin, static_cast<size_t>(end - begin)));
    }
    // The members of an object or array; none for other values.
    for (auto item = value.begin(); item != value.end(); ++item) {
        // Only an object's members have names to check. The recursion goes as deep as the value is
        // nested.
        if ((value.isObject() && !isUtf8(item.name())) || !holdsUtf8(*item)) {
            return false;
        }
    }
    return true;
}

std::string writeJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

std::string quotable(const std::string& text) {
    if (text.size() <= QX_QUOTE_LIMIT) {
        return text;
    }
    size_t cut = QX_QUOTE_LIMIT;
    // text[cut] is the first byte dropped; it exists because the text is longer than the limit. If
    // that byte is a continuation, cutting there would split a character. When the limit falls on
    // the second byte of a two-byte character, cut steps back one, so the whole character is
    // dropped.
    while (cut > 0 && isContinuation(static_cast<unsigned char>(text[cut]))) {
        --cut;
    }
    return text.substr(0, cut) + QX_CUT_SHORT_MARK;
}

} // namespace qxhost

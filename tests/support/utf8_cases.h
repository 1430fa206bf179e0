#pragma once

// The table of well-formed UTF-8 that the native-messaging wire keeps to,
// on both sides of the plug-in boundary.

#include <string>
#include <vector>

namespace qxtest {

// Byte sequences against the table of well-formed UTF-8: the first and last
// code point of each of its rows, which pass, and each way out of it.
struct Utf8Case {
    std::string bytes;
    bool wellFormed;
};

inline std::vector<Utf8Case> utf8Cases() {
    std::vector<Utf8Case> cases = {
        {"\xC2\x80", true},         // U+0080
        {"\xDF\xBF", true},         // U+07FF
        {"\xE0\xA0\x80", true},     // U+0800
        {"\xED\x9F\xBF", true},     // U+D7FF
        {"\xEE\x80\x80", true},     // U+E000
        {"\xEF\xBF\xBF", true},     // U+FFFF
        {"\xF0\x90\x80\x80", true}, // U+10000
        {"\xF4\x8F\xBF\xBF", true}, // U+10FFFF
        // Overlong forms of 2, 3 and 4 bytes; the first two are also the
        // lead bytes C0 and C1, which never occur.
        {"\xC0\xAF", false},
        {"\xC1\xBF", false},
        {"\xE0\x80\xAF", false},
        {"\xE0\x9F\xBF", false},
        {"\xF0\x80\x80\xAF", false},
        {"\xF0\x8F\xBF\xBF", false},
        // Surrogates, alone and as a pair.
        {"\xED\xA0\x80", false},
        {"\xED\xBF\xBF", false},
        {"\xED\xA0\xBD\xED\xB4\x91", false},
        // Above U+10FFFF.
        {"\xF4\x90\x80\x80", false},
        // A wrong or missing continuation byte at the second, third and
        // fourth position of U+20AC (E2 82 AC) and U+1D11E (F0 9D 84 9E).
        {"\xE2(\xAC", false},
        {"\xE2\x82(", false},
        {"\xE2\xC3\xA9", false},
        {"\xE2" "a", false},
        {"\xE2\x82" "a", false},
        {"\xF0(\x84\x9E", false},
        {"\xF0\x9D(\x9E", false},
        {"\xF0\x9D\x84(", false},
        {"\xF0" "a", false},
        {"\xF0\x9D" "a", false},
        {"\xF0\x9D\x84" "a", false},
        // Stray continuation bytes.
        {"\x80", false},
        {"a\xBF", false},
        {"\xC3\xA9\xA9", false},
        // Sequences cut off by the end of the string.
        {"\xC3", false},
        {"\xE2\x82", false},
        {"\xF0\x9D\x84", false},
    };
    // The lead bytes F5 to FF, which never occur, each with continuation
    // bytes after it.
    for (int lead = 0xF5; lead <= 0xFF; ++lead) {
        cases.push_back({std::string(1, static_cast<char>(lead)) + "\x80\x80\x80", false});
    }
    return cases;
}

// The bytes in hexadecimal digits: how a case is named, and how a request
// carries bytes that are not UTF-8 to the host's fixture plug-in.
inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

} // namespace qxtest

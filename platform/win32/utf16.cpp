/*
 * Turns UTF-16 code units, one per WCHAR, into UTF-8. utf8FromUtf16 joins each high surrogate with
 * the low one after it into a code point, replaces any other surrogate or any unit above 0xFFFF
 * with U+FFFD, and hands every code point to appendUtf8. The nul-terminated overload counts the
 * units first and then defers to the counted one.
 */
#include "standin.h"

namespace win32_standin {

void appendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

bool isHigh(unsigned long u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(unsigned long u) { return u >= 0xDC00 && u <= 0xDFFF; }

} // namespace

std::string utf8FromUtf16(const WCHAR* units, std::size_t count) {
    std::string out;
    // A lower bound, since every unit yields at least one byte.
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        unsigned long u = static_cast<unsigned long>(units[i]);
        if (isHigh(u) && i + 1 < count && isLow(static_cast<unsigned long>(units[i + 1]))) {
            const unsigned long low = static_cast<unsigned long>(units[++i]);
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and a joined
            // pair never exceeds 0x10FFFF.
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        } else if (isHigh(u) || isLow(u) || u > 0xFFFF) {
            // Not UTF-16: an unpaired surrogate, or a unit that no 16-bit
            // WCHAR of Windows holds.
            u = 0xFFFD;
        }
        appendUtf8(out, u);
    }
    return out;
}

std::string utf8FromUtf16(const WCHAR* nulTerminated) {
    std::size_t n = 0;
    while (nulTerminated[n] != 0)
        ++n;
    return utf8FromUtf16(nulTerminated, n);
}

} // namespace win32_standin

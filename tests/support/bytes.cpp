/*
 * Converts between byte vectors and hexadecimal text, reverses byte order and copies string
 * characters into bytes; the helpers are independent and keep no state.
 */
#include "bytes.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qxtest {

std::string toHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first, so 0xA5 gives "A5".
        hex += digits[b >> 4];
        hex += digits[b & 0x0F];
    }
    return hex;
}

static int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    throw std::invalid_argument(std::string("not a hex digit: ") + c);
}

Bytes fromHex(const std::string& hex)
{
    std::string digits;
    for (char c : hex)
        if (!std::isspace(static_cast<unsigned char>(c)))
            digits += c;
    // Whitespace is already gone, so "0a 1B" reads as the two bytes 0x0A 0x1B; an odd count is
    // refused before any digit is checked.
    if (digits.size() % 2 != 0)
        throw std::invalid_argument("odd number of hex digits");
    Bytes bytes(digits.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(hexDigit(digits[2 * i]) * 16 + hexDigit(digits[2 * i + 1]));
    return bytes;
}

Bytes reversed(Bytes bytes)
{
    std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

Bytes toBytes(const std::string& text)
{
    // Each char becomes one byte unchanged, so multi-byte text yields its encoded bytes.
    return Bytes(text.begin(), text.end());
}

} // namespace qxtest

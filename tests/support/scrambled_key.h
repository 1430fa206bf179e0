#pragma once

#include <stdexcept>
#include <string>

#include "bytes.h"

namespace qxtest {

// The scrambling a page applies to a repair key, done here from the
// published table rather than by the code under test: the hexadecimal digit
// of value j becomes the table's character j.
inline std::string scrambleKey(const std::string& hexText) {
    static const char table[] = "xQmTzWgRkNvLhPsJ";
    static const std::string digits = "0123456789ABCDEF";
    std::string scrambled;
    for (char c : hexText) {
        const std::size_t value = digits.find(c);
        if (value == std::string::npos) {
            throw std::invalid_argument("not an upper-case hexadecimal digit");
        }
        scrambled += table[value];
    }
    return scrambled;
}

// The text a page gives the repair operation for the private key d
// (32 bytes, big-endian): d's bytes least significant first, scrambled.
inline std::string repairKeyText(const Bytes& privateKey) {
    return scrambleKey(toHex(reversed(privateKey)));
}

} // namespace qxtest

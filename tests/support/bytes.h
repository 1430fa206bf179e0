#pragma once

#include <string>
#include <vector>

namespace qxtest {

using Bytes = std::vector<unsigned char>;

// Upper-case hexadecimal, two digits a byte.
std::string toHex(const Bytes& bytes);
// Whitespace is skipped; anything else that is not a hex digit throws.
Bytes fromHex(const std::string& hex);
Bytes reversed(Bytes bytes);
Bytes toBytes(const std::string& text);

} // namespace qxtest

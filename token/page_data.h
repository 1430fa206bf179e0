#pragma once

#include <string>
#include <vector>

namespace quellix {

// The substitution table of scrambled keys: the character at position j
// stands for the hexadecimal digit of value j. A page that scrambles a key
// must use the same table.
extern const char scrambleAlphabet[17];

// Two upper-case hexadecimal digits per byte of [first, last).
std::string toHex(const unsigned char* first, const unsigned char* last);

// Every two characters give one byte; an odd last character is ignored.
// A pair is read as a number the way a stream reads it (leading blanks
// skipped, reading stops at the first character that cannot continue it);
// a pair from which no number can be read gives 0.
std::vector<unsigned char> fromHex(const std::string& text);

// The name the PIN dialog shows: the first "#%#" becomes " - ".
std::string containerDisplayName(const std::string& name);

// Maps each character of the scramble table to its hexadecimal digit;
// other characters stay as they are.
std::string unscrambleKey(const std::string& scrambled);

} // namespace quellix

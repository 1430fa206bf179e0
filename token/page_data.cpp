/*
 * Text helpers for page data: upper-case hexadecimal encoding and decoding of bytes, the display
 * form of a container name, and the mapping of a scrambled key back to hexadecimal digits through
 * a shared table. The functions keep no state.
 */
#include "page_data.h"

#include <sstream>

namespace quellix {

namespace {

const char hexDigits[] = "0123456789ABCDEF";
const std::string displayMarker = "#%#";
const std::string displaySeparator = " - ";

} // namespace

const char scrambleAlphabet[17] = "xQmTzWgRkNvLhPsJ";

std::string toHex(const unsigned char* first, const unsigned char* last) {
    std::string text;
    text.reserve(2 * static_cast<std::size_t>(last - first));
    for (const unsigned char* byte = first; byte != last; ++byte) {
        // High nibble first: the byte 0x3C gives "3C".
        text += hexDigits[*byte >> 4];
        text += hexDigits[*byte & 0x0F];
    }
    return text;
}

std::vector<unsigned char> fromHex(const std::string& text) {
    std::vector<unsigned char> bytes(text.size() / 2);
    std::istringstream stream;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // One stream is reused for every pair, and clear resets the state left by the previous
        // pair.
        stream.str(text.substr(2 * i, 2));
        stream.clear();
        stream >> std::hex;
        unsigned int value = 0;
        // The stream leaves the target unspecified on failure in older
        // libraries; an unreadable pair is a zero byte, whatever came before.
        if (stream >> value) {
            bytes[i] = static_cast<unsigned char>(value & 0xFF);
        }
    }
    return bytes;
}

std::string containerDisplayName(const std::string& name) {
    std::string display = name;
    const std::size_t marker = display.find(displayMarker);
    if (marker != std::string::npos) {
        display.replace(marker, displayMarker.size(), displaySeparator);
    }
    return display;
}

std::string unscrambleKey(const std::string& scrambled) {
    std::string result = scrambled;
    for (char& c : result) {
        // The search stops at the first match in the table.
        for (int j = 0; j < 16; ++j) {
            if (c == scrambleAlphabet[j]) {
                c = hexDigits[j];
                break;
            }
        }
    }
    return result;
}

} // namespace quellix

/*
 * Implements the header's three in-place transforms with standard algorithms; an empty vector
 * stays empty.
 */
#include "byte_order.h"

#include <algorithm>

namespace quellix {

void reverseWhole(std::vector<unsigned char>& bytes) {
    std::reverse(bytes.begin(), bytes.end());
}

void reverseEachHalf(std::vector<unsigned char>& bytes) {
    // Of length 5 the first part is bytes 0-1 and the second is bytes 2-4.
    const auto middle = bytes.begin() + bytes.size() / 2;
    std::reverse(bytes.begin(), middle);
    std::reverse(middle, bytes.end());
}

void swapHalves(std::vector<unsigned char>& bytes) {
    const std::size_t half = bytes.size() / 2;
    std::swap_ranges(bytes.begin(), bytes.begin() + half, bytes.end() - half);
}

} // namespace quellix

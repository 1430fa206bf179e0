/*
 * Checks the three in-place byte-order transforms of byte_order.h against expected results for
 * inputs of zero to five bytes, and against exact positions in a 64-byte value. Each transform
 * gets its own copy of the same input.
 */
#include "byte_order.h"

#include <gtest/gtest.h>

#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

// Returns the bytes 0, 1, ..., n-1, so each byte's value is its starting index; an n of zero or
// less gives an empty vector.
Bytes counting(int n) {
    Bytes bytes;
    for (int i = 0; i < n; ++i) {
        bytes.push_back(static_cast<unsigned char>(i));
    }
    return bytes;
}

} // namespace

TEST(ByteOrderTest, TransformsOfShortStrings) {
    struct Case { Bytes in; Bytes whole; Bytes eachHalf; Bytes swapped; };
    const Case cases[] = {
        {{}, {}, {}, {}},
        {{1}, {1}, {1}, {1}},
        {{1, 2}, {2, 1}, {1, 2}, {2, 1}},
        {{1, 2, 3}, {3, 2, 1}, {1, 3, 2}, {3, 2, 1}},
        {{1, 2, 3, 4}, {4, 3, 2, 1}, {2, 1, 4, 3}, {3, 4, 1, 2}},
        // Odd length: halves of two bytes, the middle byte stays put.
        {{1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}, {2, 1, 5, 4, 3}, {4, 5, 3, 1, 2}},
    };
    for (const auto& c : cases) {
        Bytes whole = c.in, eachHalf = c.in, swapped = c.in;
        quellix::reverseWhole(whole);
        quellix::reverseEachHalf(eachHalf);
        quellix::swapHalves(swapped);
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(eachHalf, c.eachHalf);
        EXPECT_EQ(swapped, c.swapped);
    }
}

// With value[i] == i, reverseEachHalf must put 31 - i at i and 63 - i at 32 + i, and swapHalves
// must trade the two halves. For example, index 0 then holds 31 after reverseEachHalf and 32 after
// swapHalves.
TEST(ByteOrderTest, SixtyFourByteValues) {
    const Bytes value = counting(64);
    Bytes eachHalf = value, swapped = value;
    quellix::reverseEachHalf(eachHalf);
    quellix::swapHalves(swapped);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(eachHalf[i], 31 - i);
        EXPECT_EQ(eachHalf[32 + i], 63 - i);
        EXPECT_EQ(swapped[i], 32 + i);
        EXPECT_EQ(swapped[32 + i], i);
    }
}

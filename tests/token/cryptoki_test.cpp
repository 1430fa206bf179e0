#include "cryptoki.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace {

TEST(CryptokiTest, CheckedLengthRefusesWhatTheLengthTypeCannotHold) {
    EXPECT_EQ(checkedLength<std::uint32_t>(0), 0u);
    EXPECT_EQ(checkedLength<std::uint32_t>(0xFFFFFFFFu), 0xFFFFFFFFu);
    EXPECT_THROW(checkedLength<std::uint32_t>(std::size_t(0xFFFFFFFFu) + 1), std::length_error);
    EXPECT_THROW(checkedLength<std::uint16_t>(0x10000), std::length_error);
}

// Where CK_ULONG is narrower than size_t (64-bit Windows), a buffer one byte
// past its range is refused rather than cut short.
TEST(CryptokiTest, CkLengthCoversEveryBufferItPasses) {
    constexpr CK_ULONG largest = std::numeric_limits<CK_ULONG>::max();
    EXPECT_EQ(ckLength(largest), largest);
    if constexpr (sizeof(CK_ULONG) < sizeof(std::size_t)) {
        EXPECT_THROW(ckLength(std::size_t(largest) + 1), std::length_error);
    }
}

} // namespace

/*
 * Checks the page helpers. toHex and fromHex convert between bytes and hex text,
 * containerDisplayName turns the first "#%#" marker into " - ", and unscrambleKey maps each
 * character of the sixteen-character scrambleAlphabet to the hex digit at its index.
 */
#include "page_data.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

using quellix::containerDisplayName;
using quellix::fromHex;
using quellix::toHex;
using quellix::unscrambleKey;

using Bytes = std::vector<unsigned char>;

namespace {

// Adapts a vector to the begin/end pointer pair that toHex takes; an empty vector passes two equal
// pointers.
std::string hexOf(const Bytes& bytes) {
    return toHex(bytes.data(), bytes.data() + bytes.size());
}

} // namespace

TEST(PageDataTest, ToHexWritesTwoUpperCaseDigitsPerByte) {
    struct Case { Bytes bytes; std::string text; };
    const Case cases[] = {
        {{}, ""},
        {{0x00, 0x0A, 0xFF}, "000AFF"},
        {{0xAB, 0xCD, 0xEF, 0x01}, "ABCDEF01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexOf(c.bytes), c.text);
    }
}

TEST(PageDataTest, FromHexReadsEveryPair) {
    struct Case { std::string text; Bytes bytes; };
    // Text is read two characters at a time, and a lone last character is dropped. Each pair is
    // parsed as a number from its start, so a leading blank is skipped and reading stops at the
    // first non-hex character: "7G" gives 0x07.
    const Case cases[] = {
        {"", {}},
        {"7", {}},                         // odd last character ignored
        {"0102F", {0x01, 0x02}},
        {"a1b2", {0xA1, 0xB2}},            // lower case
        {"A1B2", {0xA1, 0xB2}},
        {"000AFF", {0x00, 0x0A, 0xFF}},
        {"7 ", {0x07}},                    // digit, then a blank
        {" 7", {0x07}},                    // leading blank skipped
        {"7G", {0x07}},                    // digit, then a letter beyond F
        {"c!", {0x0C}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromHex(c.text), c.bytes) << '"' << c.text << '"';
    }
}

TEST(PageDataTest, FromHexGivesZeroForAPairWithoutANumber) {
    struct Case { std::string text; Bytes bytes; };
    // A pair with no hex digit becomes 0 rather than repeating the byte before it.
    const Case cases[] = {
        {"GG", {0x00}},
        {" Z", {0x00}},
        {"  ", {0x00}},
        {"ABzz", {0xAB, 0x00}},            // not the byte before it
        {"ABzz12", {0xAB, 0x00, 0x12}},
        {"zzAB", {0x00, 0xAB}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromHex(c.text), c.bytes) << '"' << c.text << '"';
    }
}

TEST(PageDataTest, FromHexReversesToHex) {
    // All 256 byte values make the round trip: the upper-case text from toHex is read back by
    // fromHex.
    Bytes all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<unsigned char>(b));
    }
    EXPECT_EQ(fromHex(hexOf(all)), all);
}

TEST(PageDataTest, ContainerDisplayNameReplacesTheFirstMarker) {
    struct Case { std::string name; std::string display; };
    // Only the first marker is replaced, and a partial "#%" stays as it is.
    const Case cases[] = {
        {"#%#", " - "},
        {"#%#rest", " - rest"},
        {"Signing key#%#2024", "Signing key - 2024"},
        {"a#%#b#%#c", "a - b#%#c"},
        {"plain name", "plain name"},
        {"#%", "#%"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(containerDisplayName(c.name), c.display);
    }
}

TEST(PageDataTest, ScrambleAlphabetHasSixteenDistinctPrintableCharacters) {
    const std::string alphabet = quellix::scrambleAlphabet;
    // Sixteen distinct characters give each hex digit exactly one character.
    ASSERT_EQ(alphabet.size(), 16u);
    EXPECT_EQ(std::set<char>(alphabet.begin(), alphabet.end()).size(), 16u);
    for (char c : alphabet) {
        EXPECT_TRUE(std::isgraph(static_cast<unsigned char>(c))) << c;
    }
}

// Characters outside the alphabet are copied unchanged in their place.
TEST(PageDataTest, UnscrambleKeyMapsTheTableToHexDigits) {
    struct Case { std::string scrambled; std::string key; };
    const Case cases[] = {
        {"", ""},
        {quellix::scrambleAlphabet, "0123456789ABCDEF"},
        {"Jx", "F0"},
        {"J#x", "F#0"},                    // unknown character kept in place
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unscrambleKey(c.scrambled), c.key);
    }
    // Built with an explicit length so that the zero byte sits inside the string and is kept like
    // any other unknown character.
    const std::string withZero("J\0x", 3);
    EXPECT_EQ(unscrambleKey(withZero), std::string("F\0" "0", 3));
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "win32.h"
#include "win32_test_hooks.h"

namespace {

using Units = std::vector<WCHAR>;

// MultiByteToWideChar's answer in a buffer of exactly the size it asks for.
Units converted(UINT codePage, const std::string& text) {
    const int needed = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    EXPECT_GT(needed, 0) << text;
    Units units(static_cast<std::size_t>(needed));
    EXPECT_EQ(MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), units.data(), needed),
              needed);
    return units;
}

class CodePageTest : public ::testing::Test {
protected:
    void SetUp() override { win32_hooks::reset(); }
};

TEST_F(CodePageTest, MultiByteToWideCharDecodesUtf8AndCodePage1251) {
    const struct {
        UINT codePage;
        std::string text;
        Units units;
    } cases[] = {
        {CP_UTF8, "a\xC3\xA9", {L'a', 0xE9}},
        {CP_UTF8, "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        // A byte that starts no character becomes U+FFFD, the rest is kept.
        {CP_UTF8, "\xFF" "a\xC3", {0xFFFD, L'a', 0xFFFD}},
        {CP_UTF8, std::string("a\0b", 3), {L'a', 0, L'b'}},
        {1251, "\xCF\xF0\xE8\xA8\xB9\x98", {0x41F, 0x440, 0x438, 0x401, 0x2116, 0x98}},
        // The ANSI code page is UTF-8 unless a test chooses another.
        {CP_ACP, "\xD0\xB8", {0x438}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(converted(c.codePage, c.text), c.units) << c.codePage << ' ' << c.text;

    win32_hooks::setAnsiCodePage(1251);
    EXPECT_EQ(converted(CP_ACP, "\xD0\xB8"), (Units{0x420, 0x451}));
}

TEST_F(CodePageTest, MultiByteToWideCharCountsTheNulOfATerminatedTextAndRefusesBadArguments) {
    WCHAR units[4] = {};
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, units, 4), 3);
    EXPECT_EQ(Units(units, units + 3), (Units{L'a', L'b', 0}));

    const struct {
        UINT codePage;
        DWORD flags;
        int textLength;
        int bufferSize;
        DWORD error;
    } failures[] = {
        {CP_UTF8, 0, 2, 1, ERROR_INSUFFICIENT_BUFFER},
        {CP_UTF8, 0, 0, 4, ERROR_INVALID_PARAMETER},
        {CP_UTF8, 0, -2, 4, ERROR_INVALID_PARAMETER},
        {437, 0, 2, 4, ERROR_INVALID_PARAMETER},
        {CP_UTF8, 0x8, 2, 4, ERROR_INVALID_FLAGS},
    };
    for (const auto& f : failures) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(MultiByteToWideChar(f.codePage, f.flags, "ab", f.textLength, units, f.bufferSize), 0);
        EXPECT_EQ(GetLastError(), f.error) << f.codePage << ' ' << f.textLength << ' ' << f.bufferSize;
    }
}

TEST_F(CodePageTest, NarrowEnvironmentIsInTheAnsiCodePage) {
    ASSERT_EQ(setenv("QX_CODE_PAGE_TEST", "\xD0\x9F\xE2\x82\xAC\xE4\xB8\xAD", 1), 0); // U+041F U+20AC U+4E2D
    win32_hooks::setAnsiCodePage(1251);
    LPCH block = GetEnvironmentStrings();
    ASSERT_NE(block, nullptr);
    std::string entry;
    for (const CHAR* p = block; *p != '\0'; p += std::string(p).size() + 1)
        if (std::string(p).rfind("QX_CODE_PAGE_TEST=", 0) == 0)
            entry = p;
    EXPECT_TRUE(FreeEnvironmentStringsA(block));
    // A character that the code page lacks becomes '?'.
    EXPECT_EQ(entry, "QX_CODE_PAGE_TEST=\xCF\x88?");
}

} // namespace

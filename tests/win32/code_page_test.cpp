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

// Whatever the narrow text holds, the wide text is UTF-16, as on Windows:
// 16-bit units, surrogates only in pairs. The C library's decoder also reads
// the forms of up to six bytes that UTF-8 had before it ended at U+10FFFF;
// like every other broken sequence they give up one byte at a time, each a
// U+FFFD, and never make a unit above 0xFFFF or an unpaired surrogate.
TEST_F(CodePageTest, MultiByteToWideCharGivesUtf16WhateverTheUtf8Holds) {
    const WCHAR r = 0xFFFD;
    const struct {
        std::string text;
        Units units;
    } cases[] = {
        // The boundaries of the well-formed sequences.
        {"\xC2\x80", {0x80}},
        {"\xDF\xBF", {0x7FF}},
        {"\xE0\xA0\x80", {0x800}},
        {"\xED\x9F\xBF", {0xD7FF}},
        {"\xEE\x80\x80", {0xE000}},
        {"\xEF\xBF\xBF", {0xFFFF}},
        {"\xF0\x90\x80\x80", {0xD800, 0xDC00}},
        {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
        // Past U+10FFFF, in four bytes and in the old forms of five and six.
        {"\xF4\x90\x80\x80", {r, r, r, r}},
        {"\xF7\xBF\xBF\xBF", {r, r, r, r}},
        {"\xF8\x88\x80\x80\x80", {r, r, r, r, r}},
        {"\xFD\xBF\xBF\xBF\xBF\xBF", {r, r, r, r, r, r}},
        // Overlong forms, surrogates, stray and missing continuation bytes.
        {"\xC0\xAF", {r, r}},
        {"\xE0\x9F\xBF", {r, r, r}},
        {"\xF0\x8F\xBF\xBF", {r, r, r, r}},
        {"\xED\xA0\x80", {r, r, r}},
        {"\xED\xBF\xBF", {r, r, r}},
        {"\x80" "a", {r, L'a'}},
        {"\xE2\x82" "a", {r, r, L'a'}},
        {"\xF0\x9F\x98", {r, r, r}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(converted(CP_UTF8, c.text), c.units) << c.text;
}

// Wide text reaches POSIX as UTF-8 (here through a process start's command
// line), read as UTF-16 whatever wchar_t holds: what is not UTF-16 becomes
// U+FFFD, as WideCharToMultiByte makes it of an unpaired surrogate. That
// includes a unit above 0xFFFF, which wchar_t holds here and no 16-bit WCHAR
// of Windows does: wide text built of code points instead of UTF-16 units
// (L"\U0001F511" compiled here, say) fails here as it would there.
TEST_F(CodePageTest, WideTextIsReadAsUtf16AndWhatIsNotBecomesTheReplacementCharacter) {
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        Units units;
        std::string text;
    } cases[] = {
        {{L'a', 0xE9, 0x20AC}, "a\xC3\xA9\xE2\x82\xAC"},
        {{0xD7FF, 0xE000, 0xFFFD, 0xFFFF}, "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xEF\xBF\xBF"},
        {{0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
        {{0xD83D, 0xDD11}, "\xF0\x9F\x94\x91"},
        {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        // Unpaired surrogates.
        {{0xD83D}, replacement},
        {{0xDD11}, replacement},
        {{0xDD11, 0xD83D}, replacement + replacement},
        {{0xD83D, L'a'}, replacement + "a"},
        // Units that need more than 16 bits, alone and after a high surrogate.
        {{0x10000}, replacement},
        {{0x1F511}, replacement},
        {{L'a', 0x1F511, L'b'}, "a" + replacement + "b"},
        {{0x10FFFF}, replacement},
        {{0x110000}, replacement},
        {{static_cast<WCHAR>(0x7FFFFFFF)}, replacement},
        {{static_cast<WCHAR>(-1)}, replacement},
        {{0xD83D, 0x1DD11}, replacement + replacement},
    };
    for (const auto& c : cases) {
        std::basic_string<WCHAR> line = L"true ";
        line.append(c.units.begin(), c.units.end());
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(CreateProcessW(L"/bin/true", &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
        EXPECT_EQ(win32_hooks::lastStart().arguments, (std::vector<std::string>{"true", c.text})) << c.text;
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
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

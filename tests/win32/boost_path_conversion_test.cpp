// The conversion of wide paths that the plug-in libraries and the driver get
// from Boost.Filesystem (platform/win32/boost_path_conversion.cpp, bound to
// this program's calls of path::codecvt() as to theirs): UTF-16 code units
// and UTF-8, in any locale (CTest runs this program with LC_ALL=C), and an
// error for what is not. A unit above 0xFFFF, which wchar_t holds here and
// no 16-bit WCHAR of Windows does, is no UTF-16.

#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

namespace {

using Wide = std::wstring; // UTF-16 code units, one per wchar_t

TEST(BoostPathConversion, WidePathsAreUtf16AndNarrowOnesUtf8) {
    const struct {
        Wide units;
        std::string text;
    } cases[] = {
        {{L'/', L'a'}, "/a"},
        {{0x41A, 0x20AC}, "\xD0\x9A\xE2\x82\xAC"},
        {{0xD7FF, 0xE000, 0xFFFF}, "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        {{0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
        {{0xD83D, 0xDD11}, "\xF0\x9F\x94\x91"},
        {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boost::filesystem::path(c.units).string(), c.text) << c.text;
        EXPECT_EQ(boost::filesystem::path(c.text).wstring(), c.units) << c.text;
    }
}

TEST(BoostPathConversion, WideTextThatIsNotUtf16IsAnError) {
    const Wide notUtf16[] = {
        {0xD83D, L'a'},          // unpaired surrogates
        {0xDD11},
        {L'a', 0xD83D},
        {0xDD11, 0xD83D},
        {0x10000},               // units of more than 16 bits
        {L'a', 0x1F511},
        {0x10FFFF},
        {0x110000},
        {0xD83D, 0x1DD11},
        {static_cast<wchar_t>(-1)},
    };
    for (const Wide& units : notUtf16) {
        EXPECT_THROW(boost::filesystem::path(units).string(), std::runtime_error) << units.size();
    }
    // A byte that starts nothing, an overlong form, surrogates alone and in
    // a pair, a code point above U+10FFFF, a sequence cut off.
    for (const char* text : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "a\xED\xBF\xBF", "\xED\xA0\xBD\xED\xB4\x91",
             "\xF4\x90\x80\x80", "\xF0\x9F\x94", "a\xE2\x82"}) {
        EXPECT_THROW(boost::filesystem::path(text).wstring(), std::runtime_error) << text;
    }
}

} // namespace

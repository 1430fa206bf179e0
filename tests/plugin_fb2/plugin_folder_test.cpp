// The plug-in folder may be named in any UTF-8 text, and a browser may start
// the host in the C locale: CTest runs this program with LC_ALL=C. The token
// module and the PIN dialog are found in such a folder all the same; a
// library path that is not UTF-8 gives the page no scripting object.

#include <ostream>
#include <stdexcept>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "browser.h"
#include "plugin_dir.h"
#include "utf8_to_wide.h"

namespace {

using quellix_plugin::utf8ToWide;

const char* const mimeType = "application/x-quellix2";

struct Folder {
    const char* name;
    const char* prefix;
};

void PrintTo(const Folder& folder, std::ostream* out) {
    *out << folder.name;
}

class PluginFolder : public ::testing::TestWithParam<Folder> {
protected:
    void SetUp() override {
        // Boost.Filesystem takes its locale from the environment: in C it
        // cannot convert a Cyrillic name, which is the case to be shown.
        ASSERT_THROW(boost::filesystem::path(L"\u041A\u043B\u044E\u0447"), std::runtime_error)
            << "the test must run with LC_ALL=C";
    }
};

TEST_P(PluginFolder, GivesAScriptingObjectThatLogsInThroughThePinDialog) {
    qxtest::PluginDir dir("npquellix2.so", GetParam().prefix);
    qxhost::Browser browser(dir.libraryPath(), qxhost::Route::fireWyrm);
    const qxhost::Object object = browser.createInstance(mimeType).scriptingObject();
    ASSERT_TRUE(object) << dir.directory();

    // The dialog that answers with the page's PIN runs from the folder.
    const qxhost::Promise login = browser.promise(object.invoke("lynUserLoginDlg", {QXST_DEFAULT_USER_PIN}));
    login.wait();
    EXPECT_EQ(login.value(), true);
    EXPECT_EQ(dir.token().callCount("C_Login"), 1u);
}

INSTANTIATE_TEST_SUITE_P(NamedOutsideAscii, PluginFolder,
    ::testing::Values(Folder{"Cyrillic", "qx-\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87-"},
        Folder{"OutsideTheBasicMultilingualPlane", "qx-\xF0\x9F\x94\x91-"}),
    [](const ::testing::TestParamInfo<Folder>& info) { return std::string(info.param.name); });

TEST(PluginLibraryPath, NotUtf8GivesThePageNoScriptingObject) {
    // Only the file name is malformed: the folder, with its token module, is
    // one that a lenient conversion would find.
    qxtest::PluginDir dir;
    const std::string library = dir.directory() + "/npquellix2-\xFF.so";
    boost::filesystem::copy_file(dir.libraryPath(), library);
    qxhost::Browser browser(library, qxhost::Route::fireWyrm);
    EXPECT_FALSE(browser.createInstance(mimeType).scriptingObject());
    EXPECT_EQ(dir.token().callCount("C_Initialize"), 0u);
}

TEST(Utf8ToWide, GivesUtf16CodeUnitsAndRefusesWhatIsNotUtf8) {
    EXPECT_EQ(utf8ToWide("/a/\xD0\x9A\xF0\x9F\x94\x91"), (std::wstring{L'/', L'a', L'/', 0x041A, 0xD83D, 0xDD11}));
    // A byte that never occurs, a stray continuation, a cut sequence, an
    // overlong form and a code point past U+10FFFF.
    for (const char* malformed : {"\xFF", "\x80", "\xD0/x", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
        EXPECT_THROW(utf8ToWide(std::string("/a/") + malformed), std::range_error) << malformed;
    }
}

} // namespace

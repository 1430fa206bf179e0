/*
 * Tests launch and the helpers it builds on. makeCommandLine joins UTF-8 arguments into a wide
 * command line that the child splits back unchanged, makeEnvironmentBlock turns a name-to-value
 * map into a sorted wide block, and copyProcessEnvironment reads the process environment. The
 * start is tried at low integrity through CreateProcessAsUserW and, if any step of that fails,
 * once more with a plain CreateProcessW. win32_hooks records starts and injects failures, and the
 * fixture checks that handle and local-allocation counts end where they began.
 */
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>
#include <string>
#include <vector>

#include "dialog_dir.h"
#include "launch.h"
#include "win32_test_hooks.h"

// Declared so that one test can swap in its own environment array.
extern char** environ;

namespace {

using quellix::Environment;
using quellix::LaunchContext;
using quellix::StreamBehaviour;

// Only the work directory is set; the default streams give the child no standard handles.
LaunchContext rootContext() {
    LaunchContext context;
    context.workDirectory = L"/";
    return context;
}

// The appended 0 matches the terminator that makeCommandLine leaves at the end of its vector.
std::vector<WCHAR> units(const std::u16string& text) {
    std::vector<WCHAR> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        win32_hooks::reset();
        handlesBefore = win32_hooks::openHandles();
    }
    void TearDown() override {
        EXPECT_EQ(win32_hooks::openHandles(), handlesBefore);
        EXPECT_EQ(win32_hooks::localAllocations(), 0u);
    }

    // Runs /bin/true with `arguments` and returns what the child was given.
    static win32_hooks::StartRecord startTrue(const std::vector<std::string>& arguments) {
        // Waiting lets the child end before its recorded start is read and the fixture counts
        // handles.
        quellix::child c = quellix::launch(L"/bin/true", arguments, rootContext());
        c.wait();
        return win32_hooks::lastStart();
    }

    unsigned handlesBefore = 0;
};

// Arguments are joined by single blanks. An argument holding a blank or tab is quoted, a quote is
// escaped by a backslash, and backslashes are doubled only before a quote. An empty argument adds
// nothing after its blank, so {"Gui", ""} gives "Gui " and the child sees only "Gui".
TEST_F(LaunchTest, CommandLineQuotesBlanksQuotesAndBackslashes) {
    const struct {
        std::vector<std::string> arguments;
        std::u16string line;
    } cases[] = {
        {{"Gui", ""}, u"Gui "},
        {{}, u""},
        {{"Gui", "1234"}, u"Gui 1234"},
        {{"a b"}, u"\"a b\""},
        {{"a\"b"}, u"a\\\"b"},
        {{"a \"b"}, u"\"a \\\"b\""},
        {{"a\\b"}, u"a\\b"},
        // Backslashes before a quote, and before the closing quote, are
        // doubled so that the child reads them back as they were.
        {{"a\\\"b"}, u"a\\\\\\\"b"},
        {{"a b\\"}, u"\"a b\\\\\""},
        // A tab separates arguments as a blank does.
        {{"a\tb"}, u"\"a\tb\""},
        // UTF-8 is decoded; a byte that starts no UTF-8 sequence keeps its value.
        {{"\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF" "a"}, u"\u00E9 \U0001F600 \u00FFa"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quellix::makeCommandLine(c.arguments), units(c.line));
}

TEST_F(LaunchTest, ChildGetsEveryArgumentBackUnchanged) {
    const std::vector<std::string> pins = {
        "1234", "a b", "a\tb", "a\"b", "a \"b", "a b\\", "a\\\"b", "\\\\", "\"", "a\\ b",
        "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C 1", "\xF0\x9F\x98\x80"};
    for (const std::string& pin : pins)
        EXPECT_EQ(startTrue({"Gui", pin}).arguments, (std::vector<std::string>{"Gui", pin})) << pin;
    // The empty PIN leaves the dialog a single argument.
    EXPECT_EQ(startTrue({"Gui", ""}).arguments, std::vector<std::string>{"Gui"});
}

// Entries come out sorted by name, each written as name=value followed by a 0, and two more 0s end
// the block, so an empty environment is just {0, 0}. The UTF-8 bytes C3 A9 become the single unit
// 0xE9.
TEST_F(LaunchTest, EnvironmentBlock) {
    EXPECT_EQ(quellix::makeEnvironmentBlock(Environment()), (std::vector<WCHAR>{0, 0}));
    EXPECT_EQ(quellix::makeEnvironmentBlock(Environment{{"B", ""}, {"A", "1"}}),
              (std::vector<WCHAR>{L'A', L'=', L'1', 0, L'B', L'=', 0, 0, 0}));
    EXPECT_EQ(quellix::makeEnvironmentBlock(Environment{{"V", "\xC3\xA9"}}),
              (std::vector<WCHAR>{L'V', L'=', 0xE9, 0, 0, 0}));
}

TEST_F(LaunchTest, EnvironmentBlockReadsTheNarrowEnvironmentInTheAnsiCodePage) {
    // A Cyrillic system: "\xCF\xF0\xE8" is the code page 1251 of U+041F
    // U+0440 U+0438, and "\xD0\xB8" (U+0420 U+0451) would read as the UTF-8
    // of U+0438.
    win32_hooks::setAnsiCodePage(1251);
    // With code page 1251 set, values are converted from that code page rather than from UTF-8, so
    // the same bytes give different units than they would as UTF-8.
    EXPECT_EQ(quellix::makeEnvironmentBlock(Environment{{"V", "\xCF\xF0\xE8"}, {"W", "\xD0\xB8"}}),
              (std::vector<WCHAR>{L'V', L'=', 0x41F, 0x440, 0x438, 0, L'W', L'=', 0x420, 0x451, 0, 0, 0}));

    // A failed conversion surfaces as a system_error, not as a shortened block.
    win32_hooks::failCall("MultiByteToWideChar", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_THROW(quellix::makeEnvironmentBlock(Environment{{"V", "1"}}), boost::system::system_error);
}

TEST_F(LaunchTest, EnvironmentCopyKeepsTheFirstOfEachName) {
    // Each entry splits at its first "=", so "=C:=C:\first" has an empty name and "Y==z" has the
    // value "=z". A later entry whose name was already seen, such as "=D:..." or "X=2", is
    // dropped.
    char e1[] = "=C:=C:\\first", e2[] = "=D:=D:\\second", e3[] = "X=1", e4[] = "X=2",
         e5[] = "Y==z";
    char* fake[] = {e1, e2, e3, e4, e5, nullptr};
    char** saved = environ;
    environ = fake;
    const Environment copy = quellix::copyProcessEnvironment();
    // environ is restored right after the copy, before any check runs.
    environ = saved;
    EXPECT_EQ(copy, (Environment{{"", "C:=C:\\first"}, {"X", "1"}, {"Y", "=z"}}));
    // The hidden drive entry comes out of the block as it went in.
    const std::vector<WCHAR> block = quellix::makeEnvironmentBlock(copy);
    // Reading the block as a C string stops at the first entry's 0; the empty name plus "="
    // rebuilds the original text.
    EXPECT_EQ(std::wstring(block.data()), L"=C:=C:\\first");

    // The code of the failed GetEnvironmentStrings call reaches the caller inside the
    // system_error.
    win32_hooks::failCall("GetEnvironmentStrings", ERROR_NOT_ENOUGH_MEMORY);
    try {
        quellix::copyProcessEnvironment();
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ERROR_NOT_ENOUGH_MEMORY);
    }
}

// The default context asks for low integrity through CreateProcessAsUserW and sets
// STARTF_USESTDHANDLES without passing any handle.
TEST_F(LaunchTest, DefaultContextStartsAtLowIntegrityWithoutStandardHandles) {
    const win32_hooks::StartRecord start = startTrue({"true"});
    EXPECT_EQ(start.integrityLevel, static_cast<DWORD>(SECURITY_MANDATORY_LOW_RID));
    EXPECT_TRUE(start.asUser);
    EXPECT_TRUE(start.startupFlags & STARTF_USESTDHANDLES);
    EXPECT_FALSE(start.hasStdInput || start.hasStdOutput || start.hasStdError);
}

// If any step of preparing the low-integrity token fails, or the as-user start itself fails,
// exactly one plain CreateProcessW follows at medium integrity.
TEST_F(LaunchTest, FailedLowIntegrityStepFallsBackToThePlainStart) {
    for (const char* step : {"OpenProcessToken", "DuplicateTokenEx", "ConvertStringSidToSidW",
                             "SetTokenInformation", "CreateProcessAsUserW"}) {
        win32_hooks::reset();
        win32_hooks::failCall(step, ERROR_ACCESS_DENIED);
        const win32_hooks::StartRecord start = startTrue({"true"});
        EXPECT_EQ(start.integrityLevel, static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID)) << step;
        EXPECT_FALSE(start.asUser) << step;
        EXPECT_EQ(win32_hooks::callCount("CreateProcessW"), 1u) << step;
    }
}

TEST_F(LaunchTest, StreamsWorkDirectoryAndEnvironmentReachTheChild) {
    qxtest::DialogDir dir;
    LaunchContext context;
    context.workDirectory = dir.wide();
    context.environment = {{"QX_VALUE", "\xC3\xA9"}};
    context.stdinBehaviour = StreamBehaviour::capture;
    context.stdoutBehaviour = StreamBehaviour::capture;
    context.stderrBehaviour = StreamBehaviour::capture;
    quellix::child c = quellix::launch(
        L"/bin/sh", {"sh", "-c", "read line; echo \"$line|$QX_VALUE|$(pwd)\"; echo oops >&2; exit 4"},
        context);
    // Closing stdin after the line gives the shell end of input, and the exit status 4 comes back
    // from wait.
    c.get_stdin() << "hello\n";
    c.get_stdin().close();
    std::string out, err;
    std::getline(c.get_stdout(), out);
    std::getline(c.get_stderr(), err);
    EXPECT_EQ(out, "hello|\xC3\xA9|" + dir.path());
    EXPECT_EQ(err, "oops");
    EXPECT_EQ(c.wait(), 4u);
    const win32_hooks::StartRecord start = win32_hooks::lastStart();
    EXPECT_TRUE(start.hasStdInput && start.hasStdOutput && start.hasStdError);
}

TEST_F(LaunchTest, MissingExecutableFailsAndLeavesNothingOpen) {
    LaunchContext context = rootContext();
    context.stdinBehaviour = StreamBehaviour::capture;
    context.stdoutBehaviour = StreamBehaviour::capture;
    try {
        // Both starts are tried once. The error carries ERROR_FILE_NOT_FOUND with the as-user
        // start's message, and TearDown checks that the capture pipes were closed.
        quellix::launch(L"/nonexistent/Gui.bin", {"Gui", ""}, context);
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code().value(), ERROR_FILE_NOT_FOUND);
        EXPECT_NE(std::string(e.what()).find(
                      "boost::process::detail::win32_start: CreateProcessAsUser failed"),
                  std::string::npos);
    }
    EXPECT_EQ(win32_hooks::callCount("CreateProcessAsUserW"), 1u);
    EXPECT_EQ(win32_hooks::callCount("CreateProcessW"), 1u);
}

TEST_F(LaunchTest, PipeAndInheritanceFailuresAreSystemErrors) {
    // A failure while setting up the pipes is thrown before any process is started.
    for (const char* call : {"CreatePipe", "SetHandleInformation"}) {
        win32_hooks::reset();
        win32_hooks::failCall(call, ERROR_NO_SYSTEM_RESOURCES, 2);
        LaunchContext context = rootContext();
        context.stdinBehaviour = StreamBehaviour::capture;
        context.stdoutBehaviour = StreamBehaviour::capture;
        try {
            quellix::launch(L"/bin/true", {"true"}, context);
            ADD_FAILURE() << call;
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), ERROR_NO_SYSTEM_RESOURCES) << call;
        }
        EXPECT_EQ(win32_hooks::callCount("CreateProcessW"), 0u);
    }
}

TEST_F(LaunchTest, FailingToCloseTheThreadHandleIsAnError) {
    // Closing the two tokens comes first, then the thread handle.
    win32_hooks::failCall("CloseHandle", ERROR_INVALID_HANDLE, 3);
    // The failure comes after the process has been created, and launch still throws.
    try {
        quellix::launch(L"/bin/true", {"true"}, rootContext());
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("boost::process::launch: CloseHandle failed"),
                  std::string::npos);
    }
    // The thread handle that would not close stays in the table.
    handlesBefore += 1;
}

} // namespace

/*
 * Drives loadGui against a shell script that is written as the dialog into a temporary plug-in
 * directory, while win32_hooks fails chosen Windows calls, records each process start and counts
 * open handles. outcome folds each run into one string, so PINs and error messages compare alike.
 * The dialog reads a request on its standard input and answers with a status line and, after
 * status 0, a PIN line. After each test the fixture checks that no dialog is still counted as
 * running and that no handle was left open.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dialog_dir.h"
#include "exception.h"
#include "gui.h"
#include "win32_test_hooks.h"

namespace {

// What loadGui gave: the PIN, or the exception's message ("inputPin 1").
std::string outcome(const qxtest::DialogDir& dir, int purpose = 1,
                    const std::string& name = "box - 1", const std::string& pin = "") {
    // The "PIN:" prefix keeps a returned PIN apart from a message, even when the PIN is empty.
    try {
        return "PIN:" + quellix::loadGui(dir.wide(), purpose, name, pin);
    } catch (const quellix::Exception& e) {
        return e.what();
    }
}

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        win32_hooks::reset();
        handlesBefore = win32_hooks::openHandles();
    }
    void TearDown() override {
        // A zero count here shows that every path, including the ones that throw, gave back the
        // running slot.
        EXPECT_EQ(quellix::guiRunningCount.load(), 0);
        EXPECT_EQ(win32_hooks::openHandles(), handlesBefore);
    }

    qxtest::DialogDir dir;
    unsigned handlesBefore = 0;
};

TEST_F(GuiTest, AnswersOfTheDialog) {
    const struct {
        const char* output; // printf format of what the dialog writes
        std::string result;
    } cases[] = {
        {"0\\n1234\\n", "PIN:1234"},
        {"0\\r\\n1234\\r\\n", "PIN:1234"},
        {"0\\n12\\r\\r\\n", "PIN:12\r"},
        {"0\\n\\n", "PIN:"},
        {"+0\\n7\\n", "PIN:7"},
        {"1\\nignored\\n", "inputPin 1"},
        {"1", "loadGui -50"}, // status line cut off
        {"-7\\n", "inputPin -7"},
        {"2147483647\\n", "inputPin 2147483647"},
        {"2147483648\\n", "loadGui -50"},
        {"\\n1\\n", "loadGui -50"},
        {" 0\\n1\\n", "loadGui -50"},
        {"0 \\n1\\n", "loadGui -50"},
        {"x\\n1\\n", "loadGui -50"},
        {"0\\n", "loadGui -50"},
        {"0\\n1234", "loadGui -50"},
        {"", "loadGui -50"},
    };
    // The status must be a decimal int with no blanks, though a leading plus sign is allowed;
    // 2147483648 overflows and fails. One CR before each LF is dropped, so "12\r\r\n" yields
    // "12\r". A non-zero status becomes "inputPin <status>" with nothing more read, while status 0
    // needs a PIN line ended by LF, or the result is -50.
    for (const auto& c : cases) {
        // Draining stdin first lets loadGui finish writing the request before the answer arrives.
        dir.writeDialog(std::string("cat >/dev/null; printf -- '") + c.output + "'");
        EXPECT_EQ(outcome(dir), c.result) << c.output;
    }
}

// The request is the purpose and the display name, one per line, followed by end of input. The
// page PIN travels only as the dialog's second argument, and an empty one is left out.
TEST_F(GuiTest, RequestIsPurposeAndDisplayNameThenEndOfInput) {
    dir.writeDialog("cat > request; printf '%s\\n' \"$#\" \"$1\" > arguments; printf '0\\n1\\n'");
    EXPECT_EQ(outcome(dir, 1, "box - \xD0\xB9", "12 \"3\""), "PIN:1");
    EXPECT_EQ(dir.read("request"), "1\nbox - \xD0\xB9\n");
    EXPECT_EQ(dir.read("arguments"), "1\n12 \"3\"\n");
    EXPECT_EQ(win32_hooks::lastStart().arguments, (std::vector<std::string>{"Gui", "12 \"3\""}));

    // The login dialog: no name; no page PIN gives a single argument.
    EXPECT_EQ(outcome(dir, 0, "", ""), "PIN:1");
    EXPECT_EQ(dir.read("request"), "0\n\n");
    EXPECT_EQ(dir.read("arguments"), "0\n\n");
    EXPECT_EQ(win32_hooks::lastStart().arguments, std::vector<std::string>{"Gui"});
}

TEST_F(GuiTest, DialogRunsAtLowIntegrityInThePluginDirectoryWithTheEnvironment) {
    ASSERT_EQ(setenv("QX_GUI_TEST", "seen", 1), 0);
    dir.writeDialog("cat >/dev/null; echo \"$(pwd) $QX_GUI_TEST\" > where; printf '0\\n1\\n'");
    EXPECT_EQ(outcome(dir), "PIN:1");
    EXPECT_EQ(dir.read("where"), dir.path() + " seen\n");
    EXPECT_EQ(win32_hooks::lastStartIntegrityLevel(), static_cast<DWORD>(SECURITY_MANDATORY_LOW_RID));
    EXPECT_FALSE(win32_hooks::lastStart().hasStdError);

    // When the low-integrity start is refused, the dialog still runs, started at medium integrity.
    win32_hooks::failCall("CreateProcessAsUserW", ERROR_ACCESS_DENIED);
    EXPECT_EQ(outcome(dir), "PIN:1");
    EXPECT_EQ(win32_hooks::lastStartIntegrityLevel(), static_cast<DWORD>(SECURITY_MANDATORY_MEDIUM_RID));
}

TEST_F(GuiTest, DialogGetsTheEnvironmentOfASystemWhoseNarrowTextIsNotUtf8) {
    // Code page 1251 holds the narrow environment; the dialog still gets the
    // variable's own characters.
    win32_hooks::setAnsiCodePage(1251);
    const std::string cyrillic = "\xD0\xBF\xD1\x80\xD0\xB8\xD1\x91\xD0\xBC";
    ASSERT_EQ(setenv("QX_GUI_TEST", cyrillic.c_str(), 1), 0);
    dir.writeDialog("cat >/dev/null; echo \"$QX_GUI_TEST\" > seen; printf '0\\n1\\n'");
    EXPECT_EQ(outcome(dir), "PIN:1");
    EXPECT_EQ(dir.read("seen"), cyrillic + "\n");
}

TEST_F(GuiTest, WaitsForTheDialogToEndAfterThePin) {
    dir.writeDialog("cat >/dev/null; printf '0\\n1\\n'; sleep 0.3; touch ended");
    EXPECT_EQ(outcome(dir), "PIN:1");
    EXPECT_EQ(dir.read("ended"), "");
    EXPECT_TRUE(boost::filesystem::exists(dir.file("ended")));
}

TEST_F(GuiTest, DoesNotWaitAfterANonZeroStatus) {
    // The dialog stays blocked on a pipe that only the test opens later.
    ASSERT_EQ(mkfifo(dir.file("release").c_str(), 0600), 0);
    dir.writeDialog("cat >/dev/null; printf '3\\n'; read x < release");
    EXPECT_EQ(outcome(dir), "inputPin 3");
    // Opening the FIFO for writing lets the script's read finish, so the dialog ends after loadGui
    // has already returned.
    std::ofstream(dir.file("release")) << "\n";
}

TEST_F(GuiTest, FailuresToStartOrTalkGiveMinus50) {
    EXPECT_EQ(outcome(dir), "loadGui -50"); // no Gui.bin

    dir.writeDialog("exit 0"); // ends without reading or answering
    EXPECT_EQ(outcome(dir), "loadGui -50");

    dir.writeDialog("cat >/dev/null; printf '0\\n1\\n'");
    for (const char* call : {"CreatePipe", "GetEnvironmentStrings", "WriteFile", "ReadFile",
                             "WaitForSingleObject", "GetExitCodeProcess", "CreateProcessW"}) {
        win32_hooks::reset();
        win32_hooks::failCall(call, ERROR_GEN_FAILURE, 1, 0);
        // The plain start is only tried after the low-integrity one fails, so that one is failed
        // too.
        if (std::string(call) == "CreateProcessW")
            win32_hooks::failCall("CreateProcessAsUserW", ERROR_ACCESS_DENIED);
        EXPECT_EQ(outcome(dir), "loadGui -50") << call;
    }
}

TEST_F(GuiTest, SecondDialogWhileOneRunsIsRefused) {
    dir.writeDialog("cat >/dev/null; printf '0\\n1\\n'");
    // With the count already at 1, loadGui refuses before creating any pipe and leaves the count
    // unchanged. The test resets it by hand so that TearDown sees zero.
    quellix::guiRunningCount = 1;
    EXPECT_EQ(outcome(dir), "Gui -12");
    EXPECT_EQ(quellix::guiRunningCount.load(), 1);
    EXPECT_EQ(win32_hooks::callCount("CreatePipe"), 0u);
    quellix::guiRunningCount = 0;
}

TEST_F(GuiTest, StripTrailingCrRemovesOneAtMost) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"\r", ""}, {"a\r\r", "a\r"}, {"a", "a"}, {"\ra", "\ra"}};
    for (auto c : cases) {
        quellix::stripTrailingCr(c.first);
        EXPECT_EQ(c.first, c.second);
    }
}

} // namespace

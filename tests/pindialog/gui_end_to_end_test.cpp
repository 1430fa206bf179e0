// loadGui with the real terminal dialog as "Gui.bin".

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "../token/dialog_dir.h"
#include "exception.h"
#include "gui.h"

namespace {

// The terminal dialog built into the plug-in directory, copied or wrapped as each test's
// "Gui.bin".
const std::string builtDialog = std::string(QX_PLUGIN_DIR) + "/Gui.bin";

TEST(GuiEndToEnd, PagePinComesBackIntact) {
    qxtest::DialogDir dir;
    boost::filesystem::copy_file(builtDialog, dir.file("Gui.bin"));
    // Page PINs with non-ASCII bytes, spaces, quotes and backslashes must pass through loadGui
    // byte for byte.
    for (const std::string pin : {"1234", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C",
                                  "a b \"c\" d\\", "\\\"", "\xF0\x9F\x94\x91"})
        EXPECT_EQ(quellix::loadGui(dir.wide(), 1, "box - 1", pin), pin);
}

TEST(GuiEndToEnd, WithoutPagePinOrTerminalTheStatusIsTheError) {
    qxtest::DialogDir dir;
    // A new session has no controlling terminal to ask on.
    dir.writeDialog("exec setsid -w '" + builtDialog + "' \"$@\"");
    try {
        quellix::loadGui(dir.wide(), 1, "box - 1", "");
        ADD_FAILURE() << "no error";
    } catch (const quellix::Exception& e) {
        // The dialog's status 2, meaning no terminal to ask on, surfaces as the exception's code.
        EXPECT_EQ(e.code, 2);
        EXPECT_STREQ(e.what(), "inputPin 2");
    }
    // The running count drops back to zero even when loadGui throws.
    EXPECT_EQ(quellix::guiRunningCount.load(), 0);
}

} // namespace

// A second PIN dialog while one is open is refused, from any thread.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include "../token/dialog_dir.h"
#include "exception.h"
#include "gui.h"

namespace {

TEST(GuiConcurrency, SecondDialogWhileOneIsOpenGetsMinus12) {
    qxtest::DialogDir dir;
    ASSERT_EQ(mkfifo(dir.file("release").c_str(), 0600), 0);
    // The first dialog answers only what the test sends through the fifo.
    dir.writeDialog("cat >/dev/null; read pin < release; printf '0\\n%s\\n' \"$pin\"");

    std::string first;
    std::thread firstDialog([&] { first = quellix::loadGui(dir.wide(), 1, "box", ""); });
    {
        // Opening blocks until the first dialog is waiting on the fifo.
        std::ofstream release(dir.file("release"));
        try {
            quellix::loadGui(dir.wide(), 1, "box", "");
            ADD_FAILURE() << "second dialog started";
        } catch (const quellix::Exception& e) {
            EXPECT_STREQ(e.what(), "Gui -12");
        }
        release << "4321\n";
    }
    firstDialog.join();
    EXPECT_EQ(first, "4321");
    EXPECT_EQ(quellix::guiRunningCount.load(), 0);
}

} // namespace

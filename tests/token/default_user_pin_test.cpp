// The build setting QX_DEFAULT_USER_PIN: the build's own step that turns it
// into the generated header, run alone, and the header compiled as the
// system compiles it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dialog_dir.h"
#include "run_program.h"

namespace {

const std::string settingScript = std::string(QX_SOURCE_DIR) + "/token/default_user_pin.cmake";

class DefaultUserPinSetting : public ::testing::Test {
protected:
    // The build's step for the value; true when it wrote the header.
    bool configure(const std::string& pin) {
        const std::string log = dir.file("configure.log");
        const std::vector<std::string> words = {QX_CMAKE_COMMAND, "-DQX_DEFAULT_USER_PIN=" + pin,
                                                "-DQX_DEFAULT_USER_PIN_HEADER=" + dir.file("default_user_pin.h"),
                                                "-P", settingScript};
        return qxtest::runProgram(words, log, log) == 0;
    }

    qxtest::DialogDir dir;
};

TEST_F(DefaultUserPinSetting, ControlCharactersAndBytesBeyondAsciiAreRefused) {
    for (const std::string pin : {"1234\t5", "1234\n", "\x7F", "\x1B[2J", "\xD0\xBF\xD0\xB8\xD0\xBD"}) {
        EXPECT_FALSE(configure(pin)) << pin;
        const std::string log = dir.read("configure.log");
        EXPECT_NE(log.find("QX_DEFAULT_USER_PIN cannot be compiled in: it may hold printable ASCII"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find(pin), std::string::npos) << "the message shows the PIN";
        EXPECT_FALSE(boost::filesystem::exists(dir.file("default_user_pin.h")));
    }
}

TEST_F(DefaultUserPinSetting, EveryPrintableAsciiValueReachesTheCodeUnchanged) {
    // Quotes, backslashes, list and comment characters, make and shell
    // expansions, a trigraph, and the empty PIN.
    const std::string pins[] = {"90817263", "a;b\"c\\d\\", "#1 $(HOME) ${HOME} @literal@ `x` %y% ?\?= & | ^ < > ,",
                                ""};
    dir.write("print.cpp", "#include <cstdio>\n#include \"default_user_pin.h\"\n"
                           "int main() { std::fputs(QX_DEFAULT_USER_PIN, stdout); }\n");
    for (const std::string& pin : pins) {
        ASSERT_TRUE(configure(pin)) << dir.read("configure.log");
        const std::string log = dir.file("compile.log");
        ASSERT_EQ(qxtest::runProgram({QX_CXX_COMPILER, "-std=c++17", "-Wall", "-Wextra", "-Werror",
                                      "-I" + dir.path(), dir.file("print.cpp"), "-o", dir.file("print")},
                                     log, log),
                  0)
            << dir.read("compile.log");
        ASSERT_EQ(qxtest::runProgram({dir.file("print")}, dir.file("printed"), log), 0);
        EXPECT_EQ(dir.read("printed"), pin);
    }
}

} // namespace

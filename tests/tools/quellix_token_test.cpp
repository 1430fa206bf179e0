// The driver run as a user runs it: a separate process over a plug-in
// directory with the software token and the PIN dialog stand-in.

#include "../token/run_program.h"
#include "gost_provider.h"
#include "gost_reference.h"
#include "scrambled_key.h"
#include "softtoken.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;

// The driver program in the built plug-in directory; every run starts a new process.
const std::string driver = std::string(QX_PLUGIN_DIR) + "/quellix-token";
// Besides being passed to the driver, it must never appear in a command's output (checked in
// line()).
const std::string pin = QXST_DEFAULT_USER_PIN;

// status stays -1 unless runProgram sets it; out stays empty when the caller chose the output
// file.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Each test gets its own software token directory, and Gui.bin is copied from the built plug-in
// directory into it so that the directory works as a plug-in directory when given with --dir.
class DriverTest : public ::testing::Test {
protected:
    DriverTest() {
        fs::copy_file(fs::path(QX_PLUGIN_DIR) / "Gui.bin", fs::path(dir.directory()) / "Gui.bin");
    }

    // The driver with --dir of the test's plug-in directory and the arguments.
    Outcome driveIn(const std::vector<std::string>& arguments, const std::string& out = std::string()) {
        // --dir comes first, before any --pin and the command.
        std::vector<std::string> all = {"--dir", dir.directory()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return drive(all, out);
    }

    // The driver with the arguments; its standard output goes to `out`
    // (a file of the test's directory unless given).
    Outcome drive(const std::vector<std::string>& arguments, const std::string& out = std::string()) {
        // Standard output goes to a file in the test's directory unless the caller names one, such
        // as /dev/full.
        const std::string outFile = out.empty() ? dir.directory() + "/driver.out" : out;
        const std::string err = dir.directory() + "/driver.err";
        std::vector<std::string> words = {driver};
        words.insert(words.end(), arguments.begin(), arguments.end());
        Outcome run;
        run.status = qxtest::runProgram(words, outFile, err);
        // A caller-named output file is not read back, since it may be a device such as /dev/full.
        run.out = out.empty() ? contents(outFile) : std::string();
        run.err = contents(err);
        return run;
    }

    // A successful command's one line of output.
    std::string line(const std::vector<std::string>& arguments) {
        // Requires status 0, empty standard error and no PIN in the output, then strips one
        // trailing newline. Inner newlines stay, so a listing returns "2\nalpha\nbeta"; output
        // with no final newline is recorded as a failure and returned unchanged.
        const Outcome run = driveIn(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.find(pin), std::string::npos);
        if (run.out.empty() || run.out.back() != '\n') {
            ADD_FAILURE() << "no line: " << run.out;
            return run.out;
        }
        return run.out.substr(0, run.out.size() - 1);
    }

    qxtest::SoftTokenDir dir;
};

// The public key (X then Y) and the signature (r then s) are hexadecimal; the hash is raw bytes,
// checked on the CryptoPro-A parameter set.
bool verifies(const std::string& publicKey, const qxtest::Bytes& hash, const std::string& signature) {
    return qxtest::gostVerify(qxtest::gostCryptoProA, qxtest::fromHex(publicKey), hash,
                              qxtest::fromHex(signature));
}

} // namespace

// Each command is a separate driver process, so state carries from one step to the next only
// through the test's token store.
TEST_F(DriverTest, MainJob) {
    EXPECT_EQ(line({"is-token-present"}), "true");
    EXPECT_EQ(line({"device-id"}), "ST000001");
    EXPECT_EQ(line({"--pin", pin, "login"}), "true");

    const std::string generated = line({"--pin", pin, "generate-key-pair", "alpha"});
    // 128 hex digits are 64 bytes: X then Y of the public key.
    EXPECT_EQ(generated.size(), 128u);
    EXPECT_EQ(line({"--pin", pin, "generate-key-pair", "beta"}).size(), 128u);
    // The first line is the count, then one name per line.
    EXPECT_EQ(line({"list"}), "2\nalpha\nbeta");
    const std::string publicKey = line({"public-key", "alpha"});
    EXPECT_EQ(publicKey, generated);

    const qxtest::Bytes hash(32, 0x5C);
    const std::string signature = line({"--pin", pin, "sign", "alpha", qxtest::toHex(hash)});
    EXPECT_TRUE(verifies(publicKey, hash, signature));

    const qxtest::Bytes data = qxtest::toBytes("driver data");
    const std::string dataSignature = line({"--pin", pin, "hash-sign", "alpha", qxtest::toHex(data)});
    // hash-sign hashes the data itself; the expected hash is the GOST R 34.11-94 digest reversed
    // into big-endian order, as gost-hash prints it.
    EXPECT_TRUE(verifies(publicKey, qxtest::reversed(qxtest::gostr341194(data)), dataSignature));

    // 16 hex digits, so the ukm is 8 bytes.
    const std::string ukm = "1122334455667788";
    const std::string betaKey = line({"public-key", "beta"});
    // Each side combines its own private key with the other's public key and the same ukm, so both
    // must print the same session key.
    EXPECT_EQ(line({"--pin", pin, "make-session-key", "alpha", betaKey, ukm}),
              line({"--pin", pin, "make-session-key", "beta", publicKey, ukm}));

    EXPECT_EQ(line({"import-certificate", "alpha", "308201"}), "true");
    EXPECT_EQ(line({"--pin", pin, "destroy-container", "beta"}), "true");
    EXPECT_EQ(line({"list"}), "1\nalpha");
}

TEST_F(DriverTest, DefaultDirectoryIsTheDriversOwn) {
    // The built plug-in directory holds the module; the store stays the test's.
    const Outcome run = drive({"is-token-present"});
    EXPECT_EQ(run.status, 0) << run.err;
    // Exactly one line, with no other output.
    EXPECT_EQ(run.out, "true\n");
}

// The directory reaches the token layer as UTF-16, whatever the locale: a
// name outside ASCII in the C locale, one outside the Basic Multilingual
// Plane in any locale.
TEST_F(DriverTest, AnyUtf8DirectoryWorksInTheCLocale) {
    for (const std::string prefix : {"qx-папка-", "qx-🔑-"}) {
        qxtest::SoftTokenDir folder(1, prefix);
        fs::copy_file(fs::path(QX_PLUGIN_DIR) / "Gui.bin", fs::path(folder.directory()) / "Gui.bin");
        const std::string out = folder.directory() + "/driver.out";
        const std::string err = folder.directory() + "/driver.err";
        // env sets LC_ALL=C for the driver's process only; the test process keeps its own locale.
        const int status = qxtest::runProgram({"/usr/bin/env", "LC_ALL=C", driver, "--dir", folder.directory(),
                                               "--pin", pin, "generate-key-pair", "alpha"}, out, err);
        EXPECT_EQ(status, 0) << prefix << ": " << contents(err);
        // 129 is the 128-digit public key plus its newline.
        EXPECT_EQ(contents(out).size(), 129u) << prefix;
    }
}

// A relative --dir names the folder from where the driver runs, also for
// the PIN dialog, which starts in the plug-in directory.
TEST_F(DriverTest, ARelativeDirectoryWorksAsTheFolderItNames) {
    // The test's own directory; "inside" gives the second case a folder to run from.
    const fs::path plugin(dir.directory());
    fs::create_directory(plugin / "inside");
    // Both cases name the same folder: by its own name from its parent, and as ".." from its
    // subfolder.
    const struct {
        const char* what;
        fs::path runIn;
        std::string directory;
    } cases[] = {
        {"from the folder above it", plugin.parent_path(), plugin.filename().string()},
        {"from a folder inside it", plugin / "inside", ".."},
    };
    const std::string out = dir.directory() + "/driver.out";
    const std::string err = dir.directory() + "/driver.err";
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Distinct names box1 and box2 show that each run added a key rather than one replacing
        // the other.
        const std::string name = "box" + std::to_string(++made);
        // env -C changes the working directory before it starts the driver, so --dir is resolved
        // from c.runIn.
        const int status = qxtest::runProgram({"/usr/bin/env", "-C", c.runIn.string(), driver, "--dir", c.directory,
                                               "--pin", pin, "generate-key-pair", name}, out, err);
        EXPECT_EQ(status, 0) << contents(err);
        EXPECT_EQ(contents(out).size(), 129u);
    }
    // Both keys are in the test's store, so both relative forms reached the same folder.
    EXPECT_EQ(line({"list"}), "2\nbox1\nbox2");
}

TEST_F(DriverTest, FailuresPrintTheErrorCode) {
    struct Case { std::vector<std::string> arguments; std::string err; };
    // Each failure exits with status 1, prints nothing on standard output, and prints "error N" on
    // standard error. The last case repeats the name made just below.
    const Case cases[] = {
        {{"--pin", "87654321", "login"}, "error -4\n"},
        {{"--pin", pin, "sign", "", "00"}, "error -11\n"},
        {{"public-key", "missing"}, "error -20\n"},
        {{"--pin", pin, "generate-key-pair", "alpha"}, "error -21\n"},
    };
    // alpha must exist before the cases run, or the repeated-name case would succeed.
    ASSERT_EQ(line({"--pin", pin, "generate-key-pair", "alpha"}).size(), 128u);
    for (const Case& c : cases) {
        const Outcome run = driveIn(c.arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }

    // A directory with no module fails even for the presence check.
    const Outcome noModule = drive({"--dir", dir.directory() + "/nowhere", "is-token-present"});
    EXPECT_EQ(noModule.status, 1);
    EXPECT_EQ(noModule.err, "error -50\n");
}

TEST_F(DriverTest, AResultThatCannotBeWrittenIsAFailure) {
    // Writes to /dev/full fail with ENOSPC; the driver reports them with the system's message
    // text.
    const std::string lost = "quellix-token: cannot write the result: No space left on device\n";
    const Outcome generated = driveIn({"--pin", pin, "generate-key-pair", "alpha"}, "/dev/full");
    EXPECT_EQ(generated.status, 1);
    EXPECT_EQ(generated.err, lost);
    // The key pair was made; only its public key was lost.
    EXPECT_EQ(line({"list"}), "1\nalpha");

    const Outcome listed = driveIn({"list"}, "/dev/full");
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err, lost);
}

// The listing's reading back: "\\" is a backslash, "\xHH" the byte HH.
std::string readBack(const std::string& line) {
    // Reverses the listing's escaping. For "two\x0Alines", the backslash is followed by 'x'; "0A"
    // in base 16 is 10, so a newline is appended. i += 3 plus the loop's ++i then moves past the x
    // and both digits. A backslash at the end makes at() throw.
    std::string name;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            name += line[i];
        } else if (line.at(i + 1) == '\\') {
            name += '\\';
            ++i;
        } else {
            EXPECT_EQ(line.at(i + 1), 'x') << line;
            name += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
            i += 3;
        }
    }
    return name;
}

TEST_F(DriverTest, ListShowsEachNameOnOneLineSoThatItReadsBack) {
    const struct {
        std::string name;
        std::string line;
    } cases[] = {
        {"plain name", "plain name"},
        {"two\nlines", "two\\x0Alines"},
        {"cr\rtab\tesc\x1b[2J del\x7F", "cr\\x0Dtab\\x09esc\\x1B[2J del\\x7F"},
        {"back\\slash\\x41", "back\\\\slash\\\\x41"},
        {std::string("zero\0byte", 9), "zero\\x00byte"},
        // UTF-8 text stays; C1 controls and bytes that are not UTF-8 do not.
        {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 \xE2\x82\xAC", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 \xE2\x82\xAC"},
        {"c1\xC2\x85\xC2\x9B", "c1\\xC2\\x85\\xC2\\x9B"},
        {"bad\xFF\xC3(\xE2\x82", "bad\\xFF\\xC3(\\xE2\\x82"},
    };
    // The listing's first line is the count, here 8.
    std::string expected = std::to_string(std::size(cases));
    for (const auto& c : cases) {
        // Names go straight into the store in slot 1, not through the driver.
        dir.token().addContainer(1, c.name);
        expected += '\n' + c.line;
    }
    const std::string listing = line({"list"});
    EXPECT_EQ(listing, expected);

    std::istringstream lines(listing);
    std::string text;
    // Skips the count line.
    std::getline(lines, text);
    for (const auto& c : cases) {
        // ASSERT stops the loop if the listing has fewer lines than cases.
        ASSERT_TRUE(std::getline(lines, text));
        EXPECT_EQ(readBack(text), c.name) << text;
    }
}

TEST_F(DriverTest, UsageErrors) {
    // drive is used rather than driveIn, so no --dir is added; {} runs the driver with no
    // arguments at all.
    const std::vector<std::string> cases[] = {
        {},
        {"--pin"},
        {"--dir", dir.directory()},
        {"--verbose", "list"},
        {"unknown"},
        {"sign", "alpha"},
        {"list", "extra"},
        {"make-session-key", "a", "b"},
        {"repair", "key"},
    };
    for (const auto& arguments : cases) {
        const Outcome run = drive(arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        // rfind from position 0 matches only a prefix; more usage text may follow.
        EXPECT_EQ(run.err.rfind("usage: quellix-token [--dir DIR] [--pin PIN] COMMAND [ARG...]\n", 0), 0u)
            << run.err;
    }
}

TEST_F(DriverTest, RepairSignsInSoftwareWithoutTheModule) {
    // Neither reads the same both ways, so each byte order is checked.
    qxtest::Bytes key, hash;
    // The key runs 0x3A, 0x3F, ... up to 0xD5, and the hash runs 0xC5 down to 0x6A; neither wraps
    // past a byte.
    for (unsigned char i = 0; i < 32; ++i) {
        key.push_back(static_cast<unsigned char>(0x3A + 5 * i));
        hash.push_back(static_cast<unsigned char>(0xC5 - 3 * i));
    }
    const std::string publicKey = qxtest::toHex(qxtest::gostPublicKey(qxtest::gostCryptoProA, key));
    // The scrambled text form of the key, which the repair command takes.
    const std::string scrambled = qxtest::repairKeyText(key);

    const std::string signature = line({"repair", scrambled, qxtest::toHex(hash)});
    EXPECT_EQ(signature.size(), 128u);
    EXPECT_TRUE(verifies(publicKey, hash, signature));

    // With no module in the directory, repair must still sign.
    const Outcome noModule = drive({"--dir", dir.directory() + "/nowhere", "repair", scrambled,
                                    qxtest::toHex(hash)});
    EXPECT_EQ(noModule.status, 0) << noModule.err;
    // 128 hex digits plus a newline; drive does not strip the newline as line() does.
    ASSERT_EQ(noModule.out.size(), 129u);
    EXPECT_TRUE(verifies(publicKey, hash, noModule.out.substr(0, 128)));

    struct Case { std::string key; std::string hash; std::string err; };
    // A key text cut to 62 characters gives -72; an empty hash gives -11, with or without a key.
    const Case failures[] = {
        {scrambled.substr(0, 62), qxtest::toHex(hash), "error -72\n"},
        {scrambled, "", "error -11\n"},
        {"", "", "error -11\n"},
    };
    for (const Case& c : failures) {
        const Outcome run = driveIn({"repair", c.key, c.hash});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

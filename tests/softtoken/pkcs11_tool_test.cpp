// pkcs11-tool of OpenSC, a PKCS#11 client written elsewhere, works with the
// software token: slots, mechanisms, login, objects and a GOST signature.
#include "softtoken.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>

using namespace qxtest;

namespace {

// A status of -1 means the tool could not be started or did not exit normally; output holds stdout
// and stderr together.
struct Result {
    int status = -1;
    std::string output;
};

class Pkcs11ToolTest : public ::testing::Test {
protected:
    // Runs pkcs11-tool on the token's module with the given arguments.
    Result tool(const std::string& arguments)
    {
        // The module path is single-quoted for the shell. 2>&1 merges stderr so that error codes
        // such as CKR_PIN_INCORRECT can be found in output.
        std::string command = "pkcs11-tool --module '" + dir.modulePath() + "' " + arguments + " 2>&1";
        Result result;
        FILE* pipe = popen(command.c_str(), "r");
        // If popen fails, the result keeps status -1 and empty output.
        if (!pipe)
            return result;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            result.output.append(buffer, n);
        int status = pclose(pipe);
        // A run ended by a signal also gives -1.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    SoftTokenDir dir;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

TEST_F(Pkcs11ToolTest, ListsTheSlotAndToken)
{
    Result r = tool("--list-slots");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "token label        : " QXST_DEFAULT_LABEL)) << r.output;
    EXPECT_TRUE(contains(r.output, "serial num         : ST000001")) << r.output;
    EXPECT_TRUE(contains(r.output, "login required")) << r.output;

    // The PIN pad line is looked for only after the flag is set on slot 1; the status of this
    // second run is not checked.
    dir.token().setFlags(1, CKF_PROTECTED_AUTHENTICATION_PATH);
    r = tool("--list-slots");
    EXPECT_TRUE(contains(r.output, "PIN pad")) << r.output;
}

TEST_F(Pkcs11ToolTest, ListsTheGostMechanisms)
{
    Result r = tool("--list-mechanisms");
    ASSERT_EQ(r.status, 0) << r.output;
    // The trailing comma in "GOSTR3410," keeps it from matching inside the longer mechanism names
    // that begin the same way.
    for (const char* mechanism :
        {"GOSTR3410-KEY-PAIR-GEN", "GOSTR3410,", "GOSTR3410-WITH-GOSTR3411", "GOSTR3410-DERIVE"})
        EXPECT_TRUE(contains(r.output, mechanism)) << mechanism << "\n" << r.output;
}

TEST_F(Pkcs11ToolTest, LogsInAndListsObjects)
{
    dir.token().addContainer(1, "box", {}, gostCryptoProA);
    dir.token().addCertificate(1, "box", fromHex("3003020101"));

    // Without a login, only the public key may show; the private key stays hidden.
    Result anonymous = tool("--list-objects");
    ASSERT_EQ(anonymous.status, 0) << anonymous.output;
    EXPECT_TRUE(contains(anonymous.output, "Public Key Object; GOSTR3410")) << anonymous.output;
    EXPECT_FALSE(contains(anonymous.output, "Private Key Object")) << anonymous.output;

    Result r = tool("--login --pin " QXST_DEFAULT_USER_PIN " --list-objects");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "Private Key Object; GOSTR3410")) << r.output;
    EXPECT_TRUE(contains(r.output, "Public Key Object; GOSTR3410")) << r.output;
    EXPECT_TRUE(contains(r.output, "label:      keycabin v.10")) << r.output;
    EXPECT_TRUE(contains(r.output, "ID:         626f78")) << r.output; // "box"
    EXPECT_TRUE(contains(r.output, "PARAMS OID: 06072a850302022301")) << r.output;

    // A wrong PIN must make the tool exit non-zero and print the token's error code.
    Result wrong = tool("--login --pin 000000 --list-objects");
    EXPECT_NE(wrong.status, 0);
    EXPECT_TRUE(contains(wrong.output, "CKR_PIN_INCORRECT")) << wrong.output;
}

TEST_F(Pkcs11ToolTest, SignsWithAGostKey)
{
    KeyPair pair = dir.token().addContainer(1, "box");
    const Bytes hash = fromHex("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
    const std::string input = dir.directory() + "/hash.bin";
    const std::string output = dir.directory() + "/signature.bin";
    // The input file holds the raw 32-byte hash. CKM_GOSTR3410 signs it as given and does not hash
    // it again.
    std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(hash.data()), hash.size());

    Result r = tool("--login --pin " QXST_DEFAULT_USER_PIN " --sign --mechanism GOSTR3410 --id 626f78 --input-file '"
        + input + "' --output-file '" + output + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    std::ifstream in(output, std::ios::binary);
    Bytes signature((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 64 bytes, made of two 32-byte halves.
    ASSERT_EQ(signature.size(), 64u);
    // The two 32-byte halves are swapped into the order gostVerify takes. The hash goes in
    // reversed for the same reason.
    Bytes rs(signature.begin() + 32, signature.end());
    rs.insert(rs.end(), signature.begin(), signature.begin() + 32);
    EXPECT_TRUE(gostVerify(gostCryptoProA, dir.token().publicKeyXY(pair.publicKey), reversed(hash), rs));
}

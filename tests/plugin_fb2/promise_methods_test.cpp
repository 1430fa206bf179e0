// The token methods as a page calls them: each answers a promise at once,
// settled from its worker thread with the value or the error code as text.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "gost_reference.h"
#include "promise_page.h"
#include "scrambled_key.h"

namespace {

using qxtest::Bytes;
using qxtest::fromHex;
using qxtest::gostCryptoProA;

const std::string hash = "5D9E8F2A4B1C6E7D3A0F9B8C7D6E5F4A3B2C1D0E9F8A7B6C5D4E3F2A1B0C9D8E";
const std::string pin = QXST_DEFAULT_USER_PIN;

class PromiseMethods : public qxtest::PromisePage {};

TEST_F(PromiseMethods, MainJobKeyPairSignatureAndSessionKeys) {
    const std::string publicA = resolved("lynGenKeyPair", {"A#%#one", pin}).asString();
    const std::string publicB = resolved("lynGenKeyPair", {"B#%#two", pin}).asString();
    EXPECT_EQ(resolved("lynGetPublicKey", {"A#%#one"}).asString(), publicA);

    const std::string signature = resolved("lynSign", {"A#%#one", hash, pin}).asString();
    EXPECT_TRUE(qxtest::gostVerify(gostCryptoProA, fromHex(publicA), fromHex(hash), fromHex(signature)));
    EXPECT_EQ(resolved("lynHashSign", {"A#%#one", "0102", pin}).asString().size(), 128u);

    const std::string ukm = "0102030405060708";
    const Json::Value keyAB = resolved("lynMakeSessionKey", {"A#%#one", publicB, ukm, pin});
    EXPECT_EQ(keyAB, resolved("lynMakeSessionKey", {"B#%#two", publicA, ukm, pin}));
    EXPECT_EQ(keyAB.asString().size(), 64u);

    EXPECT_EQ(resolved("lynGetNumberOfContainers"), 2);
    const std::set<std::string> names{resolved("lynGetContainerName", {0}).asString(),
        resolved("lynGetContainerName", {1}).asString()};
    EXPECT_EQ(names, (std::set<std::string>{"A#%#one", "B#%#two"}));
    EXPECT_EQ(resolved("lynImportCertificate", {"A#%#one", "3082"}), true);
    EXPECT_EQ(resolved("lynDestroyContainer", {"B#%#two", pin}), true);
    EXPECT_EQ(resolved("lynGetNumberOfContainers"), 1);
}

TEST_F(PromiseMethods, RepairSignsWithThePagesKey) {
    const Bytes privateKey = fromHex("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");
    const std::string signature = resolved("lynRepair", {qxtest::repairKeyText(privateKey), hash}).asString();
    EXPECT_TRUE(qxtest::gostVerify(gostCryptoProA, qxtest::gostPublicKey(gostCryptoProA, privateKey), fromHex(hash),
        fromHex(signature)));
}

TEST_F(PromiseMethods, ValuesThatNeedNoKey) {
    EXPECT_EQ(resolved("lynIsTokenPresentAndOK"), true);
    EXPECT_EQ(resolved("lynGetDeviceID"), "ST000001");
    EXPECT_EQ(resolved("lynUserLoginDlg", {pin}), true);
    // A negative number can be a value: these two never touch the token.
    token().setTokenPresent(1, false);
    token().clearLog();
    EXPECT_EQ(resolved("lynIsTokenPresentAndOK"), -1);
    token().clearLog();
    EXPECT_EQ(resolved("lynIsUserLoggedIn"), -2);
    EXPECT_EQ(resolved("lynLogout"), true);
    EXPECT_EQ(token().callCount("C_GetSlotList"), 0u);
}

TEST_F(PromiseMethods, FailuresAreRejectionsWithTheCodeAsText) {
    resolved("lynGenKeyPair", {"A", pin});
    struct Case {
        const char* method;
        qxhost::Arguments arguments;
        const char* rejection;
    };
    const Case cases[] = {
        {"lynSign", {"", hash, pin}, "-11"},
        {"lynGetContainerName", {5}, "-20"},
        {"lynUserLoginDlg", {"00000000"}, "-4"},
        // A PIN that cannot be text fails on the worker thread, not in the call.
        {"lynSign", {"A", hash, browser.pageFunction()}, "-53L"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rejected(c.method, c.arguments), c.rejection) << c.method;
    }
}

TEST_F(PromiseMethods, AbsentPinsReachTheDialogEmpty) {
    // Left out, undefined or null: the dialog answers with an empty PIN,
    // which the token refuses.
    const std::string emptyPinRejection = rejected("lynUserLoginDlg", {""});
    for (const qxhost::Arguments& arguments :
        {qxhost::Arguments{}, qxhost::Arguments{qxhost::undefined()}, qxhost::Arguments{Json::Value()}}) {
        EXPECT_EQ(rejected("lynUserLoginDlg", arguments), emptyPinRejection);
    }
    EXPECT_EQ(resolved("lynUserLoginDlg", {pin}), true);
}

TEST_F(PromiseMethods, APositiveDialogStatusIsRejectedWithItsDigits) {
    qxtest::writeDialogScript(dir.directory(), "cat > /dev/null\nprintf '7\\n'\n");
    EXPECT_EQ(rejected("lynUserLoginDlg", {pin}), "7");
}

} // namespace

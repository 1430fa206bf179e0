// Calls without a success callback: the operation runs while the page
// waits, and the call answers the value or the error code.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "callback_page.h"
#include "gost_reference.h"
#include "scrambled_key.h"

namespace {

using qxtest::CallbackPage;

TEST(CallbackSyncCallsTest, ValuesAndCodesComeBackAsTheCallsAnswer) {
    CallbackPage page;
    page.dir.token().setSerialNumber(1, "QX0000FB1       ");
    struct Case {
        const char* method;
        qxhost::Arguments arguments;
        Json::Value answer;
    };
    const std::vector<Case> cases = {
        {"lynIsTokenPresentAndOK", {}, true},
        {"lynIsUserLoggedIn", {}, -2},
        {"lynLogout", {}, true},
        {"lynGetDeviceID", {}, "QX0000FB1"},
        {"lynGetNumberOfContainers", {}, 0},
        {"lynGetContainerName", {0}, -20},
        {"lynSign", {"", "00", qxtest::userPin}, -11},
        {"lynGenKeyPair", {"", qxtest::userPin}, -11},
        {"lynImportCertificate", {"box", ""}, -11},
        {"lynUserLoginDlg", {qxtest::userPin}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(page.call(c.method, c.arguments), c.answer) << c.method;
    }
}

TEST(CallbackSyncCallsTest, WithoutATokenTheAnswerIsMinusOneNotAFailure) {
    CallbackPage page;
    page.dir.token().setTokenPresent(1, false);
    EXPECT_EQ(page.call("lynIsTokenPresentAndOK"), -1);
}

TEST(CallbackSyncCallsTest, ThePinDialogsStatusIsTheCodeUnchanged) {
    CallbackPage page;
    qxtest::writeDialogScript(page.dir.directory(), "IFS= read -r purpose\nIFS= read -r name\nprintf '7\\n'\n");
    EXPECT_EQ(page.call("lynUserLoginDlg"), 7);
}

TEST(CallbackSyncCallsTest, RepairSignsWithThePagesKeyWithoutTheToken) {
    CallbackPage page;
    const qxtest::Bytes key = qxtest::fromHex("1F2E3D4C5B6A79880102030405060708090A0B0C0D0E0F101112131415161718");
    const qxtest::Bytes hash = qxtest::fromHex("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
    const Json::Value signature = page.call("lynRepair", {qxtest::repairKeyText(key), qxtest::toHex(hash)});
    ASSERT_TRUE(signature.isString()) << signature;
    EXPECT_TRUE(qxtest::gostVerify(qxtest::gostCryptoProA, qxtest::gostPublicKey(qxtest::gostCryptoProA, key), hash,
        qxtest::fromHex(signature.asString())));
}

} // namespace

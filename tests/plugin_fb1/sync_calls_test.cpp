// Calls without a success callback: the operation runs while the page
// waits, and the call answers the value or the error code.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "callback_page.h"
#include "container_objects.h"
#include "gost_provider.h"
#include "gost_reference.h"
#include "page_pins.h"
#include "scrambled_key.h"

namespace {

using qxtest::Bytes;
using qxtest::CallbackPage;
using qxtest::fromHex;
using qxtest::gostCryptoProA;

TEST(CallbackSyncCallsTest, ValuesAndCodesComeBackAsTheCallsAnswer) {
    CallbackPage page;
    // The serial number is padded with spaces to sixteen characters, and lynGetDeviceID answers it
    // with the padding removed.
    page.dir.token().setSerialNumber(1, "QX0000FB1       ");
    struct Case {
        const char* method;
        qxhost::Arguments arguments;
        Json::Value answer;
    };
    // On an empty token, index 0 names no container and answers -20. An empty container name or
    // empty certificate text answers -11 before the token is touched.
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

// Each answer checked past the plug-in: signatures by the independent
// reference, the certificate and the destruction on the token itself.
TEST(CallbackSyncCallsTest, TokenOperationsAnswerTheirValueAtOnce) {
    CallbackPage page;
    const qxtest::PinRecordingDialog dialog(page.dir.directory()); // answers the token's PIN to no PIN
    // No PIN is given, so the dialog supplies one. The answer is the new public key as hex, and it
    // is used below to check both signatures.
    const Json::Value publicKey = page.call("lynGenKeyPair", {"delta#%#key"});
    ASSERT_TRUE(publicKey.isString()) << publicKey;
    const Bytes publicXY = fromHex(publicKey.asString());

    // A name and a hash only.
    const Bytes hash = fromHex("3E5F0A1B2C3D4E5F60718293A4B5C6D7E8F9000112233445566778899AABBCCD");
    // lynSign signs the hash as given, so the independent reference verifies it under CryptoPro A
    // parameters.
    const Json::Value signature = page.call("lynSign", {"delta#%#key", qxtest::toHex(hash)});
    ASSERT_TRUE(signature.isString()) << signature;
    EXPECT_TRUE(qxtest::gostVerify(gostCryptoProA, publicXY, hash, fromHex(signature.asString())));

    // The token hashes the data with GOST R 34.11-94; its digest is a little-endian number.
    const Bytes data = qxtest::toBytes("data the token hashes");
    const Json::Value dataSignature = page.call("lynHashSign", {"delta#%#key", qxtest::toHex(data)});
    ASSERT_TRUE(dataSignature.isString()) << dataSignature;
    EXPECT_TRUE(qxtest::gostVerify(gostCryptoProA, publicXY, qxtest::reversed(qxtest::gostr341194(data)),
        fromHex(dataSignature.asString())));

    // The certificate is read back from the token's own objects. Destroying the container must
    // then leave no object with its name as CKA_ID.
    EXPECT_EQ(page.call("lynImportCertificate", {"delta#%#key", "308201"}), true);
    EXPECT_EQ(qxtest::certificatesOf(page.dir.token(), "delta#%#key"), std::vector<Bytes>{fromHex("308201")});
    EXPECT_EQ(page.call("lynDestroyContainer", {"delta#%#key"}), true);
    EXPECT_EQ(qxtest::containerObjectCount(page.dir.token(), "delta#%#key"), 0U);
}

// The token's first call of each operation tells the thread it runs on.
TEST(CallbackSyncCallsTest, ASynchronousCallRunsOnTheHostThreadAndAnAsynchronousOneOnAWorker) {
    CallbackPage page;
    ASSERT_TRUE(page.object());
    // The host thread's id is taken on the host thread itself, so the synchronous call's thread
    // can be compared with it.
    const std::thread::id hostThread = page.browser.onHostThread([] { return std::this_thread::get_id(); });
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    const auto noteThread = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
    };

    // The hook is set again before the asynchronous call. Exactly two entries are expected, one
    // per setting, so each setting notes a single call.
    page.dir.token().beforeCall("C_GetSlotList", 1, noteThread);
    EXPECT_EQ(page.call("lynGetDeviceID"), "ST000001");
    page.dir.token().beforeCall("C_GetSlotList", 1, noteThread);
    EXPECT_EQ(page.callWithCallbacks("lynGetDeviceID").success.wait(),
        std::vector<Json::Value>{qxtest::argumentsOf("ST000001")});

    // The lock is taken before the ids are read, because the second id was written on a worker
    // thread.
    const std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(threads.size(), 2U);
    EXPECT_EQ(threads[0], hostThread);
    EXPECT_NE(threads[1], hostThread);
}

TEST(CallbackSyncCallsTest, WithoutATokenTheAnswerIsMinusOneNotAFailure) {
    CallbackPage page;
    // With no token in the slot, the check answers -1 as an ordinary value and not as a failure.
    page.dir.token().setTokenPresent(1, false);
    EXPECT_EQ(page.call("lynIsTokenPresentAndOK"), -1);
}

TEST(CallbackSyncCallsTest, ThePinDialogsStatusIsTheCodeUnchanged) {
    CallbackPage page;
    // The dialog script reads its two input lines and prints 7 as its status. The call must answer
    // that 7.
    qxtest::writeDialogScript(page.dir.directory(), "IFS= read -r purpose\nIFS= read -r name\nprintf '7\\n'\n");
    EXPECT_EQ(page.call("lynUserLoginDlg"), 7);
}

TEST(CallbackSyncCallsTest, RepairSignsWithThePagesKeyWithoutTheToken) {
    CallbackPage page;
    const qxtest::Bytes key = qxtest::fromHex("1F2E3D4C5B6A79880102030405060708090A0B0C0D0E0F101112131415161718");
    const qxtest::Bytes hash = qxtest::fromHex("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
    // lynRepair signs with a key the page supplies as text, and the signature must verify under
    // the public key the reference derives from that same key.
    const Json::Value signature = page.call("lynRepair", {qxtest::repairKeyText(key), qxtest::toHex(hash)});
    ASSERT_TRUE(signature.isString()) << signature;
    EXPECT_TRUE(qxtest::gostVerify(qxtest::gostCryptoProA, qxtest::gostPublicKey(qxtest::gostCryptoProA, key), hash,
        qxtest::fromHex(signature.asString())));
}

} // namespace

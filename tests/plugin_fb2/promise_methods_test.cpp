// The token methods as a page calls them: each answers a promise at once,
// settled from its worker thread with the value or the error code as text.

#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "container_objects.h"
#include "driver_containers.h"
#include "gost_provider.h"
#include "gost_reference.h"
#include "page_pins.h"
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
    // The token hashes the data with GOST R 34.11-94; its digest is a little-endian number.
    const std::string dataSignature = resolved("lynHashSign", {"A#%#one", "0102", pin}).asString();
    EXPECT_TRUE(qxtest::gostVerify(gostCryptoProA, fromHex(publicA), qxtest::reversed(qxtest::gostr341194({1, 2})),
        fromHex(dataSignature)));

    const std::string ukm = "0102030405060708";
    const Json::Value keyAB = resolved("lynMakeSessionKey", {"A#%#one", publicB, ukm, pin});
    EXPECT_EQ(keyAB, resolved("lynMakeSessionKey", {"B#%#two", publicA, ukm, pin}));
    EXPECT_EQ(keyAB.asString().size(), 64u);

    EXPECT_EQ(resolved("lynGetNumberOfContainers"), 2);
    const std::set<std::string> names{resolved("lynGetContainerName", {0}).asString(),
        resolved("lynGetContainerName", {1}).asString()};
    EXPECT_EQ(names, (std::set<std::string>{"A#%#one", "B#%#two"}));
    EXPECT_EQ(resolved("lynImportCertificate", {"A#%#one", "3082"}), true);
    EXPECT_EQ(qxtest::certificatesOf(token(), "A#%#one"), std::vector<Bytes>{fromHex("3082")});
    EXPECT_EQ(resolved("lynDestroyContainer", {"B#%#two", pin}), true);
    EXPECT_EQ(qxtest::containerObjectCount(token(), "B#%#two"), 0u);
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
        const char* failingCall; // made to fail once with CKR_DEVICE_ERROR, -80 - 0x30
    };
    const Case cases[] = {
        {"lynSign", {"", hash, pin}, "-11", nullptr},
        {"lynGetContainerName", {5}, "-20", nullptr},
        {"lynUserLoginDlg", {"00000000"}, "-4", nullptr},
        // A PIN that cannot be text fails on the worker thread, not in the call.
        {"lynSign", {"A", hash, browser.pageFunction()}, "-53L", nullptr},
        // True only when the token did it.
        {"lynDestroyContainer", {"A", pin}, "-128", "C_DestroyObject"},
        {"lynImportCertificate", {"A", "3082"}, "-128", "C_CreateObject"},
    };
    for (const Case& c : cases) {
        if (c.failingCall != nullptr) {
            token().failCall(c.failingCall, 1, CKR_DEVICE_ERROR);
        }
        EXPECT_EQ(rejected(c.method, c.arguments), c.rejection) << c.method;
    }
    EXPECT_EQ(qxtest::containerObjectCount(token(), "A"), 2u) << "the key pair stays, with no certificate";
}

TEST_F(PromiseMethods, EveryPinIsOptionalAndReachesTheDialogAsText) {
    const qxtest::PinRecordingDialog dialog(dir.directory());
    for (const qxtest::PinMethod& method : qxtest::pinMethods) {
        for (const qxtest::PinForm& form : qxtest::pinForms) {
            call(method.name, qxtest::withPin(method, form));
            EXPECT_EQ(dialog.received(), form.received) << method.name << ", PIN " << form.what;
        }
    }
}

TEST_F(PromiseMethods, APositiveDialogStatusIsRejectedWithItsDigits) {
    qxtest::writeDialogScript(dir.directory(), "cat > /dev/null\nprintf '7\\n'\n");
    EXPECT_EQ(rejected("lynUserLoginDlg", {pin}), "7");
}

// The page's outcome of a promise: "resolved " or "rejected ", then the text.
std::string outcomeOf(const qxhost::Promise& promise) {
    try {
        return "resolved " + promise.value().asString();
    } catch (const std::logic_error&) {
        return "rejected " + promise.rejection();
    }
}

class ContainerNamesOnEachRoute : public qxtest::PromisePage, public ::testing::WithParamInterface<qxhost::Route> {
protected:
    ContainerNamesOnEachRoute() : PromisePage(GetParam()) {}
};

// A name is handed to the page as its bytes on NPAPI. The native-messaging
// route carries only UTF-8, so there a name that is not UTF-8 is refused,
// never turned into other text; the object answers on.
TEST_P(ContainerNamesOnEachRoute, ANameIsHandedOverAsItsBytesOrRefused) {
    qxtest::generateEveryKind(dir.directory(), pin);
    ASSERT_EQ(resolved("lynGetNumberOfContainers"), 5);
    std::multiset<std::string> outcomes;
    for (int index = 0; index < 5; ++index) {
        outcomes.insert(outcomeOf(call("lynGetContainerName", {index})));
    }
    EXPECT_EQ(outcomes, qxtest::outcomesForNames(GetParam() == qxhost::Route::fireWyrm));
    EXPECT_EQ(resolved("lynGetDeviceID"), "ST000001");
}

INSTANTIATE_TEST_SUITE_P(EachRoute, ContainerNamesOnEachRoute,
    ::testing::Values(qxhost::Route::npapi, qxhost::Route::fireWyrm),
    [](const ::testing::TestParamInfo<qxhost::Route>& info) {
        return info.param == qxhost::Route::npapi ? "Npapi" : "FireWyrm";
    });

} // namespace

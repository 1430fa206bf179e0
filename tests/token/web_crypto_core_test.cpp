/*
 * End-to-end tests of WebCryptoCore, the facade that takes and returns hex text, over the software
 * token loaded through the fixture's plug-in directory. Results are checked against a GOST
 * reference: signatures are verified, and session keys and public keys are recomputed. Other tests
 * read the token's call log and the PIN dialog's log. They check that each operation opens its own
 * session, shows the dialog with a purpose code and display name only when it needs a PIN, and
 * leaves no session or login behind. Further groups cover the container-name cache filled by
 * numberOfContainers, and failing every PKCS#11 call of each operation in turn.
 */
#include "web_crypto_core_fixture.h"

#include "gost_provider.h"
#include "gost_reference.h"

#include <gmock/gmock.h>

#include <functional>
#include <map>

using quellix::WebCryptoCore;
using qxtest::Bytes;
using qxtest::Failure;
using qxtest::failureOf;
using qxtest::userPin;

namespace {

// The slot that holds the token's containers in these tests.
const CK_SLOT_ID slot = 1;

// A 32-byte private key with every byte equal to fill, so tests can fix keys and recompute
// results.
Bytes privateKey(unsigned char fill) {
    return Bytes(32, fill);
}

// Consecutive byte values from start, wrapping through the cast. pattern(64) gives 00, 01, …, 3F.
Bytes pattern(int length, int start = 0) {
    Bytes bytes;
    for (int i = 0; i < length; ++i) {
        bytes.push_back(static_cast<unsigned char>(start + i));
    }
    return bytes;
}

// The page's form of a public key that the reference computes.
std::string pagePublicKey(const Bytes& key) {
    return qxtest::toHex(qxtest::gostPublicKey(qxtest::gostCryptoProA, key));
}

// Decodes the page's hex forms and checks the signature with the reference.
bool verifies(const std::string& publicKeyHex, const Bytes& hash, const std::string& signatureHex) {
    return qxtest::gostVerify(qxtest::gostCryptoProA, qxtest::fromHex(publicKeyHex), hash,
                              qxtest::fromHex(signatureHex));
}

// The session calls of the log, in order.
std::vector<std::string> sessionCalls(qxtest::SoftToken& token) {
    std::vector<std::string> calls;
    for (const std::string& name : token.callNames()) {
        // Only session opening, login, logout and closing are kept, so comparisons ignore object
        // calls.
        if (name == "C_OpenSession" || name == "C_Login" || name == "C_Logout" || name == "C_CloseSession") {
            calls.push_back(name);
        }
    }
    return calls;
}

// The session sequence of an operation that needs the PIN, and of one that does not.
const std::vector<std::string> withLogin = {"C_OpenSession", "C_Login", "C_Logout", "C_CloseSession"};
const std::vector<std::string> withoutLogin = {"C_OpenSession", "C_CloseSession"};

} // namespace

class WebCryptoCoreOperations : public qxtest::WebCryptoCoreTest {};

TEST_F(WebCryptoCoreOperations, SignaturesVerifyInThePagesForm) {
    const std::string generated = core->generateKeyPair("alpha", userPin);
    const std::string read = core->publicKey("alpha");
    // Generating returns the same public key that reading it back gives.
    EXPECT_EQ(read, generated);

    const Bytes hash = pattern(32, 0xA0);
    const std::string signature = core->sign("alpha", qxtest::toHex(hash), userPin);
    EXPECT_TRUE(verifies(generated, hash, signature));
    EXPECT_TRUE(verifies(read, hash, signature));
    // A hash differing in every byte must not verify.
    EXPECT_FALSE(verifies(read, pattern(32, 0xA1), signature));

    // The token hashes the data itself; its digest is a little-endian number.
    const Bytes data = qxtest::toBytes("data signed by the token");
    const std::string dataSignature = core->hashSign("alpha", qxtest::toHex(data), userPin);
    const Bytes dataHash = qxtest::reversed(qxtest::gostr341194(data));
    EXPECT_TRUE(verifies(generated, dataHash, dataSignature));
    EXPECT_TRUE(verifies(read, dataHash, dataSignature));
}

TEST_F(WebCryptoCoreOperations, PublicKeyOfAKnownPrivateKey) {
    // Adding a container with a known key lets publicKey be compared with the reference.
    token().addContainer(slot, "known", privateKey(0x5A));
    EXPECT_EQ(core->publicKey("known"), pagePublicKey(privateKey(0x5A)));
}

TEST_F(WebCryptoCoreOperations, SessionKeysAgreeBetweenTwoContainers) {
    token().addContainer(slot, "A", privateKey(0x11));
    token().addContainer(slot, "B", privateKey(0x22));
    const std::string publicA = core->publicKey("A");
    const std::string publicB = core->publicKey("B");
    const std::string ukm = "0102030405060708";

    const std::string keyAB = core->makeSessionKey("A", publicB, ukm, userPin);
    const std::string keyBA = core->makeSessionKey("B", publicA, ukm, userPin);
    // Each side combines its own private key with the other's public key, and both get the same 64
    // hex characters, 32 bytes.
    EXPECT_EQ(keyAB, keyBA);
    EXPECT_EQ(keyAB.size(), 64u);
    // The reference takes the page's forms unreversed, so any reordering for the token happens
    // inside the facade.
    EXPECT_EQ(keyAB, qxtest::toHex(qxtest::gostSessionKey(qxtest::gostCryptoProA, privateKey(0x11),
                                                          qxtest::fromHex(publicB), qxtest::fromHex(ukm))));
    // A different UKM gives a different key.
    EXPECT_NE(core->makeSessionKey("A", publicB, "0807060504030201", userPin), keyAB);
}

// Each empty name or hex argument fails with -11 under the operation's own name. The last case
// uses "0" instead, reaching a session and the lookup of the missing container A.
TEST_F(WebCryptoCoreOperations, EmptyArgumentsFailBeforeAnySession) {
    struct Case { Failure failure; std::function<void(WebCryptoCore&)> run; };
    const Case cases[] = {
        {{"sign", -11}, [](WebCryptoCore& c) { c.sign("", "00", userPin); }},
        {{"sign", -11}, [](WebCryptoCore& c) { c.sign("A", "", userPin); }},
        {{"hashSign", -11}, [](WebCryptoCore& c) { c.hashSign("", "00", userPin); }},
        {{"hashSign", -11}, [](WebCryptoCore& c) { c.hashSign("A", "", userPin); }},
        {{"generateKeyPair", -11}, [](WebCryptoCore& c) { c.generateKeyPair("", userPin); }},
        {{"destroyContainer", -11}, [](WebCryptoCore& c) { c.destroyContainer("", userPin); }},
        {{"makeSessionKey", -11}, [](WebCryptoCore& c) { c.makeSessionKey("", "00", "00", userPin); }},
        {{"makeSessionKey", -11}, [](WebCryptoCore& c) { c.makeSessionKey("A", "", "00", userPin); }},
        {{"makeSessionKey", -11}, [](WebCryptoCore& c) { c.makeSessionKey("A", "00", "", userPin); }},
        {{"importCertificate", -11}, [](WebCryptoCore& c) { c.importCertificate("", "00"); }},
        {{"importCertificate", -11}, [](WebCryptoCore& c) { c.importCertificate("A", ""); }},
        {{"publicKey", -11}, [](WebCryptoCore& c) { c.publicKey(""); }},
        // One character is not empty: it converts to no bytes and reaches the token.
        {{"obtainPrivateKey", -20}, [](WebCryptoCore& c) { c.sign("A", "0", userPin); }},
    };
    for (const Case& c : cases) {
        token().clearLog();
        EXPECT_EQ(failureOf([&] { c.run(*core); }), c.failure);
        // Only the -11 cases are checked for opening no session; the last case does open one.
        if (c.failure.code == -11) {
            EXPECT_EQ(token().callCount("C_OpenSession"), 0u) << c.failure;
        }
    }
    // The dialog log collects across all cases, so one entry shows that only the last case asked
    // for the PIN.
    EXPECT_THAT(dialogLog(), ::testing::SizeIs(1)); // the last case only
}

// Purpose codes: 0 for login, 1 for signing, 2 for generation, 3 for destruction and 4 for the
// session key. "Key#%#one" is shown as "Key - one". "Key#%#new#%#" becomes "Key - new#%#", so only
// the first separator is replaced. Reading operations open a session without login or dialog, and
// presence and device ID open none.
TEST_F(WebCryptoCoreOperations, EachOperationLogsInWithItsPurposeAndClosesItsSession) {
    token().addContainer(slot, "Key#%#one", privateKey(0x33));
    token().addContainer(slot, "Key#%#old", privateKey(0x44));
    const std::string peer = pagePublicKey(privateKey(0x55));
    using Dialog = std::vector<std::pair<int, std::string>>;
    struct Case {
        const char* operation;
        std::function<void(WebCryptoCore&)> run;
        Dialog dialog;
        std::vector<std::string> session;
    };
    const Case cases[] = {
        {"userLoginDlg", [](WebCryptoCore& c) { c.userLoginDlg(userPin); }, {{0, ""}}, withLogin},
        {"sign", [](WebCryptoCore& c) { c.sign("Key#%#one", std::string(64, '1'), userPin); },
         {{1, "Key - one"}}, withLogin},
        {"hashSign", [](WebCryptoCore& c) { c.hashSign("Key#%#one", "0102", userPin); },
         {{1, "Key - one"}}, withLogin},
        {"generateKeyPair", [](WebCryptoCore& c) { c.generateKeyPair("Key#%#new#%#", userPin); },
         {{2, "Key - new#%#"}}, withLogin},
        {"makeSessionKey", [&](WebCryptoCore& c) { c.makeSessionKey("Key#%#one", peer, "0102030405060708", userPin); },
         {{4, "Key - one"}}, withLogin},
        {"destroyContainer", [](WebCryptoCore& c) { c.destroyContainer("Key#%#old", userPin); },
         {{3, "Key - old"}}, withLogin},
        {"publicKey", [](WebCryptoCore& c) { c.publicKey("Key#%#one"); }, {}, withoutLogin},
        {"importCertificate", [](WebCryptoCore& c) { c.importCertificate("Key#%#one", "3082"); }, {}, withoutLogin},
        {"numberOfContainers", [](WebCryptoCore& c) { c.numberOfContainers(); }, {}, withoutLogin},
        {"isTokenPresent", [](WebCryptoCore& c) { c.isTokenPresent(); }, {}, {}},
        {"deviceId", [](WebCryptoCore& c) { c.deviceId(); }, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        token().clearLog();
        clearDialogLog();
        c.run(*core);
        EXPECT_EQ(dialogLog(), c.dialog);
        EXPECT_EQ(sessionCalls(token()), c.session);
        // The log keeps no PIN: the token took the page's, the default one.
        for (const qxtest::Call& login : token().calls("C_Login")) {
            // Login got a PIN as long as the page's and succeeded, which shows the dialog handed
            // back the page's PIN.
            EXPECT_EQ(login.pinLen, userPin->size());
            EXPECT_EQ(login.rv, static_cast<CK_RV>(CKR_OK));
        }
        // Whatever the operation, it ends logged out with every session closed.
        EXPECT_FALSE(token().loggedIn(slot));
        EXPECT_EQ(token().sessionCount(), 0u);
    }
}

// With no PIN, the dialog answers with empty text. Login gets a zero-length PIN, fails with -4
// under C_Login, and the session is still closed.
TEST_F(WebCryptoCoreOperations, AbsentPinReachesTheDialogAsAnEmptyText) {
    // The dialog script answers with the PIN it was given, here none.
    EXPECT_EQ(failureOf([&] { core->userLoginDlg(boost::none); }), (Failure{"C_Login", -4}));
    ASSERT_EQ(token().calls("C_Login").size(), 1u);
    EXPECT_EQ(token().calls("C_Login")[0].pinLen, 0u);
    EXPECT_EQ(token().sessionCount(), 0u);
}

// The public key of "repair key" is its certificate value with each 32-byte half reversed.
// pattern(64) gives 1F..00 followed by 3F..20.
TEST_F(WebCryptoCoreOperations, RepairKeyPublicKeyIsItsCertificateValue) {
    token().addCertificate(slot, "repair key", pattern(64));
    EXPECT_EQ(core->publicKey("repair key"),
              "1F1E1D1C1B1A191817161514131211100F0E0D0C0B0A09080706050403020100"
              "3F3E3D3C3B3A393837363534333231302F2E2D2C2B2A29282726252423222120");

    // Only that exact name: others read the public key of their own container.
    for (const std::string name : {"Repair key", "repair key "}) {
        const std::string generated = core->generateKeyPair(name, userPin);
        EXPECT_EQ(core->publicKey(name), generated) << '"' << name << '"';
    }
    EXPECT_EQ(failureOf([&] { core->publicKey("REPAIR KEY"); }), (Failure{"obtainPublicKey", -20}));
}

TEST_F(WebCryptoCoreOperations, PresenceAndDeviceIdPassThrough) {
    token().setSerialNumber(slot, "QX12 345        ");
    EXPECT_TRUE(core->isTokenPresent());
    // The serial number "QX12 345" padded with spaces yields "QX12", the text before the first
    // space.
    EXPECT_EQ(core->deviceId(), "QX12");
    token().setTokenPresent(slot, false);
    EXPECT_FALSE(core->isTokenPresent());
    // With the token absent, both the device ID and a key read fail at getToken with -1.
    EXPECT_EQ(failureOf([&] { core->deviceId(); }), (Failure{"getToken", -1}));
    EXPECT_EQ(failureOf([&] { core->publicKey("A"); }), (Failure{"getToken", -1}));
}

class WebCryptoCoreCache : public qxtest::WebCryptoCoreTest {};

TEST_F(WebCryptoCoreCache, IndexOutsideTheLastListing) {
    // Before any listing, -1 fails with -10 and 0 fails with -20.
    EXPECT_EQ(failureOf([&] { core->containerName(-1); }), (Failure{"containerName", -10}));
    EXPECT_EQ(failureOf([&] { core->containerName(0); }), (Failure{"containerName", -20}));

    for (const char* name : {"first", "second", "third"}) {
        token().addContainer(slot, name);
    }
    token().clearLog();
    EXPECT_EQ(core->numberOfContainers(), 3);
    EXPECT_EQ(core->containerName(0), "first");
    EXPECT_EQ(core->containerName(2), "third");
    // An index one past the listed count fails with -20, and a negative one with -10, as before.
    EXPECT_EQ(failureOf([&] { core->containerName(3); }), (Failure{"containerName", -20}));
    EXPECT_EQ(failureOf([&] { core->containerName(-1); }), (Failure{"containerName", -10}));

    // Reading names needs no session.
    token().clearLog();
    core->containerName(1);
    // Names come from the cached listing, so no call reaches the module.
    EXPECT_TRUE(token().callNames().empty());
}

// A listing that fails, whether in the search or because the token is absent, leaves the previous
// names. "new" is not visible.
TEST_F(WebCryptoCoreCache, FailedListingKeepsTheOldNames) {
    token().addContainer(slot, "kept");
    ASSERT_EQ(core->numberOfContainers(), 1);
    token().addContainer(slot, "new");

    token().failCall("C_FindObjects", 1, CKR_DEVICE_ERROR);
    EXPECT_EQ(failureOf([&] { core->numberOfContainers(); }).name, "C_FindObjects");
    token().setTokenPresent(slot, false);
    EXPECT_EQ(failureOf([&] { core->numberOfContainers(); }), (Failure{"getToken", -1}));

    EXPECT_EQ(core->containerName(0), "kept");
    EXPECT_EQ(failureOf([&] { core->containerName(1); }), (Failure{"containerName", -20}));
}

// The search completed before closing the session failed, so the new names replace the old ones
// even though the caller sees the close failure.
TEST_F(WebCryptoCoreCache, AListingWhoseSessionFailsToCloseHasReplacedTheNames) {
    token().addContainer(slot, "old");
    ASSERT_EQ(core->numberOfContainers(), 1);
    token().addContainer(slot, "new");

    token().failCall("C_CloseSession", 1, CKR_DEVICE_ERROR);
    EXPECT_EQ(failureOf([&] { core->numberOfContainers(); }).name, "C_CloseSession");
    EXPECT_EQ(core->containerName(0), "old");
    EXPECT_EQ(core->containerName(1), "new");
}

// A listing of zero containers empties the cache, so index 0 fails afterwards.
TEST_F(WebCryptoCoreCache, EmptyListingEmptiesTheCache) {
    token().addContainer(slot, "gone");
    ASSERT_EQ(core->numberOfContainers(), 1);
    core->destroyContainer("gone", userPin);
    EXPECT_EQ(core->numberOfContainers(), 0);
    EXPECT_EQ(failureOf([&] { core->containerName(0); }), (Failure{"containerName", -20}));
}

// A second facade on the same access object starts with an empty cache.
TEST_F(WebCryptoCoreCache, EachFacadeHasItsOwnCache) {
    token().addContainer(slot, "mine");
    ASSERT_EQ(core->numberOfContainers(), 1);
    WebCryptoCore other(pkcs11);
    EXPECT_EQ(failureOf([&] { other.containerName(0); }), (Failure{"containerName", -20}));
    EXPECT_EQ(core->containerName(0), "mine");
}

// Every PKCS#11 call an operation makes is made to fail in turn: the failure
// reaches the caller, and the session is closed and the lock free after it.
class WebCryptoCoreFaults : public qxtest::WebCryptoCoreTest {
protected:
    // Each run starts from the same objects, container "A" and the repair key, with a newly
    // initialised module and an empty log.
    void freshToken() {
        closeLibrary();
        token().reset(1);
        token().addContainer(slot, "A", privateKey(0x11));
        token().addCertificate(slot, "repair key", pattern(64));
        reopenLibrary();
        token().clearLog();
    }
};

TEST_F(WebCryptoCoreFaults, AnyFailingCallClosesTheSessionAndFreesTheLock) {
    const std::string peer = pagePublicKey(privateKey(0x55));
    struct Case { const char* operation; std::function<void(WebCryptoCore&)> run; };
    const Case cases[] = {
        {"userLoginDlg", [](WebCryptoCore& c) { c.userLoginDlg(userPin); }},
        {"sign", [](WebCryptoCore& c) { c.sign("A", std::string(64, '1'), userPin); }},
        {"hashSign", [](WebCryptoCore& c) { c.hashSign("A", "0102", userPin); }},
        {"generateKeyPair", [](WebCryptoCore& c) { c.generateKeyPair("B", userPin); }},
        {"destroyContainer", [](WebCryptoCore& c) { c.destroyContainer("A", userPin); }},
        {"makeSessionKey", [&](WebCryptoCore& c) { c.makeSessionKey("A", peer, "0102030405060708", userPin); }},
        {"publicKey", [](WebCryptoCore& c) { c.publicKey("A"); }},
        {"publicKey of the repair key", [](WebCryptoCore& c) { c.publicKey("repair key"); }},
        {"importCertificate", [](WebCryptoCore& c) { c.importCertificate("A", "3082"); }},
        {"numberOfContainers", [](WebCryptoCore& c) { c.numberOfContainers(); }},
    };
    for (const Case& c : cases) {
        freshToken();
        // A clean run records which calls the operation makes.
        c.run(*core);
        const std::vector<std::string> calls = token().callNames();
        ASSERT_FALSE(calls.empty()) << c.operation;

        std::map<std::string, CK_ULONG> seen;
        for (const std::string& function : calls) {
            // nth counts occurrences of the function within the clean run, so failCall targets
            // exactly that call on the rerun.
            const CK_ULONG nth = ++seen[function];
            SCOPED_TRACE(std::string(c.operation) + ": " + function + " #" + std::to_string(nth));
            freshToken();
            token().failCall(function, nth, CKR_GENERAL_ERROR);
            // An injected CKR_GENERAL_ERROR reaches the caller as code -85, whichever call it
            // hits.
            EXPECT_EQ(failureOf([&] { c.run(*core); }).code, -85);
            // A module that refuses to close a session keeps it.
            EXPECT_EQ(token().sessionCount(), function == "C_CloseSession" ? 1u : 0u);
            EXPECT_FALSE(token().loggedIn(slot));
            ASSERT_TRUE(lockIsFree());
        }
    }
}

// A failure after login, the lookup of a missing key, still logs out and closes the session before
// it reaches the caller. The next operation then runs normally.
TEST_F(WebCryptoCoreFaults, FailureAfterLoginLogsOutBeforeItReachesTheCaller) {
    freshToken();
    EXPECT_EQ(failureOf([&] { core->sign("unknown", std::string(64, '1'), userPin); }),
              (Failure{"obtainPrivateKey", -20}));
    EXPECT_EQ(sessionCalls(token()), withLogin);
    ASSERT_TRUE(lockIsFree());
    EXPECT_EQ(core->numberOfContainers(), 1);
}

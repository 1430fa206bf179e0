#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "default_user_pin.h"
#include "token_fixture.h"

namespace quellix {
namespace {

using qxtest::Bytes;

// One operation as the facade runs it: open, log in when needed, work,
// close, and delete the token on every path.
struct Scenario {
    const char* name;
    std::function<void(Pkcs11&)> run;
};

void withToken(Pkcs11& library, bool logIn, const std::function<void(Token&)>& work) {
    const std::unique_ptr<Token> token = library.openToken();
    if (logIn) {
        token->login(1, "display name", "");
    }
    work(*token);
    token->close();
}

std::vector<Scenario> scenarios() {
    const Bytes hash(32, 0x11);
    return {
        {"isTokenPresent", [](Pkcs11& library) { library.isTokenPresent(); }},
        {"deviceId", [](Pkcs11& library) { library.deviceId(); }},
        {"isUserPinToBeChanged", [](Pkcs11& library) { library.isUserPinToBeChanged(); }},
        {"pollSlotEvent", [](Pkcs11& library) { library.pollSlotEvent(); }},
        {"userLogin", [](Pkcs11& library) { withToken(library, true, [](Token&) {}); }},
        {"listContainers", [](Pkcs11& library) { withToken(library, false, [](Token& t) { t.listContainers(); }); }},
        {"createContainer",
         [](Pkcs11& library) { withToken(library, true, [](Token& t) { t.createContainer("new"); }); }},
        {"destroyContainer",
         [](Pkcs11& library) { withToken(library, true, [](Token& t) { t.destroyContainer("kept"); }); }},
        {"publicKeyValue",
         [](Pkcs11& library) { withToken(library, false, [](Token& t) { t.publicKeyValue("kept"); }); }},
        {"certificateValue",
         [](Pkcs11& library) { withToken(library, false, [](Token& t) { t.certificateValue("kept"); }); }},
        {"importCertificate",
         [](Pkcs11& library) { withToken(library, false, [](Token& t) { t.importCertificate("new", {0x30}); }); }},
        {"sign", [hash](Pkcs11& library) { withToken(library, true, [&](Token& t) { t.sign("kept", hash); }); }},
        {"hashSign",
         [hash](Pkcs11& library) { withToken(library, true, [&](Token& t) { t.hashSign("kept", hash); }); }},
        {"deriveSessionKey",
         [](Pkcs11& library) {
             withToken(library, true, [](Token& t) {
                 const Bytes peer = t.publicKeyValue("peer");
                 t.deriveSessionKey("kept", peer, Bytes(8, 0x01));
             });
         }},
    };
}

class Lock : public SoftTokenFixture {
protected:
    // The token every scenario starts from: a container with a certificate,
    // a peer's container, a pending slot event, and the default PIN.
    void prepare(CK_FLAGS flags) {
        soft().reset(1);
        soft().setFlags(1, flags);
        soft().setUserPin(1, QX_DEFAULT_USER_PIN);
        soft().addContainer(1, "kept");
        soft().addCertificate(1, "kept", {0x30, 0x00});
        soft().addContainer(1, "peer");
        soft().setTokenPresent(1, false);
        soft().setTokenPresent(1, true);
        soft().clearLog();
    }
};

// Fails, one case per call, every PKCS#11 call that a successful run of each
// operation makes; each failure must leave no session and a free lock.
TEST_F(Lock, EveryFailingCallOfEveryOperationReleasesTheLockAndTheSession) {
    Pkcs11& pkcs11 = library();
    for (const CK_FLAGS flags : {CKF_USER_PIN_TO_BE_CHANGED, CKF_PROTECTED_AUTHENTICATION_PATH}) {
        for (const Scenario& scenario : scenarios()) {
            prepare(flags);
            scenario.run(pkcs11);
            const std::vector<std::string> calls = soft().callNames();
            ASSERT_FALSE(calls.empty()) << scenario.name;

            std::map<std::string, CK_ULONG> seen;
            for (const std::string& call : calls) {
                const CK_ULONG nth = ++seen[call];
                SCOPED_TRACE(std::string(scenario.name) + ": " + call + " #" + std::to_string(nth) +
                             (flags == CKF_PROTECTED_AUTHENTICATION_PATH ? " (Pinpad)" : " (QuellixZyp)"));
                prepare(flags);
                soft().failCall(call, nth, CKR_GENERAL_ERROR);

                // A derived key's destruction reports its own spelling.
                const std::string reported =
                    call == "C_DestroyObject" && std::string(scenario.name) == "deriveSessionKey" ? "C_DestoryObject"
                                                                                                 : call;
                EXPECT_TRUE(throwsException([&] { scenario.run(pkcs11); }, reported + " -85", -85));
                // A session that the module refused to close stays open: closing is
                // never retried.
                EXPECT_EQ(soft().sessionCount(), call == "C_CloseSession" ? 1u : 0u);
                ASSERT_TRUE(anotherThreadTakesTheLock(pkcs11)) << "the lock was left held";
            }
        }
    }
}

TEST_F(Lock, TheSessionsThreadReentersTheLock) {
    Pkcs11& pkcs11 = library();
    soft().setFlags(1, CKF_USER_PIN_TO_BE_CHANGED);
    const std::unique_ptr<Token> token = pkcs11.openToken();

    // Run on this thread under the session's lock; a non-recursive lock
    // would never return.
    EXPECT_TRUE(pkcs11.isUserPinToBeChanged());
    EXPECT_TRUE(pkcs11.isTokenPresent());
    token->close();
}

TEST_F(Lock, AnotherThreadWaitsUntilTheSessionCloses) {
    Pkcs11& pkcs11 = library();
    std::unique_ptr<Token> token = pkcs11.openToken();
    soft().clearLog();

    std::future<bool> asked = std::async(std::launch::async, [&pkcs11] { return pkcs11.isUserPinToBeChanged(); });
    // Give the other thread time to reach the lock; whenever it runs, its
    // calls must come after the session closes.
    EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    token->close();
    EXPECT_FALSE(asked.get());

    const std::vector<std::string> calls = soft().callNames();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "C_CloseSession");
}

TEST_F(Lock, ReleaseInstanceWaitsForAnOpenSessionBeforeFinalizing) {
    std::unique_ptr<Token> token = library().openToken();
    soft().clearLog();

    std::future<void> released = std::async(std::launch::async, [] { Pkcs11::releaseInstance(); });
    // However long it waits, the module must not be finalised under the session.
    EXPECT_EQ(released.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(soft().initialized());
    token->close();
    released.get();

    EXPECT_EQ(soft().callNames(), (std::vector<std::string>{"C_CloseSession", "C_Finalize"}));
    EXPECT_FALSE(soft().initialized());
}

TEST_F(Lock, AFailedPinDialogReleasesTheLockAndTheSession) {
    // No Gui.bin in the plug-in directory.
    Pkcs11& pkcs11 = library();
    EXPECT_TRUE(throwsException([&] { withToken(pkcs11, true, [](Token&) {}); }, "loadGui -50", -50));
    EXPECT_EQ(soft().callCount("C_Login"), 0u);
    EXPECT_EQ(soft().sessionCount(), 0u);
    EXPECT_TRUE(anotherThreadTakesTheLock(pkcs11));
}

} // namespace
} // namespace quellix

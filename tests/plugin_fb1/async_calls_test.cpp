// Calls with a success callback: the call answers 0 at once, the operation
// runs on a worker thread, and the outcome reaches the page later, on the
// host thread, through one of the callbacks.

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "callback_page.h"
#include "driver_containers.h"
#include "gost_reference.h"
#include "process_usage.h"

namespace {

using qxtest::argumentsOf;
using qxtest::CallbackPage;
using qxtest::userPin;

// Which callback was called, and with what.
struct Outcome {
    // True when the success callback was the one called; value then holds the first argument of
    // that single call, or of the error call otherwise.
    bool succeeded;
    Json::Value value;
};

// Polls both callbacks about once a millisecond until either has recorded a call, and gives up by
// throwing once qxhost::defaultTimeout has passed with neither called.
Outcome outcomeOf(const qxtest::Callbacks& callbacks) {
    const auto deadline = std::chrono::steady_clock::now() + qxhost::defaultTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::vector<Json::Value> successes = callbacks.success.calls();
        const std::vector<Json::Value> errors = callbacks.error.calls();
        if (!successes.empty() || !errors.empty()) {
            // Counts calls across both callbacks, so two successes, or one success and one error,
            // fail the expectation; the first recorded call is still returned.
            EXPECT_EQ(successes.size() + errors.size(), 1U) << "a call reports once";
            // Each recorded call is an array of its arguments, so [0][0] is the first argument of
            // the first call: an error recorded as [-11] becomes Outcome{false, -11}.
            return successes.empty() ? Outcome{false, errors[0][0]} : Outcome{true, successes[0][0]};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("neither callback was called");
}

// The value the success callback receives; an error report fails the test.
Json::Value valueOf(CallbackPage& page, const std::string& method, const qxhost::Arguments& arguments = {}) {
    // The call itself must answer 0, which callWithCallbacks checks, before the outcome is
    // awaited.
    const Outcome outcome = outcomeOf(page.callWithCallbacks(method, arguments));
    EXPECT_TRUE(outcome.succeeded) << method << " failed with " << outcome.value;
    return outcome.value;
}

// Any non-string value, a number included, becomes an empty string, so callers can hand the result
// straight to fromHex or to a string comparison.
std::string text(const Json::Value& value) {
    return value.isString() ? value.asString() : std::string();
}

TEST(CallbackAsyncCallsTest, TheSuccessCallbackReceivesTheValue) {
    CallbackPage page;
    // The serial number is padded with spaces to sixteen characters; lynGetDeviceID is expected to
    // answer it with the trailing spaces gone.
    page.dir.token().setSerialNumber(1, "QX0000FB1       ");
    EXPECT_EQ(valueOf(page, "lynIsTokenPresentAndOK"), true);
    EXPECT_EQ(valueOf(page, "lynIsUserLoggedIn"), -2);
    EXPECT_EQ(valueOf(page, "lynLogout"), true);
    EXPECT_EQ(valueOf(page, "lynGetDeviceID"), "QX0000FB1");
    EXPECT_EQ(valueOf(page, "lynUserLoginDlg", {userPin}), true);
    // With the token removed, the presence check still reports through the success callback, with
    // -1 as its value rather than as an error code.
    page.dir.token().setTokenPresent(1, false);
    EXPECT_EQ(valueOf(page, "lynIsTokenPresentAndOK"), -1);
    EXPECT_TRUE(page.browser.faults().empty());
}

TEST(CallbackAsyncCallsTest, AFailureSendsItsCodeToTheErrorCallback) {
    CallbackPage page;
    // The arguments are an empty container name, index 4 on a token with no containers, and an
    // undefined PIN, which leaves the login to the dialog.
    const std::vector<std::pair<const char*, qxhost::Arguments>> failures = {
        {"lynSign", {"", "00", userPin}}, {"lynGetContainerName", {4}}, {"lynUserLoginDlg", {qxhost::undefined()}}};
    // The test dialog reads its two input lines and answers 7, which the undefined-PIN login
    // reports as its error code.
    qxtest::writeDialogScript(page.dir.directory(), "IFS= read -r purpose\nIFS= read -r name\nprintf '7\\n'\n");
    // Paired with failures by index.
    const std::vector<int> codes = {-11, -20, 7};
    for (std::size_t i = 0; i < failures.size(); ++i) {
        const Outcome outcome = outcomeOf(page.callWithCallbacks(failures[i].first, failures[i].second));
        EXPECT_FALSE(outcome.succeeded) << failures[i].first;
        EXPECT_EQ(outcome.value, codes[i]) << failures[i].first;
    }
    EXPECT_TRUE(page.browser.faults().empty());
}

TEST(CallbackAsyncCallsTest, WithOnlyASuccessCallbackAFailureIsNotReported) {
    CallbackPage page;
    const qxhost::PageFunction success = page.browser.pageFunction();
    // Both with no error callback and with an undefined one, the call is still accepted and
    // answers 0.
    EXPECT_EQ(page.call("lynGetContainerName", {4, success}), 0);
    EXPECT_EQ(page.call("lynGetContainerName", {4, success, qxhost::undefined()}), 0);
    // Shutdown joins every worker, so an empty list afterwards means no report was made, not one
    // still on its way.
    page.instance.shutdown(); // every worker has ended
    EXPECT_TRUE(page.callsOf(success).empty());
}

// NPAPI hands a string's bytes to the browser as they are: a container's
// name reaches the page's callback, and a call's value, byte for byte,
// whether or not it is UTF-8.
TEST(CallbackAsyncCallsTest, ContainerNamesReachThePageAsTheirBytes) {
    CallbackPage page;
    // A multiset keeps any duplicate names, so both routes must yield the same names with the same
    // counts.
    qxtest::generateEveryKind(page.dir.directory(), userPin);
    ASSERT_EQ(page.call("lynGetNumberOfContainers"), 5);
    std::multiset<std::string> called;
    std::multiset<std::string> answered;
    for (int index = 0; index < 5; ++index) {
        // Each index is read twice, once through the success callback and once as the call's
        // direct value; both must match the same expected set.
        called.insert("resolved " + text(valueOf(page, "lynGetContainerName", {index})));
        answered.insert("resolved " + text(page.call("lynGetContainerName", {index})));
    }
    EXPECT_EQ(called, qxtest::outcomesForNames(false));
    EXPECT_EQ(answered, qxtest::outcomesForNames(false));
    EXPECT_TRUE(page.browser.faults().empty());
}

TEST(CallbackAsyncCallsTest, KeyPairSignatureAndSessionKeysOnTheSoftwareToken) {
    CallbackPage page;
    const std::string oid = qxtest::gostCryptoProA;

    // The container name keeps its '#' and '%' characters; the public key comes back as a hex
    // string.
    const Json::Value publicKey = valueOf(page, "lynGenKeyPair", {"gamma#%#key", userPin});
    EXPECT_EQ(valueOf(page, "lynGetNumberOfContainers"), 1);
    EXPECT_EQ(valueOf(page, "lynGetContainerName", {0}), "gamma#%#key");
    EXPECT_EQ(valueOf(page, "lynGetPublicKey", {"gamma#%#key"}), publicKey);
    // A 32-byte hash, written as 64 hex digits.
    const qxtest::Bytes hash = qxtest::fromHex("3E5F0A1B2C3D4E5F60718293A4B5C6D7E8F9000112233445566778899AABBCCD");
    const Json::Value signature = valueOf(page, "lynSign", {"gamma#%#key", qxtest::toHex(hash), userPin});
    // The signature is checked by the reference implementation outside the plug-in, against the
    // key that lynGenKeyPair returned.
    EXPECT_TRUE(qxtest::gostVerify(oid, qxtest::fromHex(text(publicKey)), hash, qxtest::fromHex(text(signature))));

    // Two parties derive one key, each from its own private key and the
    // other's public key; the independent derivation agrees.
    const qxtest::Bytes alice = qxtest::fromHex("0A1B2C3D4E5F60718293A4B5C6D7E8F90112233445566778899AABBCCDDEEFF0");
    const qxtest::Bytes bob = qxtest::fromHex("1122334455667788990011223344556677889900112233445566778899001122");
    // Known private keys are placed in slot 1 directly, so both public keys and the expected
    // session key can be computed outside the plug-in.
    page.dir.token().addContainer(1, "alice", alice);
    page.dir.token().addContainer(1, "bob", bob);
    const std::string alicePublic = qxtest::toHex(qxtest::gostPublicKey(oid, alice));
    const std::string bobPublic = qxtest::toHex(qxtest::gostPublicKey(oid, bob));
    // An 8-byte UKM, written as 16 hex digits.
    const std::string ukm = "0102030405060708";
    const Json::Value aliceKey = valueOf(page, "lynMakeSessionKey", {"alice", bobPublic, ukm, userPin});
    const Json::Value bobKey = valueOf(page, "lynMakeSessionKey", {"bob", alicePublic, ukm, userPin});
    EXPECT_EQ(aliceKey, bobKey);
    EXPECT_EQ(text(aliceKey),
        qxtest::toHex(qxtest::gostSessionKey(oid, alice, qxtest::fromHex(bobPublic), qxtest::fromHex(ukm))));
    EXPECT_TRUE(page.browser.faults().empty());
}

TEST(CallbackAsyncCallsTest, ManyCallsAtOnceFromSeveralInstancesEachReportOnce) {
    CallbackPage page;
    page.dir.token().setSerialNumber(1, "QX0000FB1       ");
    // The page's own object plus two more instances: 3 rounds × 3 objects × 4 methods put 36 calls
    // in flight at once.
    std::vector<qxhost::Object> objects = {page.object()};
    for (int i = 0; i < 2; ++i) {
        objects.push_back(page.browser.createInstance(qxtest::callbackMimeType).scriptingObject());
    }
    const std::vector<std::pair<const char*, Json::Value>> calls = {
        {"lynGetDeviceID", "QX0000FB1"}, {"lynIsTokenPresentAndOK", true}, {"lynGetNumberOfContainers", 0},
        {"lynIsUserLoggedIn", -2}};
    std::vector<std::pair<qxtest::Callbacks, Json::Value>> pending;
    for (int round = 0; round < 3; ++round) {
        for (const qxhost::Object& object : objects) {
            for (const auto& [method, value] : calls) {
                qxtest::Callbacks callbacks{page.browser.pageFunction(), page.browser.pageFunction()};
                // Each call must answer 0 at once; its callbacks and expected value are kept for
                // checking after every call has been made.
                EXPECT_EQ(object.invoke(method, {callbacks.success, callbacks.error}).value, 0);
                pending.emplace_back(callbacks, value);
            }
        }
    }
    for (const auto& [callbacks, value] : pending) {
        EXPECT_EQ(callbacks.success.wait(), std::vector<Json::Value>{argumentsOf(value)});
    }
    // Runs whatever is still queued on the host thread, so a duplicate or late error report would
    // be counted below.
    page.runQueuedTasks();
    for (const auto& [callbacks, value] : pending) {
        EXPECT_EQ(callbacks.success.calls().size(), 1U);
        EXPECT_TRUE(callbacks.error.calls().empty());
    }
    EXPECT_TRUE(page.browser.faults().empty());
}

// A page that stays open: each finished call's thread is joined and
// forgotten (a kept one would hold its stack, two mappings), and lets go of
// the page's functions once it has reported.
TEST(CallbackAsyncCallsTest, ManyFinishedCallsLeaveNoThreadAndNoPageFunctionBehind) {
    CallbackPage page;
    const qxhost::PageFunction success = page.browser.pageFunction();
    std::size_t made = 0;
    // One success function serves every call, so wait(++made) waits for its next recorded call,
    // the nth after n calls.
    const auto callAndWait = [&] {
        ASSERT_EQ(page.call("lynIsUserLoggedIn", {success}), 0);
        success.wait(++made);
    };
    // The first call is left out of the measurement, so one-time setup for workers does not count
    // against the bound.
    callAndWait(); // what the process makes once for workers
    const std::size_t before = qxtest::mappingCount();
    const std::size_t calls = 300;
    for (std::size_t i = 0; i < calls; ++i) {
        callAndWait();
    }
    // At two mappings a thread, 300 kept threads would add about 600 mappings; the bound allows
    // fewer than 150.
    EXPECT_LT(qxtest::mappingCount(), before + calls / 2);
    // A release can come after the report, so the count of releases is polled until it equals the
    // number of calls.
    EXPECT_TRUE(qxtest::eventually([&] { return success.releases() == static_cast<int>(made); }))
        << success.releases() << " of " << made << " released";
}

TEST(CallbackAsyncCallsTest, OneCallReportsWhileAnotherWaitsInThePinDialog) {
    CallbackPage page;
    // The held dialog keeps the login's worker blocked until release is called.
    const qxtest::HeldDialog dialog(page.dir.directory());
    const qxtest::Callbacks login = page.callWithCallbacks("lynUserLoginDlg", {userPin});
    // The second call is made only once the login is inside the dialog, so the two are really in
    // flight together.
    ASSERT_TRUE(dialog.waitUntilStarted());

    const qxtest::Callbacks loggedIn = page.callWithCallbacks("lynIsUserLoggedIn");
    EXPECT_EQ(loggedIn.success.wait(), std::vector<Json::Value>{argumentsOf(-2)});
    // callsOf first runs the host queue, so an empty list means the login has not reported yet.
    EXPECT_TRUE(page.callsOf(login.success).empty());

    dialog.release();
    EXPECT_EQ(login.success.wait(), std::vector<Json::Value>{argumentsOf(true)});
    EXPECT_TRUE(page.callsOf(login.error).empty());
    EXPECT_TRUE(page.callsOf(loggedIn.error).empty());
}

TEST(CallbackAsyncCallsTest, AThreadThatCannotStartAnswersMinus53AndCallsNoCallback) {
    CallbackPage page;
    // The scripting object is made before thread starts are blocked, so only the call below meets
    // the refusal.
    ASSERT_TRUE(page.object());
    std::optional<qxtest::Callbacks> refused;
    {
        // The scope limits the refusal to this one call.
        const qxtest::ThreadsCannotStart noThreads;
        refused = page.callWithCallbacks("lynIsUserLoggedIn", {}, -53);
    }
    // Once thread starts are allowed again, a later call on the same object runs normally.
    EXPECT_EQ(valueOf(page, "lynIsUserLoggedIn"), -2) << "the next call runs";
    // After shutdown has joined every worker, the refused call is checked for having called no
    // callback at all.
    page.instance.shutdown();
    EXPECT_TRUE(page.callsOf(refused->success).empty());
    EXPECT_TRUE(page.callsOf(refused->error).empty());
}

TEST(CallbackAsyncCallsTest, ShutdownWaitsForAnOperationInThePinDialogAndItsReport) {
    CallbackPage page;
    const qxtest::HeldDialog dialog(page.dir.directory());
    const qxtest::Callbacks callbacks = page.callWithCallbacks("lynUserLoginDlg", {userPin});
    ASSERT_TRUE(dialog.waitUntilStarted());

    // Shutdown runs on its own thread, since it is expected to block while the dialog is held.
    auto shutdown = std::async(std::launch::async, [&page] { page.instance.shutdown(); });
    // Still waiting after 200 ms shows that shutdown waits for the worker held in the dialog.
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    dialog.release();
    // Rethrows anything shutdown threw.
    shutdown.get();
    // The report was handed over before the shutdown returned.
    EXPECT_EQ(page.callsOf(callbacks.success), std::vector<Json::Value>{argumentsOf(true)});
    EXPECT_TRUE(page.callsOf(callbacks.error).empty());
    EXPECT_TRUE(page.browser.faults().empty());
}

} // namespace

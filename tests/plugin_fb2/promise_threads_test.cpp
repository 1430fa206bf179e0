// Calls run on worker threads of their own, at the same time: promises come
// back at once, settle independently, and shutdown waits for all of them.

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_usage.h"
#include "promise_page.h"

namespace {

using namespace std::chrono_literals;

const std::string pin = QXST_DEFAULT_USER_PIN;

class PromiseThreads : public qxtest::PromisePage {
protected:
    qxhost::Promise start(const std::string& method, const qxhost::Arguments& arguments = {}) {
        const qxhost::Reply reply = api.invoke(method, arguments);
        EXPECT_TRUE(reply.ok) << reply;
        return browser.promise(reply);
    }
};

TEST_F(PromiseThreads, CallsAnswerAtOnceWhileAPinDialogIsOpen) {
    const qxtest::HeldDialog dialog(dir.directory());
    const qxhost::Promise login = start("lynUserLoginDlg", {pin});
    // The dialog holds the token: a token call waits, one without token work does not.
    const qxhost::Promise deviceId = start("lynGetDeviceID");
    const qxhost::Promise loggedIn = start("lynIsUserLoggedIn");
    loggedIn.wait();
    EXPECT_EQ(loggedIn.value(), -2);
    EXPECT_FALSE(login.settled());

    dialog.release();
    login.wait();
    deviceId.wait();
    EXPECT_EQ(login.value(), true);
    EXPECT_EQ(deviceId.value(), "ST000001");
}

TEST_F(PromiseThreads, ShutdownWaitsForACallInThePinDialog) {
    const qxtest::HeldDialog dialog(dir.directory());
    const qxhost::Promise login = start("lynUserLoginDlg", {pin});
    auto shutdown = std::async(std::launch::async, [this] { instance->shutdown(); });
    EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout);

    dialog.release();
    shutdown.get();
    login.wait();
    EXPECT_EQ(login.value(), true);
    EXPECT_EQ(rejected("lynGetDeviceID"), "-53L") << "no thread starts after shutdown";
}

// A page that stays open: each finished call's thread is joined and
// forgotten, where a kept one would hold its stack, two mappings.
TEST_F(PromiseThreads, ManyFinishedCallsLeaveNoThreadBehind) {
    resolved("lynIsUserLoggedIn"); // what the process makes once for workers
    const std::size_t before = qxtest::mappingCount();
    const std::size_t calls = 300;
    for (std::size_t i = 0; i < calls; ++i) {
        ASSERT_EQ(resolved("lynIsUserLoggedIn"), -2);
    }
    EXPECT_LT(qxtest::mappingCount(), before + calls / 2);
}

TEST_F(PromiseThreads, AThreadThatCannotStartRejectsWithMinus53L) {
    {
        const qxtest::ThreadsCannotStart noThreads;
        EXPECT_EQ(rejected("lynIsUserLoggedIn"), "-53L");
    }
    EXPECT_EQ(resolved("lynIsUserLoggedIn"), -2) << "the next call runs";
    instance->shutdown();
}

TEST_F(PromiseThreads, ManyCallsFromSeveralInstancesSettleIndependently) {
    const std::string publicKey = resolved("lynGenKeyPair", {"A", pin}).asString();
    std::vector<qxhost::Object> objects{api};
    for (int i = 0; i < 2; ++i) {
        objects.push_back(browser.createInstance(qxtest::promiseMimeType).scriptingObject());
    }
    struct Call {
        qxhost::Promise promise;
        bool resolves;
        Json::Value outcome; // the value, or the rejection's text
    };
    std::vector<Call> calls;
    for (int round = 0; round < 5; ++round) {
        for (const qxhost::Object& object : objects) {
            calls.push_back({browser.promise(object.invoke("lynGetDeviceID")), true, "ST000001"});
            calls.push_back({browser.promise(object.invoke("lynGetPublicKey", {"A"})), true, publicKey});
            calls.push_back({browser.promise(object.invoke("lynIsUserLoggedIn")), true, -2});
            calls.push_back({browser.promise(object.invoke("lynRepair", {"", "00"})), false, "-11"});
        }
    }
    for (Call& call : calls) {
        call.promise.wait();
        if (call.resolves) {
            EXPECT_EQ(call.promise.value(), call.outcome);
        } else {
            EXPECT_EQ(call.promise.rejection(), call.outcome.asString());
        }
    }
    EXPECT_TRUE(browser.faults().empty());
}

} // namespace

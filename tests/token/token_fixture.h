#pragma once

// What the token layer's tests share: a temporary plug-in directory with the
// software token, the process-wide access object over it, and checks of the
// system's exceptions.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "exception.h"
#include "pkcs11.h"
#include "softtoken.h"
#include "template.h"
#include "token.h"

namespace quellix {

// Passes when the action throws an Exception whose message is exactly
// `message` ("C_Login -4") and whose code is `code`.
template <typename Action>
::testing::AssertionResult throwsException(Action&& action, const std::string& message, int code) {
    try {
        action();
    } catch (const Exception& e) {
        if (e.what() == message && e.code == code) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "threw \"" << e.what() << "\" with code " << e.code;
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "threw a foreign exception: " << e.what();
    }
    return ::testing::AssertionFailure() << "threw nothing";
}

// True when another thread takes and releases the access object's lock
// without waiting for this one. The time limit only turns a leaked lock
// into a failure instead of a hang.
bool anotherThreadTakesTheLock(Pkcs11& library) {
    const auto taken = std::make_shared<std::promise<void>>();
    std::future<void> done = taken->get_future();
    std::thread([&library, taken] {
        library.lock();
        library.unlock();
        taken->set_value();
    }).detach();
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// A plug-in directory with the software token and, on first use, the
// process-wide access object loaded from it; released after each test.
class SoftTokenFixture : public ::testing::Test {
protected:
    explicit SoftTokenFixture(CK_ULONG slotCount = 1) : dir(slotCount) {}

    void TearDown() override {
        try {
            Pkcs11::releaseInstance();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "releaseInstance: " << e.what();
        }
    }

    Pkcs11& library() { return *Pkcs11::instance(dir.wideDirectory()); }
    qxtest::SoftToken& soft() { return dir.token(); }

    // Gives the containers of the first slot the key pair of `name`.
    qxtest::KeyPair addContainer(const std::string& name, const qxtest::Bytes& privateKey = {}) {
        return soft().addContainer(1, name, privateKey);
    }

    qxtest::SoftTokenDir dir;
};

} // namespace quellix

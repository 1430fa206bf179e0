// Both plug-in libraries loaded into one process, each from a plug-in
// directory of its own: neither sees the other's token access, PIN dialog
// or signer lock.

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bytes.h"
#include "callback_page.h"
#include "gost_reference.h"
#include "scrambled_key.h"

namespace {

using qxtest::userPin;

const auto notYet = std::chrono::milliseconds(200);

// A variable of a loaded library that the library does not export: its
// offset from the library's own symbol table, added to where it was loaded.
template <typename T> T* libraryVariable(const std::string& libraryPath, const std::string& name) {
    void* handle = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        throw std::runtime_error(libraryPath + " is not loaded");
    }
    Dl_info info{};
    const int found = dladdr(dlsym(handle, "NP_Initialize"), &info);
    dlclose(handle);
    if (found == 0) {
        throw std::runtime_error("no load address for " + libraryPath);
    }
    const std::unique_ptr<FILE, int (*)(FILE*)> symbols(popen(("nm -C '" + libraryPath + "'").c_str(), "r"), pclose);
    char line[4096];
    while (symbols && fgets(line, sizeof line, symbols.get()) != nullptr) {
        std::istringstream fields(line);
        std::string offset, kind, symbol;
        fields >> offset >> kind;
        std::getline(fields >> std::ws, symbol);
        if (symbol == name) {
            return reinterpret_cast<T*>(static_cast<char*>(info.dli_fbase) + std::stoull(offset, nullptr, 16));
        }
    }
    throw std::runtime_error(name + " not found in " + libraryPath);
}

// Each token's state is kept beside its own module, not in the one store
// file that the environment would name for both.
class OwnStores {
public:
    OwnStores() {
        if (const char* store = getenv(QXST_STORE_VARIABLE)) {
            saved = store;
        }
        unsetenv(QXST_STORE_VARIABLE);
    }
    ~OwnStores() {
        if (!saved.empty()) {
            setenv(QXST_STORE_VARIABLE, saved.c_str(), 1);
        }
    }
    OwnStores(const OwnStores&) = delete;
    OwnStores& operator=(const OwnStores&) = delete;

private:
    std::string saved;
};

class TwoLibrariesTest : public ::testing::Test {
protected:
    TwoLibrariesTest() {
        callbackDir.token().setSerialNumber(1, "QXCALLBACK000001");
        promiseDir.token().setSerialNumber(1, "QXPROMISE0000001");
    }

    // The promise build's answer to a call, once its promise has settled.
    Json::Value promised(const std::string& method, const qxhost::Arguments& arguments = {}) {
        const qxhost::Promise promise = promiseBrowser.promise(promiseObject.invoke(method, arguments));
        promise.wait();
        return promise.value();
    }

    qxtest::PluginDir callbackDir{qxtest::callbackLibrary};
    qxtest::PluginDir promiseDir{"npquellix2.so"};
    OwnStores stores;
    qxhost::Browser callbackBrowser{callbackDir.libraryPath(), qxhost::Route::npapi};
    qxhost::Browser promiseBrowser{promiseDir.libraryPath(), qxhost::Route::npapi};
    qxhost::Object callbackObject =
        callbackBrowser.createInstance(qxtest::callbackMimeType).scriptingObject();
    qxhost::Object promiseObject = promiseBrowser.createInstance("application/x-quellix2").scriptingObject();
};

TEST_F(TwoLibrariesTest, EachReachesTheTokenOfItsOwnDirectoryAndEndsOnlyItsOwn) {
    ASSERT_TRUE(callbackObject);
    ASSERT_TRUE(promiseObject);
    EXPECT_EQ(callbackObject.invoke("lynGetDeviceID").value, "QXCALLBACK000001");
    EXPECT_EQ(promised("lynGetDeviceID"), "QXPROMISE0000001");

    EXPECT_EQ(callbackBrowser.plugin().npShutdown(), 0);
    EXPECT_FALSE(callbackDir.token().initialized());
    EXPECT_TRUE(promiseDir.token().initialized());
}

TEST_F(TwoLibrariesTest, APinDialogOpenInOneLeavesTheOtherFreeToAsk) {
    ASSERT_TRUE(callbackObject);
    ASSERT_TRUE(promiseObject);
    const qxtest::HeldDialog dialog(callbackDir.directory());
    const qxhost::PageFunction success = callbackBrowser.pageFunction();
    EXPECT_EQ(callbackObject.invoke("lynUserLoginDlg", {userPin, success}).value, 0);
    ASSERT_TRUE(dialog.waitUntilStarted());

    // The callback build's dialog is open and its token session holds its
    // lock; the promise build logs in all the same.
    EXPECT_EQ(promised("lynUserLoginDlg", {userPin}), true);

    dialog.release();
    EXPECT_EQ(success.wait(), std::vector<Json::Value>{qxtest::argumentsOf(true)});
}

TEST_F(TwoLibrariesTest, OneLibrarysSignerLockHeldLeavesTheOtherSigning) {
    ASSERT_TRUE(callbackObject);
    ASSERT_TRUE(promiseObject);
    const qxtest::Bytes key = qxtest::fromHex("1F2E3D4C5B6A79880102030405060708090A0B0C0D0E0F101112131415161718");
    const qxtest::Bytes hash(32, 0xAA);
    const qxhost::Arguments repair = {qxtest::repairKeyText(key), qxtest::toHex(hash)};
    auto* promiseSigner = libraryVariable<std::mutex>(promiseDir.libraryPath(), "(anonymous namespace)::gostSignMutex");

    std::unique_lock<std::mutex> held(*promiseSigner);
    const qxhost::Promise waiting = promiseBrowser.promise(promiseObject.invoke("lynRepair", repair));
    const qxhost::PageFunction success = callbackBrowser.pageFunction();
    EXPECT_EQ(callbackObject.invoke("lynRepair", {repair[0], repair[1], success}).value, 0);
    EXPECT_EQ(success.wait().size(), 1U);
    EXPECT_THROW(waiting.wait(notYet), std::runtime_error); // held by the test

    held.unlock();
    waiting.wait();
    const qxtest::Bytes publicKey = qxtest::gostPublicKey(qxtest::gostCryptoProA, key);
    for (const Json::Value& signature : {waiting.value(), success.calls()[0][0]}) {
        EXPECT_TRUE(qxtest::gostVerify(qxtest::gostCryptoProA, publicKey, hash, qxtest::fromHex(signature.asString())));
    }
}

} // namespace

#pragma once

// A facade over the process-wide access object, loaded from a temporary
// plug-in directory with the software token and a PIN dialog script that
// answers with the page PIN and records what it was asked.

#include "exception.h"
#include "pkcs11.h"
#include "softtoken.h"
#include "web_crypto_core.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qxtest {

// The software token's user PIN, given by the page in these tests.
inline const quellix::PagePin userPin = std::string(QXST_DEFAULT_USER_PIN);

// The operation name and code of a failure.
struct Failure {
    std::string name;
    int code = 0;
    bool operator==(const Failure& other) const { return name == other.name && code == other.code; }
};

inline std::ostream& operator<<(std::ostream& out, const Failure& failure) {
    return out << failure.name << ' ' << failure.code;
}

template <typename F> Failure failureOf(F&& f) {
    try {
        f();
    } catch (const quellix::Exception& e) {
        const std::string message = e.what();
        return {message.substr(0, message.rfind(' ')), e.code};
    }
    return {"no failure", 0};
}

class WebCryptoCoreTest : public ::testing::Test {
protected:
    WebCryptoCoreTest() {
        const std::string dialog = dir.directory() + "/Gui.bin";
        std::ofstream(dialog) << dialogScript;
        chmod(dialog.c_str(), 0755);
        reopenLibrary();
    }

    ~WebCryptoCoreTest() override { closeLibrary(); }

    SoftToken& token() { return dir.token(); }

    // A fresh access object and facade: the module is finalised and
    // initialised again.
    void reopenLibrary() {
        closeLibrary();
        pkcs11 = quellix::Pkcs11::instance(dir.wideDirectory());
        core.reset(new quellix::WebCryptoCore(pkcs11));
    }

    void closeLibrary() {
        core.reset();
        if (pkcs11) {
            pkcs11 = nullptr;
            quellix::Pkcs11::releaseInstance();
        }
    }

    // What the PIN dialog was asked since the last clearDialogLog: purpose
    // code and display name, one entry per dialog.
    std::vector<std::pair<int, std::string>> dialogLog() const {
        std::vector<std::pair<int, std::string>> entries;
        std::ifstream log(dialogLogPath());
        std::string line;
        while (std::getline(log, line)) {
            const std::size_t bar = line.find('|');
            entries.emplace_back(std::stoi(line.substr(0, bar)), line.substr(bar + 1));
        }
        return entries;
    }

    void clearDialogLog() const { std::remove(dialogLogPath().c_str()); }

    // Whether another thread gets the process-wide lock. A lock left held
    // would block that thread for good, so it is not waited for beyond 10 s.
    bool lockIsFree() {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> result = done->get_future();
        quellix::Pkcs11* library = pkcs11;
        std::thread([library, done] {
            library->lock();
            library->unlock();
            done->set_value();
        }).detach();
        return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }

    SoftTokenDir dir;
    quellix::Pkcs11* pkcs11 = nullptr;
    std::unique_ptr<quellix::WebCryptoCore> core;

private:
    // Records "purpose|display name" and answers with its argument as the PIN.
    static constexpr const char* dialogScript =
        "#!/bin/sh\n"
        "IFS= read -r purpose\n"
        "IFS= read -r name\n"
        "printf '%s|%s\\n' \"$purpose\" \"$name\" >> dialog.log\n"
        "printf '0\\n%s\\n' \"$1\"\n";

    std::string dialogLogPath() const { return dir.directory() + "/dialog.log"; }
};

} // namespace qxtest

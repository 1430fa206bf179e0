#pragma once

// A facade over the process-wide access object, loaded from a temporary
// plug-in directory with the software token and a PIN dialog script that
// answers with the page PIN and records what it was asked.

#include "dialog_dir.h"
#include "exception.h"
#include "pkcs11.h"
#include "softtoken.h"
#include "token_fixture.h"
#include "web_crypto_core.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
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
        writeDialogScript(dir.directory(), dialogScript);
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

    bool lockIsFree() { return quellix::anotherThreadTakesTheLock(*pkcs11); }

    SoftTokenDir dir;
    quellix::Pkcs11* pkcs11 = nullptr;
    std::unique_ptr<quellix::WebCryptoCore> core;

private:
    // Records "purpose|display name" and answers with its argument as the PIN.
    static constexpr const char* dialogScript =
        "IFS= read -r purpose\n"
        "IFS= read -r name\n"
        "printf '%s|%s\\n' \"$purpose\" \"$name\" >> dialog.log\n"
        "printf '0\\n%s\\n' \"$1\"\n";

    std::string dialogLogPath() const { return dir.directory() + "/dialog.log"; }
};

} // namespace qxtest

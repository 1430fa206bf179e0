// A process of its own that changes one container through the token layer,
// as a page's host does, on the software token of the plug-in directory and
// the store of its environment. The container tests run two of these at once.
//
//   token_container_process DIR OPERATION NAME [PAUSE-BEFORE]
//
//   OPERATION      generate, destroy or import (a certificate "3082")
//   PAUSE-BEFORE   a PKCS#11 call: before its first call the process prints
//                  "paused" and waits for a line on standard input
//
// It prints "waiting" whenever it finds the container lock held by another
// process and is about to wait for it, and then "result CODE": 0 for
// success, else the error code of the system's exception. The thread that
// made the change then lives on until a line or the end of standard input,
// so that a test may look at the lock meanwhile.
//
// The lock lives in DIR: the user's runtime folder in DIR/run, else the
// user's folder in DIR/tmp, whatever the environment.
#include <cstdio>
#include <iostream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "exception.h"
#include "pkcs11.h"
#include "softtoken.h"
#include "web_crypto_core.h"
#include "win32_test_hooks.h"

namespace {

void say(const char* line) {
    std::cout << line << std::endl;
}

void run(quellix::WebCryptoCore& core, const std::string& operation, const std::string& name) {
    if (operation == "generate") {
        core.generateKeyPair(name, quellix::PagePin());
    } else if (operation == "destroy") {
        core.destroyContainer(name, quellix::PagePin());
    } else if (operation == "import") {
        core.importCertificate(name, "3082");
    } else {
        throw std::invalid_argument("unknown operation " + operation);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: token_container_process DIR OPERATION NAME [PAUSE-BEFORE]\n";
        return 2;
    }
    const std::string directory = argv[1];
    try {
        qxtest::SoftToken control(directory + "/" + QXST_MODULE_NAME);
        if (argc == 5) {
            control.beforeCall(argv[4], 1, [] {
                say("paused");
                std::string line;
                std::getline(std::cin, line);
            });
        }
        win32_hooks::setRuntimeRoot(directory + "/run");
        win32_hooks::setSharedTemporaryFolder(directory + "/tmp");
        win32_hooks::onMutexContended([] { say("waiting"); });

        quellix::WebCryptoCore core(quellix::Pkcs11::instance(boost::filesystem::path(directory).wstring()));
        int code = 0;
        try {
            run(core, argv[2], argv[3]);
        } catch (const quellix::Exception& e) {
            code = e.code;
        }
        std::cout << "result " << code << std::endl;
        std::string line;
        std::getline(std::cin, line);
        quellix::Pkcs11::releaseInstance();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "token_container_process: " << e.what() << "\n";
        return 1;
    }
}

#pragma once

// A plug-in directory as a browser finds it: the software token, a PIN
// dialog that answers with the page's PIN, and a copy of the built plug-in
// library, so that the library's recorded path names this directory. Its
// name begins with the prefix.

#include <dlfcn.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "dialog_dir.h"
#include "page.h"
#include "softtoken.h"

namespace qxtest {

class PluginDir {
public:
    explicit PluginDir(const std::string& libraryName = "npquellix2.so", const std::string& namePrefix = "qx-softtoken-")
        : dir(1, namePrefix), library(dir.directory() + "/" + libraryName) {
        boost::filesystem::copy_file(std::string(QX_PLUGIN_DIR) + "/" + libraryName, library);
        writeDialogScript(dir.directory(), "IFS= read -r purpose\nIFS= read -r name\nprintf '0\\n%s\\n' \"$1\"\n");
    }

    const std::string& libraryPath() const { return library; }
    const std::string& directory() const { return dir.directory(); }
    std::string modulePath() const { return dir.modulePath(); }
    SoftToken& token() { return dir.token(); }

private:
    SoftTokenDir dir;
    std::string library;
};

// Keeps the library loaded for the rest of the process, whatever its host
// does. The leak check at exit then still sees the state that the library
// and its stand-ins keep for the process's life, which an unload would leave
// unreachable and so report as leaked.
inline void keepLoaded(const std::string& libraryPath) {
    if (dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
        throw std::runtime_error(dlerror());
    }
}

// Long enough for a thread that should wait to show that it does not.
const auto notYet = std::chrono::milliseconds(100);

// True once the condition holds; false when it does not within the time
// limit, which only turns a hang into a failure.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + qxhost::defaultTimeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A PIN dialog in the plug-in directory that says when it has started and
// answers with the page's PIN only once the test releases it; held anew
// where one was held and released before.
class HeldDialog {
public:
    explicit HeldDialog(const std::string& directory) : directory(directory) {
        boost::filesystem::remove(directory + "/started");
        boost::filesystem::remove(directory + "/release");
        writeDialogScript(directory,
            "IFS= read -r purpose\nIFS= read -r name\n: > started\n"
            "while [ ! -e release ]; do sleep 0.02; done\nprintf '0\\n%s\\n' \"$1\"\n");
    }

    // False when the dialog has not started in time.
    bool waitUntilStarted() const {
        return eventually([this] { return boost::filesystem::exists(directory + "/started"); });
    }

    void release() const { std::ofstream(directory + "/release").close(); }

private:
    std::string directory;
};

} // namespace qxtest

#pragma once

// A plug-in directory as a browser finds it: the software token, a PIN
// dialog that answers with the page's PIN, and a copy of the built plug-in
// library, so that the library's recorded path names this directory.

#include <string>

#include <boost/filesystem.hpp>

#include "dialog_dir.h"
#include "softtoken.h"

namespace qxtest {

class PluginDir {
public:
    explicit PluginDir(const std::string& libraryName = "npquellix2.so") : library(dir.directory() + "/" + libraryName) {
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

} // namespace qxtest

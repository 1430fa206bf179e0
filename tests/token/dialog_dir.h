#pragma once

// A temporary plug-in directory for PIN dialog tests, with helpers to put
// a "Gui.bin" into it.

#include <stdlib.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <iterator>
#include <string>

namespace qxtest {

// Puts "Gui.bin" into the plug-in directory as a shell script; it runs in
// that directory.
inline void writeDialogScript(const std::string& directory, const std::string& script) {
    const std::string gui = directory + "/Gui.bin";
    std::ofstream(gui, std::ios::binary) << "#!/bin/sh\n" << script << "\n";
    chmod(gui.c_str(), 0755);
}

class DialogDir {
public:
    DialogDir() {
        char pattern[] = "/tmp/qx-dialog-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~DialogDir() {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(path_, ignored);
    }
    DialogDir(const DialogDir&) = delete;
    DialogDir& operator=(const DialogDir&) = delete;

    const std::string& path() const { return path_; }
    std::wstring wide() const { return std::wstring(path_.begin(), path_.end()); }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    void writeDialog(const std::string& script) const { writeDialogScript(path_, script); }

    void write(const std::string& name, const std::string& content) const {
        std::ofstream(file(name), std::ios::binary) << content;
    }

    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
};

} // namespace qxtest

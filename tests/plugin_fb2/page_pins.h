#pragma once

// The methods that take a PIN, the forms in which a page may give it, and a
// PIN dialog that keeps what it received, for both builds' tests.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "browser.h"
#include "dialog_dir.h"

namespace qxtest {

// A method that takes a PIN, with its arguments before the PIN. No
// container needs to exist: the dialog comes before any token work.
struct PinMethod {
    const char* name;
    qxhost::Arguments before;
};

inline const std::vector<PinMethod> pinMethods = {
    {"lynUserLoginDlg", {}},
    {"lynSign", {"box", "00"}},
    {"lynHashSign", {"box", "00"}},
    {"lynGenKeyPair", {"box"}},
    {"lynDestroyContainer", {"box"}},
    {"lynMakeSessionKey", {"box", "00", "00"}},
};

// A PIN as the page gives it (none: left out), and the text the dialog
// receives for it.
struct PinForm {
    const char* what;
    std::optional<Json::Value> pin;
    std::string received;
};

inline const std::vector<PinForm> pinForms = {
    {"left out", std::nullopt, ""},
    {"undefined", qxhost::undefined(), ""},
    {"null", Json::Value(Json::nullValue), ""},
    {"text", "4321", "4321"},
    {"number", 4321, "4321"},
};

// The method's arguments with the PIN in the given form.
inline qxhost::Arguments withPin(const PinMethod& method, const PinForm& form) {
    qxhost::Arguments arguments = method.before;
    if (form.pin) {
        arguments.push_back(*form.pin);
    }
    return arguments;
}

// A PIN dialog in the plug-in directory that keeps the PIN the page gave
// it and answers with the token's PIN.
class PinRecordingDialog {
public:
    explicit PinRecordingDialog(const std::string& directory) : record(directory + "/page-pin") {
        writeDialogScript(directory,
            std::string("printf '%s' \"$1\" > page-pin\nIFS= read -r purpose\nIFS= read -r name\n"
                        "printf '0\\n") + QXST_DEFAULT_USER_PIN + "\\n'\n");
    }

    // The PIN the dialog received since the last question, or "(no dialog)".
    std::string received() const {
        std::ifstream in(record, std::ios::binary);
        if (!in) {
            return "(no dialog)";
        }
        const std::string pin((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        std::remove(record.c_str());
        return pin;
    }

private:
    std::string record;
};

} // namespace qxtest

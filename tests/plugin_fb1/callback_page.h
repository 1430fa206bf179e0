#pragma once

// A page that uses the callback build as a browser would: the library
// copied into a plug-in directory of its own, loaded by a browser, one
// plug-in instance and its scripting object.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "browser.h"
#include "json_values.h"
#include "plugin_dir.h"

namespace qxtest {

const char* const callbackLibrary = "npquellix.so";
const char* const callbackMimeType = "application/x-quellix";
// The software token's user PIN; the test dialog answers with the page's PIN.
const char* const userPin = QXST_DEFAULT_USER_PIN;

// A success and an error callback of the page.
struct Callbacks {
    qxhost::PageFunction success;
    qxhost::PageFunction error;
};

class CallbackPage {
public:
    explicit CallbackPage(qxhost::Route route = qxhost::Route::npapi)
        : browser(dir.libraryPath(), route), instance(browser.createInstance(callbackMimeType)) {}

    qxhost::Object object() {
        if (!scripting) {
            scripting = instance.scriptingObject();
        }
        return scripting;
    }

    // The value a call answers; a script error fails the test.
    Json::Value call(const std::string& method, const qxhost::Arguments& arguments = {}) {
        const qxhost::Reply reply = object().invoke(method, arguments);
        EXPECT_TRUE(reply.ok) << method << ": " << reply.error;
        return reply.value;
    }

    // The method with the arguments and then the two callbacks; the call
    // itself answers 0 unless another answer is expected.
    Callbacks callWithCallbacks(const std::string& method, qxhost::Arguments arguments = {},
        const Json::Value& answer = 0) {
        Callbacks callbacks{browser.pageFunction(), browser.pageFunction()};
        arguments.push_back(callbacks.success);
        arguments.push_back(callbacks.error);
        EXPECT_EQ(call(method, arguments), answer) << method;
        return callbacks;
    }

    // Runs what the host thread has queued so far: callbacks the kit
    // scheduled before this call have run when it returns.
    void runQueuedTasks() {
        browser.onHostThread([] {});
    }

    // The page functions' calls so far, once the queue has run.
    std::vector<Json::Value> callsOf(const qxhost::PageFunction& function) {
        runQueuedTasks();
        return function.calls();
    }

    PluginDir dir{callbackLibrary};
    qxhost::Browser browser;
    qxhost::Instance instance;

private:
    qxhost::Object scripting;
};

// One call's single argument, as a callback receives it.
inline Json::Value argumentsOf(const Json::Value& value) {
    Json::Value arguments(Json::arrayValue);
    arguments.append(value);
    return arguments;
}

} // namespace qxtest

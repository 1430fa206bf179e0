#pragma once

// A page with one instance of the promise build, loaded by a browser from a
// temporary plug-in directory holding the software token; its calls and
// promises as the page sees them.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "browser.h"
#include "plugin_dir.h"

namespace qxtest {

inline const char* const promiseMimeType = "application/x-quellix2";
inline const char* const pluginVersion = "1.6.2.0";

class PromisePage : public ::testing::Test {
protected:
    explicit PromisePage(qxhost::Route route = qxhost::Route::fireWyrm)
        : browser(dir.libraryPath(), route), instance(browser.createInstance(promiseMimeType)),
          api(instance->scriptingObject()) {}

    // The promise a method call handed out; fails the test when the call
    // itself failed.
    qxhost::Promise call(const std::string& method, const qxhost::Arguments& arguments = {}) {
        const qxhost::Reply reply = api.invoke(method, arguments);
        EXPECT_TRUE(reply.ok) << method << ": " << reply;
        qxhost::Promise promise = browser.promise(reply);
        promise.wait();
        return promise;
    }

    Json::Value resolved(const std::string& method, const qxhost::Arguments& arguments = {}) {
        return call(method, arguments).value();
    }

    std::string rejected(const std::string& method, const qxhost::Arguments& arguments = {}) {
        return call(method, arguments).rejection();
    }

    SoftToken& token() { return dir.token(); }

    PluginDir dir;
    qxhost::Browser browser;
    std::optional<qxhost::Instance> instance;
    qxhost::Object api;
};

} // namespace qxtest

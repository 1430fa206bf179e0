// The callback build's scripting object as a page sees it: the version, the
// parameters of each method, the kit's conversion of optional arguments
// and its messages, what still answers after shutdown, and no object while
// the token module is missing.

#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "callback_page.h"
#include "dialog_dir.h"
#include "page_pins.h"

namespace {

using qxhost::undefined;
using qxtest::argumentsOf;
using qxtest::CallbackPage;

// A JSON null, kept apart from undefined(): the callback test passes it where a callback may go,
// and both must count as no callback.
const Json::Value null(Json::nullValue);

TEST(CallbackScriptingObjectTest, VersionAsPropertyAndAsMethodWithOrWithoutCallbacks) {
    CallbackPage page;
    // The version reads the same as a property, from get_version called without callbacks, and as
    // the single argument handed to the success callback.
    EXPECT_EQ(page.object().get("version").value, "1.6.2.0");
    EXPECT_EQ(page.call("get_version"), "1.6.2.0");

    const qxtest::Callbacks callbacks = page.callWithCallbacks("get_version");
    EXPECT_EQ(callbacks.success.wait(), std::vector<Json::Value>{argumentsOf("1.6.2.0")});
    EXPECT_TRUE(page.callsOf(callbacks.error).empty());

    // The property is read-only in effect: the write changes nothing and the browser records no
    // fault for it.
    page.object().set("version", "9.9.9.9");
    EXPECT_EQ(page.object().get("version").value, "1.6.2.0");
    EXPECT_TRUE(page.browser.faults().empty());
}

// Every method with all of its own arguments, and what it answers without a
// success callback once its instance has shut down.
struct MethodCase {
    const char* name;
    qxhost::Arguments arguments;
    // The answer without a success callback once the instance has shut down: get_version,
    // lynIsUserLoggedIn and lynLogout still answer their values, and every other method answers
    // -53.
    Json::Value afterShutdown;
};

// Sixteen methods, each with just enough of its own arguments to pass the kit's conversion.
const std::vector<MethodCase> everyMethod = {
    {"get_version", {}, "1.6.2.0"},
    {"lynIsTokenPresentAndOK", {}, -53},
    {"lynIsUserLoggedIn", {}, -2},
    {"lynUserLoginDlg", {"1234"}, -53},
    {"lynLogout", {}, true},
    {"lynSign", {"box", "0102", "1234"}, -53},
    {"lynHashSign", {"box", "0102", "1234"}, -53},
    {"lynGenKeyPair", {"box", "1234"}, -53},
    {"lynDestroyContainer", {"box", "1234"}, -53},
    {"lynGetNumberOfContainers", {}, -53},
    {"lynGetContainerName", {0}, -53},
    {"lynGetPublicKey", {"box"}, -53},
    {"lynRepair", {"xQmT", "0102"}, -53},
    {"lynMakeSessionKey", {"box", "0102", "0304", "1234"}, -53},
    {"lynGetDeviceID", {}, -53},
    {"lynImportCertificate", {"box", "3082"}, -53},
};

TEST(CallbackScriptingObjectTest, EveryMethodTakesItsArgumentsAndTwoCallbacks) {
    CallbackPage page;
    for (const MethodCase& method : everyMethod) {
        // The allowed count is the method's own arguments plus the success and error callbacks.
        // For lynSign that is 3 + 2 = 5, so six undefined values must give "Too many arguments,
        // expected 5.".
        const std::size_t count = method.arguments.size() + 2;
        const qxhost::Arguments tooMany(count + 1, undefined());
        EXPECT_EQ(page.object().invoke(method.name, tooMany).error,
            "Too many arguments, expected " + std::to_string(count) + ".");
    }
    // Too few arguments fail on the first one missing: lynGetContainerName names argument 1, and
    // lynSign given only "box" names argument 2.
    EXPECT_EQ(page.object().invoke("lynGetContainerName").error, "Error: Argument 1 is not optional.");
    EXPECT_EQ(page.object().invoke("lynSign", {"box"}).error, "Error: Argument 2 is not optional.");
}

TEST(CallbackScriptingObjectTest, AfterShutdownOnlyTheMethodsWithoutACheckAnswerAndNoCallStartsAThread) {
    CallbackPage page;
    ASSERT_TRUE(page.object());
    // The scripting object outlives its instance here, so every later call reaches a core that has
    // already shut down.
    page.instance.shutdown(); // the page still holds the object
    std::vector<qxtest::Callbacks> given;
    for (const MethodCase& method : everyMethod) {
        EXPECT_EQ(page.call(method.name, method.arguments), method.afterShutdown) << method.name;
        given.push_back(page.callWithCallbacks(method.name, method.arguments, -53));
    }
    // Runs any task still queued, so that a callback scheduled by one of these calls would have
    // been made before the checks below.
    page.runQueuedTasks();
    for (const qxtest::Callbacks& callbacks : given) {
        EXPECT_TRUE(callbacks.success.calls().empty());
        EXPECT_TRUE(callbacks.error.calls().empty());
    }
    // No session was opened on the token, so none of the thirty-two calls reached a token
    // operation.
    EXPECT_EQ(page.dir.token().callCount("C_OpenSession"), 0UL);
}

TEST(CallbackScriptingObjectTest, EveryPinIsOptionalAndReachesTheDialogAsText) {
    CallbackPage page;
    const qxtest::PinRecordingDialog dialog(page.dir.directory());
    for (const qxtest::PinMethod& method : qxtest::pinMethods) {
        for (const qxtest::PinForm& form : qxtest::pinForms) {
            // Each PIN method is called with each form of PIN, and the recording dialog's last PIN
            // must be that form's expected text.
            page.call(method.name, qxtest::withPin(method, form));
            EXPECT_EQ(dialog.received(), form.received) << method.name << ", PIN " << form.what;
        }
    }
}

TEST(CallbackScriptingObjectTest, CallbacksLeftOutUndefinedOrNullMakeTheCallSynchronous) {
    CallbackPage page;
    const qxhost::PageFunction error = page.browser.pageFunction();
    // Five shapes of trailing arguments: none, undefined, null, two undefined values, and null
    // followed by a real error function. Each one leaves lynSign synchronous, so the call itself
    // answers -11 for the empty container name.
    for (const qxhost::Arguments& callbacks :
        std::vector<qxhost::Arguments>{{}, {undefined()}, {null}, {undefined(), undefined()}, {null, error}}) {
        qxhost::Arguments arguments = {"", "00", "1234"};
        arguments.insert(arguments.end(), callbacks.begin(), callbacks.end());
        EXPECT_EQ(page.call("lynSign", arguments), -11);
    }
    // An error callback given without a success callback is never called.
    EXPECT_TRUE(page.callsOf(error).empty());
}

TEST(CallbackScriptingObjectTest, ArgumentsThatDoNotConvertFailInTheKit) {
    CallbackPage page;
    // Each case gives a value of the wrong kind: text where an index is expected, a number where
    // text is expected, text in a callback's place, and a page function where the PIN goes.
    const std::vector<std::pair<const char*, qxhost::Arguments>> cases = {
        {"lynGetContainerName", {"first"}},
        {"lynGetDeviceID", {5}},
        {"lynGetDeviceID", {undefined(), "not a function"}},
        {"lynSign", {"box", "00", page.browser.pageFunction()}},
    };
    for (const auto& [method, arguments] : cases) {
        const qxhost::Reply reply = page.object().invoke(method, arguments);
        EXPECT_FALSE(reply.ok) << method;
        // rfind from position 0 matches only at the start, so this checks that the kit's message
        // begins with the prefix.
        EXPECT_EQ(reply.error.rfind("Invalid argument conversion ", 0), 0U) << method << ": " << reply.error;
    }
}

TEST(CallbackScriptingObjectTest, NoScriptingObjectWhileTheTokenModuleIsMissing) {
    // A directory whose module has never been loaded: a module once loaded
    // stays reachable under its path in this process.
    qxtest::DialogDir dir;
    boost::filesystem::copy_file(std::string(QX_PLUGIN_DIR) + "/" + qxtest::callbackLibrary,
        dir.file(qxtest::callbackLibrary));
    // The library's directory holds no token module yet, so the instance gets no scripting object.
    qxhost::Browser browser(dir.file(qxtest::callbackLibrary), qxhost::Route::npapi);
    EXPECT_FALSE(browser.createInstance(qxtest::callbackMimeType).scriptingObject());

    // Once the module file is in that directory, a new instance from the same browser gets an
    // object, and it finds the token present.
    boost::filesystem::copy_file(qxtest::builtModulePath(), dir.file("qxPKCS11ZYP.dll"));
    const qxhost::Object object = browser.createInstance(qxtest::callbackMimeType).scriptingObject();
    ASSERT_TRUE(object);
    EXPECT_EQ(object.invoke("lynIsTokenPresentAndOK").value, true);
}

} // namespace

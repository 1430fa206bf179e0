// The scripting object as a page meets it: its members in order, the kit's
// argument checks, the version, and when the page gets an object at all.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "plugin_factory.h"
#include "promise_page.h"
#include "quellix.h"
#include "quellix_api.h"

namespace {

using qxhost::Arguments;
using qxtest::pluginVersion;
using qxtest::promiseMimeType;

// Adds nothing to PromisePage, so each test gets a fresh plug-in directory, browser and instance
// over the fireWyrm route, with api as that instance's scripting object.
class ScriptingObject : public qxtest::PromisePage {};

// Version answers synchronously through both the property and get_version. A set is accepted with
// ok, yet the read after it still gives pluginVersion, so a write is ignored rather than refused.
TEST_F(ScriptingObject, VersionAnswersAtOnceAndCannotBeChanged) {
    EXPECT_EQ(api.get("version"), qxhost::Reply::success(pluginVersion));
    EXPECT_EQ(api.invoke("get_version"), qxhost::Reply::success(pluginVersion));
    EXPECT_TRUE(api.set("version", 7).ok);
    EXPECT_EQ(api.get("version"), qxhost::Reply::success(pluginVersion));
}

TEST_F(ScriptingObject, TheKitChecksEveryMembersArguments) {
    // One member, the arguments handed to it, and the exact text of the failure reply the call
    // must produce.
    struct Case {
        const char* method;
        Arguments arguments;
        const char* error;
    };
    const std::string tooMany(5, 'x');
    // Each member with a fixed count gets one argument too many, and members with required
    // arguments also get too few. Conversion cases cover null, undefined, string and double where
    // a string or long is wanted. Arguments are counted from 1 and the first missing one is named:
    // lynSign with {"c"} lacks argument 2, and lynMakeSessionKey with {"c", "k"} lacks argument 3.
    const Case cases[] = {
        {"get_version", {1}, "Too many arguments, expected 0."},
        {"lynIsTokenPresentAndOK", {1}, "Too many arguments, expected 0."},
        {"lynIsUserLoggedIn", {1}, "Too many arguments, expected 0."},
        {"lynUserLoginDlg", {1, 2}, "Too many arguments, expected 1."},
        {"lynLogout", {1}, "Too many arguments, expected 0."},
        {"lynSign", {"c", "h", "p", "x"}, "Too many arguments, expected 3."},
        {"lynSign", {"c"}, "Error: Argument 2 is not optional."},
        {"lynSign", {Json::Value(), "h"}, "Invalid argument conversion from null to string in argument 1"},
        {"lynHashSign", {"c", "d", "p", "x"}, "Too many arguments, expected 3."},
        {"lynGenKeyPair", {"c", "p", "x"}, "Too many arguments, expected 2."},
        {"lynGenKeyPair", {}, "Error: Argument 1 is not optional."},
        {"lynDestroyContainer", {"c", "p", "x"}, "Too many arguments, expected 2."},
        {"lynGetNumberOfContainers", {1}, "Too many arguments, expected 0."},
        {"lynGetContainerName", {}, "Error: Argument 1 is not optional."},
        {"lynGetContainerName", {"first"}, "Invalid argument conversion from string to long in argument 1"},
        {"lynGetContainerName", {1.5}, "Invalid argument conversion from double to long in argument 1"},
        {"lynGetContainerName", {1, 2}, "Too many arguments, expected 1."},
        {"lynGetPublicKey", {"c", "x"}, "Too many arguments, expected 1."},
        {"lynRepair", {"k"}, "Error: Argument 2 is not optional."},
        {"lynRepair", {"k", "h", "x"}, "Too many arguments, expected 2."},
        {"lynMakeSessionKey", {"c", "k", "u", "p", "x"}, "Too many arguments, expected 4."},
        {"lynMakeSessionKey", {"c", "k"}, "Error: Argument 3 is not optional."},
        {"lynGetDeviceID", {1}, "Too many arguments, expected 0."},
        {"lynImportCertificate", {"c", "x", "y"}, "Too many arguments, expected 2."},
        {"lynImportCertificate", {"c", qxhost::undefined()}, "Invalid argument conversion from undefined to string in argument 2"},
    };
    // The reply is compared whole, so a call that succeeds, or fails with other words, fails the
    // case. The method name is printed to tell which case it was.
    for (const Case& c : cases) {
        EXPECT_EQ(api.invoke(c.method, c.arguments), qxhost::Reply::failure(c.error)) << c.method;
    }
}

TEST_F(ScriptingObject, AfterShutdownEveryTokenMethodIsRejectedAndTheVersionStillAnswers) {
    // Shutdown comes first. After it, token methods still hand out a promise, since rejected()
    // expects the call itself to succeed, and that promise rejects with "-53L". The version keeps
    // answering directly.
    instance->shutdown();
    EXPECT_EQ(api.invoke("get_version"), qxhost::Reply::success(pluginVersion));
    EXPECT_EQ(api.get("version"), qxhost::Reply::success(pluginVersion));
    for (const char* method : {"lynIsTokenPresentAndOK", "lynIsUserLoggedIn", "lynLogout", "lynGetDeviceID"}) {
        EXPECT_EQ(rejected(method), "-53L") << method;
    }
    // lynSign's three strings pass the kit's argument checks, so the rejection comes from the
    // shut-down instance and not from conversion.
    EXPECT_EQ(rejected("lynSign", {"A", "00", "1"}), "-53L");
}

TEST(ScriptingObjectCreation, NoObjectWhileTheTokenModuleIsMissing) {
    // A directory with the plug-in alone: nothing has loaded a module from it.
    qxtest::DialogDir dir;
    // Only the plug-in library goes into the directory, without the token module beside it.
    const std::string library = dir.file("npquellix2.so");
    // copy_file fails when the target exists, so the directory must be new.
    boost::filesystem::copy_file(std::string(QX_PLUGIN_DIR) + "/npquellix2.so", library);
    qxhost::Browser browser(library, qxhost::Route::npapi);
    const qxhost::Instance instance = browser.createInstance(promiseMimeType);
    EXPECT_FALSE(instance.scriptingObject());
    // Asked a second time, the object is still refused: the first failure neither crashed nor left
    // a half-made object behind.
    EXPECT_FALSE(instance.scriptingObject());

    // With the module copied in beside the library, the same instance yields an object, so a
    // missing module is looked for again on each request and not remembered as absent.
    boost::filesystem::copy_file(qxtest::builtModulePath(), dir.file(QXST_MODULE_NAME));
    EXPECT_TRUE(instance.scriptingObject());
}

TEST(ScriptingObjectCreation, TwoInstancesShareOneAccessObject) {
    qxtest::PluginDir dir;
    qxhost::Browser browser(dir.libraryPath(), qxhost::Route::fireWyrm);
    const qxhost::Object first = browser.createInstance(promiseMimeType).scriptingObject();
    const qxhost::Object second = browser.createInstance(promiseMimeType).scriptingObject();
    ASSERT_TRUE(first && second);
    // Two distinct objects, yet the token saw one C_Initialize: the second creation reuses the
    // access the first one opened.
    EXPECT_NE(first.handle(), second.handle());
    EXPECT_EQ(dir.token().callCount("C_Initialize"), 1u);
}

// The core gone by the time the worker starts: the worker's own check
// rejects every call, also one whose job never checks the core.
TEST(PromiseRunner, AWorkerWhoseCoreIsGoneRejectsWithMinus53L) {
    qxtest::PluginDir dir;
    // The core is made directly, without a browser, and given the library path so its root
    // scripting object can reach the token module.
    auto core = std::make_shared<quellix_plugin::quellix>();
    core->setLibraryPath(dir.libraryPath());
    const auto api = std::dynamic_pointer_cast<quellix_plugin::quellixAPI>(core->rootScriptingObject());
    ASSERT_TRUE(api);
    // Only the API object is left once the core is dropped, which is the state under test.
    core.reset();

    FB::Deferred<FB::variant> deferred;
    // The job is bound to the raw API pointer. api holds the object until the test ends, so the
    // pointer stays valid.
    api->executeJob(deferred, std::bind(&quellix_plugin::quellixAPI::lynIsUserLoggedInJob, api.get()));
    std::optional<std::pair<bool, std::string>> outcome;
    // No wait comes between this and the expectation, so the rejection must already be recorded
    // when outcome is read.
    deferred.promise().state()->whenSettled([&outcome](bool resolved, const FB::variant& value) {
        outcome.emplace(resolved, value.convert_cast<std::string>());
    });
    EXPECT_EQ(outcome, std::make_optional(std::make_pair(false, std::string("-53L"))));
    pluginFactoryInstance()->globalTearDown();
}

TEST(ScriptingObjectMembers, RegisteredInOrder) {
    qxtest::PluginDir dir;
    const auto core = std::make_shared<quellix_plugin::quellix>();
    core->setLibraryPath(dir.libraryPath());
    const FB::JSAPIPtr api = core->rootScriptingObject();
    ASSERT_TRUE(api);
    // Compared as a vector, so the same names registered in another order fail the test.
    const std::vector<std::string> expected{"version", "get_version", "lynIsTokenPresentAndOK",
        "lynIsUserLoggedIn", "lynUserLoginDlg", "lynLogout", "lynSign", "lynHashSign", "lynGenKeyPair",
        "lynDestroyContainer", "lynGetNumberOfContainers", "lynGetContainerName", "lynGetPublicKey", "lynRepair",
        "lynMakeSessionKey", "lynGetDeviceID", "lynImportCertificate"};
    EXPECT_EQ(api->getMemberNames(), expected);
    EXPECT_TRUE(api->HasProperty("version"));
    // version is a property only; get_version serves the method form.
    EXPECT_FALSE(api->HasMethod("version"));
    pluginFactoryInstance()->globalTearDown();
}

} // namespace

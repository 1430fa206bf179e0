// The scripting object driven directly where a page cannot reach it: after
// its plug-in core has shut down or gone, and with page functions whose
// host is gone.

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "exception.h"
#include "pkcs11.h"
#include "plugin_dir.h"
#include "quellix.h"
#include "quellix_api.h"
#include "recording_host.h"
#include "wire.h"

namespace {

using quellix_plugin::quellix;
using quellix_plugin::quellixAPI;

const QxHandle onSuccess = 1;
const QxHandle onError = 2;

std::string json(const FB::variant& value) {
    return FB::kit::writeJson(FB::kit::toJson(value));
}

// Every method with arguments that would do real work, and what it answers
// without a success callback once its plug-in core is gone.
struct MethodCase {
    const char* name;
    FB::VariantList arguments;
    FB::variant withoutCore;
};

const std::vector<MethodCase>& everyMethod() {
    static const std::vector<MethodCase> cases = {
        {"get_version", {}, "1.6.2.0"},
        {"lynIsTokenPresentAndOK", {}, -53L},
        {"lynIsUserLoggedIn", {}, -2L},
        {"lynUserLoginDlg", {"1234"}, -53L},
        {"lynLogout", {}, true},
        {"lynSign", {"box", "0102", "1234"}, -53L},
        {"lynHashSign", {"box", "0102", "1234"}, -53L},
        {"lynGenKeyPair", {"box", "1234"}, -53L},
        {"lynDestroyContainer", {"box", "1234"}, -53L},
        {"lynGetNumberOfContainers", {}, -53L},
        {"lynGetContainerName", {0L}, -53L},
        {"lynGetPublicKey", {"box"}, -53L},
        {"lynRepair", {"xQmT", "0102"}, -53L},
        {"lynMakeSessionKey", {"box", "0102", "0304", "1234"}, -53L},
        {"lynGetDeviceID", {}, -53L},
        {"lynImportCertificate", {"box", "3082"}, -53L},
    };
    return cases;
}

class CallbackRunnerTest : public ::testing::Test {
protected:
    void TearDown() override {
        api.reset();
        core.reset();
        ::quellix::Pkcs11::releaseInstance();
    }

    // The method with the success and error callbacks after its arguments.
    FB::variant callWithCallbacks(const MethodCase& method) {
        FB::VariantList arguments = method.arguments;
        arguments.push_back(page.pageFunction(onSuccess));
        arguments.push_back(page.pageFunction(onError));
        return api->Invoke(method.name, arguments).value;
    }

    qxtest::RecordingHost page; // outlives every page function
    qxtest::PluginDir dir{"npquellix.so"};
    boost::shared_ptr<quellix> core = makeCore();
    boost::shared_ptr<quellixAPI> api = boost::dynamic_pointer_cast<quellixAPI>(core->rootScriptingObject());

private:
    boost::shared_ptr<quellix> makeCore() {
        const auto made = boost::make_shared<quellix>();
        made->setHost(page.browserHost());
        made->setLibraryPath(dir.libraryPath());
        return made;
    }
};

TEST_F(CallbackRunnerTest, RegistersTheVersionPropertyThenSixteenMethodsInOrder) {
    ASSERT_NE(api, nullptr);
    std::vector<std::string> expected = {"version"};
    for (const MethodCase& method : everyMethod()) {
        expected.push_back(method.name);
    }
    EXPECT_EQ(api->getMemberNames(), expected);
    EXPECT_TRUE(api->HasProperty("version"));
    EXPECT_FALSE(api->HasMethod("version"));
}

TEST_F(CallbackRunnerTest, ACallWithASuccessCallbackAfterShutdownIsRefusedAndStartsNoThread) {
    ASSERT_NE(api, nullptr);
    core->onShutdown();
    for (const MethodCase& method : everyMethod()) {
        EXPECT_EQ(json(callWithCallbacks(method)), "-53") << method.name;
    }
    core.reset(); // waits for every thread the core has started
    EXPECT_TRUE(page.runTasks().empty());
    EXPECT_EQ(dir.token().callCount("C_OpenSession"), 0UL);
}

TEST_F(CallbackRunnerTest, OnceTheCoreIsGoneOnlyTheMethodsWithoutACheckStillAnswer) {
    ASSERT_NE(api, nullptr);
    core.reset();
    for (const MethodCase& method : everyMethod()) {
        EXPECT_EQ(json(api->Invoke(method.name, method.arguments).value), json(method.withoutCore)) << method.name;
        EXPECT_EQ(json(callWithCallbacks(method)), "-53") << method.name;
    }
    EXPECT_TRUE(page.runTasks().empty());
}

// How a worker reports the outcome of its job through the page functions.
struct ReportCase {
    const char* what;
    quellixAPI::Job job;
    bool successHostGone;
    bool errorGiven;
    bool errorHostGone;
    std::vector<qxtest::PageCall> expected;
};

FB::variant value() {
    return "A1B2";
}

FB::variant emptyName() {
    throw ::quellix::Exception("sign", -11);
}

FB::variant outOfMemory() {
    throw std::bad_alloc();
}

TEST_F(CallbackRunnerTest, AWorkerReportsAtMostOnceAndNothingEscapesIt) {
    ASSERT_NE(api, nullptr);
    const std::vector<ReportCase> cases = {
        {"a value goes to the success callback", value, false, true, false, {{onSuccess, "", "[\"A1B2\"]"}}},
        {"a failure's code goes to the error callback", emptyName, false, true, false, {{onError, "", "[-11]"}}},
        {"a failure without a code is -53", outOfMemory, false, true, false, {{onError, "", "[-53]"}}},
        {"without an error callback a failure is not reported", emptyName, false, false, false, {}},
        {"a success callback that cannot be called reports -53", value, true, true, false, {{onError, "", "[-53]"}}},
        {"a failing error report is dropped", emptyName, true, true, true, {}},
    };
    for (const ReportCase& report : cases) {
        qxtest::RecordingHost live;
        qxtest::RecordingHost gone(true);
        const FB::JSObjectPtr success = (report.successHostGone ? gone : live).pageFunction(onSuccess);
        quellixAPI::Callback error;
        if (report.errorGiven) {
            error = (report.errorHostGone ? gone : live).pageFunction(onError);
        }
        EXPECT_NO_THROW(api->executeJob(report.job, success, error)) << report.what;
        EXPECT_EQ(live.runTasks(), report.expected) << report.what;
    }
}

} // namespace

// The scripting object driven directly where a page cannot reach it: its
// registration, its core shut down but not yet gone, and page functions
// whose host is gone.

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/bind/bind.hpp>
#include <gtest/gtest.h>

#include "direct_scripting_object.h"
#include "exception.h"

namespace {

using qxtest::json;
using qxtest::onError;
using qxtest::onSuccess;
using quellix_plugin::quellixAPI;

class CallbackRunnerTest : public qxtest::DirectScriptingObject {
protected:
    // The method with the success and error callbacks after its arguments.
    FB::variant callWithCallbacks(const std::string& method, FB::VariantList arguments = {}) {
        arguments.push_back(page.pageFunction(onSuccess));
        arguments.push_back(page.pageFunction(onError));
        return api->Invoke(method, arguments).value;
    }
};

TEST_F(CallbackRunnerTest, RegistersTheVersionPropertyThenSixteenMethodsInOrder) {
    ASSERT_NE(api, nullptr);
    const std::vector<std::string> members = {"version", "get_version", "lynIsTokenPresentAndOK",
        "lynIsUserLoggedIn", "lynUserLoginDlg", "lynLogout", "lynSign", "lynHashSign", "lynGenKeyPair",
        "lynDestroyContainer", "lynGetNumberOfContainers", "lynGetContainerName", "lynGetPublicKey", "lynRepair",
        "lynMakeSessionKey", "lynGetDeviceID", "lynImportCertificate"};
    EXPECT_EQ(api->getMemberNames(), members);
    EXPECT_TRUE(api->HasProperty("version"));
    EXPECT_FALSE(api->HasMethod("version"));
}

// A page cannot reach a core between its shutdown and its end; a call that
// did would start a thread that nobody joins.
TEST_F(CallbackRunnerTest, ACallWithASuccessCallbackAfterShutdownIsRefusedAndStartsNoThread) {
    ASSERT_NE(api, nullptr);
    core->onShutdown();
    EXPECT_EQ(json(callWithCallbacks("get_version")), "-53");
    EXPECT_EQ(json(callWithCallbacks("lynIsTokenPresentAndOK")), "-53");
    EXPECT_EQ(json(api->Invoke("get_version", {}).value), "\"1.6.2.0\""); // no thread needed
    core.reset(); // waits for every thread the core has started
    EXPECT_TRUE(page.runTasks().empty());
    EXPECT_EQ(dir.token().callCount("C_GetSlotList"), 0UL);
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

// The core gone by the time the worker runs the job: the job's own check
// fails it, as a failure without a code.
TEST_F(CallbackRunnerTest, AWorkerWhoseCoreIsGoneReportsMinus53) {
    ASSERT_NE(api, nullptr);
    core.reset();
    api->executeJob(boost::bind(&quellixAPI::lynGetDeviceIDJob, api.get()), page.pageFunction(onSuccess),
        quellixAPI::Callback(page.pageFunction(onError)));
    EXPECT_EQ(page.runTasks(), (std::vector<qxtest::PageCall>{{onError, "", "[-53]"}}));
    EXPECT_EQ(dir.token().callCount("C_GetSlotList"), 0UL);
}

} // namespace

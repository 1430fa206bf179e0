// When the library loads and frees the token module, front end by front
// end: never before the first scripting object, again after each end, and
// never while another front end of the library is still started.

#include <string>

#include <gtest/gtest.h>

#include "activex_locks.h"
#include "browser.h"
#include "plugin_dir.h"

namespace {

using qxhost::Route;

const char* const mimeType = "application/x-quellix2";
const char* const controlClassId = "{6F1D2A47-3C58-5B90-9E21-4A7C0D3B8E65}";

class PluginLifecycle : public ::testing::Test {
protected:
    CK_ULONG initializations() { return dir.token().callCount("C_Initialize"); }
    CK_ULONG finalizations() { return dir.token().callCount("C_Finalize"); }

    // A new instance asks for its scripting object, as a page does.
    void askForAnObject(qxhost::Browser& browser) {
        EXPECT_TRUE(browser.createInstance(mimeType).scriptingObject());
    }

    // The token's serial number as the page gets it; throws when the call
    // is rejected.
    static Json::Value deviceId(qxhost::Browser& browser, const qxhost::Object& object) {
        const qxhost::Promise promise = browser.promise(object.invoke("lynGetDeviceID"));
        promise.wait();
        return promise.value();
    }

    qxtest::PluginDir dir;
};

TEST_F(PluginLifecycle, NpapiModuleObject) {
    qxhost::Browser browser(dir.libraryPath(), Route::npapi);
    qxhost::Plugin& plugin = browser.plugin();
    browser.createInstance(mimeType);
    EXPECT_EQ(initializations(), 0u) << "no module load before the first scripting object";
    EXPECT_EQ(plugin.npShutdown(), 0);
    EXPECT_EQ(finalizations(), 0u) << "a tear-down without token access does nothing";

    ASSERT_EQ(plugin.npGetEntryPoints(), 0);
    ASSERT_EQ(plugin.npInitialize(), 0);
    askForAnObject(browser);
    EXPECT_EQ(initializations(), 1u);
    dir.token().failCall("C_Finalize", 1, CKR_DEVICE_ERROR);
    EXPECT_EQ(plugin.npShutdown(), 0);
    EXPECT_TRUE(dir.token().initialized()) << "a failing C_Finalize keeps the module";
    EXPECT_EQ(plugin.npShutdown(), 0) << "NP_Shutdown without a module object";
    EXPECT_FALSE(dir.token().initialized()) << "still ends the token access that no front end holds";
    EXPECT_EQ(finalizations(), 2u);

    ASSERT_EQ(plugin.npGetEntryPoints(), 0);
    ASSERT_EQ(plugin.npInitialize(), 0);
    askForAnObject(browser);
    EXPECT_EQ(initializations(), 2u) << "a new start loads the module again";
}

TEST_F(PluginLifecycle, FireWyrmColony) {
    qxhost::Browser browser(dir.libraryPath(), Route::fireWyrm);
    qxhost::Plugin& plugin = browser.plugin();
    askForAnObject(browser);
    EXPECT_EQ(plugin.fireWyrmFinit(), 0);
    EXPECT_EQ(plugin.fireWyrmFinit(), 0);
    EXPECT_EQ(finalizations(), 1u);
    EXPECT_FALSE(dir.token().initialized());

    ASSERT_EQ(plugin.fireWyrmInit(), 0);
    askForAnObject(browser);
    EXPECT_EQ(initializations(), 2u);
}

TEST_F(PluginLifecycle, ActiveXStartedMarkAndLockCount) {
    qxhost::Browser browser(dir.libraryPath(), Route::activeX, qxhost::guidFromText(controlClassId));
    qxhost::Plugin& plugin = browser.plugin();
    const qxhost::Instance control = browser.createInstance(mimeType);
    EXPECT_TRUE(control.scriptingObject());
    EXPECT_EQ(plugin.dllCanUnloadNow(), QX_S_FALSE) << "a live control and the class object hold the module";
    EXPECT_TRUE(dir.token().initialized());

    // With no plug-in core left the tear-down runs, while the held class
    // object still keeps the library from unloading.
    control.shutdown();
    EXPECT_EQ(plugin.dllCanUnloadNow(), QX_S_FALSE);
    EXPECT_FALSE(dir.token().initialized());
    EXPECT_EQ(plugin.lockServer(true), QX_S_OK);
    plugin.releaseClassObject();
    EXPECT_EQ(plugin.dllCanUnloadNow(), QX_S_FALSE) << "the server lock holds the library";
    ASSERT_EQ(plugin.dllGetClassObject(), QX_S_OK);
    EXPECT_EQ(plugin.lockServer(false), QX_S_OK);
    plugin.releaseClassObject();
    EXPECT_EQ(plugin.dllCanUnloadNow(), QX_S_OK);
    EXPECT_EQ(finalizations(), 1u);

    ASSERT_EQ(plugin.dllGetClassObject(), QX_S_OK);
    askForAnObject(browser);
    EXPECT_EQ(initializations(), 2u);
}

class ActiveXLockCount : public ::testing::TestWithParam<qxtest::ActiveXLocks> {};

TEST_P(ActiveXLockCount, HoldsTheLibraryWhileAnythingHoldsIt) {
    qxtest::expectActiveXLocks(GetParam(), "npquellix2.so");
}

INSTANTIATE_TEST_SUITE_P(PluginLifecycle, ActiveXLockCount, ::testing::ValuesIn(qxtest::activeXLocks),
    qxtest::activeXLocksName);

TEST_F(PluginLifecycle, ActiveXRefusesOtherClassesAndInterfaces) {
    EXPECT_THROW(qxhost::Browser(dir.libraryPath(), Route::activeX,
                     qxhost::guidFromText("{00000000-0000-0000-0000-000000000001}")),
        std::runtime_error);
    qxhost::Browser browser(dir.libraryPath(), Route::activeX, qxhost::guidFromText(controlClassId));
    EXPECT_EQ(browser.plugin().dllGetClassObject(qxhost::guidFromText("{00000000-0000-0000-0000-000000000002}")),
        QX_E_NOINTERFACE);
}

TEST_F(PluginLifecycle, AFailingFinalizeStaysInsideTheEntryPoint) {
    qxhost::Browser browser(dir.libraryPath(), Route::fireWyrm);
    askForAnObject(browser);
    dir.token().failCall("C_Finalize", 1, CKR_DEVICE_ERROR);
    EXPECT_EQ(browser.plugin().fireWyrmFinit(), 0);
    // The access object stayed; the next end finalises it.
    ASSERT_EQ(browser.plugin().fireWyrmInit(), 0);
    askForAnObject(browser);
    EXPECT_EQ(initializations(), 1u);
    EXPECT_EQ(browser.plugin().fireWyrmFinit(), 0);
    EXPECT_FALSE(dir.token().initialized());
}

// One library reached through two front ends in one process: each front
// end's host is a browser of its own. The end of one front end must leave
// the token access that an instance of the other still uses.
struct TwoFrontEnds {
    Route kept;
    Route ended;
};

class FrontEndsOfOneLibrary : public PluginLifecycle, public ::testing::WithParamInterface<TwoFrontEnds> {
protected:
    const QxGuid classId = qxhost::guidFromText(controlClassId);
};

TEST_P(FrontEndsOfOneLibrary, TheEndOfOneLeavesTheOthersInstanceWorkingAndTheLastEndFinalises) {
    qxhost::Browser keptBrowser(dir.libraryPath(), GetParam().kept, classId);
    const qxhost::Instance kept = keptBrowser.createInstance(mimeType);
    const qxhost::Object object = kept.scriptingObject();
    ASSERT_TRUE(object);
    {
        qxhost::Browser endedBrowser(dir.libraryPath(), GetParam().ended, classId);
        const qxhost::Instance ended = endedBrowser.createInstance(mimeType);
        EXPECT_TRUE(ended.scriptingObject());
        // A live control holds the ActiveX front end; the routes shut their
        // instances down themselves.
        ended.shutdown();
        endedBrowser.plugin().end();
        endedBrowser.plugin().end(); // again, with nothing of its own left to end
    }
    EXPECT_EQ(finalizations(), 0u);
    EXPECT_EQ(deviceId(keptBrowser, object), "ST000001");

    kept.shutdown();
    keptBrowser.plugin().end();
    EXPECT_EQ(finalizations(), 1u);
    EXPECT_FALSE(dir.token().initialized());
}

std::string routeName(Route route) {
    switch (route) {
    case Route::npapi:
        return "Npapi";
    case Route::fireWyrm:
        return "FireWyrm";
    case Route::activeX:
        return "ActiveX";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(EachFrontEndEndsAndOutlivesAnother, FrontEndsOfOneLibrary,
    ::testing::Values(TwoFrontEnds{Route::fireWyrm, Route::npapi}, TwoFrontEnds{Route::npapi, Route::fireWyrm},
        TwoFrontEnds{Route::activeX, Route::npapi}, TwoFrontEnds{Route::npapi, Route::activeX}),
    [](const ::testing::TestParamInfo<TwoFrontEnds>& info) {
        return routeName(info.param.kept) + "Kept" + routeName(info.param.ended) + "Ended";
    });

// DllCanUnloadNow with no core left ends the ActiveX front end while the
// host keeps its class object; a control made from it afterwards starts the
// front end anew, so another front end's end leaves it its token access.
TEST_F(PluginLifecycle, AControlMadeFromAClassObjectKeptAcrossItsFrontEndsEndIsKeptFromOtherEnds) {
    qxhost::Browser activeX(dir.libraryPath(), Route::activeX, qxhost::guidFromText(controlClassId));
    EXPECT_EQ(activeX.plugin().dllCanUnloadNow(), QX_S_FALSE);
    const qxhost::Instance control = activeX.createInstance(mimeType);
    const qxhost::Object object = control.scriptingObject();
    ASSERT_TRUE(object);
    {
        qxhost::Browser npapi(dir.libraryPath(), Route::npapi);
        npapi.plugin().end();
    }
    EXPECT_EQ(deviceId(activeX, object), "ST000001");
    EXPECT_EQ(finalizations(), 0u);
}

} // namespace

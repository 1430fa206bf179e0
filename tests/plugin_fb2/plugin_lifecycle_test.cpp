// When the library loads and frees the token module, front end by front
// end: never before the first scripting object, and again after each end.

#include <string>

#include <gtest/gtest.h>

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
    EXPECT_EQ(plugin.npShutdown(), 0);
    EXPECT_FALSE(dir.token().initialized());
    EXPECT_EQ(plugin.npShutdown(), 0) << "NP_Shutdown without a module object";
    EXPECT_EQ(finalizations(), 1u);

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

} // namespace

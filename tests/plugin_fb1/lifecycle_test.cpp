// The library's process-wide start and end, route by route, as a browser
// drives them: the token module is loaded by the first scripting object and
// finalised when the last route ends, and a failing finalisation stays
// inside the library.

#include <gtest/gtest.h>

#include "activex_locks.h"
#include "callback_page.h"

namespace {

using qxtest::CallbackPage;

const char* const controlClassId = "{6F1D2A47-3C58-5B90-9E21-4A7C0D3B8E65}";

TEST(CallbackLifecycleTest, NpapiLoadsTheModuleWithTheFirstScriptingObjectAndFinalisesItAtTheEnd) {
    CallbackPage page;
    qxhost::Plugin& plugin = page.browser.plugin();
    qxtest::SoftToken& token = page.dir.token();
    EXPECT_EQ(plugin.table().mimeDescription(), "application/x-quellix::Quellix WEB Plugin;");
    EXPECT_FALSE(token.initialized());

    ASSERT_TRUE(page.object());
    ASSERT_TRUE(page.browser.createInstance(qxtest::callbackMimeType).scriptingObject());
    EXPECT_TRUE(token.initialized());
    EXPECT_EQ(token.callCount("C_Initialize"), 1UL); // one access object for every instance

    EXPECT_EQ(plugin.npShutdown(), 0);
    EXPECT_FALSE(token.initialized());
    EXPECT_EQ(plugin.npShutdown(), 0); // nothing left to end

    // A new start loads the module again with the next scripting object.
    ASSERT_EQ(plugin.npGetEntryPoints(), 0);
    ASSERT_EQ(plugin.npInitialize(), 0);
    ASSERT_TRUE(page.browser.createInstance(qxtest::callbackMimeType).scriptingObject());
    EXPECT_TRUE(token.initialized());
    EXPECT_EQ(token.callCount("C_Initialize"), 2UL);

    // A failing C_Finalize keeps the module, which the next end finalises.
    token.failCall("C_Finalize", 1, CKR_DEVICE_ERROR);
    EXPECT_EQ(plugin.npShutdown(), 0);
    EXPECT_TRUE(token.initialized());
    ASSERT_EQ(plugin.npGetEntryPoints(), 0);
    ASSERT_EQ(plugin.npInitialize(), 0);
    const qxhost::Object object = page.browser.createInstance(qxtest::callbackMimeType).scriptingObject();
    ASSERT_TRUE(object);
    EXPECT_EQ(object.invoke("lynIsTokenPresentAndOK").value, true);
    EXPECT_EQ(plugin.npShutdown(), 0);
    EXPECT_FALSE(token.initialized());
}

TEST(CallbackLifecycleTest, ActiveXEndsWhenNoCoreIsLeftOrNoLockIsHeld) {
    qxtest::PluginDir dir(qxtest::callbackLibrary);
    qxhost::Browser browser(dir.libraryPath(), qxhost::Route::activeX, qxhost::guidFromText(controlClassId));
    qxhost::Plugin& plugin = browser.plugin();
    const qxhost::Instance instance = browser.createInstance(qxtest::callbackMimeType);
    EXPECT_FALSE(dir.token().initialized());
    ASSERT_TRUE(instance.scriptingObject());
    EXPECT_TRUE(dir.token().initialized());

    // The class object locks the module and a core is alive: nothing ends.
    EXPECT_EQ(plugin.dllCanUnloadNow(), QX_S_FALSE);
    EXPECT_TRUE(dir.token().initialized());

    instance.shutdown();
    EXPECT_EQ(plugin.dllCanUnloadNow(), QX_S_FALSE);
    EXPECT_FALSE(dir.token().initialized());
    plugin.releaseClassObject();
    EXPECT_EQ(plugin.dllCanUnloadNow(), QX_S_OK);
}

class CallbackActiveXLockCount : public ::testing::TestWithParam<qxtest::ActiveXLocks> {};

TEST_P(CallbackActiveXLockCount, HoldsTheLibraryWhileAnythingHoldsIt) {
    qxtest::expectActiveXLocks(GetParam(), qxtest::callbackLibrary);
}

INSTANTIATE_TEST_SUITE_P(CallbackLifecycleTest, CallbackActiveXLockCount, ::testing::ValuesIn(qxtest::activeXLocks),
    qxtest::activeXLocksName);

TEST(CallbackLifecycleTest, TheCallbackBuildHasNoNativeMessagingRoute) {
    qxtest::PluginDir dir(qxtest::callbackLibrary);
    EXPECT_THROW(qxhost::Browser(dir.libraryPath(), qxhost::Route::fireWyrm), std::runtime_error);
}

} // namespace

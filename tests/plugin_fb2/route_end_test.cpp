// A host that ends its route while the page's instances still live (the
// page's side crashed, or the browser skips the instances' shutdown): the
// end shuts them down first, waiting for their calls, and only then ends
// the token access; the scripting objects the page still holds answer an
// error from then on.

#include <future>
#include <string>

#include <gtest/gtest.h>

#include "browser.h"
#include "plugin_dir.h"

namespace {

using qxhost::Route;

const char* const mimeType = "application/x-quellix2";
const std::string pin = QXST_DEFAULT_USER_PIN;

class RouteEndsWithLiveInstances : public ::testing::TestWithParam<Route> {};

TEST_P(RouteEndsWithLiveInstances, TheyShutDownBeforeTheTokenAccessEnds) {
    qxtest::PluginDir dir;
    qxhost::Browser browser(dir.libraryPath(), GetParam());
    qxtest::keepLoaded(dir.libraryPath()); // for the leak check under AddressSanitizer
    const qxhost::Object calling = browser.createInstance(mimeType).scriptingObject();
    const qxhost::Object idle = browser.createInstance(mimeType).scriptingObject();
    ASSERT_TRUE(calling);
    ASSERT_TRUE(idle);
    const qxtest::HeldDialog dialog(dir.directory());
    const qxhost::Promise login = browser.promise(calling.invoke("lynUserLoginDlg", {pin}));
    ASSERT_TRUE(dialog.waitUntilStarted());

    auto end = std::async(std::launch::async, [&browser] { return browser.plugin().end(); });
    EXPECT_EQ(end.wait_for(qxtest::notYet), std::future_status::timeout) << "the end waits for the call";
    dialog.release();
    EXPECT_EQ(end.get(), 0);
    login.wait();
    EXPECT_EQ(login.value(), true) << "the call ran to its end on the open token";
    EXPECT_EQ(dir.token().callCount("C_Finalize"), 1u);
    EXPECT_FALSE(dir.token().initialized());

    for (const qxhost::Object& object : {calling, idle}) {
        const qxhost::Reply call = object.invoke("lynGetDeviceID");
        EXPECT_FALSE(call.ok) << call;
        const qxhost::Reply version = object.get("version");
        EXPECT_FALSE(version.ok) << version;
    }
    EXPECT_TRUE(browser.faults().empty());
}

INSTANTIATE_TEST_SUITE_P(EachRoute, RouteEndsWithLiveInstances, ::testing::Values(Route::npapi, Route::fireWyrm),
    [](const ::testing::TestParamInfo<Route>& info) { return info.param == Route::npapi ? "Npapi" : "FireWyrm"; });

} // namespace

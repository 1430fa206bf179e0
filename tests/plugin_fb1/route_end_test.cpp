// A host that ends the NPAPI route while the page's instance still lives:
// the end shuts it down first, waiting for its call and the call's report,
// and only then ends the token access; the scripting object the page still
// holds answers an error from then on.

#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "callback_page.h"

namespace {

TEST(CallbackRouteEnd, NpapiShutsTheInstanceDownBeforeTheTokenAccessEnds) {
    qxtest::CallbackPage page;
    qxtest::keepLoaded(page.dir.libraryPath()); // for the leak check under AddressSanitizer
    const qxhost::Object object = page.object();
    ASSERT_TRUE(object);
    const qxtest::HeldDialog dialog(page.dir.directory());
    const qxtest::Callbacks login = page.callWithCallbacks("lynUserLoginDlg", {qxtest::userPin});
    ASSERT_TRUE(dialog.waitUntilStarted());

    auto end = std::async(std::launch::async, [&page] { return page.browser.plugin().end(); });
    EXPECT_EQ(end.wait_for(qxtest::notYet), std::future_status::timeout) << "the end waits for the call";
    dialog.release();
    EXPECT_EQ(end.get(), 0);
    EXPECT_EQ(login.success.wait(), std::vector<Json::Value>{qxtest::argumentsOf(true)})
        << "the call ran to its end on the open token";
    EXPECT_TRUE(login.error.calls().empty());
    EXPECT_EQ(page.dir.token().callCount("C_Finalize"), 1u);
    EXPECT_FALSE(page.dir.token().initialized());

    const qxhost::Reply call = object.invoke("lynIsUserLoggedIn");
    EXPECT_FALSE(call.ok) << call;
    const qxhost::Reply version = object.get("version");
    EXPECT_FALSE(version.ok) << version;
    EXPECT_TRUE(page.browser.faults().empty());
}

} // namespace

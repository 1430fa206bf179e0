// The test browser against the fixture plug-in: a page's calls, promises and
// page functions on each route, the breaches it records, and the entry
// points one at a time.

#include "browser.h"
#include "fixture_log.h"
#include "fixture_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <thread>

namespace {

using namespace qxhost;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The fixture plug-in's path comes from the QX_FIXTURE_PLUGIN build definition.
const std::string fixturePath = QX_FIXTURE_PLUGIN;

// Dereferences the parse result without a check, so only well-formed JSON may be passed.
Json::Value parsed(const std::string& text) {
    return *readJson(text);
}

// With RTLD_NOLOAD, dlopen returns a handle only if the library is already loaded and never loads
// it. dlclose then drops the reference this probe just added.
bool libraryLoaded() {
    void* handle = dlopen(fixturePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// Runs each test once per route. The FixtureLog member is there so tests can read what the plug-in
// recorded.
class BrowserRouteTest : public ::testing::TestWithParam<Route> {
protected:
    FixtureLog log;
};

// Every JSON kind, plus the tagged $undefined, $pageObject and $pluginObject forms, must come back
// from echo unchanged. echo with no arguments gives undefined, a set value is read back, and
// unknown names give failures naming them.
TEST_P(BrowserRouteTest, PageCallsReachTheScriptingObjectAndRepliesComeBack) {
    Browser browser(fixturePath, GetParam(), fixtureClassId);
    const Object api = browser.createInstance(fixtureMimeType, parsed(R"({"a": 1})")).scriptingObject();
    ASSERT_TRUE(api);

    for (const char* value : {"null", "true", "-7", "2.5", R"("text ü")", R"({"$undefined": true})",
             R"({"$pageObject": 7})", R"({"$pluginObject": 101})"}) {
        EXPECT_EQ(api.invoke("echo", {parsed(value)}), Reply::success(parsed(value))) << value;
    }
    EXPECT_EQ(api.invoke("echo"), Reply::success(undefined()));
    EXPECT_EQ(api.set("value", "kept"), Reply::success(undefined()));
    EXPECT_EQ(api.get("value"), Reply::success("kept"));
    EXPECT_EQ(api.get("missing"), Reply::failure("no property missing"));
    EXPECT_EQ(api.invoke("missing", {1}), Reply::failure("no method missing"));

    EXPECT_THAT(browser.faults(), IsEmpty());
    // No log line may report work done off the host thread.
    EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("off the host thread"))));
}

// resolveBeforeReply tests a promise settled before its reply reaches the page. Reading the wrong
// outcome throws logic_error. Asking for a promise from a reply that is not one throws
// invalid_argument.
TEST_P(BrowserRouteTest, PromisesAreSettledAsThePageSeesThem) {
    Browser browser(fixturePath, GetParam(), fixtureClassId);
    const Object api = browser.createInstance(fixtureMimeType).scriptingObject();

    const Promise resolved = browser.promise(api.invoke("resolve", {"AB01"}));
    const Promise rejected = browser.promise(api.invoke("reject", {"-11"}));
    const Promise early = browser.promise(api.invoke("resolveBeforeReply", {true}));
    resolved.wait();
    rejected.wait();
    early.wait();
    EXPECT_EQ(resolved.value(), "AB01");
    EXPECT_EQ(rejected.rejection(), "-11");
    EXPECT_EQ(early.value(), true);
    EXPECT_THROW(resolved.rejection(), std::logic_error);
    EXPECT_THROW(rejected.value(), std::logic_error);
    // echo replies with a plain value, not a promise, so browser.promise refuses it.
    EXPECT_THROW(browser.promise(api.invoke("echo", {1})), std::invalid_argument);
    EXPECT_THAT(browser.faults(), IsEmpty());
}

// The page gives back what it holds and the host ends the route before the
// library is unloaded.
TEST_P(BrowserRouteTest, ClosingTheBrowserEndsEverythingInOrderAndUnloads) {
    {
        Browser browser(fixturePath, GetParam(), fixtureClassId);
        const Object api = browser.createInstance(fixtureMimeType).scriptingObject();
        const Promise held = browser.promise(api.invoke("hold", {1}));
        EXPECT_FALSE(held.settled());
        EXPECT_TRUE(libraryLoaded());
    }
    EXPECT_FALSE(libraryLoaded());
    // Prefixes that pick the shutdown lines out of the fixture log.
    const std::vector<std::string> ends = {
        "NP_Shutdown", "FireWyrm_Finit", "release", "DllCanUnloadNow", "releaseObject", "shutdownInstance"};
    // One row per route, in the enum order npapi, fireWyrm, activeX. ActiveX ends with release
    // followed by DllCanUnloadNow instead of a single entry.
    const std::vector<std::string> expected[] = {
        {"releaseObject 101", "shutdownInstance 1", "NP_Shutdown"},
        {"releaseObject 101", "shutdownInstance 1", "FireWyrm_Finit"},
        {"releaseObject 101", "shutdownInstance 1", "release", "DllCanUnloadNow"},
    };
    // Indexing by the enum value only works while the enum order matches these rows.
    EXPECT_EQ(log.linesStartingWith(ends), expected[static_cast<int>(GetParam())]);
}

// Gives each instantiation a readable suffix, using the same enum order as expected.
std::string routeName(const ::testing::TestParamInfo<Route>& route) {
    const char* names[] = {"npapi", "fireWyrm", "activeX"};
    return names[static_cast<int>(route.param)];
}

INSTANTIATE_TEST_SUITE_P(
    EachRoute, BrowserRouteTest, ::testing::Values(Route::npapi, Route::fireWyrm, Route::activeX), routeName);

// Members are initialised in declaration order: the log first, then the browser, then its
// instance, then the scripting object. Reordering them would use an object before it exists.
class BrowserTest : public ::testing::Test {
protected:
    FixtureLog log;
    Browser browser{fixturePath, Route::fireWyrm};
    Instance instance = browser.createInstance(fixtureMimeType);
    Object api = instance.scriptingObject();
};

TEST_F(BrowserTest, PageFunctionsRunOnTheHostThreadAndTheirReleaseIsSeen) {
    // onHostThread runs the lambda on the host thread and returns its result, which gives the host
    // thread's id.
    const std::thread::id hostThread = browser.onHostThread([] { return std::this_thread::get_id(); });
    std::thread::id calledOn;
    const PageFunction callback = browser.pageFunction([&](const Json::Value&) { calledOn = std::this_thread::get_id(); });

    // The plug-in's call method invokes the page function with the remaining arguments.
    EXPECT_EQ(api.invoke("call", {callback, "done"}), Reply::success(undefined()));
    // wait returns the argument lists the function received, here one call with ["done"].
    EXPECT_THAT(callback.wait(), ElementsAre(parsed(R"(["done"])")));
    browser.onHostThread([] {}); // the release follows the call in the same task
    EXPECT_EQ(calledOn, hostThread);
    EXPECT_EQ(callback.releases(), 1);
    EXPECT_THAT(browser.faults(), IsEmpty());
}

// The page function runs on the host thread and calls the plug-in from there, so this test checks
// that a re-entrant call completes rather than deadlocking.
TEST_F(BrowserTest, APageFunctionMayCallThePlugInAgain) {
    Reply inner;
    const PageFunction callback = browser.pageFunction([&](const Json::Value& arguments) { inner = api.invoke("echo", {arguments[0]}); });
    api.invoke("call", {callback, 5});
    callback.wait();
    EXPECT_EQ(inner, Reply::success(5));
}

TEST_F(BrowserTest, BreachesOfTheBoundaryAreRecordedAsFaults) {
    // Provokes four breaches, which the browser must record as five faults. A promise is settled
    // twice. An unknown promise, 999999, is settled. A promise is settled off the host thread. An
    // unknown page object is both invoked and released.
    const Promise twice = browser.promise(api.invoke("settleTwice", {1}));
    api.invoke("settleUnknown");
    const Promise offThread = browser.promise(api.invoke("settleOffHostThread", {2}));
    api.invoke("call", {tagged(pageObjectTag, 42), 0});
    // The existing comment explains why shutdown comes first. The empty host-thread task then
    // makes the host process everything already posted before the faults are read.
    instance.shutdown(); // every worker has posted by now
    browser.onHostThread([] {});

    // The first settlement of each promise still stands despite the breach.
    EXPECT_EQ(twice.value(), 1);
    EXPECT_EQ(offThread.value(), 2);
    const std::vector<std::string> faults = browser.faults();
    EXPECT_THAT(faults, Contains(HasSubstr("a second settlement of promise " + std::to_string(twice.handle()))));
    EXPECT_THAT(faults, Contains(HasSubstr("unknown promise 999999")));
    EXPECT_THAT(faults, Contains("settlePromise called off the host thread"));
    EXPECT_THAT(faults, Contains("invokePageObject: unknown page object 42"));
    EXPECT_THAT(faults, Contains("releasePageObject: unknown page object 42"));
    // Exactly five faults, so no other breach slipped in.
    EXPECT_EQ(faults.size(), 5u);
}

// Several page scripts at once: the host thread serialises the calls, the
// workers settle concurrently, and each promise gets its own outcome.
TEST_F(BrowserTest, ManyCallsFromSeveralThreadsEachGetTheirOwnOutcome) {
    // A second instance, so calls alternate between two scripting objects.
    const Object second = browser.createInstance(fixtureMimeType).scriptingObject();
    std::vector<std::thread> pages;
    for (int page = 0; page < 4; ++page) {
        pages.emplace_back([&, page] {
            const Object& object = page % 2 == 0 ? api : second;
            // page*100 + call is unique for every page and call because call stays below 100. Each
            // promise must therefore get back its own text.
            for (int call = 0; call < 25; ++call) {
                const std::string text = std::to_string(page * 100 + call);
                const Promise resolved = browser.promise(object.invoke("resolve", {text}));
                const Promise rejected = browser.promise(object.invoke("reject", {text}));
                resolved.wait();
                rejected.wait();
                EXPECT_EQ(resolved.value(), text);
                EXPECT_EQ(rejected.rejection(), text);
            }
        });
    }
    for (std::thread& page : pages) {
        page.join();
    }
    EXPECT_THAT(browser.faults(), IsEmpty());
}

// Failures inside the library become exceptions in the test: an unsupported MIME type, a missing
// library, and a class id the ActiveX route does not serve.
TEST_F(BrowserTest, WhatTheLibraryRefusesReachesTheTest) {
    EXPECT_THROW(browser.createInstance("application/x-other"), std::runtime_error);
    EXPECT_THROW(Browser("/nonexistent/plugin.so", Route::npapi), std::runtime_error);
    const QxGuid otherClass = guidFromText("{00000000-0000-0000-0000-000000000001}");
    EXPECT_THROW(Browser(fixturePath, Route::activeX, otherClass), std::runtime_error);
    // The last group has only 11 hex digits, so parsing refuses the text.
    EXPECT_THROW(guidFromText("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F}"), std::invalid_argument);
    // Lowercase hex parses to the same bytes as fixtureClassId.
    const QxGuid fixture = guidFromText("{0F1E2D3C-4B5A-6978-8796-a5b4c3d2e1f0}");
    EXPECT_EQ(std::memcmp(&fixture, &fixtureClassId, sizeof fixture), 0);
}

// Drives the entry points by hand on each route and checks the logged calls, including repeated
// calls and the shutdown the browser performs on destruction.
TEST(BrowserLifecycleTest, EachEntryPointCanBeCalledAlone) {
    FixtureLog log;
    const std::vector<std::string> entries = {"NP_", "FireWyrm_", "Dll", "lockServer", "release", "addRef"};
    {
        Browser browser(fixturePath, Route::npapi);
        // end and then npShutdown each call NP_Shutdown, so the log shows it twice before start
        // initialises again. The destructor adds the last NP_Shutdown.
        EXPECT_EQ(browser.plugin().end(), 0);
        EXPECT_EQ(browser.plugin().npShutdown(), 0);
        browser.plugin().start();
        EXPECT_NO_THROW(browser.createInstance(fixtureMimeType));
    }
    EXPECT_THAT(log.linesStartingWith(entries),
        ElementsAre("NP_GetEntryPoints", "NP_Initialize", "NP_Shutdown", "NP_Shutdown", "NP_GetEntryPoints",
            "NP_Initialize", "NP_Shutdown"));
    // Deletes the log file so the next block's lines start empty.
    std::filesystem::remove(log.path);
    {
        Browser browser(fixturePath, Route::activeX, fixtureClassId);
        EXPECT_EQ(browser.plugin().lockServer(true), QX_S_OK);
        // While the server is locked, DllCanUnloadNow answers S_FALSE; after unlocking it answers
        // S_OK.
        EXPECT_EQ(browser.plugin().dllCanUnloadNow(), QX_S_FALSE);
        EXPECT_EQ(browser.plugin().lockServer(false), QX_S_OK);
        EXPECT_EQ(browser.plugin().dllCanUnloadNow(), QX_S_OK);
        // end releases the class object. The logged release is followed by DllCanUnloadNow, and
        // after that the plug-in is no longer started, so creating an instance throws logic_error.
        EXPECT_EQ(browser.plugin().end(), QX_S_OK);
        EXPECT_FALSE(browser.plugin().started());
        EXPECT_THROW(browser.createInstance(fixtureMimeType), std::logic_error);
    }
    EXPECT_THAT(log.linesStartingWith(entries),
        ElementsAre("DllGetClassObject", "addRef", "lockServer 1", "DllCanUnloadNow", "lockServer 0",
            "DllCanUnloadNow", "release", "DllCanUnloadNow"));
    std::filesystem::remove(log.path);
    {
        Browser browser(fixturePath, Route::fireWyrm);
        // Calls Finit before Init. Destroying the browser then calls Finit again, which gives the
        // four logged lines.
        EXPECT_EQ(browser.plugin().fireWyrmFinit(), 0);
        EXPECT_EQ(browser.plugin().fireWyrmInit(), 0);
    }
    EXPECT_THAT(log.linesStartingWith(entries),
        ElementsAre("FireWyrm_Init", "FireWyrm_Finit", "FireWyrm_Init", "FireWyrm_Finit"));
    // Across all three routes, nothing may have been logged as done off the host thread.
    EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("off the host thread"))));
}

} // namespace

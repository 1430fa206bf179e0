// The plug-in core's own hooks: window events, windowless, and the worker
// threads it keeps until shutdown.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quellix.h"

namespace {

using quellix_plugin::quellix;

class OtherEvent : public FB::PluginEvent {};
class OtherSource : public FB::PluginEventSource {};

TEST(QuellixTest, EveryEventIsReportedAsNotHandled) {
    const auto core = std::make_shared<quellix>();
    FB::PluginWindow window;
    OtherSource other;
    FB::MouseDownEvent mouseDown;
    FB::MouseUpEvent mouseUp;
    FB::MouseMoveEvent mouseMove;
    FB::AttachedEvent attached;
    FB::DetachedEvent detached;
    OtherEvent unknown;
    for (FB::PluginEvent* event : std::vector<FB::PluginEvent*>{&mouseDown, &mouseUp, &mouseMove, &attached,
             &detached, &unknown}) {
        EXPECT_FALSE(core->dispatchPluginEvent(event, &window));
        EXPECT_FALSE(core->dispatchPluginEvent(event, &other));
    }
}

TEST(QuellixTest, NeverWindowlessWhateverThePageAsks) {
    const auto core = std::make_shared<quellix>();
    core->setParameters({{"windowless", FB::variant(true)}});
    EXPECT_FALSE(core->wantsWindowless());
}

TEST(QuellixTest, ShutdownWaitsForEveryWorkerAndRefusesLaterOnes) {
    const auto core = std::make_shared<quellix>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
        core->startWorkerThread([released, &finished] {
            released.wait();
            ++finished;
        });
    }
    auto shutdown = std::async(std::launch::async, [core] { core->onShutdown(); });
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    shutdown.get();
    EXPECT_EQ(finished, 3);

    bool ran = false;
    EXPECT_THROW(core->startWorkerThread([&ran] { ran = true; }), std::exception);
    core->onShutdown(); // a second shutdown has nothing left to wait for
    EXPECT_FALSE(ran);
}

TEST(QuellixTest, ShutdownWithoutCallsReturnsAtOnce) {
    const auto core = std::make_shared<quellix>();
    core->onShutdown();
}

} // namespace

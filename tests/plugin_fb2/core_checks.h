#pragma once

// Checks of what the plug-in cores and the factory of both builds do alike,
// driven directly. Each build's test folder compiles them against its own
// core: the include path decides which quellix.h this is.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_dir.h"
#include "plugin_factory.h"
#include "quellix.h"

namespace qxtest {

using quellix_plugin::quellix;

// Long enough for a thread that should wait to show that it does not.
const auto notYet = std::chrono::milliseconds(100);

// Work for a worker thread that runs until the test releases it.
class HeldWork {
public:
    // The thread function to start.
    auto body() {
        return [this] {
            released.wait();
            finished = true;
        };
    }
    void release() { releaser.set_value(); }
    bool hasFinished() const { return finished; }

private:
    std::promise<void> releaser;
    std::shared_future<void> released = releaser.get_future().share();
    std::atomic<bool> finished{false};
};

class OtherEvent : public FB::PluginEvent {};
class OtherSource : public FB::PluginEventSource {};

// Every event is reported as not handled, from the plug-in window or from
// elsewhere; the core never asks to be windowless, whatever the page says.
inline void expectNoEventHandledAndNeverWindowless() {
    const auto core = FB::make_shared<quellix>();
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
    core->setParameters({{"windowless", FB::variant(true)}});
    EXPECT_FALSE(core->wantsWindowless());
}

// One factory in the process; a new core for every instance, whatever its
// MIME type, the empty one included.
inline void expectOneFactoryAndANewCoreForEveryMimeType(const char* mimeType) {
    const FB::FactoryBasePtr factory = pluginFactoryInstance();
    EXPECT_EQ(pluginFactoryInstance(), factory);
    const FB::PluginCorePtr own = factory->makePluginCore(mimeType);
    const FB::PluginCorePtr unknown = factory->makePluginCore("application/x-unknown");
    const FB::PluginCorePtr empty = factory->makePluginCore("");
    const FB::PluginCorePtr again = factory->makePluginCore(mimeType);
    for (const FB::PluginCorePtr& core : {own, unknown, empty, again}) {
        EXPECT_NE(FB::dynamic_pointer_cast<quellix>(core), nullptr);
    }
    EXPECT_NE(own.get(), unknown.get());
    EXPECT_NE(unknown.get(), empty.get());
    EXPECT_NE(own.get(), again.get());
}

// A core whose last reference goes on one of its own worker threads waits
// there for its other workers, and lets that one run on to its end.
inline void expectACoreDroppedOnItsWorkerWaitsForTheOthers() {
    auto core = FB::make_shared<quellix>();
    HeldWork other;
    core->startWorkerThread(other.body());
    std::promise<void> drop;
    const auto dropped = std::make_shared<std::promise<void>>();
    std::future<void> coreGone = dropped->get_future();
    core->startWorkerThread([kept = core, dropSignal = drop.get_future().share(), dropped]() mutable {
        dropSignal.wait();
        kept.reset(); // the last reference
        dropped->set_value();
    });
    core.reset();

    drop.set_value();
    EXPECT_EQ(coreGone.wait_for(notYet), std::future_status::timeout);
    other.release();
    ASSERT_EQ(coreGone.wait_for(qxhost::defaultTimeout), std::future_status::ready);
    EXPECT_TRUE(other.hasFinished());
}

} // namespace qxtest

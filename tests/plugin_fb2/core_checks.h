#pragma once

// Checks of what the plug-in cores and the factory of both builds do alike,
// driven directly. Each build's test folder compiles them against its own
// core: the include path decides which quellix.h this is.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_dir.h"
#include "plugin_factory.h"
#include "process_usage.h"
#include "quellix.h"

namespace qxtest {

using quellix_plugin::quellix;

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

// The tail of a worker thread: what still runs on it after its call has
// returned and the worker has noted itself done. A thread-local object's
// destructor runs there; this one says that it has been reached and, when
// the tail is held, waits there until the test lets it go.
class WorkerTail {
public:
    explicit WorkerTail(bool held = false) {
        if (!held) {
            letGo();
        }
    }

    // The thread function to start: it leaves the thread-local object behind.
    auto body() {
        return [this] {
            thread_local Exit exit;
            exit.tail = this;
        };
    }
    // False when the tail has not been reached in time.
    bool waitUntilReached() const {
        return reachedSignal.wait_for(qxhost::defaultTimeout) == std::future_status::ready;
    }
    void letGo() { goSignal.set_value(); }

private:
    struct Exit {
        WorkerTail* tail = nullptr;
        ~Exit() {
            if (tail != nullptr) {
                tail->reached.set_value();
                tail->go.wait();
            }
        }
    };

    std::promise<void> reached;
    std::future<void> reachedSignal = reached.get_future();
    std::promise<void> goSignal;
    std::shared_future<void> go = goSignal.get_future().share();
};

// What must wait for a finished worker's tail: the core's next start, or its
// shutdown.
enum class TailWaiter { nextStart, shutdown };

inline const std::vector<TailWaiter> tailWaiters = {TailWaiter::nextStart, TailWaiter::shutdown};

inline std::string tailWaiterName(const ::testing::TestParamInfo<TailWaiter>& info) {
    return info.param == TailWaiter::nextStart ? "TheNextStart" : "TheShutdown";
}

inline void PrintTo(TailWaiter waiter, std::ostream* out) {
    *out << (waiter == TailWaiter::nextStart ? "the next start" : "the shutdown");
}

// A worker noted as finished still runs its tail: the next start, or the
// shutdown, made from another thread returns only once the tail has ended,
// so no code of the library runs after the host has been told it is done.
// The tail is let go once that thread has returned or sleeps (in the join),
// so the order holds whatever the timing.
inline void expectAFinishedWorkersTailIsWaitedFor(TailWaiter waiter) {
    const auto core = FB::make_shared<quellix>();
    WorkerTail tail(true);
    core->startWorkerThread(tail.body());
    const bool reached = tail.waitUntilReached();
    if (!reached) {
        tail.letGo(); // so that the core's end does not wait for ever
    }
    ASSERT_TRUE(reached);

    std::atomic<pid_t> other{0};
    std::atomic<bool> returned{false};
    std::atomic<bool> letGo{false};
    bool returnedAfterLetGo = false;
    std::thread caller([&] {
        other = ::gettid();
        if (waiter == TailWaiter::nextStart) {
            core->startWorkerThread([] {});
        } else {
            core->onShutdown();
        }
        returnedAfterLetGo = letGo;
        returned = true;
    });
    const bool settled =
        eventually([&] { return returned || (other != 0 && threadIsAsleep(other)); });
    letGo = true;
    tail.letGo();
    caller.join();
    EXPECT_TRUE(settled);
    EXPECT_TRUE(returnedAfterLetGo) << "returned while the finished worker still ran";
    core->onShutdown();
}

// A core's workers as a page leaves them: some finished, some still running.
struct WorkerRecords {
    const char* name;
    std::size_t finished;
    std::size_t running;
};

inline const std::vector<WorkerRecords> workerRecords = {
    {"NoCall", 0, 0},
    {"OneFinishedCall", 1, 0},
    {"OneRunningCallAndOneFinished", 1, 1},
    {"ManyFinishedCalls", 100, 0},
};

inline void PrintTo(const WorkerRecords& records, std::ostream* out) {
    *out << records.name;
}

// Joined workers leave no record: the next start holds only the running
// calls and itself, and the shutdown nothing.
inline void expectJoinedWorkersLeaveNoRecord(const WorkerRecords& records) {
    const auto core = FB::make_shared<quellix>();
    std::vector<std::unique_ptr<HeldWork>> running;
    for (std::size_t i = 0; i < records.running; ++i) {
        running.push_back(std::make_unique<HeldWork>());
        core->startWorkerThread(running.back()->body());
    }
    std::vector<std::unique_ptr<WorkerTail>> finished;
    for (std::size_t i = 0; i < records.finished; ++i) {
        finished.push_back(std::make_unique<WorkerTail>());
        core->startWorkerThread(finished.back()->body());
    }
    // A worker whose tail has been reached has noted itself done.
    for (const auto& tail : finished) {
        EXPECT_TRUE(tail->waitUntilReached());
    }

    WorkerTail next;
    core->startWorkerThread(next.body());
    EXPECT_EQ(core->workerCount(), records.running + 1);

    for (const auto& work : running) {
        work->release();
    }
    core->onShutdown();
    EXPECT_EQ(core->workerCount(), 0u);
}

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

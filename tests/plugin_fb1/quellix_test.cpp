// The plug-in core's hooks and its worker threads: interrupted, then
// joined, at shutdown; none started afterwards; none left running when the
// core goes, wherever it goes.

#include <atomic>
#include <chrono>
#include <future>

#include <boost/make_shared.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "core_checks.h"
#include "quellix.h"

namespace {

using quellix_plugin::quellix;

using qxtest::notYet;

// A worker that waits where the thread library can interrupt it, and one
// that waits where it cannot (as a token operation does).
struct Workers {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> interrupted{false};
    std::atomic<bool> finished{false};

    void start(quellix& core) {
        core.startWorkerThread([this] {
            boost::mutex mutex;
            boost::condition_variable never;
            boost::unique_lock<boost::mutex> lock(mutex);
            try {
                for (;;) {
                    never.wait(lock);
                }
            } catch (const boost::thread_interrupted&) {
                interrupted = true;
            }
        });
        core.startWorkerThread([this] {
            released.wait();
            finished = true;
        });
    }
};

TEST(CallbackQuellixTest, EveryEventIsReportedAsNotHandledAndTheCoreIsNeverWindowless) {
    qxtest::expectNoEventHandledAndNeverWindowless();
}

TEST(CallbackQuellixTest, ShutdownInterruptsEveryWorkerThenWaitsForEach) {
    const auto core = boost::make_shared<quellix>();
    Workers workers;
    workers.start(*core);

    auto shutdown = std::async(std::launch::async, [core] { core->onShutdown(); });
    EXPECT_EQ(shutdown.wait_for(notYet), std::future_status::timeout);
    workers.release.set_value();
    shutdown.get();
    EXPECT_TRUE(workers.interrupted);
    EXPECT_TRUE(workers.finished);
}

TEST(CallbackQuellixTest, ShutdownReturnsAtOnceWithoutWorkersOrTheSecondTimeAndStartsNoneAfterwards) {
    const auto core = boost::make_shared<quellix>();
    core->onShutdown();
    core->onShutdown();

    std::atomic<bool> ran{false};
    EXPECT_THROW(core->startWorkerThread([&ran] { ran = true; }), std::exception);
    core->onShutdown();
    EXPECT_FALSE(ran);
}

TEST(CallbackQuellixTest, ACoreDroppedWithoutShutdownStillWaitsForItsWorkers) {
    auto core = boost::make_shared<quellix>();
    Workers workers;
    workers.start(*core);

    auto drop = std::async(std::launch::async, [&core] { core.reset(); });
    EXPECT_EQ(drop.wait_for(notYet), std::future_status::timeout);
    workers.release.set_value();
    drop.get();
    EXPECT_TRUE(workers.interrupted);
    EXPECT_TRUE(workers.finished);
}

TEST(CallbackQuellixTest, ACoreDroppedOnItsOwnWorkerWaitsThereForTheOthers) {
    qxtest::expectACoreDroppedOnItsWorkerWaitsForTheOthers();
}

// A finished worker's tail is waited for by the next start and by the
// shutdown, each made from a thread of its own.
class FinishedWorkerTail : public ::testing::TestWithParam<qxtest::TailWaiter> {};

TEST_P(FinishedWorkerTail, IsWaitedForBy) {
    qxtest::expectAFinishedWorkersTailIsWaitedFor(GetParam());
}

INSTANTIATE_TEST_SUITE_P(CallbackQuellixTest, FinishedWorkerTail, ::testing::ValuesIn(qxtest::tailWaiters),
    qxtest::tailWaiterName);

class JoinedWorkers : public ::testing::TestWithParam<qxtest::WorkerRecords> {};

TEST_P(JoinedWorkers, LeaveNoRecord) {
    qxtest::expectJoinedWorkersLeaveNoRecord(GetParam());
}

INSTANTIATE_TEST_SUITE_P(CallbackQuellixTest, JoinedWorkers, ::testing::ValuesIn(qxtest::workerRecords),
    [](const ::testing::TestParamInfo<qxtest::WorkerRecords>& info) { return info.param.name; });

} // namespace

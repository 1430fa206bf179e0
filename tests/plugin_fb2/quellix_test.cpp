// The plug-in core's own hooks: window events, windowless, and the worker
// threads it keeps until they have finished or the instance shuts down.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "core_checks.h"
#include "quellix.h"

namespace {

using qxtest::HeldWork;
using qxtest::notYet;
using quellix_plugin::quellix;

TEST(QuellixTest, EveryEventIsReportedAsNotHandledAndTheCoreIsNeverWindowless) {
    qxtest::expectNoEventHandledAndNeverWindowless();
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
    EXPECT_EQ(shutdown.wait_for(notYet), std::future_status::timeout);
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

// A thread still joinable when its object goes would end the process.
TEST(QuellixTest, ACoreDroppedWithoutShutdownJoinsItsFinishedWorkerAndWaitsForItsRunningOne) {
    auto core = std::make_shared<quellix>();
    HeldWork finished;
    HeldWork running;
    core->startWorkerThread(finished.body());
    core->startWorkerThread(running.body());
    finished.release();
    ASSERT_TRUE(qxtest::eventually([&finished] { return finished.hasFinished(); }));

    auto drop = std::async(std::launch::async, [&core] { core.reset(); });
    EXPECT_EQ(drop.wait_for(notYet), std::future_status::timeout);
    running.release();
    drop.get();
    EXPECT_TRUE(running.hasFinished());
}

TEST(QuellixTest, ACoreDroppedOnItsOwnWorkerWaitsThereForTheOthers) {
    qxtest::expectACoreDroppedOnItsWorkerWaitsForTheOthers();
}

// A finished worker's tail is waited for by the next start and by the
// shutdown, each made from a thread of its own.
class FinishedWorkerTail : public ::testing::TestWithParam<qxtest::TailWaiter> {};

TEST_P(FinishedWorkerTail, IsWaitedForBy) {
    qxtest::expectAFinishedWorkersTailIsWaitedFor(GetParam());
}

INSTANTIATE_TEST_SUITE_P(QuellixTest, FinishedWorkerTail, ::testing::ValuesIn(qxtest::tailWaiters),
    qxtest::tailWaiterName);

class JoinedWorkers : public ::testing::TestWithParam<qxtest::WorkerRecords> {};

TEST_P(JoinedWorkers, LeaveNoRecord) {
    qxtest::expectJoinedWorkersLeaveNoRecord(GetParam());
}

INSTANTIATE_TEST_SUITE_P(QuellixTest, JoinedWorkers, ::testing::ValuesIn(qxtest::workerRecords),
    [](const ::testing::TestParamInfo<qxtest::WorkerRecords>& info) { return info.param.name; });

} // namespace

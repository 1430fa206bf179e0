// The host thread: tasks from any thread run in order on it, calls carry
// their result or exception back, and stopping runs what was queued.

#include "host_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

namespace {

using qxhost::HostThread;

TEST(HostThreadTest, TasksFromSeveralThreadsRunInTheirOrderOnTheHostThread) {
    HostThread host;
    const std::thread::id hostId = host.call([] { return std::this_thread::get_id(); });
    std::map<int, std::vector<int>> seen; // touched on the host thread only
    bool allOnHost = true;
    std::vector<std::thread> posters;
    for (int poster = 0; poster < 4; ++poster) {
        posters.emplace_back([&, poster] {
            for (int task = 0; task < 200; ++task) {
                ASSERT_TRUE(host.post([&, poster, task] {
                    seen[poster].push_back(task);
                    allOnHost = allOnHost && std::this_thread::get_id() == hostId;
                }));
            }
        });
    }
    for (std::thread& poster : posters) {
        poster.join();
    }
    host.call([] {});
    for (int poster = 0; poster < 4; ++poster) {
        ASSERT_EQ(seen[poster].size(), 200u);
        EXPECT_TRUE(std::is_sorted(seen[poster].begin(), seen[poster].end()));
    }
    EXPECT_TRUE(allOnHost);
}

TEST(HostThreadTest, CallsCarryTheirResultOrExceptionBack) {
    HostThread host;
    EXPECT_EQ(host.call([] { return 42; }), 42);
    EXPECT_THROW(host.call([]() -> int { throw std::invalid_argument("refused"); }), std::invalid_argument);
    // From the host thread itself a call runs at once instead of waiting on
    // its own queue.
    EXPECT_EQ(host.call([&] { return host.call([] { return 7; }); }), 7);
}

TEST(HostThreadTest, StoppingRunsWhatWasQueuedAndRefusesMore) {
    HostThread host;
    int ran = 0; // touched on the host thread, read after the join
    for (int task = 0; task < 100; ++task) {
        host.post([&] { ++ran; });
    }
    host.stop();
    EXPECT_EQ(ran, 100);
    EXPECT_FALSE(host.post([] {}));
    EXPECT_THROW(host.call([] { return 0; }), std::runtime_error);
}

} // namespace

// The reader's backlog: a message is counted in only once there is room for
// it, so a long one waits alone.

#include "input_backlog.h"
#include "message_frames.h"
#include "page.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

using qxhost::InputBacklog;

TEST(InputBacklogTest, AMessageIsCountedInOnlyOnceThereIsRoomForIt) {
    constexpr size_t full = InputBacklog::maxBytes;
    const std::vector<size_t> placesTaken(InputBacklog::maxMessages - 1, 1);
    const std::vector<size_t> placesFull(InputBacklog::maxMessages, 0);
    const struct {
        const char* what;
        std::vector<size_t> waiting; // counted in first, in this order
        size_t next;
        bool room;
    } cases[] = {
        {"nothing waits: any message", {}, qxhost::longestMessageToHost, true},
        {"the bytes reach the limit", {full - 10}, 10, true},
        {"the bytes pass the limit by one", {full - 10}, 11, false},
        {"a long message waits for a short one", {1}, full + 1, false},
        {"nothing joins a long message", {full + 1}, 0, false},
        {"the last place", placesTaken, 1, true},
        {"every place is taken", placesFull, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Shared with the reader, which a faulty backlog may never let go.
        const auto backlog = std::make_shared<InputBacklog>();
        for (const size_t bytes : c.waiting) {
            backlog->add(bytes);
        }
        std::promise<void> counted;
        std::future<void> done = counted.get_future();
        std::thread reader([backlog, next = c.next, counted = std::move(counted)]() mutable {
            backlog->add(next);
            counted.set_value();
        });
        const auto countedWithin = [&](auto time) { return done.wait_for(time) == std::future_status::ready; };
        if (!c.room) {
            EXPECT_FALSE(countedWithin(std::chrono::milliseconds(100)));
            // The first waiting message answered makes the room.
            backlog->remove(c.waiting.front());
        }
        if (countedWithin(qxhost::defaultTimeout)) {
            reader.join();
        } else {
            ADD_FAILURE() << "never counted in";
            reader.detach();
        }
    }
}

} // namespace

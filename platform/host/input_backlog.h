#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qxhost {

// The peer's messages that the reader has taken and the host thread has not
// yet answered. The reader takes the next message only while there is room,
// so a peer that writes and never reads meets a full pipe instead of a host
// that grows: the host holds at most maxBytes plus one message.
class InputBacklog {
public:
    static constexpr size_t maxBytes = 4 * 1024 * 1024;
    static constexpr size_t maxMessages = 256;

    // The reader: waits until it may take another message.
    void waitForRoom();
    // The reader: a message of this many bytes waits for the host thread.
    void add(size_t bytes);
    // The host thread: a message it was given has been answered.
    void remove(size_t bytes);

private:
    std::mutex mutex;
    std::condition_variable drained;
    size_t waitingBytes = 0;
    size_t waitingMessages = 0;
};

} // namespace qxhost

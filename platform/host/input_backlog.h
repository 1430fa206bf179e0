#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qxhost {

// The peer's messages that the reader has taken and the host thread has not
// yet answered. The reader takes a message's body only once there is room
// for it, so a peer that writes and never reads meets a full pipe instead of
// a host that grows: the host holds at most maxBytes of waiting messages, or
// one longer message that waits alone.
class InputBacklog {
public:
    static constexpr size_t maxBytes = 4 * 1024 * 1024;
    static constexpr size_t maxMessages = 256;

    // The reader: waits for room for a message of this many bytes, then
    // counts it as waiting. There is room when nothing waits, or when the
    // waiting bytes with this message's stay within maxBytes and fewer than
    // maxMessages wait.
    void add(size_t bytes);
    // The host thread: a message that add counted has been answered.
    void remove(size_t bytes);

private:
    std::mutex mutex;
    std::condition_variable drained;
    size_t waitingBytes = 0;
    size_t waitingMessages = 0;
};

} // namespace qxhost

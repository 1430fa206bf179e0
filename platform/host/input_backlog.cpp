/*
 * Counts waiting messages under one mutex; add blocks on drained until remove frees room, and any
 * message fits when nothing else waits.
 */
#include "input_backlog.h"

namespace qxhost {

void InputBacklog::add(size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex);
    drained.wait(lock, [this, bytes] {
        return waitingMessages == 0 || (waitingBytes + bytes <= maxBytes && waitingMessages < maxMessages);
    });
    waitingBytes += bytes;
    ++waitingMessages;
}

void InputBacklog::remove(size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        waitingBytes -= bytes;
        --waitingMessages;
    }
    drained.notify_one();
}

} // namespace qxhost

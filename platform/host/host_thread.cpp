/*
 * Starts one thread that runs queued tasks until the queue closes; stop closes the queue and joins
 * the thread.
 */
#include "host_thread.h"

namespace qxhost {

HostThread::HostThread() : thread([this] {
    while (queue.runOne()) {
    }
}) {
    id = thread.get_id();
}

HostThread::~HostThread() {
    stop();
}

void HostThread::stop() {
    queue.close();
    if (thread.joinable()) {
        thread.join();
    }
}

} // namespace qxhost

#include "quellix.h"

#include <stdexcept>

namespace quellix_plugin {

quellix::quellix() = default;

quellix::~quellix() {
    rootObject.reset();
    if (host) {
        host->freeRetainedObjects();
    }
    // After a shutdown there is nothing left to join. Without one, the
    // workers are waited for all the same (unless this runs on one of them):
    // none may run on while the library is unloaded.
    if (!workerThreads.is_this_thread_in()) {
        interruptAndJoinWorkers();
    }
}

void quellix::startWorkerThread(boost::function<void()> threadFunction) {
    const std::lock_guard<std::mutex> lock(startMutex);
    if (shutDown) {
        throw std::runtime_error("The plugin has shut down");
    }
    workerThreads.create_thread(threadFunction);
}

void quellix::onShutdown() {
    {
        const std::lock_guard<std::mutex> lock(startMutex);
        shutDown = true;
    }
    interruptAndJoinWorkers();
}

// The work the threads carry waits at no interruption point, so the join
// waits for every operation to end, a PIN dialog included.
void quellix::interruptAndJoinWorkers() {
    workerThreads.interrupt_all();
    workerThreads.join_all();
}

} // namespace quellix_plugin

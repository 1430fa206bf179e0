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
    // workers are waited for all the same, but for the one this may run on:
    // none may run on while the library is unloaded.
    releaseCurrentWorker();
    interruptAndJoinWorkers();
}

void quellix::startWorkerThread(boost::function<void()> threadFunction) {
    const std::lock_guard<std::mutex> lock(startMutex);
    if (shutDown) {
        throw std::runtime_error("The plugin has shut down");
    }
    joinFinishedWorkers();
    // The thread object is in the group before its thread starts: the
    // thread names it when it is done.
    std::unique_ptr<boost::thread> worker(new boost::thread);
    workerThreads.add_thread(worker.get());
    try {
        *worker = boost::thread(Worker(threadFunction, worker.get(), finishedWorkers));
    } catch (...) {
        workerThreads.remove_thread(worker.get());
        throw;
    }
    worker.release(); // the group's now
}

std::size_t quellix::workerCount() const {
    return workerThreads.size();
}

void quellix::joinFinishedWorkers() {
    for (boost::thread* finished : finishedWorkers->take()) {
        workerThreads.remove_thread(finished);
        const std::unique_ptr<boost::thread> worker(finished);
        if (worker->joinable()) {
            worker->join();
        }
    }
}

void quellix::releaseCurrentWorker() {
    boost::thread* const current = Worker::current();
    if (current != nullptr && workerThreads.is_thread_in(current)) {
        workerThreads.remove_thread(current);
        current->detach();
        delete current;
    }
}

void quellix::onShutdown() {
    {
        const std::lock_guard<std::mutex> lock(startMutex);
        shutDown = true;
    }
    interruptAndJoinWorkers();
    // Every thread has ended, each noted as done: their records go.
    const std::lock_guard<std::mutex> lock(startMutex);
    joinFinishedWorkers();
}

// The work the threads carry waits at no interruption point, so the join
// waits for every operation to end, a PIN dialog included.
void quellix::interruptAndJoinWorkers() {
    workerThreads.interrupt_all();
    workerThreads.join_all();
}

} // namespace quellix_plugin

#include "quellix.h"

#include <stdexcept>

namespace quellix_plugin {

quellix::quellix() = default;

quellix::~quellix() {
    rootObject.reset();
    if (host) {
        host->freeRetainedObjects();
    }
    // Shutdown has joined every thread. A core dropped without a shutdown
    // must still not end the process: wait for its threads, and let go of
    // the one this runs on, if any.
    for (std::thread& worker : workerThreads) {
        if (worker.joinable()) {
            if (&worker == Worker::current()) {
                worker.detach();
            } else {
                worker.join();
            }
        }
    }
}

void quellix::startWorkerThread(const std::function<void()>& threadFunction) {
    const std::lock_guard<std::mutex> lock(workersMutex);
    if (shutDown) {
        throw std::runtime_error("The plugin has shut down");
    }
    joinFinishedWorkers();
    // The thread's place in the list comes first: the thread names it when
    // it is done.
    std::thread& worker = workerThreads.emplace_back();
    try {
        worker = std::thread(Worker(threadFunction, &worker, finishedWorkers));
    } catch (...) {
        workerThreads.pop_back();
        throw;
    }
}

void quellix::joinFinishedWorkers() {
    for (std::thread* finished : finishedWorkers->take()) {
        finished->join();
        workerThreads.remove_if([finished](const std::thread& worker) { return &worker == finished; });
    }
}

std::size_t quellix::workerCount() {
    const std::lock_guard<std::mutex> lock(workersMutex);
    return workerThreads.size();
}

void quellix::onShutdown() {
    const std::lock_guard<std::mutex> lock(workersMutex);
    shutDown = true;
    for (std::thread& worker : workerThreads) {
        if (worker.joinable()) {
            worker.join();
        }
    }
    workerThreads.clear();
    // Each joined thread noted itself done; the notes name records now gone.
    finishedWorkers->take();
}

} // namespace quellix_plugin

#pragma once

// What a plug-in core needs to forget its finished worker threads, in both
// builds: each thread notes itself as done as its last act, and the core
// joins and drops the noted ones when it next starts a thread. So an
// instance holds only its running calls, however many it has served.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quellix_plugin {

// The worker threads that have finished their call, by their thread
// objects. The core and its threads share it: the thread on which the core
// is destroyed outlives the core.
template <typename Thread>
class FinishedWorkers {
public:
    // A thread that cannot be noted stays recorded until shutdown.
    void note(Thread* worker) noexcept {
        try {
            const std::lock_guard<std::mutex> lock(mutex);
            finished.push_back(worker);
        } catch (...) {
        }
    }

    // The threads noted so far; the notes are cleared.
    std::vector<Thread*> take() {
        std::vector<Thread*> taken;
        const std::lock_guard<std::mutex> lock(mutex);
        taken.swap(finished);
        return taken;
    }

private:
    std::mutex mutex;
    std::vector<Thread*> finished;
};

// The body of one worker thread: the call's thread function, let go of as
// soon as it has run (it holds the scripting object and the page's objects
// of the call), then the note that the thread is done.
template <typename Thread, typename Function>
class WorkerBody {
public:
    WorkerBody(const Function& threadFunction, Thread* worker, std::shared_ptr<FinishedWorkers<Thread>> finished)
        : threadFunction(threadFunction), worker(worker), finished(std::move(finished)) {}

    void operator()() {
        running = worker;
        threadFunction();
        threadFunction = Function();
        finished->note(worker);
    }

    // The thread object of the worker this runs on; null off worker threads.
    static Thread* current() { return running; }

private:
    static thread_local Thread* running;

    Function threadFunction;
    Thread* worker;
    std::shared_ptr<FinishedWorkers<Thread>> finished;
};

template <typename Thread, typename Function>
thread_local Thread* WorkerBody<Thread, Function>::running = nullptr;

} // namespace quellix_plugin

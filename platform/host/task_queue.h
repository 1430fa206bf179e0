#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace qxhost {

// The host thread's tasks: posted from any thread, run in order by the one
// thread that runs the queue.
class TaskQueue {
public:
    using Task = std::function<void()>;

    // False once the queue is closed: the task is not queued.
    bool post(Task task);
    // Waits for the next task and runs it; false when the queue is closed
    // and nothing is left to run.
    bool runOne();
    // Runs the tasks queued so far, and those they queue, without waiting.
    void runPending();
    // Takes no more tasks; those already queued still run.
    void close();

private:
    // The next task, waiting for one when wait is set; empty when none.
    Task next(bool wait);

    std::mutex mutex;
    std::condition_variable posted;
    std::deque<Task> tasks;
    bool closed = false;
};

} // namespace qxhost

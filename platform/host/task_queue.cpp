/*
 * A deque guarded by a mutex. post appends a task and wakes one waiter. next pops under the lock,
 * so each task runs without the lock held and may post more.
 */
#include "task_queue.h"

namespace qxhost {

bool TaskQueue::post(Task task) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            return false;
        }
        tasks.push_back(std::move(task));
    }
    posted.notify_one();
    return true;
}

bool TaskQueue::runOne() {
    Task task = next(true);
    if (!task) {
        return false;
    }
    // Runs without the lock held, so the task may post to this queue.
    task();
    return true;
}

void TaskQueue::runPending() {
    while (Task task = next(false)) {
        task();
    }
}

void TaskQueue::close() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    posted.notify_all();
}

TaskQueue::Task TaskQueue::next(bool wait) {
    std::unique_lock<std::mutex> lock(mutex);
    if (wait) {
        // Closing also ends the wait; an empty queue then makes runOne return false.
        posted.wait(lock, [this] { return closed || !tasks.empty(); });
    }
    if (tasks.empty()) {
        return {};
    }
    Task task = std::move(tasks.front());
    tasks.pop_front();
    return task;
}

} // namespace qxhost

#pragma once

#include "task_queue.h"

#include <future>
#include <stdexcept>
#include <thread>

namespace qxhost {

// The browser's main thread: runs posted tasks in order until stopped.
class HostThread {
public:
    HostThread();
    ~HostThread();
    HostThread(const HostThread&) = delete;
    HostThread& operator=(const HostThread&) = delete;

    // Any thread; false once stopped.
    bool post(TaskQueue::Task task) { return queue.post(std::move(task)); }
    bool isCurrent() const { return std::this_thread::get_id() == id; }

    // Runs call on the host thread and returns its result, or throws its
    // exception; on the host thread itself it runs at once.
    template <class Call>
    auto call(Call call) -> decltype(call()) {
        if (isCurrent()) {
            return call();
        }
        std::packaged_task<decltype(call())()> task(std::move(call));
        auto result = task.get_future();
        if (!post([&task] { task(); })) {
            throw std::runtime_error("the host thread runs no more tasks");
        }
        return result.get();
    }

    // Takes no more tasks, runs those already queued, and ends the thread.
    void stop();

private:
    TaskQueue queue;
    std::thread thread;
    std::thread::id id;
};

} // namespace qxhost

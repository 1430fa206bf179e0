#pragma once

// A host for tests that drive the plug-in's objects directly: the tasks the
// kit posts wait until the test runs them, on the test's thread, and the
// calls of page functions and the settlements of promises are recorded. A
// host that is gone takes no task.

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "browser_host.h"
#include "js_object.h"
#include "plugin_interface.h"
#include "text_rule.h"

namespace qxtest {

struct PageCall {
    QxHandle function;
    std::string member;
    std::string arguments; // JSON array

    bool operator==(const PageCall& other) const {
        return function == other.function && member == other.member && arguments == other.arguments;
    }
};

struct Settlement {
    bool resolved;
    std::string value; // JSON

    bool operator==(const Settlement& other) const { return resolved == other.resolved && value == other.value; }
};

class RecordingHost {
public:
    // The rule is what the host's route takes as text.
    explicit RecordingHost(bool gone = false, FB::kit::TextRule rule = FB::kit::TextRule::bytesAsTheyAre)
        : gone(gone), rule(rule) {}
    // What is still queued runs now: the kit's tasks own memory.
    ~RecordingHost() { runTasks(); }
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    // The host as the kit sees it.
    FB::BrowserHostPtr browserHost() {
        if (!host) {
            host = FB::make_shared<FB::BrowserHost>(functions(), rule);
        }
        return host;
    }

    // A page function with this handle.
    FB::JSObjectPtr pageFunction(QxHandle handle) { return FB::make_shared<FB::JSObject>(browserHost(), handle); }

    // Runs the queued tasks and returns every page-function call so far.
    std::vector<PageCall> runTasks() {
        std::vector<std::pair<void (*)(void*), void*>> queued;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            queued.swap(tasks);
        }
        for (const auto& [task, data] : queued) {
            task(data);
        }
        const std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    // The settlements so far; run the tasks first.
    std::vector<Settlement> settlements() const {
        const std::lock_guard<std::mutex> lock(mutex);
        return settled;
    }

    // How many tasks have been posted so far.
    int posted() const {
        const std::lock_guard<std::mutex> lock(mutex);
        return postedCount;
    }

private:
    QxHostFunctions functions() {
        QxHostFunctions table{};
        table.size = sizeof table;
        table.context = this;
        table.postTask = postTask;
        table.invokePageObject = invokePageObject;
        table.releasePageObject = [](void*, QxHandle) {};
        table.settlePromise = settlePromise;
        return table;
    }

    static int postTask(void* context, void (*task)(void*), void* data) {
        auto* self = static_cast<RecordingHost*>(context);
        const std::lock_guard<std::mutex> lock(self->mutex);
        if (self->gone) {
            return 1;
        }
        ++self->postedCount;
        self->tasks.emplace_back(task, data);
        return 0;
    }

    static void invokePageObject(void* context, QxHandle object, const char* member, const char* arguments) {
        auto* self = static_cast<RecordingHost*>(context);
        const std::lock_guard<std::mutex> lock(self->mutex);
        self->calls.push_back(PageCall{object, member, arguments});
    }

    static void settlePromise(void* context, QxHandle, int resolved, const char* value) {
        auto* self = static_cast<RecordingHost*>(context);
        const std::lock_guard<std::mutex> lock(self->mutex);
        self->settled.push_back(Settlement{resolved != 0, value});
    }

    const bool gone;
    const FB::kit::TextRule rule;
    FB::BrowserHostPtr host;
    mutable std::mutex mutex;
    std::vector<std::pair<void (*)(void*), void*>> tasks;
    std::vector<PageCall> calls;
    std::vector<Settlement> settled;
    int postedCount = 0;
};

} // namespace qxtest

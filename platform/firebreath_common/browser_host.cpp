/*
 * Carries tasks to the host thread through postTask, each boxed on the heap so that a single
 * pointer crosses, and keeps the objects retained for the page under one mutex.
 */
#include "browser_host.h"

namespace FB {

namespace {

void runTask(void* data) {
    // Owning the box here frees it once the task has run.
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    (*task)();
}

} // namespace

BrowserHost::BrowserHost(const QxHostFunctions& functions, kit::TextRule textRule)
    : hostFunctions(functions), rule(textRule) {}

bool BrowserHost::ScheduleOnMainThread(std::function<void()> task) {
    auto queued = std::make_unique<std::function<void()>>(std::move(task));
    // A nonzero reply means the task was not queued, and the box is freed on return.
    if (hostFunctions.postTask(hostFunctions.context, runTask, queued.get()) != 0) {
        return false;
    }
    queued.release(); // runTask owns it now
    return true;
}

void BrowserHost::retainJSAPI(const JSAPIPtr& object) {
    const std::lock_guard<std::mutex> lock(mutex);
    retained.push_back(object);
}

void BrowserHost::freeRetainedObjects() {
    std::vector<JSAPIPtr> released; // destroyed after the lock is let go
    const std::lock_guard<std::mutex> lock(mutex);
    released.swap(retained);
}

} // namespace FB

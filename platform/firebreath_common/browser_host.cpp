#include "browser_host.h"

#include "kit_objects.h"

namespace FB {

namespace {

void runTask(void* data) {
    std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
    (*task)();
}

} // namespace

BrowserHost::BrowserHost(const QxHostFunctions& functions) : hostFunctions(functions) {}

bool BrowserHost::ScheduleOnMainThread(std::function<void()> task) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (shutDown) {
        return false;
    }
    auto queued = std::make_unique<std::function<void()>>(std::move(task));
    if (hostFunctions.postTask(hostFunctions.context, runTask, queued.get()) != 0) {
        return false;
    }
    queued.release(); // runTask owns it now
    return true;
}

void BrowserHost::freeRetainedObjects() {
    kit::objects().releaseAllOf(this);
}

void BrowserHost::shutdown() {
    const std::lock_guard<std::mutex> lock(mutex);
    shutDown = true;
}

bool BrowserHost::isShutDown() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return shutDown;
}

} // namespace FB

/*
 * Records the page side of the plug-in's calls back, for tests to inspect. addFunction gives page
 * functions handles from a counter, and noteReply registers each promise a successful reply hands
 * out. Every callback updates its record under one mutex and then wakes waiters on changed. Calls
 * made off the host thread, unknown handles, second settlements and malformed arguments go to the
 * fault list instead of failing. Tests read records through snapshot, the two wait functions and
 * faults.
 */
#include "page.h"

#include "json_values.h"

namespace qxhost {

bool Page::postTask(std::function<void()> task) {
    return host.post(std::move(task));
}

void Page::invokePageObject(QxHandle object, const std::string& member, const Json::Value& arguments) {
    checkHostThread("invokePageObject");
    // Only calls of the function itself with an array of arguments are accepted; calling a member
    // of a page function is a fault.
    if (!member.empty() || !arguments.isArray()) {
        fault("invokePageObject: page function " + std::to_string(object) + " called with member \"" + member +
            "\" and arguments " + writeJson(arguments));
        return;
    }
    // The record is copied out so that its body runs without the mutex held, leaving a body free
    // to call fault or addFunction, which take the same non-recursive mutex.
    std::shared_ptr<PageFunctionRecord> record;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = functions.find(object);
        if (found != functions.end()) {
            record = found->second;
        }
    }
    if (record == nullptr) {
        fault("invokePageObject: unknown page object " + std::to_string(object));
        return;
    }
    try {
        // The body never changes once the record is shared.
        if (record->body) {
            record->body(arguments);
        }
    } catch (const std::exception& error) {
        fault("page function " + std::to_string(object) + " threw: " + error.what());
    }
    // A call counts once its body has run, so that a test that waited for
    // it sees what the body did.
    {
        std::lock_guard<std::mutex> lock(mutex);
        record->calls.push_back(arguments);
    }
    changed.notify_all();
}

void Page::releasePageObject(QxHandle object) {
    checkHostThread("releasePageObject");
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = functions.find(object);
        if (found != functions.end()) {
            // A release only counts; the record stays, so the function can still be invoked
            // afterwards.
            ++found->second->releases;
            return;
        }
    }
    fault("releasePageObject: unknown page object " + std::to_string(object));
}

void Page::settlePromise(QxHandle promise, bool resolved, const Json::Value& value) {
    checkHostThread("settlePromise");
    std::string problem;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = promises.find(promise);
        if (found == promises.end()) {
            problem = "settlePromise: unknown promise ";
        } else if (found->second->settled) {
            problem = "settlePromise: a second settlement of promise ";
        } else {
            PromiseRecord& record = *found->second;
            record.settled = true;
            record.resolved = resolved;
            record.value = value;
            // A rejection whose message is not a string is still recorded as settled, and is also
            // reported as a fault.
            if (!resolved && !value.isString()) {
                problem = "settlePromise: a rejection message that is not text for promise ";
            }
        }
    }
    // fault takes the mutex itself, so it is called only after the lock above is released.
    if (!problem.empty()) {
        fault(problem + std::to_string(promise) + " (" + writeJson(value) + ")");
    }
    changed.notify_all();
}

void Page::fault(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex);
    faultList.push_back(message);
}

std::shared_ptr<const PageFunctionRecord> Page::addFunction(PageFunctionRecord::Body body) {
    auto record = std::make_shared<PageFunctionRecord>();
    record->body = std::move(body);
    std::lock_guard<std::mutex> lock(mutex);
    // Pre-increment makes the first handle 1, so 0 is never handed out.
    record->handle = ++lastFunction;
    functions[record->handle] = record;
    return record;
}

void Page::noteReply(const Reply& reply) {
    const std::optional<QxHandle> handle = taggedHandle(reply.value, promiseTag);
    // An error reply, or a value that is not exactly {"$promise": N}, registers nothing; a handle
    // seen again replaces its earlier record.
    if (reply.ok && handle) {
        auto record = std::make_shared<PromiseRecord>();
        record->handle = *handle;
        std::lock_guard<std::mutex> lock(mutex);
        promises[*handle] = record;
    }
}

std::shared_ptr<const PromiseRecord> Page::promise(const Reply& reply) const {
    const std::optional<QxHandle> handle = taggedHandle(reply.value, promiseTag);
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = reply.ok && handle ? promises.find(*handle) : promises.end();
    return found != promises.end() ? found->second : nullptr;
}

bool Page::waitUntilSettled(const PromiseRecord& promise, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    // settled is read under the same mutex that settlePromise writes it under, so a settlement
    // made before the wait starts is still seen.
    return changed.wait_for(lock, timeout, [&] { return promise.settled; });
}

bool Page::waitForCalls(const PageFunctionRecord& function, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return function.calls.size() >= count; });
}

std::vector<std::string> Page::faults() const {
    std::lock_guard<std::mutex> lock(mutex);
    return faultList;
}

void Page::checkHostThread(const char* function) {
    // Off-thread calls are recorded as faults but still carried out.
    if (!host.isCurrent()) {
        fault(std::string(function) + " called off the host thread");
    }
}

} // namespace qxhost

#pragma once

#include "host_callbacks.h"
#include "host_thread.h"
#include "plugin_table.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qxhost {

// How long a test waits for the plug-in by default: generous, since a
// sanitizer build runs many times slower.
constexpr std::chrono::seconds defaultTimeout{120};

// A function of the page as the library holds it, {"$pageObject": N}.
struct PageFunctionRecord {
    using Body = std::function<void(const Json::Value& arguments)>;

    QxHandle handle = 0;
    Body body;
    std::vector<Json::Value> calls; // the arguments of each call
    int releases = 0;
};

// A promise that a reply handed out, {"$promise": N}.
struct PromiseRecord {
    QxHandle handle = 0;
    bool settled = false;
    bool resolved = false;
    Json::Value value; // resolved: the value; rejected: the message
};

// The page's side of what the library calls back: its functions, its
// promises, and a record of every breach of the boundary's rules.
class Page : public HostCallbacks {
public:
    explicit Page(HostThread& host) : host(host) {}

    bool postTask(std::function<void()> task) override;
    void invokePageObject(QxHandle object, const std::string& member, const Json::Value& arguments) override;
    void releasePageObject(QxHandle object) override;
    void settlePromise(QxHandle promise, bool resolved, const Json::Value& value) override;
    void fault(const std::string& message) override;

    std::shared_ptr<const PageFunctionRecord> addFunction(PageFunctionRecord::Body body);
    // On the host thread, as the reply comes: the promise it hands out is
    // known before any settlement of it can run.
    void noteReply(const Reply& reply);
    // The record of the promise a reply handed out; null when none.
    std::shared_ptr<const PromiseRecord> promise(const Reply& reply) const;

    // Wait for a record to reach a state; false when the time ran out.
    bool waitUntilSettled(const PromiseRecord& promise, std::chrono::milliseconds timeout) const;
    bool waitForCalls(const PageFunctionRecord& function, size_t count, std::chrono::milliseconds timeout) const;
    // A copy of a record's fields, taken under the page's lock.
    template <class Record>
    Record snapshot(const Record& record) const {
        std::lock_guard<std::mutex> lock(mutex);
        return record;
    }
    std::vector<std::string> faults() const;

private:
    // Records a fault unless the library called on the host thread.
    void checkHostThread(const char* function);

    HostThread& host;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    QxHandle lastFunction = 0;
    std::map<QxHandle, std::shared_ptr<PageFunctionRecord>> functions;
    std::map<QxHandle, std::shared_ptr<PromiseRecord>> promises;
    std::vector<std::string> faultList;
};

} // namespace qxhost

/*
 * Holds the process's one table of plug-in instances and of objects retained for pages, behind one
 * mutex. Both maps draw handles from one counter, so a handle names at most one entry across them.
 * A retained entry counts the page's references to one object under one host; releaseAllOf drops a
 * host's entries whatever their counts.
 */
#include "kit_objects.h"

namespace FB::kit {

Objects& objects() {
    static Objects table;
    return table;
}

std::int64_t Objects::newHandle() {
    const std::lock_guard<std::mutex> lock(mutex);
    // The handle is reserved, but nothing is filed under it.
    return ++lastHandle;
}

std::int64_t Objects::addInstance(Instance instance) {
    const std::lock_guard<std::mutex> lock(mutex);
    const std::int64_t handle = ++lastHandle;
    instances.emplace(handle, std::move(instance));
    return handle;
}

Instance Objects::findInstance(std::int64_t handle) const {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = instances.find(handle);
    // An unknown handle gives a default Instance; a found one is returned by value, so it outlives
    // the lock.
    return found == instances.end() ? Instance() : found->second;
}

Instance Objects::takeInstance(std::int64_t handle) {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = instances.find(handle);
    if (found == instances.end()) {
        return Instance();
    }
    Instance instance = std::move(found->second);
    instances.erase(found);
    return instance;
}

std::vector<std::int64_t> Objects::instancesOf(const FrontEnd* frontEnd) const {
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::int64_t> handles;
    for (const auto& [handle, instance] : instances) {
        if (instance.frontEnd == frontEnd) {
            handles.push_back(handle);
        }
    }
    return handles;
}

std::int64_t Objects::retain(const JSAPIPtr& object, const BrowserHostPtr& host) {
    const std::lock_guard<std::mutex> lock(mutex);
    // Retaining the same object for the same host again reuses its handle and raises the count, so
    // each retain needs its own release; the scan is linear in the number of retained objects.
    for (auto& [handle, entry] : retained) {
        if (entry.object == object && entry.host == host) {
            ++entry.references;
            return handle;
        }
    }
    const std::int64_t handle = ++lastHandle;
    retained.emplace(handle, RetainedObject{object, host, 1});
    return handle;
}

RetainedObject Objects::findObject(std::int64_t handle) const {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = retained.find(handle);
    return found == retained.end() ? RetainedObject() : found->second;
}

void Objects::release(std::int64_t handle) {
    RetainedObject released; // destroyed after the lock is let go
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = retained.find(handle);
    // An unknown handle is ignored; the entry goes only when its count reaches zero.
    if (found != retained.end() && --found->second.references == 0) {
        released = std::move(found->second);
        retained.erase(found);
    }
}

void Objects::releaseAllOf(const BrowserHost* host) {
    std::vector<RetainedObject> released; // destroyed after the lock is let go
    const std::lock_guard<std::mutex> lock(mutex);
    for (auto entry = retained.begin(); entry != retained.end();) {
        if (entry->second.host.get() == host) {
            released.push_back(std::move(entry->second));
            entry = retained.erase(entry);
        } else {
            ++entry;
        }
    }
}

} // namespace FB::kit

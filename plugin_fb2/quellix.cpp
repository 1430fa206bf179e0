#include "quellix.h"

#include <stdexcept>

#include "quellix_api.h"

namespace quellix_plugin {

quellix::quellix() = default;

quellix::~quellix() {
    rootObject.reset();
    if (host) {
        host->freeRetainedObjects();
    }
    // Shutdown has joined every thread. A core dropped without a shutdown
    // must still not end the process: wait for its threads, and let go of
    // the one this runs on, if any.
    for (std::thread& worker : workerThreads) {
        if (worker.joinable()) {
            if (worker.get_id() == std::this_thread::get_id()) {
                worker.detach();
            } else {
                worker.join();
            }
        }
    }
}

bool quellix::dispatchPluginEvent(FB::PluginEvent* event, FB::PluginEventSource* source) {
    auto* window = dynamic_cast<FB::PluginWindow*>(source);
    if (window == nullptr) {
        return false;
    }
    if (auto* mouseDown = dynamic_cast<FB::MouseDownEvent*>(event)) {
        return handleMouseDown(mouseDown, window);
    }
    if (auto* mouseUp = dynamic_cast<FB::MouseUpEvent*>(event)) {
        return handleMouseUp(mouseUp, window);
    }
    if (auto* mouseMove = dynamic_cast<FB::MouseMoveEvent*>(event)) {
        return handleMouseMove(mouseMove, window);
    }
    if (auto* attached = dynamic_cast<FB::AttachedEvent*>(event)) {
        return handleWindowAttached(attached, window);
    }
    if (auto* detached = dynamic_cast<FB::DetachedEvent*>(event)) {
        return handleWindowDetached(detached, window);
    }
    return false;
}

bool quellix::handleMouseDown(FB::MouseDownEvent*, FB::PluginWindow*) {
    return false;
}

bool quellix::handleMouseUp(FB::MouseUpEvent*, FB::PluginWindow*) {
    return false;
}

bool quellix::handleMouseMove(FB::MouseMoveEvent*, FB::PluginWindow*) {
    return false;
}

bool quellix::handleWindowAttached(FB::AttachedEvent*, FB::PluginWindow*) {
    return false;
}

bool quellix::handleWindowDetached(FB::DetachedEvent*, FB::PluginWindow*) {
    return false;
}

bool quellix::wantsWindowless() {
    return false;
}

FB::JSAPIPtr quellix::createScriptingObject() {
    try {
        const auto self = std::static_pointer_cast<quellix>(shared_from_this());
        return std::make_shared<quellixAPI>(self, host);
    } catch (...) {
        return nullptr;
    }
}

void quellix::startWorkerThread(const std::function<void()>& threadFunction) {
    const std::lock_guard<std::mutex> lock(workersMutex);
    if (shutDown) {
        throw std::runtime_error("The plugin has shut down");
    }
    workerThreads.emplace_back(threadFunction);
}

void quellix::onShutdown() {
    const std::lock_guard<std::mutex> lock(workersMutex);
    shutDown = true;
    for (std::thread& worker : workerThreads) {
        if (worker.joinable()) {
            worker.join();
        }
    }
}

} // namespace quellix_plugin

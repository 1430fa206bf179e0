#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "plugin_core.h"
#include "worker_body.h"

namespace quellix_plugin {

// The plug-in core of one page instance: hands the page its scripting
// object and owns the worker threads of the instance's calls, each kept
// until it has finished and the next call starts, or the instance shuts
// down; it is then joined, and its record goes.
class quellix : public FB::PluginCore {
public:
    quellix();
    ~quellix() override;

    // Every window event is reported as not handled.
    bool dispatchPluginEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override;
    // Joins every worker thread and drops its record; later calls start
    // none.
    void onShutdown() override;
    // Empty when the scripting object cannot be made (no token module, say).
    FB::JSAPIPtr createScriptingObject() override;
    bool wantsWindowless() override;

    virtual bool handleMouseDown(FB::MouseDownEvent* event, FB::PluginWindow* window);
    virtual bool handleMouseUp(FB::MouseUpEvent* event, FB::PluginWindow* window);
    virtual bool handleMouseMove(FB::MouseMoveEvent* event, FB::PluginWindow* window);
    virtual bool handleWindowAttached(FB::AttachedEvent* event, FB::PluginWindow* window);
    virtual bool handleWindowDetached(FB::DetachedEvent* event, FB::PluginWindow* window);

    // Joins the threads that have finished, then starts one that runs its
    // own copy of the function and keeps it until it is joined. Throws a
    // standard exception when no thread can be started, or once the
    // instance has shut down: nobody would join it.
    void startWorkerThread(const std::function<void()>& threadFunction);
    // The worker threads the core holds: those running, and those finished
    // but not yet joined.
    std::size_t workerCount();

private:
    using Worker = WorkerBody<std::thread, std::function<void()>>;

    // The caller holds workersMutex.
    void joinFinishedWorkers();

    std::mutex workersMutex;
    std::list<std::thread> workerThreads; // in start order: those running, and those finished since the last start
    bool shutDown = false;                // guarded by workersMutex
    const std::shared_ptr<FinishedWorkers<std::thread>> finishedWorkers =
        std::make_shared<FinishedWorkers<std::thread>>();
};

} // namespace quellix_plugin

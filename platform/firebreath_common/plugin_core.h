#pragma once

#include <map>
#include <string>

#include "browser_host.h"
#include "jsapi.h"
#include "kit_generation.h"
#include "plugin_events.h"
#include "variant.h"

namespace FB {

// One plug-in instance of a page, as the program defines it. The kit gives
// it the browser host, the library's path and the page's parameters, asks
// it for the scripting object and shuts it down.
class PluginCore : public PluginEventSink {
public:
    PluginCore();
    ~PluginCore() override;

    // The plug-in cores alive in this library.
    static int activePluginCount();

    virtual JSAPIPtr createScriptingObject() = 0;
    // The page asks for it with the parameter "windowless" set to true.
    virtual bool wantsWindowless();
    // The instance is shutting down; called once, on the host thread.
    virtual void onShutdown() {}

    // The kit's side.
    // Created on the first request and kept once there is one; empty while
    // the program cannot make it.
    JSAPIPtr rootScriptingObject();
    void setHost(const BrowserHostPtr& browserHost) { host = browserHost; }
    void setLibraryPath(const std::string& path) { libraryPath_ = path; }
    void setParameters(std::map<std::string, variant> parameters) { parameters_ = std::move(parameters); }
    void shutdown() { onShutdown(); }

    // The full path of the plug-in library (UTF-8), recorded when it was loaded.
    const std::string& libraryPath() const { return libraryPath_; }

protected:
    BrowserHostPtr host;
    JSAPIPtr rootObject;

private:
    std::string libraryPath_;
    std::map<std::string, variant> parameters_;
};

using PluginCorePtr = SharedPtr<PluginCore>;

} // namespace FB

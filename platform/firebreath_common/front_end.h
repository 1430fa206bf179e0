#pragma once

// A route by which hosts reach the library (NPAPI, ActiveX, the native-
// messaging host): each keeps its own mark or count of what it has started,
// and the instances made through it. One library may be reached through
// several front ends at once; the process-wide end waits for the last.

#include <cstdint>
#include <string>

#include "browser_host.h"
#include "plugin_interface.h"
#include "text_rule.h"

#define QX_KIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace FB::kit {

class FrontEnd {
public:
    explicit FrontEnd(TextRule textRule) : textRule(textRule) {}
    virtual ~FrontEnd() = default;

    // A plug-in instance for the host; 0 when the program made no core.
    std::int64_t createInstance(const char* mimeType, const char* parametersJson,
        const QxHostFunctions& hostFunctions);
    // The route is ending: shuts every instance of this front end down and
    // lets go of the objects its pages still hold.
    void shutdownInstances();

    // An instance of this front end has been made, or has ended.
    virtual void instanceStarted() {}
    virtual void instanceEnded() {}

    // Marks the front end started; the process-wide start runs when it was
    // not started.
    void start();
    // Marks the front end ended, whether or not it was started. The
    // process-wide end runs only when no front end is left started: it frees
    // the token access that any front end's instances use.
    void finish();
    bool started() const;

    // What this front end's hosts take as text.
    const TextRule textRule;

private:
    bool isStarted = false;
};

// A front end that starts with its route's first call (NPAPI's module
// object, the native-messaging colony) and ends with the route's end call.
class RouteFrontEnd : public FrontEnd {
public:
    using FrontEnd::FrontEnd;

    // Shuts the instances down, forgets the host and ends the front end.
    void end();

    void setHost(const QxHostFunctions& functions);
    // An instance for the route's host; 0 before the host has been given.
    std::int64_t createInstance(const char* mimeType, const char* parametersJson);

private:
    bool hasHost = false;
    QxHostFunctions host{};
};

// Shuts an instance down and forgets it; its host, or null when there was
// no such instance. The page's handles stay valid.
BrowserHostPtr endInstance(QxHandle instance);

// The library's table, with the front end's own instance creation; its
// replies keep to the rule.
QxPluginFunctions pluginFunctions(QxHandle (*createInstance)(const char* mimeType, const char* parametersJson),
    TextRule textRule);

// A host's table that the kit can use: its size and every function given.
bool usableHostFunctions(const QxHostFunctions* host);

// The full path of this library (UTF-8), recorded when it was loaded.
const std::string& libraryPath();

} // namespace FB::kit

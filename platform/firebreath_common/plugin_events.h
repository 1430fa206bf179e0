#pragma once

#include <boost/noncopyable.hpp>

#include "kit_generation.h"

namespace FB {

// What happens to a plug-in window; the sink tells them apart by type.
class PluginEvent {
public:
    virtual ~PluginEvent() = default;
};

class MouseDownEvent : public PluginEvent {};
class MouseUpEvent : public PluginEvent {};
class MouseMoveEvent : public PluginEvent {};
class AttachedEvent : public PluginEvent {};
class DetachedEvent : public PluginEvent {};

// Where events come from.
class PluginEventSource {
public:
    virtual ~PluginEventSource() = default;
};

// The plug-in's window, the source of the window events.
class PluginWindow : public PluginEventSource {};

// Whatever receives the events of a source.
class PluginEventSink : public EnableSharedFromThis<PluginEventSink>, private boost::noncopyable {
public:
    virtual ~PluginEventSink() = default;
    // True when the event was handled.
    virtual bool dispatchPluginEvent(PluginEvent* event, PluginEventSource* source) = 0;
};

} // namespace FB

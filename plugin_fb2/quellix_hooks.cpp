// The plug-in core's hooks that both builds share: window events, the
// windowless answer and the creation of the scripting object.

// Each build's own headers, taken from its include path rather than from
// beside this file: both builds compile it.
#include <quellix.h>
#include <quellix_api.h>

namespace quellix_plugin {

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
        const auto self = FB::static_pointer_cast<quellix>(shared_from_this());
        return FB::make_shared<quellixAPI>(self, host);
    } catch (...) {
        return FB::JSAPIPtr();
    }
}

} // namespace quellix_plugin

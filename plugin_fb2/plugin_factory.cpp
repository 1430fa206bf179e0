#include "plugin_factory.h"

#include <exception>

#include "pkcs11.h"

// Each build's own headers, taken from its include path rather than from
// beside this file: both builds compile it.
#include <quellix.h>

namespace quellix_plugin {

FB::PluginCorePtr PluginFactory::makePluginCore(FB::MimeTypeParameter) {
    return FB::make_shared<quellix>();
}

void PluginFactory::globalSetUp() {}

void PluginFactory::globalTearDown() {
    try {
        ::quellix::Pkcs11::releaseInstance();
    } catch (const std::exception&) {
        // The kit's entry points that end a front end catch nothing. A
        // failing C_Finalize leaves the access object in place, still usable
        // by the next scripting object; the next tear-down tries again.
    }
}

} // namespace quellix_plugin

// Created on the first request; a creation that fails is tried again by the
// next request. Released with the process's exit-time destructors.
FB::FactoryBasePtr pluginFactoryInstance() {
    static const FB::SharedPtr<quellix_plugin::PluginFactory> pluginFactorySingleton =
        FB::make_shared<quellix_plugin::PluginFactory>();
    return pluginFactorySingleton;
}

#pragma once

#include <boost/noncopyable.hpp>

#include "factory_base.h"

namespace quellix_plugin {

// The kit's one way into the program: it makes the plug-in cores and frees
// the token access when the library's front ends end.
class PluginFactory : public FB::FactoryBase, private boost::noncopyable {
public:
    // A new plug-in core for one instance; the MIME type is not looked at.
    FB::PluginCorePtr makePluginCore(FB::MimeTypeParameter mimetype) override;
    // Nothing starts here: the token module is loaded by the first scripting object.
    void globalSetUp() override;
    // Finalises, unloads and frees the process-wide token access, if any.
    void globalTearDown() override;
};

} // namespace quellix_plugin

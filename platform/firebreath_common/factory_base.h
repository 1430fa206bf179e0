#pragma once

#include <string>

#include "kit_generation.h"
#include "plugin_core.h"

namespace FB {

// The program's door for the kit: it makes the plug-in cores and hears
// when the library's front ends start and end.
class FactoryBase {
public:
    virtual ~FactoryBase() = default;

    virtual PluginCorePtr makePluginCore(MimeTypeParameter mimetype) = 0;
    // The first front end starts.
    virtual void globalSetUp() {}
    // A front end has ended: its last module object, colony or COM lock is gone.
    virtual void globalTearDown() {}
    // What self-registration falls back on; there is nothing to write.
    virtual bool updateWindowsRegistry(bool /*install*/) { return true; }
};

using FactoryBasePtr = SharedPtr<FactoryBase>;

} // namespace FB

// The process's one factory, which the program defines.
FB::FactoryBasePtr pluginFactoryInstance();

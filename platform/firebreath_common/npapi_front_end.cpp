// The NPAPI route: the browser asks for the library's table and hands in
// its own; the front end's module object lives from the first of these
// until NP_Shutdown.

#include "front_end.h"

namespace FB::kit {

namespace {

const int npOk = 0;
const int npInvalidParameter = 9;

RouteFrontEnd& npapi() {
    static RouteFrontEnd frontEnd(TextRule::bytesAsTheyAre);
    return frontEnd;
}

QxHandle createInstance(const char* mimeType, const char* parametersJson) {
    return npapi().createInstance(mimeType, parametersJson);
}

} // namespace

} // namespace FB::kit

QX_KIT_EXPORT int NP_GetEntryPoints(QxPluginFunctions* functions) {
    if (functions == nullptr) {
        return FB::kit::npInvalidParameter;
    }
    FB::kit::npapi().start();
    *functions = FB::kit::pluginFunctions(FB::kit::createInstance, FB::kit::npapi().textRule);
    return FB::kit::npOk;
}

QX_KIT_EXPORT int NP_Initialize(const QxHostFunctions* host) {
    if (!FB::kit::usableHostFunctions(host)) {
        return FB::kit::npInvalidParameter;
    }
    FB::kit::npapi().start();
    FB::kit::npapi().setHost(*host);
    return FB::kit::npOk;
}

QX_KIT_EXPORT int NP_Shutdown() {
    FB::kit::npapi().end();
    return FB::kit::npOk;
}

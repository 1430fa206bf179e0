// The native-messaging route: the host hands in its table and takes the
// library's in one call; the front end's colony lives until FireWyrm_Finit.

#include "front_end.h"

namespace FB::kit {

namespace {

const int fireWyrmOk = 0;
const int fireWyrmInvalidParameter = 1;

RouteFrontEnd& fireWyrm() {
    static RouteFrontEnd frontEnd(TextRule::utf8Only);
    return frontEnd;
}

QxHandle createInstance(const char* mimeType, const char* parametersJson) {
    return fireWyrm().createInstance(mimeType, parametersJson);
}

} // namespace

} // namespace FB::kit

QX_KIT_EXPORT int FireWyrm_Init(const QxHostFunctions* host, QxPluginFunctions* functions) {
    if (!FB::kit::usableHostFunctions(host) || functions == nullptr) {
        return FB::kit::fireWyrmInvalidParameter;
    }
    FB::kit::fireWyrm().start();
    FB::kit::fireWyrm().setHost(*host);
    *functions = FB::kit::pluginFunctions(FB::kit::createInstance, FB::kit::fireWyrm().textRule);
    return FB::kit::fireWyrmOk;
}

QX_KIT_EXPORT int FireWyrm_Finit() {
    FB::kit::fireWyrm().end();
    return FB::kit::fireWyrmOk;
}

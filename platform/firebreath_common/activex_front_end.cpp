// The ActiveX route: a class object for the control's CLSID creates control
// instances. The COM module is locked by its class objects and control
// instances, and by the hosts' explicit locks, each counted on its own.

#include <atomic>
#include <cctype>
#include <cstdio>
#include <new>
#include <string>

#include "front_end.h"
#include "kit_config.h"
#include "factory_base.h"
#include "plugin_core.h"

namespace FB::kit {

namespace {

class ActiveXFrontEnd : public FrontEnd {
public:
    ActiveXFrontEnd() : FrontEnd(TextRule::bytesAsTheyAre) {}

    void instanceStarted() override { ++liveObjects; }
    void instanceEnded() override { --liveObjects; }
    void classObjectMade() { ++liveObjects; }
    void classObjectReleased() { --liveObjects; }

    // LockServer. An unlock without a lock of its own changes nothing: it
    // can never take the hold of a live object.
    void lockServer() { ++serverLocks; }
    void unlockServer() {
        int held = serverLocks;
        while (held > 0 && !serverLocks.compare_exchange_weak(held, held - 1)) {
        }
    }

    bool locked() const { return liveObjects > 0 || serverLocks > 0; }

private:
    std::atomic<int> liveObjects{0}; // class objects and controls
    std::atomic<int> serverLocks{0};
};

ActiveXFrontEnd& activeX() {
    static ActiveXFrontEnd frontEnd;
    return frontEnd;
}

std::string guidText(const QxGuid& guid) {
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
        static_cast<unsigned>(guid.data1), guid.data2, guid.data3, guid.data4[0], guid.data4[1], guid.data4[2],
        guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return text;
}

bool sameGuid(const QxGuid& guid, const char* configured) {
    std::string expected(configured);
    for (char& c : expected) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return guidText(guid) == expected;
}

bool sameGuid(const QxGuid& a, const QxGuid& b) {
    return guidText(a) == guidText(b);
}

struct ClassFactory : QxClassFactory {
    std::atomic<std::uint32_t> references{1};
};

std::uint32_t addRef(QxClassFactory* self) {
    return ++static_cast<ClassFactory*>(self)->references;
}

std::uint32_t release(QxClassFactory* self) {
    auto* factory = static_cast<ClassFactory*>(self);
    const std::uint32_t left = --factory->references;
    if (left == 0) {
        delete factory;
        activeX().classObjectReleased();
    }
    return left;
}

QxHandle createControl(const char* mimeType, const char* parametersJson);

QxHResult createInstance(QxClassFactory*, const QxHostFunctions* host, QxPluginFunctions* functions,
    QxHandle* instance) {
    if (functions == nullptr || instance == nullptr || !usableHostFunctions(host)) {
        return QX_E_POINTER;
    }
    // A class object kept across the front end's end makes its controls in
    // a front end started anew, which another front end's end leaves alone.
    activeX().start();
    *instance = activeX().createInstance(config::mimeType, nullptr, *host);
    if (*instance == 0) {
        return QX_E_FAIL;
    }
    *functions = pluginFunctions(createControl, activeX().textRule);
    return QX_S_OK;
}

// Controls come from the class object only; the table cannot make them.
QxHandle createControl(const char*, const char*) {
    return 0;
}

QxHResult lockServer(QxClassFactory*, int lock) {
    if (lock) {
        activeX().lockServer();
    } else {
        activeX().unlockServer();
    }
    return QX_S_OK;
}

const QxClassFactoryFunctions classFactoryFunctions = {addRef, release, createInstance, lockServer};

} // namespace

} // namespace FB::kit

using FB::kit::activeX;

QX_KIT_EXPORT QxHResult DllGetClassObject(const QxGuid* clsid, const QxGuid* iid, void** object) {
    if (object == nullptr || clsid == nullptr || iid == nullptr) {
        return QX_E_POINTER;
    }
    *object = nullptr;
    if (!FB::kit::sameGuid(*clsid, FB::kit::config::controlClassId)) {
        return QX_CLASS_E_CLASSNOTAVAILABLE;
    }
    if (!FB::kit::sameGuid(*iid, qxIidClassFactory)) {
        return QX_E_NOINTERFACE;
    }
    auto* factory = new (std::nothrow) FB::kit::ClassFactory();
    if (factory == nullptr) {
        return QX_E_OUTOFMEMORY;
    }
    factory->functions = &FB::kit::classFactoryFunctions;
    activeX().classObjectMade();
    *object = factory;
    activeX().start();
    return QX_S_OK;
}

QX_KIT_EXPORT QxHResult DllCanUnloadNow() {
    if (activeX().started() && (!activeX().locked() || FB::PluginCore::activePluginCount() == 0)) {
        activeX().finish();
    }
    return activeX().locked() ? QX_S_FALSE : QX_S_OK;
}

// The library carries no registry script: registering finds nothing to
// write. Registering the control is the installer's affair.
QX_KIT_EXPORT QxHResult DllRegisterServer() {
    return pluginFactoryInstance()->updateWindowsRegistry(true) ? QX_S_OK : QX_E_FAIL;
}

QX_KIT_EXPORT QxHResult DllUnregisterServer() {
    return pluginFactoryInstance()->updateWindowsRegistry(false) ? QX_S_OK : QX_E_FAIL;
}

QX_KIT_EXPORT QxHResult DllInstall(int install, const wchar_t*) {
    return install ? DllRegisterServer() : DllUnregisterServer();
}

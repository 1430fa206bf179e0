/*
 * Drives a plug-in library through the entry points of one route. Each export is looked up by name
 * on every call and run through the host runner. Plugin keeps what the library hands back: the
 * function table for NPAPI and FireWyrm, the class object for ActiveX. holding tracks whether the
 * route is held. start and end choose the entry points by route, createInstance reaches new
 * instances through the table or the class factory, and guidFromText parses a braced class
 * identity.
 */
#include "plugin.h"

#include <cctype>
#include <stdexcept>
#include <utility>

namespace qxhost {
namespace {

// The hexadecimal number in text[from, from + digits).
uint32_t hexNumber(const std::string& text, size_t from, size_t digits) {
    // Base 16; fitsForm has already checked that every digit here is hexadecimal.
    return static_cast<uint32_t>(std::stoul(text.substr(from, digits), nullptr, 16));
}

bool fitsForm(const std::string& text, const std::string& form) {
    if (text.size() != form.size()) {
        return false;
    }
    for (size_t i = 0; i < form.size(); ++i) {
        // An 'X' in the form matches a hex digit of either case; every other character must match
        // exactly.
        const bool fits = form[i] == 'X' ? std::isxdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == form[i];
        if (!fits) {
            return false;
        }
    }
    return true;
}

} // namespace

QxGuid guidFromText(const std::string& text) {
    if (!fitsForm(text, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}")) {
        throw std::invalid_argument("not a class identity: " + text);
    }
    QxGuid guid{};
    guid.data1 = hexNumber(text, 1, 8);
    // Offsets follow the form: data1 at 1-8, data2 at 10-13, data3 at 15-18, then eight 2-digit
    // bytes that skip the dash at 24. For "{6F1D2A47-3C58-5B90-9E21-4A7C0D3B8E65}", data4[0] is
    // 0x9E and data4[2] is 0x4A.
    guid.data2 = static_cast<uint16_t>(hexNumber(text, 10, 4));
    guid.data3 = static_cast<uint16_t>(hexNumber(text, 15, 4));
    const size_t bytes[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (size_t i = 0; i < 8; ++i) {
        guid.data4[i] = static_cast<uint8_t>(hexNumber(text, bytes[i], 2));
    }
    return guid;
}

Plugin::Plugin(const std::string& path, Route route, const QxHostFunctions& host, HostRunner onHostThread,
    const QxGuid& classId)
    : loaded(path), routeTaken(route), host(host), runner(std::move(onHostThread)), classId(classId) {
    // Without a runner, each call runs directly on the calling thread.
    if (!runner) {
        runner = [](const std::function<void()>& call) { call(); };
    }
}

template <class Function>
Function Plugin::required(const char* name) const {
    // A missing export throws std::runtime_error naming the library's path and the entry point.
    const auto function = loaded.entryPoint<Function>(name);
    if (function == nullptr) {
        throw std::runtime_error(loaded.path() + " exports no " + name);
    }
    return function;
}

template <class Call>
auto Plugin::onHost(Call call) {
    // The runner returns nothing, so the result is default-constructed, then assigned inside the
    // call; if the runner rethrows, nothing is returned.
    decltype(call()) result{};
    runner([&] { result = call(); });
    return result;
}

template <class Function, class... Arguments>
auto Plugin::callEntry(const char* name, Arguments... arguments) {
    const auto entry = required<Function>(name);
    // The arguments are captured by reference, which holds because the runner has finished the
    // call before onHost returns.
    return onHost([&] { return entry(arguments...); });
}

void Plugin::check(const char* name, long result) {
    // Taking a long accepts both int results and QxHResult; any non-zero value, QX_S_FALSE
    // included, throws.
    if (result != 0) {
        throw std::runtime_error(std::string(name) + " failed with " + std::to_string(result));
    }
}

void Plugin::start() {
    switch (routeTaken) {
    case Route::npapi:
        // If NP_GetEntryPoints fails, this throws before NP_Initialize runs, so holding stays
        // false.
        check("NP_GetEntryPoints", npGetEntryPoints());
        check("NP_Initialize", npInitialize());
        break;
    case Route::fireWyrm:
        check("FireWyrm_Init", fireWyrmInit());
        break;
    case Route::activeX:
        check("DllGetClassObject", dllGetClassObject());
        break;
    }
}

int Plugin::end() {
    switch (routeTaken) {
    case Route::npapi:
        return npShutdown();
    case Route::fireWyrm:
        return fireWyrmFinit();
    case Route::activeX:
        // The host's reference to the class object is released before the library is asked whether
        // it can unload.
        releaseClassObject();
        return dllCanUnloadNow();
    }
    return 0;
}

std::optional<PluginInstance> Plugin::createInstance(const std::string& mimeType, const Json::Value& parameters) {
    if (routeTaken != Route::activeX) {
        const PluginTable& instanceTable = table();
        const QxHandle handle = onHost([&] { return instanceTable.createInstance(mimeType, parameters); });
        // On NPAPI and FireWyrm, table() throws until start has stored a table; handle 0 means no
        // instance, and the instance gets its own copy of the table.
        return handle != 0 ? std::optional<PluginInstance>({handle, instanceTable}) : std::nullopt;
    }
    QxPluginFunctions functions{};
    functions.size = sizeof functions;
    QxHandle handle = 0;
    const QxHResult result = onHost([&] {
        QxClassFactory& object = classObject();
        return object.functions->createInstance(&object, &host, &functions, &handle);
    });
    // Any result other than QX_S_OK, or a handle of 0, counts as no instance.
    if (result != QX_S_OK || handle == 0) {
        return std::nullopt;
    }
    return PluginInstance{handle, PluginTable(functions)};
}

const PluginTable& Plugin::table() const {
    if (!routeTable) {
        throw std::logic_error("the plug-in has handed out no table of functions yet");
    }
    return *routeTable;
}

int Plugin::npGetEntryPoints() {
    QxPluginFunctions functions{};
    functions.size = sizeof functions;
    const int result = callEntry<QxNpGetEntryPoints>("NP_GetEntryPoints", &functions);
    // The table is kept only on success; a failed call leaves any earlier table in place.
    if (result == 0) {
        routeTable.emplace(functions);
    }
    return result;
}

int Plugin::npInitialize() {
    const int result = callEntry<QxNpInitialize>("NP_Initialize", &host);
    if (result == 0) {
        holding = true;
    }
    return result;
}

int Plugin::npShutdown() {
    // holding is cleared before the call, so it reads false even when NP_Shutdown fails.
    holding = false;
    return callEntry<QxNpShutdown>("NP_Shutdown");
}

int Plugin::fireWyrmInit() {
    QxPluginFunctions functions{};
    functions.size = sizeof functions;
    const int result = callEntry<QxFireWyrmInit>("FireWyrm_Init", &host, &functions);
    if (result == 0) {
        holding = true; // the route is to be ended even if its table is refused
        routeTable.emplace(functions);
    }
    return result;
}

int Plugin::fireWyrmFinit() {
    holding = false;
    return callEntry<QxFireWyrmFinit>("FireWyrm_Finit");
}

QxHResult Plugin::dllGetClassObject(const QxGuid& iid) {
    void* object = nullptr;
    const QxHResult result = callEntry<QxDllGetClassObject>("DllGetClassObject", &classId, &iid, &object);
    if (result == QX_S_OK && object != nullptr) {
        // A new class object replaces any held one, and the old one is released first.
        releaseClassObject();
        factory = static_cast<QxClassFactory*>(object);
        holding = true;
    }
    return result;
}

QxHResult Plugin::lockServer(bool lock) {
    return onHost([&] {
        QxClassFactory& object = classObject();
        return object.functions->lockServer(&object, lock ? 1 : 0);
    });
}

void Plugin::releaseClassObject() {
    if (factory != nullptr) {
        // factory is cleared before release runs, so classObject throws from then on.
        QxClassFactory* object = std::exchange(factory, nullptr);
        holding = false;
        onHost([&] { return object->functions->release(object); });
    }
}

QxHResult Plugin::dllCanUnloadNow() {
    return callEntry<QxDllCanUnloadNow>("DllCanUnloadNow");
}

QxHResult Plugin::dllInstall(bool install, const std::wstring& commandLine) {
    return callEntry<QxDllInstall>("DllInstall", install ? 1 : 0, commandLine.c_str());
}

QxHResult Plugin::dllRegisterServer() {
    return callEntry<QxDllRegisterServer>("DllRegisterServer");
}

QxHResult Plugin::dllUnregisterServer() {
    return callEntry<QxDllUnregisterServer>("DllUnregisterServer");
}

QxClassFactory& Plugin::classObject() const {
    if (factory == nullptr) {
        throw std::logic_error("the host holds no class object");
    }
    return *factory;
}

} // namespace qxhost

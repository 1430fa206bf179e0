#pragma once

#include "plugin_interface.h"
#include "plugin_library.h"
#include "plugin_table.h"

#include <json/json.h>

#include <functional>
#include <optional>
#include <string>

namespace qxhost {

// How a host reaches the library: through its NPAPI, FireWyrm or ActiveX
// entry points.
enum class Route { npapi, fireWyrm, activeX };

// A class identity from its text, "{6F1D2A47-3C58-5B90-9E21-4A7C0D3B8E65}";
// throws std::invalid_argument for anything else.
QxGuid guidFromText(const std::string& text);

// A plug-in instance as the host holds it: its handle and the table through
// which it is reached.
struct PluginInstance {
    QxHandle handle;
    PluginTable table;
};

// A plug-in library reached only through its exported entry points, by one
// route. Every call into the library goes through the runner given at
// construction, which runs it on the host thread.
class Plugin {
public:
    // Runs the call on the host thread and returns when it has run,
    // carrying its exception back.
    using HostRunner = std::function<void(const std::function<void()>& call)>;

    // Loads the library (throws std::runtime_error when it cannot); the
    // route is not started yet. The class identity serves the ActiveX route.
    Plugin(const std::string& path, Route route, const QxHostFunctions& host, HostRunner onHostThread = {},
        const QxGuid& classId = {});
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    Route route() const { return routeTaken; }
    const PluginLibrary& library() const { return loaded; }

    // NPAPI: NP_GetEntryPoints, then NP_Initialize; FireWyrm: FireWyrm_Init;
    // ActiveX: DllGetClassObject. Throws std::runtime_error when the library
    // refuses.
    void start();
    // NPAPI: NP_Shutdown; FireWyrm: FireWyrm_Finit; ActiveX: the class
    // object released, then DllCanUnloadNow. The entry point's result.
    int end();
    // Whether the host holds the route: between NP_Initialize and
    // NP_Shutdown, FireWyrm_Init and FireWyrm_Finit, or while it holds the
    // class object.
    bool started() const { return holding; }

    // A new instance (ActiveX: of the class, MIME type and parameters
    // unused); none when the library makes none.
    std::optional<PluginInstance> createInstance(const std::string& mimeType, const Json::Value& parameters);
    // The route's table (NPAPI, FireWyrm); throws std::logic_error before
    // the library handed one out.
    const PluginTable& table() const;

    // The entry points one at a time, answering what the library answers.
    int npGetEntryPoints();
    int npInitialize();
    int npShutdown();
    int fireWyrmInit();
    int fireWyrmFinit();
    // Keeps the class object it gets.
    QxHResult dllGetClassObject(const QxGuid& iid = qxIidClassFactory);
    QxHResult lockServer(bool lock);
    void releaseClassObject();
    QxHResult dllCanUnloadNow();
    QxHResult dllInstall(bool install, const std::wstring& commandLine);
    QxHResult dllRegisterServer();
    QxHResult dllUnregisterServer();

private:
    template <class Function>
    Function required(const char* name) const;
    template <class Call>
    auto onHost(Call call);
    // Looks the entry point up and calls it on the host thread.
    template <class Function, class... Arguments>
    auto callEntry(const char* name, Arguments... arguments);
    // Throws std::runtime_error naming the entry point unless result is 0.
    static void check(const char* name, long result);
    QxClassFactory& classObject() const;

    PluginLibrary loaded;
    Route routeTaken;
    QxHostFunctions host; // the library may keep a pointer to it
    HostRunner runner;
    QxGuid classId;
    std::optional<PluginTable> routeTable;
    QxClassFactory* factory = nullptr;
    bool holding = false;
};

} // namespace qxhost

// The scripting object's construction, its version and its plug-in check,
// shared by both builds; each build registers its own members.

#include <memory>

#include <boost/filesystem/path.hpp>

#include "pkcs11.h"
#include "plugin_version.h"
#include "utf8_to_wide.h"

// Each build's own headers, taken from its include path rather than from
// beside this file: both builds compile it.
#include <quellix.h>
#include <quellix_api.h>

namespace quellix_plugin {

namespace {

// The directory the plug-in library was loaded from: the token module and
// the PIN dialog live there.
std::wstring pluginDirectory(const quellix& plugin) {
    return boost::filesystem::path(utf8ToWide(plugin.libraryPath())).parent_path().wstring();
}

} // namespace

quellixAPI::quellixAPI(const FB::SharedPtr<quellix>& plugin, const FB::SharedPtr<FB::BrowserHost>& host)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"),
      plugin(plugin),
      host(host),
      core(std::make_unique<token::WebCryptoCore>(token::Pkcs11::instance(pluginDirectory(*plugin)))) {
    registerMembers();
}

// The facade goes first, then the host and the plug-in references.
quellixAPI::~quellixAPI() = default;

std::string quellixAPI::get_version() {
    return pluginVersion;
}

FB::SharedPtr<quellix> quellixAPI::lockPlugin() {
    FB::SharedPtr<quellix> locked = plugin.lock();
    if (!locked) {
        throw FB::script_error("The plugin is invalid");
    }
    return locked;
}

} // namespace quellix_plugin

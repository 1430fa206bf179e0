// The scripting object's construction, its version and its plug-in check,
// and the order of its members, shared by both builds.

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

void quellixAPI::registerMembers() {
    registerProperty("version", FB::make_property(this, &quellixAPI::get_version));
    registerVersionMethod();
    registerMethod("lynIsTokenPresentAndOK", FB::make_method(this, &quellixAPI::lynIsTokenPresentAndOK));
    registerMethod("lynIsUserLoggedIn", FB::make_method(this, &quellixAPI::lynIsUserLoggedIn));
    registerMethod("lynUserLoginDlg", FB::make_method(this, &quellixAPI::lynUserLoginDlg));
    registerMethod("lynLogout", FB::make_method(this, &quellixAPI::lynLogout));
    registerMethod("lynSign", FB::make_method(this, &quellixAPI::lynSign));
    registerMethod("lynHashSign", FB::make_method(this, &quellixAPI::lynHashSign));
    registerMethod("lynGenKeyPair", FB::make_method(this, &quellixAPI::lynGenKeyPair));
    registerMethod("lynDestroyContainer", FB::make_method(this, &quellixAPI::lynDestroyContainer));
    registerMethod("lynGetNumberOfContainers", FB::make_method(this, &quellixAPI::lynGetNumberOfContainers));
    registerMethod("lynGetContainerName", FB::make_method(this, &quellixAPI::lynGetContainerName));
    registerMethod("lynGetPublicKey", FB::make_method(this, &quellixAPI::lynGetPublicKey));
    registerMethod("lynRepair", FB::make_method(this, &quellixAPI::lynRepair));
    registerMethod("lynMakeSessionKey", FB::make_method(this, &quellixAPI::lynMakeSessionKey));
    registerMethod("lynGetDeviceID", FB::make_method(this, &quellixAPI::lynGetDeviceID));
    registerMethod("lynImportCertificate", FB::make_method(this, &quellixAPI::lynImportCertificate));
}

} // namespace quellix_plugin

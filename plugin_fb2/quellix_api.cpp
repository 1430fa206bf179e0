#include "quellix_api.h"

#include <boost/filesystem/path.hpp>

#include "pkcs11.h"
#include "plugin_version.h"
#include "quellix.h"
#include "utf8_to_wide.h"

namespace quellix_plugin {

namespace {

// The directory the plug-in library was loaded from: the token module and
// the PIN dialog live there.
std::wstring pluginDirectory(const quellix& plugin) {
    return boost::filesystem::path(utf8ToWide(plugin.libraryPath())).parent_path().wstring();
}

} // namespace

quellixAPI::quellixAPI(const std::shared_ptr<quellix>& plugin, const std::shared_ptr<FB::BrowserHost>& host)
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

std::shared_ptr<quellix> quellixAPI::lockPlugin() {
    std::shared_ptr<quellix> locked = plugin.lock();
    if (!locked) {
        throw FB::script_error("The plugin is invalid");
    }
    return locked;
}

void quellixAPI::registerMembers() {
    registerProperty("version", FB::make_property(this, &quellixAPI::get_version));
    registerMethod("get_version", FB::make_method(this, &quellixAPI::get_version));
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

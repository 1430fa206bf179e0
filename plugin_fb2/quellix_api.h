#pragma once

#include <functional>
#include <memory>
#include <string>

#include "browser_host.h"
#include "jsapi_auto.h"
#include "promise.h"
#include "variant.h"
#include "web_crypto_core.h"

namespace quellix_plugin {

namespace token = ::quellix;

class quellix;

// The PIN as the facade takes it: absent when the page gave none.
using PagePin = token::PagePin;

// Undefined (or left out), null and an empty variant are no PIN; any other
// value is converted to text, and one that cannot be throws bad_variant_cast.
PagePin optionalPin(const FB::variant& pin);

// The page's PIN argument as this build's jobs receive it: unconverted; the
// job converts it on its own thread.
using PinArgument = FB::variant;
inline PagePin pagePin(const PinArgument& pin) {
    return optionalPin(pin);
}

// The object a page scripts: the property "version", "get_version" and the
// token methods, each of which answers with a promise settled from a worker
// thread of the plug-in core.
class quellixAPI : public FB::JSAPIAuto {
public:
    using Job = std::function<FB::variant()>;

    // Loads the token module from the plug-in's directory on the first call
    // in the process; throws when it cannot.
    quellixAPI(const std::shared_ptr<quellix>& plugin, const std::shared_ptr<FB::BrowserHost>& host);
    ~quellixAPI() override;

    std::string get_version();
    // The plug-in core; FB::script_error "The plugin is invalid" once it is gone.
    std::shared_ptr<quellix> lockPlugin();

    // The scripting methods.
    FB::Promise<FB::variant> lynIsTokenPresentAndOK();
    FB::Promise<FB::variant> lynIsUserLoggedIn();
    FB::Promise<FB::variant> lynUserLoginDlg(const FB::variant& pin);
    FB::Promise<FB::variant> lynLogout();
    FB::Promise<FB::variant> lynSign(const std::string& name, const std::string& hash, const FB::variant& pin);
    FB::Promise<FB::variant> lynHashSign(const std::string& name, const std::string& data, const FB::variant& pin);
    FB::Promise<FB::variant> lynGenKeyPair(const std::string& name, const FB::variant& pin);
    FB::Promise<FB::variant> lynDestroyContainer(const std::string& name, const FB::variant& pin);
    FB::Promise<FB::variant> lynGetNumberOfContainers();
    FB::Promise<FB::variant> lynGetContainerName(long index);
    FB::Promise<FB::variant> lynGetPublicKey(const std::string& name);
    FB::Promise<FB::variant> lynRepair(const std::string& scrambledKey, const std::string& hash);
    FB::Promise<FB::variant> lynMakeSessionKey(const std::string& name, const std::string& peerPublicKey,
        const std::string& ukm, const FB::variant& pin);
    FB::Promise<FB::variant> lynGetDeviceID();
    FB::Promise<FB::variant> lynImportCertificate(const std::string& name, const std::string& certificate);

    // The operation jobs: the value the page receives, or an exception.
    FB::variant lynIsTokenPresentAndOKJob();
    FB::variant lynIsUserLoggedInJob();
    FB::variant lynUserLoginDlgJob(const PinArgument& pin);
    FB::variant lynLogoutJob();
    FB::variant lynSignJob(const std::string& name, const std::string& hash, const PinArgument& pin);
    FB::variant lynHashSignJob(const std::string& name, const std::string& data, const PinArgument& pin);
    FB::variant lynGenKeyPairJob(const std::string& name, const PinArgument& pin);
    FB::variant lynDestroyContainerJob(const std::string& name, const PinArgument& pin);
    FB::variant lynGetNumberOfContainersJob();
    FB::variant lynGetContainerNameJob(long index);
    FB::variant lynGetPublicKeyJob(const std::string& name);
    FB::variant lynRepairJob(const std::string& scrambledKey, const std::string& hash);
    FB::variant lynMakeSessionKeyJob(const std::string& name, const std::string& peerPublicKey,
        const std::string& ukm, const PinArgument& pin);
    FB::variant lynGetDeviceIDJob();
    FB::variant lynImportCertificateJob(const std::string& name, const std::string& certificate);

    // Host thread: hands the job to a new worker thread of the plug-in
    // core; when that fails, rejects the deferred result with "-53L".
    void runAsync(FB::Deferred<FB::variant> deferred, const Job& job);
    // Worker thread: runs the job and settles the deferred result.
    void executeJob(FB::Deferred<FB::variant> deferred, const Job& job);

private:
    void registerMembers();
    // Registers "get_version", which differs between the builds.
    void registerVersionMethod();
    FB::Promise<FB::variant> promiseOf(const Job& job);

    std::weak_ptr<quellix> plugin;
    std::shared_ptr<FB::BrowserHost> host;
    std::unique_ptr<token::WebCryptoCore> core;
};

} // namespace quellix_plugin

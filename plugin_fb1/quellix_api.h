#pragma once

#include <memory>
#include <string>

#include <boost/function.hpp>
#include <boost/optional.hpp>

#include "browser_host.h"
#include "js_object.h"
#include "jsapi_auto.h"
#include "optional_arguments.h"
#include "variant.h"
#include "web_crypto_core.h"

namespace quellix_plugin {

namespace token = ::quellix;

class quellix;

// The PIN as the facade takes it: absent when the page gave none.
using PagePin = token::PagePin;

// The page's PIN argument as this build's jobs receive it: the kit has
// converted it already, on the host thread.
using PinArgument = PagePin;
inline const PagePin& pagePin(const PinArgument& pin) {
    return pin;
}

// The object a page scripts: the property "version" and sixteen methods,
// each taking two optional page callbacks after its own arguments. Without
// a success callback a call runs at once and returns the value or the error
// code; with one it returns 0 and reports later, from a worker thread of
// the plug-in core, through the callbacks.
class quellixAPI : public FB::JSAPIAuto {
public:
    using Job = boost::function<FB::variant()>;
    // A page function, absent when the page left it out or passed undefined or null.
    using Callback = boost::optional<FB::JSObjectPtr>;

    // Loads the token module from the plug-in's directory on the first call
    // in the process; throws when it cannot.
    quellixAPI(const FB::SharedPtr<quellix>& plugin, const FB::SharedPtr<FB::BrowserHost>& host);
    ~quellixAPI() override;

    std::string get_version();
    // The plug-in core; FB::script_error "The plugin is invalid" once it is gone.
    FB::SharedPtr<quellix> lockPlugin();

    // The scripting methods.
    FB::variant versionMethod(const Callback& onSuccess, const Callback& onError);
    FB::variant lynIsTokenPresentAndOK(const Callback& onSuccess, const Callback& onError);
    FB::variant lynIsUserLoggedIn(const Callback& onSuccess, const Callback& onError);
    FB::variant lynUserLoginDlg(const PagePin& pin, const Callback& onSuccess, const Callback& onError);
    FB::variant lynLogout(const Callback& onSuccess, const Callback& onError);
    FB::variant lynSign(const std::string& name, const std::string& hash, const PagePin& pin,
        const Callback& onSuccess, const Callback& onError);
    FB::variant lynHashSign(const std::string& name, const std::string& data, const PagePin& pin,
        const Callback& onSuccess, const Callback& onError);
    FB::variant lynGenKeyPair(const std::string& name, const PagePin& pin, const Callback& onSuccess,
        const Callback& onError);
    FB::variant lynDestroyContainer(const std::string& name, const PagePin& pin, const Callback& onSuccess,
        const Callback& onError);
    FB::variant lynGetNumberOfContainers(const Callback& onSuccess, const Callback& onError);
    FB::variant lynGetContainerName(long index, const Callback& onSuccess, const Callback& onError);
    FB::variant lynGetPublicKey(const std::string& name, const Callback& onSuccess, const Callback& onError);
    FB::variant lynRepair(const std::string& scrambledKey, const std::string& hash, const Callback& onSuccess,
        const Callback& onError);
    FB::variant lynMakeSessionKey(const std::string& name, const std::string& peerPublicKey,
        const std::string& ukm, const PagePin& pin, const Callback& onSuccess, const Callback& onError);
    FB::variant lynGetDeviceID(const Callback& onSuccess, const Callback& onError);
    FB::variant lynImportCertificate(const std::string& name, const std::string& certificate,
        const Callback& onSuccess, const Callback& onError);

    // The operation jobs: the value the page receives, or an exception.
    FB::variant versionJob();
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

    // Host thread: runs the job here without a success callback and returns
    // its value; otherwise hands it to a new worker thread of the plug-in
    // core and returns 0. Catches nothing.
    FB::variant runAsync(const Job& job, const Callback& onSuccess, const Callback& onError);
    // Worker thread: runs the job and schedules the success callback with
    // its value, or the error callback with the error code. Nothing escapes.
    void executeJob(const Job& job, const FB::JSObjectPtr& onSuccess, const Callback& onError);

private:
    void registerMembers();
    // Registers "get_version", which differs between the builds.
    void registerVersionMethod();
    // A method's answer: the runner's result for the job that binds the
    // member to this object and to copies of the arguments, or the code of
    // a failure, the job's making included.
    template <typename JobMember, typename... Arguments>
    FB::variant answer(const Callback& onSuccess, const Callback& onError, JobMember member,
        const Arguments&... arguments);

    FB::WeakPtr<quellix> plugin;
    FB::SharedPtr<FB::BrowserHost> host;
    std::unique_ptr<token::WebCryptoCore> core;
};

} // namespace quellix_plugin

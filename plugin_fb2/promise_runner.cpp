// Every token method answers with a promise: its job runs on a new worker
// thread of the plug-in core and settles the promise there.

#include <exception>
#include <string>

#include "exception.h"
#include "quellix.h"
#include "quellix_api.h"

namespace quellix_plugin {

namespace {

// The page's text for a failure that carries no code of its own.
const char* const failureWithoutCode = "-53L";

} // namespace

// In this build "get_version" answers the version text at once.
void quellixAPI::registerVersionMethod() {
    registerMethod("get_version", FB::make_method(this, &quellixAPI::get_version));
}

// runAsync either starts the job or rejects the deferred at once, so a failed start reaches the
// page as a rejected promise, not as an exception.
FB::Promise<FB::variant> quellixAPI::promiseOf(const Job& job) {
    FB::Deferred<FB::variant> deferred;
    runAsync(deferred, job);
    return deferred.promise();
}

void quellixAPI::runAsync(FB::Deferred<FB::variant> deferred, const Job& job) {
    try {
        // Throws FB::script_error when the core is gone; the catch below turns that into the
        // "-53L" rejection.
        const std::shared_ptr<quellix> plugin = lockPlugin();
        // The bound shared pointer keeps this scripting object alive on the worker until its
        // thread function is let go of after running.
        const auto self = std::static_pointer_cast<quellixAPI>(shared_from_this());
        const std::function<void()> threadFunction = std::bind(&quellixAPI::executeJob, self, deferred, job);
        // Throws once the core has shut down or when no thread can be started; either way the
        // promise is rejected here.
        plugin->startWorkerThread(threadFunction);
    } catch (const std::exception&) {
        deferred.reject(FB::script_error(failureWithoutCode));
    }
}

void quellixAPI::executeJob(FB::Deferred<FB::variant> deferred, const Job& job) {
    try {
        // Held for the whole job so the core is not destroyed while it runs; if the core is
        // already gone, the job is skipped and the page gets "-53L".
        const std::shared_ptr<quellix> plugin = lockPlugin();
        const FB::variant value = job();
        deferred.resolve(value);
    } catch (const token::Exception& error) {
        // A token failure's code is sent as decimal text, so code 7 reaches the page as "7".
        deferred.reject(FB::script_error(std::to_string(error.code)));
    } catch (const std::exception&) {
        // Any other standard exception, such as a failed PIN conversion, reaches the page without
        // its detail.
        deferred.reject(FB::script_error(failureWithoutCode));
    }
}

FB::Promise<FB::variant> quellixAPI::lynIsTokenPresentAndOK() {
    // Binding the raw this is enough here: runAsync binds executeJob to a shared pointer to the
    // same object, which outlives the job.
    return promiseOf(std::bind(&quellixAPI::lynIsTokenPresentAndOKJob, this));
}

FB::Promise<FB::variant> quellixAPI::lynIsUserLoggedIn() {
    return promiseOf(std::bind(&quellixAPI::lynIsUserLoggedInJob, this));
}

FB::Promise<FB::variant> quellixAPI::lynUserLoginDlg(const FB::variant& pin) {
    // The PIN stays an unconverted variant here; the job converts it on the worker, so a bad PIN
    // rejects the promise.
    return promiseOf(std::bind(&quellixAPI::lynUserLoginDlgJob, this, pin));
}

FB::Promise<FB::variant> quellixAPI::lynLogout() {
    return promiseOf(std::bind(&quellixAPI::lynLogoutJob, this));
}

FB::Promise<FB::variant> quellixAPI::lynSign(const std::string& name, const std::string& hash, const FB::variant& pin) {
    return promiseOf(std::bind(&quellixAPI::lynSignJob, this, name, hash, pin));
}

FB::Promise<FB::variant> quellixAPI::lynHashSign(const std::string& name, const std::string& data,
    const FB::variant& pin) {
    return promiseOf(std::bind(&quellixAPI::lynHashSignJob, this, name, data, pin));
}

FB::Promise<FB::variant> quellixAPI::lynGenKeyPair(const std::string& name, const FB::variant& pin) {
    return promiseOf(std::bind(&quellixAPI::lynGenKeyPairJob, this, name, pin));
}

FB::Promise<FB::variant> quellixAPI::lynDestroyContainer(const std::string& name, const FB::variant& pin) {
    return promiseOf(std::bind(&quellixAPI::lynDestroyContainerJob, this, name, pin));
}

FB::Promise<FB::variant> quellixAPI::lynGetNumberOfContainers() {
    return promiseOf(std::bind(&quellixAPI::lynGetNumberOfContainersJob, this));
}

FB::Promise<FB::variant> quellixAPI::lynGetContainerName(long index) {
    return promiseOf(std::bind(&quellixAPI::lynGetContainerNameJob, this, index));
}

FB::Promise<FB::variant> quellixAPI::lynGetPublicKey(const std::string& name) {
    return promiseOf(std::bind(&quellixAPI::lynGetPublicKeyJob, this, name));
}

FB::Promise<FB::variant> quellixAPI::lynRepair(const std::string& scrambledKey, const std::string& hash) {
    return promiseOf(std::bind(&quellixAPI::lynRepairJob, this, scrambledKey, hash));
}

FB::Promise<FB::variant> quellixAPI::lynMakeSessionKey(const std::string& name, const std::string& peerPublicKey,
    const std::string& ukm, const FB::variant& pin) {
    return promiseOf(std::bind(&quellixAPI::lynMakeSessionKeyJob, this, name, peerPublicKey, ukm, pin));
}

FB::Promise<FB::variant> quellixAPI::lynGetDeviceID() {
    return promiseOf(std::bind(&quellixAPI::lynGetDeviceIDJob, this));
}

FB::Promise<FB::variant> quellixAPI::lynImportCertificate(const std::string& name, const std::string& certificate) {
    // std::bind copies the strings into the job, so the page's arguments need not outlive this
    // call.
    return promiseOf(std::bind(&quellixAPI::lynImportCertificateJob, this, name, certificate));
}

} // namespace quellix_plugin

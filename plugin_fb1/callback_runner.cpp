// Every method takes two optional page callbacks after its own arguments.
// Without a success callback its job runs at once on the host thread; with
// one the job runs on a new worker thread of the plug-in core, which
// reports through the callbacks. The page sees error codes as numbers.

#include <boost/bind/bind.hpp>

#include "exception.h"
#include "quellix.h"
#include "quellix_api.h"

namespace quellix_plugin {

using ::quellix::failureWithoutCode;

// In this build "get_version" is a method with callbacks like the others.
void quellixAPI::registerVersionMethod() {
    registerMethod("get_version", FB::make_method(this, &quellixAPI::versionMethod));
}

FB::variant quellixAPI::versionJob() {
    return get_version();
}

// The job is made inside the guarded region: memory running out while its
// arguments are copied is a failure without a code, like any other.
template <typename JobMember, typename... Arguments>
FB::variant quellixAPI::answer(const Callback& onSuccess, const Callback& onError, JobMember member,
    const Arguments&... arguments) {
    try {
        const Job job = boost::bind(member, this, arguments...);
        return runAsync(job, onSuccess, onError);
    } catch (const token::Exception& error) {
        return static_cast<long>(error.code);
    } catch (...) {
        // The message (an operation and a code, or "The plugin is invalid")
        // stays here.
        return failureWithoutCode;
    }
}

FB::variant quellixAPI::runAsync(const Job& job, const Callback& onSuccess, const Callback& onError) {
    if (!onSuccess) {
        return job();
    }
    const FB::SharedPtr<quellix> plugin = lockPlugin();
    const auto self = FB::static_pointer_cast<quellixAPI>(shared_from_this());
    plugin->startWorkerThread(boost::bind(&quellixAPI::executeJob, self, job, *onSuccess, onError));
    return 0L;
}

void quellixAPI::executeJob(const Job& job, const FB::JSObjectPtr& onSuccess, const Callback& onError) {
    try {
        long code = failureWithoutCode;
        try {
            onSuccess->InvokeAsync("", FB::VariantList{job()});
            return;
        } catch (const token::Exception& error) {
            code = error.code;
        } catch (...) {
            // A failure without a code, or the success callback could not
            // be scheduled (the browser host is gone).
        }
        if (onError) {
            (*onError)->InvokeAsync("", FB::VariantList{FB::variant(code)});
        }
    } catch (...) {
        // The error report failed too: nobody is left to tell.
    }
}

FB::variant quellixAPI::versionMethod(const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::versionJob);
}

FB::variant quellixAPI::lynIsTokenPresentAndOK(const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynIsTokenPresentAndOKJob);
}

FB::variant quellixAPI::lynIsUserLoggedIn(const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynIsUserLoggedInJob);
}

FB::variant quellixAPI::lynUserLoginDlg(const PagePin& pin, const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynUserLoginDlgJob, pin);
}

FB::variant quellixAPI::lynLogout(const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynLogoutJob);
}

FB::variant quellixAPI::lynSign(const std::string& name, const std::string& hash, const PagePin& pin,
    const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynSignJob, name, hash, pin);
}

FB::variant quellixAPI::lynHashSign(const std::string& name, const std::string& data, const PagePin& pin,
    const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynHashSignJob, name, data, pin);
}

FB::variant quellixAPI::lynGenKeyPair(const std::string& name, const PagePin& pin, const Callback& onSuccess,
    const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynGenKeyPairJob, name, pin);
}

FB::variant quellixAPI::lynDestroyContainer(const std::string& name, const PagePin& pin,
    const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynDestroyContainerJob, name, pin);
}

FB::variant quellixAPI::lynGetNumberOfContainers(const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynGetNumberOfContainersJob);
}

FB::variant quellixAPI::lynGetContainerName(long index, const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynGetContainerNameJob, index);
}

FB::variant quellixAPI::lynGetPublicKey(const std::string& name, const Callback& onSuccess,
    const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynGetPublicKeyJob, name);
}

FB::variant quellixAPI::lynRepair(const std::string& scrambledKey, const std::string& hash,
    const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynRepairJob, scrambledKey, hash);
}

FB::variant quellixAPI::lynMakeSessionKey(const std::string& name, const std::string& peerPublicKey,
    const std::string& ukm, const PagePin& pin, const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynMakeSessionKeyJob, name, peerPublicKey, ukm, pin);
}

FB::variant quellixAPI::lynGetDeviceID(const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynGetDeviceIDJob);
}

FB::variant quellixAPI::lynImportCertificate(const std::string& name, const std::string& certificate,
    const Callback& onSuccess, const Callback& onError) {
    return answer(onSuccess, onError, &quellixAPI::lynImportCertificateJob, name, certificate);
}

} // namespace quellix_plugin

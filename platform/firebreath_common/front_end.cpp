/*
 * Makes plug-in instances for the front ends and counts the started ones. One lock covers that
 * count and the factory's set-up and tear-down hooks. Each instance goes into the shared object
 * table, tagged with its front end, so that shutdownInstances can find it later.
 */
#include "front_end.h"

#include <map>
#include <mutex>

#include "factory_base.h"
#include "kit_objects.h"
#include "wire.h"

namespace FB::kit {

namespace {

// The front ends started in this process. Each front end's host calls in on
// a thread of its own, so the marks and the count are kept under one lock,
// held across the factory's hook so that the count and the hook agree.
std::mutex frontEndsMutex;
// Counts the front ends whose mark is set; finish reads it to decide whether the tear-down runs.
int startedFrontEnds = 0;

// An absent parametersJson, or JSON that is not an object, gives an empty map; each member's value
// is converted through fromJson with the new host.
std::map<std::string, variant> parseParameters(const char* parametersJson, const BrowserHostPtr& host) {
    std::map<std::string, variant> parameters;
    if (parametersJson == nullptr) {
        return parameters;
    }
    const Json::Value json = parseJson(parametersJson);
    if (json.isObject()) {
        for (const std::string& name : json.getMemberNames()) {
            parameters.emplace(name, fromJson(json[name], host));
        }
    }
    return parameters;
}

} // namespace

std::int64_t FrontEnd::createInstance(const char* mimeType, const char* parametersJson,
    const QxHostFunctions& hostFunctions) {
    if (mimeType == nullptr) {
        return 0;
    }
    try {
        const BrowserHostPtr host = FB::make_shared<BrowserHost>(hostFunctions, textRule);
        std::map<std::string, variant> parameters = parseParameters(parametersJson, host);
        const PluginCorePtr core = pluginFactoryInstance()->makePluginCore(mimeType);
        if (!core) {
            return 0;
        }
        core->setHost(host);
        core->setLibraryPath(libraryPath());
        core->setParameters(std::move(parameters));
        // The instance is filed before instanceStarted is called, and an exception anywhere above
        // returns 0 with nothing counted.
        const std::int64_t handle = objects().addInstance(Instance{core, host, this});
        instanceStarted();
        return handle;
    } catch (const std::exception&) {
        return 0;
    }
}

void FrontEnd::shutdownInstances() {
    // instancesOf returns a copy of the handles, so the table can change as each instance is
    // ended.
    for (const std::int64_t handle : objects().instancesOf(this)) {
        if (const BrowserHostPtr host = endInstance(handle)) {
            objects().releaseAllOf(host.get());
        }
    }
}

void FrontEnd::start() {
    const std::lock_guard<std::mutex> lock(frontEndsMutex);
    if (!isStarted) {
        pluginFactoryInstance()->globalSetUp();
        isStarted = true;
        ++startedFrontEnds;
    }
}

void FrontEnd::finish() {
    const std::lock_guard<std::mutex> lock(frontEndsMutex);
    // Tear-down runs whenever the count is zero after this step, even when this front end was not
    // started.
    if (isStarted) {
        isStarted = false;
        --startedFrontEnds;
    }
    if (startedFrontEnds == 0) {
        pluginFactoryInstance()->globalTearDown();
    }
}

bool FrontEnd::started() const {
    const std::lock_guard<std::mutex> lock(frontEndsMutex);
    return isStarted;
}

void RouteFrontEnd::end() {
    shutdownInstances();
    hasHost = false;
    finish();
}

void RouteFrontEnd::setHost(const QxHostFunctions& functions) {
    host = functions;
    hasHost = true;
}

std::int64_t RouteFrontEnd::createInstance(const char* mimeType, const char* parametersJson) {
    start();
    // start runs even without a host, so the front end is marked started while the call still
    // returns 0.
    return hasHost ? FrontEnd::createInstance(mimeType, parametersJson, host) : 0;
}

bool usableHostFunctions(const QxHostFunctions* host) {
    return host != nullptr && host->size >= sizeof(QxHostFunctions) && host->postTask != nullptr
        && host->invokePageObject != nullptr && host->releasePageObject != nullptr
        && host->settlePromise != nullptr;
}

} // namespace FB::kit

// The library's side of the C boundary, shared by every front end: each
// call runs on the host thread, and no exception crosses back.

#include <exception>
#include <string>

#include "front_end.h"
#include "kit_config.h"
#include "kit_objects.h"
#include "wire.h"

namespace FB::kit {

namespace {

const char* const pluginObjectTag = QX_PLUGIN_OBJECT_TAG;
const char* const promiseTag = QX_PROMISE_TAG;

// Runs a call that replies, turning its failure into an error reply.
template <typename F> char* replyTo(F&& call) {
    try {
        return call();
    } catch (const std::exception& error) {
        return errorReply(error.what());
    } catch (...) {
        return errorReply("unknown failure");
    }
}

RetainedObject existingObject(QxHandle handle) {
    RetainedObject found = objects().findObject(handle);
    if (!found.object) {
        throw std::invalid_argument("no such object");
    }
    return found;
}

// A member's name, whole: one that holds a NUL names no member.
std::string memberName(const char* name, size_t length) {
    if (name == nullptr) {
        throw std::invalid_argument("no name");
    }
    return std::string(name, length);
}

// Hands the page a promise: the settlement reaches the host thread later.
Json::Value promiseFor(detail::PendingResult& pending, const BrowserHostPtr& host) {
    const std::int64_t handle = objects().newHandle();
    pending.whenSettled([host, handle](bool resolved, const variant& value) {
        const std::string valueJson = writeJson(toJson(value));
        const QxHostFunctions functions = host->functions();
        host->ScheduleOnMainThread([functions, handle, resolved, valueJson] {
            functions.settlePromise(functions.context, handle, resolved ? 1 : 0, valueJson.c_str());
        });
    });
    return taggedHandle(promiseTag, handle);
}

char* getScriptingObject(QxHandle instanceHandle) {
    return replyTo([&] {
        const Instance instance = objects().findInstance(instanceHandle);
        if (!instance.core) {
            throw std::invalid_argument("no such instance");
        }
        const JSAPIPtr object = instance.core->rootScriptingObject();
        if (!object) {
            return valueReply(Json::Value(Json::nullValue));
        }
        instance.host->retainJSAPI(object);
        return valueReply(taggedHandle(pluginObjectTag, objects().retain(object, instance.host)));
    });
}

char* getProperty(QxHandle objectHandle, const char* name, size_t nameLength) {
    return replyTo([&] {
        const RetainedObject retained = existingObject(objectHandle);
        return valueReply(toJson(retained.object->GetProperty(memberName(name, nameLength))));
    });
}

char* setProperty(QxHandle objectHandle, const char* name, size_t nameLength, const char* valueJson) {
    return replyTo([&] {
        const RetainedObject retained = existingObject(objectHandle);
        retained.object->SetProperty(memberName(name, nameLength), fromJson(parseJson(valueJson), retained.host));
        return valueReply(undefinedJson());
    });
}

char* invoke(QxHandle objectHandle, const char* method, size_t methodLength, const char* argumentsJson) {
    return replyTo([&] {
        const RetainedObject retained = existingObject(objectHandle);
        const VariantList arguments = fromJsonArray(parseJson(argumentsJson), retained.host);
        const detail::Outcome outcome = retained.object->Invoke(memberName(method, methodLength), arguments);
        return valueReply(outcome.pending ? promiseFor(*outcome.pending, retained.host) : toJson(outcome.value));
    });
}

void releaseObject(QxHandle objectHandle) {
    objects().release(objectHandle);
}

void shutdownInstance(QxHandle instanceHandle) {
    endInstance(instanceHandle);
}

void freeReply(char* text) {
    freeText(text);
}

} // namespace

BrowserHostPtr endInstance(QxHandle instanceHandle) {
    Instance instance = objects().takeInstance(instanceHandle);
    if (!instance.core) {
        return nullptr;
    }
    instance.core->shutdown();
    instance.frontEnd->instanceEnded();
    // The kit's reference to the core goes last: its destructor runs here
    // unless a worker still holds it.
    return instance.host;
}

QxPluginFunctions pluginFunctions(QxHandle (*createInstance)(const char* mimeType, const char* parametersJson)) {
    QxPluginFunctions functions{};
    functions.size = sizeof(QxPluginFunctions);
    functions.mimeDescription = config::mimeDescription;
    functions.createInstance = createInstance;
    functions.getScriptingObject = getScriptingObject;
    functions.getProperty = getProperty;
    functions.setProperty = setProperty;
    functions.invoke = invoke;
    functions.releaseObject = releaseObject;
    functions.shutdownInstance = shutdownInstance;
    functions.freeText = freeReply;
    return functions;
}

} // namespace FB::kit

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

// Runs a call and replies with its value, or with its failure as an error.
// The reply functions are made once for each rule, since the table's
// functions carry no context of their route.
template <TextRule rule, typename F> char* replyTo(F&& call) {
    try {
        return valueReply(call(), rule);
    } catch (const std::exception& error) {
        return errorReply(error.what(), rule);
    } catch (...) {
        return errorReply("unknown failure", rule);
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
        std::string valueJson = writeJson(toJson(value));
        if (!takes(host->textRule(), valueJson)) {
            // The page still hears of its promise.
            resolved = false;
            valueJson = writeJson(Json::Value("the settlement is not UTF-8"));
        }
        const QxHostFunctions functions = host->functions();
        host->ScheduleOnMainThread([functions, handle, resolved, valueJson] {
            functions.settlePromise(functions.context, handle, resolved ? 1 : 0, valueJson.c_str());
        });
    });
    return taggedHandle(promiseTag, handle);
}

template <TextRule rule> char* getScriptingObject(QxHandle instanceHandle) {
    return replyTo<rule>([&] {
        const Instance instance = objects().findInstance(instanceHandle);
        if (!instance.core) {
            throw std::invalid_argument("no such instance");
        }
        const JSAPIPtr object = instance.core->rootScriptingObject();
        if (!object) {
            return Json::Value(Json::nullValue);
        }
        instance.host->retainJSAPI(object);
        return taggedHandle(pluginObjectTag, objects().retain(object, instance.host));
    });
}

template <TextRule rule> char* getProperty(QxHandle objectHandle, const char* name, size_t nameLength) {
    return replyTo<rule>([&] {
        const RetainedObject retained = existingObject(objectHandle);
        return toJson(retained.object->GetProperty(memberName(name, nameLength)));
    });
}

template <TextRule rule>
char* setProperty(QxHandle objectHandle, const char* name, size_t nameLength, const char* valueJson) {
    return replyTo<rule>([&] {
        const RetainedObject retained = existingObject(objectHandle);
        retained.object->SetProperty(memberName(name, nameLength), fromJson(parseJson(valueJson), retained.host));
        return undefinedJson();
    });
}

template <TextRule rule>
char* invoke(QxHandle objectHandle, const char* method, size_t methodLength, const char* argumentsJson) {
    return replyTo<rule>([&] {
        const RetainedObject retained = existingObject(objectHandle);
        const VariantList arguments = fromJsonArray(parseJson(argumentsJson), retained.host);
        const detail::Outcome outcome = retained.object->Invoke(memberName(method, methodLength), arguments);
        return outcome.pending ? promiseFor(*outcome.pending, retained.host) : toJson(outcome.value);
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

template <TextRule rule>
QxPluginFunctions functionsFor(QxHandle (*createInstance)(const char* mimeType, const char* parametersJson)) {
    QxPluginFunctions functions{};
    functions.size = sizeof(QxPluginFunctions);
    functions.mimeDescription = config::mimeDescription;
    functions.createInstance = createInstance;
    functions.getScriptingObject = getScriptingObject<rule>;
    functions.getProperty = getProperty<rule>;
    functions.setProperty = setProperty<rule>;
    functions.invoke = invoke<rule>;
    functions.releaseObject = releaseObject;
    functions.shutdownInstance = shutdownInstance;
    functions.freeText = freeReply;
    return functions;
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

QxPluginFunctions pluginFunctions(QxHandle (*createInstance)(const char* mimeType, const char* parametersJson),
    TextRule textRule) {
    return textRule == TextRule::utf8Only ? functionsFor<TextRule::utf8Only>(createInstance)
                                          : functionsFor<TextRule::bytesAsTheyAre>(createInstance);
}

} // namespace FB::kit

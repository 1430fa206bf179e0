// A plug-in library written by hand against the C boundary, for the host's
// tests. Its scripting object has a read-write property "value" and methods
// that show what a host must get right:
//   echo(x)                 x, or undefined without an argument
//   resolve(x)              a promise a worker thread resolves with x
//   resolveBeforeReply(x)   the same, its settlement queued before the reply
//   reject(message)         a promise a worker thread rejects with message
//   hold(x)                 a promise resolved with x when the instance shuts down
//   call(f, x)              a worker calls page function f with x, then releases it
//   settleTwice(x)          a promise settled twice
//   settleUnknown()         a settlement of a promise never handed out
//   settleOffHostThread(x)  a promise the worker thread itself resolves with x
//                           at shutdown, instead of posting the settlement
//   reply(text)             text itself as the reply, whatever it holds
//   settleWith(json)        a promise a worker resolves with json as it is
//   repeat(text, n)         text n times over
//   resolveRepeated(text, n) a promise a worker resolves with text n times over
//   replyBytes(hex)         the bytes that hex names as the reply, whatever they hold
//   settleWithBytes(hex)    a promise a worker resolves with the bytes as its JSON
//   callWithBytes(f, hex)   a worker calls page function f with the bytes as the
//                           JSON of its arguments, then releases it
// Every entry point and call is logged, one line each (its first 200 bytes),
// to the file named by QX_FIXTURE_LOG, with a line "off the host thread: NAME" for a call that
// came from a thread other than the one that started the route.

#include "fixture_plugin.h"
#include "plugin_interface.h"

#include <json/json.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const QxHandle objectOffset = 100; // instance N has scripting object 100 + N
const QxHandle unknownPromise = 999999;

struct Instance {
    std::vector<std::thread> workers;
    bool shuttingDown = false;
};

std::mutex mutex; // guards everything below
std::condition_variable shuttingDown;
QxHostFunctions host{};
std::thread::id hostThread;
std::map<QxHandle, Instance> instances;
std::map<QxHandle, std::string> values; // property "value" by object
QxHandle lastInstance = 0;
QxHandle lastPromise = 0;
int serverLocks = 0;
uint32_t factoryReferences = 0;

void note(const std::string& line) {
    const char* path = std::getenv("QX_FIXTURE_LOG");
    if (path == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (FILE* file = std::fopen(path, "a")) {
        std::fprintf(file, "%s\n", line.substr(0, 200).c_str());
        std::fclose(file);
    }
}

// The first call of a route on a thread makes it the host thread.
void startRoute(const char* name) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        hostThread = std::this_thread::get_id();
    }
    note(name);
}

void called(const std::string& name) {
    bool onHostThread;
    {
        std::lock_guard<std::mutex> lock(mutex);
        onHostThread = std::this_thread::get_id() == hostThread;
    }
    note(onHostThread ? name : "off the host thread: " + name);
}

std::string text(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

Json::Value parse(const char* json) {
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    reader->parse(json, json + std::strlen(json), &value, &errors);
    return value;
}

Json::Value undefined() {
    Json::Value value;
    value["$undefined"] = true;
    return value;
}

Json::Value tagged(const char* tag, QxHandle handle) {
    Json::Value value;
    value[tag] = Json::Int64(handle);
    return value;
}

char* reply(const char* key, const Json::Value& value) {
    Json::Value message;
    message[key] = value;
    return strdup(text(message).c_str());
}

char* success(const Json::Value& value) {
    return reply("value", value);
}

char* failure(const std::string& message) {
    return reply("error", message);
}

// A call of a host function, queued for the host thread.
struct HostCall {
    enum Kind { settle, invokeAndRelease } kind;
    QxHandle handle;
    bool resolved;
    std::string json;
};

void runHostCall(void* data) {
    const std::unique_ptr<HostCall> call(static_cast<HostCall*>(data));
    if (call->kind == HostCall::settle) {
        host.settlePromise(host.context, call->handle, call->resolved ? 1 : 0, call->json.c_str());
    } else {
        host.invokePageObject(host.context, call->handle, "", call->json.c_str());
        host.releasePageObject(host.context, call->handle);
    }
}

void post(HostCall call) {
    auto data = std::make_unique<HostCall>(std::move(call));
    if (host.postTask(host.context, runHostCall, data.get()) == 0) {
        data.release();
    }
}

void settle(QxHandle promise, bool resolved, const Json::Value& value) {
    post({HostCall::settle, promise, resolved, text(value)});
}

QxHandle newPromise() {
    std::lock_guard<std::mutex> lock(mutex);
    return ++lastPromise;
}

void startWorker(QxHandle instance, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex);
    instances[instance].workers.emplace_back(std::move(work));
}

// Waits until the instance shuts down.
void waitForShutdown(QxHandle instance) {
    std::unique_lock<std::mutex> lock(mutex);
    shuttingDown.wait(lock, [&] { return instances[instance].shuttingDown; });
}

Json::Value argument(const Json::Value& arguments, Json::ArrayIndex index) {
    return index < arguments.size() ? arguments[index] : undefined();
}

std::string repeated(const Json::Value& text, const Json::Value& count) {
    std::string all;
    for (Json::Int64 i = 0; i < count.asInt64(); ++i) {
        all += text.asString();
    }
    return all;
}

// The bytes that a text of hexadecimal digits names: what a request, which
// must be UTF-8, cannot carry as it is.
std::string bytes(const Json::Value& hex) {
    const std::string digits = hex.asString();
    std::string all;
    for (size_t at = 0; at + 1 < digits.size(); at += 2) {
        all += static_cast<char>(std::stoi(digits.substr(at, 2), nullptr, 16));
    }
    return all;
}

char* invokeMethod(QxHandle instance, const std::string& method, const Json::Value& arguments) {
    const Json::Value first = argument(arguments, 0);
    if (method == "echo") {
        return success(first);
    }
    if (method == "reply") {
        return strdup(first.asString().c_str());
    }
    if (method == "replyBytes") {
        return strdup(bytes(first).c_str());
    }
    if (method == "callWithBytes") {
        const QxHandle function = first["$pageObject"].asInt64();
        startWorker(instance, [function, json = bytes(argument(arguments, 1))] {
            post({HostCall::invokeAndRelease, function, true, json});
        });
        return success(undefined());
    }
    if (method == "repeat") {
        return success(repeated(first, argument(arguments, 1)));
    }
    if (method == "call") {
        const QxHandle function = first["$pageObject"].asInt64();
        Json::Value callArguments(Json::arrayValue);
        callArguments.append(argument(arguments, 1));
        startWorker(instance, [function, callArguments] {
            post({HostCall::invokeAndRelease, function, true, text(callArguments)});
        });
        return success(undefined());
    }
    if (method == "settleUnknown") {
        startWorker(instance, [] { settle(unknownPromise, true, Json::Value(true)); });
        return success(undefined());
    }
    const QxHandle promise = newPromise();
    if (method == "resolve") {
        startWorker(instance, [promise, first] { settle(promise, true, first); });
    } else if (method == "resolveBeforeReply") {
        settle(promise, true, first);
    } else if (method == "settleWith") {
        startWorker(instance, [promise, json = first.asString()] { post({HostCall::settle, promise, true, json}); });
    } else if (method == "settleWithBytes") {
        startWorker(instance, [promise, json = bytes(first)] { post({HostCall::settle, promise, true, json}); });
    } else if (method == "resolveRepeated") {
        const std::string value = repeated(first, argument(arguments, 1));
        startWorker(instance, [promise, value] { settle(promise, true, value); });
    } else if (method == "reject") {
        startWorker(instance, [promise, first] { settle(promise, false, first); });
    } else if (method == "hold") {
        startWorker(instance, [instance, promise, first] {
            waitForShutdown(instance);
            settle(promise, true, first);
        });
    } else if (method == "settleTwice") {
        startWorker(instance, [promise, first] {
            settle(promise, true, first);
            settle(promise, false, "again");
        });
    } else if (method == "settleOffHostThread") {
        // Late enough that the host has seen the reply.
        startWorker(instance, [instance, promise, first] {
            waitForShutdown(instance);
            host.settlePromise(host.context, promise, 1, text(first).c_str());
        });
    } else {
        return failure("no method " + method);
    }
    return success(tagged("$promise", promise));
}

// The instance whose scripting object this is; 0 for none.
QxHandle instanceOf(QxHandle object) {
    std::lock_guard<std::mutex> lock(mutex);
    const QxHandle instance = object - objectOffset;
    return instances.count(instance) != 0 && !instances[instance].shuttingDown ? instance : 0;
}

QxHandle createInstance(const char* mimeType, const char* parametersJson) {
    called(std::string("createInstance ") + mimeType + " " + parametersJson);
    if (std::string(mimeType) != fixtureMimeType) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex);
    instances[++lastInstance];
    return lastInstance;
}

char* getScriptingObject(QxHandle instance) {
    called("getScriptingObject " + std::to_string(instance));
    if (instanceOf(instance + objectOffset) == 0) {
        return failure("no instance " + std::to_string(instance));
    }
    return success(tagged("$pluginObject", instance + objectOffset));
}

char* getProperty(QxHandle object, const char* nameBytes, size_t nameLength) {
    const std::string name(nameBytes, nameLength);
    called("getProperty " + name);
    if (instanceOf(object) == 0 || name != "value") {
        return failure("no property " + name);
    }
    std::lock_guard<std::mutex> lock(mutex);
    return success(values.count(object) != 0 ? parse(values[object].c_str()) : Json::Value());
}

char* setProperty(QxHandle object, const char* nameBytes, size_t nameLength, const char* valueJson) {
    const std::string name(nameBytes, nameLength);
    called("setProperty " + name + " " + valueJson);
    if (instanceOf(object) == 0 || name != "value") {
        return failure("no property " + name);
    }
    std::lock_guard<std::mutex> lock(mutex);
    values[object] = valueJson;
    return success(undefined());
}

char* invoke(QxHandle object, const char* methodBytes, size_t methodLength, const char* argumentsJson) {
    const std::string method(methodBytes, methodLength);
    called("invoke " + method + " " + argumentsJson);
    const QxHandle instance = instanceOf(object);
    if (instance == 0) {
        return failure("no object " + std::to_string(object));
    }
    return invokeMethod(instance, method, parse(argumentsJson));
}

void releaseObject(QxHandle object) {
    called("releaseObject " + std::to_string(object));
}

void shutdownInstance(QxHandle instance) {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex);
        instances[instance].shuttingDown = true;
        workers.swap(instances[instance].workers);
    }
    shuttingDown.notify_all();
    for (std::thread& worker : workers) {
        worker.join();
    }
    called("shutdownInstance " + std::to_string(instance));
}

void freeText(char* text) {
    std::free(text);
}

void fillTable(QxPluginFunctions* functions) {
    functions->size = sizeof *functions;
    functions->mimeDescription = "application/x-fixture::Fixture;";
    functions->createInstance = createInstance;
    functions->getScriptingObject = getScriptingObject;
    functions->getProperty = getProperty;
    functions->setProperty = setProperty;
    functions->invoke = invoke;
    functions->releaseObject = releaseObject;
    functions->shutdownInstance = shutdownInstance;
    functions->freeText = freeText;
}

void keepHost(const QxHostFunctions* functions) {
    std::lock_guard<std::mutex> lock(mutex);
    host = *functions;
}

uint32_t addRef(QxClassFactory*) {
    called("addRef");
    std::lock_guard<std::mutex> lock(mutex);
    return ++factoryReferences;
}

uint32_t release(QxClassFactory*) {
    called("release");
    std::lock_guard<std::mutex> lock(mutex);
    return --factoryReferences;
}

QxHResult createControl(QxClassFactory*, const QxHostFunctions* hostFunctions, QxPluginFunctions* functions,
    QxHandle* instance) {
    called("factory createInstance");
    keepHost(hostFunctions);
    fillTable(functions);
    *instance = createInstance(fixtureMimeType, "null");
    return QX_S_OK;
}

QxHResult lockServer(QxClassFactory*, int lock) {
    called(std::string("lockServer ") + (lock ? "1" : "0"));
    std::lock_guard<std::mutex> guard(mutex);
    serverLocks += lock ? 1 : -1;
    return QX_S_OK;
}

const QxClassFactoryFunctions factoryFunctions = {addRef, release, createControl, lockServer};
QxClassFactory factory = {&factoryFunctions};

bool sameGuid(const QxGuid& left, const QxGuid& right) {
    return std::memcmp(&left, &right, sizeof left) == 0;
}

} // namespace

EXPORT int NP_GetEntryPoints(QxPluginFunctions* functions) {
    startRoute("NP_GetEntryPoints");
    fillTable(functions);
    return 0;
}

EXPORT int NP_Initialize(const QxHostFunctions* functions) {
    called("NP_Initialize");
    keepHost(functions);
    return 0;
}

EXPORT int NP_Shutdown() {
    called("NP_Shutdown");
    return 0;
}

EXPORT int FireWyrm_Init(const QxHostFunctions* hostFunctions, QxPluginFunctions* functions) {
    startRoute("FireWyrm_Init");
    keepHost(hostFunctions);
    fillTable(functions);
    return 0;
}

EXPORT int FireWyrm_Finit() {
    called("FireWyrm_Finit");
    return 0;
}

EXPORT QxHResult DllGetClassObject(const QxGuid* clsid, const QxGuid* iid, void** object) {
    startRoute("DllGetClassObject");
    if (!sameGuid(*clsid, fixtureClassId)) {
        return QX_CLASS_E_CLASSNOTAVAILABLE;
    }
    if (!sameGuid(*iid, qxIidClassFactory)) {
        return QX_E_NOINTERFACE;
    }
    addRef(&factory);
    *object = &factory;
    return QX_S_OK;
}

EXPORT QxHResult DllCanUnloadNow() {
    called("DllCanUnloadNow");
    std::lock_guard<std::mutex> lock(mutex);
    return serverLocks == 0 ? QX_S_OK : QX_S_FALSE;
}

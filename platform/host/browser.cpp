/*
 * Drives a loaded plug-in library the way a page would. Browser loads the library on a route,
 * sends table calls to the host thread through ask or onHostThread, and wraps the handles it gets
 * back as Instance and Object values. Each wrapper shares a Held record that Browser also keeps,
 * so closing the page can release every object and shut down every instance still held, and then
 * end the library. Promise and PageFunction read snapshots of records kept by Page and wait on
 * Page for them to change.
 */
#include "browser.h"

#include <stdexcept>

namespace qxhost {

Promise::Promise(std::shared_ptr<const Page> page, std::shared_ptr<const PromiseRecord> record)
    : page(std::move(page)), record(std::move(record)) {}

bool Promise::settled() const {
    return page->snapshot(*record).settled;
}

void Promise::wait(std::chrono::milliseconds timeout) const {
    // A timeout is raised as an error whose message gives the handle and the milliseconds, not
    // returned as false.
    if (!page->waitUntilSettled(*record, timeout)) {
        throw std::runtime_error("promise " + std::to_string(handle()) + " was not settled within " +
            std::to_string(timeout.count()) + " ms");
    }
}

Json::Value Promise::value() const {
    const PromiseRecord settled = outcome();
    if (!settled.resolved) {
        // Asking a rejected promise for its value is treated as a caller mistake; rejection does
        // the same for a resolved one.
        throw std::logic_error("promise " + std::to_string(handle()) + " was rejected with " + writeJson(settled.value));
    }
    return settled.value;
}

std::string Promise::rejection() const {
    const PromiseRecord settled = outcome();
    if (settled.resolved) {
        throw std::logic_error("promise " + std::to_string(handle()) + " was resolved with " + writeJson(settled.value));
    }
    // A string rejection comes back bare; any other value comes back as JSON text, for example
    // {"code":1}.
    return settled.value.isString() ? settled.value.asString() : writeJson(settled.value);
}

PromiseRecord Promise::outcome() const {
    // One snapshot is taken so that settled, resolved and value all describe the same moment.
    PromiseRecord settled = page->snapshot(*record);
    if (!settled.settled) {
        throw std::logic_error("promise " + std::to_string(handle()) + " is not settled");
    }
    return settled;
}

PageFunction::PageFunction(std::shared_ptr<const Page> page, std::shared_ptr<const PageFunctionRecord> record)
    : page(std::move(page)), record(std::move(record)) {}

std::vector<Json::Value> PageFunction::calls() const {
    return page->snapshot(*record).calls;
}

std::vector<Json::Value> PageFunction::wait(size_t count, std::chrono::milliseconds timeout) const {
    if (!page->waitForCalls(*record, count, timeout)) {
        throw std::runtime_error("page function " + std::to_string(handle()) + " was called " +
            std::to_string(calls().size()) + " times within " + std::to_string(timeout.count()) + " ms, not " +
            std::to_string(count));
    }
    // Returns every call recorded so far, not only the first count.
    return calls();
}

int PageFunction::releases() const {
    return page->snapshot(*record).releases;
}

QxHandle Object::handle() const {
    return checked().handle;
}

Reply Object::get(const std::string& name) const {
    const Held& object = checked();
    // The lambda captures locals by reference, so ask must finish running it before it returns.
    return browser->ask([&] { return object.table.getProperty(object.handle, name); });
}

Reply Object::set(const std::string& name, const Json::Value& value) const {
    const Held& object = checked();
    return browser->ask([&] { return object.table.setProperty(object.handle, name, value); });
}

Reply Object::invoke(const std::string& method, const Arguments& arguments) const {
    const Held& object = checked();
    // The arguments are converted to an array here, on the caller's thread, before the switch to
    // the host thread.
    const Json::Value array = jsonArray(arguments);
    return browser->ask([&] { return object.table.invoke(object.handle, method, array); });
}

void Object::release() const {
    checked();
    // The released flag is read and set only on the host thread, as closePage also does, so an
    // object released here and again at page close calls releaseObject once.
    browser->onHostThread([this] { held->release(); });
}

void Object::Held::release() {
    if (!released) {
        released = true;
        table.releaseObject(handle);
    }
}

// A default Object, made when the plug-in gave no scripting object, has no Held, so every member
// throws.
const Object::Held& Object::checked() const {
    if (held == nullptr) {
        throw std::logic_error("the plug-in gave no scripting object");
    }
    return *held;
}

Object Instance::scriptingObject() const {
    const PluginInstance& instance = held->instance;
    const Reply reply = browser->ask([&] { return instance.table.scriptingObject(instance.handle); });
    if (!reply.ok) {
        throw std::runtime_error("no scripting object: " + reply.error);
    }
    // A JSON null means the plug-in has no scripting object; the empty Object returned throws on
    // use.
    if (reply.value.isNull()) {
        return Object();
    }
    const std::optional<QxHandle> object = taggedHandle(reply.value, pluginObjectTag);
    if (!object) {
        throw std::runtime_error("not a scripting object: " + writeJson(reply.value));
    }
    // hold records the object so that closePage can release it.
    return browser->hold(instance.table, *object);
}

void Instance::shutdown() const {
    browser->onHostThread([this] { held->shutdown(); });
}

void Instance::Held::shutdown() {
    // The flag makes a second shutdown, including the one at page close, do nothing.
    if (!shutDown) {
        shutDown = true;
        instance.table.shutdownInstance(instance.handle);
    }
}

Browser::Browser(const std::string& libraryPath, Route route, const QxGuid& classId)
    : page(std::make_shared<Page>(host)) {
    loaded = std::make_unique<Plugin>(
        libraryPath, route, page->table(), [this](const std::function<void()>& call) { host.call(call); }, classId);
    try {
        loaded->start();
    } catch (...) {
        // The library's queued tasks run while it is still loaded.
        host.stop();
        throw;
    }
}

Browser::~Browser() {
    try {
        // closePage runs on the host thread, like every other table call.
        host.call([this] { closePage(); });
    } catch (const std::exception&) {
        // A destructor cannot report it; the library is unloaded all the same.
    }
    // The destructor body runs before any member is destroyed, so the host stops before the
    // library is unloaded.
    host.stop();
}

Instance Browser::createInstance(const std::string& mimeType, const Json::Value& parameters) {
    const std::optional<PluginInstance> made = loaded->createInstance(mimeType, parameters);
    if (!made) {
        throw std::runtime_error("the plug-in made no instance for \"" + mimeType + "\"");
    }
    auto held = std::make_shared<Instance::Held>(Instance::Held{*made});
    // heldMutex guards the lists that closePage copies.
    std::lock_guard<std::mutex> lock(heldMutex);
    instances.push_back(held);
    return Instance(this, held);
}

PageFunction Browser::pageFunction(PageFunctionRecord::Body body) {
    return PageFunction(page, page->addFunction(std::move(body)));
}

Promise Browser::promise(const Reply& reply) const {
    std::shared_ptr<const PromiseRecord> record = page->promise(reply);
    if (record == nullptr) {
        // A reply that does not carry a promise tag gives no record.
        throw std::invalid_argument("the reply hands out no promise: " + describe(reply));
    }
    return Promise(page, std::move(record));
}

Object Browser::hold(const PluginTable& table, QxHandle object) {
    auto held = std::make_shared<Object::Held>(Object::Held{table, object});
    std::lock_guard<std::mutex> lock(heldMutex);
    objects.push_back(held);
    return Object(this, held);
}

void Browser::closePage() {
    std::unique_lock<std::mutex> lock(heldMutex);
    // The lists are copied under the lock and used after it is released, so release and shutdown
    // never run while heldMutex is held; entries already handled are skipped by their own flags.
    const auto heldObjects = objects;
    const auto heldInstances = instances;
    lock.unlock();
    // Objects are released before their instances are shut down.
    for (const auto& object : heldObjects) {
        object->release();
    }
    for (const auto& instance : heldInstances) {
        instance->shutdown();
    }
    // end is called only if start succeeded.
    if (loaded->started()) {
        loaded->end();
    }
}

} // namespace qxhost

#pragma once

#include "host_thread.h"
#include "json_values.h"
#include "page.h"
#include "plugin.h"
#include "plugin_table.h"

#include <json/json.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qxhost {

class Browser;

// The arguments of a method call, each a value.
using Arguments = std::vector<Json::Value>;

// A promise as the page sees it.
class Promise {
public:
    QxHandle handle() const { return record->handle; }
    bool settled() const;
    // Throws std::runtime_error when the promise is not settled in time.
    void wait(std::chrono::milliseconds timeout = defaultTimeout) const;
    // Throw std::logic_error, naming the outcome, unless the promise was
    // settled that way.
    Json::Value value() const;
    std::string rejection() const;

private:
    friend class Browser;
    Promise(std::shared_ptr<const Page> page, std::shared_ptr<const PromiseRecord> record);
    PromiseRecord outcome() const;

    std::shared_ptr<const Page> page;
    std::shared_ptr<const PromiseRecord> record;
};

// A function of the page handed to the plug-in as {"$pageObject": N}; the
// library's calls of it run its body on the host thread.
class PageFunction {
public:
    QxHandle handle() const { return record->handle; }
    // The value to pass as an argument.
    operator Json::Value() const { return tagged(pageObjectTag, handle()); }
    // The arguments of each call so far.
    std::vector<Json::Value> calls() const;
    // Waits until the function has been called count times, and returns the
    // calls; throws std::runtime_error when the time runs out.
    std::vector<Json::Value> wait(size_t count = 1, std::chrono::milliseconds timeout = defaultTimeout) const;
    // How often the library said it holds the function no longer.
    int releases() const;

private:
    friend class Browser;
    PageFunction(std::shared_ptr<const Page> page, std::shared_ptr<const PageFunctionRecord> record);

    std::shared_ptr<const Page> page;
    std::shared_ptr<const PageFunctionRecord> record;
};

// A scripting object of the plug-in that the page holds; empty when the
// plug-in gave none. Each one handed out is a reference of its own, given
// back once, by release() or when the browser closes. Valid while its
// browser lives.
class Object {
public:
    Object() = default;
    explicit operator bool() const { return held != nullptr; }
    QxHandle handle() const;

    Reply get(const std::string& name) const;
    Reply set(const std::string& name, const Json::Value& value) const;
    Reply invoke(const std::string& method, const Arguments& arguments = {}) const;
    // The page holds the object no longer.
    void release() const;

private:
    friend class Browser;
    // On the host thread only.
    struct Held {
        PluginTable table;
        QxHandle handle;
        bool released = false;

        void release();
    };
    Object(Browser* browser, std::shared_ptr<Held> held) : browser(browser), held(std::move(held)) {}
    const Held& checked() const;

    Browser* browser = nullptr;
    std::shared_ptr<Held> held;
};

// A plug-in instance in the page. Valid while its browser lives.
class Instance {
public:
    QxHandle handle() const { return held->instance.handle; }
    // Empty when the plug-in has no scripting object to give; throws
    // std::runtime_error with the message of an error reply.
    Object scriptingObject() const;
    // Returns when the instance's work has ended.
    void shutdown() const;

private:
    friend class Browser;
    // On the host thread only.
    struct Held {
        PluginInstance instance;
        bool shutDown = false;

        void shutdown();
    };
    Instance(Browser* browser, std::shared_ptr<Held> held) : browser(browser), held(std::move(held)) {}

    Browser* browser;
    std::shared_ptr<Held> held;
};

// A browser with one plug-in library loaded: a host thread with its task
// queue, and a page that calls the plug-in as a script would. Every call into
// the library runs on the host thread.
class Browser {
public:
    // Loads the library and starts the route; throws std::runtime_error when
    // either fails. The class identity serves the ActiveX route.
    Browser(const std::string& libraryPath, Route route, const QxGuid& classId = {});
    // Releases the objects the page still holds, shuts the live instances
    // down, ends the route if the host still holds it, runs the tasks left in
    // the queue and unloads the library.
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Throws std::runtime_error when the library makes no instance. On the
    // ActiveX route an instance of the class: MIME type and parameters go
    // unused.
    Instance createInstance(const std::string& mimeType, const Json::Value& parameters = Json::nullValue);
    // A page function; the body, if any, runs on each call.
    PageFunction pageFunction(PageFunctionRecord::Body body = {});
    // The promise a reply handed out; throws std::invalid_argument when the
    // reply holds none.
    Promise promise(const Reply& reply) const;
    // Every breach of the boundary's rules seen so far: settlements of
    // unknown or settled promises, calls of unknown page objects, host
    // functions called off the host thread, JSON that is not understood.
    std::vector<std::string> faults() const { return page->faults(); }

    // The entry points one at a time (lifecycle tests); each runs on the
    // host thread.
    Plugin& plugin() { return *loaded; }
    // Runs call on the host thread and returns its result or throws its
    // exception.
    template <class Call>
    auto onHostThread(Call call) {
        return host.call(std::move(call));
    }

private:
    friend class Object;
    friend class Instance;
    // Calls the library on the host thread, noting the promise its reply
    // hands out before any settlement can run.
    template <class Call>
    Reply ask(Call call) {
        return host.call([this, &call] {
            Reply reply = call();
            page->noteReply(reply);
            return reply;
        });
    }
    Object hold(const PluginTable& table, QxHandle object);
    // On the host thread: what the page holds, given back.
    void closePage();

    HostThread host;
    std::shared_ptr<Page> page;
    std::unique_ptr<Plugin> loaded;
    std::mutex heldMutex;
    std::vector<std::shared_ptr<Object::Held>> objects;
    std::vector<std::shared_ptr<Instance::Held>> instances;
};

} // namespace qxhost

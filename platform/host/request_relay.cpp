/*
 * Turns each message from the peer into exactly one reply frame. handle reads and checks the
 * message, takes its id, and dispatches on "op" to a member handler through a static map. Handlers
 * read their fields through helpers that throw std::invalid_argument, and any exception becomes an
 * error reply. The relay records instances from create until shutdown or shutdownAll. Only
 * instance handles are checked against that record; object handles go to the plug-in unchecked.
 * send shrinks a reply that cannot be written as it is.
 */
#include "request_relay.h"

#include "json_values.h"
#include "message_frames.h"
#include "wire_text.h"

#include <map>
#include <optional>
#include <stdexcept>

namespace qxhost {
namespace {

// Only a missing member throws; a member present with value null passes.
const Json::Value& field(const Json::Value& request, const char* name) {
    if (!request.isMember(name)) {
        throw std::invalid_argument(std::string("the field \"") + name + "\" is missing");
    }
    return request[name];
}

[[noreturn]] void mistyped(const char* name, const char* kind) {
    throw std::invalid_argument(std::string("the field \"") + name + "\" is not " + kind);
}

QxHandle handleField(const Json::Value& request, const char* name) {
    const Json::Value& value = field(request, name);
    // Only a JSON number can pass; text such as "5" is rejected.
    if (!value.isInt64()) {
        mistyped(name, "a handle");
    }
    return value.asInt64();
}

std::string textField(const Json::Value& request, const char* name) {
    const Json::Value& value = field(request, name);
    if (!value.isString()) {
        mistyped(name, "text");
    }
    return value.asString();
}

const Json::Value& arrayField(const Json::Value& request, const char* name) {
    const Json::Value& value = field(request, name);
    if (!value.isArray()) {
        mistyped(name, "an array");
    }
    return value;
}

// The request a message holds; throws std::invalid_argument for a message
// that is not a JSON object of UTF-8 text. The text, of up to 64 MiB, goes
// once read.
Json::Value readRequest(std::string text) {
    std::optional<Json::Value> request = readJson(text);
    if (!request) {
        throw std::invalid_argument("the message is not JSON");
    }
    // Bytes that are not UTF-8 can stand only inside strings, where the
    // reader keeps them as they are; an escape such as "\udc00" names no
    // character and decodes to such bytes too.
    if (!holdsUtf8(*request)) {
        throw std::invalid_argument("the message is not UTF-8");
    }
    // UTF-8 is checked first, so an array holding bad bytes is reported as not UTF-8 rather than
    // as not an object.
    if (!request->isObject()) {
        throw std::invalid_argument("the message is not a JSON object");
    }
    return std::move(*request);
}

Json::Value replyMessage(const Json::Value& id, const Reply& reply) {
    Json::Value message;
    // The id is echoed as the peer sent it, of any JSON type.
    message["id"] = id;
    if (reply.ok) {
        message["value"] = reply.value;
    } else {
        message["error"] = reply.error;
    }
    return message;
}

} // namespace

void RequestRelay::handle(std::string text) {
    // When reading the message or its id fails, the error reply carries id null. When the op fails
    // after the id is read, the reply keeps the id.
    Json::Value id; // null until the message has one
    Reply reply;
    try {
        const Json::Value request = readRequest(std::move(text));
        // The id is read before "op", so even an unknown op is answered with the peer's id.
        id = field(request, "id");
        reply = answer(request);
    } catch (const std::exception& error) {
        // A bad message, or no memory for this one: the next may do.
        reply = Reply::failure(error.what());
    }
    send(id, reply);
}

void RequestRelay::refuse(const std::string& message) {
    send(Json::nullValue, Reply::failure(message));
}

// Shuts instances down in ascending handle order, the order of the std::set, then forgets them
// all.
void RequestRelay::shutdownAll() {
    for (const QxHandle instance : instances) {
        table.shutdownInstance(instance);
    }
    instances.clear();
}

Reply RequestRelay::answer(const Json::Value& request) {
    // Built once, on the first call.
    static const std::map<std::string, Handler> handlers = {
        {"create", &RequestRelay::create},
        {"scriptingObject", &RequestRelay::scriptingObject},
        {"get", &RequestRelay::get},
        {"set", &RequestRelay::set},
        {"invoke", &RequestRelay::invoke},
        {"release", &RequestRelay::release},
        {"shutdown", &RequestRelay::shutdown},
    };
    const std::string op = textField(request, "op");
    const auto handler = handlers.find(op);
    if (handler == handlers.end()) {
        // The op is passed through quotable, so an overlong op is cut short in the message.
        throw std::invalid_argument("unknown op \"" + quotable(op) + "\"");
    }
    return (this->*handler->second)(request);
}

Reply RequestRelay::create(const Json::Value& request) {
    const std::string mimeType = textField(request, "mimeType");
    // Indexing a const value gives null for a missing member, so an absent "parameters" passes as
    // null.
    const Json::Value parameters = request["parameters"];
    if (!parameters.isNull() && !parameters.isObject()) {
        mistyped("parameters", "an object");
    }
    const QxHandle instance = table.createInstance(mimeType, parameters);
    // Nothing is recorded for a failed create, so no later shutdown can reach handle 0.
    if (instance == 0) {
        return Reply::failure("the plug-in made no instance for \"" + quotable(mimeType) + "\"");
    }
    // A handle the plug-in hands out twice is recorded once, so shutdownAll shuts it down once.
    instances.insert(instance);
    return Reply::success(Json::Int64(instance));
}

Reply RequestRelay::scriptingObject(const Json::Value& request) {
    return table.scriptingObject(liveInstance(request));
}

Reply RequestRelay::get(const Json::Value& request) {
    return table.getProperty(handleField(request, "object"), textField(request, "name"));
}

Reply RequestRelay::set(const Json::Value& request) {
    return table.setProperty(handleField(request, "object"), textField(request, "name"), field(request, "value"));
}

Reply RequestRelay::invoke(const Json::Value& request) {
    return table.invoke(handleField(request, "object"), textField(request, "name"), arrayField(request, "arguments"));
}

Reply RequestRelay::release(const Json::Value& request) {
    table.releaseObject(handleField(request, "object"));
    return Reply::success(undefined());
}

Reply RequestRelay::shutdown(const Json::Value& request) {
    const QxHandle instance = liveInstance(request);
    table.shutdownInstance(instance);
    // Erased only after the plug-in has shut it down, so shutdownAll never shuts it down a second
    // time.
    instances.erase(instance);
    return Reply::success(undefined());
}

QxHandle RequestRelay::liveInstance(const Json::Value& request) const {
    const QxHandle instance = handleField(request, "instance");
    // Only instances made through this relay and not yet shut down are live.
    if (instances.count(instance) == 0) {
        throw std::invalid_argument("no live instance " + std::to_string(instance));
    }
    return instance;
}

void RequestRelay::send(const Json::Value& id, const Reply& reply) {
    std::string text = writeJson(replyMessage(id, reply));
    // When refusal gives a reason, the reply is replaced by a shorter error naming that reason. If
    // even that is refused, the id is dropped as well.
    if (const std::string why = refusal(text); !why.empty()) {
        const Reply failure = Reply::failure("the reply is " + why);
        text = writeJson(replyMessage(id, failure));
        // The id itself may be written longer than it came (1E9 comes back
        // as 1000000000.0).
        if (!refusal(text).empty()) {
            text = writeJson(replyMessage(Json::nullValue, failure));
        }
    }
    // One frame is written for each handled or refused message, whatever went wrong above.
    writeFrame(output, text);
}

} // namespace qxhost

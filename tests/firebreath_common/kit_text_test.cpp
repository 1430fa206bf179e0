// The text the kit hands a host, through its table and its host functions:
// on the native-messaging route well-formed UTF-8 only, a string that is not
// being refused as quellix-host refuses it; on NPAPI and ActiveX a string's
// bytes as they are. The kit never rewrites a string.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "front_end.h"
#include "jsapi_auto.h"
#include "kit_objects.h"
#include "promise.h"
#include "recording_host.h"
#include "utf8_cases.h"
#include "wire.h"

namespace {

using FB::kit::TextRule;
using FB::variant;

// A scripting object that hands out one text every way a plug-in can.
class TextSource : public FB::JSAPIAuto {
public:
    explicit TextSource(std::string text) : JSAPIAuto("text source"), text(std::move(text)) {
        registerProperty("text", FB::make_property(this, &TextSource::get));
        registerMethod("fail", FB::make_method(this, &TextSource::fail));
        registerMethod("resolve", FB::make_method(this, &TextSource::resolve));
        registerMethod("reject", FB::make_method(this, &TextSource::reject));
        registerMethod("callBack", FB::make_method(this, &TextSource::callBack));
    }

    std::string get() const { return text; }
    bool fail() const { throw FB::script_error(text); }
    FB::Promise<variant> resolve() const {
        FB::Deferred<variant> deferred;
        deferred.resolve(variant(text));
        return deferred.promise();
    }
    FB::Promise<variant> reject() const {
        FB::Deferred<variant> deferred;
        deferred.reject(FB::script_error(text));
        return deferred.promise();
    }
    bool callBack(const FB::JSObjectPtr& function) const {
        function->InvokeAsync("", {variant(text)});
        return true;
    }

private:
    std::string text;
};

// A host of the route's rule, holding one text source.
class RouteHost {
public:
    RouteHost(TextRule rule, const std::string& text)
        : recording(false, rule),
          functions(FB::kit::pluginFunctions([](const char*, const char*) { return QxHandle(0); }, rule)),
          object(FB::kit::objects().retain(std::make_shared<TextSource>(text), recording.browserHost())) {}

    ~RouteHost() { FB::kit::objects().release(object); }

    // The reply as the host reads it.
    Json::Value get(const std::string& name) {
        return reply(functions.getProperty(object, name.data(), name.size()));
    }

    // The reply, once the tasks the call posted have run.
    Json::Value invoke(const std::string& method, const std::string& argumentsJson = "[]") {
        const Json::Value value = reply(functions.invoke(object, method.data(), method.size(), argumentsJson.c_str()));
        recording.runTasks();
        return value;
    }

    qxtest::RecordingHost recording;

private:
    Json::Value reply(char* text) {
        const std::unique_ptr<char, void (*)(char*)> owned(text, functions.freeText);
        EXPECT_TRUE(owned) << "no reply";
        return owned ? FB::kit::parseJson(owned.get()) : Json::Value();
    }

    QxPluginFunctions functions;
    QxHandle object;
};

Json::Value valueReply(const Json::Value& value) {
    Json::Value reply(Json::objectValue);
    reply["value"] = value;
    return reply;
}

Json::Value errorReply(const std::string& message) {
    Json::Value reply(Json::objectValue);
    reply["error"] = message;
    return reply;
}

// Every way a text leaves the plug-in: a property value, a script error, a
// promise resolved and one rejected, and a page call's arguments.
TEST(KitText, TheNativeMessagingRouteTakesUtf8AndNothingElseAndNoRouteRewritesText) {
    for (const TextRule rule : {TextRule::utf8Only, TextRule::bytesAsTheyAre}) {
        for (const qxtest::Utf8Case& c : qxtest::utf8Cases()) {
            const std::string text = "x" + c.bytes;
            const bool passes = c.wellFormed || rule == TextRule::bytesAsTheyAre;
            const std::string label =
                qxtest::hex(c.bytes) + (rule == TextRule::utf8Only ? " to native messaging" : " to NPAPI");
            RouteHost route(rule, text);

            const Json::Value notUtf8 = errorReply("the reply is not UTF-8");
            EXPECT_EQ(route.get("text"), passes ? valueReply(text) : notUtf8) << label;
            EXPECT_EQ(route.invoke("fail"), passes ? errorReply(text) : notUtf8) << label;

            route.invoke("resolve");
            route.invoke("reject");
            const std::string quoted = "\"" + text + "\""; // no byte of the table needs escaping
            using Settlements = std::vector<qxtest::Settlement>;
            const Settlements settled{{true, quoted}, {false, quoted}};
            const std::string notUtf8Settlement = R"("the settlement is not UTF-8")";
            const Settlements refused{{false, notUtf8Settlement}, {false, notUtf8Settlement}};
            EXPECT_EQ(route.recording.settlements(), passes ? settled : refused) << label;

            const Json::Value called = route.invoke("callBack", R"([{"$pageObject": 9}])");
            const std::vector<qxtest::PageCall> calls = route.recording.runTasks();
            if (passes) {
                EXPECT_EQ(called, valueReply(true)) << label;
                const std::vector<qxtest::PageCall> sent{{9, "", "[" + quoted + "]"}};
                EXPECT_EQ(calls, sent) << label;
            } else {
                EXPECT_EQ(called, errorReply("The arguments are not UTF-8; the call is not sent")) << label;
                EXPECT_TRUE(calls.empty()) << label;
            }
        }
    }
}

} // namespace

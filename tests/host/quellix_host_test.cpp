// quellix-host run as a browser runs it, against the fixture plug-in: a
// separate process spoken to in native-messaging frames.

#include "fixture_log.h"
#include "fixture_plugin.h"
#include "host_process.h"
#include "input_backlog.h"
#include "json_values.h"
#include "message_frames.h"
#include "process_usage.h"
#include "utf8_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <filesystem>
#include <thread>

namespace {

using namespace qxhost;
using qxtest::hex;
using qxtest::Utf8Case;
using qxtest::utf8Cases;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string hostProgram = std::string(QX_PLUGIN_DIR) + "/quellix-host";

// A sanitizer's shadow and quarantine make the host's memory figures say
// nothing of what it holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
const std::string fixturePath = QX_FIXTURE_PLUGIN;

Json::Value parsed(const std::string& text) {
    return *readJson(text);
}

std::string repeated(const std::string& text, size_t count) {
    std::string all;
    for (size_t i = 0; i < count; ++i) {
        all += text;
    }
    return all;
}

// An array of under 1 MiB that JSON writers make longer: each 1E9 becomes
// 1000000000.0, some 2.6 MB in all.
const std::string writtenLonger = "[" + repeated("1E9,", 200000) + "1E9]";

// A frame as the browser writes it: the length in native byte order.
std::string frame(const std::string& text) {
    const uint32_t length = static_cast<uint32_t>(text.size());
    std::string bytes(sizeof length, '\0');
    std::memcpy(&bytes[0], &length, sizeof length);
    return bytes + text;
}

Json::Value errorReply(const Json::Value& id, const std::string& message) {
    Json::Value reply;
    reply["id"] = id;
    reply["error"] = message;
    return reply;
}

Json::Value valueReply(const Json::Value& id, const Json::Value& value) {
    Json::Value reply;
    reply["id"] = id;
    reply["value"] = value;
    return reply;
}

// A peer that writes the frames of requests 0, 1, ... from a thread of its
// own and reads nothing. However a test ends, the peer is let finish: the
// host's output is read again, so its writes get through.
class Flood {
public:
    Flood(HostProcess& host, int count, std::function<std::string(int id)> frameOf)
        : host(host), count(count), thread([this, frameOf] {
              try {
                  for (int id = 0; id < this->count; ++id) {
                      this->host.sendBytes(frameOf(id));
                      ++written;
                  }
              } catch (const std::runtime_error&) {
                  // The host has gone; the test's checks say so.
              }
          }) {}
    ~Flood() {
        host.resumeOutput();
        thread.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    int sent() const { return written; }

    // Returns once the writes have stopped getting through for a second, or
    // all got through. How long this takes decides when a test looks, never
    // what it finds.
    void waitUntilStuckOrDone() const {
        for (int quiet = 0, last = -1; written < count && quiet < 10; ++quiet) {
            if (written != last) {
                last = written;
                quiet = 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

private:
    HostProcess& host;
    const int count;
    std::atomic<int> written{0};
    std::thread thread; // last: it runs once the rest is made
};

class QuellixHostTest : public ::testing::Test {
protected:
    // An instance of the fixture and its scripting object's handle.
    QxHandle scriptingObject(QxHandle& instance) { return scriptingObject(host, instance); }
    static QxHandle scriptingObject(HostProcess& of, QxHandle& instance) {
        instance = of.call(parsed(R"({"id": "c", "op": "create", "mimeType": "application/x-fixture"})"))["value"]
                       .asInt64();
        Json::Value request = parsed(R"({"id": "s", "op": "scriptingObject"})");
        request["instance"] = Json::Int64(instance);
        return *taggedHandle(of.call(request)["value"], pluginObjectTag);
    }

    Json::Value invoke(QxHandle object, const std::string& method, const Json::Value& arguments) {
        Json::Value request = parsed(R"({"op": "invoke"})");
        request["id"] = method;
        request["object"] = Json::Int64(object);
        request["name"] = method;
        request["arguments"] = arguments;
        return request;
    }

    // The host's end: its exit status, with its standard error empty.
    void expectCleanExit() {
        EXPECT_EQ(host.wait(), 0);
        EXPECT_EQ(host.errors(), "");
    }

    FixtureLog log;
    HostProcess host{hostProgram, {"--plugin", fixturePath, "app-extension://fixture/", "--parent-window=0"}};
};

TEST_F(QuellixHostTest, RequestsReachThePlugInAndRepliesCarryTheirId) {
    const Json::Value create = parsed(
        R"({"id": {"any": ["json"]}, "op": "create", "mimeType": "application/x-fixture", "parameters": {"a": 1}})");
    EXPECT_EQ(host.call(create), parsed(R"({"id": {"any": ["json"]}, "value": 1})"));
    EXPECT_EQ(host.call(parsed(R"({"id": 2, "op": "scriptingObject", "instance": 1})")),
        parsed(R"({"id": 2, "value": {"$pluginObject": 101}})"));
    EXPECT_EQ(host.call(parsed(R"({"id": 3, "op": "set", "object": 101, "name": "value", "value": "kept"})")),
        parsed(R"({"id": 3, "value": {"$undefined": true}})"));
    EXPECT_EQ(host.call(parsed(R"({"id": 4, "op": "get", "object": 101, "name": "value"})")),
        parsed(R"({"id": 4, "value": "kept"})"));
    EXPECT_EQ(host.call(parsed(R"({"id": 5, "op": "invoke", "object": 101, "name": "echo", "arguments": [null]})")),
        parsed(R"({"id": 5, "value": null})"));
    EXPECT_EQ(host.call(parsed(R"({"id": 6, "op": "invoke", "object": 101, "name": "nope", "arguments": []})")),
        parsed(R"({"id": 6, "error": "no method nope"})"));
    EXPECT_EQ(host.call(parsed(R"({"id": 7, "op": "release", "object": 101})")),
        parsed(R"({"id": 7, "value": {"$undefined": true}})"));
    EXPECT_EQ(host.call(parsed(R"({"id": 8, "op": "shutdown", "instance": 1})")),
        parsed(R"({"id": 8, "value": {"$undefined": true}})"));
    host.closeInput();
    EXPECT_THAT(host.receiveAll(), IsEmpty());
    expectCleanExit();
    EXPECT_THAT(log.lines(), ::testing::Contains(R"(createInstance application/x-fixture {"a":1})"));
}

// The reply that hands a promise out is written before the promise's
// settlement, even when the plug-in queued the settlement first.
TEST_F(QuellixHostTest, PlugInCallsBackComeAsNotificationsAfterTheReply) {
    QxHandle instance = 0;
    const QxHandle object = scriptingObject(instance);
    host.send(invoke(object, "resolveBeforeReply", parsed(R"(["AB01"])")));
    const Json::Value reply = host.receive();
    const std::optional<QxHandle> promise = taggedHandle(reply["value"], promiseTag);
    ASSERT_TRUE(promise) << reply;
    Json::Value settled = parsed(R"({"op": "settle", "resolved": true, "value": "AB01"})");
    settled["promise"] = Json::Int64(*promise);
    EXPECT_EQ(host.receive(), settled);

    const Json::Value rejected = host.call(invoke(object, "reject", parsed(R"(["-11"])")));
    const Json::Value rejection = host.settlement(*taggedHandle(rejected["value"], promiseTag));
    EXPECT_EQ(rejection["resolved"], false);
    EXPECT_EQ(rejection["value"], "-11");

    host.call(invoke(object, "call", parsed(R"([{"$pageObject": 9}, 5])")));
    EXPECT_EQ(host.receive(), parsed(R"({"op": "invoke", "object": 9, "name": "", "arguments": [5]})"));
    EXPECT_EQ(host.receive(), parsed(R"({"op": "release", "object": 9})"));
    host.closeInput();
    expectCleanExit();
}

TEST_F(QuellixHostTest, FramesAreReadWhateverTheReadsCutThem) {
    const std::string first = frame(R"({"id": 1, "op": "create", "mimeType": "application/x-fixture"})");
    // One frame in pieces: inside the length, then inside the text.
    for (const std::string& piece : {first.substr(0, 2), first.substr(2, 9), first.substr(11)}) {
        host.sendBytes(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(host.receive(), parsed(R"({"id": 1, "value": 1})"));
    // Several frames in one write.
    host.sendBytes(frame(R"({"id": 2, "op": "scriptingObject", "instance": 1})") +
        frame(R"({"id": 3, "op": "get", "object": 101, "name": "value"})") +
        frame(R"({"id": 4, "op": "shutdown", "instance": 1})"));
    EXPECT_EQ(host.receive(), parsed(R"({"id": 2, "value": {"$pluginObject": 101}})"));
    EXPECT_EQ(host.receive(), parsed(R"({"id": 3, "value": null})"));
    EXPECT_EQ(host.receive(), parsed(R"({"id": 4, "value": {"$undefined": true}})"));
    host.closeInput();
    expectCleanExit();
}

TEST_F(QuellixHostTest, BadMessagesAreAnsweredAndTheHostKeepsServing) {
    // Instance 1 stays live, instance 2 is shut down: no other instance is
    // let through because some instance is live.
    QxHandle live = 0;
    scriptingObject(live);
    EXPECT_EQ(host.call(parsed(R"({"id": "c", "op": "create", "mimeType": "application/x-fixture"})")),
        valueReply("c", 2));
    EXPECT_TRUE(host.call(parsed(R"({"id": "s", "op": "shutdown", "instance": 2})")).isMember("value"));

    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string nul("\0", 1);
    const struct {
        std::string bytes;
        std::string id;
        std::string error;
    } cases[] = {
        {frame("{"), "null", "the message is not JSON"},
        {frame(""), "null", "the message is not JSON"},
        {frame(R"({"id": 1} trailing)"), "null", "the message is not JSON"},
        {frame(R"({"id": 1, "id": 2, "op": "get"})"), "null", "the message is not JSON"},
        {frame(deep), "null", "the message is not JSON"},
        {frame(R"([{"id": 1}])"), "null", "the message is not a JSON object"},
        {frame("7"), "null", "the message is not a JSON object"},
        {frame(R"({"op": "create", "mimeType": "application/x-fixture"})"), "null", R"(the field "id" is missing)"},
        {frame(R"({"id": 1})"), "1", R"(the field "op" is missing)"},
        {frame(R"({"id": 2, "op": 5})"), "2", R"(the field "op" is not text)"},
        {frame(R"({"id": 3, "op": "fly"})"), "3", R"(unknown op "fly")"},
        {frame(R"({"id": 4, "op": "create"})"), "4", R"(the field "mimeType" is missing)"},
        {frame(R"({"id": 5, "op": "create", "mimeType": "application/x-fixture", "parameters": [1]})"), "5",
            R"(the field "parameters" is not an object)"},
        {frame(R"({"id": 6, "op": "create", "mimeType": "application/x-other"})"), "6",
            R"(the plug-in made no instance for "application/x-other")"},
        {frame(R"({"id": 7, "op": "scriptingObject", "instance": "1"})"), "7",
            R"(the field "instance" is not a handle)"},
        {frame(R"({"id": 8, "op": "scriptingObject", "instance": 99})"), "8", "no live instance 99"},
        {frame(R"({"id": 9, "op": "shutdown", "instance": 99})"), "9", "no live instance 99"},
        {frame(R"({"id": 8, "op": "scriptingObject", "instance": 2})"), "8", "no live instance 2"},
        {frame(R"({"id": 9, "op": "shutdown", "instance": 2})"), "9", "no live instance 2"},
        {frame(R"({"id": 10, "op": "get", "object": 101})"), "10", R"(the field "name" is missing)"},
        {frame(R"({"id": 11, "op": "set", "object": 101, "name": "value"})"), "11", R"(the field "value" is missing)"},
        {frame(R"({"id": 12, "op": "invoke", "object": 101, "name": "echo", "arguments": {}})"), "12",
            R"(the field "arguments" is not an array)"},
        {frame(R"({"id": 13, "op": "release", "object": 1.5})"), "13", R"(the field "object" is not a handle)"},
        {frame(std::string(longestMessageToHost + 1, ' ')), "null", "the message is longer than 67108864 bytes"},
        // Not UTF-8 (bytes that are not: the table of AMessageThatIsNotUtf8
        // below): outside a string, and escapes that name no character.
        {frame("\xff{\"id\": 1, \"op\": \"nope\"}"), "null", "the message is not JSON"},
        {frame(R"({"id": "\udc00", "op": "nope"})"), "null", "the message is not UTF-8"},
        {frame(R"({"id": 1, "op": "nope", "\udc00": 1})"), "null", "the message is not UTF-8"},
        {frame(R"({"id": "\ud800", "op": "nope"})"), "null", "the message is not JSON"},
        {frame(R"({"id": "€𝄞\ud834\udd1e", "op": "nope"})"), R"("€𝄞𝄞")", R"(unknown op "nope")"},
        // Quoted values are cut short (at a character boundary: the table
        // of AQuotedValueIsCut below).
        {frame(R"({"id": 14, "op": ")" + std::string(5000, 'o') + R"("})"), "14",
            "unknown op \"" + std::string(100, 'o') + "... (cut short)\""},
        {frame(R"({"id": 16, "op": "create", "mimeType": ")" + std::string(200, 'x') + R"("})"), "16",
            "the plug-in made no instance for \"" + std::string(100, 'x') + "... (cut short)\""},
        // A reply too long even for its id.
        {frame(R"({"id": )" + writtenLonger + R"(, "op": "nope"})"), "null",
            "the reply is longer than 1048576 bytes"},
        // A name is compared whole: one with a NUL names no member.
        {frame(R"({"id": 17, "op": "get", "object": 101, "name": "value\u0000junk"})"), "17",
            "no property value" + nul + "junk"},
        {frame(R"({"id": 18, "op": "set", "object": 101, "name": "value\u0000junk", "value": 1})"), "18",
            "no property value" + nul + "junk"},
        {frame(R"({"id": 19, "op": "invoke", "object": 101, "name": "echo\u0000junk", "arguments": [1]})"), "19",
            "no method echo" + nul + "junk"},
    };
    for (const auto& bad : cases) {
        host.sendBytes(bad.bytes);
        EXPECT_EQ(host.receive(), errorReply(parsed(bad.id), bad.error)) << bad.bytes.substr(0, 80);
    }
    // A message of exactly the limit is read.
    const std::string request = R"({"id": 20, "op": "create", "mimeType": "application/x-fixture"})";
    host.sendBytes(frame(request + std::string(longestMessageToHost - request.size(), ' ')));
    EXPECT_EQ(host.receive(), valueReply(20, 3));
    host.closeInput();
    expectCleanExit();
}

// Bytes that are not UTF-8 make the whole message unreadable, wherever they
// stand: its id is not known, so the answer's is null.
TEST_F(QuellixHostTest, AMessageThatIsNotUtf8IsAnsweredWithIdNull) {
    QxHandle instance = 0;
    const QxHandle object = scriptingObject(instance);
    const Json::Value notUtf8 = errorReply(Json::nullValue, "the message is not UTF-8");
    for (const Utf8Case& c : utf8Cases()) {
        // In a string, at its end.
        const std::string id = "x" + c.bytes;
        host.sendBytes(frame(R"({"id": ")" + id + R"(", "op": "nope"})"));
        EXPECT_EQ(host.receive(), c.wellFormed ? errorReply(id, R"(unknown op "nope")") : notUtf8) << hex(c.bytes);
        // In a member's name, deep in the arguments.
        host.sendBytes(frame(R"({"id": 1, "op": "invoke", "object": )" + std::to_string(object) +
            R"(, "name": "echo", "arguments": [[{")" + c.bytes + R"(": 1}]]})"));
        Json::Value member;
        member[c.bytes] = 1;
        EXPECT_EQ(host.receive(), c.wellFormed ? valueReply(1, jsonArray({member})) : notUtf8) << hex(c.bytes);
    }
    host.closeInput();
    expectCleanExit();
}

// Whatever the plug-in's text holds, the host writes none of it that is not
// UTF-8: the reply, the settlement or the call it would be in becomes an
// error, a rejection, or is not sent. The test browser, which checks with
// the C library's converter, drops a host that writes one such frame.
TEST_F(QuellixHostTest, ThePlugInsTextThatIsNotUtf8IsNeverWritten) {
    QxHandle instance = 0;
    const QxHandle object = scriptingObject(instance);
    const Json::Value notUtf8 = errorReply("replyBytes", "the reply is not UTF-8");
    const auto replyOf = [&](const std::string& text) {
        return host.call(invoke(object, "replyBytes", jsonArray({hex(text)})));
    };
    std::string notSent;
    for (const Utf8Case& c : utf8Cases()) {
        const std::string text = "x" + c.bytes;
        // A value, an error message, and a reply not understood, which the
        // host quotes.
        EXPECT_EQ(replyOf(R"({"value": ")" + text + R"("})"), c.wellFormed ? valueReply("replyBytes", text) : notUtf8)
            << hex(c.bytes);
        EXPECT_EQ(replyOf(R"({"error": ")" + text + R"("})"), c.wellFormed ? errorReply("replyBytes", text) : notUtf8)
            << hex(c.bytes);
        EXPECT_EQ(replyOf(text),
            c.wellFormed ? errorReply("replyBytes", "the plug-in's reply is not understood: " + text) : notUtf8)
            << hex(c.bytes);

        const Json::Value held = host.call(invoke(object, "settleWithBytes", jsonArray({hex('"' + text + '"')})));
        const Json::Value settlement = host.settlement(*taggedHandle(held["value"], promiseTag));
        EXPECT_EQ(settlement["resolved"], c.wellFormed) << hex(c.bytes);
        EXPECT_EQ(settlement["value"], c.wellFormed ? text : "the settlement is not UTF-8") << hex(c.bytes);

        host.call(invoke(object, "callWithBytes", jsonArray({tagged(pageObjectTag, 9), hex("[\"" + text + "\"]")})));
        if (c.wellFormed) {
            Json::Value call = parsed(R"({"op": "invoke", "object": 9, "name": ""})");
            call["arguments"] = jsonArray({text});
            EXPECT_EQ(host.receive(), call) << hex(c.bytes);
        } else {
            notSent += "quellix-host: the call of page object 9 is not UTF-8; it is not sent\n";
        }
        EXPECT_EQ(host.receive(), parsed(R"({"op": "release", "object": 9})")) << hex(c.bytes);
    }
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.errors(), notSent);
}

// A quoted value longer than the limit keeps its whole characters within
// it: the limit falls on each byte of a 2-, 3- and 4-byte character, and
// just past its last byte. The host quotes the peer's text (an unknown op)
// and the plug-in's (a reply not understood).
TEST_F(QuellixHostTest, AQuotedValueIsCutWhereNoCharacterIsSplit) {
    QxHandle instance = 0;
    const QxHandle object = scriptingObject(instance);
    for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E"}) {
        for (size_t at = 0; at <= character.size(); ++at) {
            // ASCII up to the first character, on whose byte at the limit falls.
            const std::string ascii(QX_QUOTE_LIMIT - at, 'o');
            const std::string text = ascii + repeated(character, 40);
            const std::string cut = ascii + (at == character.size() ? character : "") + QX_CUT_SHORT_MARK;
            Json::Value request = parsed(R"({"id": "op"})");
            request["op"] = text;
            EXPECT_EQ(host.call(request), errorReply("op", "unknown op \"" + cut + "\"")) << hex(character) << " " << at;
            EXPECT_EQ(host.call(invoke(object, "reply", jsonArray({text}))),
                errorReply("reply", "the plug-in's reply is not understood: " + cut))
                << hex(character) << " " << at;
        }
    }
    host.closeInput();
    expectCleanExit();
}

// What the plug-in answers reaches the peer only in a form a browser takes;
// anything else becomes an error for that request or a rejection of that
// promise.
TEST_F(QuellixHostTest, PlugInRepliesAndSettlementsAreCheckedBeforeTheyGoOut) {
    QxHandle instance = 0;
    const QxHandle object = scriptingObject(instance);
    // {"id":"repeat","value":"..."} of exactly the limit.
    const Json::Int64 fits = longestMessageFromHost - std::string(R"({"id":"repeat","value":""})").size();
    const struct {
        const char* method;
        Json::Value arguments;
        Json::Value reply;
    } replies[] = {
        {"reply", parsed(R"(["{\"value\": 1}"])"), valueReply("reply", 1)},
        {"reply", parsed(R"(["{\"error\": \"-11\"}"])"), errorReply("reply", "-11")},
        // Exactly one value or exactly one error, nothing else.
        {"reply", parsed(R"(["{\"value\": 1, \"error\": \"-11\"}"])"),
            errorReply("reply", R"(the plug-in's reply is not understood: {"value": 1, "error": "-11"})")},
        {"reply", parsed(R"(["{}"])"), errorReply("reply", "the plug-in's reply is not understood: {}")},
        {"reply", parsed(R"(["{\"error\": 5}"])"), errorReply("reply", R"(the plug-in's reply is not understood: {"error": 5})")},
        {"reply", jsonArray({std::string(300, 'x')}),
            errorReply("reply", "the plug-in's reply is not understood: " + std::string(100, 'x') + "... (cut short)")},
        // Escapes that name no character.
        {"reply", parsed(R"(["{\"value\": \"\\udc00\"}"])"), errorReply("reply", "the reply is not UTF-8")},
        {"reply", parsed(R"(["{\"error\": \"\\udc00\"}"])"), errorReply("reply", "the reply is not UTF-8")},
        {"repeat", jsonArray({"x", fits}), valueReply("repeat", std::string(fits, 'x'))},
        {"repeat", jsonArray({"x", fits + 1}),
            errorReply("repeat", "the reply is longer than 1048576 bytes")},
    };
    for (const auto& row : replies) {
        const Json::Value reply = host.call(invoke(object, row.method, row.arguments));
        EXPECT_TRUE(reply == row.reply) << writeJson(reply).substr(0, 200) << " for " << row.method << " "
                                        << writeJson(row.arguments).substr(0, 80);
    }

    const struct {
        const char* method;
        Json::Value arguments;
        bool resolved;
        Json::Value value;
    } settlements[] = {
        {"settleWith", parsed(R"(["\"€\""])"), true, "€"},
        {"settleWith", parsed(R"(["\"\\udc00\""])"), false, "the settlement is not UTF-8"},
        {"resolveRepeated", jsonArray({"x", longestMessageFromHost - 100}), true,
            std::string(longestMessageFromHost - 100, 'x')},
        {"resolveRepeated", jsonArray({"x", longestMessageFromHost}), false,
            "the settlement is longer than 1048576 bytes"},
    };
    for (const auto& row : settlements) {
        const Json::Value reply = host.call(invoke(object, row.method, row.arguments));
        const Json::Value settlement = host.settlement(*taggedHandle(reply["value"], promiseTag));
        EXPECT_EQ(settlement["resolved"], row.resolved) << row.method;
        EXPECT_TRUE(settlement["value"] == row.value) << writeJson(settlement).substr(0, 200) << " for " << row.method;
    }

    // A call of a page function that no browser would take is not sent; the
    // release of the function still is.
    host.sendBytes(frame(R"({"id": "call", "op": "invoke", "object": 101, "name": "call", "arguments": )"
        R"([{"$pageObject": 9}, )" + writtenLonger + "]}"));
    EXPECT_EQ(host.receive(), valueReply("call", undefined()));
    EXPECT_EQ(host.receive(), parsed(R"({"op": "release", "object": 9})"));
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.errors(), "quellix-host: the call of page object 9 is longer than 1048576 bytes; it is not sent\n");
}

// A peer that writes and does not read: the host stops taking input while a
// backlog bounded in bytes and in messages waits, so its memory stays
// bounded, and once the peer reads again everyone is answered, even when the
// input ended meanwhile. Few large messages fill the backlog's bytes first,
// many small ones its count: they add up to less than its bytes, so a
// backlog that counted only bytes would take them all.
TEST_F(QuellixHostTest, APeerThatDoesNotReadMeetsAHostOfBoundedMemory) {
    const std::string large(longestMessageFromHost - 100, 'x');
    const auto echo = [&](QxHandle object, int id) {
        Json::Value request = invoke(object, "echo", jsonArray({large}));
        request["id"] = id;
        return request;
    };
    const auto get = [](QxHandle object, int id) {
        // {"id":12345,"name":"value","object":101,"op":"get"}: 51 bytes.
        Json::Value request = parsed(R"({"op": "get", "name": "value"})");
        request["id"] = id;
        request["object"] = Json::Int64(object);
        return request;
    };
    // What the host may hold beyond its start. Of large messages: the
    // backlog (the message being read among them), and the one being
    // answered with its copies on either side of the plug-in, with room for
    // the allocator's own keeping. Of small ones: the backlog's messages at
    // a page each, with that room; a backlog that took the whole flood would
    // hold twice as much.
    const long largeBoundKiB = static_cast<long>(InputBacklog::maxBytes + 24 * longestMessageFromHost) / 1024;
    const long smallBoundKiB = static_cast<long>(InputBacklog::maxMessages * 4096 + 3 * longestMessageFromHost) / 1024;
    const struct {
        const char* what;
        int count;          // far more than the backlog and the pipes hold
        int sanitizedCount; // enough to fill them, where memory is not looked at
        std::function<Json::Value(QxHandle object, int id)> request;
        Json::Value value; // what each is answered
        long boundKiB;
    } floods[] = {
        {"messages of 1 MiB", 64, 12, echo, large, largeBoundKiB},
        {"messages of 51 bytes", 50000, 8000, get, Json::nullValue, smallBoundKiB},
    };
    for (const auto& flood : floods) {
        SCOPED_TRACE(flood.what);
        HostProcess flooded(hostProgram, {"--plugin", fixturePath});
        QxHandle instance = 0;
        const QxHandle object = scriptingObject(flooded, instance);
        const double startKiB = qxtest::statusFigure("VmHWM", flooded.processId());
        const int count = sanitized ? flood.sanitizedCount : flood.count;
        flooded.pauseOutput();
        {
            Flood peer(flooded, count, [&](int id) { return frame(writeJson(flood.request(object, id))); });
            peer.waitUntilStuckOrDone();
            EXPECT_LT(peer.sent(), count);
            if (!sanitized) {
                EXPECT_LT(qxtest::statusFigure("VmRSS", flooded.processId()) - startKiB, flood.boundKiB);
            }
            flooded.resumeOutput();
            int answered = 0;
            for (int id = 0; id < count; ++id) {
                answered += flooded.receive() == valueReply(id, flood.value) ? 1 : 0;
            }
            EXPECT_EQ(answered, count);
        }
        if (!sanitized) {
            EXPECT_LT(qxtest::statusFigure("VmHWM", flooded.processId()) - startKiB, flood.boundKiB);
        }
        flooded.closeInput();
        EXPECT_EQ(flooded.wait(), 0);
        EXPECT_EQ(flooded.errors(), "");
    }

    // The input ends while the host waits to write a reply.
    QxHandle instance = 0;
    const QxHandle object = scriptingObject(instance);
    host.pauseOutput();
    for (int id = 0; id < 3; ++id) {
        host.send(echo(object, id));
    }
    host.closeInput();
    host.resumeOutput();
    EXPECT_THAT(host.receiveAll(), ElementsAre(valueReply(0, large), valueReply(1, large), valueReply(2, large)));
    expectCleanExit();
}

// A message longer than the backlog is read only once every earlier one has
// been answered: while the host is held up writing the reply of a short
// request, a message of 60 MiB waits in the pipe, not in the host, and once
// read it is held about once.
TEST_F(QuellixHostTest, ALongMessageIsReadOnlyOnceEveryEarlierOneIsAnswered) {
    QxHandle instance = 0;
    const QxHandle object = scriptingObject(instance);
    // Replies of about 1 MiB, more than the pipe holds: the test browser,
    // already waiting, reads the first whole; the second holds the host up.
    const std::string x(longestMessageFromHost - 100, 'x');
    std::vector<std::string> frames;
    for (int id = 0; id < 2; ++id) {
        Json::Value request = invoke(object, "repeat", jsonArray({"x", Json::Int64(x.size())}));
        request["id"] = id;
        frames.push_back(frame(writeJson(request)));
    }
    // A short request padded with blanks, which the host holds in one copy.
    constexpr size_t longMessage = 60 * 1024 * 1024;
    std::string padded = R"({"id": 2, "op": "get", "name": "value", "object": )" + std::to_string(object) + "}";
    padded.resize(longMessage, ' ');
    frames.push_back(frame(padded));

    const double startKiB = qxtest::statusFigure("VmHWM", host.processId());
    host.pauseOutput();
    {
        Flood peer(host, 3, [&](int id) { return frames[id]; });
        peer.waitUntilStuckOrDone();
        EXPECT_EQ(peer.sent(), 2);
        if (!sanitized) {
            EXPECT_LT(qxtest::statusFigure("VmRSS", host.processId()) - startKiB, 16 * 1024);
        }
        host.resumeOutput();
        EXPECT_EQ(host.receive(), valueReply(0, x));
        EXPECT_EQ(host.receive(), valueReply(1, x));
        EXPECT_EQ(host.receive(), valueReply(2, Json::nullValue));
    }
    if (!sanitized) {
        EXPECT_LT(qxtest::statusFigure("VmHWM", host.processId()) - startKiB, (longMessage + 16 * 1024 * 1024) / 1024);
    }
    host.closeInput();
    expectCleanExit();
}

// The end of input shuts every instance down, lets the last settlement out,
// then ends the route, and the host exits 0.
TEST_F(QuellixHostTest, EndOfInputShutsEverythingDownBeforeExit) {
    QxHandle first = 0;
    QxHandle second = 0;
    const QxHandle object = scriptingObject(first);
    scriptingObject(second);
    const Json::Value held = host.call(invoke(object, "hold", parsed(R"(["last"])")));
    const QxHandle promise = *taggedHandle(held["value"], promiseTag);
    host.closeInput();

    Json::Value settled = parsed(R"({"op": "settle", "resolved": true, "value": "last"})");
    settled["promise"] = Json::Int64(promise);
    EXPECT_THAT(host.receiveAll(), ElementsAre(settled));
    expectCleanExit();
    EXPECT_THAT(log.linesStartingWith({"shutdownInstance", "FireWyrm"}),
        ElementsAre("FireWyrm_Init", "shutdownInstance 1", "shutdownInstance 2", "FireWyrm_Finit"));
}

TEST_F(QuellixHostTest, InputEndingInsideAFrameIsAnsweredThenEndsTheHost) {
    for (const std::string& cut : {frame("{}").substr(0, 2), frame(R"({"id": 1})").substr(0, 7)}) {
        HostProcess cutShort(hostProgram, {"--plugin", fixturePath});
        cutShort.send(parsed(R"({"id": 1, "op": "create", "mimeType": "application/x-fixture"})"));
        cutShort.sendBytes(cut);
        cutShort.closeInput();
        EXPECT_THAT(cutShort.receiveAll(),
            ElementsAre(valueReply(1, 1), errorReply(Json::nullValue, "the input ended inside a message")));
        EXPECT_EQ(cutShort.wait(), 0);
    }
    host.closeInput();
    expectCleanExit();
    EXPECT_THAT(log.linesStartingWith({"shutdownInstance", "FireWyrm_Finit"}),
        ElementsAre("shutdownInstance 1", "FireWyrm_Finit", "shutdownInstance 1", "FireWyrm_Finit", "FireWyrm_Finit"));
}

TEST(QuellixHostStartTest, ALibraryThatCannotServeEndsTheHostWithAMessage) {
    const std::vector<std::vector<std::string>> arguments = {
        {"--plugin", "/nonexistent/npquellix2.so"},
        {"--plugin", std::string(QX_PLUGIN_DIR) + "/qxPKCS11ZYP.dll"}, // no FireWyrm entry points
        {"--plugin"},
    };
    for (const std::vector<std::string>& words : arguments) {
        HostProcess host(hostProgram, words);
        host.closeInput();
        EXPECT_EQ(host.wait(), 1);
        EXPECT_THAT(host.errors(), HasSubstr("quellix-host: "));
    }
}

TEST(QuellixHostStartTest, TheDefaultLibraryIsTheOneBesideTheProgram) {
    FixtureLog log;
    namespace fs = std::filesystem;
    fs::copy_file(hostProgram, fs::path(log.directory) / "quellix-host");
    fs::copy_file(fixturePath, fs::path(log.directory) / "npquellix2.so");
    HostProcess host(log.directory + "/quellix-host", {"app-extension://fixture/"});
    EXPECT_EQ(host.call(parsed(R"({"id": 1, "op": "create", "mimeType": "application/x-fixture"})")),
        valueReply(1, 1));
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
}

} // namespace

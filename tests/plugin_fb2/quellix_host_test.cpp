// The promise build behind quellix-host, driven from a separate process
// with the messages a browser extension sends.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "driver_containers.h"
#include "gost_reference.h"
#include "host_session.h"

namespace {

using qxhost::jsonArray;

const std::string hash = "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20";
const std::string pin = QXST_DEFAULT_USER_PIN;

class QuellixHostWithPlugin : public ::testing::Test, protected qxtest::HostSession {
protected:
    QuellixHostWithPlugin() : HostSession({"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}) {}

    // The value a promise-returning call resolves with.
    Json::Value resolved(const Json::Value& object, const std::string& method, const Json::Value& arguments) {
        const Json::Value settled = settlement(invoke(object, method, arguments));
        EXPECT_TRUE(settled["resolved"].asBool()) << qxhost::writeJson(settled);
        return settled["value"];
    }
};

TEST_F(QuellixHostWithPlugin, KeyPairAndSignatureThroughNativeMessages) {
    Json::Value create;
    create["mimeType"] = "application/x-quellix2";
    const Json::Value instance = request("create", create)["value"];
    Json::Value which;
    which["instance"] = instance;
    const auto handle = qxhost::taggedHandle(request("scriptingObject", which)["value"], qxhost::pluginObjectTag);
    ASSERT_TRUE(handle);
    const Json::Value object = Json::Int64(*handle);

    Json::Value get;
    get["object"] = object;
    get["name"] = "version";
    EXPECT_EQ(request("get", get)["value"], "1.6.2.0");

    const std::string publicKey = resolved(object, "lynGenKeyPair", jsonArray({"host#%#key", pin})).asString();
    const std::string signature = resolved(object, "lynSign", jsonArray({"host#%#key", hash, pin})).asString();
    EXPECT_TRUE(qxtest::gostVerify(qxtest::gostCryptoProA, qxtest::fromHex(publicKey), qxtest::fromHex(hash),
        qxtest::fromHex(signature)));

    // A malformed message is answered and the host goes on.
    host.sendBytes(std::string("\x05\x00\x00\x00", 4) + "nope!");
    EXPECT_TRUE(host.receive().isMember("error"));
    EXPECT_EQ(resolved(object, "lynGetDeviceID", jsonArray({})), "ST000001");

    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.errors(), "");
}

// Messages no browser sends still get the kit's own errors, in replies a
// browser takes: a member's name is compared whole, and a value quoted in a
// message is cut short.
TEST_F(QuellixHostWithPlugin, HostileNamesAndArgumentsGetTheKitsErrorsInRepliesABrowserTakes) {
    const Json::Value object = scriptingObject();

    const std::string nul("\0", 1);
    std::string euros;
    for (int i = 0; i < 300000; ++i) {
        euros += "€";
    }
    Json::Value manyEuros;
    manyEuros["a"] = euros; // some 900 kB, 2.1 MB if quoted whole and escaped twice
    // The quoted start: whole escapes within the limit.
    std::string escaped = R"({"a":")";
    while (escaped.size() + 6 <= 100) {
        escaped += "\\u20ac";
    }
    const struct {
        const char* op;
        std::string name;
        Json::Value value; // the arguments of invoke, the value of set
        std::string error;
    } cases[] = {
        {"invoke", "lynIsUserLoggedIn" + nul + "junk", jsonArray({}), R"(No such method: "lynIsUserLoggedIn\u0000junk")"},
        {"get", "version" + nul + "junk", Json::Value(), R"(No such property: "version\u0000junk")"},
        {"set", "version" + nul + "junk", 1, R"(No such property: "version\u0000junk")"},
        {"invoke", "lynGetPublicKey", jsonArray({manyEuros}),
            "not a page value: " + escaped + "... (cut short)"},
    };
    for (const auto& bad : cases) {
        Json::Value fields;
        fields["object"] = object;
        fields["name"] = bad.name;
        if (std::string(bad.op) == "invoke") {
            fields["arguments"] = bad.value;
        } else if (std::string(bad.op) == "set") {
            fields["value"] = bad.value;
        }
        const Json::Value reply = request(bad.op, fields);
        EXPECT_TRUE(reply["error"] == bad.error) << qxhost::writeJson(reply).substr(0, 200);
    }
    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
}

// Containers made by the driver under names that are not UTF-8 are counted,
// and each such name is refused, as the wire carries only UTF-8: the page is
// never given a name that no container has. A UTF-8 name comes back byte for
// byte, and the object answers on.
TEST_F(QuellixHostWithPlugin, ContainerNamesThatAreNotUtf8AreRefusedAndTheOthersComeBackByteForByte) {
    qxtest::generateEveryKind(dir.directory(), pin);
    const Json::Value object = scriptingObject();
    EXPECT_EQ(resolved(object, "lynGetNumberOfContainers", jsonArray({})), 5);
    std::multiset<std::string> outcomes;
    for (int index = 0; index < 5; ++index) {
        const Json::Value settled = settlement(invoke(object, "lynGetContainerName", jsonArray({index})));
        outcomes.insert((settled["resolved"].asBool() ? "resolved " : "rejected ") + settled["value"].asString());
    }
    EXPECT_EQ(outcomes, qxtest::outcomesForNames(true));
    EXPECT_EQ(resolved(object, "lynGetDeviceID", jsonArray({})), "ST000001");

    host.closeInput();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_EQ(host.errors(), "");
}

} // namespace

// The longest message a browser sends to a host, served by the real
// quellix-host and the promise build on a fresh software token: a page signs
// a document whose hexadecimal text fills the 64 MiB message, with
// lynHashSign. The time runs from the first byte sent to the settlement;
// beside it, quellix-host's peak resident memory once started (its key pair
// made) and once it has served the messages.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "host_process.h"
#include "json_values.h"
#include "message_frames.h"
#include "plugin_dir.h"
#include "process_usage.h"

namespace {

const std::string container = "bench#%#key";
const std::string pin = QXST_DEFAULT_USER_PIN;

// The frame of {"id": ID, "op": "invoke", ..., "arguments": [container,
// DATA, pin]} of exactly the longest length, its data hexadecimal digits.
std::string longestSigning(Json::Int64 id, QxHandle object) {
    std::string head = R"({"id": )" + std::to_string(id) + R"(, "op": "invoke", "object": )" +
        std::to_string(object) + R"(, "name": "lynHashSign", "arguments": [")" + container + R"(", ")";
    const std::string tail = R"(", ")" + pin + R"("]})";
    size_t digits = qxhost::longestMessageToHost - head.size() - tail.size();
    if (digits % 2 != 0) {
        head.insert(0, 1, ' '); // whole bytes of data
        --digits;
    }
    const uint32_t length = qxhost::longestMessageToHost;
    std::string frame(reinterpret_cast<const char*>(&length), sizeof length);
    frame.reserve(sizeof length + length);
    frame += head;
    for (size_t i = 0; i < digits; ++i) {
        frame += "0123456789ABCDEF"[(i * 7 + i / 16) % 16];
    }
    frame += tail;
    return frame;
}

// quellix-host with one scripting object of the promise build.
class Host {
public:
    Host() : process(std::string(QX_PLUGIN_DIR) + "/quellix-host", {"--plugin", dir.libraryPath()}) {
        Json::Value create;
        create["op"] = "create";
        create["mimeType"] = "application/x-quellix2";
        Json::Value scripting;
        scripting["op"] = "scriptingObject";
        scripting["instance"] = call(create)["value"];
        object = qxhost::taggedHandle(call(scripting)["value"], qxhost::pluginObjectTag).value_or(0);
    }

    // The reply to a request, which gets an id of its own (from 1 on).
    Json::Value call(Json::Value request) {
        request["id"] = ++lastId;
        return process.call(request);
    }

    // The reply to the frame of a request with this id.
    Json::Value call(const std::string& frame, Json::Int64 id) {
        process.sendBytes(frame);
        return process.receive([id](const Json::Value& message) { return message["id"] == Json::Value(id); });
    }

    // The value a method of the scripting object settles with.
    Json::Value invoke(const std::string& method, const Json::Value& arguments) {
        Json::Value request;
        request["op"] = "invoke";
        request["object"] = Json::Int64(object);
        request["name"] = method;
        request["arguments"] = arguments;
        return settlement(call(request));
    }

    // The settlement of the promise a reply hands out.
    Json::Value settlement(const Json::Value& reply) {
        const auto promise = qxhost::taggedHandle(reply["value"], qxhost::promiseTag);
        if (!promise) {
            throw std::runtime_error("no promise: " + qxhost::writeJson(reply).substr(0, 200));
        }
        return process.settlement(*promise);
    }

    // quellix-host's peak resident memory so far.
    double peakMiB() const { return qxtest::statusFigure("VmHWM", process.processId()) / 1024; }

    QxHandle scriptingObject() const { return object; }

private:
    qxtest::PluginDir dir;
    qxhost::HostProcess process;
    QxHandle object = 0;
    Json::Int64 lastId = 0;
};

void BM_HostSignsTheLongestMessage(benchmark::State& state) {
    Host host;
    if (host.invoke("lynGenKeyPair", qxhost::jsonArray({container, pin}))["resolved"] != true) {
        state.SkipWithError("no key pair");
        return;
    }
    const double startMiB = host.peakMiB();
    const std::string frame = longestSigning(0, host.scriptingObject());
    for (auto _ : state) {
        const Json::Value settlement = host.settlement(host.call(frame, 0));
        if (settlement["resolved"] != true) {
            state.SkipWithError(("not signed: " + qxhost::writeJson(settlement)).c_str());
            break;
        }
    }
    state.counters["host_start_MiB"] = startMiB;
    state.counters["host_peak_MiB"] = host.peakMiB();
}
BENCHMARK(BM_HostSignsTheLongestMessage)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

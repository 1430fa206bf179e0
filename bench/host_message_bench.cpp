// The longest message a browser sends to a host, served by the real
// quellix-host and the promise build on a fresh software token: a page signs
// a document whose hexadecimal text fills the 64 MiB message, with
// lynHashSign. The time runs from the first byte sent to the settlement;
// beside it, quellix-host's peak resident memory once started (its key pair
// made) and once it has served the messages.

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "host_session.h"
#include "message_frames.h"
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

// quellix-host's peak resident memory so far.
double peakMiB(const qxhost::HostProcess& host) {
    return qxtest::statusFigure("VmHWM", host.processId()) / 1024;
}

void BM_HostSignsTheLongestMessage(benchmark::State& state) {
    qxtest::HostSession session;
    const Json::Value object = session.scriptingObject();
    if (session.settlement(session.invoke(object, "lynGenKeyPair", qxhost::jsonArray({container, pin})))["resolved"]
        != true) {
        state.SkipWithError("no key pair");
        return;
    }
    const double startMiB = peakMiB(session.host);
    // Id 0, which the session's own requests never take.
    const std::string frame = longestSigning(0, object.asInt64());
    for (auto _ : state) {
        session.host.sendBytes(frame);
        const Json::Value reply = session.host.receive([](const Json::Value& message) { return message["id"] == 0; });
        const Json::Value settlement = session.settlement(reply);
        if (settlement["resolved"] != true) {
            state.SkipWithError(("not signed: " + qxhost::writeJson(settlement)).c_str());
            break;
        }
    }
    state.counters["host_start_MiB"] = startMiB;
    state.counters["host_peak_MiB"] = peakMiB(session.host);
}
BENCHMARK(BM_HostSignsTheLongestMessage)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

// The longest message a browser sends to a host, served by the real
// quellix-host and the promise build on a fresh software token: a page signs
// a document whose hexadecimal text fills the 64 MiB message, with
// lynHashSign, once alone and four times at once. The host reads a message
// once the one before is answered and answers it with its promise at once;
// the plug-in keeps the call's data until its signing, which waits its turn
// for the token, has run. So the host holds the data of every call answered
// and not yet settled: shown with the token free, and with the token busy
// (the first call waits in its PIN dialog until every message is answered,
// as when the user has not yet typed the PIN, or the token is slow). The
// time runs from the first byte sent to the last settlement; beside it,
// quellix-host's peak resident memory once started (its key pair made), its
// resident memory once every message is written and answered, and its peak
// while they are served.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host_session.h"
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

// A figure of quellix-host's memory in MiB: "VmRSS" (now) or "VmHWM" (the
// most so far).
double memoryMiB(const char* figure, const qxhost::HostProcess& host) {
    return qxtest::statusFigure(figure, host.processId()) / 1024;
}

// The id of the i-th message written at once (from 0): -1, -2, ..., which
// the session's own requests (1, 2, ...) never take.
Json::Int64 messageId(size_t i) {
    return -static_cast<Json::Int64>(i) - 1;
}

// The reply to the request of the id, leaving every other message queued.
Json::Value replyTo(qxhost::HostProcess& host, Json::Int64 id) {
    return host.receive([id](const Json::Value& message) {
        return message.isMember("id") && message["id"].isInt64() && message["id"].asInt64() == id;
    });
}

// Writes the frames back to back before reading anything, then takes every
// reply and every settlement: quellix-host's resident memory once all are
// answered, when it has read them and holds the data of those not yet
// settled. A held dialog is released only then. Throws std::runtime_error
// when one is not signed.
double serveAtOnce(qxtest::HostSession& session, const std::vector<std::string>& frames,
    const std::optional<qxtest::HeldDialog>& dialog) {
    for (const std::string& frame : frames) {
        session.host.sendBytes(frame);
    }
    std::vector<Json::Value> replies;
    for (size_t i = 0; i < frames.size(); ++i) {
        replies.push_back(replyTo(session.host, messageId(i)));
    }
    if (dialog && !dialog->waitUntilStarted()) {
        throw std::runtime_error("the first call's PIN dialog did not start");
    }
    const double writtenMiB = memoryMiB("VmRSS", session.host);
    if (dialog) {
        dialog->release();
    }
    for (const Json::Value& reply : replies) {
        const Json::Value settlement = session.settlement(reply);
        if (settlement["resolved"] != true) {
            throw std::runtime_error("not signed: " + qxhost::writeJson(settlement));
        }
    }
    return writtenMiB;
}

// Signs with state.range(0) of the longest messages written at once, the
// token busy until all are answered when state.range(1) is 1, in a session
// of its own, so that the peaks are the run's own.
void BM_HostSignsTheLongestMessages(benchmark::State& state) {
    qxtest::HostSession session;
    const Json::Value object = session.scriptingObject();
    if (session.settlement(session.invoke(object, "lynGenKeyPair", qxhost::jsonArray({container, pin})))["resolved"]
        != true) {
        state.SkipWithError("no key pair");
        return;
    }
    const double startMiB = memoryMiB("VmHWM", session.host);
    std::vector<std::string> frames;
    for (size_t i = 0; i < static_cast<size_t>(state.range(0)); ++i) {
        frames.push_back(longestSigning(messageId(i), object.asInt64()));
    }
    const bool tokenBusy = state.range(1) == 1;
    double writtenMiB = 0;
    for (auto _ : state) {
        std::optional<qxtest::HeldDialog> dialog;
        if (tokenBusy) {
            dialog.emplace(session.dir.directory());
        }
        try {
            writtenMiB = std::max(writtenMiB, serveAtOnce(session, frames, dialog));
        } catch (const std::runtime_error& error) {
            state.SkipWithError(error.what());
            break;
        }
    }
    state.counters["host_start_MiB"] = startMiB;
    state.counters["host_written_MiB"] = writtenMiB;
    state.counters["host_peak_MiB"] = memoryMiB("VmHWM", session.host);
}
BENCHMARK(BM_HostSignsTheLongestMessages)
    ->ArgNames({"messages", "token_busy"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();

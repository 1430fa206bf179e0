// Time per GOST R 34.10-2001 signature on the CryptoPro-A set: the built-in
// signer against the GOST engine of OpenSSL, in the same run, with the
// ratio printed at the end; and the built-in signer's two hot primitives.
#include "big_number.h"
#include "engine_signer.h"
#include "modular_inverse.h"
#include "signer.h"
#include "work_area.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

const std::uint8_t kOidA[9] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(engine());
    return b;
}

void BM_BuiltInSigner(benchmark::State& state) {
    auto key = randomBytes(32, 1);
    key[31] &= 0x7F;
    const auto hash = randomBytes(32, 2);
    std::uint8_t sig[64];
    for (auto _ : state) {
        std::uint32_t sigLen = sizeof sig;
        if (lyxSignHash(key.data(), 32, hash.data(), 32, sig, &sigLen, kOidA, 9) != 0) {
            state.SkipWithError("lyxSignHash failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_BuiltInSigner)->Unit(benchmark::kMicrosecond);

void BM_GostEngine(benchmark::State& state) {
    EngineSigner signer;
    if (signer.error()) {
        state.SkipWithError(signer.error());
        return;
    }
    const auto hash = randomBytes(32, 2);
    unsigned char sig[64];
    for (auto _ : state) {
        if (!signer.sign(hash.data(), sig)) {
            state.SkipWithError("EVP_PKEY_sign failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_GostEngine)->Unit(benchmark::kMicrosecond);

// The work area is the signer's; the primitives below run between signings
// on a single thread.
void loadPrimeA() {
    gostPrepareSet('A');
}

void BM_ModularMultiplication(benchmark::State& state) {
    loadPrimeA();
    alignas(4) std::uint8_t a[32], b[32], out[32];
    std::memcpy(a, randomBytes(32, 3).data(), 32);
    std::memcpy(b, randomBytes(32, 4).data(), 32);
    a[31] = b[31] = 0x7F;
    for (auto _ : state) {
        bnModMul(a, 32, b, 32, gostWorkArea.p.magnitude, out);
        std::memcpy(a, out, 32);
        benchmark::DoNotOptimize(a);
    }
    gostClearWorkArea();
}
BENCHMARK(BM_ModularMultiplication)->Unit(benchmark::kNanosecond);

void BM_ModularInverse(benchmark::State& state) {
    loadPrimeA();
    alignas(4) std::uint8_t value[32], out[32];
    std::memcpy(value, randomBytes(32, 5).data(), 32);
    value[31] = 0x7F;
    for (auto _ : state) {
        bnModInverse(gostWorkArea.inverse, value, 32, 32, out);
        benchmark::DoNotOptimize(out);
    }
    gostClearWorkArea();
}
BENCHMARK(BM_ModularInverse)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's time per iteration for the closing comparison.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // One figure per benchmark: the median when repeated.
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!run.error_occurred && (single || median)) {
                microseconds[run.run_name.function_name] =
                    run.GetAdjustedRealTime() * (run.time_unit == benchmark::kNanosecond ? 1e-3 : 1.0);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> microseconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& us = reporter.microseconds;
    const auto builtIn = us.find("BM_BuiltInSigner");
    const auto engine = us.find("BM_GostEngine");
    if (builtIn != us.end() && engine != us.end()) {
        std::printf("\nCryptoPro-A signature: built-in %.1f us, GOST engine %.1f us, ratio %.2f\n",
                    builtIn->second, engine->second, builtIn->second / engine->second);
    }
    const auto mul = us.find("BM_ModularMultiplication");
    const auto inverse = us.find("BM_ModularInverse");
    if (mul != us.end() && inverse != us.end()) {
        std::printf("Modular multiplication %.1f ns, modular inverse %.1f us\n", mul->second * 1e3,
                    inverse->second);
    }
    benchmark::Shutdown();
    return 0;
}

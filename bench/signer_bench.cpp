// Time per GOST R 34.10-2001 signature: the built-in signer on every
// parameter set against the GOST engine of OpenSSL on the CryptoPro-A set,
// in the same run, with the ratios printed at the end; the built-in signer
// with nonces of 0, 64 and 128 trailing zero bits; and its two hot
// primitives. On a shared machine run it with repetitions interleaved:
//   signer_bench --benchmark_repetitions=20 --benchmark_min_time=0.05
//                --benchmark_enable_random_interleaving=true
// The ratios then compare the fastest repetitions: other work on the
// machine only ever adds time, so the fastest is the truest of the figures.
#include "big_number.h"
#include "engine_signer.h"
#include "modular_inverse.h"
#include "signer.h"
#include "win32_test_hooks.h"
#include "work_area.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

struct ParamSet {
    const char* name;
    std::uint8_t oid[9];
};

const ParamSet kSets[] = {
    {"CryptoPro-A", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}},
    {"test", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00}},
    {"CryptoPro-B", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}},
    {"CryptoPro-C", {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}},
};
const ParamSet& kSetA = kSets[0];

const int kTrailingZeros[] = {0, 64, 128};

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(engine());
    return b;
}

// Signs with `nonce` queued for every signing, or with random nonces when
// it is empty.
void signRepeatedly(benchmark::State& state, const ParamSet& set, const std::vector<unsigned char>& nonce) {
    auto key = randomBytes(32, 1);
    key[31] &= 0x7F;
    const auto hash = randomBytes(32, 2);
    std::uint8_t sig[64];
    for (auto _ : state) {
        if (!nonce.empty()) {
            win32_hooks::queueRandomBytes(nonce);
        }
        std::uint32_t sigLen = sizeof sig;
        if (lyxSignHash(key.data(), 32, hash.data(), 32, sig, &sigLen, set.oid, 9) != 0) {
            state.SkipWithError("lyxSignHash failed");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
    win32_hooks::reset();
}

void BM_BuiltInSigner(benchmark::State& state, const ParamSet* set) {
    signRepeatedly(state, *set, {});
}

// A nonce below q on every set whose lowest set bit is bit `zeros`.
std::vector<unsigned char> nonceWithTrailingZeros(int zeros) {
    auto nonce = randomBytes(32, 6);
    nonce[31] &= 0x7F;
    for (int bit = 0; bit <= zeros; ++bit) {
        nonce[bit / 8] &= static_cast<unsigned char>(~(1u << (bit % 8)));
    }
    nonce[zeros / 8] |= static_cast<unsigned char>(1u << (zeros % 8));
    return nonce;
}

void BM_NonceTrailingZeros(benchmark::State& state, int zeros) {
    signRepeatedly(state, kSetA, nonceWithTrailingZeros(zeros));
}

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
// The fastest repetition, beside the mean and the median.
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

BENCHMARK(BM_GostEngine)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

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
BENCHMARK(BM_ModularMultiplication)->Unit(benchmark::kNanosecond)->ComputeStatistics("min", fastest);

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
BENCHMARK(BM_ModularInverse)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// Keeps each benchmark's time per iteration for the closing comparison.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // One figure per benchmark, the fastest repetition when
            // repeated, in CPU time: on a busy machine the wall clock also
            // counts the time the process waits for a core.
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool fastestRun = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
            if (!run.error_occurred && (single || fastestRun)) {
                microseconds[run.run_name.function_name] =
                    run.GetAdjustedCPUTime() * (run.time_unit == benchmark::kNanosecond ? 1e-3 : 1.0);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> microseconds;
};

std::string signerName(const ParamSet& set) { return std::string("BM_BuiltInSigner/") + set.name; }

std::string zerosName(int zeros) { return "BM_NonceTrailingZeros/" + std::to_string(zeros); }

void registerSigners() {
    for (const ParamSet& set : kSets) {
        benchmark::RegisterBenchmark(signerName(set).c_str(), BM_BuiltInSigner, &set)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", fastest);
    }
    for (int zeros : kTrailingZeros) {
        benchmark::RegisterBenchmark(zerosName(zeros).c_str(), BM_NonceTrailingZeros, zeros)
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", fastest);
    }
}

void printComparisons(const std::map<std::string, double>& us) {
    const auto builtIn = us.find(signerName(kSetA));
    const auto engine = us.find("BM_GostEngine");
    if (builtIn != us.end() && engine != us.end()) {
        std::printf("\nCPU time per call (the fastest repetition when repeated)\nCryptoPro-A signature: built-in %.1f us, GOST engine %.1f us, ratio %.2f\n",
                    builtIn->second, engine->second, builtIn->second / engine->second);
    }
    if (builtIn != us.end()) {
        for (const ParamSet& set : kSets) {
            const auto other = us.find(signerName(set));
            if (&set != &kSetA && other != us.end()) {
                std::printf("%s signature: built-in %.1f us, %.2f times CryptoPro-A\n", set.name,
                            other->second, other->second / builtIn->second);
            }
        }
    }
    std::printf("CryptoPro-A signature by trailing zero bits of the nonce:");
    for (int zeros : kTrailingZeros) {
        const auto time = us.find(zerosName(zeros));
        if (time != us.end()) {
            std::printf("  %d: %.1f us", zeros, time->second);
        }
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    registerSigners();
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& us = reporter.microseconds;
    printComparisons(us);
    const auto mul = us.find("BM_ModularMultiplication");
    const auto inverse = us.find("BM_ModularInverse");
    if (mul != us.end() && inverse != us.end()) {
        std::printf("Modular multiplication %.1f ns, modular inverse %.1f us\n", mul->second * 1e3,
                    inverse->second);
    }
    benchmark::Shutdown();
    return 0;
}

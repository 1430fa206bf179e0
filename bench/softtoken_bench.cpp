// Key pairs and signatures per second through the software token's function
// list on the CryptoPro-A set, next to the GOST engine of OpenSSL signing on
// the same set in the same run.
#include "engine_signer.h"
#include "softtoken.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A logged-in read-write session on a fresh token in a temporary plug-in
// directory; finalised when it ends.
class TokenSession {
public:
    // dir_ is declared before p11_, so the token directory exists when its function list is taken
    // here.
    TokenSession()
        : p11_(dir_.token().functions())
    {
        // A mutable copy, since C_Login takes a non-const CK_UTF8CHAR_PTR.
        std::string pin = QXST_DEFAULT_USER_PIN;
        if (p11_->C_Initialize(nullptr) != CKR_OK)
            throw std::runtime_error("C_Initialize failed");
        if (p11_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_) != CKR_OK
            || p11_->C_Login(session_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()) != CKR_OK) {
            // The destructor does not run when the constructor throws, so the module is finalised
            // here before leaving.
            p11_->C_Finalize(nullptr);
            throw std::runtime_error("no logged-in session");
        }
    }
    ~TokenSession() { p11_->C_Finalize(nullptr); }
    // Copying is deleted so that C_Finalize runs once for the one C_Initialize.
    TokenSession(const TokenSession&) = delete;
    TokenSession& operator=(const TokenSession&) = delete;

    // A session key pair (CKA_TOKEN false: no store write) on CryptoPro-A.
    CK_RV generateKeyPair(qxtest::KeyPair& pair)
    {
        qxtest::Attributes publicTemplate, privateTemplate;
        for (qxtest::Attributes* t : {&publicTemplate, &privateTemplate})
            t->addBool(CKA_TOKEN, false)
                .addUlong(CKA_KEY_TYPE, CKK_GOSTR3410)
                .add(CKA_GOSTR3410_PARAMS, qxtest::gostParamSetDer(qxtest::gostCryptoProA));
        CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
        return p11_->C_GenerateKeyPair(session_, &mechanism, publicTemplate.data(), publicTemplate.size(),
            privateTemplate.data(), privateTemplate.size(), &pair.publicKey, &pair.privateKey);
    }

    CK_FUNCTION_LIST* p11() const { return p11_; }
    CK_SESSION_HANDLE session() const { return session_; }

private:
    qxtest::SoftTokenDir dir_;
    CK_FUNCTION_LIST* p11_;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
};

// Each iteration times one key generation plus the two C_DestroyObject calls that undo it.
void BM_SoftTokenKeyPair(benchmark::State& state)
{
    TokenSession token;
    CK_FUNCTION_LIST* p11 = token.p11();
    for (auto _ : state) {
        qxtest::KeyPair pair;
        // SkipWithError does not stop the loop by itself, hence the break.
        if (token.generateKeyPair(pair) != CKR_OK) {
            state.SkipWithError("C_GenerateKeyPair failed");
            break;
        }
        // Keeps the session's object list as short as at the start.
        p11->C_DestroyObject(token.session(), pair.publicKey);
        p11->C_DestroyObject(token.session(), pair.privateKey);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SoftTokenKeyPair)->Unit(benchmark::kMicrosecond);

void BM_SoftTokenSign(benchmark::State& state)
{
    TokenSession token;
    CK_FUNCTION_LIST* p11 = token.p11();
    qxtest::KeyPair pair;
    if (token.generateKeyPair(pair) != CKR_OK) {
        state.SkipWithError("C_GenerateKeyPair failed");
        return;
    }
    // CKM_GOSTR3410 signs the given 32-byte hash as it is, with no digesting by the token.
    CK_MECHANISM mechanism = {CKM_GOSTR3410, nullptr, 0};
    // Every byte is 0x5a, while BM_GostEngineSign signs a hash whose first byte only is 0x5a and
    // the rest zero.
    qxtest::Bytes hash(32, 0x5a);
    unsigned char signature[64];
    for (auto _ : state) {
        CK_ULONG length = sizeof signature;
        // C_SignInit is repeated every iteration because a successful C_Sign ends the signing
        // operation, so both calls are timed.
        if (p11->C_SignInit(token.session(), &mechanism, pair.privateKey) != CKR_OK
            || p11->C_Sign(token.session(), hash.data(), hash.size(), signature, &length) != CKR_OK) {
            state.SkipWithError("C_SignInit or C_Sign failed");
            break;
        }
        benchmark::DoNotOptimize(signature);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SoftTokenSign)->Unit(benchmark::kMicrosecond);

// The GOST provider of OpenSSL offers digests and ciphers only; its signing
// comes as the GOST engine.
void BM_GostEngineSign(benchmark::State& state)
{
    // The engine key is generated in the constructor, outside the timed loop, as the token key is
    // above.
    EngineSigner signer;
    if (signer.error()) {
        state.SkipWithError(signer.error());
        return;
    }
    const unsigned char hash[32] = {0x5a};
    unsigned char signature[64];
    for (auto _ : state) {
        if (!signer.sign(hash, signature)) {
            state.SkipWithError("EVP_PKEY_sign failed");
            break;
        }
        benchmark::DoNotOptimize(signature);
    }
    // Items per second count signatures; the closing line derives its own rate from the time per
    // iteration.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GostEngineSign)->Unit(benchmark::kMicrosecond);

// Keeps each benchmark's seconds per iteration for the closing line: the
// median when repeated.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            // A figure is kept for a plain run, or for the median aggregate when repetitions are
            // asked for, so each name maps to one value.
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // The adjusted time is in the run's unit; dividing by its multiplier gives seconds,
            // e.g. 250 with kMicrosecond becomes 250 / 1e6 = 0.00025 s.
            if (!run.error_occurred && (single || median))
                seconds[run.run_name.function_name] =
                    run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double perSecond(const std::string& name) const
    {
        auto found = seconds.find(name);
        // A missing or non-positive time gives 0 instead of dividing; 0.00025 s gives 1 / 0.00025
        // = 4000 per second.
        return found == seconds.end() || found->second <= 0 ? 0 : 1 / found->second;
    }

    std::map<std::string, double> seconds;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    // The reporter fills seconds as each benchmark finishes, before the summary reads it.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark skipped with an error shows as 0 here.
    std::printf("\nCryptoPro-A per second: software token key pairs %.0f, signatures %.0f; GOST engine signatures %.0f\n",
        reporter.perSecond("BM_SoftTokenKeyPair"), reporter.perSecond("BM_SoftTokenSign"),
        reporter.perSecond("BM_GostEngineSign"));
    benchmark::Shutdown();
    return 0;
}

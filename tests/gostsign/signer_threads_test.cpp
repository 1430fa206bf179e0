// Signings started together on many threads: each gets the result that it
// would get alone.

#include "signer.h"
#include "gost_reference.h"
#include "win32_test_hooks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using qxtest::Bytes;
using qxtest::reversed;

namespace {

// 8 threads of 4 signings each give 32 signings in total.
constexpr int kThreads = 8;
constexpr int kSigningsPerThread = 4;

// The DER is built once; a function-local static is initialised thread-safely on first use, so
// threads calling sign together share it.
const Bytes& oidA() {
    static const Bytes der = qxtest::gostParamSetDer(qxtest::gostCryptoProA);
    return der;
}

// Signs with CryptoPro A; sig is zeroed to 64 bytes before the call.
int sign(const Bytes& key, const Bytes& hash, Bytes& sig) {
    sig.assign(64, 0);
    std::uint32_t sigLen = 64;
    return lyxSignHash(key.data(), 32, hash.data(), 32, sig.data(), &sigLen, oidA().data(), 9);
}

Bytes pageForm(const Bytes& sig) {
    Bytes r = reversed(Bytes(sig.begin(), sig.begin() + 32));
    const Bytes s = reversed(Bytes(sig.begin() + 32, sig.end()));
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

// Byte i is (seed*31 + i*7 + 1) truncated to 8 bits. For seed 1, byte 0 is 0x20 and byte 1 is
// 0x27. Clearing the top bit of byte 31, the most significant in this least-significant-first
// form, keeps the value below 2^255.
Bytes patterned(unsigned seed) {
    Bytes b(32);
    for (unsigned i = 0; i < 32; ++i) b[i] = static_cast<unsigned char>(seed * 31 + i * 7 + 1);
    b[31] &= 0x7F;
    return b;
}

// Every signing uses the same key, hash and nonce, so every thread's result must match the
// single-threaded one byte for byte.
TEST(SignerThreads, SameNonceGivesTheSameSignatureOnEveryThread) {
    win32_hooks::reset();
    const Bytes key = patterned(1), hash = patterned(2), nonce = patterned(3);
    Bytes alone;
    win32_hooks::queueRandomBytes(nonce);
    ASSERT_EQ(sign(key, hash, alone), 0);

    // Queues one nonce per concurrent signing. Whichever thread draws next gets the same bytes, so
    // the order of the draws does not matter.
    for (int i = 0; i < kThreads * kSigningsPerThread; ++i) win32_hooks::queueRandomBytes(nonce);
    std::vector<std::vector<Bytes>> results(kThreads);
    std::vector<std::vector<int>> statuses(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread pushes only into its own results[t] and statuses[t]. The outer vectors are
        // sized before the threads start, so no lock is needed.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSigningsPerThread; ++i) {
                Bytes sig;
                statuses[t].push_back(sign(key, hash, sig));
                results[t].push_back(sig);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kSigningsPerThread; ++i) {
            EXPECT_EQ(statuses[t][i], 0);
            EXPECT_EQ(qxtest::toHex(results[t][i]), qxtest::toHex(alone)) << "thread " << t;
        }
    }
    // Clears any queued nonces left over, so later tests start empty.
    win32_hooks::reset();
}

// No nonce is queued, so the real random source is used. The results are checked by verification
// because they cannot be predicted.
TEST(SignerThreads, DifferentKeysAndHashesAllVerify) {
    win32_hooks::reset();
    struct Job {
        Bytes key, hash, sig;
        int status = -1;
    };
    std::vector<std::vector<Job>> jobs(kThreads, std::vector<Job>(kSigningsPerThread));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kSigningsPerThread; ++i) {
            // Seeds 100 + 10t + i and 500 + 10t + i are distinct for every job, since i < 4 < 10.
            jobs[t][i].key = patterned(100 + 10 * t + i);
            jobs[t][i].hash = patterned(500 + 10 * t + i);
        }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes only to its own row of jobs.
        threads.emplace_back([&jobs, t] {
            for (Job& job : jobs[t]) job.status = sign(job.key, job.hash, job.sig);
        });
    }
    for (auto& thread : threads) thread.join();

    for (const auto& perThread : jobs) {
        for (const Job& job : perThread) {
            ASSERT_EQ(job.status, 0);
            const Bytes keyBe = reversed(job.key);
            // The key and hash are reversed to big-endian for the reference, and pageForm turns
            // the signature into big-endian r || s.
            EXPECT_TRUE(qxtest::gostVerify(qxtest::gostCryptoProA, qxtest::gostPublicKey(qxtest::gostCryptoProA, keyBe),
                                           reversed(job.hash), pageForm(job.sig)));
        }
    }
    // Balanced counts show that concurrent signings released every context they acquired.
    EXPECT_EQ(win32_hooks::acquiredContexts(), win32_hooks::releasedContexts());
}

} // namespace

/*
 * Checks that one WebCrypto core facade keeps its results correct while signer, container-counting
 * and name-reading threads call it at the same time. Slot 1 gets three containers with distinct
 * keys, plus the PIN-change flag and the default PIN, so logins need no dialog. Each thread
 * tallies wrong answers in atomics or stores signatures in its own vector. After every thread is
 * joined, each signature is verified against a public key rebuilt from the same private key. The
 * test also checks that no session stays open and that a cached name can still be read.
 */
#include "web_crypto_core_fixture.h"

#include "default_user_pin.h"
#include "gost_reference.h"

#include <atomic>
#include <thread>

using qxtest::Bytes;
using qxtest::failureOf;

namespace {

// Every token setup call here uses this slot.
const CK_SLOT_ID slot = 1;
const char* const names[] = {"one", "two", "three"};

// 32 bytes, all of one value per index, so each container's key differs and can be rebuilt later:
// index 0 gives 32 bytes of 0x21, index 2 gives 0x23.
Bytes privateKey(int index) {
    return Bytes(32, static_cast<unsigned char>(0x21 + index));
}

} // namespace

class WebCryptoCoreThreads : public qxtest::WebCryptoCoreTest {};

// Signers, listers and readers of the cached names share one facade.
TEST_F(WebCryptoCoreThreads, ConcurrentCallsFinishWithCorrectResults) {
    // The token asks for a PIN change: the default PIN logs in, no dialog runs.
    token().setFlags(slot, CKF_USER_PIN_TO_BE_CHANGED);
    token().setUserPin(slot, QX_DEFAULT_USER_PIN);
    for (int i = 0; i < 3; ++i) {
        token().addContainer(slot, names[i], privateKey(i));
    }

    // Readers run 50 times as many rounds (400 each) so their name reads overlap the signing and
    // listing.
    const int signers = 4, listers = 2, readers = 3, rounds = 8;
    const Bytes hash(32, 0x42);
    // One vector per signer, written only by that signer's thread, so no lock is needed; the
    // vectors are read only after the joins.
    std::vector<std::vector<std::string>> signatures(signers);
    std::atomic<int> wrongCounts{0}, wrongNames{0}, otherFailures{0};
    std::vector<std::thread> threads;

    for (int t = 0; t < signers; ++t) {
        // t is captured by value; signer t uses container t % 3, so signers 0 and 3 both sign with
        // "one" at once.
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                signatures[t].push_back(core->sign(names[t % 3], qxtest::toHex(hash), boost::none));
            }
        });
    }
    for (int t = 0; t < listers; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                if (core->numberOfContainers() != 3) {
                    ++wrongCounts;
                }
            }
        });
    }
    for (int t = 0; t < readers; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < 50 * rounds; ++r) {
                // r % 3 cycles through 0, 1, 2, one index for each of the three names.
                const long index = r % 3;
                try {
                    if (core->containerName(index) != names[index]) {
                        ++wrongNames;
                    }
                } catch (const quellix::Exception& e) {
                    // Only this code is tolerated, because a read may come before any listing has
                    // been made; every other code counts as a failure.
                    if (e.code != -20) { // -20: no listing yet
                        ++otherFailures;
                    }
                }
            }
        });
    }
    // All threads must finish before the counters and signature vectors are read.
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(wrongCounts, 0);
    EXPECT_EQ(wrongNames, 0);
    EXPECT_EQ(otherFailures, 0);
    for (int t = 0; t < signers; ++t) {
        // Rebuilt from the same private key that was given to container t % 3.
        const Bytes publicKey = qxtest::gostPublicKey(qxtest::gostCryptoProA, privateKey(t % 3));
        // Stops the test if a signer lost or gained a result, before indexing its signatures.
        ASSERT_EQ(signatures[t].size(), static_cast<std::size_t>(rounds));
        for (const std::string& signature : signatures[t]) {
            EXPECT_TRUE(qxtest::gostVerify(qxtest::gostCryptoProA, publicKey, hash, qxtest::fromHex(signature)));
        }
    }
    // Every call must close its sessions, even when calls overlap.
    EXPECT_EQ(token().sessionCount(), 0u);
    // A listing has surely run by now, so index 2 must resolve without the -20 failure.
    EXPECT_EQ(core->containerName(2), "three");
}

/*
 * Tests `WebCryptoCore::repair`, which takes a key in the scrambled text form that `repairKeyText`
 * makes and a hash as hex text, and returns a signature as 128 upper-case hex digits. Every
 * signature is checked by a separate GOST reference verifier on the CryptoPro-A curve, against the
 * public key derived from the same private key. Further tests cover failures and which step
 * reports them, use without a token or access object, and concurrent calls.
 */
#include "web_crypto_core_fixture.h"

#include "gost_reference.h"
#include "scrambled_key.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cctype>
#include <thread>

using qxtest::Bytes;
using qxtest::Failure;
using qxtest::failureOf;
using qxtest::repairKeyText;
using qxtest::scrambleKey;

namespace {

// The fixture token's slot. `NeedsNoTokenAndOpensNoSession` empties it.
const CK_SLOT_ID slot = 1;

// Bytes start, start+7, start+14 and so on, each cut to 8 bits. For example, pattern(3, 0xFF)
// gives FF 06 0D.
Bytes pattern(int length, int start) {
    Bytes bytes;
    for (int i = 0; i < length; ++i) {
        bytes.push_back(static_cast<unsigned char>(start + 7 * i));
    }
    return bytes;
}

// The largest valid private key, q - 1 (q's last byte is not zero).
Bytes largestKey() {
    Bytes key = qxtest::fromHex(qxtest::gostCurve(qxtest::gostCryptoProA).q);
    --key.back();
    return key;
}

// Derives the public key from `key` and checks `signatureHex` over `hash` with the reference
// verifier.
bool verifies(const Bytes& key, const Bytes& hash, const std::string& signatureHex) {
    return qxtest::gostVerify(qxtest::gostCryptoProA, qxtest::gostPublicKey(qxtest::gostCryptoProA, key),
                              hash, qxtest::fromHex(signatureHex));
}

} // namespace

// Gets `core` and `token()` from the shared WebCryptoCore fixture.
class Repair : public qxtest::WebCryptoCoreTest {};

// Keys 1, a pattern key and q-1 cover the smallest key, a middle key and the largest valid key.
// Each is tried with two hashes. 128 hex digits are 64 bytes: r then s, 32 bytes each.
TEST_F(Repair, SignatureIsRThenSBigEndianAndVerifies) {
    Bytes one(32, 0);
    one.back() = 1;
    const Bytes keys[] = {one, pattern(32, 0x11), largestKey()};
    const Bytes hashes[] = {pattern(32, 0x00), pattern(32, 0xFF)};
    for (const Bytes& key : keys) {
        for (const Bytes& hash : hashes) {
            const std::string signature = core->repair(repairKeyText(key), qxtest::toHex(hash));
            EXPECT_THAT(signature, ::testing::MatchesRegex("[0-9A-F]{128}"));
            EXPECT_TRUE(verifies(key, hash, signature)) << qxtest::toHex(key);
            // The hash goes to the signer in its page order, not reversed twice.
            EXPECT_FALSE(verifies(key, qxtest::reversed(hash), signature));
        }
    }
}

// Hex digits are read without regard to case.
TEST_F(Repair, LowerCaseHashTextSignsTheSameHash) {
    const Bytes key = pattern(32, 0x42);
    const std::string hash = "0123456789ABCDEFFEDCBA98765432100123456789ABCDEFFEDCBA9876543210";
    std::string lowerCase = hash;
    std::transform(hash.begin(), hash.end(), lowerCase.begin(), ::tolower);
    EXPECT_TRUE(verifies(key, qxtest::fromHex(hash), core->repair(repairKeyText(key), lowerCase)));
}

// An empty key or hash fails in `repair` itself with -11 before signing. A 62-character key with
// an empty hash also gives -11, so the empty hash is caught before the key's length. Any other
// size that can be decoded, even the single digit "0", reaches the signer and gives "lyxSignHash
// -72".
TEST_F(Repair, FailuresNameTheirStep) {
    const std::string key = repairKeyText(pattern(32, 0x42));
    const std::string hash = qxtest::toHex(pattern(32, 0x01));
    struct Case { std::string key; std::string hash; Failure failure; };
    const Case cases[] = {
        {"", "", {"repair", -11}},
        {"", hash, {"repair", -11}},
        {key, "", {"repair", -11}},
        {key.substr(0, 62), "", {"repair", -11}},
        // The signer's status 2 for a length other than 32.
        {key.substr(0, 62), hash, {"lyxSignHash", -72}},
        {key + scrambleKey("00"), hash, {"lyxSignHash", -72}},
        {key.substr(0, 1), hash, {"lyxSignHash", -72}},
        {key, hash.substr(0, 62), {"lyxSignHash", -72}},
        {key, hash + "00", {"lyxSignHash", -72}},
        {key, "0", {"lyxSignHash", -72}},
    };
    // Only the lengths are printed on failure, not the key text.
    for (const Case& c : cases) {
        EXPECT_EQ(failureOf([&] { core->repair(c.key, c.hash); }), c.failure)
            << "key " << c.key.size() << " hash " << c.hash.size();
    }
}

// With the token removed and the log cleared, a repair still produces a valid signature and leaves
// the module log empty with no session.
TEST_F(Repair, NeedsNoTokenAndOpensNoSession) {
    token().setTokenPresent(slot, false);
    token().clearLog();
    const Bytes key = pattern(32, 0x33);
    const Bytes hash = pattern(32, 0x90);
    EXPECT_TRUE(verifies(key, hash, core->repair(repairKeyText(key), qxtest::toHex(hash))));
    EXPECT_THAT(token().callNames(), ::testing::IsEmpty());
    EXPECT_EQ(token().sessionCount(), 0u);

    // Nor does it need the access object.
    quellix::WebCryptoCore standalone(nullptr);
    EXPECT_TRUE(verifies(key, hash, standalone.repair(repairKeyText(key), qxtest::toHex(hash))));
}

// Repair calls of many scripting calls overlap; each must sign as if alone.
TEST_F(Repair, ManyThreadsAtOnceAllSignCorrectly) {
    // Eight threads each sign their own key and hash six times. Each thread writes only its own
    // vector, and all threads are joined before any result is read.
    const int threadCount = 8, rounds = 6;
    std::vector<std::vector<std::string>> signatures(threadCount);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&, t] {
            const std::string key = repairKeyText(pattern(32, 0x20 + t));
            const std::string hash = qxtest::toHex(pattern(32, 0x80 + t));
            for (int r = 0; r < rounds; ++r) {
                signatures[t].push_back(core->repair(key, hash));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < threadCount; ++t) {
        ASSERT_EQ(signatures[t].size(), static_cast<std::size_t>(rounds));
        for (const std::string& signature : signatures[t]) {
            EXPECT_TRUE(verifies(pattern(32, 0x20 + t), pattern(32, 0x80 + t), signature)) << t;
        }
    }
}

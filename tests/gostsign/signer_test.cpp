// Signatures of the signing entry against the tests' independent GOST
// reference: parameter sets, e = 0, keys above q, the nonce loop.

#include "signer_fixture.h"
#include "param_sets.h"
#include "gost_reference.h"
#include "reference_numbers.h"

#include <cstring>

using namespace gosttest;
using qxtest::Bytes;
using qxtest::fromHex;
using qxtest::reversed;
using qxtest::toHex;

namespace {

// Writes a BIGNUM into 32 bytes, least significant byte first and zero-padded above, which is the
// form the signer takes keys and hashes in.
Bytes leOf(const BIGNUM* n) {
    Bytes b(32);
    BN_bn2lebinpad(n, b.data(), 32);
    return b;
}

// Pairs an OID with the set whose curve the reference should use for it.
struct OidCase {
    const char* oid;
    const char* curveOid;  // the set whose curve it names
};

// The two exchange sets sign on other sets' curves: XchA on A and XchB on C. Verification with the
// curveOid therefore checks that this mapping is right.
const OidCase kOids[] = {
    {qxtest::gostTestParamSet, qxtest::gostTestParamSet},
    {qxtest::gostCryptoProA, qxtest::gostCryptoProA},
    {qxtest::gostCryptoProB, qxtest::gostCryptoProB},
    {qxtest::gostCryptoProC, qxtest::gostCryptoProC},
    {qxtest::gostCryptoProXchA, qxtest::gostCryptoProA},
    {qxtest::gostCryptoProXchB, qxtest::gostCryptoProC},
};

// Checks the signer's own tables against the reference curves of the four signing sets.
TEST_F(SignerTest, ParameterTablesHoldThePublishedSets) {
    struct Table {
        const GostParamSet* set;
        const char* oid;
    };
    const Table tables[] = {{&gostParamSetTest, qxtest::gostTestParamSet},
                            {&gostParamSetA, qxtest::gostCryptoProA},
                            {&gostParamSetB, qxtest::gostCryptoProB},
                            {&gostParamSetC, qxtest::gostCryptoProC}};
    // Compares each of a, b, p, q, x and y for every set.
    for (const auto& t : tables) {
        const qxtest::GostCurve& curve = qxtest::gostCurve(t.oid);
        const std::pair<const GostNumber*, const char*> constants[] = {
            {&t.set->a, curve.a}, {&t.set->b, curve.b}, {&t.set->p, curve.p},
            {&t.set->q, curve.q}, {&t.set->x, curve.x}, {&t.set->y, curve.y}};
        for (const auto& c : constants) {
            // magnitude holds 32 bytes least significant first, so it is reversed to big-endian
            // before matching the reference hex.
            EXPECT_EQ(toHex(reversed(Bytes(c.first->magnitude, c.first->magnitude + 32))), c.second) << t.oid;
            const Bn value = bnHex(c.second);
            // count is the number of significant bytes, with a minimum of 1. A constant equal to
            // 0x07 has count 1, and zero also counts as 1 because of the max.
            const std::uint32_t significant = std::max(1, BN_num_bytes(value.get()));
            EXPECT_EQ(c.first->count, significant) << t.oid << " " << c.second;
        }
    }
}

// Three random key and hash pairs per OID are signed with real random nonces. Each signature is
// then checked with the reference verifier and the public key the reference derives from the same
// key.
TEST_F(SignerTest, EverySignatureVerifiesForEachOid) {
    std::mt19937_64 engine(8);
    for (const auto& c : kOids) {
        for (int round = 0; round < 3; ++round) {
            Bytes keyBe(32), hashBe(32);
            for (auto& b : keyBe) b = static_cast<std::uint8_t>(engine());
            for (auto& b : hashBe) b = static_cast<std::uint8_t>(engine());
            // Clears the top bit of the big-endian key, so it is below 2^255.
            keyBe[0] &= 0x7F;  // below q on every set
            Bytes sig;
            // The signer takes least-significant-first bytes, so the big-endian values are
            // reversed going in, and pageForm reverses the halves coming out.
            ASSERT_EQ(sign(reversed(keyBe), reversed(hashBe), c.oid, sig), 0) << c.oid;
            const Bytes publicKey = qxtest::gostPublicKey(c.curveOid, keyBe);
            EXPECT_TRUE(qxtest::gostVerify(c.curveOid, publicKey, hashBe, pageForm(sig))) << c.oid;
        }
        // After all three rounds of an OID, every acquired context must have been released.
        EXPECT_EQ(win32_hooks::acquiredContexts(), win32_hooks::releasedContexts());
    }
}

// The hash is q itself, so e = hash mod q is 0. The expected signature is the reference signing
// with hash 1 and the same nonce, which shows the signer substitutes e = 1.
TEST_F(SignerTest, HashEqualToQSignsWithEOne) {
    const auto& curve = qxtest::gostCurve(qxtest::gostCryptoProA);
    const Bytes keyBe = fromHex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
    const Bytes nonceBe = fromHex("1111111122222222333333334444444455555555666666667777777788888888");
    queueNonce(reversed(nonceBe));
    Bytes sig;
    // le(curve.q) supplies q as a least-significant-first hash.
    ASSERT_EQ(sign(reversed(keyBe), le(curve.q), qxtest::gostCryptoProA, sig), 0);
    const Bytes one = fromHex("0000000000000000000000000000000000000000000000000000000000000001");
    EXPECT_EQ(toHex(pageForm(sig)), toHex(qxtest::gostSignWithNonce(qxtest::gostCryptoProA, keyBe, one, nonceBe)));
}

// With the same queued nonce, the keys d and d + q give identical signatures. The key q behaves as
// a key of zero.
TEST_F(SignerTest, KeysAreTakenModuloQ) {
    const char* oid = qxtest::gostCryptoProB;
    const auto& curve = qxtest::gostCurve(oid);
    const Bytes nonce = le("0FEDCBA987654321FEDCBA9876543210FEDCBA9876543210FEDCBA9876543210");
    const Bytes hash = le("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
    const Bn q = bnHex(curve.q);
    const Bn d = bnHex("1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF");
    Bn dPlusQ(BN_new());
    BN_add(dPlusQ.get(), d.get(), q.get());

    Bytes expected, sig;
    // The nonce is queued again before each signing, because each signing draws from the queue.
    queueNonce(nonce);
    ASSERT_EQ(sign(leOf(d.get()), hash, oid, expected), 0);
    queueNonce(nonce);
    ASSERT_EQ(sign(leOf(dPlusQ.get()), hash, oid, sig), 0);
    EXPECT_EQ(toHex(sig), toHex(expected)) << "d + q";
    queueNonce(nonce);
    // Reuses sig, which the fixture resets to 64 bytes of 0xEE.
    ASSERT_EQ(sign(leOf(q.get()), hash, oid, sig), 0);

    // A key of q is a key of zero: s = k*e mod q.
    BnCtx ctx(BN_CTX_new());
    Bn ke(BN_new());
    // Both nonce and hash are in least-significant-first form, hence toBn. The product is reduced
    // mod q, so any reduction of e itself changes nothing.
    BN_mod_mul(ke.get(), toBn(nonce.data(), 32).get(), toBn(hash.data(), 32).get(), q.get(), ctx.get());
    // r depends only on the nonce and the curve, so its half must equal the r of the d signing.
    EXPECT_EQ(toHex(Bytes(sig.begin(), sig.begin() + 32)), toHex(Bytes(expected.begin(), expected.begin() + 32)));
    // With d = 0, s = (r*0 + k*e) mod q = k*e mod q.
    EXPECT_EQ(toHex(Bytes(sig.begin() + 32, sig.end())), toHex(leOf(ke.get())));
}

// Chooses the key so that the first nonce gives s = 0. The signer must then draw a second nonce,
// and the result must equal the reference signature with k2.
TEST_F(SignerTest, ZeroSOnTheFirstNonceDrawsASecond) {
    const char* oid = qxtest::gostCryptoProA;
    const Bn q = bnHex(qxtest::gostCurve(oid).q);
    const Bytes hashBe = fromHex("5555555555555555555555555555555555555555555555555555555555555555");
    const Bytes k1 = fromHex("0000000000000000000000000000000000000000000000000000000000012345");
    const Bytes k2 = fromHex("0000000000000000000000000000000000000000000000000000000000054321");
    // r of the first nonce, then d = -k1*e/r mod q makes s = 0.
    const Bytes probe = qxtest::gostSignWithNonce(oid, fromHex(std::string(63, '0') + "1"), hashBe, k1);
    BnCtx ctx(BN_CTX_new());
    // probe is in page form, big-endian, which is why BN_bin2bn reads r1 directly.
    const Bn r1(BN_bin2bn(probe.data(), 32, nullptr));
    const Bn e(BN_bin2bn(hashBe.data(), 32, nullptr));
    const Bn k(BN_bin2bn(k1.data(), 32, nullptr));
    Bn d(BN_new());
    Bn rInverse(BN_mod_inverse(nullptr, r1.get(), q.get(), ctx.get()));
    BN_mod_mul(d.get(), k.get(), e.get(), q.get(), ctx.get());
    BN_mod_mul(d.get(), d.get(), rInverse.get(), q.get(), ctx.get());
    // q - d mod q negates d. Then r1*d + k1*e = -k1*e + k1*e = 0 mod q.
    BN_mod_sub(d.get(), q.get(), d.get(), q.get(), ctx.get());
    const Bytes dBe = reversed(leOf(d.get()));

    queueNonce(reversed(k1));
    queueNonce(reversed(k2));
    Bytes sig;
    // The key goes in least significant byte first, and so does the hash.
    ASSERT_EQ(sign(leOf(d.get()), reversed(hashBe), oid, sig), 0);
    EXPECT_EQ(toHex(pageForm(sig)), toHex(qxtest::gostSignWithNonce(oid, dBe, hashBe, k2)));
    EXPECT_TRUE(qxtest::gostVerify(oid, qxtest::gostPublicKey(oid, dBe), hashBe, pageForm(sig)));
    // One context per nonce draw: the rejected one and the accepted one, each released.
    EXPECT_EQ(win32_hooks::acquiredContexts(), 2u);
    EXPECT_EQ(win32_hooks::releasedContexts(), 2u);
}

} // namespace

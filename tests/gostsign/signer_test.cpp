// The signing entry: argument statuses, parameter sets, the nonce loop and
// the random source, checked against the tests' independent GOST reference.

#include "signer.h"
#include "param_sets.h"
#include "gost_reference.h"
#include "reference_numbers.h"
#include "win32_test_hooks.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace gosttest;
using qxtest::Bytes;
using qxtest::fromHex;
using qxtest::reversed;
using qxtest::toHex;

namespace {

// The signer's integers are little-endian; the reference's big-endian.
Bytes le(const std::string& bigEndianHex) { return reversed(fromHex(bigEndianHex)); }

Bytes leOf(const BIGNUM* n) {
    Bytes b(32);
    BN_bn2lebinpad(n, b.data(), 32);
    return b;
}

// r || s little-endian halves -> r || s big-endian.
Bytes pageForm(const Bytes& sig) {
    Bytes r = reversed(Bytes(sig.begin(), sig.begin() + 32));
    const Bytes s = reversed(Bytes(sig.begin() + 32, sig.end()));
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

struct OidCase {
    const char* oid;
    const char* curveOid;  // the set whose curve it names
};

const OidCase kOids[] = {
    {qxtest::gostTestParamSet, qxtest::gostTestParamSet},
    {qxtest::gostCryptoProA, qxtest::gostCryptoProA},
    {qxtest::gostCryptoProB, qxtest::gostCryptoProB},
    {qxtest::gostCryptoProC, qxtest::gostCryptoProC},
    {qxtest::gostCryptoProXchA, qxtest::gostCryptoProA},
    {qxtest::gostCryptoProXchB, qxtest::gostCryptoProC},
};

class SignerTest : public ::testing::Test {
protected:
    void SetUp() override { win32_hooks::reset(); }
    void TearDown() override { win32_hooks::reset(); }

    // Signs with the entry; sig starts as 64 bytes of 0xEE.
    int sign(const Bytes& key, const Bytes& hash, const char* oid, Bytes& sig) {
        const Bytes der = qxtest::gostParamSetDer(oid);
        sig.assign(64, 0xEE);
        std::uint32_t sigLen = 64;
        return lyxSignHash(key.data(), 32, hash.data(), 32, sig.data(), &sigLen, der.data(), 9);
    }

    static void queueNonce(const Bytes& k) { win32_hooks::queueRandomBytes(k); }
};

TEST_F(SignerTest, ParameterTablesHoldThePublishedSets) {
    struct Table {
        const GostParamSet* set;
        const char* oid;
    };
    const Table tables[] = {{&gostParamSetTest, qxtest::gostTestParamSet},
                            {&gostParamSetA, qxtest::gostCryptoProA},
                            {&gostParamSetB, qxtest::gostCryptoProB},
                            {&gostParamSetC, qxtest::gostCryptoProC}};
    for (const auto& t : tables) {
        const qxtest::GostCurve& curve = qxtest::gostCurve(t.oid);
        const std::pair<const GostNumber*, const char*> constants[] = {
            {&t.set->a, curve.a}, {&t.set->b, curve.b}, {&t.set->p, curve.p},
            {&t.set->q, curve.q}, {&t.set->x, curve.x}, {&t.set->y, curve.y}};
        for (const auto& c : constants) {
            EXPECT_EQ(toHex(reversed(Bytes(c.first->magnitude, c.first->magnitude + 32))), c.second) << t.oid;
            const Bn value = bnHex(c.second);
            const std::uint32_t significant = std::max(1, BN_num_bytes(value.get()));
            EXPECT_EQ(c.first->count, significant) << t.oid << " " << c.second;
        }
    }
}

TEST_F(SignerTest, StatusesInTheirOrder) {
    const Bytes valid = qxtest::gostParamSetDer(qxtest::gostCryptoProA);
    Bytes unknown = valid;
    unknown[8] = 0x04;
    const Bytes key(32, 0x11), hash(32, 0x22);
    struct Case {
        const char* what;
        const Bytes* oid;
        std::int32_t oidLen;
        std::int32_t keyLen;
        std::int32_t hashLen;
        bool sigGiven;
        bool sigLenGiven;
        std::uint32_t sigLen;
        int expected;
        std::uint32_t sigLenAfter;
        bool signs;
    };
    const Case cases[] = {
        {"unknown OID before every other fault", &unknown, 9, 31, 31, true, false, 0, 3, 0, false},
        {"OID length 8 with a valid prefix", &valid, 8, 32, 32, true, true, 64, 3, 64, false},
        {"OID length 10", &valid, 10, 32, 32, true, true, 64, 3, 64, false},
        {"key length 31 before a missing sigLen", &valid, 9, 31, 31, true, false, 0, 2, 0, false},
        {"missing sigLen before a wrong hash length", &valid, 9, 32, 31, true, false, 0, 1, 0, false},
        {"hash length 31", &valid, 9, 32, 31, true, true, 64, 2, 64, false},
        {"hash length before the size query", &valid, 9, 32, 33, false, true, 0, 2, 0, false},
        {"size query", &valid, 9, 32, 32, false, true, 0, 0, 64, false},
        {"sigLen 63", &valid, 9, 32, 32, true, true, 63, 1, 63, false},
        {"sigLen 64 signs", &valid, 9, 32, 32, true, true, 64, 0, 64, true},
        {"sigLen 100 signs and stays 100", &valid, 9, 32, 32, true, true, 100, 0, 100, true},
    };
    for (const auto& c : cases) {
        win32_hooks::reset();
        Bytes sig(100, 0xEE);
        std::uint32_t sigLen = c.sigLen;
        const int status = lyxSignHash(key.data(), c.keyLen, hash.data(), c.hashLen,
                                       c.sigGiven ? sig.data() : nullptr, c.sigLenGiven ? &sigLen : nullptr,
                                       c.oid->data(), c.oidLen);
        EXPECT_EQ(status, c.expected) << c.what;
        if (c.sigLenGiven) {
            EXPECT_EQ(sigLen, c.sigLenAfter) << c.what;
        }
        EXPECT_EQ(sig == Bytes(100, 0xEE), !c.signs) << c.what;
        // Only a signing draws random bytes.
        EXPECT_EQ(win32_hooks::acquiredContexts(), c.signs ? 1u : 0u) << c.what;
        if (c.signs) {
            EXPECT_EQ(Bytes(sig.begin() + 64, sig.end()), Bytes(36, 0xEE)) << c.what;
        }
    }
}

TEST_F(SignerTest, EverySignatureVerifiesForEachOid) {
    std::mt19937_64 engine(8);
    for (const auto& c : kOids) {
        for (int round = 0; round < 3; ++round) {
            Bytes keyBe(32), hashBe(32);
            for (auto& b : keyBe) b = static_cast<std::uint8_t>(engine());
            for (auto& b : hashBe) b = static_cast<std::uint8_t>(engine());
            keyBe[0] &= 0x7F;  // below q on every set
            Bytes sig;
            ASSERT_EQ(sign(reversed(keyBe), reversed(hashBe), c.oid, sig), 0) << c.oid;
            const Bytes publicKey = qxtest::gostPublicKey(c.curveOid, keyBe);
            EXPECT_TRUE(qxtest::gostVerify(c.curveOid, publicKey, hashBe, pageForm(sig))) << c.oid;
        }
        EXPECT_EQ(win32_hooks::acquiredContexts(), win32_hooks::releasedContexts());
    }
}

TEST_F(SignerTest, PublishedExampleWithItsNonce) {
    // GOST R 34.10-2001 example on the test parameter set (RFC 5832).
    const Bytes d = le("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");
    const Bytes e = le("2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5");
    queueNonce(le("77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3"));
    Bytes sig;
    ASSERT_EQ(sign(d, e, qxtest::gostTestParamSet, sig), 0);
    EXPECT_EQ(toHex(pageForm(sig)),
              "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493"
              "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40");
}

TEST_F(SignerTest, HashEqualToQSignsWithEOne) {
    const auto& curve = qxtest::gostCurve(qxtest::gostCryptoProA);
    const Bytes keyBe = fromHex("0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF");
    const Bytes nonceBe = fromHex("1111111122222222333333334444444455555555666666667777777788888888");
    queueNonce(reversed(nonceBe));
    Bytes sig;
    ASSERT_EQ(sign(reversed(keyBe), le(curve.q), qxtest::gostCryptoProA, sig), 0);
    const Bytes one = fromHex("0000000000000000000000000000000000000000000000000000000000000001");
    EXPECT_EQ(toHex(pageForm(sig)), toHex(qxtest::gostSignWithNonce(qxtest::gostCryptoProA, keyBe, one, nonceBe)));
}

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
    queueNonce(nonce);
    ASSERT_EQ(sign(leOf(d.get()), hash, oid, expected), 0);
    queueNonce(nonce);
    ASSERT_EQ(sign(leOf(dPlusQ.get()), hash, oid, sig), 0);
    EXPECT_EQ(toHex(sig), toHex(expected)) << "d + q";
    queueNonce(nonce);
    ASSERT_EQ(sign(leOf(q.get()), hash, oid, sig), 0);

    // A key of q is a key of zero: s = k*e mod q.
    BnCtx ctx(BN_CTX_new());
    Bn ke(BN_new());
    BN_mod_mul(ke.get(), toBn(nonce.data(), 32).get(), toBn(hash.data(), 32).get(), q.get(), ctx.get());
    EXPECT_EQ(toHex(Bytes(sig.begin(), sig.begin() + 32)), toHex(Bytes(expected.begin(), expected.begin() + 32)));
    EXPECT_EQ(toHex(Bytes(sig.begin() + 32, sig.end())), toHex(leOf(ke.get())));
}

TEST_F(SignerTest, ZeroSOnTheFirstNonceDrawsASecond) {
    const char* oid = qxtest::gostCryptoProA;
    const Bn q = bnHex(qxtest::gostCurve(oid).q);
    const Bytes hashBe = fromHex("5555555555555555555555555555555555555555555555555555555555555555");
    const Bytes k1 = fromHex("0000000000000000000000000000000000000000000000000000000000012345");
    const Bytes k2 = fromHex("0000000000000000000000000000000000000000000000000000000000054321");
    // r of the first nonce, then d = -k1*e/r mod q makes s = 0.
    const Bytes probe = qxtest::gostSignWithNonce(oid, fromHex(std::string(63, '0') + "1"), hashBe, k1);
    BnCtx ctx(BN_CTX_new());
    const Bn r1(BN_bin2bn(probe.data(), 32, nullptr));
    const Bn e(BN_bin2bn(hashBe.data(), 32, nullptr));
    const Bn k(BN_bin2bn(k1.data(), 32, nullptr));
    Bn d(BN_new());
    Bn rInverse(BN_mod_inverse(nullptr, r1.get(), q.get(), ctx.get()));
    BN_mod_mul(d.get(), k.get(), e.get(), q.get(), ctx.get());
    BN_mod_mul(d.get(), d.get(), rInverse.get(), q.get(), ctx.get());
    BN_mod_sub(d.get(), q.get(), d.get(), q.get(), ctx.get());
    const Bytes dBe = reversed(leOf(d.get()));

    queueNonce(reversed(k1));
    queueNonce(reversed(k2));
    Bytes sig;
    ASSERT_EQ(sign(leOf(d.get()), reversed(hashBe), oid, sig), 0);
    EXPECT_EQ(toHex(pageForm(sig)), toHex(qxtest::gostSignWithNonce(oid, dBe, hashBe, k2)));
    EXPECT_TRUE(qxtest::gostVerify(oid, qxtest::gostPublicKey(oid, dBe), hashBe, pageForm(sig)));
    EXPECT_EQ(win32_hooks::acquiredContexts(), 2u);
    EXPECT_EQ(win32_hooks::releasedContexts(), 2u);
}

TEST_F(SignerTest, FailingRandomSourceGivesTwoAndLeavesSigAlone) {
    const Bytes key(32, 0x42), hash(32, 0x24);
    for (const char* call : {"CryptAcquireContextW", "CryptGenRandom"}) {
        win32_hooks::reset();
        win32_hooks::failCall(call, 0x80090020u /* NTE_FAIL */);
        Bytes sig;
        EXPECT_EQ(sign(key, hash, qxtest::gostCryptoProA, sig), 2) << call;
        EXPECT_EQ(sig, Bytes(64, 0xEE)) << call;
        EXPECT_EQ(win32_hooks::callCount(call), 1u) << call;
        // Whatever was acquired is released.
        EXPECT_EQ(win32_hooks::acquiredContexts(), win32_hooks::releasedContexts()) << call;
    }
    EXPECT_EQ(win32_hooks::releasedContexts(), 1u);  // the context of the failed CryptGenRandom
}

} // namespace

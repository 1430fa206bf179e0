// The reference itself is checked against published values and against the
// GOST engine of OpenSSL, so that the tests that rely on it rely on
// something sound.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "gost_provider.h"
#include "gost_reference.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <memory>

using namespace qxtest;

namespace {

// The signature example of GOST R 34.10-2001 (RFC 5832, 7.1) on the test curve.
const Bytes exampleKey = fromHex("7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28");
// The published public key for exampleKey, in the reference's form (X then Y, 32 bytes each); the
// first test requires gostPublicKey to reproduce exactly these 64 bytes.
const Bytes examplePublic = fromHex("7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B"
                                    "26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA");
// Passed to the signer and verifier as the hash value itself, a 32-byte big-endian integer, not as
// a message to digest.
const Bytes exampleHash = fromHex("2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5");
// A fixed nonce k makes the signature deterministic, so gostSignWithNonce can be compared byte for
// byte with the published r and s.
const Bytes exampleNonce = fromHex("77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3");
// The published signature in the reference's form: r in the first 32 bytes, s in the last 32.
const Bytes exampleSignature = fromHex("41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493"
                                       "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40");

// Takes the bytes by value and toggles the lowest bit of one byte, so the shared constants stay
// unchanged; index must lie inside the value, since operator[] does not check it.
Bytes flipped(Bytes bytes, size_t index)
{
    bytes[index] ^= 0x01;
    return bytes;
}

} // namespace

// Comparing hex strings instead of raw Bytes makes a mismatch print readably in the gtest failure
// message.
TEST(GostReference, PublishedExampleGivesItsPublicKeyAndSignature)
{
    EXPECT_EQ(toHex(gostPublicKey(gostTestParamSet, exampleKey)), toHex(examplePublic));
    EXPECT_EQ(toHex(gostSignWithNonce(gostTestParamSet, exampleKey, exampleHash, exampleNonce)),
        toHex(exampleSignature));
}

TEST(GostReference, VerifierAcceptsThePublishedSignatureAndRejectsAnyChange)
{
    EXPECT_TRUE(gostVerify(gostTestParamSet, examplePublic, exampleHash, exampleSignature));
    // Byte 31 is the least significant byte of the hash integer, so even the smallest change to
    // the hash must be rejected.
    EXPECT_FALSE(gostVerify(gostTestParamSet, examplePublic, flipped(exampleHash, 31), exampleSignature));
    // Byte 0 is the most significant byte of r and byte 63 the least significant byte of s, so
    // both halves of the signature are covered.
    EXPECT_FALSE(gostVerify(gostTestParamSet, examplePublic, exampleHash, flipped(exampleSignature, 0)));
    EXPECT_FALSE(gostVerify(gostTestParamSet, examplePublic, exampleHash, flipped(exampleSignature, 63)));
    // r and s swapped, as a token hands them over before the system rearranges them.
    Bytes swapped(exampleSignature.begin() + 32, exampleSignature.end());
    // swapped now holds s followed by r.
    swapped.insert(swapped.end(), exampleSignature.begin(), exampleSignature.begin() + 32);
    EXPECT_FALSE(gostVerify(gostTestParamSet, examplePublic, exampleHash, swapped));
    // A point off the curve and out-of-range r are rejected, not trusted.
    EXPECT_FALSE(gostVerify(gostTestParamSet, flipped(examplePublic, 63), exampleHash, exampleSignature));
    // All zeros gives r = 0 and s = 0, which lie outside the allowed range [1, q-1].
    Bytes zero(64, 0);
    EXPECT_FALSE(gostVerify(gostTestParamSet, examplePublic, exampleHash, zero));
    // The same signature means nothing on another curve.
    EXPECT_FALSE(gostVerify(gostCryptoProA, examplePublic, exampleHash, exampleSignature));
}

TEST(GostReference, SignsAndVerifiesOnEveryParameterSet)
{
    const Bytes key = fromHex("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20");
    const Bytes nonce = fromHex("1111111111111111111111111111111111111111111111111111111111111111");
    // Every table entry must sign and verify on its own curve; SCOPED_TRACE names the failing OID
    // in any failure message.
    for (const std::string& oid : gostParamSetOids()) {
        SCOPED_TRACE(oid);
        Bytes publicKey = gostPublicKey(oid, key);
        Bytes signature = gostSignWithNonce(oid, key, exampleHash, nonce);
        EXPECT_TRUE(gostVerify(oid, publicKey, exampleHash, signature));
        EXPECT_FALSE(gostVerify(oid, publicKey, flipped(exampleHash, 0), signature));
        // A DER OBJECT IDENTIFIER here is one tag byte, one length byte and seven content bytes,
        // as the two expected values below show.
        EXPECT_EQ(gostParamSetDer(oid).size(), 9u);
    }
    EXPECT_EQ(toHex(gostParamSetDer(gostCryptoProA)), "06072A850302022301");
    EXPECT_EQ(toHex(gostParamSetDer(gostCryptoProXchB)), "06072A850302022401");
    // An OID that is not in the parameter-set table makes gostCurve throw instead of returning a
    // default curve.
    EXPECT_THROW(gostCurve("1.2.643.2.2.35.4"), std::invalid_argument);
}

TEST(GostReference, DigestIsTheCryptoProGostR341194)
{
    // Published GOST R 34.11-94 values with the CryptoPro parameters.
    EXPECT_EQ(toHex(gostr341194(toBytes("abc"))),
        "B285056DBF18D7392D7677369524DD14747459ED8143997E163B2986F92FD42C");
    EXPECT_EQ(toHex(gostr341194(toBytes("The quick brown fox jumps over the lazy dog"))),
        "9004294A361A508C586FE53D1F1B02746765E71B765472786E4770D565830A76");
}

namespace {

// ENGINE_finish releases the functional reference taken by ENGINE_init, ENGINE_free the structural
// one from ENGINE_by_id; unique_ptr calls this only for a non-null engine.
struct EngineDeleter {
    void operator()(ENGINE* e) const
    {
        ENGINE_finish(e);
        ENGINE_free(e);
    }
};
struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Engine = std::unique_ptr<ENGINE, EngineDeleter>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// Loads the dynamic engine support so the "gost" engine can be found by id; returns null whenever
// it is absent or cannot be set up, and the test then stops at its assertion.
Engine gostEngine()
{
    ENGINE_load_dynamic();
    ENGINE* e = ENGINE_by_id("gost");
    // The engine's key methods are found only through the defaults.
    if (e && (!ENGINE_init(e) || !ENGINE_set_default(e, ENGINE_METHOD_PKEY_METHS | ENGINE_METHOD_PKEY_ASN1_METHS))) {
        ENGINE_free(e);
        e = nullptr;
    }
    return Engine(e);
}

// Generates a random key pair on the named parameter set inside the engine; any failing step
// returns null, and the context is freed either way.
Pkey engineKey(ENGINE* engine, const std::string& oid)
{
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0
        || EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", oid.c_str()) <= 0 || EVP_PKEY_keygen(ctx.get(), &key) <= 0)
        return nullptr;
    return Pkey(key);
}

// Left-pads with zeros, so a value with leading zero bytes still fills 32 bytes, as every value in
// the reference's form does.
Bytes bn32(const BIGNUM* n)
{
    Bytes out(32);
    BN_bn2binpad(n, out.data(), 32);
    return out;
}

// The engine keeps its GOST keys as EC_KEY, so the private scalar is read directly from it.
Bytes privateOf(EVP_PKEY* key)
{
    const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
    return bn32(EC_KEY_get0_private_key(ec));
}

// Produces X then Y, 32 bytes each, the same form gostPublicKey returns, so the two compare as hex
// strings.
Bytes publicOf(EVP_PKEY* key)
{
    const EC_KEY* ec = static_cast<const EC_KEY*>(EVP_PKEY_get0(key));
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y, nullptr);
    Bytes xy = bn32(x);
    Bytes yb = bn32(y);
    xy.insert(xy.end(), yb.begin(), yb.end());
    BN_free(x);
    BN_free(y);
    return xy;
}

} // namespace

// The curve tables are checked against the engine's own: its key pairs must
// satisfy Q = d·P under our parameters, and VKO must agree with its derive.
TEST(GostReference, CurvesAndVkoAgreeWithTheGostEngine)
{
    Engine engine = gostEngine();
    ASSERT_TRUE(engine) << "the GOST engine (libengine-gost-openssl) cannot be loaded";
    for (const std::string& oid : gostParamSetOids()) {
        SCOPED_TRACE(oid);
        // Two independent key pairs let VKO be checked from both sides of the exchange.
        Pkey a = engineKey(engine.get(), oid);
        Pkey b = engineKey(engine.get(), oid);
        ASSERT_TRUE(a && b);
        // Feeding the engine's private key into the reference must give the engine's public key,
        // which holds only if both use the same curve and base point.
        EXPECT_EQ(toHex(gostPublicKey(oid, privateOf(a.get()))), toHex(publicOf(a.get())));

        const Bytes ukm = fromHex("0102030405060708");
        PkeyCtx derive(EVP_PKEY_CTX_new(a.get(), engine.get()));
        ASSERT_TRUE(derive);
        ASSERT_GT(EVP_PKEY_derive_init(derive.get()), 0);
        ASSERT_GT(EVP_PKEY_derive_set_peer(derive.get(), b.get()), 0);
        // The engine reads its UKM as a little-endian integer.
        Bytes engineUkm = reversed(ukm);
        // EVP_PKEY_CTRL_SET_IV is the control through which the engine takes the UKM; key type -1
        // applies it to any key type.
        ASSERT_GT(EVP_PKEY_CTX_ctrl(derive.get(), -1, EVP_PKEY_OP_DERIVE, EVP_PKEY_CTRL_SET_IV,
                      static_cast<int>(engineUkm.size()), engineUkm.data()),
            0);
        // The length goes in as the buffer size and comes back as the number of bytes the engine
        // wrote; the buffer is trimmed to that.
        Bytes kek(32);
        size_t length = kek.size();
        ASSERT_GT(EVP_PKEY_derive(derive.get(), kek.data(), &length), 0);
        kek.resize(length);
        // Both directions must give the engine's key: a's private key with b's public key, and b's
        // private key with a's public key.
        EXPECT_EQ(toHex(gostVko(oid, privateOf(a.get()), publicOf(b.get()), ukm)), toHex(kek));
        EXPECT_EQ(toHex(gostVko(oid, privateOf(b.get()), publicOf(a.get()), ukm)), toHex(kek));
    }
}

// Flips the low bit of each UKM byte in turn; the result must change every time, so no byte of the
// UKM may be ignored.
TEST(GostReference, DiversificationDependsOnEveryUkmByte)
{
    const Bytes key = fromHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const Bytes ukm = fromHex("0102030405060708");
    Bytes base = cryptoProDiversify(key, ukm);
    EXPECT_EQ(base.size(), 32u);
    // Diversification must not hand back its input unchanged.
    EXPECT_NE(base, key);
    for (size_t i = 0; i < ukm.size(); ++i)
        EXPECT_NE(cryptoProDiversify(key, flipped(ukm, i)), base) << i;
}

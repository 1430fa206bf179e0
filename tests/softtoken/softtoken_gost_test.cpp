// GOST R 34.10-2001 in the software token, checked against the independent
// reference of tests/support (OpenSSL BN/EC and the GOST provider). Values
// are turned into the page's form (plain big-endian) before they are checked.
#include "gost_provider.h"
#include "softtoken_fixture.h"

#include <cstring>

using namespace qxtest;

namespace {

// CKA_VALUE of a public key (X, Y little-endian) <-> X, Y big-endian; a
// token signature (s, r) <-> (r, s): both reverse or swap 32-byte halves.
Bytes halvesReversed(const Bytes& value)
{
    // Splits the value at byte 32 and reverses each half on its own, so the value must hold at
    // least 32 bytes; callers pass 64. For example, a first half 00 01 … 1F becomes 1F … 01 00,
    // and the second half is treated the same way. The halves keep their order.
    Bytes out = reversed(Bytes(value.begin(), value.begin() + 32));
    Bytes second = reversed(Bytes(value.begin() + 32, value.end()));
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// Moves bytes 32 onward to the front without reversing anything inside them. A 64-byte token
// signature s‖r therefore becomes r‖s, the order gostVerify takes.
Bytes halvesSwapped(const Bytes& value)
{
    Bytes out(value.begin() + 32, value.end());
    out.insert(out.end(), value.begin(), value.begin() + 32);
    return out;
}

// The parameter block of CKM_GOSTR3410_DERIVE. derive() passes it by address with sizeof, so the
// truncated-length case below depends on this size. The call log reads kdf, the public data and
// the UKM back out of it.
struct DeriveParams {
    CK_ULONG kdf;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM;
    CK_ULONG ulUKMLen;
};

// Each test starts with one read-write session on slot 1 that is already logged in as the user, so
// the token's operations can run at once.
class SoftTokenGostTest : public SoftTokenTest {
protected:
    void SetUp() override
    {
        // The base SetUp must run first, since it sets p11 and calls C_Initialize before any
        // session can be opened.
        SoftTokenTest::SetUp();
        session = openSession();
        ASSERT_EQ(login(session), CKR_OK);
    }

    // C_GenerateKeyPair with the templates the system sends for a container.
    CK_RV generate(const std::string& name, const Bytes& params, KeyPair& pair)
    {
        // Both templates start from the container attributes and then get the same key type,
        // parameter DER and CKA_DERIVE true. The generated pair can therefore be checked against
        // gostParamSetDer and CKA_DERIVE afterwards.
        Attributes publicTemplate = Attributes::container(name, CKO_PUBLIC_KEY);
        Attributes privateTemplate = Attributes::container(name, CKO_PRIVATE_KEY);
        for (Attributes* t : {&publicTemplate, &privateTemplate})
            t->addUlong(CKA_KEY_TYPE, CKK_GOSTR3410).add(CKA_GOSTR3410_PARAMS, params).addBool(CKA_DERIVE, true);
        CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
        return p11->C_GenerateKeyPair(session, &mechanism, publicTemplate.data(), publicTemplate.size(),
            privateTemplate.data(), privateTemplate.size(), &pair.publicKey, &pair.privateKey);
    }

    // Uses the two-call protocol: a null output buffer first returns the signature length, and the
    // second call fills a buffer of that size. data is taken by value so that a non-const pointer
    // can be handed to C_Sign.
    Bytes sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes data)
    {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        EXPECT_EQ(p11->C_SignInit(session, &mechanism, key), CKR_OK);
        CK_ULONG length = 0;
        // Empty data goes out as a null pointer with length 0; the empty-message test checks this
        // through the call log.
        CK_BYTE_PTR in = data.empty() ? nullptr : data.data();
        EXPECT_EQ(p11->C_Sign(session, in, data.size(), nullptr, &length), CKR_OK);
        Bytes signature(length);
        EXPECT_EQ(p11->C_Sign(session, in, data.size(), signature.data(), &length), CKR_OK);
        return signature;
    }

    // params is a local copy, and the mechanism points at it only for the duration of this call.
    CK_RV derive(CK_OBJECT_HANDLE base, DeriveParams params, Attributes& templ, CK_OBJECT_HANDLE& key)
    {
        CK_MECHANISM mechanism = {CKM_GOSTR3410_DERIVE, &params, sizeof params};
        return p11->C_DeriveKey(session, &mechanism, base, templ.data(), templ.size(), &key);
    }

    // The references are non-const because the struct keeps non-const pointers into both vectors,
    // so they must outlive the derive call. A 64-byte peer value and an 8-byte UKM give lengths 64
    // and 8.
    static DeriveParams deriveParams(Bytes& peer, Bytes& ukm)
    {
        return {CKD_CPDIVERSIFY_KDF, peer.data(), static_cast<CK_ULONG>(peer.size()), ukm.data(),
            static_cast<CK_ULONG>(ukm.size())};
    }

    // The derived-key template the system sends.
    static Attributes sessionKeyTemplate(bool sensitive = false)
    {
        // A session (non-token) GOST 28147 secret key that is always extractable. sensitive
        // decides whether the token must refuse to hand out CKA_VALUE.
        Attributes t;
        t.addUlong(CKA_CLASS, CKO_SECRET_KEY).addUlong(CKA_KEY_TYPE, CKK_GOST28147).addBool(CKA_TOKEN, false)
            .addBool(CKA_SENSITIVE, sensitive).addBool(CKA_EXTRACTABLE, true);
        return t;
    }

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
};

// Fixed private scalars, so the token and the reference compute from the same key material across
// several tests.
const Bytes privateA = fromHex("1F0E2D3C4B5A69788796A5B4C3D2E1F00112233445566778899AABBCCDDEEFF0");
const Bytes privateB = fromHex("0A1B2C3D4E5F60718293A4B5C6D7E8F90FEDCBA987654321123456789ABCDEF1");

} // namespace

// For every parameter set, generates a pair and converts the public value to big-endian X, Y. Both
// mechanisms' signatures must then verify with the reference.
TEST_F(SoftTokenGostTest, SignaturesVerifyOnEveryParameterSet)
{
    const Bytes data = fromHex("0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20");
    const Bytes message = toBytes("a message to hash and sign");
    for (const std::string& oid : gostParamSetOids()) {
        SCOPED_TRACE(oid);
        KeyPair pair;
        ASSERT_EQ(generate("c" + oid, gostParamSetDer(oid), pair), CKR_OK);
        Bytes value = readAttribute(session, pair.publicKey, CKA_VALUE);
        // 64 bytes means two 32-byte coordinates; halvesReversed relies on this split.
        ASSERT_EQ(value.size(), 64u);
        Bytes publicKey = halvesReversed(value);

        // CKM_GOSTR3410 reads its input as a little-endian integer.
        Bytes signature = sign(CKM_GOSTR3410, pair.privateKey, data);
        ASSERT_EQ(signature.size(), 64u);
        EXPECT_TRUE(gostVerify(oid, publicKey, reversed(data), halvesSwapped(signature)));
        // The unreversed input must fail, which shows the token really reads the 32 bytes as a
        // little-endian integer.
        EXPECT_FALSE(gostVerify(oid, publicKey, data, halvesSwapped(signature)));

        // CKM_GOSTR3410_WITH_GOSTR3411 signs the GOST R 34.11-94 digest, read the same way.
        Bytes hashed = sign(CKM_GOSTR3410_WITH_GOSTR3411, pair.privateKey, message);
        EXPECT_TRUE(gostVerify(oid, publicKey, reversed(gostr341194(message)), halvesSwapped(hashed)));
    }
}

// Installs privateA directly in each parameter set. Comparing hex strings makes any mismatch print
// as readable text.
TEST_F(SoftTokenGostTest, KnownPrivateKeyGivesTheReferencePublicKey)
{
    for (std::string oid : {gostTestParamSet, gostCryptoProA, gostCryptoProB, gostCryptoProC}) {
        SCOPED_TRACE(oid);
        KeyPair pair = token().addContainer(1, std::string("k") + oid, privateA, oid);
        EXPECT_EQ(toHex(halvesReversed(readAttribute(session, pair.publicKey, CKA_VALUE))),
            toHex(gostPublicKey(oid, privateA)));
    }
}

TEST_F(SoftTokenGostTest, GeneratedKeysCarryTheContainerAttributes)
{
    KeyPair pair;
    ASSERT_EQ(generate("box", gostParamSetDer(gostCryptoProA), pair), CKR_OK);
    // The call log's last C_GenerateKeyPair entry must record the same two handles the caller
    // received, public key first.
    EXPECT_EQ(token().calls("C_GenerateKeyPair").back().handles,
        (std::vector<CK_OBJECT_HANDLE>{pair.publicKey, pair.privateKey}));
    for (CK_OBJECT_HANDLE key : {pair.publicKey, pair.privateKey}) {
        EXPECT_EQ(readAttribute(session, key, CKA_ID), toBytes("box"));
        EXPECT_EQ(readAttribute(session, key, CKA_LABEL), toBytes(containerLabel));
        // Boolean attributes come back as one CK_BBOOL byte.
        EXPECT_EQ(readAttribute(session, key, CKA_TOKEN), Bytes{CK_TRUE});
        EXPECT_EQ(readAttribute(session, key, CKA_DERIVE), Bytes{CK_TRUE});
        EXPECT_EQ(readAttribute(session, key, CKA_GOSTR3410_PARAMS), gostParamSetDer(gostCryptoProA));
    }
    // The templates leave CKA_PRIVATE out: public keys are public, private keys private.
    EXPECT_EQ(readAttribute(session, pair.publicKey, CKA_PRIVATE), Bytes{CK_FALSE});
    EXPECT_EQ(readAttribute(session, pair.privateKey, CKA_PRIVATE), Bytes{CK_TRUE});
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    // The private value stays unreadable even to the logged-in owner.
    EXPECT_EQ(p11->C_GetAttributeValue(session, pair.privateKey, &value, 1), CKR_ATTRIBUTE_SENSITIVE);
}

// Each malformed request gets its own error, and at the end the slot must hold no objects from any
// of the attempts.
TEST_F(SoftTokenGostTest, KeyGenerationRejectsBadTemplates)
{
    KeyPair pair;
    // A parameter DER the token does not accept gives CKR_ATTRIBUTE_VALUE_INVALID.
    EXPECT_EQ(generate("x", fromHex("06072A850302022304"), pair), CKR_ATTRIBUTE_VALUE_INVALID);
    Attributes none;
    CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    // Empty templates lack the key type and parameters, so the template is incomplete.
    EXPECT_EQ(p11->C_GenerateKeyPair(session, &mechanism, none.data(), 0, none.data(), 0, &pair.publicKey,
                  &pair.privateKey),
        CKR_TEMPLATE_INCOMPLETE);
    Attributes rsa;
    rsa.addUlong(CKA_KEY_TYPE, CKK_RSA).add(CKA_GOSTR3410_PARAMS, gostParamSetDer(gostCryptoProA));
    // An RSA key type contradicts the GOST key-pair mechanism, so the template is inconsistent.
    EXPECT_EQ(p11->C_GenerateKeyPair(session, &mechanism, rsa.data(), rsa.size(), none.data(), 0, &pair.publicKey,
                  &pair.privateKey),
        CKR_TEMPLATE_INCONSISTENT);
    CK_MECHANISM other = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(p11->C_GenerateKeyPair(session, &other, none.data(), 0, none.data(), 0, &pair.publicKey,
                  &pair.privateKey),
        CKR_MECHANISM_INVALID);
    // A null pointer for the public-key handle is rejected before anything is created.
    EXPECT_EQ(p11->C_GenerateKeyPair(session, &mechanism, none.data(), 0, none.data(), 0, nullptr, &pair.privateKey),
        CKR_ARGUMENTS_BAD);
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    // After logout, generation is refused even with a valid template.
    EXPECT_EQ(generate("x", gostParamSetDer(gostCryptoProA), pair), CKR_USER_NOT_LOGGED_IN);
    Attributes all;
    // An empty template is used, so the check expects slot 1 to hold no objects at all.
    EXPECT_TRUE(token().findObjects(1, all).empty());
}

TEST_F(SoftTokenGostTest, SigningFollowsTheOperationRules)
{
    KeyPair pair = token().addContainer(1, "box");
    Bytes data(32, 0x11);
    CK_ULONG length = 64;
    Bytes signature(64);
    // C_Sign without a preceding C_SignInit fails.
    EXPECT_EQ(p11->C_Sign(session, data.data(), 32, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    CK_MECHANISM mechanism = {CKM_GOSTR3410, nullptr, 0};
    CK_MECHANISM unknown = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(p11->C_SignInit(session, &unknown, pair.privateKey), CKR_MECHANISM_INVALID);
    EXPECT_EQ(p11->C_SignInit(session, &mechanism, pair.publicKey), CKR_KEY_TYPE_INCONSISTENT);
    // The test expects this handle to name no object in the fresh token.
    EXPECT_EQ(p11->C_SignInit(session, &mechanism, 4242), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(p11->C_SignInit(session, nullptr, pair.privateKey), CKR_ARGUMENTS_BAD);

    // A buffer too small keeps the operation; the signature then follows.
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, pair.privateKey), CKR_OK);
    // A second init while an operation is active is refused, and the first operation stays active.
    EXPECT_EQ(p11->C_SignInit(session, &mechanism, pair.privateKey), CKR_OPERATION_ACTIVE);
    length = 10;
    // Length 10 is less than 64, so the token reports the needed 64 and keeps the operation. The
    // next call succeeds, and that success ends the operation, so the third call finds none.
    EXPECT_EQ(p11->C_Sign(session, data.data(), 32, signature.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(p11->C_Sign(session, data.data(), 32, signature.data(), &length), CKR_OK);
    EXPECT_EQ(p11->C_Sign(session, data.data(), 32, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    // CKM_GOSTR3410 takes exactly 32 bytes; a wrong length ends the operation.
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, pair.privateKey), CKR_OK);
    // 31 bytes is one short of the required 32. The error also ends the operation, as the next
    // line shows.
    EXPECT_EQ(p11->C_Sign(session, data.data(), 31, signature.data(), &length), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(p11->C_Sign(session, data.data(), 32, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, pair.privateKey), CKR_OK);
    // A null length pointer is refused.
    EXPECT_EQ(p11->C_Sign(session, data.data(), 32, signature.data(), nullptr), CKR_ARGUMENTS_BAD);

    // Empty data hashes and signs: a null pointer with length 0.
    Bytes empty = sign(CKM_GOSTR3410_WITH_GOSTR3411, pair.privateKey, {});
    // publicKeyXY is passed to gostVerify as it is, without halvesReversed.
    EXPECT_TRUE(gostVerify(gostCryptoProA, token().publicKeyXY(pair.publicKey), reversed(gostr341194({})),
        halvesSwapped(empty)));
    // Confirms that sign() really passed a null data pointer for the empty message.
    EXPECT_TRUE(token().calls("C_Sign").back().dataNull);

    // A key without CKA_SIGN cannot sign; logging out ends the right to sign.
    Attributes noSign = Attributes::container("nosign", CKO_PRIVATE_KEY);
    noSign.addUlong(CKA_KEY_TYPE, CKK_GOSTR3410).add(CKA_GOSTR3410_PARAMS, gostParamSetDer(gostCryptoProA))
        .addBool(CKA_SIGN, false);
    Attributes publicPart = Attributes::container("nosign", CKO_PUBLIC_KEY);
    // The private key is added with CKA_SIGN false, so SignInit must refuse it.
    KeyPair restricted = token().addKeyPair(1, publicPart, noSign);
    EXPECT_EQ(p11->C_SignInit(session, &mechanism, restricted.privateKey), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // An operation is started and then the session logs out. Logout must end it, so C_Sign finds
    // nothing initialised.
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, pair.privateKey), CKR_OK);
    ASSERT_EQ(p11->C_Logout(session), CKR_OK);
    EXPECT_EQ(p11->C_Sign(session, data.data(), 32, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
}

// Derives from privateA and the peer's public key. The reference gets the public key computed from
// privateB and the UKM in reverse byte order: 01…08 here becomes 08…01.
TEST_F(SoftTokenGostTest, DerivedSessionKeyMatchesTheReference)
{
    for (std::string oid : {gostTestParamSet, gostCryptoProA, gostCryptoProB, gostCryptoProC}) {
        SCOPED_TRACE(oid);
        KeyPair own = token().addContainer(1, std::string("own") + oid, privateA, oid);
        KeyPair peer = token().addContainer(1, std::string("peer") + oid, privateB, oid);
        // The raw CKA_VALUE, with little-endian halves, goes to the token unconverted.
        Bytes peerValue = token().attribute(peer.publicKey, CKA_VALUE);
        Bytes ukm = fromHex("0102030405060708"); // as the token receives it
        Attributes templ = sessionKeyTemplate();
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(derive(own.privateKey, deriveParams(peerValue, ukm), templ, key), CKR_OK);
        Bytes value = readAttribute(session, key, CKA_VALUE);
        EXPECT_EQ(toHex(value), toHex(gostSessionKey(oid, privateA, gostPublicKey(oid, privateB), reversed(ukm))));
        // The value read through the interface must match what the token helper stores for the
        // same key.
        EXPECT_EQ(readAttribute(session, key, CKA_KEY_TYPE), token().attribute(key, CKA_KEY_TYPE));

        // Both sides of the exchange arrive at the same key.
        Bytes ownValue = token().attribute(own.publicKey, CKA_VALUE);
        CK_OBJECT_HANDLE mirrored = 0;
        // The peer's private key with the own public key and the same UKM must give the same
        // secret.
        ASSERT_EQ(derive(peer.privateKey, deriveParams(ownValue, ukm), templ, mirrored), CKR_OK);
        EXPECT_EQ(readAttribute(session, mirrored, CKA_VALUE), value);
        // The two session keys are destroyed so each iteration starts without them.
        EXPECT_EQ(p11->C_DestroyObject(session, key), CKR_OK);
        EXPECT_EQ(p11->C_DestroyObject(session, mirrored), CKR_OK);
    }
}

// With sensitive set, the derived key exists but its value cannot be read.
TEST_F(SoftTokenGostTest, DerivedKeyIsReadableOnlyWhenAskedFor)
{
    KeyPair own = token().addContainer(1, "own", privateA);
    KeyPair peer = token().addContainer(1, "peer", privateB);
    Bytes peerValue = token().attribute(peer.publicKey, CKA_VALUE);
    Bytes ukm(8, 0x5A);
    Attributes sensitive = sessionKeyTemplate(true);
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(derive(own.privateKey, deriveParams(peerValue, ukm), sensitive, key), CKR_OK);
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(session, key, &value, 1), CKR_ATTRIBUTE_SENSITIVE);
    // A session key leaves nothing in the store.
    Attributes secrets;
    secrets.addUlong(CKA_CLASS, CKO_SECRET_KEY);
    // While the session is open, the derived key is slot 1's only secret key. It has CKA_TOKEN
    // false, so closing the session must remove it.
    EXPECT_EQ(token().findObjects(1, secrets).size(), 1u);
    ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
    EXPECT_TRUE(token().findObjects(1, secrets).empty());
}

// Every fault in the parameters or the base key gets an error, and the call log keeps what the
// caller sent.
TEST_F(SoftTokenGostTest, DeriveRejectsWhatItCannotUse)
{
    KeyPair own = token().addContainer(1, "own", privateA);
    KeyPair peer = token().addContainer(1, "peer", privateB);
    Bytes peerValue = token().attribute(peer.publicKey, CKA_VALUE);
    Bytes ukm(8, 0x01);
    Attributes templ = sessionKeyTemplate();
    CK_OBJECT_HANDLE key = 0;

    DeriveParams wrongKdf = deriveParams(peerValue, ukm);
    // CKD_NULL replaces the CKD_CPDIVERSIFY_KDF the token expects.
    wrongKdf.kdf = CKD_NULL;
    EXPECT_EQ(derive(own.privateKey, wrongKdf, templ, key), CKR_MECHANISM_PARAM_INVALID);
    DeriveParams shortPeer = deriveParams(peerValue, ukm);
    // Only half of the 64-byte peer value is declared.
    shortPeer.ulPublicDataLen = 32;
    EXPECT_EQ(derive(own.privateKey, shortPeer, templ, key), CKR_MECHANISM_PARAM_INVALID);
    DeriveParams noUkm = deriveParams(peerValue, ukm);
    noUkm.pUKM = nullptr;
    noUkm.ulUKMLen = 0;
    EXPECT_EQ(derive(own.privateKey, noUkm, templ, key), CKR_MECHANISM_PARAM_INVALID);
    Bytes offCurve = peerValue;
    // One bit of the peer's first byte is flipped, and the test expects the changed point to be
    // rejected.
    offCurve[0] ^= 1;
    EXPECT_EQ(derive(own.privateKey, deriveParams(offCurve, ukm), templ, key), CKR_MECHANISM_PARAM_INVALID);
    // The test expects an eight-byte UKM of zeros to be rejected.
    Bytes zero(8, 0);
    EXPECT_EQ(derive(own.privateKey, deriveParams(peerValue, zero), templ, key), CKR_MECHANISM_PARAM_INVALID);
    // A public key cannot serve as the base key.
    EXPECT_EQ(derive(own.publicKey, deriveParams(peerValue, ukm), templ, key), CKR_KEY_TYPE_INCONSISTENT);

    DeriveParams params = deriveParams(peerValue, ukm);
    // ulParameterLen is one byte short of the struct, so the parameters must be refused.
    CK_MECHANISM truncated = {CKM_GOSTR3410_DERIVE, &params, sizeof params - 1};
    EXPECT_EQ(p11->C_DeriveKey(session, &truncated, own.privateKey, templ.data(), templ.size(), &key),
        CKR_MECHANISM_PARAM_INVALID);

    Attributes notDerive = Attributes::container("nd", CKO_PRIVATE_KEY);
    notDerive.addUlong(CKA_KEY_TYPE, CKK_GOSTR3410).add(CKA_GOSTR3410_PARAMS, gostParamSetDer(gostCryptoProA));
    Attributes notDerivePublic = Attributes::container("nd", CKO_PUBLIC_KEY);
    KeyPair plain = token().addKeyPair(1, notDerivePublic, notDerive);
    // The private template leaves CKA_DERIVE out, and the test expects derivation to be refused.
    EXPECT_EQ(derive(plain.privateKey, deriveParams(peerValue, ukm), templ, key), CKR_KEY_FUNCTION_NOT_PERMITTED);

    // The call log shows what the caller passed.
    Call call = token().calls("C_DeriveKey").front();
    EXPECT_EQ(call.mechanism, static_cast<CK_MECHANISM_TYPE>(CKM_GOSTR3410_DERIVE));
    EXPECT_EQ(call.kdf, static_cast<CK_ULONG>(CKD_NULL));
    EXPECT_EQ(call.publicData, peerValue);
    EXPECT_EQ(call.ukm, ukm);
    EXPECT_EQ(call.object, own.privateKey);
    EXPECT_EQ(call.types(),
        (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN, CKA_SENSITIVE, CKA_EXTRACTABLE}));
}

// Bad input never crashes the software token: null pointers, wrong lengths,
// unknown handles and attribute values of the wrong size each answer a
// PKCS#11 error, and the token works on afterwards. The sanitizer build runs
// this file, so a read out of bounds fails it even where the answer is right.
#include "softtoken_fixture.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

using namespace qxtest;

namespace {

// Laid out like the derive parameters the token reads: a KDF, then the peer's public key and the
// UKM, each as a pointer and a length. Cases that pass sizeof(DeriveParams) minus or plus one rely
// on this size being the one the token checks for.
struct DeriveParams {
    CK_ULONG kdf;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM;
    CK_ULONG ulUKMLen;
};

// One value serves as an unknown slot, session, object and key. The cases expect the token to hold
// nothing under it in any of these roles.
const CK_ULONG unknown = 0x7777;

// A name for the trace, the return code expected, and the call. The call captures the test's
// locals by reference, so it sees the sessions opened just before it runs.
struct BadCall {
    const char* what;
    CK_RV expected;
    std::function<CK_RV()> call;
};

// Each test runs on a two-slot token. Slot 1 holds container box with a key pair and a
// certificate, and is logged in through the session loggedIn.
class SoftTokenBadInputTest : public SoftTokenTest {
protected:
    void SetUp() override
    {
        SoftTokenTest::SetUp();
        // Slot 1 is logged in and holds the keys; slot 2 is not logged in.
        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        // The token is reset between C_Finalize and C_Initialize, so the module comes back up with
        // the two slots.
        token().reset(2);
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        pair = token().addContainer(1, "box");
        certificate = token().addCertificate(1, "box", fromHex("3000"));
        loggedIn = openSession(1);
        ASSERT_EQ(login(loggedIn), CKR_OK);
        // The own public key's value serves as the peer's key in derive. It gives parameters of
        // the right 64-byte length that lie on the curve.
        peer = token().attribute(pair.publicKey, CKA_VALUE);
    }

    // Returns the first failure of C_SignInit or C_Sign. The output buffer is always 64 bytes
    // whatever signatureLen claims, so a short length tests the token's length check and never a
    // real overrun. Empty data is passed as a null pointer with length 0.
    CK_RV sign(CK_SESSION_HANDLE session, Bytes data, CK_ULONG signatureLen = 64)
    {
        CK_MECHANISM mechanism = {CKM_GOSTR3410, nullptr, 0};
        CK_RV rv = p11->C_SignInit(session, &mechanism, pair.privateKey);
        if (rv != CKR_OK)
            return rv;
        Bytes signature(64);
        return p11->C_Sign(session, data.empty() ? nullptr : data.data(), data.size(), signature.data(),
            &signatureLen);
    }

    // paramsLen may differ from the structure's size; the buffer holds that many bytes.
    CK_RV derive(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE base, DeriveParams params,
        CK_ULONG paramsLen = sizeof(DeriveParams))
    {
        // The buffer is at least the structure's size so the memcpy fits, and grows to paramsLen
        // when that is larger. For example, sizeof(DeriveParams) + 1 gets one more owned byte, so
        // the token reads no memory outside the buffer and the sanitizer stays quiet.
        Bytes raw(std::max<size_t>(paramsLen, sizeof params));
        std::memcpy(raw.data(), &params, sizeof params);
        CK_MECHANISM mechanism = {CKM_GOSTR3410_DERIVE, raw.data(), paramsLen};
        Attributes templ;
        // The template stays valid, so each derive case fails only on what it changes in the
        // mechanism or the base key.
        templ.addUlong(CKA_CLASS, CKO_SECRET_KEY).addUlong(CKA_KEY_TYPE, CKK_GOST28147).addBool(CKA_TOKEN, false);
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        return p11->C_DeriveKey(session, &mechanism, base, templ.data(), templ.size(), &key);
    }

    // Valid parameters: the CKD_CPDIVERSIFY_KDF function, the 64-byte peer key and the 8-byte UKM;
    // each case breaks one field. The pointers point into peer and ukm, so the struct is only good
    // while the fixture lives.
    DeriveParams goodParams() { return {CKD_CPDIVERSIFY_KDF, peer.data(), 64, ukm.data(), 8}; }

    CK_RV generate(CK_SESSION_HANDLE session, Attributes& extraPublic)
    {
        Attributes publicTemplate = Attributes::container("new", CKO_PUBLIC_KEY);
        Attributes privateTemplate = Attributes::container("new", CKO_PRIVATE_KEY);
        // Both templates get the GOST key type and the parameter set, so a generate case fails
        // only on what extraPublic adds.
        for (Attributes* t : {&publicTemplate, &privateTemplate})
            t->addUlong(CKA_KEY_TYPE, CKK_GOSTR3410).add(CKA_GOSTR3410_PARAMS, gostParamSetDer(gostCryptoProA));
        // extraPublic's attributes go into the public template only, each value copied into the
        // template's own storage; a null value becomes an empty one.
        for (CK_ULONG i = 0; i < extraPublic.size(); ++i) {
            const CK_ATTRIBUTE& a = extraPublic.data()[i];
            const unsigned char* value = static_cast<const unsigned char*>(a.pValue);
            publicTemplate.add(a.type, value ? Bytes(value, value + a.ulValueLen) : Bytes());
        }
        CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        return p11->C_GenerateKeyPair(session, &mechanism, publicTemplate.data(), publicTemplate.size(),
            privateTemplate.data(), privateTemplate.size(), &publicKey, &privateKey);
    }

    // templ is taken by value, so a case's braced list lives until the call returns.
    CK_RV create(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> templ)
    {
        CK_OBJECT_HANDLE object = 0;
        return p11->C_CreateObject(session, templ.data(), templ.size(), &object);
    }

    // Only starts a search. It stays open until the loop closes the case's session.
    CK_RV findInit(CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> templ)
    {
        return p11->C_FindObjectsInit(session, templ.data(), templ.size());
    }

    // Set in SetUp. The key pair and the certificate lie in slot 1's container box.
    KeyPair pair;
    CK_OBJECT_HANDLE certificate = 0;
    CK_SESSION_HANDLE loggedIn = 0;
    Bytes peer;
    Bytes ukm = fromHex("0102030405060708");
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST_F(SoftTokenBadInputTest, EveryBadCallAnswersAnErrorAndTheTokenWorksOn)
{
    // Fresh sessions for each case: s on the logged-in slot 1, out on slot 2.
    CK_SESSION_HANDLE s = 0, out = 0;
    CK_ULONG count = 0;
    CK_ULONG n = 0;
    CK_OBJECT_HANDLE handles[4];
    CK_OBJECT_HANDLE object = 0;
    // Room for one entry only. The list cases set count to 1 on a token with two slots and several
    // mechanisms, so CKR_BUFFER_TOO_SMALL is due and nothing may be written past that entry.
    CK_SLOT_ID slots[1];
    CK_MECHANISM_TYPE mechanisms[1];
    CK_SLOT_INFO slotInfo;
    CK_TOKEN_INFO tokenInfo;
    CK_MECHANISM_INFO mechanismInfo;
    CK_MECHANISM generateMechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM signMechanism = {CKM_GOSTR3410, nullptr, 0};
    CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
    // pReserved, the last field, points at count. Any non-null value there is refused.
    CK_C_INITIALIZE_ARGS reservedSet = {nullptr, nullptr, nullptr, nullptr, 0, &count};
    CK_C_INITIALIZE_ARGS someLocks = {nullptr, nullptr, nullptr, nullptr, 0, nullptr};
    // Only CreateMutex is set. Some but not all of the four lock functions is refused.
    someLocks.CreateMutex = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
    Bytes hash(32, 0x11), buffer(64);
    Bytes oid = gostParamSetDer(gostCryptoProA);
    Bytes hashOid = fromHex("06072A850302021E01");
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG dataClass = CKO_DATA;
    // Nine bytes, and the cases take the first eight as the PIN. A length of 9 then reads a real
    // byte past the PIN rather than past the array, so the case tests the comparison and not a bad
    // read.
    unsigned char pin[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // A 4-byte class value, where CKA_CLASS takes a CK_ULONG.
    unsigned int shortClass = CKO_DATA;
    // A CK_ULONG given for CKA_TOKEN, which takes a one-byte CK_BBOOL.
    CK_ULONG wideFlag = CK_TRUE;
    Attributes wideToken, shortKeyType, shortParams, longParams;
    // Extra public attributes for generate: a CKA_TOKEN as wide as a CK_ULONG, a 4-byte
    // CKA_KEY_TYPE, the DER parameter set missing its last byte, and 16 bytes of 0x06 in its
    // place.
    wideToken.add(CKA_TOKEN, Bytes(sizeof(CK_ULONG), 1));
    shortKeyType.add(CKA_KEY_TYPE, Bytes(4, 0));
    shortParams.add(CKA_GOSTR3410_PARAMS, Bytes(oid.begin(), oid.end() - 1));
    longParams.add(CKA_GOSTR3410_PARAMS, Bytes(16, 0x06));

    // The C_Initialize and C_Finalize cases run on a module that is already initialized. The token
    // must therefore judge the arguments before its state for CKR_ARGUMENTS_BAD to come back, and
    // a refused C_Finalize must not finalize, or every later case would fail.
    const std::vector<BadCall> cases = {
        // Null pointers.
        {"C_GetFunctionList without a pointer", CKR_ARGUMENTS_BAD, [&] { return token().functions()->C_GetFunctionList(nullptr); }},
        {"C_Initialize with pReserved set", CKR_ARGUMENTS_BAD, [&] { return p11->C_Initialize(&reservedSet); }},
        {"C_Initialize with some lock functions", CKR_ARGUMENTS_BAD, [&] { return p11->C_Initialize(&someLocks); }},
        {"C_Finalize with a reserved pointer", CKR_ARGUMENTS_BAD, [&] { return p11->C_Finalize(&count); }},
        {"C_GetInfo without info", CKR_ARGUMENTS_BAD, [&] { return p11->C_GetInfo(nullptr); }},
        {"C_GetSlotList without a count", CKR_ARGUMENTS_BAD, [&] { return p11->C_GetSlotList(CK_FALSE, slots, nullptr); }},
        {"C_GetSlotInfo without info", CKR_ARGUMENTS_BAD, [&] { return p11->C_GetSlotInfo(1, nullptr); }},
        {"C_GetTokenInfo without info", CKR_ARGUMENTS_BAD, [&] { return p11->C_GetTokenInfo(1, nullptr); }},
        {"C_GetMechanismList without a count", CKR_ARGUMENTS_BAD, [&] { return p11->C_GetMechanismList(1, mechanisms, nullptr); }},
        {"C_GetMechanismInfo without info", CKR_ARGUMENTS_BAD, [&] { return p11->C_GetMechanismInfo(1, CKM_GOSTR3410, nullptr); }},
        {"C_WaitForSlotEvent without a slot", CKR_ARGUMENTS_BAD, [&] { return p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr); }},
        {"C_OpenSession without a handle", CKR_ARGUMENTS_BAD, [&] { return p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr); }},
        {"C_Login without a PIN on a token without a keypad", CKR_ARGUMENTS_BAD, [&] { return p11->C_Login(out, CKU_USER, nullptr, 8); }},
        {"C_CreateObject without a template", CKR_ARGUMENTS_BAD, [&] { return p11->C_CreateObject(s, nullptr, 2, &object); }},
        {"C_CreateObject without a handle", CKR_ARGUMENTS_BAD, [&] {
             // A valid one-attribute template, so the null handle pointer is the only fault.
             CK_ATTRIBUTE templ[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
             return p11->C_CreateObject(s, templ, 1, nullptr); }},
        {"C_GetAttributeValue without a template", CKR_ARGUMENTS_BAD, [&] { return p11->C_GetAttributeValue(s, certificate, nullptr, 1); }},
        {"C_FindObjectsInit without a template", CKR_ARGUMENTS_BAD, [&] { return p11->C_FindObjectsInit(s, nullptr, 1); }},
        {"C_FindObjects without a buffer", CKR_ARGUMENTS_BAD, [&] {
             // An empty template matches every object, so the search is open and the null buffer
             // is the only fault.
             p11->C_FindObjectsInit(s, nullptr, 0);
             return p11->C_FindObjects(s, nullptr, 4, &n); }},
        {"C_FindObjects without a count", CKR_ARGUMENTS_BAD, [&] {
             // Opened as in the case above, so the null count is the only fault.
             p11->C_FindObjectsInit(s, nullptr, 0);
             return p11->C_FindObjects(s, handles, 4, nullptr); }},
        {"C_GenerateKeyPair without a mechanism", CKR_ARGUMENTS_BAD, [&] { return p11->C_GenerateKeyPair(s, nullptr, nullptr, 0, nullptr, 0, &object, &object); }},
        {"C_GenerateKeyPair without handles", CKR_ARGUMENTS_BAD, [&] { return p11->C_GenerateKeyPair(s, &generateMechanism, nullptr, 0, nullptr, 0, nullptr, nullptr); }},
        {"C_GenerateKeyPair without templates", CKR_TEMPLATE_INCOMPLETE, [&] { return p11->C_GenerateKeyPair(s, &generateMechanism, nullptr, 0, nullptr, 0, &object, &object); }},
        {"C_SignInit without a mechanism", CKR_ARGUMENTS_BAD, [&] { return p11->C_SignInit(s, nullptr, pair.privateKey); }},
        {"C_Sign without data", CKR_ARGUMENTS_BAD, [&] {
             // C_SignInit comes first so the null data is the only fault. Its result is not
             // checked; if it failed, C_Sign would answer CKR_OPERATION_NOT_INITIALIZED and the
             // case would fail.
             p11->C_SignInit(s, &signMechanism, pair.privateKey);
             CK_ULONG length = 64;
             return p11->C_Sign(s, nullptr, 32, buffer.data(), &length); }},
        {"C_Sign without a signature length", CKR_ARGUMENTS_BAD, [&] {
             // Initialized as in the case above, so the missing length pointer is the only fault.
             p11->C_SignInit(s, &signMechanism, pair.privateKey);
             return p11->C_Sign(s, hash.data(), 32, buffer.data(), nullptr); }},
        {"C_DeriveKey without a mechanism", CKR_ARGUMENTS_BAD, [&] { return p11->C_DeriveKey(s, nullptr, pair.privateKey, nullptr, 0, &object); }},
        {"C_DeriveKey without a handle", CKR_ARGUMENTS_BAD, [&] {
             DeriveParams params = goodParams();
             // Good parameters of the right size, so the null key handle pointer is the only
             // fault.
             CK_MECHANISM mechanism = {CKM_GOSTR3410_DERIVE, &params, sizeof params};
             return p11->C_DeriveKey(s, &mechanism, pair.privateKey, nullptr, 0, nullptr); }},
        {"C_DeriveKey without parameters", CKR_MECHANISM_PARAM_INVALID, [&] {
             // A null parameter with a plausible length: the pointer must be checked, not only the
             // length.
             CK_MECHANISM mechanism = {CKM_GOSTR3410_DERIVE, nullptr, sizeof(DeriveParams)};
             return p11->C_DeriveKey(s, &mechanism, pair.privateKey, nullptr, 0, &object); }},
        {"C_DeriveKey without the peer's key", CKR_MECHANISM_PARAM_INVALID, [&] {
             DeriveParams params = goodParams();
             // The length stays 64, so only the pointer is wrong.
             params.pPublicData = nullptr;
             return derive(s, pair.privateKey, params); }},
        {"C_DeriveKey without a UKM", CKR_MECHANISM_PARAM_INVALID, [&] {
             DeriveParams params = goodParams();
             // The length stays 8, so only the pointer is wrong.
             params.pUKM = nullptr;
             return derive(s, pair.privateKey, params); }},

        // Wrong lengths.
        {"C_Login with the PIN cut short", CKR_PIN_INCORRECT, [&] { return p11->C_Login(out, CKU_USER, pin, 7); }},
        {"C_Login with a byte beyond the PIN", CKR_PIN_INCORRECT, [&] { return p11->C_Login(out, CKU_USER, pin, 9); }},
        {"C_Login with an empty PIN", CKR_PIN_INCORRECT, [&] { return p11->C_Login(out, CKU_USER, pin, 0); }},
        {"C_Sign of 31 bytes", CKR_DATA_LEN_RANGE, [&] { return sign(s, Bytes(31, 1)); }},
        {"C_Sign of 33 bytes", CKR_DATA_LEN_RANGE, [&] { return sign(s, Bytes(33, 1)); }},
        {"C_Sign of nothing", CKR_DATA_LEN_RANGE, [&] { return sign(s, Bytes()); }},
        {"C_Sign into 63 bytes", CKR_BUFFER_TOO_SMALL, [&] { return sign(s, hash, 63); }},
        {"C_Sign into no bytes", CKR_BUFFER_TOO_SMALL, [&] { return sign(s, hash, 0); }},
        {"C_SignInit with a parameter for CKM_GOSTR3410", CKR_MECHANISM_PARAM_INVALID, [&] {
             // CKM_GOSTR3410 signs a hash handed in and takes no parameter, so any parameter is
             // refused, here the digest OID the next cases use.
             CK_MECHANISM mechanism = {CKM_GOSTR3410, hashOid.data(), static_cast<CK_ULONG>(hashOid.size())};
             return p11->C_SignInit(s, &mechanism, pair.privateKey); }},
        {"C_SignInit with a digest OID cut short", CKR_MECHANISM_PARAM_INVALID, [&] {
             // One byte short of the OID must be refused rather than read as a shorter value.
             CK_MECHANISM mechanism = {CKM_GOSTR3410_WITH_GOSTR3411, hashOid.data(), static_cast<CK_ULONG>(hashOid.size() - 1)};
             return p11->C_SignInit(s, &mechanism, pair.privateKey); }},
        {"C_SignInit with a null digest OID of some length", CKR_MECHANISM_PARAM_INVALID, [&] {
             // A null pointer with hashOid's length of 9; nothing may be read through it.
             CK_MECHANISM mechanism = {CKM_GOSTR3410_WITH_GOSTR3411, nullptr, 9};
             return p11->C_SignInit(s, &mechanism, pair.privateKey); }},
        {"C_GenerateKeyPair with a mechanism parameter", CKR_MECHANISM_PARAM_INVALID, [&] {
             // The key pair mechanism takes its parameter set from the templates, so a mechanism
             // parameter is refused.
             CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, oid.data(), static_cast<CK_ULONG>(oid.size())};
             return p11->C_GenerateKeyPair(s, &mechanism, nullptr, 0, nullptr, 0, &object, &object); }},
        {"C_DeriveKey with parameters one byte short", CKR_MECHANISM_PARAM_INVALID, [&] { return derive(s, pair.privateKey, goodParams(), sizeof(DeriveParams) - 1); }},
        {"C_DeriveKey with parameters one byte long", CKR_MECHANISM_PARAM_INVALID, [&] { return derive(s, pair.privateKey, goodParams(), sizeof(DeriveParams) + 1); }},
        {"C_DeriveKey with a peer's key of 63 bytes", CKR_MECHANISM_PARAM_INVALID, [&] {
             DeriveParams params = goodParams();
             // One byte short of the 64 a public key takes.
             params.ulPublicDataLen = 63;
             return derive(s, pair.privateKey, params); }},
        {"C_DeriveKey with a UKM of 7 bytes", CKR_MECHANISM_PARAM_INVALID, [&] {
             DeriveParams params = goodParams();
             // One byte short of the 8 a UKM takes.
             params.ulUKMLen = 7;
             return derive(s, pair.privateKey, params); }},
        {"C_DeriveKey with an unknown KDF", CKR_MECHANISM_PARAM_INVALID, [&] {
             DeriveParams params = goodParams();
             // Only CKD_CPDIVERSIFY_KDF is accepted here.
             params.kdf = CKD_NULL;
             return derive(s, pair.privateKey, params); }},
        {"C_DeriveKey with a peer's key off the curve", CKR_MECHANISM_PARAM_INVALID, [&] {
             // 64 bytes of 0x01 as the peer's point, which the token must find off the curve
             // before deriving.
             Bytes offCurve(64, 0x01);
             DeriveParams params = goodParams();
             params.pPublicData = offCurve.data();
             return derive(s, pair.privateKey, params); }},
        {"C_GetSlotList into a list too short", CKR_BUFFER_TOO_SMALL, [&] {
             // count is shared by several cases, so it is set right before the call. One entry is
             // too few for the two slots.
             count = 1;
             return p11->C_GetSlotList(CK_FALSE, slots, &count); }},
        {"C_GetMechanismList into a list too short", CKR_BUFFER_TOO_SMALL, [&] {
             // Set again, since the case before it may have changed count.
             count = 1;
             return p11->C_GetMechanismList(1, mechanisms, &count); }},
        {"C_GetAttributeValue into a buffer too short", CKR_BUFFER_TOO_SMALL, [&] {
             // One byte for the certificate's value, which holds two. The error must come back
             // without a write past value.
             unsigned char value[1];
             CK_ATTRIBUTE a = {CKA_VALUE, value, sizeof value};
             return p11->C_GetAttributeValue(s, certificate, &a, 1); }},

        // Attribute values of the wrong size.
        {"C_CreateObject with a CKA_CLASS of 4 bytes", CKR_ATTRIBUTE_VALUE_INVALID, [&] { return create(s, {{CKA_CLASS, &shortClass, sizeof shortClass}}); }},
        {"C_CreateObject with a CKA_TOKEN of 8 bytes", CKR_ATTRIBUTE_VALUE_INVALID, [&] {
             // A correct CKA_CLASS comes first, so the wide CKA_TOKEN is the only fault.
             return create(s, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_TOKEN, &wideFlag, sizeof wideFlag}}); }},
        {"C_CreateObject with an empty CKA_PRIVATE", CKR_ATTRIBUTE_VALUE_INVALID, [&] {
             // A valid pointer with length 0: the length must be checked, not only the pointer.
             return create(s, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_PRIVATE, &yes, 0}}); }},
        {"C_CreateObject with a null value of some length", CKR_ATTRIBUTE_VALUE_INVALID, [&] {
             // A null pointer with length 16 must be refused, not read.
             return create(s, {{CKA_CLASS, &dataClass, sizeof dataClass}, {CKA_VALUE, nullptr, 16}}); }},
        {"C_GenerateKeyPair with a CKA_TOKEN of 8 bytes", CKR_ATTRIBUTE_VALUE_INVALID, [&] { return generate(s, wideToken); }},
        {"C_GenerateKeyPair with a CKA_KEY_TYPE of 4 bytes", CKR_ATTRIBUTE_VALUE_INVALID, [&] { return generate(s, shortKeyType); }},
        {"C_GenerateKeyPair with a parameter set cut short", CKR_ATTRIBUTE_VALUE_INVALID, [&] { return generate(s, shortParams); }},
        {"C_GenerateKeyPair with a parameter set too long", CKR_ATTRIBUTE_VALUE_INVALID, [&] { return generate(s, longParams); }},
        {"C_DeriveKey with a CKA_CLASS of 4 bytes", CKR_ATTRIBUTE_VALUE_INVALID, [&] {
             DeriveParams params = goodParams();
             CK_MECHANISM mechanism = {CKM_GOSTR3410_DERIVE, &params, sizeof params};
             // The derive parameters are good, so the template's 4-byte class is the only fault.
             CK_ATTRIBUTE templ[] = {{CKA_CLASS, &shortClass, sizeof shortClass}};
             return p11->C_DeriveKey(s, &mechanism, pair.privateKey, templ, 1, &object); }},
        {"C_FindObjectsInit with a CKA_CLASS of 4 bytes", CKR_ATTRIBUTE_VALUE_INVALID, [&] { return findInit(s, {{CKA_CLASS, &shortClass, sizeof shortClass}}); }},
        {"C_FindObjectsInit with a CKA_TOKEN of 8 bytes", CKR_ATTRIBUTE_VALUE_INVALID, [&] { return findInit(s, {{CKA_TOKEN, &wideFlag, sizeof wideFlag}}); }},
        {"C_FindObjectsInit with a null label as long as the stored ones", CKR_ATTRIBUTE_VALUE_INVALID, [&] {
             // The length equals containerLabel's, so a check on length alone would let the search
             // compare bytes through the null pointer.
             return findInit(s, {{CKA_LABEL, nullptr, static_cast<CK_ULONG>(std::strlen(containerLabel))}}); }},

        // Unknown handles, slots and mechanisms.
        {"C_GetSlotInfo of an unknown slot", CKR_SLOT_ID_INVALID, [&] { return p11->C_GetSlotInfo(unknown, &slotInfo); }},
        {"C_GetTokenInfo of an unknown slot", CKR_SLOT_ID_INVALID, [&] { return p11->C_GetTokenInfo(unknown, &tokenInfo); }},
        {"C_GetMechanismList of an unknown slot", CKR_SLOT_ID_INVALID, [&] { return p11->C_GetMechanismList(unknown, nullptr, &count); }},
        {"C_GetMechanismInfo of an unknown slot", CKR_SLOT_ID_INVALID, [&] { return p11->C_GetMechanismInfo(unknown, CKM_GOSTR3410, &mechanismInfo); }},
        {"C_GetMechanismInfo of an unknown mechanism", CKR_MECHANISM_INVALID, [&] { return p11->C_GetMechanismInfo(1, CKM_RSA_PKCS, &mechanismInfo); }},
        {"C_OpenSession on an unknown slot", CKR_SLOT_ID_INVALID, [&] { return p11->C_OpenSession(unknown, CKF_SERIAL_SESSION, nullptr, nullptr, &object); }},
        {"C_CloseAllSessions on an unknown slot", CKR_SLOT_ID_INVALID, [&] { return p11->C_CloseAllSessions(unknown); }},
        {"C_CloseSession of an unknown session", CKR_SESSION_HANDLE_INVALID, [&] { return p11->C_CloseSession(unknown); }},
        {"C_Login on an unknown session", CKR_SESSION_HANDLE_INVALID, [&] { return p11->C_Login(unknown, CKU_USER, pin, 8); }},
        {"C_Logout on an unknown session", CKR_SESSION_HANDLE_INVALID, [&] { return p11->C_Logout(unknown); }},
        {"C_CreateObject on an unknown session", CKR_SESSION_HANDLE_INVALID, [&] { return create(unknown, {{CKA_CLASS, &dataClass, sizeof dataClass}}); }},
        {"C_DestroyObject on an unknown session", CKR_SESSION_HANDLE_INVALID, [&] { return p11->C_DestroyObject(unknown, certificate); }},
        {"C_GetAttributeValue on an unknown session", CKR_SESSION_HANDLE_INVALID, [&] {
             // A null value with length 0 only asks for a length, which is a valid request, so the
             // unknown session is the only fault.
             CK_ATTRIBUTE a = {CKA_ID, nullptr, 0};
             return p11->C_GetAttributeValue(unknown, certificate, &a, 1); }},
        {"C_FindObjectsInit on an unknown session", CKR_SESSION_HANDLE_INVALID, [&] { return p11->C_FindObjectsInit(unknown, nullptr, 0); }},
        {"C_FindObjects on an unknown session", CKR_SESSION_HANDLE_INVALID, [&] { return p11->C_FindObjects(unknown, handles, 4, &n); }},
        {"C_FindObjectsFinal on an unknown session", CKR_SESSION_HANDLE_INVALID, [&] { return p11->C_FindObjectsFinal(unknown); }},
        {"C_GenerateKeyPair on an unknown session", CKR_SESSION_HANDLE_INVALID, [&] { return p11->C_GenerateKeyPair(unknown, &generateMechanism, nullptr, 0, nullptr, 0, &object, &object); }},
        {"C_SignInit on an unknown session", CKR_SESSION_HANDLE_INVALID, [&] { return p11->C_SignInit(unknown, &signMechanism, pair.privateKey); }},
        {"C_Sign on an unknown session", CKR_SESSION_HANDLE_INVALID, [&] {
             // A real hash and buffer, so the unknown session is the only fault.
             CK_ULONG length = 64;
             return p11->C_Sign(unknown, hash.data(), 32, buffer.data(), &length); }},
        {"C_DeriveKey on an unknown session", CKR_SESSION_HANDLE_INVALID, [&] { return derive(unknown, pair.privateKey, goodParams()); }},
        {"C_DestroyObject of an unknown object", CKR_OBJECT_HANDLE_INVALID, [&] { return p11->C_DestroyObject(s, unknown); }},
        {"C_DestroyObject of handle 0", CKR_OBJECT_HANDLE_INVALID, [&] { return p11->C_DestroyObject(s, CK_INVALID_HANDLE); }},
        {"C_GetAttributeValue of an unknown object", CKR_OBJECT_HANDLE_INVALID, [&] {
             // As above, a valid request for a length, so the unknown object is the only fault.
             CK_ATTRIBUTE a = {CKA_ID, nullptr, 0};
             return p11->C_GetAttributeValue(s, unknown, &a, 1); }},
        {"C_SignInit with an unknown key", CKR_KEY_HANDLE_INVALID, [&] { return p11->C_SignInit(s, &signMechanism, unknown); }},
        {"C_SignInit with a public key", CKR_KEY_TYPE_INCONSISTENT, [&] { return p11->C_SignInit(s, &signMechanism, pair.publicKey); }},
        {"C_SignInit with a certificate", CKR_KEY_TYPE_INCONSISTENT, [&] { return p11->C_SignInit(s, &signMechanism, certificate); }},
        {"C_SignInit with an unknown mechanism", CKR_MECHANISM_INVALID, [&] { return p11->C_SignInit(s, &rsa, pair.privateKey); }},
        {"C_DeriveKey from an unknown key", CKR_KEY_HANDLE_INVALID, [&] { return derive(s, unknown, goodParams()); }},
        {"C_DeriveKey from a public key", CKR_KEY_TYPE_INCONSISTENT, [&] { return derive(s, pair.publicKey, goodParams()); }},
        {"C_GenerateKeyPair with an unknown mechanism", CKR_MECHANISM_INVALID, [&] { return p11->C_GenerateKeyPair(s, &rsa, nullptr, 0, nullptr, 0, &object, &object); }},

        // Calls out of order.
        {"C_Sign without C_SignInit", CKR_OPERATION_NOT_INITIALIZED, [&] {
             // The case's session is new, so no signing was started on it.
             CK_ULONG length = 64;
             return p11->C_Sign(s, hash.data(), 32, buffer.data(), &length); }},
        {"C_FindObjects without C_FindObjectsInit", CKR_OPERATION_NOT_INITIALIZED, [&] { return p11->C_FindObjects(s, handles, 4, &n); }},
        {"C_FindObjectsFinal without C_FindObjectsInit", CKR_OPERATION_NOT_INITIALIZED, [&] { return p11->C_FindObjectsFinal(s); }},
        {"C_Logout of a slot not logged in", CKR_USER_NOT_LOGGED_IN, [&] { return p11->C_Logout(out); }},
    };

    // Two new sessions per case, so an operation a case leaves open, such as a search or a sign,
    // does not carry over to the next. Closing them ends it.
    for (const BadCall& c : cases) {
        SCOPED_TRACE(c.what);
        s = openSession(1);
        out = openSession(2);
        // c.call() reads s and out by reference, so it sees the sessions just opened.
        EXPECT_EQ(c.call(), c.expected);
        // The return codes of closing are not checked.
        p11->C_CloseSession(s);
        p11->C_CloseSession(out);
    }

    // Nothing was left broken: the slot is still logged in, and its key signs.
    EXPECT_TRUE(token().loggedIn(1));
    // Slot 2 stays logged out though the login cases tried it with wrong PINs.
    EXPECT_FALSE(token().loggedIn(2));
    // Every case session is closed by now; a new one on slot 1 still signs the 32-byte hash with
    // the key from SetUp.
    s = openSession(1);
    EXPECT_EQ(sign(s, hash), CKR_OK);
}

TEST_F(SoftTokenBadInputTest, ControlSearchRefusesANullValueOfSomeLength)
{
    // RTLD_NOLOAD gives a handle only if the module is already loaded, so this is the copy the
    // fixture initialized, with its state. dlclose then drops only this extra reference.
    void* module = dlopen(dir.modulePath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    // The pointer's type is taken from the declared qxst_find_objects, so the call's signature
    // matches the export.
    auto find = reinterpret_cast<decltype(&qxst_find_objects)>(dlsym(module, "qxst_find_objects"));
    ASSERT_NE(find, nullptr);
    CK_ATTRIBUTE templ = {CKA_LABEL, nullptr, static_cast<CK_ULONG>(std::strlen(containerLabel))};
    CK_ULONG found = 0;
    // The null label of non-zero length must get the same refusal as through C_FindObjectsInit.
    EXPECT_EQ(find(1, &templ, 1, nullptr, 0, &found), CKR_ATTRIBUTE_VALUE_INVALID);
    dlclose(module);
}

// A hand-edited store may hold a private key without its parameter set or
// with a value of the wrong length: such a key neither signs nor derives.
TEST_F(SoftTokenBadInputTest, KeysThatAHandEditedStoreBrokeAreRefused)
{
    // The store names attributes by their number in quotes. Putting a 1 before that number renames
    // the key so the token no longer finds it: CKA_VALUE, 17, turns "17" into "117".
    const std::string paramsType = "\"" + std::to_string(CKA_GOSTR3410_PARAMS) + "\"";
    const std::string valueType = "\"" + std::to_string(CKA_VALUE) + "\"";
    struct Edit {
        const char* what;
        std::string from;
        std::string to;
    };
    const std::vector<Edit> edits = {
        {"no parameter set", paramsType, "\"1" + std::to_string(CKA_GOSTR3410_PARAMS) + "\""},
        {"no value", valueType, "\"1" + std::to_string(CKA_VALUE) + "\""},
    };
    const std::string original = readFile(dir.storePath());
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.what);
        // Each edit starts from the original text, so the second carries none of the first.
        std::string text = original;
        // Every occurrence is renamed, including those of the public key and the certificate. The
        // next search starts one past the match, where the renamed number now begins with 1, so no
        // key is renamed twice.
        for (size_t at = text.find(edit.from); at != std::string::npos; at = text.find(edit.from, at + 1))
            text.replace(at, edit.from.size(), edit.to);
        // An unchanged text would mean the edit found no key to rename, and the checks below would
        // prove nothing.
        ASSERT_NE(text, original);
        // The module is finalized before the store is rewritten and initialized after, so it reads
        // the edited store.
        ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
        std::ofstream(dir.storePath(), std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE session = openSession(1);
        ASSERT_EQ(login(session), CKR_OK);
        // The refusal, from C_SignInit or C_Sign, is the key-type code, the same one a public key
        // gets.
        EXPECT_EQ(sign(session, Bytes(32, 1)), CKR_KEY_TYPE_INCONSISTENT);
        // pair.privateKey from SetUp must still name the key after the reload, or the answer would
        // be a handle error instead.
        EXPECT_EQ(derive(session, pair.privateKey, goodParams()), CKR_KEY_TYPE_INCONSISTENT);
    }
}

/*
 * Tests Token's container operations against the software PKCS#11 module by reading back the
 * module's call log. Each test drives Token to list, create, destroy, import, read or derive, then
 * checks which functions were called, in what order and with which attribute templates. The
 * OpenToken fixture logs in on a PIN-pad slot and clears the log, so the log holds only the calls
 * of the operation under test. Helpers turn logged attributes into numbers, text, type lists and
 * length lists for comparison. Failures are injected by function name and occurrence, and
 * throwsException checks the resulting message and code.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "token_fixture.h"

namespace quellix {
namespace {

using qxtest::Bytes;
using qxtest::Call;
using qxtest::LoggedAttribute;

// The label expected on every searched and generated object. Its 13 bytes are the CKA_LABEL length
// 13 that the templates below expect.
const std::string label = "keycabin v.10";
// The parameter set expected on generated keys. Its 9 bytes are the CKA_GOSTR3410_PARAMS length 9
// expected below.
const Bytes gostParams = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};

// A size other than sizeof(CK_ULONG) is recorded as a test failure. The copy is still capped at
// sizeof(CK_ULONG), so a longer value cannot overrun, and a shorter one leaves the remaining bytes
// zero.
CK_ULONG ulongOf(const LoggedAttribute& attribute) {
    CK_ULONG value = 0;
    EXPECT_EQ(attribute.value.size(), sizeof value);
    std::memcpy(&value, attribute.value.data(), std::min(attribute.value.size(), sizeof value));
    return value;
}

// Takes the raw bytes by range, so an embedded zero byte stays part of the text.
std::string textOf(const LoggedAttribute& attribute) {
    return std::string(attribute.value.begin(), attribute.value.end());
}

// Attribute types in template order, so tests can compare a whole template's layout in one check.
std::vector<CK_ATTRIBUTE_TYPE> typesOf(const std::vector<LoggedAttribute>& attributes) {
    std::vector<CK_ATTRIBUTE_TYPE> types;
    for (const LoggedAttribute& attribute : attributes) {
        types.push_back(attribute.type);
    }
    return types;
}

// Declared lengths in template order. For a lookup of the form "read the size first", a length may
// differ from the size of the logged value.
std::vector<CK_ULONG> lengthsOf(const std::vector<LoggedAttribute>& attributes) {
    std::vector<CK_ULONG> lengths;
    for (const LoggedAttribute& attribute : attributes) {
        lengths.push_back(attribute.length);
    }
    return lengths;
}

// The object classes that the searches of the log asked for, in order.
std::vector<CK_ULONG> searchedClasses(const std::vector<Call>& searches) {
    std::vector<CK_ULONG> classes;
    for (const Call& search : searches) {
        // Precondition: every search in the list carries a CKA_CLASS attribute, because the found
        // attribute is dereferenced directly.
        classes.push_back(ulongOf(*search.attribute(CKA_CLASS)));
    }
    return classes;
}

// Handles in the order the module was asked to destroy them, so tests can check the order of
// destruction as well as which objects were destroyed.
std::vector<CK_OBJECT_HANDLE> destroyedObjects(const std::vector<Call>& destructions) {
    std::vector<CK_OBJECT_HANDLE> objects;
    for (const Call& call : destructions) {
        objects.push_back(call.object);
    }
    return objects;
}

// A logged-in session on a PIN-pad token, the call log cleared after login.
class OpenToken : public SoftTokenFixture {
protected:
    // Slot 1 gets the protected-authentication-path flag before the token opens. The log is
    // cleared last, so the opening and login calls never appear in a test's log.
    void SetUp() override {
        soft().setFlags(1, CKF_PROTECTED_AUTHENTICATION_PATH);
        token = library().openToken();
        // On the PIN-pad slot, login is passed empty strings rather than a PIN.
        token->login(0, "", "");
        soft().clearLog();
    }

    void TearDown() override {
        // The token is released before the base class tears down, so Token's destructor runs
        // first.
        token.reset();
        SoftTokenFixture::TearDown();
    }

    // Queries the module directly, bypassing Token, with the container template for a name and
    // class on slot 1. The result shows which objects are actually present after an operation.
    std::vector<CK_OBJECT_HANDLE> find(const std::string& name, CK_OBJECT_CLASS objectClass) {
        qxtest::Attributes search = qxtest::Attributes::container(name, objectClass);
        return soft().findObjects(1, search);
    }

    std::unique_ptr<Token> token;
};

// Even a search that finds nothing makes the final call. The search template is: class public key,
// on-token true, private false, and the label. Lengths are sizeof(CK_ULONG) for the class, 1 byte
// for each boolean and 13 for the label.
TEST_F(OpenToken, ListingAnEmptyTokenFindsNothingAndStillEndsTheSearch) {
    EXPECT_TRUE(token->listContainers().empty());
    EXPECT_EQ(soft().callNames(),
              (std::vector<std::string>{"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal"}));

    const Call search = soft().calls("C_FindObjectsInit").at(0);
    EXPECT_EQ(search.types(), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL}));
    EXPECT_EQ(lengthsOf(search.templ), (std::vector<CK_ULONG>{sizeof(CK_ULONG), 1, 1, 13}));
    EXPECT_EQ(ulongOf(search.templ[0]), CKO_PUBLIC_KEY);
    EXPECT_EQ(search.templ[1].value, Bytes{CK_TRUE});
    EXPECT_EQ(search.templ[2].value, Bytes{CK_FALSE});
    EXPECT_EQ(textOf(search.templ[3]), label);
}

// 130 containers with 64-handle batches take calls returning 64, 64 and 2 handles. A fourth call
// returning 0 ends the search.
TEST_F(OpenToken, ListsMoreThanABatchOfContainersInTheModulesOrder) {
    std::vector<std::string> names;
    for (int i = 0; i < 130; ++i) {
        names.push_back("container " + std::to_string(i));
    }
    // The name "zero", a zero byte and "inside" is 4 + 1 + 6 = 11 bytes. This checks that names
    // are read by their length rather than up to the first zero.
    names[70] = std::string("zero\0inside", 11);
    for (const std::string& name : names) {
        addContainer(name);
    }
    // A certificate alone makes no container.
    soft().addCertificate(1, "certificate only", {0x30, 0x00});
    // Cleared after setup, so the batches counted below belong to the listing alone.
    soft().clearLog();

    const std::vector<std::string> listed = token->listContainers();
    // The listing matches the order of insertion, which is the module's order, not a sorted order.
    EXPECT_EQ(listed, names);
    EXPECT_EQ(listed.at(70).size(), 11u);

    // 64, 64, 2, then the empty batch that ends the search.
    const std::vector<Call> batches = soft().calls("C_FindObjects");
    ASSERT_EQ(batches.size(), 4u);
    for (const Call& batch : batches) {
        // Every call offers a buffer of 64 handles, the final empty one included.
        EXPECT_EQ(batch.bufferLen, 64u);
    }
    EXPECT_EQ(batches[2].handles.size(), 2u);
    EXPECT_EQ(batches[3].handles.size(), 0u);
}

// A module that reports more handles than the batch holds (65 of 64): the
// listing reads no further than its batch. After a full batch it stays
// right; a short batch leaves entries the module never wrote, which are the
// invalid handle, never a handle of an earlier batch, so the listing fails
// rather than name containers twice or name ones it never got.
TEST_F(OpenToken, AModuleThatReportsMoreHandlesThanItsBatchIsReadNoFurther) {
    // containers is how many containers exist for the case. overreportedCall is the 1-based
    // C_FindObjects occurrence that reports 65 handles. listed says whether the listing succeeds.
    struct Case {
        std::size_t containers;
        CK_ULONG overreportedCall;
        bool listed;
    };
    // Trace of the cases. With 3 containers, the first call writes 3 handles, so 61 of the 64
    // entries read are unwritten. With 70 on call 2, the first batch of 64 is fine, but the second
    // writes only 6 of 64 entries. With 70 on call 1, the 64 entries read are all written, so the
    // listing is exact.
    const Case cases[] = {
        {3, 1, false},  // 3 written
        {70, 2, false}, // 64, then 6 written over the first batch
        {70, 1, true},  // 64 written, then 6 and the empty batch
    };
    // Names accumulate across cases. The second case adds 67 more names to the first case's 3, and
    // the third case reuses all 70.
    std::vector<std::string> names;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.containers) + " containers, call " + std::to_string(c.overreportedCall));
        // Adds containers only until the case's count is reached.
        while (names.size() < c.containers) {
            names.push_back("container " + std::to_string(names.size()));
            addContainer(names.back());
        }
        // A new Token for each case, the old one released first. The log is cleared after opening,
        // so occurrence numbers count from this listing.
        token.reset();
        token = library().openToken();
        soft().clearLog();
        // The hook runs just before the chosen C_FindObjects occurrence and makes that call report
        // 65 handles.
        soft().beforeCall("C_FindObjects", c.overreportedCall, [this] { soft().overreportFoundObjects(); });
        if (c.listed) {
            EXPECT_EQ(token->listContainers(), names);
        } else {
            // Reading the attributes of an unwritten entry fails with this message and code.
            EXPECT_TRUE(throwsException([&] { token->listContainers(); }, "C_GetAttributeValue -210", -210));
        }
        const std::vector<Call> batches = soft().calls("C_FindObjects");
        // ASSERT keeps the index below in range. Even a failing listing must have reached the
        // overreporting call.
        ASSERT_GE(batches.size(), c.overreportedCall);
        // A count of 65 confirms that the over-report took effect on the intended call.
        EXPECT_EQ(batches[c.overreportedCall - 1].resultLen, 65u);
    }
}

TEST_F(OpenToken, CreateContainerGeneratesTheKeyPairWithTheSystemsTemplates) {
    const Bytes value = token->createContainer("new");

    const std::vector<Call> lookups = soft().calls("C_FindObjectsInit");
    // Before generating, the name is looked up as a certificate, then a public key, then a private
    // key. CKA_ID holds the name, "new", hence length 3.
    EXPECT_EQ(searchedClasses(lookups), (std::vector<CK_ULONG>{CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}));
    for (const Call& lookup : lookups) {
        EXPECT_EQ(lookup.types(), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_TOKEN, CKA_CLASS, CKA_LABEL, CKA_ID}));
        EXPECT_EQ(lengthsOf(lookup.templ), (std::vector<CK_ULONG>{1, sizeof(CK_ULONG), 13, 3}));
        EXPECT_EQ(textOf(lookup.templ[3]), "new");
    }
    // Each lookup asks for at most two handles, which is enough to tell one match from several.
    for (const Call& search : soft().calls("C_FindObjects")) {
        EXPECT_EQ(search.bufferLen, 2u);
    }
    const std::vector<Call> generations = soft().calls("C_GenerateKeyPair");
    ASSERT_EQ(generations.size(), 1u);
    const Call& generation = generations[0];
    EXPECT_EQ(generation.mechanism, CKM_GOSTR3410_KEY_PAIR_GEN);
    // The key-pair mechanism is passed with no parameter.
    EXPECT_TRUE(generation.parameter.empty());
    const std::vector<CK_ATTRIBUTE_TYPE> keyTypes = {CKA_TOKEN,    CKA_CLASS,           CKA_LABEL, CKA_ID,
                                                     CKA_KEY_TYPE, CKA_GOSTR3410_PARAMS, CKA_DERIVE};
    // Lengths: 1 for the token flag, sizeof(CK_ULONG) for the class, 13 for the label, 3 for the
    // ID "new", sizeof(CK_ULONG) for the key type, 9 for the parameter set and 1 for the derive
    // flag.
    const std::vector<CK_ULONG> keyLengths = {1, sizeof(CK_ULONG), 13, 3, sizeof(CK_ULONG), 9, 1};
    EXPECT_EQ(typesOf(generation.templ), keyTypes);
    EXPECT_EQ(typesOf(generation.privateTempl), keyTypes);
    EXPECT_EQ(lengthsOf(generation.templ), keyLengths);
    EXPECT_EQ(lengthsOf(generation.privateTempl), keyLengths);
    EXPECT_EQ(ulongOf(generation.templ[1]), CKO_PUBLIC_KEY);
    EXPECT_EQ(ulongOf(generation.privateTempl[1]), CKO_PRIVATE_KEY);
    // Both templates hold the same values except the class, which is checked separately above.
    for (const std::vector<LoggedAttribute>* keyTemplate : {&generation.templ, &generation.privateTempl}) {
        EXPECT_EQ((*keyTemplate)[0].value, Bytes{CK_TRUE});
        EXPECT_EQ(textOf((*keyTemplate)[2]), label);
        EXPECT_EQ(textOf((*keyTemplate)[3]), "new");
        EXPECT_EQ(ulongOf((*keyTemplate)[4]), CKK_GOSTR3410);
        EXPECT_EQ((*keyTemplate)[5].value, gostParams);
        EXPECT_EQ((*keyTemplate)[6].value, Bytes{CK_TRUE});
    }

    ASSERT_EQ(generation.handles.size(), 2u);
    // The returned value is the CKA_VALUE of the first generated handle, 64 bytes long.
    EXPECT_EQ(value, soft().attribute(generation.handles[0], CKA_VALUE));
    EXPECT_EQ(value.size(), 64u);
    // The new container then appears in the listing under its name.
    EXPECT_EQ(token->listContainers(), std::vector<std::string>{"new"});
}

// Both a lone certificate and a full key pair block creation under their name, and no key pair is
// generated.
TEST_F(OpenToken, CreateContainerRefusesANameWhoseObjectsExist) {
    soft().addCertificate(1, "certified", {0x30, 0x00});
    addContainer("complete");
    soft().clearLog();

    for (const char* name : {"certified", "complete"}) {
        EXPECT_TRUE(throwsException([&] { token->createContainer(name); }, "createContainer -21", -21)) << name;
    }
    EXPECT_EQ(soft().callCount("C_GenerateKeyPair"), 0u);
}

// Two key pairs under one name are not treated as an existing container. Creation goes ahead and
// leaves three public keys of that name.
TEST_F(OpenToken, CreateContainerCountsTwoMatchesAsNone) {
    addContainer("twice");
    addContainer("twice");
    EXPECT_NO_THROW(token->createContainer("twice"));
    EXPECT_EQ(find("twice", CKO_PUBLIC_KEY).size(), 3u);
}

// Destruction goes private key, then public key, then the certificate. A container without a
// certificate destroys only its two keys.
TEST_F(OpenToken, DestroyContainerDestroysPrivateKeyPublicKeyThenCertificate) {
    const qxtest::KeyPair bare = addContainer("bare");
    const qxtest::KeyPair full = addContainer("full");
    const CK_OBJECT_HANDLE certificate = soft().addCertificate(1, "full", {0x30, 0x00});

    token->destroyContainer("bare");
    EXPECT_EQ(destroyedObjects(soft().calls("C_DestroyObject")),
              (std::vector<CK_OBJECT_HANDLE>{bare.privateKey, bare.publicKey}));
    soft().clearLog();
    token->destroyContainer("full");
    EXPECT_EQ(destroyedObjects(soft().calls("C_DestroyObject")),
              (std::vector<CK_OBJECT_HANDLE>{full.privateKey, full.publicKey, certificate}));
    EXPECT_TRUE(token->listContainers().empty());
    EXPECT_TRUE(find("full", CKO_CERTIFICATE).empty());
}

// The private key is looked up first: "nothing" fails at obtainPrivateKey. "lonely" has a private
// key but no public key, so it fails at obtainPublicKey.
TEST_F(OpenToken, DestroyContainerTouchesNothingWithoutBothKeys) {
    // A private key whose public key went under another name.
    qxtest::Attributes publicKey = qxtest::Attributes::container("elsewhere", CKO_PUBLIC_KEY);
    qxtest::Attributes privateKey = qxtest::Attributes::container("lonely", CKO_PRIVATE_KEY);
    for (qxtest::Attributes* keyTemplate : {&publicKey, &privateKey}) {
        // Both keys get the key type, parameter set and derive flag that generated keys carry.
        keyTemplate->addUlong(CKA_KEY_TYPE, CKK_GOSTR3410).add(CKA_GOSTR3410_PARAMS, gostParams).addBool(CKA_DERIVE, true);
    }
    // addKeyPair stores the two templates directly, so their names can differ, which addContainer
    // would not allow.
    soft().addKeyPair(1, publicKey, privateKey);
    soft().addCertificate(1, "lonely", {0x30, 0x00});

    EXPECT_TRUE(throwsException([&] { token->destroyContainer("lonely"); }, "obtainPublicKey -20", -20));
    EXPECT_TRUE(throwsException([&] { token->destroyContainer("nothing"); }, "obtainPrivateKey -20", -20));
    EXPECT_EQ(soft().callCount("C_DestroyObject"), 0u);
}

// With two certificates under the name, only the two keys are destroyed and neither certificate is
// touched.
TEST_F(OpenToken, DestroyContainerLeavesTwoCertificatesOfTheName) {
    addContainer("doubled");
    soft().addCertificate(1, "doubled", {0x30, 0x01});
    soft().addCertificate(1, "doubled", {0x30, 0x02});

    token->destroyContainer("doubled");
    EXPECT_EQ(soft().callCount("C_DestroyObject"), 2u);
    EXPECT_EQ(find("doubled", CKO_CERTIFICATE).size(), 2u);
    EXPECT_TRUE(find("doubled", CKO_PUBLIC_KEY).empty());
}

// The second destruction, of the public key, fails. The private key is already gone, and the
// public key and certificate remain, because destruction stops at the first failure.
TEST_F(OpenToken, AFailedDestructionLeavesWhatCameAfterIt) {
    const qxtest::KeyPair keys = addContainer("half");
    soft().addCertificate(1, "half", {0x30, 0x00});
    // The 2 picks the second C_DestroyObject.
    soft().failCall("C_DestroyObject", 2, CKR_GENERAL_ERROR);

    EXPECT_TRUE(throwsException([&] { token->destroyContainer("half"); }, "C_DestroyObject -85", -85));
    EXPECT_TRUE(find("half", CKO_PRIVATE_KEY).empty());
    EXPECT_EQ(find("half", CKO_PUBLIC_KEY), std::vector<CK_OBJECT_HANDLE>{keys.publicKey});
    EXPECT_EQ(find("half", CKO_CERTIFICATE).size(), 1u);
}

// The certificate template: CKA_ID holds "holder" (length 6), CKA_PRIVATE is false, and the value
// is the 5 given bytes.
TEST_F(OpenToken, ImportCertificateStoresTheBytesAsAPublicCertificateObject) {
    const Bytes certificate = {0x30, 0x82, 0x00, 0x01, 0xFF};
    token->importCertificate("holder", certificate);

    const std::vector<Call> creations = soft().calls("C_CreateObject");
    ASSERT_EQ(creations.size(), 1u);
    const Call& creation = creations[0];
    EXPECT_EQ(creation.types(),
              (std::vector<CK_ATTRIBUTE_TYPE>{CKA_TOKEN, CKA_CLASS, CKA_LABEL, CKA_ID, CKA_PRIVATE, CKA_VALUE}));
    EXPECT_EQ(lengthsOf(creation.templ), (std::vector<CK_ULONG>{1, sizeof(CK_ULONG), 13, 6, 1, 5}));
    EXPECT_EQ(ulongOf(creation.templ[1]), CKO_CERTIFICATE);
    EXPECT_EQ(creation.templ[4].value, Bytes{CK_FALSE});
    EXPECT_EQ(creation.templ[5].value, certificate);
    EXPECT_EQ(token->certificateValue("holder"), certificate);
}

// One existing certificate blocks the import before any object is created. With two already
// present, the import proceeds, as with key pairs, leaving three.
TEST_F(OpenToken, ImportCertificateRefusesASecondButNotAThird) {
    soft().addCertificate(1, "once", {0x01});
    EXPECT_TRUE(throwsException([&] { token->importCertificate("once", {0x02}); }, "importCertificate -21", -21));
    EXPECT_EQ(soft().callCount("C_CreateObject"), 0u);

    soft().addCertificate(1, "once", {0x03});
    token->importCertificate("once", {0x04});
    EXPECT_EQ(find("once", CKO_CERTIFICATE).size(), 3u);
}

// The first read passes a null value of length 0 to learn the size. The second passes a 64-byte
// buffer.
TEST_F(OpenToken, ValuesAreReadWithTheTwoCallSizeProtocol) {
    const qxtest::KeyPair keys = addContainer("reader");
    soft().clearLog();

    EXPECT_EQ(token->publicKeyValue("reader"), soft().attribute(keys.publicKey, CKA_VALUE));
    const std::vector<Call> reads = soft().calls("C_GetAttributeValue");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_TRUE(reads[0].templ.at(0).valueNull);
    EXPECT_EQ(reads[0].templ.at(0).length, 0u);
    EXPECT_FALSE(reads[1].templ.at(0).valueNull);
    EXPECT_EQ(reads[1].templ.at(0).length, 64u);

    // A missing public key and a missing certificate each fail at their own lookup.
    EXPECT_TRUE(throwsException([&] { token->publicKeyValue("unknown"); }, "obtainPublicKey -20", -20));
    EXPECT_TRUE(throwsException([&] { token->certificateValue("reader"); }, "obtainCertificate -20", -20));
    soft().failCall("C_GetAttributeValue", 2, CKR_GENERAL_ERROR);
    // A failing second read reaches the caller under the read function's name.
    EXPECT_TRUE(throwsException([&] { token->publicKeyValue("reader"); }, "C_GetAttributeValue -85", -85));
}

// Each test starts with a container "own" holding the fixed private key ownKey, and an empty log.
class DeriveSessionKey : public OpenToken {
protected:
    void SetUp() override {
        OpenToken::SetUp();
        addContainer("own", ownKey);
        soft().clearLog();
    }

    // The peer's public key and the UKM as the token takes them: each
    // coordinate and the UKM little-endian.
    Bytes peerForToken() const {
        // The reference gives x then y, 64 bytes in all. They are split at byte 32 and each half
        // is reversed, so x bytes 00..1F become 1F..00.
        const Bytes xy = qxtest::gostPublicKey(qxtest::gostCryptoProA, peerKey);
        Bytes x(xy.begin(), xy.begin() + 32);
        Bytes y(xy.begin() + 32, xy.end());
        Bytes both = qxtest::reversed(x);
        const Bytes yReversed = qxtest::reversed(y);
        both.insert(both.end(), yReversed.begin(), yReversed.end());
        return both;
    }

    // Fixed keys and UKM make the reference session key reproducible.
    const Bytes ownKey = qxtest::fromHex("0A1B2C3D4E5F60718293A4B5C6D7E8F90112233445566778899AABBCCDDEEFF1");
    const Bytes peerKey = qxtest::fromHex("1122334455667788990011223344556677889900112233445566778899001122");
    const Bytes ukm = qxtest::fromHex("0102030405060708");
};

TEST_F(DeriveSessionKey, DerivesTheVkoKeyDiversifiedWithTheUkmAndDestroysIt) {
    // The token receives the reversed UKM. The expected value comes from the reference, which uses
    // the unreversed public key and UKM.
    const Bytes value = token->deriveSessionKey("own", peerForToken(), qxtest::reversed(ukm));
    EXPECT_EQ(value, qxtest::gostSessionKey(qxtest::gostCryptoProA, ownKey,
                                            qxtest::gostPublicKey(qxtest::gostCryptoProA, peerKey), ukm));

    const std::vector<Call> derivations = soft().calls("C_DeriveKey");
    ASSERT_EQ(derivations.size(), 1u);
    const Call& derivation = derivations[0];
    EXPECT_EQ(derivation.mechanism, CKM_GOSTR3410_DERIVE);
    // The mechanism parameter carries a whole CK_GOSTR3410_DERIVE_PARAMS.
    EXPECT_EQ(derivation.parameter.size(), sizeof(CK_GOSTR3410_DERIVE_PARAMS));
    EXPECT_EQ(derivation.kdf, CKD_CPDIVERSIFY_KDF);
    EXPECT_EQ(derivation.publicData, peerForToken());
    EXPECT_EQ(derivation.ukm, qxtest::reversed(ukm));
    // The derived key is a session object that is neither sensitive nor marked non-extractable, so
    // its CKA_VALUE can be read back.
    EXPECT_EQ(derivation.types(), (std::vector<CK_ATTRIBUTE_TYPE>{CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN,
                                                                  CKA_SENSITIVE, CKA_EXTRACTABLE}));
    EXPECT_EQ(lengthsOf(derivation.templ), (std::vector<CK_ULONG>{sizeof(CK_ULONG), sizeof(CK_ULONG), 1, 1, 1}));
    EXPECT_EQ(ulongOf(derivation.templ[0]), CKO_SECRET_KEY);
    EXPECT_EQ(ulongOf(derivation.templ[1]), CKK_GOST28147);
    EXPECT_EQ(derivation.templ[2].value, Bytes{CK_FALSE});
    EXPECT_EQ(derivation.templ[3].value, Bytes{CK_FALSE});
    EXPECT_EQ(derivation.templ[4].value, Bytes{CK_TRUE});

    ASSERT_EQ(derivation.handles.size(), 1u);
    // After its value is read, exactly the derived key is destroyed.
    EXPECT_EQ(destroyedObjects(soft().calls("C_DestroyObject")), std::vector<CK_OBJECT_HANDLE>{derivation.handles[0]});
}

// Empty peer key and UKM must reach the module as null pointers. Any exception is ignored because
// only the logged call matters.
TEST_F(DeriveSessionKey, PassesEmptyInputsAsNullPointers) {
    // Whether the module accepts them or not, it is handed null pointers.
    try {
        token->deriveSessionKey("own", {}, {});
    } catch (const Exception&) {
    }
    const Call derivation = soft().calls("C_DeriveKey").at(0);
    EXPECT_TRUE(derivation.publicDataNull);
    EXPECT_TRUE(derivation.ukmNull);
}

// If reading the value fails, the derived key is still destroyed before the exception reaches the
// caller.
TEST_F(DeriveSessionKey, DestroysTheDerivedKeyWhenItsValueCannotBeRead) {
    soft().failCall("C_GetAttributeValue", 1, CKR_GENERAL_ERROR);
    EXPECT_TRUE(throwsException([&] { token->deriveSessionKey("own", peerForToken(), ukm); },
                                "C_GetAttributeValue -85", -85));
    const CK_OBJECT_HANDLE derived = soft().calls("C_DeriveKey").at(0).handles.at(0);
    EXPECT_EQ(destroyedObjects(soft().calls("C_DestroyObject")), std::vector<CK_OBJECT_HANDLE>{derived});
}

// A failing destruction is attempted once, not retried, and its failure is what reaches the
// caller.
TEST_F(DeriveSessionKey, ReportsAFailedDestructionOnceUnderItsOwnName) {
    soft().failCall("C_DestroyObject", 1, CKR_GENERAL_ERROR);
    EXPECT_TRUE(throwsException([&] { token->deriveSessionKey("own", peerForToken(), ukm); },
                                "C_DestoryObject -85", -85));
    EXPECT_EQ(soft().callCount("C_DestroyObject"), 1u);
}

// An unknown container fails at the private-key lookup, before any derivation.
TEST_F(DeriveSessionKey, NeedsTheContainersPrivateKey) {
    EXPECT_TRUE(throwsException([&] { token->deriveSessionKey("other", peerForToken(), ukm); },
                                "obtainPrivateKey -20", -20));
    EXPECT_EQ(soft().callCount("C_DeriveKey"), 0u);
}

} // namespace
} // namespace quellix

/*
 * Wraps one PKCS#11 session and maps the system's named key containers onto module calls. The
 * constructor takes the access object's lock and opens the session; close ends the session and
 * returns the lock. The closed and loggedIn flags make repeated close, login and logout calls
 * harmless. A container object is addressed by a LynTemplate of shared label, container name as
 * CKA_ID and object class, so one name stands for a certificate, a public key and a private key.
 * Lookups use findSingleObject, values are read by getAttributeValue, and every module result
 * checked here goes through checkPkcs11.
 */
#include "token.h"

#include <algorithm>
#include <iterator>
#include <memory>

#include <boost/bind/bind.hpp>

#include "container_lock.h"
#include "exception.h"
#include "pkcs11.h"
#include "scope_guard.h"
#include "template.h"

namespace quellix {

namespace {

// Handles fetched per C_FindObjects call of the container listing.
constexpr CK_ULONG listBatch = 64;

// For an empty vector data() need not be null, so null is passed explicitly together with length
// 0.
unsigned char* bytesOrNull(const Token::Bytes& bytes) {
    return bytes.empty() ? nullptr : const_cast<unsigned char*>(bytes.data());
}

} // namespace

// The constructor releases the lock itself when C_OpenSession fails, because a throwing
// constructor never reaches the destructor that would unlock.
Token::Token(Pkcs11* owner, CK_SLOT_ID slotId) : library(owner), functions(owner->functionList()) {
    library->lock();
    const CK_RV rv = functions->C_OpenSession(slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        library->unlock();
        throw Pkcs11Exception("C_OpenSession", rv);
    }
}

// Any exception from close is dropped so that destruction never throws.
Token::~Token() {
    if (!closed) {
        try {
            Token::close();
        } catch (...) {
        }
    }
}

void Token::close() {
    // Marked first: a failing C_CloseSession is reported once, never retried.
    closed = true;
    const CK_RV rv = functions->C_CloseSession(session);
    // The lock is returned before the result is checked, so a failing close still releases it.
    library->unlock();
    checkPkcs11("C_CloseSession", rv);
}

// loggedIn is set only after C_Login succeeds, so a failed login can be tried again.
void Token::loginUser(CK_UTF8CHAR_PTR pin, CK_ULONG pinLength) {
    if (loggedIn) {
        return;
    }
    checkPkcs11("C_Login", functions->C_Login(session, CKU_USER, pin, pinLength));
    loggedIn = true;
}

void Token::logoutUser() {
    if (!loggedIn) {
        return;
    }
    checkPkcs11("C_Logout", functions->C_Logout(session));
    loggedIn = false;
}

void Token::logoutAndClose() {
    logout();
    Token::close();
}

// A token that is already closed is neither logged out nor closed a second time.
void Token::logoutAndCloseQuietly() noexcept {
    if (closed) {
        return;
    }
    try {
        logout();
        Token::close();
    } catch (...) {
    }
}

// Runs init, one fetch of up to two handles, then final. Both no match and two or more matches
// give 0; for example, two certificates with the same name give a count of 2 and a result of 0.
CK_OBJECT_HANDLE Token::findSingleObject(const Template& objectTemplate) {
    checkPkcs11("C_FindObjectsInit",
          functions->C_FindObjectsInit(session, objectTemplate.attributeArray(), objectTemplate.attributeCount()));
    // Two handles tell one match from several.
    CK_OBJECT_HANDLE found[2] = {0, 0};
    CK_ULONG count = 0;
    checkPkcs11("C_FindObjects", functions->C_FindObjects(session, found, 2, &count));
    checkPkcs11("C_FindObjectsFinal", functions->C_FindObjectsFinal(session));
    return count == 1 ? found[0] : 0;
}

// The first call, with a null pValue, makes the module report the value's size in ulValueLen, and
// the second call fills a buffer of exactly that size. A 64-byte value gives ulValueLen 64 and
// then a filled 64-byte vector. A zero size yields an empty vector and a null pointer.
Token::Bytes Token::getAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    checkPkcs11("C_GetAttributeValue", functions->C_GetAttributeValue(session, object, &attribute, 1));
    Bytes value(attribute.ulValueLen, 0);
    attribute.pValue = bytesOrNull(value);
    checkPkcs11("C_GetAttributeValue", functions->C_GetAttributeValue(session, object, &attribute, 1));
    return value;
}

// Each obtain method throws -20 unless exactly one object of its class carries the name.
CK_OBJECT_HANDLE Token::obtainCertificate(const std::string& name) {
    const CK_OBJECT_HANDLE object = findSingleObject(LynTemplate(name, CKO_CERTIFICATE));
    if (object == 0) {
        throw Exception("obtainCertificate", -20);
    }
    return object;
}

CK_OBJECT_HANDLE Token::obtainPrivateKey(const std::string& name) {
    const CK_OBJECT_HANDLE object = findSingleObject(LynTemplate(name, CKO_PRIVATE_KEY));
    if (object == 0) {
        throw Exception("obtainPrivateKey", -20);
    }
    return object;
}

CK_OBJECT_HANDLE Token::obtainPublicKey(const std::string& name) {
    const CK_OBJECT_HANDLE object = findSingleObject(LynTemplate(name, CKO_PUBLIC_KEY));
    if (object == 0) {
        throw Exception("obtainPublicKey", -20);
    }
    return object;
}

Token::Bytes Token::certificateValue(const std::string& name) {
    return getAttributeValue(obtainCertificate(name), CKA_VALUE);
}

Token::Bytes Token::publicKeyValue(const std::string& name) {
    return getAttributeValue(obtainPublicKey(name), CKA_VALUE);
}

// Matches token public keys that are not private and carry the shared label, then reads each key's
// CKA_ID as the container name, byte for byte.
std::vector<std::string> Token::listContainers() {
    Template search;
    search.addAttribute(std::make_unique<Attribute<CKA_CLASS>>(CKO_PUBLIC_KEY));
    search.addAttribute(std::make_unique<Attribute<CKA_TOKEN>>(CK_TRUE));
    search.addAttribute(std::make_unique<Attribute<CKA_PRIVATE>>(CK_FALSE));
    search.addAttribute(std::make_unique<Attribute<CKA_LABEL>>(
        reinterpret_cast<const unsigned char*>(lynObjectLabel.data()), lynObjectLabel.size()));
    checkPkcs11("C_FindObjectsInit", functions->C_FindObjectsInit(session, search.attributeArray(), search.attributeCount()));

    // A short batch does not end the search; only an empty one does.
    std::vector<CK_OBJECT_HANDLE> objects;
    CK_OBJECT_HANDLE batch[listBatch];
    // For 130 matches, the calls return 64, 64, 2 and then 0.
    for (;;) {
        // A module that reports more handles than the batch holds is read
        // no further than the batch, and an entry it reports but never wrote
        // is the invalid handle, never a stale one of an earlier batch.
        std::fill(std::begin(batch), std::end(batch), CK_INVALID_HANDLE);
        CK_ULONG count = 0;
        checkPkcs11("C_FindObjects", functions->C_FindObjects(session, batch, listBatch, &count));
        if (count == 0) {
            break;
        }
        objects.insert(objects.end(), batch, batch + std::min(count, listBatch));
    }
    checkPkcs11("C_FindObjectsFinal", functions->C_FindObjectsFinal(session));

    std::vector<std::string> names;
    names.reserve(objects.size());
    for (const CK_OBJECT_HANDLE object : objects) {
        const Bytes id = getAttributeValue(object, CKA_ID);
        names.emplace_back(id.begin(), id.end());
    }
    return names;
}

// The ContainerLock spans both the existence checks and C_GenerateKeyPair, so another process
// cannot create the same name in between. A single matching object of any of the three classes
// refuses creation with -21.
Token::Bytes Token::createContainer(const std::string& name) {
    const ContainerLock containerLock;
    for (const CK_OBJECT_CLASS objectClass : {CKO_CERTIFICATE, CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
        if (findSingleObject(LynTemplate(name, objectClass)) != 0) {
            throw Exception("createContainer", -21);
        }
    }
    CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    LynTemplate publicKey(name, CKO_PUBLIC_KEY);
    LynTemplate privateKey(name, CKO_PRIVATE_KEY);
    // Both templates get the same key type, the cryptoProAParamSet bytes and CKA_DERIVE true.
    // C_DeriveKey in deriveSessionKey uses the private key as its base key.
    for (LynTemplate* keyTemplate : {&publicKey, &privateKey}) {
        keyTemplate->addKeyType(CKK_GOSTR3410);
        keyTemplate->addGostParams(cryptoProAParamSet, sizeof cryptoProAParamSet);
        keyTemplate->addDerive(CK_TRUE);
    }
    CK_OBJECT_HANDLE publicHandle = 0;
    CK_OBJECT_HANDLE privateHandle = 0;
    checkPkcs11("C_GenerateKeyPair",
          functions->C_GenerateKeyPair(session, &mechanism, publicKey.attributeArray(), publicKey.attributeCount(),
                                       privateKey.attributeArray(), privateKey.attributeCount(), &publicHandle,
                                       &privateHandle));
    return getAttributeValue(publicHandle, CKA_VALUE);
}

void Token::destroyContainer(const std::string& name) {
    const ContainerLock containerLock;
    // Every lookup before any destruction: an incomplete container stays as it is.
    const CK_OBJECT_HANDLE certificate = findSingleObject(LynTemplate(name, CKO_CERTIFICATE));
    const CK_OBJECT_HANDLE privateKey = obtainPrivateKey(name);
    const CK_OBJECT_HANDLE publicKey = obtainPublicKey(name);
    // Deletes the private key, then the public key, then the certificate if one was found. A
    // failure stops at that point and leaves the later objects in place.
    checkPkcs11("C_DestroyObject", functions->C_DestroyObject(session, privateKey));
    checkPkcs11("C_DestroyObject", functions->C_DestroyObject(session, publicKey));
    if (certificate != 0) {
        checkPkcs11("C_DestroyObject", functions->C_DestroyObject(session, certificate));
    }
}

// The existence check and C_CreateObject run under one ContainerLock. The new certificate is
// marked non-private.
void Token::importCertificate(const std::string& name, const Bytes& certificate) {
    const ContainerLock containerLock;
    if (findSingleObject(LynTemplate(name, CKO_CERTIFICATE)) != 0) {
        throw Exception("importCertificate", -21);
    }
    LynTemplate certificateTemplate(name, CKO_CERTIFICATE);
    certificateTemplate.addAttribute(std::make_unique<Attribute<CKA_PRIVATE>>(CK_FALSE));
    certificateTemplate.addValue(certificate);
    CK_OBJECT_HANDLE object = 0;
    checkPkcs11("C_CreateObject", functions->C_CreateObject(session, certificateTemplate.attributeArray(),
                                                      certificateTemplate.attributeCount(), &object));
}

// Uses the container's private key as the base key. The mechanism parameters carry
// CKD_CPDIVERSIFY_KDF, the peer key and the UKM; an empty input goes in as null with length 0.
Token::Bytes Token::deriveSessionKey(const std::string& name, const Bytes& peerPublicKey, const Bytes& ukm) {
    const CK_OBJECT_HANDLE baseKey = obtainPrivateKey(name);
    CK_GOSTR3410_DERIVE_PARAMS parameters = {CKD_CPDIVERSIFY_KDF, bytesOrNull(peerPublicKey),
                                             ckLength(peerPublicKey.size()), bytesOrNull(ukm),
                                             ckLength(ukm.size())};
    CK_MECHANISM mechanism = {CKM_GOSTR3410_DERIVE, &parameters, sizeof parameters};

    // A session object whose value can be read.
    Template keyTemplate;
    keyTemplate.addAttribute(std::make_unique<Attribute<CKA_CLASS>>(CKO_SECRET_KEY));
    keyTemplate.addAttribute(std::make_unique<Attribute<CKA_KEY_TYPE>>(CKK_GOST28147));
    keyTemplate.addAttribute(std::make_unique<Attribute<CKA_TOKEN>>(CK_FALSE));
    keyTemplate.addAttribute(std::make_unique<Attribute<CKA_SENSITIVE>>(CK_FALSE));
    keyTemplate.addAttribute(std::make_unique<Attribute<CKA_EXTRACTABLE>>(CK_TRUE));
    CK_OBJECT_HANDLE derivedKey = 0;
    checkPkcs11("C_DeriveKey", functions->C_DeriveKey(session, &mechanism, baseKey, keyTemplate.attributeArray(),
                                                keyTemplate.attributeCount(), &derivedKey));

    // The guard holds the bound C_DestroyObject call for the derived key while its value is read.
    // After a successful read it is disarmed and the same call is made directly, so its result is
    // checked.
    ScopeGuard destroyKey(boost::bind(functions->C_DestroyObject, session, derivedKey));
    Bytes value = getAttributeValue(derivedKey, CKA_VALUE);
    destroyKey.armed = false;
    // The system has always reported this failure under this spelling.
    checkPkcs11("C_DestoryObject", destroyKey.action());
    return value;
}

// C_SignInit binds the mechanism and key to the session. The first C_Sign, with null output, only
// reports the signature length, and the second writes into a buffer of that size.
Token::Bytes Token::signWith(CK_MECHANISM_TYPE mechanismType, const std::string& name, const Bytes& data) {
    const CK_OBJECT_HANDLE key = obtainPrivateKey(name);
    CK_MECHANISM mechanism = {mechanismType, nullptr, 0};
    checkPkcs11("C_SignInit", functions->C_SignInit(session, &mechanism, key));
    const CK_ULONG dataLength = ckLength(data.size());
    CK_ULONG length = 0;
    checkPkcs11("C_Sign", functions->C_Sign(session, bytesOrNull(data), dataLength, nullptr, &length));
    Bytes signature(length, 0);
    checkPkcs11("C_Sign", functions->C_Sign(session, bytesOrNull(data), dataLength, bytesOrNull(signature), &length));
    return signature;
}

} // namespace quellix

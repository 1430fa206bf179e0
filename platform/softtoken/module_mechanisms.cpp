/*
 * Implements the GOST R 34.10 mechanisms the token offers: listing them, generating or importing
 * key pairs, signing, and CryptoPro key derivation. Each session-taking entry point takes mutex_
 * and calls current(), then looks up the session before checking its other arguments. New objects
 * are written through place, inside commit when any of them is a token object and directly
 * otherwise. makeKeyPair builds both key objects without touching the store and also serves
 * Module::addKeyPair. Signing has two steps: signInit records the mechanism and key handle in the
 * session, and sign looks the key up again by handle before using it.
 */
#include "gost_curve.h"
#include "gost_kdf.h"
#include "gost_mechanism.h"
#include "gost_provider.h"
#include "module.h"

#include <openssl/crypto.h>

#include <cstring>
#include <iterator>

namespace softtoken {
namespace {

// One row of the mechanism table: the mechanism type and the capability flag reported for it.
struct MechanismEntry {
    CK_MECHANISM_TYPE type;
    CK_FLAGS flags;
};

// The four mechanisms on offer, in the order getMechanismList returns them; getMechanismInfo adds
// CKF_HW to each flag.
const MechanismEntry mechanisms[] = {
    {CKM_GOSTR3410_KEY_PAIR_GEN, CKF_GENERATE_KEY_PAIR},
    {CKM_GOSTR3410, CKF_SIGN},
    {CKM_GOSTR3410_WITH_GOSTR3411, CKF_SIGN},
    {CKM_GOSTR3410_DERIVE, CKF_DERIVE},
};

// Every signature that sign returns has this many bytes; a curve result of any other size gives
// CKR_FUNCTION_FAILED.
const CK_ULONG signatureLength = 64;

// DER of 1.2.643.2.2.30.1, GOST R 34.11-94 with the CryptoPro parameters.
const unsigned char cryptoProHashParams[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};

bool noParameter(const CK_MECHANISM& m)
{
    // True only when both the pointer and the length are empty; a null pointer with a nonzero
    // length counts as a parameter.
    return !m.pParameter && !m.ulParameterLen;
}

// The class and key type that a template may state, but only with these values.
CK_RV checkKind(const Object& object, CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType)
{
    // A template that leaves out CKA_CLASS or CKA_KEY_TYPE passes, because the callers set both
    // afterwards.
    if (object.find(CKA_CLASS) && object.objectClass() != objectClass)
        return CKR_TEMPLATE_INCONSISTENT;
    if (object.find(CKA_KEY_TYPE) && object.number(CKA_KEY_TYPE) != keyType)
        return CKR_TEMPLATE_INCONSISTENT;
    if (object.find(CKA_VALUE))
        return CKR_TEMPLATE_INCONSISTENT; // the token makes the value
    return CKR_OK;
}

// The curve of a GOST private key fit for use; null for one that a
// hand-edited store left without a known parameter set or a valid value.
const GostCurve* usableCurve(const Object& key)
{
    const Bytes* params = key.find(CKA_GOSTR3410_PARAMS);
    const Bytes* value = key.find(CKA_VALUE);
    const GostCurve* curve = params ? GostCurve::byParams(*params) : nullptr;
    return curve && value && curve->isPrivateKey(*value) ? curve : nullptr;
}

} // namespace

CK_RV Module::getMechanismList(CK_SLOT_ID id, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    // The slot must exist and hold a token. This is checked before count, so a missing token wins
    // over a null count.
    Slot* slot = rv == CKR_OK ? presentSlot(id, rv) : nullptr;
    if (!slot)
        return rv;
    if (!count)
        return CKR_ARGUMENTS_BAD;
    const CK_ULONG n = sizeof mechanisms / sizeof mechanisms[0];
    // This is the usual two-call size query. A null list returns just the count, and a list with
    // room for fewer than n gets CKR_BUFFER_TOO_SMALL. Either way *count becomes n, so a *count of
    // 2 comes back as 4 with nothing written.
    if (list && *count < n)
        rv = CKR_BUFFER_TOO_SMALL;
    else if (list)
        for (CK_ULONG i = 0; i < n; ++i)
            list[i] = mechanisms[i].type;
    *count = n;
    return rv;
}

CK_RV Module::getMechanismInfo(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    Slot* slot = rv == CKR_OK ? presentSlot(id, rv) : nullptr;
    if (!slot)
        return rv;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    for (const MechanismEntry& m : mechanisms)
        if (m.type == type) {
            // Every mechanism reports a fixed 256-bit key size.
            info->ulMinKeySize = 256;
            info->ulMaxKeySize = 256;
            info->flags = m.flags | CKF_HW;
            return CKR_OK;
        }
    return CKR_MECHANISM_INVALID;
}

CK_RV Module::makeKeyPair(const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
    const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, const unsigned char* privateKey,
    Object& publicObject, Object& privateObject)
{
    CK_RV rv = CKR_OK;
    // Both templates are read and checked before anything is generated, so a bad template never
    // costs a key.
    if ((rv = readTemplate(publicTemplate, publicCount, publicObject)) != CKR_OK
        || (rv = readTemplate(privateTemplate, privateCount, privateObject)) != CKR_OK
        || (rv = checkKind(publicObject, CKO_PUBLIC_KEY, CKK_GOSTR3410)) != CKR_OK
        || (rv = checkKind(privateObject, CKO_PRIVATE_KEY, CKK_GOSTR3410)) != CKR_OK)
        return rv;
    // The parameter set comes with the public key, or else with the private one.
    const Bytes* params = publicObject.find(CKA_GOSTR3410_PARAMS);
    if (!params)
        params = privateObject.find(CKA_GOSTR3410_PARAMS);
    if (!params)
        return CKR_TEMPLATE_INCOMPLETE;
    const GostCurve* curve = GostCurve::byParams(*params);
    // An unknown parameter set gives CKR_ATTRIBUTE_VALUE_INVALID, and a missing one gives
    // CKR_TEMPLATE_INCOMPLETE.
    if (!curve)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    // This is a copy, because params points into an object's attribute map that the loop below
    // writes to.
    const Bytes paramSet = *params;
    // The digest goes with the key: GOST R 34.11-94 with the CryptoPro parameters.
    const Bytes* digestParams = publicObject.find(CKA_GOSTR3411_PARAMS);
    if (!digestParams)
        digestParams = privateObject.find(CKA_GOSTR3411_PARAMS);
    // A digest parameter from the public template wins over one from the private template; with
    // neither, the CryptoPro OID above is used.
    const Bytes hashParams =
        digestParams ? *digestParams : Bytes(std::begin(cryptoProHashParams), std::end(cryptoProHashParams));

    // An imported key is read as exactly 32 bytes from privateKey; without one, the curve makes a
    // random key.
    Bytes d = privateKey ? Bytes(privateKey, privateKey + 32) : curve->randomPrivateKey();
    Bytes q = curve->publicKey(d);
    // An empty public key means d was refused. An imported value is reported as
    // CKR_ATTRIBUTE_VALUE_INVALID and a generated one as CKR_FUNCTION_FAILED, and d is wiped
    // either way.
    if (q.empty()) {
        OPENSSL_cleanse(d.data(), d.size());
        return privateKey ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_FUNCTION_FAILED;
    }
    for (Object* key : {&publicObject, &privateObject}) {
        // These overwrite what the templates gave; checkKind has already refused any class or key
        // type that disagrees.
        key->setNumber(CKA_CLASS, key == &publicObject ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY);
        key->setNumber(CKA_KEY_TYPE, CKK_GOSTR3410);
        key->attributes[CKA_GOSTR3410_PARAMS] = paramSet;
        key->attributes[CKA_GOSTR3411_PARAMS] = hashParams;
        // CKA_LOCAL is true only for a key made here. It is set before applyDefaults so that its
        // false default does not apply.
        key->setFlag(CKA_LOCAL, privateKey == nullptr);
        applyDefaults(*key);
    }
    publicObject.attributes[CKA_VALUE] = q;
    privateObject.attributes[CKA_VALUE] = d;
    // This wipes the local buffer only; the copy stored in CKA_VALUE stays.
    OPENSSL_cleanse(d.data(), d.size());
    return CKR_OK;
}

CK_RV Module::generateKeyPair(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
    CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount, CK_OBJECT_HANDLE_PTR publicKey,
    CK_OBJECT_HANDLE_PTR privateKey)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    Session* session = rv == CKR_OK ? initializedSession(handle, rv) : nullptr;
    if (!session)
        return rv;
    if (!mechanism || !publicKey || !privateKey)
        return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_GOSTR3410_KEY_PAIR_GEN)
        return CKR_MECHANISM_INVALID;
    if (!noParameter(*mechanism))
        return CKR_MECHANISM_PARAM_INVALID;
    Object publicObject, privateObject;
    // Both objects must pass checkWrite for this session before either is placed, so a refused
    // pair places nothing.
    if ((rv = makeKeyPair(publicTemplate, publicCount, privateTemplate, privateCount, nullptr, publicObject,
             privateObject))
            != CKR_OK
        || (rv = checkWrite(*session, publicObject)) != CKR_OK
        || (rv = checkWrite(*session, privateObject)) != CKR_OK)
        return rv;
    // The key was made without the store's lock; only placing it takes it.
    CK_OBJECT_HANDLE pair[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
    auto make = [&] {
        CK_RV rv = CKR_OK;
        Session* session = initializedSession(handle, rv);
        return session ? place(slotOf(*session), {&publicObject, &privateObject}, handle, pair) : rv;
    };
    const bool token = publicObject.isToken() || privateObject.isToken();
    if ((rv = token ? commit(make, CKR_DEVICE_ERROR) : make()) != CKR_OK)
        return rv;
    *publicKey = pair[0];
    *privateKey = pair[1];
    return CKR_OK;
}

CK_RV Module::signInit(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    Session* session = rv == CKR_OK ? initializedSession(handle, rv) : nullptr;
    if (!session)
        return rv;
    if (!mechanism)
        return CKR_ARGUMENTS_BAD;
    // A session runs one signing operation at a time, and a second signInit before sign ends the
    // first is refused.
    if (session->signing)
        return CKR_OPERATION_ACTIVE;
    if (mechanism->mechanism == CKM_GOSTR3410) {
        if (!noParameter(*mechanism))
            return CKR_MECHANISM_PARAM_INVALID;
    } else if (mechanism->mechanism == CKM_GOSTR3410_WITH_GOSTR3411) {
        // The hashing mechanism takes either no parameter or exactly the nine-byte CryptoPro OID
        // above; any other bytes, even of the same length, are refused.
        bool cryptoPro = mechanism->pParameter && mechanism->ulParameterLen == sizeof cryptoProHashParams
            && std::memcmp(mechanism->pParameter, cryptoProHashParams, sizeof cryptoProHashParams) == 0;
        if (!noParameter(*mechanism) && !cryptoPro)
            return CKR_MECHANISM_PARAM_INVALID;
    } else {
        return CKR_MECHANISM_INVALID;
    }
    Object* object = accessKey(*session, key, rv);
    if (!object)
        return rv;
    // The key must be a GOST private key whose stored parameter set and value still give a usable
    // curve, and it must allow CKA_SIGN.
    if (!object->isGostKey(CKO_PRIVATE_KEY) || !usableCurve(*object))
        return CKR_KEY_TYPE_INCONSISTENT;
    if (!object->flag(CKA_SIGN))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    session->signing = true;
    session->signMechanism = mechanism->mechanism;
    // Only the handle is kept, not the Object pointer, since sign looks the key up again.
    session->signKey = key;
    return CKR_OK;
}

CK_RV Module::sign(CK_SESSION_HANDLE handle, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
    CK_ULONG_PTR signatureLen)
{
    Lock lock(mutex_);
    // The key as the store has it now: another process may have destroyed it.
    const CK_RV fresh = current();
    CK_RV rv = CKR_OK;
    // The session is looked up before fresh is acted on, so a failed refresh still ends that
    // session's active operation.
    Session* session = initializedSession(handle, rv);
    if (!session)
        return rv;
    if (!session->signing)
        return CKR_OPERATION_NOT_INITIALIZED;
    if (fresh != CKR_OK) {
        session->signing = false;
        return fresh;
    }
    // Any answer but a length (the size query or a buffer too small) ends the operation.
    if (!signatureLen || (!data && dataLen)) {
        session->signing = false;
        return CKR_ARGUMENTS_BAD;
    }
    // The raw mechanism signs a ready 32-byte digest; any other length ends the operation with
    // CKR_DATA_LEN_RANGE.
    if (session->signMechanism == CKM_GOSTR3410 && dataLen != 32) {
        session->signing = false;
        return CKR_DATA_LEN_RANGE;
    }
    // In a size query the operation stays active. When signatureSizeAnswer_ is set, it replaces
    // the true length of 64 once and is then cleared.
    if (!signature) {
        *signatureLen = signatureSizeAnswer_.value_or(signatureLength);
        signatureSizeAnswer_.reset();
        return CKR_OK;
    }
    // A buffer under 64 bytes gets the needed size and keeps the operation active so the caller
    // can retry. Example: a *signatureLen of 32 returns CKR_BUFFER_TOO_SMALL with *signatureLen
    // set to 64.
    if (*signatureLen < signatureLength) {
        *signatureLen = signatureLength;
        return CKR_BUFFER_TOO_SMALL;
    }
    // From here every path ends the operation, including the path where the key was destroyed
    // since signInit.
    session->signing = false;
    Object* key = accessKey(*session, session->signKey, rv);
    if (!key)
        return rv;
    const GostCurve* curve = usableCurve(*key);
    // The hashing mechanism digests data with GOST R 34.11-94, and the raw one signs data as
    // given.
    Bytes digest = session->signMechanism == CKM_GOSTR3410 ? Bytes(data, data + dataLen) : gostr341194(data, dataLen);
    // A curve or digest that fails its check yields an empty result, which becomes
    // CKR_FUNCTION_FAILED below.
    Bytes result = curve && digest.size() == 32 ? curve->sign(*key->find(CKA_VALUE), digest) : Bytes();
    if (result.size() != signatureLength)
        return CKR_FUNCTION_FAILED;
    std::memcpy(signature, result.data(), signatureLength);
    *signatureLen = signatureLength;
    return CKR_OK;
}

CK_RV Module::deriveKey(CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
    CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR key)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    Session* session = rv == CKR_OK ? initializedSession(handle, rv) : nullptr;
    if (!session)
        return rv;
    if (!mechanism || !key)
        return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_GOSTR3410_DERIVE)
        return CKR_MECHANISM_INVALID;
    // The parameter must be a whole CK_GOSTR3410_DERIVE_PARAMS, and it is copied into a local
    // struct before its fields are read.
    if (!mechanism->pParameter || mechanism->ulParameterLen != sizeof(CK_GOSTR3410_DERIVE_PARAMS))
        return CKR_MECHANISM_PARAM_INVALID;
    CK_GOSTR3410_DERIVE_PARAMS params;
    std::memcpy(&params, mechanism->pParameter, sizeof params);
    // Only the CryptoPro diversifying KDF is accepted, with a 64-byte peer public key and an
    // 8-byte UKM.
    if (params.kdf != CKD_CPDIVERSIFY_KDF || !params.pPublicData || params.ulPublicDataLen != 64 || !params.pUKM
        || params.ulUKMLen != 8)
        return CKR_MECHANISM_PARAM_INVALID;
    const Bytes ukm(params.pUKM, params.pUKM + 8);
    if (ukm == Bytes(8, 0))
        return CKR_MECHANISM_PARAM_INVALID; // VKO is undefined for a zero UKM

    Object* base = accessKey(*session, baseKey, rv);
    if (!base)
        return rv;
    // The base key must be a usable GOST private key that allows CKA_DERIVE.
    const GostCurve* curve = base->isGostKey(CKO_PRIVATE_KEY) ? usableCurve(*base) : nullptr;
    if (!curve)
        return CKR_KEY_TYPE_INCONSISTENT;
    if (!base->flag(CKA_DERIVE))
        return CKR_KEY_FUNCTION_NOT_PERMITTED;

    Object derived;
    if ((rv = readTemplate(templ, count, derived)) != CKR_OK
        || (rv = checkKind(derived, CKO_SECRET_KEY, CKK_GOST28147)) != CKR_OK)
        return rv;
    // Class, key type and CKA_LOCAL are forced over the template. applyDefaults then makes the new
    // secret key sensitive and not extractable unless the template said otherwise.
    derived.setNumber(CKA_CLASS, CKO_SECRET_KEY);
    derived.setNumber(CKA_KEY_TYPE, CKK_GOST28147);
    derived.setFlag(CKA_LOCAL, false);
    applyDefaults(derived);
    // The write check runs before any key agreement, so a refused template computes no secret.
    if ((rv = checkWrite(*session, derived)) != CKR_OK)
        return rv;

    Bytes peer(params.pPublicData, params.pPublicData + 64);
    if (!curve->isPublicKey(peer))
        return CKR_MECHANISM_PARAM_INVALID; // the peer's key is not on this key's curve
    Bytes value = cryptoProSessionKey(*curve, *base->find(CKA_VALUE), peer, ukm);
    // A result that is not a 32-byte key gives CKR_FUNCTION_FAILED.
    if (value.size() != 32)
        return CKR_FUNCTION_FAILED;
    derived.attributes[CKA_VALUE] = value;
    // Only the local copy is wiped; CKA_VALUE keeps the key.
    OPENSSL_cleanse(value.data(), value.size());

    CK_OBJECT_HANDLE placed = CK_INVALID_HANDLE;
    auto make = [&] {
        CK_RV rv = CKR_OK;
        Session* session = initializedSession(handle, rv);
        return session ? place(slotOf(*session), {&derived}, handle, &placed) : rv;
    };
    if ((rv = derived.isToken() ? commit(make, CKR_DEVICE_ERROR) : make()) != CKR_OK)
        return rv;
    *key = placed;
    return CKR_OK;
}

} // namespace softtoken

/*
 * Attribute storage and template handling for token objects. An Object holds raw attribute bytes
 * keyed by type, and flag and number decode them; an absent or wrong-sized value reads as false or
 * CK_UNAVAILABLE_INFORMATION. makeObject chains the template steps in order: readTemplate (which
 * runs checkTemplate), a class check, applyDefaults and checkKeyValues. readAttributes answers
 * queries while withholding sensitive values.
 */
#include "object.h"

#include "gost_curve.h"

#include <cstring>

namespace softtoken {
namespace {

// These are the boolean attributes, and checkTemplate requires each to be exactly one CK_BBOOL
// wide.
bool isFlagAttribute(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_TOKEN: case CKA_PRIVATE: case CKA_MODIFIABLE: case CKA_SENSITIVE: case CKA_EXTRACTABLE:
    case CKA_DERIVE: case CKA_SIGN: case CKA_VERIFY: case CKA_ENCRYPT: case CKA_DECRYPT: case CKA_WRAP:
    case CKA_UNWRAP: case CKA_LOCAL: case CKA_ALWAYS_SENSITIVE: case CKA_NEVER_EXTRACTABLE: case CKA_TRUSTED:
    case CKA_ALWAYS_AUTHENTICATE:
        return true;
    default:
        return false;
    }
}

// These attributes are stored as a CK_ULONG, and checkTemplate requires that exact width.
bool isNumberAttribute(CK_ATTRIBUTE_TYPE type)
{
    return type == CKA_CLASS || type == CKA_KEY_TYPE || type == CKA_CERTIFICATE_TYPE;
}

void setDefaultFlag(Object& object, CK_ATTRIBUTE_TYPE type, bool value)
{
    // Only an absent attribute gets the default, so a template value always wins.
    if (!object.find(type))
        object.setFlag(type, value);
}

} // namespace

const Bytes* Object::find(CK_ATTRIBUTE_TYPE type) const
{
    auto found = attributes.find(type);
    // Returns null for an absent attribute; an empty value still gives a non-null pointer.
    return found == attributes.end() ? nullptr : &found->second;
}

bool Object::flag(CK_ATTRIBUTE_TYPE type) const
{
    const Bytes* value = find(type);
    // True only for a one-byte value that is not CK_FALSE; an absent or wrong-sized value reads as
    // false.
    return value && value->size() == 1 && (*value)[0] != CK_FALSE;
}

CK_ULONG Object::number(CK_ATTRIBUTE_TYPE type) const
{
    const Bytes* value = find(type);
    // An absent value, or one not exactly sizeof(CK_ULONG) bytes, reads as
    // CK_UNAVAILABLE_INFORMATION. The bytes are read in native layout, matching setNumber.
    CK_ULONG n = CK_UNAVAILABLE_INFORMATION;
    if (value && value->size() == sizeof n)
        std::memcpy(&n, value->data(), sizeof n);
    return n;
}

void Object::setFlag(CK_ATTRIBUTE_TYPE type, bool value)
{
    attributes[type] = Bytes{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)};
}

void Object::setNumber(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    // Uses native layout, sizeof(CK_ULONG) bytes, so that number() reads it back.
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    attributes[type] = bytes;
}

bool Object::isGostKey(CK_OBJECT_CLASS keyClass) const
{
    return objectClass() == keyClass && number(CKA_KEY_TYPE) == CKK_GOSTR3410;
}

bool Object::isSensitive(CK_ATTRIBUTE_TYPE type) const
{
    // Only CKA_VALUE is ever withheld.
    if (type != CKA_VALUE)
        return false;
    if (objectClass() == CKO_PRIVATE_KEY)
        return true; // private keys never leave the token
    if (objectClass() == CKO_SECRET_KEY)
        return flag(CKA_SENSITIVE) || !flag(CKA_EXTRACTABLE);
    return false;
}

bool Object::matches(const CK_ATTRIBUTE* templ, CK_ULONG count) const
{
    for (CK_ULONG i = 0; i < count; ++i) {
        const Bytes* value = find(templ[i].type);
        // Each template attribute must be present with the same length and bytes. An empty
        // template matches every object, and a zero-length template value matches only a
        // zero-length attribute.
        if (!value || value->size() != templ[i].ulValueLen)
            return false;
        if (templ[i].ulValueLen && std::memcmp(value->data(), templ[i].pValue, templ[i].ulValueLen) != 0)
            return false;
    }
    return true;
}

CK_RV checkTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count)
{
    // A null template is allowed only with count 0, and each entry needs a value pointer unless
    // its length is 0.
    if (!templ && count)
        return CKR_ARGUMENTS_BAD;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = templ[i];
        bool badFlag = isFlagAttribute(a.type) && a.ulValueLen != sizeof(CK_BBOOL);
        bool badNumber = isNumberAttribute(a.type) && a.ulValueLen != sizeof(CK_ULONG);
        if ((!a.pValue && a.ulValueLen) || badFlag || badNumber)
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV readTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count, Object& object)
{
    CK_RV rv = checkTemplate(templ, count);
    if (rv != CKR_OK)
        return rv;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = templ[i];
        const unsigned char* value = static_cast<const unsigned char*>(a.pValue);
        // A type given twice keeps its last value, and a null value with length 0 stores an empty
        // attribute.
        object.attributes[a.type] = value ? Bytes(value, value + a.ulValueLen) : Bytes();
    }
    return CKR_OK;
}

void applyDefaults(Object& object)
{
    CK_OBJECT_CLASS objectClass = object.objectClass();
    bool isKey = objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY || objectClass == CKO_PUBLIC_KEY;
    bool isSecret = objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
    // Every object defaults to a modifiable session object, and private and secret keys default to
    // CKA_PRIVATE true.
    setDefaultFlag(object, CKA_TOKEN, false);
    setDefaultFlag(object, CKA_PRIVATE, isSecret);
    setDefaultFlag(object, CKA_MODIFIABLE, true);
    if (!object.find(CKA_LABEL))
        object.attributes[CKA_LABEL] = Bytes();
    if (isKey || objectClass == CKO_CERTIFICATE) {
        if (!object.find(CKA_ID))
            object.attributes[CKA_ID] = Bytes();
    }
    if (isKey) {
        // GOST keys here sign, verify and derive; they never encrypt or wrap.
        for (CK_ATTRIBUTE_TYPE usage : {CKA_DERIVE, CKA_LOCAL, CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP})
            setDefaultFlag(object, usage, false);
    }
    if (objectClass == CKO_PUBLIC_KEY)
        setDefaultFlag(object, CKA_VERIFY, true);
    if (objectClass == CKO_PRIVATE_KEY) {
        setDefaultFlag(object, CKA_SIGN, true);
        setDefaultFlag(object, CKA_ALWAYS_AUTHENTICATE, false);
    }
    if (isSecret) {
        setDefaultFlag(object, CKA_SENSITIVE, true);
        setDefaultFlag(object, CKA_EXTRACTABLE, false);
        // These must come after the CKA_SENSITIVE and CKA_EXTRACTABLE defaults above, since those
        // are read back here. Example: a template with CKA_SENSITIVE false gives
        // CKA_ALWAYS_SENSITIVE false, and one without it gives true.
        setDefaultFlag(object, CKA_ALWAYS_SENSITIVE, object.flag(CKA_SENSITIVE));
        setDefaultFlag(object, CKA_NEVER_EXTRACTABLE, !object.flag(CKA_EXTRACTABLE));
    }
}

CK_RV checkKeyValues(const Object& object)
{
    CK_OBJECT_CLASS objectClass = object.objectClass();
    // A GOST 28147 secret key needs a 32-byte value. Other secret keys and objects that are not
    // keys are not checked.
    if (objectClass == CKO_SECRET_KEY && object.number(CKA_KEY_TYPE) == CKK_GOST28147) {
        const Bytes* value = object.find(CKA_VALUE);
        if (!value)
            return CKR_TEMPLATE_INCOMPLETE;
        return value->size() == 32 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    if (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY)
        return CKR_OK;
    if (!object.find(CKA_KEY_TYPE))
        return CKR_TEMPLATE_INCOMPLETE;
    if (object.number(CKA_KEY_TYPE) != CKK_GOSTR3410)
        return CKR_ATTRIBUTE_VALUE_INVALID; // this token holds GOST keys only
    const Bytes* params = object.find(CKA_GOSTR3410_PARAMS);
    const Bytes* value = object.find(CKA_VALUE);
    // A public or private key must name a known GOST parameter set and carry a value that is valid
    // as that kind of key on its curve.
    if (!params || !value)
        return CKR_TEMPLATE_INCOMPLETE;
    const GostCurve* curve = GostCurve::byParams(*params);
    if (!curve)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    bool valid = objectClass == CKO_PUBLIC_KEY ? curve->isPublicKey(*value) : curve->isPrivateKey(*value);
    return valid ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV makeObject(const CK_ATTRIBUTE* templ, CK_ULONG count, Object& object)
{
    CK_RV rv = readTemplate(templ, count, object);
    if (rv != CKR_OK)
        return rv;
    // CKA_CLASS is the one attribute a template must give, since the defaults depend on it.
    if (!object.find(CKA_CLASS))
        return CKR_TEMPLATE_INCOMPLETE;
    applyDefaults(object);
    return checkKeyValues(object);
}

CK_RV readAttributes(const Object& object, CK_ATTRIBUTE* templ, CK_ULONG count)
{
    if (!templ && count)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    // Every entry is filled even after an error, and rv keeps the last error seen. Example: asking
    // a private key for CKA_VALUE and CKA_LABEL fills in the label, marks the value unavailable
    // and returns CKR_ATTRIBUTE_SENSITIVE.
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& a = templ[i];
        const Bytes* value = object.find(a.type);
        if (object.isSensitive(a.type)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_SENSITIVE;
        } else if (!value) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (!a.pValue) {
            a.ulValueLen = value->size();
        } else if (a.ulValueLen >= value->size()) {
            if (!value->empty())
                std::memcpy(a.pValue, value->data(), value->size());
            a.ulValueLen = value->size();
        } else {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        }
    }
    return rv;
}

} // namespace softtoken

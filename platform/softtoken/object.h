#pragma once

#include "bytes.h"

#include <p11-kit/pkcs11.h>

#include <map>

namespace softtoken {

// One PKCS#11 object: its handle and its attributes as raw bytes.
class Object {
public:
    CK_OBJECT_HANDLE handle = 0;
    // The session that made a session object; 0 for token objects and for
    // session objects made through the control interface.
    CK_SESSION_HANDLE owner = 0;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;

    const Bytes* find(CK_ATTRIBUTE_TYPE type) const;
    bool flag(CK_ATTRIBUTE_TYPE type) const;
    CK_ULONG number(CK_ATTRIBUTE_TYPE type) const;
    void setFlag(CK_ATTRIBUTE_TYPE type, bool value);
    void setNumber(CK_ATTRIBUTE_TYPE type, CK_ULONG value);

    CK_OBJECT_CLASS objectClass() const { return number(CKA_CLASS); }
    bool isToken() const { return flag(CKA_TOKEN); }
    bool isPrivate() const { return flag(CKA_PRIVATE); }
    bool isGostKey(CK_OBJECT_CLASS keyClass) const;
    // True when the value of this attribute must not leave the token.
    bool isSensitive(CK_ATTRIBUTE_TYPE type) const;
    // Every attribute of the template is present with the same value.
    bool matches(const CK_ATTRIBUTE* templ, CK_ULONG count) const;
};

// The form of a caller's template: no null array or value with a length, and
// CK_BBOOL and CK_ULONG attributes of their own size.
CK_RV checkTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count);
// Take a caller's template into an object's attributes, checking the form of
// the values; then fill in the defaults of the object's class (CKA_PRIVATE
// false for public keys, certificates and data, true for private and secret
// keys; private and secret keys sensitive and not extractable).
CK_RV readTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count, Object& object);
void applyDefaults(Object& object);
// Checks a GOST key or secret key made from a template (C_CreateObject).
CK_RV checkKeyValues(const Object& object);
// An object made from a caller's template: its class stated, the defaults
// filled in and its key values checked.
CK_RV makeObject(const CK_ATTRIBUTE* templ, CK_ULONG count, Object& object);

// C_GetAttributeValue on one object, with the standard's size protocol.
CK_RV readAttributes(const Object& object, CK_ATTRIBUTE* templ, CK_ULONG count);

} // namespace softtoken

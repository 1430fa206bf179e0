#pragma once

#include "bytes.h"
#include "object.h"

#include <p11-kit/pkcs11.h>

#include <vector>

namespace softtoken {

// A user PIN kept as a salted PBKDF2 hash, never in the clear.
class PinHash {
public:
    static PinHash make(const unsigned char* pin, CK_ULONG length);
    bool matches(const unsigned char* pin, CK_ULONG length) const;

    Bytes salt;
    Bytes hash;
};

// One slot and the token in it. The token's description and token objects
// are what the store keeps; the login and the session objects live only in
// the running module.
struct Slot {
    CK_SLOT_ID id = 0;
    bool tokenPresent = true;
    Bytes label;        // 32 bytes, blank padded
    Bytes serialNumber; // 16 bytes
    CK_FLAGS flags = 0; // CKF_PROTECTED_AUTHENTICATION_PATH, CKF_USER_PIN_TO_BE_CHANGED
    PinHash userPin;
    std::vector<Object> objects; // token objects, in creation order

    bool loggedIn = false;
    std::vector<Object> sessionObjects;

    // A slot holding the default token of a new store.
    static Slot withDefaultToken(CK_SLOT_ID id);
    static Bytes paddedLabel(const char* label);
};

// Token objects take their handles from the store's counter, below this
// one; session objects from a counter of the running process, from this one
// on. The two never meet, so a process's session object never gets the
// handle of a token object that another process makes.
const CK_OBJECT_HANDLE firstSessionObjectHandle = (~CK_OBJECT_HANDLE(0) >> 1) + 1;

// Everything the store holds.
struct Device {
    std::vector<Slot> slots;
    // The next token object's handle; firstSessionObjectHandle when the
    // token objects have used up their handles.
    CK_OBJECT_HANDLE nextHandle = 1;

    static Device withSlots(CK_ULONG count);
    Slot* slot(CK_SLOT_ID id);
};

} // namespace softtoken

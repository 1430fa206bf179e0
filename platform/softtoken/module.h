#pragma once

#include "session.h"
#include "slot.h"

#include <p11-kit/pkcs11.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace softtoken {

// The software token's whole state behind one lock: the slots and tokens of
// the store, the sessions, the login, the slot events. Each operation is one
// PKCS#11 function with the standard's return values; the control interface
// works on the same state.
class Module {
public:
    static Module& instance();

    // PKCS#11 (module.cpp)
    CK_RV initialize(CK_VOID_PTR initArgs);
    CK_RV finalize(CK_VOID_PTR reserved);
    CK_RV getInfo(CK_INFO_PTR info);
    CK_RV getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR count);
    CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info);
    CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info);
    CK_RV waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved);
    CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_SESSION_HANDLE_PTR session);
    CK_RV closeSession(CK_SESSION_HANDLE session);
    CK_RV closeAllSessions(CK_SLOT_ID slot);
    CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen);
    CK_RV logout(CK_SESSION_HANDLE session);

    // PKCS#11 objects (module_objects.cpp)
    CK_RV createObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR object);
    CK_RV destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
    CK_RV getAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
        CK_ULONG count);
    CK_RV findObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count);
    CK_RV findObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount,
        CK_ULONG_PTR count);
    CK_RV findObjectsFinal(CK_SESSION_HANDLE session);

    // PKCS#11 mechanisms (module_mechanisms.cpp)
    CK_RV getMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count);
    CK_RV getMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
    CK_RV generateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
        CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
        CK_OBJECT_HANDLE_PTR publicKey, CK_OBJECT_HANDLE_PTR privateKey);
    CK_RV signInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
    CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
        CK_ULONG_PTR signatureLen);
    CK_RV deriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
        CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR key);

    // The control interface (module_control.cpp)
    CK_RV reset(CK_ULONG slotCount);
    CK_RV setTokenPresent(CK_SLOT_ID slot, bool present);
    CK_RV setTokenLabel(CK_SLOT_ID slot, const char* label);
    CK_RV setSerialNumber(CK_SLOT_ID slot, const unsigned char* serialNumber);
    CK_RV setTokenFlags(CK_SLOT_ID slot, CK_FLAGS flags);
    CK_RV setUserPin(CK_SLOT_ID slot, const unsigned char* pin, CK_ULONG pinLen);
    CK_RV addObject(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* object);
    CK_RV addKeyPair(CK_SLOT_ID slot, const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
        const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, const unsigned char* privateKey,
        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKeyObject);
    CK_RV readObject(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG count);
    CK_RV listObjects(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* objects,
        CK_ULONG maxCount, CK_ULONG* found);
    CK_RV answerSignatureSize(CK_ULONG size);
    CK_RV killBeforeStoreRename();
    bool initialized();
    CK_ULONG sessionCount(CK_SLOT_ID slot);
    bool loggedIn(CK_SLOT_ID slot);

private:
    using Lock = std::unique_lock<std::mutex>;

    Module() = default;

    // Lookups under the lock. The CK_RV is what the caller answers when the
    // result is null.
    Session* initializedSession(CK_SESSION_HANDLE handle, CK_RV& rv);
    Slot* findSlot(CK_SLOT_ID id, CK_RV& rv);
    Slot* initializedSlot(CK_SLOT_ID id, CK_RV& rv);
    // An initialized module's slot that has its token.
    Slot* presentSlot(CK_SLOT_ID id, CK_RV& rv);
    // For the control interface, which works without C_Initialize.
    Slot* loadedSlot(CK_SLOT_ID id, CK_RV& rv);
    Slot& slotOf(const Session& session);
    Object* findObject(Slot& slot, CK_OBJECT_HANDLE handle);
    // The object as the session may see it: private objects need a login.
    Object* accessObject(const Session& session, CK_OBJECT_HANDLE handle, CK_RV& rv);
    // The same for a key the call names: an unknown one is a bad key handle.
    Object* accessKey(const Session& session, CK_OBJECT_HANDLE handle, CK_RV& rv);
    // May this session make (or destroy) this object?
    CK_RV checkWrite(const Session& session, const Object& object);

    // Give the object a handle and put it on its token or among the session
    // objects; token objects are written to the store, and on failure the
    // device is restored from the copy.
    CK_OBJECT_HANDLE place(Slot& slot, Object object, CK_SESSION_HANDLE owner);
    CK_RV persist(const Device& before, CK_RV failure);
    // Change a slot of the store and write it, or leave it as it was.
    CK_RV changeSlot(CK_SLOT_ID id, const std::function<void(Slot&)>& change);
    CK_RV loadIfNeeded();
    void closeSessions(Slot& slot);
    void endSession(std::map<CK_SESSION_HANDLE, Session>::iterator session);
    void raiseSlotEvent(CK_SLOT_ID slot);

    // Both key objects of a GOST pair from the callers' templates.
    CK_RV makeKeyPair(const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount, const CK_ATTRIBUTE* privateTemplate,
        CK_ULONG privateCount, const unsigned char* privateKey, Object& publicObject, Object& privateObject);

    std::mutex mutex_;
    std::condition_variable slotEvent_;
    bool initialized_ = false;
    bool loaded_ = false;
    unsigned long generation_ = 0; // counts finalizations, to end waits
    Device device_;
    std::map<CK_SESSION_HANDLE, Session> sessions_;
    CK_SESSION_HANDLE nextSession_ = 1;
    std::deque<CK_SLOT_ID> slotEvents_;
    std::optional<CK_ULONG> signatureSizeAnswer_; // for the next size query only
    bool killBeforeStoreRename_ = false;          // test hook for the next store write
};

} // namespace softtoken

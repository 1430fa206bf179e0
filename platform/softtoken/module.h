#pragma once

#include "session.h"
#include "slot.h"
#include "store.h"

#include <p11-kit/pkcs11.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>

namespace softtoken {

// The software token's whole state behind one lock: the slots and tokens of
// the store, the sessions, the login, the slot events. Each operation is one
// PKCS#11 function with the standard's return values; the control interface
// works on the same state.
//
// The store is shared with every other process that loads the module, so an
// operation that looks at a token first brings the device up to the store as
// it is on disk (refresh), and a change to token objects or tokens is a
// read-modify-write of the store under the lock between processes (commit).
// What lives only in this process stays across those reads: the sessions
// with their searches and signing operations, the logins and the session
// objects. Token objects keep the handles the store gives them.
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
    CK_RV overreportFoundObjects();
    // What C_FindObjects reports when it handed back `found` handles of the
    // maxCount asked for: found, or maxCount + 1 once after
    // overreportFoundObjects.
    CK_ULONG reportedFoundCount(CK_ULONG found, CK_ULONG maxCount);
    CK_RV killBeforeStoreRename();
    bool initialized();
    CK_ULONG sessionCount(CK_SLOT_ID slot);
    bool loggedIn(CK_SLOT_ID slot);

private:
    using Lock = std::unique_lock<std::mutex>;

    Module() = default;

    // An initialized module, up to the store on disk: CKR_OK, else what the
    // caller answers.
    CK_RV current();
    // Brings the device up to the store on disk; CKR_GENERAL_ERROR, with the
    // reason on standard error, when the store cannot be read.
    CK_RV refresh();
    // The same for the store at path: false when it cannot be read.
    bool catchUp(const std::string& path);
    // Takes a device just read from the store. Logins and session objects stay
    // with the slots whose token is still there; the sessions of a token that
    // another process pulled (or whose slot went) close, as when it is pulled
    // here; a token that came or went raises a slot event.
    void adopt(Device fresh);
    // Runs change on the store as it is on disk, under the lock between
    // processes, and writes the result when change answers CKR_OK. Anything
    // else, or a store that cannot be written, leaves the device as the store
    // has it. writeFailure is the answer when the store cannot be locked, read
    // or written; a store that is full answers CKR_DEVICE_MEMORY.
    CK_RV commit(const std::function<CK_RV()>& change, CK_RV writeFailure);

    // Lookups under the lock. The CK_RV is what the caller answers when the
    // result is null. A refresh or a commit may end sessions and replace the
    // device: look up again after one.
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

    // Give the objects handles, all or none (CKR_DEVICE_MEMORY when they have
    // run out), and put them on their token or among the session objects.
    // Token objects take their handles from the store's counter (so a commit
    // must be under way), session objects from this process's.
    CK_RV place(Slot& slot, std::initializer_list<Object*> objects, CK_SESSION_HANDLE owner, CK_OBJECT_HANDLE* handles);
    // Change a slot of the store and write it, or leave it as it was.
    CK_RV changeSlot(CK_SLOT_ID id, const std::function<void(Slot&)>& change);
    void closeSessions(Slot& slot);
    void endSession(std::map<CK_SESSION_HANDLE, Session>::iterator session);
    void raiseSlotEvent(CK_SLOT_ID slot);

    // Both key objects of a GOST pair from the callers' templates.
    CK_RV makeKeyPair(const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount, const CK_ATTRIBUTE* privateTemplate,
        CK_ULONG privateCount, const unsigned char* privateKey, Object& publicObject, Object& privateObject);

    std::mutex mutex_;
    std::condition_variable slotEvent_;
    bool initialized_ = false;
    unsigned long generation_ = 0; // counts finalizations, to end waits
    Store store_;
    Device device_; // as the store was at the last refresh or commit, with this process's logins and session objects
    CK_OBJECT_HANDLE nextSessionObject_ = firstSessionObjectHandle;
    std::map<CK_SESSION_HANDLE, Session> sessions_;
    CK_SESSION_HANDLE nextSession_ = 1;
    std::deque<CK_SLOT_ID> slotEvents_;
    std::optional<CK_ULONG> signatureSizeAnswer_; // for the next size query only
    bool overreportFoundObjects_ = false;         // for the next search result only
    bool killBeforeStoreRename_ = false;          // test hook for the next store write
};

} // namespace softtoken

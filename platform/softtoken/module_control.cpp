/*
 * Control entry points that reshape the emulated device from outside the PKCS#11 call path. They
 * reset slots, set token presence, labels, serials, flags and PINs, add objects or key pairs
 * directly, and read back objects, counts and login state. Each method either takes mutex_ itself
 * or hands on to changeSlot, which does. Changes meant for the store run inside commit through a
 * lambda that finds the slot again by id, while session objects are placed directly. The one-shot
 * answers set here are cleared on first use: signatureSizeAnswer_ by sign's size query and
 * overreportFoundObjects_ by reportedFoundCount.
 */
#include "module.h"

#include "softtoken_control.h"
#include "store.h"

#include <algorithm>
#include <cstring>

namespace softtoken {

// Replaces the whole device with slotCount fresh slots and drops every session, pending slot event
// and one-shot answer before writing to the store. Returns CKR_OK only when the store lock is held
// and the write succeeds; otherwise it returns CKR_GENERAL_ERROR, with the in-memory device
// already replaced.
CK_RV Module::reset(CK_ULONG slotCount)
{
    Lock lock(mutex_);
    device_ = Device::withSlots(slotCount);
    sessions_.clear();
    slotEvents_.clear();
    signatureSizeAnswer_.reset();
    overreportFoundObjects_ = false;
    killBeforeStoreRename_ = false;
    // Written over whatever the store holds, a corrupt one too: no read first.
    StoreLock storeLock(storePath());
    if (storeLock.held() && store_.write(storeLock, device_) == CKR_OK)
        return CKR_OK;
    store_.forget(); // the next look at the token reads what the store still holds
    return CKR_GENERAL_ERROR;
}

CK_RV Module::answerSignatureSize(CK_ULONG size)
{
    Lock lock(mutex_);
    signatureSizeAnswer_ = size;
    return CKR_OK;
}

CK_RV Module::overreportFoundObjects()
{
    Lock lock(mutex_);
    overreportFoundObjects_ = true;
    return CKR_OK;
}

// Gives the count to report for a search: found as is, unless overreportFoundObjects was called
// since, in which case it answers maxCount + 1 once and clears the flag. Example: found 3 and
// maxCount 10 with the flag set give 11, and the next call gives 3.
CK_ULONG Module::reportedFoundCount(CK_ULONG found, CK_ULONG maxCount)
{
    Lock lock(mutex_);
    if (!overreportFoundObjects_)
        return found;
    overreportFoundObjects_ = false;
    return maxCount + 1;
}

CK_RV Module::killBeforeStoreRename()
{
    Lock lock(mutex_);
    killBeforeStoreRename_ = true;
    return CKR_OK;
}

CK_RV Module::setTokenPresent(CK_SLOT_ID id, bool present)
{
    Lock lock(mutex_);
    CK_RV rv = CKR_OK;
    Slot* slot = loadedSlot(id, rv);
    if (!slot)
        return rv;
    // A token already in the asked state is left alone, with no store write and no slot event.
    if (slot->tokenPresent == present)
        return CKR_OK;
    // The store write comes first; sessions, login and session objects are touched only once it
    // returns CKR_OK.
    rv = commit([&] {
        CK_RV rv = CKR_OK;
        Slot* slot = findSlot(id, rv);
        if (slot)
            slot->tokenPresent = present;
        return rv;
    }, CKR_GENERAL_ERROR);
    if (rv != CKR_OK)
        return rv;
    // A pulled token loses its sessions, its login and its session objects.
    slot = device_.slot(id);
    if (!present) {
        closeSessions(*slot);
        slot->loggedIn = false;
        slot->sessionObjects.clear();
    }
    // An event is raised for insertion as well as removal.
    raiseSlotEvent(id);
    return CKR_OK;
}

// Runs change on slot id inside commit, so the edit lands in the store; for an unknown slot,
// change is not called and findSlot's error is returned.
CK_RV Module::changeSlot(CK_SLOT_ID id, const std::function<void(Slot&)>& change)
{
    Lock lock(mutex_);
    return commit([&] {
        CK_RV rv = CKR_OK;
        Slot* slot = findSlot(id, rv);
        if (slot)
            change(*slot);
        return rv;
    }, CKR_GENERAL_ERROR);
}

CK_RV Module::setTokenLabel(CK_SLOT_ID id, const char* label)
{
    // A null label, or one longer than 32 bytes, is refused before any lock; Slot::paddedLabel
    // pads a shorter one, so 5 bytes pass and 33 do not.
    if (!label || std::strlen(label) > 32)
        return CKR_ARGUMENTS_BAD;
    return changeSlot(id, [&](Slot& slot) { slot.label = Slot::paddedLabel(label); });
}

CK_RV Module::setSerialNumber(CK_SLOT_ID id, const unsigned char* serialNumber)
{
    if (!serialNumber)
        return CKR_ARGUMENTS_BAD;
    // Exactly 16 bytes are read from serialNumber, so the caller must supply at least that many.
    return changeSlot(id, [&](Slot& slot) { slot.serialNumber.assign(serialNumber, serialNumber + 16); });
}

CK_RV Module::setTokenFlags(CK_SLOT_ID id, CK_FLAGS flags)
{
    // Only the protected-path and PIN-to-be-changed bits may be set, and any other bit is refused.
    // The new flags replace the old ones, so 0 clears both.
    if (flags & ~(CKF_PROTECTED_AUTHENTICATION_PATH | CKF_USER_PIN_TO_BE_CHANGED))
        return CKR_ARGUMENTS_BAD;
    return changeSlot(id, [&](Slot& slot) { slot.flags = flags; });
}

CK_RV Module::setUserPin(CK_SLOT_ID id, const unsigned char* pin, CK_ULONG pinLen)
{
    // A null pin is accepted only with pinLen 0; the slot keeps what PinHash::make returns.
    if (!pin && pinLen)
        return CKR_ARGUMENTS_BAD;
    return changeSlot(id, [&](Slot& slot) { slot.userPin = PinHash::make(pin, pinLen); });
}

// Builds an object from a template outside any session and places it in slot id. A token object
// goes through commit so it reaches the store, and a session object is placed directly. *object is
// written only on success.
CK_RV Module::addObject(CK_SLOT_ID id, const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* object)
{
    if (!object)
        return CKR_ARGUMENTS_BAD;
    Lock lock(mutex_);
    CK_RV rv = CKR_OK;
    if (!loadedSlot(id, rv))
        return rv;
    Object created;
    if ((rv = makeObject(templ, count, created)) != CKR_OK)
        return rv;
    CK_OBJECT_HANDLE placed = CK_INVALID_HANDLE;
    auto make = [&] {
        CK_RV rv = CKR_OK;
        Slot* slot = findSlot(id, rv);
        return slot ? place(*slot, {&created}, 0, &placed) : rv;
    };
    if ((rv = created.isToken() ? commit(make, CKR_GENERAL_ERROR) : make()) != CKR_OK)
        return rv;
    *object = placed;
    return CKR_OK;
}

// Works like addObject for a pair. makeKeyPair takes privateKey as 32 bytes, or null to generate
// one, and both objects are placed together, through commit if either is a token object.
CK_RV Module::addKeyPair(CK_SLOT_ID id, const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
    const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, const unsigned char* privateKey,
    CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKeyObject)
{
    if (!publicKey || !privateKeyObject)
        return CKR_ARGUMENTS_BAD;
    Lock lock(mutex_);
    CK_RV rv = CKR_OK;
    if (!loadedSlot(id, rv))
        return rv;
    Object publicObject, privateObject;
    rv = makeKeyPair(publicTemplate, publicCount, privateTemplate, privateCount, privateKey, publicObject,
        privateObject);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_HANDLE pair[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
    auto make = [&] {
        CK_RV rv = CKR_OK;
        Slot* slot = findSlot(id, rv);
        return slot ? place(*slot, {&publicObject, &privateObject}, 0, pair) : rv;
    };
    const bool token = publicObject.isToken() || privateObject.isToken();
    if ((rv = token ? commit(make, CKR_GENERAL_ERROR) : make()) != CKR_OK)
        return rv;
    *publicKey = pair[0];
    *privateKeyObject = pair[1];
    return CKR_OK;
}

// Refreshes first, then searches every slot for handle; the first slot holding it answers, with no
// session or login check.
CK_RV Module::readObject(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* templ, CK_ULONG count)
{
    Lock lock(mutex_);
    CK_RV rv = refresh();
    if (rv != CKR_OK)
        return rv;
    for (Slot& slot : device_.slots)
        if (Object* object = findObject(slot, handle))
            return readAttributes(*object, templ, count);
    return CKR_OBJECT_HANDLE_INVALID;
}

CK_RV Module::listObjects(CK_SLOT_ID id, const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* objects,
    CK_ULONG maxCount, CK_ULONG* found)
{
    // A null objects is allowed only with maxCount 0, which asks just for the count.
    if (!found || (!objects && maxCount))
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = checkTemplate(templ, count);
    if (rv != CKR_OK)
        return rv;
    Lock lock(mutex_);
    Slot* slot = loadedSlot(id, rv);
    if (!slot)
        return rv;
    std::vector<CK_OBJECT_HANDLE> matches;
    for (auto* list : {&slot->objects, &slot->sessionObjects})
        for (const Object& object : *list)
            if (object.matches(templ, count))
                matches.push_back(object.handle);
    // Handles are sorted ascending, and *found counts every match, not just those copied. Example:
    // 5 matches with maxCount 2 copy the two lowest handles and set *found to 5. Private objects
    // are included whatever the login state.
    std::sort(matches.begin(), matches.end());
    for (CK_ULONG i = 0; i < maxCount && i < matches.size(); ++i)
        objects[i] = matches[i];
    *found = matches.size();
    return CKR_OK;
}

bool Module::initialized()
{
    Lock lock(mutex_);
    return initialized_;
}

CK_ULONG Module::sessionCount(CK_SLOT_ID slot)
{
    Lock lock(mutex_);
    CK_ULONG n = 0;
    for (const auto& entry : sessions_)
        if (slot == QXST_ALL_SLOTS || entry.second.slot == slot)
            ++n;
    return n;
}

bool Module::loggedIn(CK_SLOT_ID id)
{
    Lock lock(mutex_);
    Slot* slot = device_.slot(id);
    // An unknown slot reads as not logged in.
    return slot && slot->loggedIn;
}

} // namespace softtoken

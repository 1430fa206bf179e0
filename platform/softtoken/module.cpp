/*
 * Implements Module's general PKCS#11 calls (initialization, info queries, slot events, sessions
 * and login) and the private helpers that the object, mechanism and control code share. Each
 * public method first takes mutex_; most then call current(), which uses catchUp and adopt to
 * bring device_ up to the store on disk before slots or sessions are looked up. adopt carries this
 * process's logins and session objects over to the freshly read device and turns tokens that came
 * or went into slot events. commit wraps a change in the store lock between processes and rolls
 * device_ back when the change or the write fails.
 */
#include "module.h"

#include "store.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace softtoken {
namespace {

const CK_VERSION moduleVersion = {1, 0};
const char* const manufacturer = "QX software token";

// Blank-padded PKCS#11 text field.
template <size_t N> void setText(unsigned char (&field)[N], const char* text)
{
    // The field is blank-filled and the text copied without its terminator; a text longer than N
    // is cut, e.g. a 40-character text in a 32-byte field keeps its first 32 characters.
    std::memset(field, ' ', N);
    std::memcpy(field, text, std::min(N, std::strlen(text)));
}

bool isEmptyOrAllSet(const CK_C_INITIALIZE_ARGS& args, bool& allSet)
{
    // Counts the supplied mutex callbacks: none or all four is valid, one to three is
    // CKR_ARGUMENTS_BAD, and allSet reports the all-four case.
    int set = (args.CreateMutex != nullptr) + (args.DestroyMutex != nullptr) + (args.LockMutex != nullptr)
        + (args.UnlockMutex != nullptr);
    allSet = set == 4;
    return set == 0 || set == 4;
}

} // namespace

Module& Module::instance()
{
    static Module module;
    return module;
}

CK_RV Module::initialize(CK_VOID_PTR initArgs)
{
    // A null argument is accepted and skips these checks; the arguments are validated before the
    // lock is taken.
    if (initArgs) {
        const CK_C_INITIALIZE_ARGS& args = *static_cast<CK_C_INITIALIZE_ARGS*>(initArgs);
        bool allSet = false;
        if (args.pReserved || !isEmptyOrAllSet(args, allSet))
            return CKR_ARGUMENTS_BAD;
        // Only the operating system's locks are used here.
        if (allSet && !(args.flags & CKF_OS_LOCKING_OK))
            return CKR_CANT_LOCK;
    }
    Lock lock(mutex_);
    if (initialized_)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    // The store is the token's memory: read it afresh, never start empty
    // over a store that cannot be read.
    store_.forget();
    // Read into a local device, so a failed read leaves device_ untouched; only Read::changed is
    // accepted, and unchanged or failed answers CKR_GENERAL_ERROR with the module still
    // uninitialized.
    Device device;
    if (store_.read(storePath(), device) != Store::Read::changed)
        return CKR_GENERAL_ERROR;
    device_ = std::move(device);
    // Drops any sessions and queued events left in this process by an earlier initialization.
    sessions_.clear();
    slotEvents_.clear();
    initialized_ = true;
    return CKR_OK;
}

CK_RV Module::finalize(CK_VOID_PTR reserved)
{
    if (reserved)
        return CKR_ARGUMENTS_BAD;
    Lock lock(mutex_);
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    // Token state stays in device_; only what lives in this process goes: sessions, logins and
    // session objects.
    sessions_.clear();
    for (Slot& slot : device_.slots) {
        slot.loggedIn = false;
        slot.sessionObjects.clear();
    }
    slotEvents_.clear();
    initialized_ = false;
    // The new generation makes every waitForSlotEvent that is blocked, once woken, return
    // CKR_CRYPTOKI_NOT_INITIALIZED.
    ++generation_;
    slotEvent_.notify_all();
    return CKR_OK;
}

CK_RV Module::getInfo(CK_INFO_PTR info)
{
    Lock lock(mutex_);
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    info->cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    setText(info->manufacturerID, manufacturer);
    setText(info->libraryDescription, "QX software token with GOST keys");
    info->libraryVersion = moduleVersion;
    return CKR_OK;
}

CK_RV Module::getSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR count)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    if (rv != CKR_OK)
        return rv;
    if (!count)
        return CKR_ARGUMENTS_BAD;
    // The IDs are collected once, so the count reported and the IDs copied come from the same
    // refreshed device.
    std::vector<CK_SLOT_ID> ids;
    for (const Slot& slot : device_.slots)
        if (!tokenPresent || slot.tokenPresent)
            ids.push_back(slot.id);
    // A null list is the size query of the two-call pattern.
    if (!slotList) {
        *count = ids.size();
        return CKR_OK;
    }
    // A token inserted since the caller asked for the count does not fit.
    if (*count < ids.size()) {
        *count = ids.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(ids.begin(), ids.end(), slotList);
    *count = ids.size();
    return CKR_OK;
}

CK_RV Module::getSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    // current() refreshes first, so a slot that the store no longer has answers
    // CKR_SLOT_ID_INVALID.
    Slot* slot = rv == CKR_OK ? initializedSlot(id, rv) : nullptr;
    if (!slot)
        return rv;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    setText(info->slotDescription, ("QX software token slot " + std::to_string(id)).c_str());
    setText(info->manufacturerID, manufacturer);
    info->flags = CKF_REMOVABLE_DEVICE | (slot->tokenPresent ? CKF_TOKEN_PRESENT : 0);
    info->hardwareVersion = moduleVersion;
    info->firmwareVersion = moduleVersion;
    return CKR_OK;
}

CK_RV Module::getTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    Slot* slot = rv == CKR_OK ? presentSlot(id, rv) : nullptr;
    if (!slot)
        return rv;
    if (!info)
        return CKR_ARGUMENTS_BAD;
    std::memset(info, 0, sizeof *info);
    // The label and serial number are copied raw from the slot, filling the whole field; they are
    // not blank-padded here.
    std::memcpy(info->label, slot->label.data(), sizeof info->label);
    setText(info->manufacturerID, manufacturer);
    setText(info->model, "softtoken");
    std::memcpy(info->serialNumber, slot->serialNumber.data(), sizeof info->serialNumber);
    // Fixed capability flags combined with the slot's own flags from the store.
    info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED | slot->flags;
    CK_ULONG all = 0, readWrite = 0;
    // Counts only the sessions of this process; sessions opened by other processes are not known
    // here.
    for (const auto& entry : sessions_)
        if (entry.second.slot == id) {
            ++all;
            readWrite += entry.second.readWrite() ? 1 : 0;
        }
    info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulSessionCount = all;
    info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    info->ulRwSessionCount = readWrite;
    info->ulMaxPinLen = 64;
    info->ulMinPinLen = 0;
    info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info->hardwareVersion = moduleVersion;
    info->firmwareVersion = moduleVersion;
    setText(info->utcTime, "");
    return CKR_OK;
}

CK_RV Module::waitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved)
{
    Lock lock(mutex_);
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!slot || reserved)
        return CKR_ARGUMENTS_BAD;
    // Taken before anything that can wait; a C_Finalize during the wait changes generation_, and
    // the loop compares against this copy.
    const unsigned long generation = generation_;
    // A token that another process pulled or inserted is an event here too.
    CK_RV rv = refresh();
    if (rv != CKR_OK)
        return rv;
    // Events raised by earlier refreshes may already be queued, so a non-blocking call can still
    // succeed.
    if (slotEvents_.empty() && (flags & CKF_DONT_BLOCK))
        return CKR_NO_EVENT;
    // C_Finalize ends the wait; the store is looked at a few times a second.
    while (slotEvents_.empty() && generation == generation_)
        if (!slotEvent_.wait_for(lock, std::chrono::milliseconds(200),
                [&] { return !slotEvents_.empty() || generation != generation_; }))
            refresh(); // an unreadable store is no event; the next look may read it
    // A finalization wins over any queued event; when it does not happen, each wait that times out
    // leads to a refresh, which may queue events through adopt.
    if (generation != generation_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    *slot = slotEvents_.front();
    // Events are handed out in arrival order, one per call.
    slotEvents_.pop_front();
    return CKR_OK;
}

CK_RV Module::openSession(CK_SLOT_ID id, CK_FLAGS flags, CK_SESSION_HANDLE_PTR session)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    Slot* slot = rv == CKR_OK ? presentSlot(id, rv) : nullptr;
    if (!slot)
        return rv;
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (!session)
        return CKR_ARGUMENTS_BAD;
    // Handles count up from 1, so 0, the invalid handle, is never given out.
    Session s;
    s.slot = id;
    s.flags = flags;
    *session = nextSession_++;
    sessions_[*session] = s;
    return CKR_OK;
}

CK_RV Module::closeSession(CK_SESSION_HANDLE session)
{
    Lock lock(mutex_);
    if (!initialized_)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto found = sessions_.find(session);
    if (found == sessions_.end())
        return CKR_SESSION_HANDLE_INVALID;
    // endSession also drops the session's objects and, for the last session on the slot, the
    // login.
    endSession(found);
    return CKR_OK;
}

CK_RV Module::closeAllSessions(CK_SLOT_ID id)
{
    Lock lock(mutex_);
    CK_RV rv = CKR_OK;
    // Unlike most calls, this neither refreshes from the store nor requires the token to be
    // present.
    Slot* slot = initializedSlot(id, rv);
    if (!slot)
        return rv;
    closeSessions(*slot);
    return CKR_OK;
}

CK_RV Module::login(CK_SESSION_HANDLE handle, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen)
{
    Lock lock(mutex_);
    // The PIN as the store has it now.
    CK_RV rv = current();
    Session* session = rv == CKR_OK ? initializedSession(handle, rv) : nullptr;
    if (!session)
        return rv;
    if (userType != CKU_USER)
        return CKR_USER_TYPE_INVALID; // the token has a user PIN only
    // The login is a flag on the slot, shared by every session of this process on that token.
    Slot& slot = slotOf(*session);
    if (slot.loggedIn)
        return CKR_USER_ALREADY_LOGGED_IN;
    // A null PIN is accepted only on a slot flagged with a protected authentication path; the
    // login then succeeds without checking any PIN.
    if (!pin) {
        // No PIN: it is entered on the reader's keypad, if the reader has one.
        if (!(slot.flags & CKF_PROTECTED_AUTHENTICATION_PATH))
            return CKR_ARGUMENTS_BAD;
    } else if (!slot.userPin.matches(pin, pinLen)) {
        return CKR_PIN_INCORRECT;
    }
    slot.loggedIn = true;
    return CKR_OK;
}

CK_RV Module::logout(CK_SESSION_HANDLE handle)
{
    Lock lock(mutex_);
    CK_RV rv = CKR_OK;
    Session* session = initializedSession(handle, rv);
    if (!session)
        return rv;
    Slot& slot = slotOf(*session);
    if (!slot.loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    // A single logout ends the login for every session on the slot.
    slot.loggedIn = false;
    // Private session objects go with the login, and so do signing operations.
    auto& objects = slot.sessionObjects;
    objects.erase(std::remove_if(objects.begin(), objects.end(), [](const Object& o) { return o.isPrivate(); }),
        objects.end());
    for (auto& entry : sessions_)
        if (entry.second.slot == slot.id)
            entry.second.signing = false;
    return CKR_OK;
}

CK_RV Module::current()
{
    return initialized_ ? refresh() : CKR_CRYPTOKI_NOT_INITIALIZED;
}

CK_RV Module::refresh()
{
    return catchUp(storePath()) ? CKR_OK : CKR_GENERAL_ERROR;
}

// Read::unchanged keeps device_ with all its state; only a changed store is passed to adopt.
bool Module::catchUp(const std::string& path)
{
    Device fresh;
    switch (store_.read(path, fresh)) {
    case Store::Read::failed:
        return false;
    case Store::Read::changed:
        adopt(std::move(fresh));
        break;
    case Store::Read::unchanged:
        break;
    }
    return true;
}

void Module::adopt(Device fresh)
{
    // For each old slot: a token that is gone closes its sessions; a slot still there inherits the
    // login and session objects; a change in presence raises an event.
    for (Slot& old : device_.slots) {
        Slot* now = fresh.slot(old.id);
        const bool present = now && now->tokenPresent;
        // The sessions close on the old slot because slotOf still looks them up in device_, which
        // has not yet been replaced.
        if (old.tokenPresent && !present) {
            closeSessions(old); // while the device still has the slot
        } else if (now) {
            now->loggedIn = old.loggedIn;
            now->sessionObjects = std::move(old.sessionObjects);
        }
        // Events are queued only while initialized; the control interface can refresh without
        // C_Initialize.
        if (initialized_ && old.tokenPresent != present)
            raiseSlotEvent(old.id);
    }
    // A slot that is new in the store with its token present counts as an insertion, e.g. a reset
    // elsewhere that grows the device from two slots to three raises an event for the third.
    for (const Slot& slot : fresh.slots)
        if (initialized_ && slot.tokenPresent && !device_.slot(slot.id))
            raiseSlotEvent(slot.id);
    device_ = std::move(fresh);
}

CK_RV Module::commit(const std::function<CK_RV()>& change, CK_RV writeFailure)
{
    const std::string path = storePath();
    // The lock is held across read, change and write, so no other process can write the store in
    // between.
    StoreLock storeLock(path);
    if (!storeLock.held() || !catchUp(path))
        return writeFailure;
    // change works on device_ directly; this copy, taken after catching up, is what a failure
    // restores.
    Device before = device_;
    CK_RV rv = change();
    if (rv == CKR_OK) {
        // std::exchange reads the test hook and clears it, so it applies to this write only.
        rv = store_.write(storeLock, device_, std::exchange(killBeforeStoreRename_, false));
        // A write that fails is answered with the caller's code, while other codes, such as
        // CKR_DEVICE_MEMORY for a full store, pass through.
        if (rv == CKR_DEVICE_ERROR)
            rv = writeFailure;
    }
    if (rv != CKR_OK)
        device_ = std::move(before);
    return rv;
}

Session* Module::initializedSession(CK_SESSION_HANDLE handle, CK_RV& rv)
{
    if (!initialized_) {
        rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        return nullptr;
    }
    auto found = sessions_.find(handle);
    if (found == sessions_.end()) {
        rv = CKR_SESSION_HANDLE_INVALID;
        return nullptr;
    }
    return &found->second;
}

Slot* Module::findSlot(CK_SLOT_ID id, CK_RV& rv)
{
    Slot* slot = device_.slot(id);
    if (!slot)
        rv = CKR_SLOT_ID_INVALID;
    return slot;
}

Slot* Module::initializedSlot(CK_SLOT_ID id, CK_RV& rv)
{
    if (!initialized_) {
        rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        return nullptr;
    }
    return findSlot(id, rv);
}

Slot* Module::presentSlot(CK_SLOT_ID id, CK_RV& rv)
{
    Slot* slot = initializedSlot(id, rv);
    if (slot && !slot->tokenPresent) {
        rv = CKR_TOKEN_NOT_PRESENT;
        return nullptr;
    }
    return slot;
}

Slot* Module::loadedSlot(CK_SLOT_ID id, CK_RV& rv)
{
    rv = refresh();
    return rv == CKR_OK ? findSlot(id, rv) : nullptr;
}

Slot& Module::slotOf(const Session& session)
{
    // Sessions exist only on slots of the current device.
    return *device_.slot(session.slot);
}

Object* Module::findObject(Slot& slot, CK_OBJECT_HANDLE handle)
{
    // Token objects are searched first, then session objects; the two handle ranges do not
    // overlap, since token handles stay below firstSessionObjectHandle and session handles start
    // there.
    for (auto* objects : {&slot.objects, &slot.sessionObjects})
        for (Object& object : *objects)
            if (object.handle == handle)
                return &object;
    return nullptr;
}

Object* Module::accessObject(const Session& session, CK_OBJECT_HANDLE handle, CK_RV& rv)
{
    Slot& slot = slotOf(session);
    Object* object = findObject(slot, handle);
    if (!object) {
        rv = CKR_OBJECT_HANDLE_INVALID;
        return nullptr;
    }
    if (object->isPrivate() && !slot.loggedIn) {
        rv = CKR_USER_NOT_LOGGED_IN;
        return nullptr;
    }
    return object;
}

Object* Module::accessKey(const Session& session, CK_OBJECT_HANDLE handle, CK_RV& rv)
{
    Object* key = accessObject(session, handle, rv);
    // Lets a key argument report the key-specific error while the login error stays as it is.
    if (!key && rv == CKR_OBJECT_HANDLE_INVALID)
        rv = CKR_KEY_HANDLE_INVALID;
    return key;
}

CK_RV Module::checkWrite(const Session& session, const Object& object)
{
    // Read-only sessions may still create and destroy session objects; only token objects need a
    // read-write session.
    if (object.isToken() && !session.readWrite())
        return CKR_SESSION_READ_ONLY;
    if (object.isPrivate() && !slotOf(session).loggedIn)
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

CK_RV Module::place(Slot& slot, std::initializer_list<Object*> objects, CK_SESSION_HANDLE owner,
    CK_OBJECT_HANDLE* handles)
{
    // Both kinds are counted first so that the room check covers the whole batch, e.g. two free
    // token handles and three token objects answers CKR_DEVICE_MEMORY with none placed.
    CK_OBJECT_HANDLE tokenObjects = 0, sessionObjects = 0;
    for (const Object* object : objects)
        ++(object->isToken() ? tokenObjects : sessionObjects);
    // Room for all of them or none is placed; the session counter stops short
    // of the top handle, where it would wrap round to the invalid one.
    if (firstSessionObjectHandle - device_.nextHandle < tokenObjects
        || ~CK_OBJECT_HANDLE(0) - nextSessionObject_ < sessionObjects)
        return CKR_DEVICE_MEMORY;
    for (Object* object : objects) {
        const bool token = object->isToken();
        // Token objects have owner 0, while session objects record their session, and endSession
        // removes them by that handle.
        object->handle = token ? device_.nextHandle++ : nextSessionObject_++;
        object->owner = token ? 0 : owner;
        *handles++ = object->handle;
        (token ? slot.objects : slot.sessionObjects).push_back(std::move(*object));
    }
    return CKR_OK;
}

void Module::closeSessions(Slot& slot)
{
    // The successor is saved first because endSession erases the current entry.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        auto next = std::next(it);
        if (it->second.slot == slot.id)
            endSession(it);
        it = next;
    }
}

void Module::endSession(std::map<CK_SESSION_HANDLE, Session>::iterator session)
{
    CK_SESSION_HANDLE handle = session->first;
    // The handle and the slot are taken before the erase, which destroys the session entry.
    Slot& slot = slotOf(session->second);
    sessions_.erase(session);
    auto& objects = slot.sessionObjects;
    objects.erase(
        std::remove_if(objects.begin(), objects.end(), [&](const Object& o) { return o.owner == handle; }),
        objects.end());
    // Checked after the erase, so the closing session itself does not count.
    bool lastOnSlot = std::none_of(
        sessions_.begin(), sessions_.end(), [&](const auto& entry) { return entry.second.slot == slot.id; });
    // Closing the last session of a token logs it out.
    if (lastOnSlot && slot.loggedIn) {
        slot.loggedIn = false;
        objects.erase(
            std::remove_if(objects.begin(), objects.end(), [](const Object& o) { return o.isPrivate(); }),
            objects.end());
    }
}

void Module::raiseSlotEvent(CK_SLOT_ID slot)
{
    // Each slot appears at most once in the queue, however many changes it has had since the last
    // wait.
    if (std::find(slotEvents_.begin(), slotEvents_.end(), slot) == slotEvents_.end())
        slotEvents_.push_back(slot);
    slotEvent_.notify_all();
}

} // namespace softtoken

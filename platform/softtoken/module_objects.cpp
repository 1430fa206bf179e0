/*
 * Session calls that create, destroy, read and search objects. Each call takes mutex_, and every
 * call except findObjectsFinal calls current() before looking up the session. Token objects change
 * through commit and session objects change directly. Searching keeps state per session:
 * findObjectsInit takes a sorted snapshot of matching handles, findObjects walks it with a cursor,
 * and findObjectsFinal ends it.
 */
#include "module.h"

#include <algorithm>

namespace softtoken {

CK_RV Module::createObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
    CK_OBJECT_HANDLE_PTR object)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    Session* session = rv == CKR_OK ? initializedSession(handle, rv) : nullptr;
    if (!session)
        return rv;
    if (!object)
        return CKR_ARGUMENTS_BAD;
    Object created;
    // The object is built and checked for write access before the store is touched.
    if ((rv = makeObject(templ, count, created)) != CKR_OK || (rv = checkWrite(*session, created)) != CKR_OK)
        return rv;
    CK_OBJECT_HANDLE placed = CK_INVALID_HANDLE;
    auto make = [&] {
        CK_RV rv = CKR_OK;
        Session* session = initializedSession(handle, rv);
        return session ? place(slotOf(*session), {&created}, handle, &placed) : rv;
    };
    if ((rv = created.isToken() ? commit(make, CKR_DEVICE_ERROR) : make()) != CKR_OK)
        return rv;
    *object = placed;
    return CKR_OK;
}

CK_RV Module::destroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    // The session is checked up front so that a bad handle fails without a commit.
    if (rv != CKR_OK || !initializedSession(handle, rv))
        return rv;
    auto destroy = [&] {
        CK_RV rv = CKR_OK;
        Session* session = initializedSession(handle, rv);
        Object* target = session ? accessObject(*session, object, rv) : nullptr;
        if (!target || (rv = checkWrite(*session, *target)) != CKR_OK)
            return rv;
        Slot& slot = slotOf(*session);
        // The handle is erased from both lists, token objects and session objects, once checkWrite
        // allows it.
        for (auto* objects : {&slot.objects, &slot.sessionObjects})
            objects->erase(std::remove_if(objects->begin(), objects->end(),
                               [&](const Object& o) { return o.handle == object; }),
                objects->end());
        return CKR_OK;
    };
    // The handle tells a token object, which goes from the store, from a session object.
    return object < firstSessionObjectHandle ? commit(destroy, CKR_DEVICE_ERROR) : destroy();
}

CK_RV Module::getAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
    CK_ULONG count)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    Session* session = rv == CKR_OK ? initializedSession(handle, rv) : nullptr;
    if (!session)
        return rv;
    Object* target = accessObject(*session, object, rv);
    if (!target)
        return rv;
    return readAttributes(*target, templ, count);
}

CK_RV Module::findObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    Session* session = rv == CKR_OK ? initializedSession(handle, rv) : nullptr;
    if (!session)
        return rv;
    if ((rv = checkTemplate(templ, count)) != CKR_OK)
        return rv;
    // Template errors are reported ahead of an already active search.
    if (session->searching)
        return CKR_OPERATION_ACTIVE;
    Slot& slot = slotOf(*session);
    std::vector<CK_OBJECT_HANDLE> found;
    for (auto* objects : {&slot.objects, &slot.sessionObjects})
        for (const Object& object : *objects)
            if ((slot.loggedIn || !object.isPrivate()) && object.matches(templ, count))
                found.push_back(object.handle);
    std::sort(found.begin(), found.end()); // creation order, token objects first
    session->searching = true;
    session->found = found;
    session->nextFound = 0;
    return CKR_OK;
}

CK_RV Module::findObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount,
    CK_ULONG_PTR count)
{
    Lock lock(mutex_);
    CK_RV rv = current();
    Session* session = rv == CKR_OK ? initializedSession(handle, rv) : nullptr;
    if (!session)
        return rv;
    if (!count || (!objects && maxCount))
        return CKR_ARGUMENTS_BAD;
    if (!session->searching)
        return CKR_OPERATION_NOT_INITIALIZED;
    Slot& slot = slotOf(*session);
    CK_ULONG n = 0;
    // The cursor advances past skipped handles too. Example: with 5 live handles and maxCount 2,
    // three calls return 2, 2 and 1, and later calls return 0.
    while (n < maxCount && session->nextFound < session->found.size()) {
        CK_OBJECT_HANDLE next = session->found[session->nextFound++];
        if (findObject(slot, next)) // skip objects destroyed since the search began
            objects[n++] = next;
    }
    *count = n;
    return CKR_OK;
}

CK_RV Module::findObjectsFinal(CK_SESSION_HANDLE handle)
{
    Lock lock(mutex_);
    CK_RV rv = CKR_OK;
    // Unlike the other calls, this one does not call current(), so ending a search does not depend
    // on its result.
    Session* session = initializedSession(handle, rv);
    if (!session)
        return rv;
    if (!session->searching)
        return CKR_OPERATION_NOT_INITIALIZED;
    session->searching = false;
    session->found.clear();
    return CKR_OK;
}

} // namespace softtoken

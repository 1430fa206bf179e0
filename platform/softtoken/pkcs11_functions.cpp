// The module's PKCS#11 entry points. Each one is counted and logged for the
// tests (call_log.h), may have a failure injected, and otherwise hands over
// to the module's state (module.h). No exception leaves an entry point.
#include "call_log.h"
#include "module.h"

#include <new>

using softtoken::CallLog;
using softtoken::LogEntry;
using softtoken::Module;

namespace {

// Wraps one entry-point call for the call log and failure injection. The entry fields must be
// filled before done(), which moves the entry into the log. Fields known only after the call, such
// as resultLen and handles, are therefore set between run() and done().
class Call {
public:
    // The entry is built first, from the function name and whether recording is on. begin then
    // counts the call and answers whether a failure waits for it, passing injectedRv_ in for the
    // code to return.
    explicit Call(const char* function)
        : entry(function, CallLog::instance().recording())
    {
        injected_ = CallLog::instance().begin(function, injectedRv_);
    }

    // The injected failure, or what the operation answers.
    template <typename Operation> CK_RV run(Operation operation)
    {
        // With an injected failure the operation is never called, so the module's state and the
        // caller's output arguments are left as they were.
        return injected_ ? injectedRv_ : operation();
    }

    // Returns rv unchanged so entry points can end with return call.done(...). After this the
    // entry is moved-from and must not be touched.
    CK_RV done(CK_RV rv)
    {
        entry.rv = rv;
        CallLog::instance().record(std::move(entry));
        return rv;
    }

    // Public so each entry point can record its own arguments in it.
    LogEntry entry;

private:
    bool injected_ = false;
    CK_RV injectedRv_ = CKR_OK;
};

// Keeps every C++ exception from crossing the extern "C" boundary: bad_alloc becomes
// CKR_HOST_MEMORY, and anything else CKR_GENERAL_ERROR. A call that throws before done() is never
// recorded, because its entry dies with the Call.
template <typename Body> CK_RV guarded(Body body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    } catch (...) {
        return CKR_GENERAL_ERROR;
    }
}

Module& module()
{
    return Module::instance();
}

// Unsupported functions still go through Call, so they are counted and logged, and a test may
// inject any rv for them, CKR_OK included.
CK_RV notSupported(const char* function)
{
    return guarded([&] {
        Call call(function);
        return call.done(call.run([] { return CKR_FUNCTION_NOT_SUPPORTED; }));
    });
}

} // namespace

extern "C" {

// CK_ULONG(0) rather than a plain 0: buffer is also called with a length pointer, and a literal 0
// would be ambiguous between the two. Only whether the pointer is null is of interest here.
CK_RV C_Initialize(CK_VOID_PTR initArgs)
{
    return guarded([&] {
        Call call("C_Initialize");
        call.entry.buffer(initArgs, CK_ULONG(0));
        return call.done(call.run([&] { return module().initialize(initArgs); }));
    });
}

CK_RV C_Finalize(CK_VOID_PTR reserved)
{
    return guarded([&] {
        Call call("C_Finalize");
        call.entry.buffer(reserved, CK_ULONG(0));
        return call.done(call.run([&] { return module().finalize(reserved); }));
    });
}

CK_RV C_GetInfo(CK_INFO_PTR info)
{
    return guarded([&] {
        Call call("C_GetInfo");
        call.entry.buffer(info, CK_ULONG(0));
        return call.done(call.run([&] { return module().getInfo(info); }));
    });
}

// The length pointed to is logged before the call as what the caller passed in. After the call,
// resultLen takes what the module wrote back, or 0 when count is null. Under an injected failure
// it simply repeats the passed-in length.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR slotList, CK_ULONG_PTR count)
{
    return guarded([&] {
        Call call("C_GetSlotList");
        call.entry.tokenPresent = tokenPresent != CK_FALSE;
        call.entry.buffer(slotList, count);
        CK_RV rv = call.run([&] { return module().getSlotList(tokenPresent, slotList, count); });
        call.entry.resultLen = count ? *count : 0;
        return call.done(rv);
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info)
{
    return guarded([&] {
        Call call("C_GetSlotInfo");
        call.entry.slot = slot;
        call.entry.buffer(info, CK_ULONG(0));
        return call.done(call.run([&] { return module().getSlotInfo(slot, info); }));
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info)
{
    return guarded([&] {
        Call call("C_GetTokenInfo");
        call.entry.slot = slot;
        call.entry.buffer(info, CK_ULONG(0));
        return call.done(call.run([&] { return module().getTokenInfo(slot, info); }));
    });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count)
{
    return guarded([&] {
        Call call("C_GetMechanismList");
        call.entry.slot = slot;
        call.entry.buffer(list, count);
        CK_RV rv = call.run([&] { return module().getMechanismList(slot, list, count); });
        call.entry.resultLen = count ? *count : 0;
        return call.done(rv);
    });
}

// A parameterless CK_MECHANISM is built only so the type is logged the same way as the mechanisms
// of other calls.
CK_RV C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info)
{
    return guarded([&] {
        Call call("C_GetMechanismInfo");
        call.entry.slot = slot;
        CK_MECHANISM mechanism = {type, nullptr, 0};
        call.entry.mechanism(&mechanism);
        call.entry.buffer(info, CK_ULONG(0));
        return call.done(call.run([&] { return module().getMechanismInfo(slot, type, info); }));
    });
}

// The slot is read back only on success and with a non-null pointer, because otherwise nothing was
// written there.
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved)
{
    return guarded([&] {
        Call call("C_WaitForSlotEvent");
        call.entry.flags = flags;
        call.entry.buffer(slot, CK_ULONG(0));
        CK_RV rv = call.run([&] { return module().waitForSlotEvent(flags, slot, reserved); });
        if (rv == CKR_OK && slot)
            call.entry.slot = *slot;
        return call.done(rv);
    });
}

// The application pointer and the notify callback are never passed on to the module. The new
// handle is logged in the session field only on CKR_OK.
CK_RV C_OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session)
{
    return guarded([&] {
        Call call("C_OpenSession");
        call.entry.slot = slot;
        call.entry.flags = flags;
        call.entry.buffer(session, CK_ULONG(0));
        CK_RV rv = call.run([&] { return module().openSession(slot, flags, session); });
        if (rv == CKR_OK)
            call.entry.session = *session;
        return call.done(rv);
    });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE session)
{
    return guarded([&] {
        Call call("C_CloseSession");
        call.entry.session = session;
        return call.done(call.run([&] { return module().closeSession(session); }));
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slot)
{
    return guarded([&] {
        Call call("C_CloseAllSessions");
        call.entry.slot = slot;
        return call.done(call.run([&] { return module().closeAllSessions(slot); }));
    });
}

// Only whether a PIN was given and its length reach the log, never its bytes.
CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen)
{
    return guarded([&] {
        Call call("C_Login");
        call.entry.session = session;
        call.entry.userType = userType;
        call.entry.pin(pin, pinLen);
        return call.done(call.run([&] { return module().login(session, userType, pin, pinLen); }));
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE session)
{
    return guarded([&] {
        Call call("C_Logout");
        call.entry.session = session;
        return call.done(call.run([&] { return module().logout(session); }));
    });
}

// The template is logged before the call, so the log keeps what the caller passed in. The new
// handle is copied into the log only on success.
CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR object)
{
    return guarded([&] {
        Call call("C_CreateObject");
        call.entry.session = session;
        call.entry.templ(templ, count);
        call.entry.buffer(object, CK_ULONG(0));
        CK_RV rv = call.run([&] { return module().createObject(session, templ, count, object); });
        if (rv == CKR_OK)
            call.entry.handles(object, 1);
        return call.done(rv);
    });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object)
{
    return guarded([&] {
        Call call("C_DestroyObject");
        call.entry.session = session;
        call.entry.object = object;
        return call.done(call.run([&] { return module().destroyObject(session, object); }));
    });
}

// The template is logged before the module fills in values and lengths, so the log shows the
// request, not the answer.
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
    CK_ULONG count)
{
    return guarded([&] {
        Call call("C_GetAttributeValue");
        call.entry.session = session;
        call.entry.object = object;
        call.entry.templ(templ, count);
        return call.done(call.run([&] { return module().getAttributeValue(session, object, templ, count); }));
    });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count)
{
    return guarded([&] {
        Call call("C_FindObjectsInit");
        call.entry.session = session;
        call.entry.templ(templ, count);
        return call.done(call.run([&] { return module().findObjectsInit(session, templ, count); }));
    });
}

// The caller's maxCount is logged as the buffer length before the search runs.
CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG maxCount, CK_ULONG_PTR count)
{
    return guarded([&] {
        Call call("C_FindObjects");
        call.entry.session = session;
        call.entry.buffer(objects, maxCount);
        CK_RV rv = call.run([&] { return module().findObjects(session, objects, maxCount, count); });
        // The order matters: the handles are logged from the true count before reportedFoundCount
        // may raise it. For example, with maxCount 10, 3 found and an overreport pending, the log
        // keeps 3 handles, while *count and resultLen become 11.
        if (rv == CKR_OK) {
            // The handles handed back; a test's fault may then report more.
            call.entry.handles(objects, *count);
            *count = module().reportedFoundCount(*count, maxCount);
            call.entry.resultLen = *count;
        }
        return call.done(rv);
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session)
{
    return guarded([&] {
        Call call("C_FindObjectsFinal");
        call.entry.session = session;
        return call.done(call.run([&] { return module().findObjectsFinal(session); }));
    });
}

// The public template is logged in templ and the private one in privateTempl.
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR publicTemplate,
    CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount, CK_OBJECT_HANDLE_PTR publicKey,
    CK_OBJECT_HANDLE_PTR privateKey)
{
    return guarded([&] {
        Call call("C_GenerateKeyPair");
        call.entry.session = session;
        call.entry.mechanism(mechanism);
        call.entry.templ(publicTemplate, publicCount);
        call.entry.privateTempl(privateTemplate, privateCount);
        CK_RV rv = call.run([&] {
            return module().generateKeyPair(session, mechanism, publicTemplate, publicCount, privateTemplate,
                privateCount, publicKey, privateKey);
        });
        if (rv == CKR_OK) {
            // Public first, then private. The local array ends with this block, so handles() has
            // to keep its own copy.
            CK_OBJECT_HANDLE pair[] = {*publicKey, *privateKey};
            call.entry.handles(pair, 2);
        }
        return call.done(rv);
    });
}

CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key)
{
    return guarded([&] {
        Call call("C_SignInit");
        call.entry.session = session;
        call.entry.mechanism(mechanism);
        call.entry.object = key;
        return call.done(call.run([&] { return module().signInit(session, mechanism, key); }));
    });
}

// The passed-in signature length is logged first. Afterwards resultLen takes whatever
// *signatureLen holds, failed calls included, so size queries and short buffers show the length
// the module reported.
CK_RV C_Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG dataLen, CK_BYTE_PTR signature,
    CK_ULONG_PTR signatureLen)
{
    return guarded([&] {
        Call call("C_Sign");
        call.entry.session = session;
        call.entry.data(data, dataLen);
        call.entry.buffer(signature, signatureLen);
        CK_RV rv = call.run([&] { return module().sign(session, data, dataLen, signature, signatureLen); });
        call.entry.resultLen = signatureLen ? *signatureLen : 0;
        return call.done(rv);
    });
}

// The base key goes in the object field, and the derived key's handle is logged only on success.
CK_RV C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE baseKey,
    CK_ATTRIBUTE_PTR templ, CK_ULONG count, CK_OBJECT_HANDLE_PTR key)
{
    return guarded([&] {
        Call call("C_DeriveKey");
        call.entry.session = session;
        call.entry.mechanism(mechanism);
        call.entry.object = baseKey;
        call.entry.templ(templ, count);
        CK_RV rv = call.run([&] { return module().deriveKey(session, mechanism, baseKey, templ, count, key); });
        if (rv == CKR_OK)
            call.entry.handles(key, 1);
        return call.done(rv);
    });
}

// Everything else the standard names is not offered.
CK_RV C_InitToken(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR) { return notSupported("C_InitToken"); }
CK_RV C_InitPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG) { return notSupported("C_InitPIN"); }
CK_RV C_SetPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) { return notSupported("C_SetPIN"); }
CK_RV C_GetSessionInfo(CK_SESSION_HANDLE, CK_SESSION_INFO_PTR) { return notSupported("C_GetSessionInfo"); }
CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_GetOperationState"); }
CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) { return notSupported("C_SetOperationState"); }
CK_RV C_CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return notSupported("C_CopyObject"); }
CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) { return notSupported("C_GetObjectSize"); }
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return notSupported("C_SetAttributeValue"); }
CK_RV C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return notSupported("C_EncryptInit"); }
CK_RV C_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_Encrypt"); }
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_EncryptUpdate"); }
CK_RV C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_EncryptFinal"); }
CK_RV C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return notSupported("C_DecryptInit"); }
CK_RV C_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_Decrypt"); }
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_DecryptUpdate"); }
CK_RV C_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_DecryptFinal"); }
CK_RV C_DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR) { return notSupported("C_DigestInit"); }
CK_RV C_Digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_Digest"); }
CK_RV C_DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return notSupported("C_DigestUpdate"); }
CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return notSupported("C_DigestKey"); }
CK_RV C_DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_DigestFinal"); }
CK_RV C_SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return notSupported("C_SignUpdate"); }
CK_RV C_SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_SignFinal"); }
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return notSupported("C_SignRecoverInit"); }
CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_SignRecover"); }
CK_RV C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return notSupported("C_VerifyInit"); }
CK_RV C_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG) { return notSupported("C_Verify"); }
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return notSupported("C_VerifyUpdate"); }
CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return notSupported("C_VerifyFinal"); }
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) { return notSupported("C_VerifyRecoverInit"); }
CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_VerifyRecover"); }
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_DigestEncryptUpdate"); }
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_DecryptDigestUpdate"); }
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_SignEncryptUpdate"); }
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_DecryptVerifyUpdate"); }
CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return notSupported("C_GenerateKey"); }
CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) { return notSupported("C_WrapKey"); }
CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) { return notSupported("C_UnwrapKey"); }
CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return notSupported("C_SeedRandom"); }
CK_RV C_GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return notSupported("C_GenerateRandom"); }
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return notSupported("C_GetFunctionStatus"); }
CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return notSupported("C_CancelFunction"); }

CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list)
{
    // Positional initialisation: the order must be exactly the field order of CK_FUNCTION_LIST in
    // pkcs11.h, or callers would reach the wrong function. The table is built once and lives for
    // the whole process.
    static CK_FUNCTION_LIST functions = {
        {2, 40},
        C_Initialize, C_Finalize, C_GetInfo, C_GetFunctionList, C_GetSlotList, C_GetSlotInfo, C_GetTokenInfo,
        C_GetMechanismList, C_GetMechanismInfo, C_InitToken, C_InitPIN, C_SetPIN, C_OpenSession, C_CloseSession,
        C_CloseAllSessions, C_GetSessionInfo, C_GetOperationState, C_SetOperationState, C_Login, C_Logout,
        C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize, C_GetAttributeValue, C_SetAttributeValue,
        C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal, C_EncryptInit, C_Encrypt, C_EncryptUpdate,
        C_EncryptFinal, C_DecryptInit, C_Decrypt, C_DecryptUpdate, C_DecryptFinal, C_DigestInit, C_Digest,
        C_DigestUpdate, C_DigestKey, C_DigestFinal, C_SignInit, C_Sign, C_SignUpdate, C_SignFinal,
        C_SignRecoverInit, C_SignRecover, C_VerifyInit, C_Verify, C_VerifyUpdate, C_VerifyFinal,
        C_VerifyRecoverInit, C_VerifyRecover, C_DigestEncryptUpdate, C_DecryptDigestUpdate, C_SignEncryptUpdate,
        C_DecryptVerifyUpdate, C_GenerateKey, C_GenerateKeyPair, C_WrapKey, C_UnwrapKey, C_DeriveKey,
        C_SeedRandom, C_GenerateRandom, C_GetFunctionStatus, C_CancelFunction, C_WaitForSlotEvent,
    };
    // The lookup itself is counted and can have a failure injected, in which case *list is left
    // untouched.
    return guarded([&] {
        Call call("C_GetFunctionList");
        call.entry.buffer(list, CK_ULONG(0));
        CK_RV rv = call.run([&] {
            // A null list answers CKR_ARGUMENTS_BAD before anything is written.
            if (!list)
                return CKR_ARGUMENTS_BAD;
            *list = &functions;
            return CKR_OK;
        });
        return call.done(rv);
    });
}

} // extern "C"

// The test control interface (softtoken_control.h). No exception leaves it.
#include "call_log.h"
#include "module.h"
#include "softtoken_control.h"

#include <new>

using softtoken::CallLog;
using softtoken::Module;

namespace {

// Runs body and turns any exception into failure, so none escapes through the C functions. The
// return type is body's, and failure must convert to it.
template <typename Body> auto guarded(Body body, decltype(body()) failure) noexcept -> decltype(body())
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

} // namespace

extern "C" {

// The call log is reset before the module, so counts, schedules and entries from an earlier test
// are gone; the module's result is returned.
CK_RV qxst_reset(CK_ULONG slotCount)
{
    return guarded([&] {
        CallLog::instance().reset();
        return Module::instance().reset(slotCount);
    }, CKR_HOST_MEMORY);
}

CK_RV qxst_set_token_present(CK_SLOT_ID slot, CK_BBOOL present)
{
    // Any nonzero CK_BBOOL counts as present.
    return guarded([&] { return Module::instance().setTokenPresent(slot, present != CK_FALSE); }, CKR_HOST_MEMORY);
}

CK_RV qxst_set_token_label(CK_SLOT_ID slot, const char* label)
{
    return guarded([&] { return Module::instance().setTokenLabel(slot, label); }, CKR_HOST_MEMORY);
}

CK_RV qxst_set_serial_number(CK_SLOT_ID slot, const unsigned char serialNumber[16])
{
    return guarded([&] { return Module::instance().setSerialNumber(slot, serialNumber); }, CKR_HOST_MEMORY);
}

CK_RV qxst_set_token_flags(CK_SLOT_ID slot, CK_FLAGS flags)
{
    return guarded([&] { return Module::instance().setTokenFlags(slot, flags); }, CKR_HOST_MEMORY);
}

CK_RV qxst_set_user_pin(CK_SLOT_ID slot, const unsigned char* pin, CK_ULONG pinLen)
{
    return guarded([&] { return Module::instance().setUserPin(slot, pin, pinLen); }, CKR_HOST_MEMORY);
}

CK_RV qxst_create_object(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* object)
{
    return guarded([&] { return Module::instance().addObject(slot, templ, count, object); }, CKR_HOST_MEMORY);
}

CK_RV qxst_add_key_pair(CK_SLOT_ID slot, const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
    const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, const unsigned char* privateKey,
    CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKeyObject)
{
    return guarded([&] {
        return Module::instance().addKeyPair(slot, publicTemplate, publicCount, privateTemplate, privateCount,
            privateKey, publicKey, privateKeyObject);
    }, CKR_HOST_MEMORY);
}

CK_RV qxst_get_attribute_value(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ, CK_ULONG count)
{
    return guarded([&] { return Module::instance().readObject(object, templ, count); }, CKR_HOST_MEMORY);
}

CK_RV qxst_find_objects(CK_SLOT_ID slot, const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* objects,
    CK_ULONG maxCount, CK_ULONG* found)
{
    return guarded([&] { return Module::instance().listObjects(slot, templ, count, objects, maxCount, found); },
        CKR_HOST_MEMORY);
}

// These queries call the module directly, without the guard, and return its answer as is.
CK_BBOOL qxst_initialized(void)
{
    return Module::instance().initialized() ? CK_TRUE : CK_FALSE;
}

CK_ULONG qxst_session_count(CK_SLOT_ID slot)
{
    return Module::instance().sessionCount(slot);
}

CK_BBOOL qxst_logged_in(CK_SLOT_ID slot)
{
    return Module::instance().loggedIn(slot) ? CK_TRUE : CK_FALSE;
}

CK_RV qxst_answer_signature_size(CK_ULONG size)
{
    return guarded([&] { return Module::instance().answerSignatureSize(size); }, CKR_HOST_MEMORY);
}

CK_RV qxst_overreport_found_objects(void)
{
    return guarded([&] { return Module::instance().overreportFoundObjects(); }, CKR_HOST_MEMORY);
}

CK_RV qxst_kill_before_store_rename(void)
{
    return guarded([&] { return Module::instance().killBeforeStoreRename(); }, CKR_HOST_MEMORY);
}

// Errors the caller can cause, such as a null name or nth 0, come back from CallLog as
// CKR_ARGUMENTS_BAD; CKR_HOST_MEMORY stands for any exception.
CK_RV qxst_fail_call(const char* function, CK_ULONG nth, CK_RV rv)
{
    return guarded([&] { return CallLog::instance().failCall(function, nth, rv); }, CKR_HOST_MEMORY);
}

CK_RV qxst_before_call(const char* function, CK_ULONG nth, qxst_hook hook, void* context)
{
    return guarded([&] { return CallLog::instance().beforeCall(function, nth, hook, context); }, CKR_HOST_MEMORY);
}

// An exception reads as zero calls, the same answer a null name or a function that was never
// called gets.
CK_ULONG qxst_call_count(const char* function)
{
    return guarded([&] { return CallLog::instance().callCount(function); }, CK_ULONG(0));
}

// Called without the guard; with no entries recorded it returns 0.
CK_ULONG qxst_log_size(void)
{
    return CallLog::instance().size();
}

CK_RV qxst_log_entry(CK_ULONG index, qxst_call* call)
{
    return guarded([&] { return CallLog::instance().entry(index, call); }, CKR_HOST_MEMORY);
}

// Empties the visible log and the counts, but keeps scheduled failures, hooks and the call
// numbering.
void qxst_clear_log(void)
{
    CallLog::instance().clear();
}

void qxst_record_calls(CK_BBOOL on)
{
    // An entry is kept only if it was begun while recording was on and the log is still on when it
    // is recorded.
    CallLog::instance().setRecording(on != CK_FALSE);
}

} // extern "C"

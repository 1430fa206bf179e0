/*
 * Records each call for tests and applies the failures and hooks that tests schedule. A call first
 * passes through CallLog::begin, which numbers it per function, runs the hooks due on that number
 * and reports an injected failure. The caller then fills a LogEntry, which copies its arguments
 * only if the log was on when the entry was created, and hands it to record. Tests read entries
 * back through entry, which turns one into a qxst_call whose pointers refer into copies the entry
 * owns. One mutex guards the shared counters, schedules and entries.
 */
#include "call_log.h"

#include "gost_mechanism.h"

#include <cstring>

namespace softtoken {
namespace {

// A null pointer gives an empty copy whatever the length, so a length of 5 with no data copies
// nothing.
Bytes copy(const void* data, CK_ULONG length)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    return bytes ? Bytes(bytes, bytes + length) : Bytes();
}

// Maps an empty copy to null so a reader never gets a pointer to zero bytes; the null flags kept
// beside the copies say whether the caller passed a pointer.
const unsigned char* pointer(const Bytes& bytes)
{
    return bytes.empty() ? nullptr : bytes.data();
}

} // namespace

LogEntry::LogEntry(const char* function, bool recording)
    : function(function)
    , recording(recording)
{
}

// Copies the mechanism. For the derive mechanism whose parameter has exactly the struct's size, it
// also unpacks the fields; memcpy reads them without relying on how the parameter is aligned.
void LogEntry::mechanism(const CK_MECHANISM* mechanism)
{
    if (!recording || !mechanism)
        return;
    hasMechanism_ = true;
    mechanism_ = mechanism->mechanism;
    parameter_ = copy(mechanism->pParameter, mechanism->ulParameterLen);
    if (mechanism_ == CKM_GOSTR3410_DERIVE && mechanism->pParameter
        && mechanism->ulParameterLen == sizeof(CK_GOSTR3410_DERIVE_PARAMS)) {
        CK_GOSTR3410_DERIVE_PARAMS params;
        std::memcpy(&params, mechanism->pParameter, sizeof params);
        kdf_ = params.kdf;
        // The inner buffers are copied too, so the entry does not depend on the caller's memory
        // once the call returns.
        publicData_.copy(params.pPublicData, params.ulPublicDataLen);
        ukm_.copy(params.pUKM, params.ulUKMLen);
    }
}

// Kept even when not recording, since only a flag and a length are stored.
void LogEntry::pin(const unsigned char* pin, CK_ULONG length)
{
    pinNull_ = pin == nullptr;
    pinLen_ = length;
}

void LogEntry::data(const unsigned char* data, CK_ULONG length)
{
    if (recording)
        data_.copy(data, length);
}

// A null length pointer logs a length of 0 instead of being read.
void LogEntry::buffer(const void* buffer, const CK_ULONG* length)
{
    this->buffer(buffer, length ? *length : 0);
}

void LogEntry::buffer(const void* buffer, CK_ULONG length)
{
    bufferNull_ = buffer == nullptr;
    bufferLen_ = length;
}

void LogEntry::ByteArgument::copy(const void* data, CK_ULONG length)
{
    null = data == nullptr;
    bytes = softtoken::copy(data, length);
}

// The pointer handed out refers into bytes, so it is valid only while this entry exists.
void LogEntry::ByteArgument::show(CK_BBOOL& isNull, const unsigned char*& data, CK_ULONG& length) const
{
    isNull = null ? CK_TRUE : CK_FALSE;
    data = pointer(bytes);
    length = bytes.size();
}

void LogEntry::Template::copy(const CK_ATTRIBUTE* templ, CK_ULONG count)
{
    null = templ == nullptr;
    // values is a deque, so appending never moves earlier Bytes objects, and each entry's pValue
    // keeps pointing into its own copy.
    for (CK_ULONG i = 0; templ && i < count; ++i) {
        values.push_back(softtoken::copy(templ[i].pValue, templ[i].ulValueLen));
        const Bytes& value = values.back();
        CK_ATTRIBUTE entry = {templ[i].type, nullptr, templ[i].ulValueLen};
        // A copy that is empty still shows that the caller passed a pointer.
        static unsigned char present;
        // A null pValue stays null, so a reader can tell a missing buffer from an empty one, which
        // points at present.
        if (templ[i].pValue)
            entry.pValue = value.empty() ? &present : const_cast<unsigned char*>(value.data());
        entries.push_back(entry);
    }
}

void LogEntry::Template::show(CK_BBOOL& isNull, const CK_ATTRIBUTE*& templ, CK_ULONG& count) const
{
    isNull = null ? CK_TRUE : CK_FALSE;
    templ = entries.empty() ? nullptr : entries.data();
    count = entries.size();
}

void LogEntry::templ(const CK_ATTRIBUTE* templ, CK_ULONG count)
{
    if (recording)
        templ_.copy(templ, count);
}

void LogEntry::privateTempl(const CK_ATTRIBUTE* templ, CK_ULONG count)
{
    if (recording)
        privateTempl_.copy(templ, count);
}

void LogEntry::handles(const CK_OBJECT_HANDLE* handles, CK_ULONG count)
{
    // A null handle array leaves the list as it was, empty by default.
    if (recording && handles)
        handles_.assign(handles, handles + count);
}

qxst_call LogEntry::view() const
{
    qxst_call c;
    // Zeroing first leaves every field not set below, and any padding, at zero.
    std::memset(&c, 0, sizeof c);
    // Every pointer in the view refers into this entry, so it holds while the entry stays in the
    // log; the deque keeps entries in place as more are appended.
    c.function = function.c_str();
    c.rv = rv;
    c.slot = slot;
    c.session = session;
    c.object = object;
    c.flags = flags;
    c.tokenPresent = tokenPresent ? CK_TRUE : CK_FALSE;
    c.userType = userType;
    c.hasMechanism = hasMechanism_ ? CK_TRUE : CK_FALSE;
    c.mechanism = mechanism_;
    c.parameter = pointer(parameter_);
    c.parameterLen = parameter_.size();
    c.kdf = kdf_;
    publicData_.show(c.publicDataNull, c.publicData, c.publicDataLen);
    ukm_.show(c.ukmNull, c.ukm, c.ukmLen);
    c.pinNull = pinNull_ ? CK_TRUE : CK_FALSE;
    c.pinLen = pinLen_;
    data_.show(c.dataNull, c.data, c.dataLen);
    c.bufferNull = bufferNull_ ? CK_TRUE : CK_FALSE;
    c.bufferLen = bufferLen_;
    c.resultLen = resultLen;
    templ_.show(c.templateNull, c.templ, c.templCount);
    privateTempl_.show(c.privateTemplateNull, c.privateTempl, c.privateTemplCount);
    c.handles = handles_.empty() ? nullptr : handles_.data();
    c.handleCount = handles_.size();
    return c;
}

CallLog& CallLog::instance()
{
    static CallLog log;
    return log;
}

void CallLog::setRecording(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    recording_ = on;
}

bool CallLog::recording()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return recording_;
}

// Example: with started_ at 3, a failure scheduled with nth 2 holds call number 5, so it fires on
// the second call after scheduling. Every hook due on that number runs, but only the first
// matching failure is used. The hooks run after the lock is released, so a hook may call back into
// the log, for example to schedule failures, without deadlock.
bool CallLog::begin(const char* function, CK_RV& injected)
{
    std::vector<Hook> due;
    bool failing = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only reset clears started_, so call numbers keep rising across clear and the numbers
        // held by pending schedules stay valid.
        unsigned long call = ++started_[function];
        ++counted_[function];
        for (auto it = hooks_.begin(); it != hooks_.end();) {
            if (it->function == function && it->call == call) {
                due.push_back(*it);
                it = hooks_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = failures_.begin(); it != failures_.end(); ++it)
            if (it->function == function && it->call == call) {
                injected = it->rv;
                failing = true;
                failures_.erase(it);
                break;
            }
    }
    for (const Hook& hook : due)
        hook.hook(hook.context);
    return failing;
}

void CallLog::record(LogEntry entry)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Turned off while the call ran: the log stays off.
    if (entry.recording && recording_)
        entries_.push_back(std::move(entry));
}

// Also drops the schedules and started_, so after reset nth counts again from the first call.
void CallLog::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    started_.clear();
    counted_.clear();
    failures_.clear();
    hooks_.clear();
    entries_.clear();
}

// Keeps started_, failures and hooks, so pending schedules still fire on their planned calls; only
// the visible count and the entries start again.
void CallLog::clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    counted_.clear();
    entries_.clear();
}

CK_RV CallLog::failCall(const char* function, CK_ULONG nth, CK_RV rv)
{
    if (!function || nth == 0)
        return CKR_ARGUMENTS_BAD;
    std::lock_guard<std::mutex> lock(mutex_);
    // nth 1 means the next call: the stored number is the one that call will receive in begin.
    failures_.push_back({function, started_[function] + nth, rv});
    return CKR_OK;
}

CK_RV CallLog::beforeCall(const char* function, CK_ULONG nth, qxst_hook hook, void* context)
{
    if (!function || nth == 0 || !hook)
        return CKR_ARGUMENTS_BAD;
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_.push_back({function, started_[function] + nth, hook, context});
    return CKR_OK;
}

CK_ULONG CallLog::callCount(const char* function)
{
    if (!function)
        return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = counted_.find(function);
    return found == counted_.end() ? 0 : found->second;
}

CK_ULONG CallLog::size()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

CK_RV CallLog::entry(CK_ULONG index, qxst_call* call)
{
    if (!call)
        return CKR_ARGUMENTS_BAD;
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= entries_.size())
        return CKR_ARGUMENTS_BAD;
    *call = entries_[index].view();
    return CKR_OK;
}

} // namespace softtoken

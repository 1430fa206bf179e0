#pragma once

#include "bytes.h"
#include "softtoken_control.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace softtoken {

// One logged PKCS#11 call: owns copies of everything qxst_call points to.
// An entry made while the log is off copies nothing.
class LogEntry {
public:
    LogEntry(const char* function, bool recording);

    void mechanism(const CK_MECHANISM* mechanism);
    // Whether a PIN was given and its length; never its bytes.
    void pin(const unsigned char* pin, CK_ULONG length);
    void data(const unsigned char* data, CK_ULONG length);
    // An output buffer and the length passed in with it (null: 0).
    void buffer(const void* buffer, const CK_ULONG* length);
    void buffer(const void* buffer, CK_ULONG length);
    void templ(const CK_ATTRIBUTE* templ, CK_ULONG count);
    void privateTempl(const CK_ATTRIBUTE* templ, CK_ULONG count);
    void handles(const CK_OBJECT_HANDLE* handles, CK_ULONG count);

    qxst_call view() const;

    std::string function;
    CK_RV rv = CKR_OK;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    CK_FLAGS flags = 0;
    bool tokenPresent = false;
    CK_USER_TYPE userType = 0;
    CK_ULONG resultLen = 0;
    bool recording;

private:
    // A byte string argument: whether its pointer was null, and a copy.
    struct ByteArgument {
        bool null = true;
        Bytes bytes;
        void copy(const void* data, CK_ULONG length);
        void show(CK_BBOOL& isNull, const unsigned char*& data, CK_ULONG& length) const;
    };
    struct Template {
        bool null = true;
        std::vector<CK_ATTRIBUTE> entries;
        std::deque<Bytes> values;
        void copy(const CK_ATTRIBUTE* templ, CK_ULONG count);
        void show(CK_BBOOL& isNull, const CK_ATTRIBUTE*& templ, CK_ULONG& count) const;
    };

    bool hasMechanism_ = false;
    CK_MECHANISM_TYPE mechanism_ = 0;
    Bytes parameter_;
    CK_ULONG kdf_ = 0;
    ByteArgument publicData_;
    ByteArgument ukm_;
    bool pinNull_ = true;
    CK_ULONG pinLen_ = 0;
    ByteArgument data_;
    bool bufferNull_ = true;
    CK_ULONG bufferLen_ = 0;
    Template templ_;
    Template privateTempl_;
    std::vector<CK_OBJECT_HANDLE> handles_;
};

// The test side of every call: counts, injected failures, hooks and the log.
// The log keeps calls only while a test has turned it on, so a process that
// no test drives keeps none.
class CallLog {
public:
    static CallLog& instance();

    void setRecording(bool on);
    bool recording();

    // At the start of a call: counts it and runs the hooks due now (with no
    // lock held). True, with the value, when a failure is due instead.
    bool begin(const char* function, CK_RV& injected);
    // Keeps the entry if it was made while the log was on.
    void record(LogEntry entry);

    // Everything but the switch of the log.
    void reset();
    void clear();
    CK_RV failCall(const char* function, CK_ULONG nth, CK_RV rv);
    CK_RV beforeCall(const char* function, CK_ULONG nth, qxst_hook hook, void* context);
    CK_ULONG callCount(const char* function);
    CK_ULONG size();
    CK_RV entry(CK_ULONG index, qxst_call* call);

private:
    struct Failure {
        std::string function;
        unsigned long call;
        CK_RV rv;
    };
    struct Hook {
        std::string function;
        unsigned long call;
        qxst_hook hook;
        void* context;
    };

    CallLog() = default;

    std::mutex mutex_;
    bool recording_ = false;
    std::map<std::string, unsigned long> started_; // all calls, for nth
    std::map<std::string, unsigned long> counted_; // since the log was cleared
    std::vector<Failure> failures_;
    std::vector<Hook> hooks_;
    std::deque<LogEntry> entries_;
};

} // namespace softtoken

#pragma once

// C++ access to the software token for tests: its PKCS#11 function list and
// its control interface (softtoken_control.h), reached in the module file
// that the system loads, plus a temporary plug-in directory to run in.
// Every control failure throws std::runtime_error naming the function.

#include "bytes.h"
#include "gost_reference.h"
#include "softtoken_control.h"

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace qxtest {

// The object label of the system's key containers.
extern const char* const containerLabel; // "keycabin v.10"

// An attribute template that owns its values.
class Attributes {
public:
    Attributes& add(CK_ATTRIBUTE_TYPE type, const Bytes& value);
    Attributes& add(CK_ATTRIBUTE_TYPE type, const std::string& value);
    Attributes& add(CK_ATTRIBUTE_TYPE type, const char* value) { return add(type, std::string(value)); }
    Attributes& addBool(CK_ATTRIBUTE_TYPE type, bool value);
    Attributes& addUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);

    // Valid until the next add.
    CK_ATTRIBUTE* data();
    CK_ULONG size() const { return static_cast<CK_ULONG>(values_.size()); }

    // A container object as the system makes it: CKA_TOKEN true, the class,
    // the label, CKA_ID the name's bytes.
    static Attributes container(const std::string& name, CK_OBJECT_CLASS objectClass);

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> values_;
    std::vector<CK_ATTRIBUTE> entries_;
};

struct LoggedAttribute {
    CK_ATTRIBUTE_TYPE type = 0;
    bool valueNull = true;
    CK_ULONG length = 0; // ulValueLen as passed
    Bytes value;
};

// A copy of one entry of the call log (see qxst_call).
struct Call {
    std::string function;
    CK_RV rv = 0;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE object = 0;
    CK_FLAGS flags = 0;
    bool tokenPresent = false;
    CK_USER_TYPE userType = 0;
    bool hasMechanism = false;
    CK_MECHANISM_TYPE mechanism = 0;
    Bytes parameter;
    CK_ULONG kdf = 0;
    bool publicDataNull = true;
    Bytes publicData;
    bool ukmNull = true;
    Bytes ukm;
    bool pinNull = true;
    CK_ULONG pinLen = 0; // the log never keeps the PIN's bytes
    bool dataNull = true;
    Bytes data;
    bool bufferNull = true;
    CK_ULONG bufferLen = 0;
    CK_ULONG resultLen = 0;
    bool templateNull = true;
    std::vector<LoggedAttribute> templ;
    bool privateTemplateNull = true;
    std::vector<LoggedAttribute> privateTempl;
    std::vector<CK_OBJECT_HANDLE> handles;

    // The attribute of that type in templ, or null.
    const LoggedAttribute* attribute(CK_ATTRIBUTE_TYPE type) const;
    // The types of templ, in order.
    std::vector<CK_ATTRIBUTE_TYPE> types() const;
};

struct KeyPair {
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
};

// The module loaded with dlopen (and so shared with the system when the path
// is the same) and its control functions.
class SoftToken {
public:
    explicit SoftToken(const std::string& modulePath);
    ~SoftToken();
    SoftToken(const SoftToken&) = delete;
    SoftToken& operator=(const SoftToken&) = delete;

    // The module's own function list (C_GetFunctionList).
    CK_FUNCTION_LIST* functions() const;

    void reset(CK_ULONG slotCount = 1);
    void setTokenPresent(CK_SLOT_ID slot, bool present);
    void setLabel(CK_SLOT_ID slot, const std::string& label);
    // Exactly 16 bytes, blanks included.
    void setSerialNumber(CK_SLOT_ID slot, const std::string& serialNumber);
    void setFlags(CK_SLOT_ID slot, CK_FLAGS flags);
    void setUserPin(CK_SLOT_ID slot, const std::string& pin);

    CK_OBJECT_HANDLE createObject(CK_SLOT_ID slot, Attributes& templ);
    // privateKey: 32 bytes big-endian (the page's form), empty for a random key.
    KeyPair addKeyPair(CK_SLOT_ID slot, Attributes& publicTemplate, Attributes& privateTemplate,
        const Bytes& privateKey = {});
    // A key container as the system makes it: a GOST key pair with CKA_DERIVE
    // true on the given parameter set (the system's own by default).
    KeyPair addContainer(CK_SLOT_ID slot, const std::string& name, const Bytes& privateKey = {},
        const std::string& paramSetOid = gostCryptoProA);
    // A certificate of a container, as the system imports it.
    CK_OBJECT_HANDLE addCertificate(CK_SLOT_ID slot, const std::string& name, const Bytes& value);

    // One attribute's value; throws with the CK_RV when it cannot be read.
    Bytes attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
    // A public key's CKA_VALUE in the page's form (X then Y, big-endian).
    Bytes publicKeyXY(CK_OBJECT_HANDLE publicKey);
    std::vector<CK_OBJECT_HANDLE> findObjects(CK_SLOT_ID slot, Attributes& templ);

    bool initialized();
    CK_ULONG sessionCount(CK_SLOT_ID slot = QXST_ALL_SLOTS);
    bool loggedIn(CK_SLOT_ID slot);

    void failCall(const std::string& function, CK_ULONG nth, CK_RV rv);
    // The next C_Sign size query answers this size (qxst_answer_signature_size).
    void answerSignatureSize(CK_ULONG size);
    // The next C_FindObjects reports one more handle than asked for
    // (qxst_overreport_found_objects).
    void overreportFoundObjects();
    // The next store write kills the process before its rename (qxst_kill_before_store_rename).
    void killBeforeStoreRename();
    // The action is kept by this object until reset() or destruction.
    void beforeCall(const std::string& function, CK_ULONG nth, std::function<void()> action);
    CK_ULONG callCount(const std::string& function);

    // The log keeps calls only while it is on (qxst_record_calls).
    void recordCalls(bool on);
    std::vector<Call> log();
    std::vector<Call> calls(const std::string& function);
    // Names of the logged calls in order, for checking call sequences.
    std::vector<std::string> callNames();
    void clearLog();

private:
    template <typename F> F symbol(const char* name) const;
    static void runHook(void* context);

    void* handle_ = nullptr;
    std::list<std::function<void()>> hooks_;
};

// A temporary plug-in directory holding a copy of the built software token,
// with QX_SOFTTOKEN_STORE pointing to a store file inside it, the token reset
// to the given number of slots and its call log on (as the tests that read
// it need; a benchmark turns it off). The directory's name begins with the
// prefix. The destructor unloads the control handle, restores the variable
// and removes the directory.
class SoftTokenDir {
public:
    explicit SoftTokenDir(CK_ULONG slotCount = 1, const std::string& namePrefix = "qx-softtoken-");
    ~SoftTokenDir();
    SoftTokenDir(const SoftTokenDir&) = delete;
    SoftTokenDir& operator=(const SoftTokenDir&) = delete;

    const std::string& directory() const { return directory_; }
    std::wstring wideDirectory() const;
    std::string modulePath() const;
    const std::string& storePath() const { return storePath_; }
    SoftToken& token() { return *token_; }

private:
    void restoreStoreVariable();

    std::string directory_;
    std::string storePath_;
    bool hadStore_ = false;
    std::string previousStore_;
    std::unique_ptr<SoftToken> token_;
};

// The built module in the build's plug-in directory.
std::string builtModulePath();

} // namespace qxtest

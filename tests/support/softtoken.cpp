/*
 * Drives a software PKCS#11 token loaded with dlopen: SoftToken looks up each qxst_ control
 * function by name on every call, turns any result other than CKR_OK into std::runtime_error, and
 * converts key values between the token's little-endian form and the tests' big-endian form.
 * Attributes collects type and value pairs and lays them out as a CK_ATTRIBUTE array only when
 * data() is called. The token's call log is copied entry by entry into Call values that own their
 * bytes. SoftTokenDir gives each test its own copy of the module in a fresh temporary directory,
 * points the store variable at a file there, resets the token and turns recording on; its
 * destructor unloads the token before restoring the variable and deleting the directory.
 */
#include "softtoken.h"

#include <boost/filesystem.hpp>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qxtest {

// Attributes::container puts this label on every object it describes: public keys, private keys
// and certificates alike.
const char* const containerLabel = "keycabin v.10";

namespace {

// Any result other than CKR_OK throws, with the function name and the numeric code in decimal in
// the message, so every wrapper below reports which call failed.
void require(CK_RV rv, const char* function)
{
    if (rv != CKR_OK)
        throw std::runtime_error(std::string(function) + " failed with CK_RV " + std::to_string(rv));
}

// A null pointer gives empty bytes whatever the length says, so a logged length never leads to
// reading through null.
Bytes copyBytes(const unsigned char* data, CK_ULONG length)
{
    return data ? Bytes(data, data + length) : Bytes();
}

// A null template gives an empty list regardless of count; each entry keeps its stated length even
// when its value pointer is null.
std::vector<LoggedAttribute> copyTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count)
{
    std::vector<LoggedAttribute> out;
    for (CK_ULONG i = 0; templ && i < count; ++i) {
        LoggedAttribute a;
        a.type = templ[i].type;
        // Kept apart from the value, so a size query (null value with a length) can be told from
        // an empty value.
        a.valueNull = templ[i].pValue == nullptr;
        a.length = templ[i].ulValueLen;
        if (!a.valueNull)
            a.value = copyBytes(static_cast<const unsigned char*>(templ[i].pValue), templ[i].ulValueLen);
        out.push_back(a);
    }
    return out;
}

// Every pointer field is copied into owned storage; a null function name becomes an empty string,
// and handles are copied only when the token supplied an array.
Call copyCall(const qxst_call& c)
{
    Call call;
    call.function = c.function ? c.function : "";
    call.rv = c.rv;
    call.slot = c.slot;
    call.session = c.session;
    call.object = c.object;
    call.flags = c.flags;
    call.tokenPresent = c.tokenPresent;
    call.userType = c.userType;
    call.hasMechanism = c.hasMechanism;
    call.mechanism = c.mechanism;
    call.parameter = copyBytes(c.parameter, c.parameterLen);
    call.kdf = c.kdf;
    call.publicDataNull = c.publicDataNull;
    call.publicData = copyBytes(c.publicData, c.publicDataLen);
    call.ukmNull = c.ukmNull;
    call.ukm = copyBytes(c.ukm, c.ukmLen);
    call.pinNull = c.pinNull;
    call.pinLen = c.pinLen;
    call.dataNull = c.dataNull;
    call.data = copyBytes(c.data, c.dataLen);
    call.bufferNull = c.bufferNull;
    call.bufferLen = c.bufferLen;
    call.resultLen = c.resultLen;
    call.templateNull = c.templateNull;
    call.templ = copyTemplate(c.templ, c.templCount);
    call.privateTemplateNull = c.privateTemplateNull;
    call.privateTempl = copyTemplate(c.privateTempl, c.privateTemplCount);
    if (c.handles)
        call.handles.assign(c.handles, c.handles + c.handleCount);
    return call;
}

// Halves of a 64-byte value reversed: little-endian X, Y <-> big-endian X, Y.
Bytes swapHalves(const Bytes& value)
{
    if (value.size() != 64)
        throw std::runtime_error("a GOST public key value must be 64 bytes");
    // For example, token bytes X0..X31 become X31..X0, turning a little-endian coordinate into the
    // big-endian one the reference uses.
    Bytes out = reversed(Bytes(value.begin(), value.begin() + 32));
    Bytes y = reversed(Bytes(value.begin() + 32, value.end()));
    out.insert(out.end(), y.begin(), y.end());
    return out;
}

} // namespace

// A type already present has its value replaced in its original position, so a template never
// holds one type twice; returning *this lets calls chain.
Attributes& Attributes::add(CK_ATTRIBUTE_TYPE type, const Bytes& value)
{
    for (auto& entry : values_)
        if (entry.first == type) {
            entry.second = value;
            return *this;
        }
    values_.emplace_back(type, value);
    return *this;
}

Attributes& Attributes::add(CK_ATTRIBUTE_TYPE type, const std::string& value)
{
    return add(type, toBytes(value));
}

// A one-byte CK_BBOOL holding CK_TRUE or CK_FALSE.
Attributes& Attributes::addBool(CK_ATTRIBUTE_TYPE type, bool value)
{
    return add(type, Bytes{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)});
}

// Copies the CK_ULONG in host byte order and at its native size, the layout PKCS#11 uses for
// integer attributes.
Attributes& Attributes::addUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return add(type, bytes);
}

// Rebuilds the array on every call, pointing into values_; the result stays valid only until
// values_ changes. An empty value is passed as a null pointer with length 0, and an empty template
// as a null array.
CK_ATTRIBUTE* Attributes::data()
{
    entries_.clear();
    for (auto& entry : values_)
        entries_.push_back({entry.first, entry.second.empty() ? nullptr : entry.second.data(),
            static_cast<CK_ULONG>(entry.second.size())});
    return entries_.empty() ? nullptr : entries_.data();
}

// Every object built here carries CKA_TOKEN true, its class, containerLabel, and the container
// name as CKA_ID, so objects of one container share their CKA_ID.
Attributes Attributes::container(const std::string& name, CK_OBJECT_CLASS objectClass)
{
    Attributes a;
    a.addBool(CKA_TOKEN, true).addUlong(CKA_CLASS, objectClass).add(CKA_LABEL, containerLabel).add(CKA_ID, name);
    return a;
}

// Searches only the main template, not privateTempl, and returns the first entry of that type or
// null when there is none.
const LoggedAttribute* Call::attribute(CK_ATTRIBUTE_TYPE type) const
{
    for (const auto& a : templ)
        if (a.type == type)
            return &a;
    return nullptr;
}

std::vector<CK_ATTRIBUTE_TYPE> Call::types() const
{
    std::vector<CK_ATTRIBUTE_TYPE> out;
    for (const auto& a : templ)
        out.push_back(a.type);
    return out;
}

// RTLD_NOW makes unresolved references in the module fail at load time instead of on first use;
// RTLD_LOCAL keeps its symbols from resolving references in libraries loaded later.
SoftToken::SoftToken(const std::string& modulePath)
    : handle_(dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL))
{
    if (!handle_)
        throw std::runtime_error("cannot load the software token " + modulePath + ": " + dlerror());
}

// Function pointers obtained from functions() or symbol() must not be used once the module is
// unloaded here.
SoftToken::~SoftToken()
{
    dlclose(handle_);
}

// Looked up afresh on each call rather than cached; a missing export throws instead of returning a
// null function pointer.
template <typename F> F SoftToken::symbol(const char* name) const
{
    void* address = dlsym(handle_, name);
    if (!address)
        throw std::runtime_error(std::string("the software token lacks ") + name);
    return reinterpret_cast<F>(address);
}

CK_FUNCTION_LIST* SoftToken::functions() const
{
    CK_FUNCTION_LIST* list = nullptr;
    require(symbol<CK_RV (*)(CK_FUNCTION_LIST**)>("C_GetFunctionList")(&list), "C_GetFunctionList");
    return list;
}

// The stored hook actions are destroyed only after the token reset succeeds; if qxst_reset throws,
// they stay alive.
void SoftToken::reset(CK_ULONG slotCount)
{
    require(symbol<decltype(&qxst_reset)>("qxst_reset")(slotCount), "qxst_reset");
    hooks_.clear();
}

void SoftToken::setTokenPresent(CK_SLOT_ID slot, bool present)
{
    require(symbol<decltype(&qxst_set_token_present)>("qxst_set_token_present")(slot, present ? CK_TRUE : CK_FALSE),
        "qxst_set_token_present");
}

void SoftToken::setLabel(CK_SLOT_ID slot, const std::string& label)
{
    require(symbol<decltype(&qxst_set_token_label)>("qxst_set_token_label")(slot, label.c_str()),
        "qxst_set_token_label");
}

// Exactly 16 bytes are passed, with no terminator, so a longer or shorter string is refused before
// the token sees it.
void SoftToken::setSerialNumber(CK_SLOT_ID slot, const std::string& serialNumber)
{
    if (serialNumber.size() != 16)
        throw std::invalid_argument("a serial number is 16 bytes");
    require(symbol<decltype(&qxst_set_serial_number)>("qxst_set_serial_number")(
                slot, reinterpret_cast<const unsigned char*>(serialNumber.data())),
        "qxst_set_serial_number");
}

void SoftToken::setFlags(CK_SLOT_ID slot, CK_FLAGS flags)
{
    require(symbol<decltype(&qxst_set_token_flags)>("qxst_set_token_flags")(slot, flags), "qxst_set_token_flags");
}

void SoftToken::setUserPin(CK_SLOT_ID slot, const std::string& pin)
{
    require(symbol<decltype(&qxst_set_user_pin)>("qxst_set_user_pin")(
                slot, reinterpret_cast<const unsigned char*>(pin.data()), pin.size()),
        "qxst_set_user_pin");
}

// The template is non-const because data() rebuilds its CK_ATTRIBUTE array.
CK_OBJECT_HANDLE SoftToken::createObject(CK_SLOT_ID slot, Attributes& templ)
{
    CK_OBJECT_HANDLE object = 0;
    require(symbol<decltype(&qxst_create_object)>("qxst_create_object")(slot, templ.data(), templ.size(), &object),
        "qxst_create_object");
    return object;
}

// An empty private key is allowed and is passed as null; otherwise the 32 big-endian bytes are
// reversed into the little-endian order the token is given.
KeyPair SoftToken::addKeyPair(CK_SLOT_ID slot, Attributes& publicTemplate, Attributes& privateTemplate,
    const Bytes& privateKey)
{
    if (!privateKey.empty() && privateKey.size() != 32)
        throw std::invalid_argument("a private key is 32 bytes");
    Bytes littleEndian = reversed(privateKey);
    KeyPair pair;
    require(symbol<decltype(&qxst_add_key_pair)>("qxst_add_key_pair")(slot, publicTemplate.data(),
                publicTemplate.size(), privateTemplate.data(), privateTemplate.size(),
                littleEndian.empty() ? nullptr : littleEndian.data(), &pair.publicKey, &pair.privateKey),
        "qxst_add_key_pair");
    return pair;
}

KeyPair SoftToken::addContainer(CK_SLOT_ID slot, const std::string& name, const Bytes& privateKey,
    const std::string& paramSetOid)
{
    Attributes publicTemplate = Attributes::container(name, CKO_PUBLIC_KEY);
    Attributes privateTemplate = Attributes::container(name, CKO_PRIVATE_KEY);
    // Both halves of the pair get the same key type, parameter-set DER and CKA_DERIVE true, so the
    // pair can be used for key agreement.
    for (Attributes* t : {&publicTemplate, &privateTemplate})
        t->addUlong(CKA_KEY_TYPE, CKK_GOSTR3410)
            .add(CKA_GOSTR3410_PARAMS, gostParamSetDer(paramSetOid))
            .addBool(CKA_DERIVE, true);
    return addKeyPair(slot, publicTemplate, privateTemplate, privateKey);
}

CK_OBJECT_HANDLE SoftToken::addCertificate(CK_SLOT_ID slot, const std::string& name, const Bytes& value)
{
    Attributes templ = Attributes::container(name, CKO_CERTIFICATE);
    // Marked CKA_PRIVATE false, so the certificate is an object readable without logging in.
    templ.addBool(CKA_PRIVATE, false).add(CKA_VALUE, value);
    return createObject(slot, templ);
}

// Uses the usual two-call pattern: the first call with a null value learns the length, the second
// fills the buffer, and the final resize keeps only the length the token reports.
Bytes SoftToken::attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
{
    auto get = symbol<decltype(&qxst_get_attribute_value)>("qxst_get_attribute_value");
    CK_ATTRIBUTE a = {type, nullptr, 0};
    require(get(object, &a, 1), "qxst_get_attribute_value");
    Bytes value(a.ulValueLen);
    a.pValue = value.empty() ? nullptr : value.data();
    require(get(object, &a, 1), "qxst_get_attribute_value");
    value.resize(a.ulValueLen);
    return value;
}

Bytes SoftToken::publicKeyXY(CK_OBJECT_HANDLE publicKey)
{
    // The token stores X and Y little-endian; swapHalves turns them into the reference form, X
    // then Y big-endian.
    return swapHalves(attribute(publicKey, CKA_VALUE));
}

std::vector<CK_OBJECT_HANDLE> SoftToken::findObjects(CK_SLOT_ID slot, Attributes& templ)
{
    auto find = symbol<decltype(&qxst_find_objects)>("qxst_find_objects");
    CK_ULONG found = 0;
    // The first call, with no buffer, only counts matches; the second fills a vector of that size,
    // and the resize keeps the count it reports.
    require(find(slot, templ.data(), templ.size(), nullptr, 0, &found), "qxst_find_objects");
    std::vector<CK_OBJECT_HANDLE> objects(found);
    require(find(slot, templ.data(), templ.size(), objects.data(), found, &found), "qxst_find_objects");
    objects.resize(found);
    return objects;
}

bool SoftToken::initialized()
{
    return symbol<decltype(&qxst_initialized)>("qxst_initialized")() == CK_TRUE;
}

CK_ULONG SoftToken::sessionCount(CK_SLOT_ID slot)
{
    return symbol<decltype(&qxst_session_count)>("qxst_session_count")(slot);
}

bool SoftToken::loggedIn(CK_SLOT_ID slot)
{
    return symbol<decltype(&qxst_logged_in)>("qxst_logged_in")(slot) == CK_TRUE;
}

void SoftToken::failCall(const std::string& function, CK_ULONG nth, CK_RV rv)
{
    require(symbol<decltype(&qxst_fail_call)>("qxst_fail_call")(function.c_str(), nth, rv), "qxst_fail_call");
}

void SoftToken::answerSignatureSize(CK_ULONG size)
{
    require(symbol<decltype(&qxst_answer_signature_size)>("qxst_answer_signature_size")(size),
        "qxst_answer_signature_size");
}

void SoftToken::overreportFoundObjects()
{
    require(symbol<decltype(&qxst_overreport_found_objects)>("qxst_overreport_found_objects")(),
        "qxst_overreport_found_objects");
}

void SoftToken::killBeforeStoreRename()
{
    require(symbol<decltype(&qxst_kill_before_store_rename)>("qxst_kill_before_store_rename")(),
        "qxst_kill_before_store_rename");
}

// A plain function the C interface can call back; context is the address of a std::function kept
// in hooks_.
void SoftToken::runHook(void* context)
{
    (*static_cast<std::function<void()>*>(context))();
}

void SoftToken::beforeCall(const std::string& function, CK_ULONG nth, std::function<void()> action)
{
    // The action is stored in hooks_ before registering, and the address of that stored copy is
    // what the token receives, so it must remain there while the token may call it.
    hooks_.push_back(std::move(action));
    require(symbol<decltype(&qxst_before_call)>("qxst_before_call")(function.c_str(), nth, &SoftToken::runHook,
                &hooks_.back()),
        "qxst_before_call");
}

CK_ULONG SoftToken::callCount(const std::string& function)
{
    return symbol<decltype(&qxst_call_count)>("qxst_call_count")(function.c_str());
}

void SoftToken::recordCalls(bool on)
{
    // The return value is ignored here, unlike the other control calls.
    symbol<decltype(&qxst_record_calls)>("qxst_record_calls")(on ? CK_TRUE : CK_FALSE);
}

std::vector<Call> SoftToken::log()
{
    auto size = symbol<decltype(&qxst_log_size)>("qxst_log_size");
    auto entry = symbol<decltype(&qxst_log_entry)>("qxst_log_entry");
    std::vector<Call> calls;
    // The log size is read once at the start; each entry is copied immediately into an owned Call.
    for (CK_ULONG i = 0, n = size(); i < n; ++i) {
        qxst_call c;
        require(entry(i, &c), "qxst_log_entry");
        calls.push_back(copyCall(c));
    }
    return calls;
}

std::vector<Call> SoftToken::calls(const std::string& function)
{
    std::vector<Call> out;
    // Keeps log order and moves matching entries out of the temporary log.
    for (Call& c : log())
        if (c.function == function)
            out.push_back(std::move(c));
    return out;
}

std::vector<std::string> SoftToken::callNames()
{
    std::vector<std::string> names;
    for (const Call& c : log())
        names.push_back(c.function);
    return names;
}

void SoftToken::clearLog()
{
    symbol<decltype(&qxst_clear_log)>("qxst_clear_log")();
}

std::string builtModulePath()
{
    // Both parts come from build-time macros: the plug-in directory and the module's file name.
    return std::string(QX_PLUGIN_DIR) + "/" + QXST_MODULE_NAME;
}

SoftTokenDir::SoftTokenDir(CK_ULONG slotCount, const std::string& namePrefix)
{
    std::string pattern = (boost::filesystem::temp_directory_path() / (namePrefix + "XXXXXX")).string();
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's own buffer is
    // passed.
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("cannot make a temporary plug-in directory");
    directory_ = pattern;
    storePath_ = directory_ + "/softtoken.json";
    // The earlier value of the store variable is saved so the destructor can put it back, or
    // remove the variable if it was unset.
    if (const char* previous = std::getenv(QXST_STORE_VARIABLE)) {
        hadStore_ = true;
        previousStore_ = previous;
    }
    try {
        boost::filesystem::copy_file(builtModulePath(), modulePath());
        // The variable is set before the module is loaded and reset, so the token already sees
        // this directory's store path by then.
        setenv(QXST_STORE_VARIABLE, storePath_.c_str(), 1);
        token_.reset(new SoftToken(modulePath()));
        token_->reset(slotCount);
        token_->recordCalls(true);
    } catch (...) {
        token_.reset();
        restoreStoreVariable();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(directory_, ignored);
        throw;
    }
}

SoftTokenDir::~SoftTokenDir()
{
    // The token is unloaded first, while its module file and store still exist, and only then is
    // the directory with both removed.
    token_.reset();
    restoreStoreVariable();
    boost::system::error_code ignored;
    boost::filesystem::remove_all(directory_, ignored);
}

void SoftTokenDir::restoreStoreVariable()
{
    if (hadStore_)
        setenv(QXST_STORE_VARIABLE, previousStore_.c_str(), 1);
    else
        unsetenv(QXST_STORE_VARIABLE);
}

std::wstring SoftTokenDir::wideDirectory() const
{
    // The same directory as a wide string, converted by boost::filesystem.
    return boost::filesystem::path(directory_).wstring();
}

std::string SoftTokenDir::modulePath() const
{
    // The copy of the module inside this directory, not the built one, so each instance loads its
    // own file.
    return directory_ + "/" + QXST_MODULE_NAME;
}

} // namespace qxtest

/*
 * Loads and saves a device, with its slots, tokens and token objects, as one JSON text file.
 * Store::read opens the file without blocking, checks that it is a regular file within
 * maxStoreSize, reads it to the end and skips parsing when the text equals what was last seen;
 * otherwise parse, readDevice, readSlot and readObject rebuild the device, and any CorruptStore
 * they throw becomes a reported reason. Writing first needs a StoreLock, which resolves the store
 * through links, takes an flock on "TARGET.lock" and removes stale temporaries. Store::write then
 * writes a temporary file, syncs it, renames it over the target and syncs the directory. read,
 * write and forget share the cached text_, known_ and missing_.
 */
#include "store.h"

#include "softtoken_control.h"

#include <json/json.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>

namespace softtoken {
namespace {

// Written as "version" and the only value readDevice accepts; a store with any other number is
// refused as corrupt.
const int storeVersion = 1;

// A store that cannot be understood; the message says where.
struct CorruptStore : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Lowercase, two digits per byte, high half first: {0x0A, 0xFF} gives "0aff", and no bytes give
// "".
std::string hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The value of one hex digit, or -1: no sign, no blank, nothing but the digit.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes hex and accepts either case: "0aFF" gives {0x0A, 0xFF}. what names the field in the
// message.
Bytes unhex(const Json::Value& value, const char* what)
{
    if (!value.isString())
        throw CorruptStore(std::string(what) + " is not a string");
    std::string text = value.asString();
    if (text.size() % 2)
        throw CorruptStore(std::string(what) + " has an odd number of hex digits");
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            throw CorruptStore(std::string(what) + " is not hexadecimal");
        // For "a3", high is 10 and low is 3, so the byte is 10 << 4 | 3 = 163.
        out.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return out;
}

// A CK_ULONG written as the store writes it: decimal digits only, no sign,
// blank or leading zero, and within range.
bool decimal(const std::string& text, CK_ULONG& value)
{
    // "0" alone is allowed but "07" is not, so each attribute type has one spelling and two keys
    // cannot name the same type.
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        CK_ULONG digit = static_cast<CK_ULONG>(c - '0');
        // Refuses the digit when value * 10 + digit would pass the maximum; with a 64-bit
        // CK_ULONG, 1844674407370955161 followed by 5 reaches the maximum exactly, and followed by
        // 6 it is refused.
        if (value > (std::numeric_limits<CK_ULONG>::max() - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// Also throws when the container is not an object, so callers may pass any JSON value.
const Json::Value& member(const Json::Value& object, const char* name)
{
    if (!object.isObject() || !object.isMember(name))
        throw CorruptStore(std::string("missing \"") + name + "\"");
    return object[name];
}

// isUInt64 refuses negative, fractional and over-large numbers, as well as strings and other
// types.
CK_ULONG number(const Json::Value& object, const char* name)
{
    const Json::Value& value = member(object, name);
    if (!value.isUInt64())
        throw CorruptStore(std::string("\"") + name + "\" is not a number");
    return static_cast<CK_ULONG>(value.asUInt64());
}

// The length counts decoded bytes, so a "label" of 32 bytes is 64 hex digits in the file.
Bytes sized(const Json::Value& object, const char* name, size_t size)
{
    Bytes value = unhex(member(object, name), name);
    if (value.size() != size)
        throw CorruptStore(std::string("\"") + name + "\" has the wrong length");
    return value;
}

// JSON keys are strings, so each attribute type is written in decimal; readObject reads it back
// with decimal.
Json::Value writeObject(const Object& object)
{
    Json::Value out;
    out["handle"] = Json::UInt64(object.handle);
    Json::Value attributes(Json::objectValue);
    for (const auto& a : object.attributes)
        attributes[std::to_string(a.first)] = hex(a.second);
    out["attributes"] = attributes;
    return out;
}

// Attribute types are keys of one JSON object, and parse refuses repeated keys, so each type is
// read at most once.
Object readObject(const Json::Value& in)
{
    Object object;
    object.handle = number(in, "handle");
    const Json::Value& attributes = member(in, "attributes");
    if (!attributes.isObject())
        throw CorruptStore("\"attributes\" is not an object");
    for (const std::string& name : attributes.getMemberNames()) {
        CK_ULONG type = 0;
        if (!decimal(name, type))
            throw CorruptStore("attribute type \"" + name + "\" is not a number");
        object.attributes[type] = unhex(attributes[name], "an attribute value");
    }
    return object;
}

Json::Value writeSlot(const Slot& slot)
{
    Json::Value out;
    out["id"] = Json::UInt64(slot.id);
    out["tokenPresent"] = slot.tokenPresent;
    out["label"] = hex(slot.label);
    out["serialNumber"] = hex(slot.serialNumber);
    out["flags"] = Json::UInt64(slot.flags);
    out["pinSalt"] = hex(slot.userPin.salt);
    out["pinHash"] = hex(slot.userPin.hash);
    Json::Value objects(Json::arrayValue);
    for (const Object& object : slot.objects)
        objects.append(writeObject(object));
    out["objects"] = objects;
    return out;
}

// Every field is required; objects keep the order of the list.
Slot readSlot(const Json::Value& in)
{
    Slot slot;
    slot.id = number(in, "id");
    const Json::Value& present = member(in, "tokenPresent");
    if (!present.isBool())
        throw CorruptStore("\"tokenPresent\" is not true or false");
    slot.tokenPresent = present.asBool();
    slot.label = sized(in, "label", 32);
    slot.serialNumber = sized(in, "serialNumber", 16);
    slot.flags = number(in, "flags");
    slot.userPin.salt = sized(in, "pinSalt", 16);
    slot.userPin.hash = sized(in, "pinHash", 32);
    const Json::Value& objects = member(in, "objects");
    if (!objects.isArray())
        throw CorruptStore("\"objects\" is not a list");
    for (const Json::Value& object : objects)
        slot.objects.push_back(readObject(object));
    return slot;
}

// Besides each slot's own checks, slot ids must be unique and object handles nonzero, unique
// across all slots and below nextHandle. With nextHandle 5, objects 1, 2 and 4 load, while an
// object 5 or a second object 2 makes the store corrupt.
Device readDevice(const Json::Value& root)
{
    if (number(root, "version") != storeVersion)
        throw CorruptStore("unknown store version");
    Device device;
    device.nextHandle = number(root, "nextHandle");
    // A store that has given the last token handle still loads, and answers
    // CKR_DEVICE_MEMORY to the next object; one beyond that was not written here.
    if (device.nextHandle == CK_INVALID_HANDLE || device.nextHandle > firstSessionObjectHandle)
        throw CorruptStore("\"nextHandle\" is outside the handles of token objects");
    const Json::Value& slots = member(root, "slots");
    if (!slots.isArray())
        throw CorruptStore("\"slots\" is not a list");
    std::set<CK_SLOT_ID> ids;
    std::set<CK_OBJECT_HANDLE> handles;
    for (const Json::Value& in : slots) {
        Slot slot = readSlot(in);
        // The second member of insert's result is false when the id is already in the set.
        if (!ids.insert(slot.id).second)
            throw CorruptStore("slot " + std::to_string(slot.id) + " appears twice");
        for (const Object& object : slot.objects)
            if (object.handle == CK_INVALID_HANDLE || object.handle >= device.nextHandle
                || !handles.insert(object.handle).second)
                throw CorruptStore(
                    "object handle " + std::to_string(object.handle) + " is not unique and below \"nextHandle\"");
        device.slots.push_back(std::move(slot));
    }
    return device;
}

// dladdr on a function of this module gives the file it was loaded from; when that fails or the
// name has no slash, the current directory is used.
std::string moduleDirectory()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&storePath), &info) && info.dli_fname) {
        std::string file = info.dli_fname;
        size_t slash = file.rfind('/');
        if (slash != std::string::npos)
            return file.substr(0, slash);
    }
    return ".";
}

void report(const std::string& path, const std::string& what)
{
    std::fprintf(stderr, "softtoken: store \"%s\": %s\n", path.c_str(), what.c_str());
}

// Appends the system's text for the error number.
std::string failure(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

// A single write may take fewer bytes than asked, so this loops; EINTR retries, and a return of
// zero counts as failure so the loop cannot spin.
bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A file descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd)
        : fd_(fd)
    {
    }
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    // Hands ownership to the caller, so the destructor will not close the descriptor.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string directoryOf(const std::string& file)
{
    size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

// "a/b" gives "b"; a name with no slash is returned whole.
std::string nameOf(const std::string& file)
{
    size_t slash = file.rfind('/');
    return slash == std::string::npos ? file : file.substr(slash + 1);
}

// realpath resolves every link and dot segment; on failure errno is taken at once and the result
// is "".
std::string resolved(const std::string& path, int& error)
{
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    error = real ? 0 : errno;
    return real ? std::string(real.get()) : std::string();
}

// The file that a write of the store at path replaces: a link's target, so
// that the link stays and the target gets the change. False, with the
// reason, when there is no such file to write: a dangling link, or a
// directory that is missing.
bool writeTarget(const std::string& path, std::string& target, std::string& why)
{
    struct stat status;
    int error = 0;
    // lstat examines the name itself, so a dangling link is still found here and resolved to its
    // error.
    if (::lstat(path.c_str(), &status) == 0) {
        target = resolved(path, error);
        if (error)
            why = S_ISLNK(status.st_mode) && error == ENOENT ? "is a link to a file that does not exist"
                                                             : failure("cannot be resolved", error);
        return !error;
    }
    if (errno != ENOENT) {
        why = failure("cannot be examined", errno);
        return false;
    }
    // A new store, in its directory as resolved.
    std::string directory = resolved(directoryOf(path), error);
    if (error) {
        why = failure("cannot be made in its directory", error);
        return false;
    }
    // Avoids a doubled slash at the root: directory "/" and name "s.json" give "/s.json".
    target = (directory == "/" ? "" : directory) + "/" + nameOf(path);
    return true;
}

// Temporary files of this store that a killed writer left: no writer is
// under way while the lock is held, so every one of them is stale.
void removeTemporaries(const std::string& target)
{
    // Failures are ignored, since stale files only take space.
    DIR* directory = ::opendir(directoryOf(target).c_str());
    if (!directory)
        return;
    // The same prefix that Store::write gives mkostemp, ahead of its six generated characters.
    const std::string prefix = nameOf(target) + ".new.";
    while (const dirent* entry = ::readdir(directory))
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            ::unlinkat(::dirfd(directory), entry->d_name, 0);
    ::closedir(directory);
}

std::string serialize(const Device& device)
{
    Json::Value root;
    root["version"] = storeVersion;
    root["nextHandle"] = Json::UInt64(device.nextHandle);
    Json::Value slots(Json::arrayValue);
    for (const Slot& slot : device.slots)
        slots.append(writeSlot(slot));
    root["slots"] = slots;
    // One-space indentation and a final newline.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    return Json::writeString(builder, root) + "\n";
}

// The device a store's text holds; false, with the reason, when the text is
// not a store.
bool parse(const std::string& text, Device& device, std::string& why)
{
    Json::CharReaderBuilder builder;
    // strictRoot requires an object or array at the top, failIfExtra refuses text after it, and
    // rejectDupKeys refuses a member name given twice.
    builder["strictRoot"] = true;
    builder["failIfExtra"] = true;
    builder["rejectDupKeys"] = true;
    // A store is five levels deep; deeper nesting is refused before it costs stack.
    builder["stackLimit"] = 32;
    Json::Value root;
    std::string errors;
    // The reader may throw as well as return false, for example at the stack limit; both give the
    // same reason.
    try {
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
            why = "is not valid JSON: " + errors;
            return false;
        }
    } catch (const Json::Exception& e) {
        why = std::string("is not valid JSON: ") + e.what();
        return false;
    }
    try {
        device = readDevice(root);
    } catch (const CorruptStore& e) {
        why = std::string("is corrupt: ") + e.what();
        return false;
    }
    return true;
}

} // namespace

// An empty variable counts as unset.
std::string storePath()
{
    const char* path = std::getenv(QXST_STORE_VARIABLE);
    if (path && *path)
        return path;
    return moduleDirectory() + "/softtoken.json";
}

// Every failure reports and returns with fd_ still -1, so held() is false.
StoreLock::StoreLock(const std::string& path)
    : path_(path)
{
    std::string why;
    if (!writeTarget(path, target_, why)) {
        report(path, "cannot be written: " + why);
        return;
    }
    // Beside the target, not the named path, so processes that reach the store through different
    // links lock the same file.
    const std::string lockFile = target_ + ".lock";
    // O_NOFOLLOW refuses a link in the lock file's place, O_NONBLOCK keeps a FIFO from stalling
    // the open, and 0600 applies only when the file is created.
    Descriptor fd(::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat status;
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        report(path, failure("cannot be written: its lock file \"" + lockFile + "\" cannot be opened", errno));
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        report(path, "cannot be written: its lock file \"" + lockFile + "\" is not a regular file");
        return;
    }
    // Waits for any other holder; a signal restarts the wait.
    while (::flock(fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) {
            report(path, failure("cannot be written: its lock file \"" + lockFile + "\" cannot be locked", errno));
            return;
        }
    fd_ = fd.release();
    // Runs only after the lock is held, when no writer can be mid-way.
    removeTemporaries(target_);
}

StoreLock::~StoreLock()
{
    // Closing the only descriptor of this open file releases the flock.
    if (fd_ >= 0)
        ::close(fd_);
}

Store::Read Store::read(const std::string& path, Device& device)
{
    // Without O_NONBLOCK a FIFO would block the open until a writer came.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        struct stat status;
        // open gives ENOENT for a dangling link too; only when lstat finds no name at all is the
        // store missing.
        if (error == ENOENT && ::lstat(path.c_str(), &status) != 0 && errno == ENOENT) {
            // Missing again after missing: the caller's device is left as it is.
            if (known_ && missing_)
                return Read::unchanged;
            device = Device::withSlots(1);
            known_ = missing_ = true;
            text_.clear();
            return Read::changed;
        }
        report(path, error == ENOENT ? "is a link to a file that does not exist" : failure("cannot be read", error));
        return Read::failed;
    }
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) {
        report(path, failure("cannot be read", errno));
        return Read::failed;
    }
    if (!S_ISREG(status.st_mode)) {
        report(path, "cannot be read: it is not a regular file");
        return Read::failed;
    }
    const std::string tooLarge = "cannot be read: it is larger than " + std::to_string(maxStoreSize) + " bytes";
    if (status.st_size < 0 || static_cast<unsigned long long>(status.st_size) > maxStoreSize) {
        report(path, tooLarge);
        return Read::failed;
    }
    // Read to the end, not to the size seen: the limit holds whatever happens meanwhile.
    std::string text(static_cast<size_t>(status.st_size) + 1, '\0');
    size_t length = 0;
    for (;;) {
        if (length == text.size()) {
            if (text.size() > maxStoreSize) {
                report(path, tooLarge);
                return Read::failed;
            }
            text.resize(std::min(text.size() * 2, maxStoreSize + 1));
        }
        ssize_t n = ::read(fd.get(), &text[length], text.size() - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            report(path, failure("cannot be read", errno));
            return Read::failed;
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
    }
    text.resize(length);
    // Only a store that was last a real file is compared; after a missing store the text is always
    // parsed.
    if (known_ && !missing_ && text == text_)
        return Read::unchanged;
    std::string why;
    // Parsed into its own Device, so the caller's device is untouched on failure.
    Device parsed;
    if (!parse(text, parsed, why)) {
        report(path, why);
        return Read::failed;
    }
    device = std::move(parsed);
    known_ = true;
    missing_ = false;
    text_ = std::move(text);
    return Read::changed;
}

CK_RV Store::write(const StoreLock& lock, const Device& device, bool killBeforeRename)
{
    std::string text = serialize(device);
    // Checked before any file is made.
    if (text.size() > maxStoreSize) {
        report(lock.path(), "cannot be written: it would be larger than " + std::to_string(maxStoreSize) + " bytes");
        return CKR_DEVICE_MEMORY;
    }
    const std::string& target = lock.target();
    // Made here, by this process, with mode 0600 from the start: no other
    // user's file or link can stand in for it.
    std::string temporary = target + ".new.XXXXXX";
    // mkostemp fills in the Xs in place, hence the pointer into the string.
    Descriptor fd(::mkostemp(&temporary[0], O_CLOEXEC));
    if (fd.get() < 0) {
        report(lock.path(), failure("cannot be written", errno));
        return CKR_DEVICE_ERROR;
    }
    // errno is taken at once, from whichever of writeAll or fsync failed.
    bool written = writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
    int error = errno;
    // The descriptor is closed in every case; a close error replaces the reason only when nothing
    // failed before it.
    if (::close(fd.release()) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && killBeforeRename)
        ::raise(SIGKILL);
    // rename replaces the target in one step; on any failure the temporary is removed and the old
    // store stays.
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        // A failed rename's errno is taken before unlink can change it.
        if (written)
            error = errno;
        ::unlink(temporary.c_str());
        report(lock.path(), failure("cannot be written", error));
        return CKR_DEVICE_ERROR;
    }
    // The rename is durable only once the directory is.
    Descriptor directory(::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0 || ::fsync(directory.get()) != 0) {
        report(lock.path(), failure("cannot be written: its directory cannot be synchronised", errno));
        // The new store is in place all the same: read it afresh next time.
        forget();
        return CKR_DEVICE_ERROR;
    }
    // The cache now holds the text written, so reading it back skips parsing.
    known_ = true;
    missing_ = false;
    text_ = std::move(text);
    return CKR_OK;
}

// Clears all three, so the next read parses whatever it finds, even the same text.
void Store::forget()
{
    known_ = false;
    missing_ = false;
    text_.clear();
}

} // namespace softtoken

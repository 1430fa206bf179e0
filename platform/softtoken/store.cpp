#include "store.h"

#include "softtoken_control.h"

#include <json/json.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace softtoken {
namespace {

const int storeVersion = 1;

// A store that cannot be understood; the message says where.
struct CorruptStore : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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

Bytes unhex(const Json::Value& value, const char* what)
{
    if (!value.isString())
        throw CorruptStore(std::string(what) + " is not a string");
    std::string text = value.asString();
    if (text.size() % 2)
        throw CorruptStore(std::string(what) + " has an odd number of hex digits");
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        unsigned long b = std::strtoul(pair, &end, 16);
        if (end != pair + 2)
            throw CorruptStore(std::string(what) + " is not hexadecimal");
        out.push_back(static_cast<unsigned char>(b));
    }
    return out;
}

const Json::Value& member(const Json::Value& object, const char* name)
{
    if (!object.isObject() || !object.isMember(name))
        throw CorruptStore(std::string("missing \"") + name + "\"");
    return object[name];
}

CK_ULONG number(const Json::Value& object, const char* name)
{
    const Json::Value& value = member(object, name);
    if (!value.isUInt64())
        throw CorruptStore(std::string("\"") + name + "\" is not a number");
    return static_cast<CK_ULONG>(value.asUInt64());
}

Bytes sized(const Json::Value& object, const char* name, size_t size)
{
    Bytes value = unhex(member(object, name), name);
    if (value.size() != size)
        throw CorruptStore(std::string("\"") + name + "\" has the wrong length");
    return value;
}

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

Object readObject(const Json::Value& in)
{
    Object object;
    object.handle = number(in, "handle");
    const Json::Value& attributes = member(in, "attributes");
    if (!attributes.isObject())
        throw CorruptStore("\"attributes\" is not an object");
    for (const std::string& name : attributes.getMemberNames()) {
        char* end = nullptr;
        unsigned long long type = std::strtoull(name.c_str(), &end, 10);
        if (name.empty() || *end)
            throw CorruptStore("attribute type \"" + name + "\" is not a number");
        object.attributes[static_cast<CK_ATTRIBUTE_TYPE>(type)] = unhex(attributes[name], "an attribute value");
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

Device readDevice(const Json::Value& root)
{
    if (number(root, "version") != storeVersion)
        throw CorruptStore("unknown store version");
    Device device;
    device.nextHandle = number(root, "nextHandle");
    const Json::Value& slots = member(root, "slots");
    if (!slots.isArray())
        throw CorruptStore("\"slots\" is not a list");
    std::set<CK_SLOT_ID> ids;
    std::set<CK_OBJECT_HANDLE> handles;
    for (const Json::Value& in : slots) {
        Slot slot = readSlot(in);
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

} // namespace

std::string storePath()
{
    const char* path = std::getenv(QXST_STORE_VARIABLE);
    if (path && *path)
        return path;
    return moduleDirectory() + "/softtoken.json";
}

bool loadStore(Device& device)
{
    const std::string path = storePath();
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 && errno == ENOENT) {
        device = Device::withSlots(1);
        return true;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        report(path, std::string("cannot be read: ") + std::strerror(errno));
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["strictRoot"] = true;
    builder["failIfExtra"] = true;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, file, &root, &errors)) {
        report(path, "is not valid JSON: " + errors);
        return false;
    }
    try {
        device = readDevice(root);
    } catch (const CorruptStore& e) {
        report(path, std::string("is corrupt: ") + e.what());
        return false;
    }
    return true;
}

bool saveStore(const Device& device, bool killBeforeRename)
{
    Json::Value root;
    root["version"] = storeVersion;
    root["nextHandle"] = Json::UInt64(device.nextHandle);
    Json::Value slots(Json::arrayValue);
    for (const Slot& slot : device.slots)
        slots.append(writeSlot(slot));
    root["slots"] = slots;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    const std::string text = Json::writeString(builder, root) + "\n";

    const std::string path = storePath();
    const std::string temporary = path + ".new." + std::to_string(::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        report(path, std::string("cannot be written: ") + std::strerror(errno));
        return false;
    }
    bool written = writeAll(fd, text) && ::fsync(fd) == 0;
    int error = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written && killBeforeRename)
        ::raise(SIGKILL);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (written)
            error = errno;
        ::unlink(temporary.c_str());
        report(path, std::string("cannot be written: ") + std::strerror(error));
        return false;
    }
    return true;
}

} // namespace softtoken

/*
 * Builds the slots of a new store and keeps each token's user PIN as a PBKDF2-HMAC-SHA256 hash.
 * make draws a random 16-byte salt and derives a 32-byte hash with 10000 iterations; matches
 * derives again with the stored salt. A failed derivation gives an empty hash, and an empty hash
 * never matches. Device::withSlots numbers slots from 1, and each slot gets the default label,
 * serial number and PIN.
 */
#include "slot.h"

#include "softtoken_control.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace softtoken {
namespace {

const int pinIterations = 10000;

Bytes derive(const unsigned char* pin, CK_ULONG length, const Bytes& salt)
{
    // A null pin of length 0 still hands OpenSSL a valid pointer.
    static const char empty = 0;
    if (length > static_cast<CK_ULONG>(INT_MAX))
        return {}; // PBKDF2 takes an int: no length may wrap round to a short one
    Bytes hash(32);
    if (PKCS5_PBKDF2_HMAC(pin ? reinterpret_cast<const char*>(pin) : &empty, static_cast<int>(length), salt.data(),
            static_cast<int>(salt.size()), pinIterations, EVP_sha256(), static_cast<int>(hash.size()), hash.data())
        != 1)
        return {};
    return hash;
}

} // namespace

PinHash PinHash::make(const unsigned char* pin, CK_ULONG length)
{
    PinHash h;
    h.salt.resize(16);
    if (RAND_bytes(h.salt.data(), static_cast<int>(h.salt.size())) == 1)
        h.hash = derive(pin, length, h.salt);
    return h;
}

bool PinHash::matches(const unsigned char* pin, CK_ULONG length) const
{
    Bytes candidate = derive(pin, length, salt);
    // An empty hash means make failed, and then every PIN is refused; a failed derivation gives an
    // empty candidate, whose size differs.
    return !hash.empty() && candidate.size() == hash.size()
        && CRYPTO_memcmp(candidate.data(), hash.data(), hash.size()) == 0;
}

Bytes Slot::paddedLabel(const char* label)
{
    Bytes padded(32, ' ');
    std::memcpy(padded.data(), label, std::min<size_t>(std::strlen(label), padded.size()));
    return padded;
}

Slot Slot::withDefaultToken(CK_SLOT_ID id)
{
    Slot slot;
    slot.id = id;
    slot.label = paddedLabel(QXST_DEFAULT_LABEL);
    char serial[32];
    // Six digits of the id, then eight blanks, so exactly 16 bytes: id 7 gives "ST000007" and then
    // the blanks, and id 1234567 gives "ST234567".
    std::snprintf(serial, sizeof serial, "ST%06lu        ", static_cast<unsigned long>(id % 1000000));
    slot.serialNumber.assign(serial, serial + 16);
    const char* pin = QXST_DEFAULT_USER_PIN;
    slot.userPin = PinHash::make(reinterpret_cast<const unsigned char*>(pin), std::strlen(pin));
    return slot;
}

Device Device::withSlots(CK_ULONG count)
{
    Device device;
    for (CK_ULONG i = 1; i <= count; ++i)
        device.slots.push_back(Slot::withDefaultToken(i));
    return device;
}

Slot* Device::slot(CK_SLOT_ID id)
{
    for (Slot& s : slots)
        if (s.id == id)
            return &s;
    return nullptr;
}

} // namespace softtoken

#include "gost_kdf.h"

#include "gost_provider.h"

#include <openssl/crypto.h>

#include <cstdint>

namespace softtoken {
namespace {

uint32_t littleWord(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void storeWord(uint32_t w, unsigned char* p)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(w >> (8 * i));
}

// Eight rounds; round i encrypts the key with itself in CFB mode under an IV
// made of the sums of the key's words chosen by the bits of UKM byte i.
Bytes diversify(Bytes key, const Bytes& ukm)
{
    for (int i = 0; i < 8 && !key.empty(); ++i) {
        uint32_t s1 = 0, s2 = 0;
        for (int j = 0; j < 8; ++j) {
            uint32_t word = littleWord(&key[4 * j]);
            if (ukm[i] & (1u << j))
                s1 += word;
            else
                s2 += word;
        }
        Bytes iv(8);
        storeWord(s1, &iv[0]);
        storeWord(s2, &iv[4]);
        Bytes next = gost28147Cfb(key, iv, key);
        OPENSSL_cleanse(key.data(), key.size());
        key = next;
    }
    return key.size() == 32 ? key : Bytes();
}

} // namespace

Bytes cryptoProSessionKey(const GostCurve& curve, const Bytes& privateKey, const Bytes& peerPublicKey,
    const Bytes& ukm)
{
    Bytes point = curve.sharedPoint(privateKey, peerPublicKey, ukm);
    if (point.empty())
        return {};
    Bytes kek = gostr341194(point.data(), point.size());
    OPENSSL_cleanse(point.data(), point.size());
    if (kek.size() != 32)
        return {};
    return diversify(kek, ukm);
}

} // namespace softtoken

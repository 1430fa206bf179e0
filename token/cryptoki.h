#pragma once

// The PKCS#11 declarations. p11-kit's header packs its structures to one byte
// on Windows, as the standard prescribes for that platform.
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <limits>
#include <stdexcept>

// Parameters of CKM_GOSTR3410_DERIVE, which p11-kit's header does not
// declare: the key derivation function (CKD_CPDIVERSIFY_KDF), the peer's
// public key and the UKM. Packed like the header's own structures.
#if defined(_WIN32)
#pragma pack(push, 1)
#endif
typedef struct CK_GOSTR3410_DERIVE_PARAMS {
    CK_ULONG kdf;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM;
    CK_ULONG ulUKMLen;
} CK_GOSTR3410_DERIVE_PARAMS;
#if defined(_WIN32)
#pragma pack(pop)
#endif

// DER of the OID 1.2.643.2.2.35.1, the CryptoPro-A parameter set of RFC 4357:
// the parameter set of every key pair the system generates and of repair keys.
inline constexpr unsigned char cryptoProAParamSet[] = {0x06, 0x07, 0x2A, 0x85, 0x03,
                                                       0x02, 0x02, 0x23, 0x01};

// A buffer's length as a narrower length type. size_t is 64 bits on 64-bit
// Windows while CK_ULONG stays 32: a longer buffer would reach the module
// with its length cut short (a prefix signed as if it were the whole data),
// so it is refused instead.
template <typename Length>
Length checkedLength(std::size_t length) {
    if (length > std::numeric_limits<Length>::max()) {
        throw std::length_error("buffer too long for a PKCS#11 length");
    }
    return static_cast<Length>(length);
}

inline CK_ULONG ckLength(std::size_t length) { return checkedLength<CK_ULONG>(length); }

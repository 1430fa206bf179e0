#pragma once

#include "bytes.h"
#include "gost_param_sets.h"

#include <string>
#include <vector>

// An independent GOST R 34.10-2001 reference written with OpenSSL's BN and EC
// code, for checking results of the software token and of the built-in
// signer. Every value is in the page's form: plain big-endian integers, a
// public key X then Y, a signature r then s (32 bytes each).
// Unknown parameter sets and malformed lengths throw std::invalid_argument.
namespace qxtest {

// True when signatureRS is a valid signature of hash under publicKeyXY.
bool gostVerify(const std::string& paramSetOid, const Bytes& publicKeyXY, const Bytes& hash,
    const Bytes& signatureRS);

// d·P for a 32-byte big-endian private key d in [1, q-1].
Bytes gostPublicKey(const std::string& paramSetOid, const Bytes& privateKey);

// A signature with a caller-chosen nonce k (both 32-byte big-endian), for
// known-answer checks.
Bytes gostSignWithNonce(const std::string& paramSetOid, const Bytes& privateKey, const Bytes& hash,
    const Bytes& nonce);

// VKO GOST R 34.10-2001 (RFC 4357, 5.2): the key-encryption key that the
// private key and the peer's public key share under the UKM (8 bytes,
// big-endian integer): GOST R 34.11-94 of (ukm·d)·Q, X then Y little-endian.
Bytes gostVko(const std::string& paramSetOid, const Bytes& privateKey, const Bytes& peerPublicKeyXY,
    const Bytes& ukm);

// CryptoPro key diversification (RFC 4357, 6.5) of a 32-byte key with the
// 8 UKM bytes in the order the algorithm reads them (a[0] first).
Bytes cryptoProDiversify(const Bytes& key, const Bytes& ukmBytes);

// The session key that CKM_GOSTR3410_DERIVE with CKD_CPDIVERSIFY_KDF yields:
// VKO, then diversification with the UKM as the token receives it (the
// big-endian UKM reversed).
Bytes gostSessionKey(const std::string& paramSetOid, const Bytes& privateKey, const Bytes& peerPublicKeyXY,
    const Bytes& ukm);

} // namespace qxtest

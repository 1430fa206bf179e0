#pragma once

#include "bytes.h"
#include "gost_curve.h"

namespace softtoken {

// The session key of CKM_GOSTR3410_DERIVE with CKD_CPDIVERSIFY_KDF: VKO GOST
// R 34.10-2001 (RFC 4357, 5.2), GOST R 34.11-94 of the shared point, then the
// CryptoPro key diversification (RFC 4357, 6.5) with the same 8-byte UKM.
// The peer's key is X then Y little-endian. Empty when the inputs are invalid.
Bytes cryptoProSessionKey(const GostCurve& curve, const Bytes& privateKey, const Bytes& peerPublicKey,
    const Bytes& ukm);

} // namespace softtoken

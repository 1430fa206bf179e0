#pragma once

#include "bytes.h"

#include <openssl/ec.h>

#include <memory>

namespace softtoken {

// One GOST R 34.10-2001 parameter set (RFC 4357) and the operations on it, in
// the token's byte conventions: private keys and public coordinates little
// endian, signatures s then r big-endian. Failures give an empty result.
class GostCurve {
public:
    // The curve of a parameter-set OID in DER form, or null when unknown.
    static const GostCurve* byParams(const Bytes& der);

    // 32 bytes, a uniform value in [1, q-1].
    Bytes randomPrivateKey() const;
    bool isPrivateKey(const Bytes& privateKey) const;
    // X then Y, 32 bytes each.
    Bytes publicKey(const Bytes& privateKey) const;
    bool isPublicKey(const Bytes& publicKey) const;
    // The digest is 32 bytes read as a little-endian integer.
    Bytes sign(const Bytes& privateKey, const Bytes& digest) const;
    // (ukm·d)·Q as X then Y, the point that VKO hashes; the UKM is read as a
    // little-endian integer and must not be 0.
    Bytes sharedPoint(const Bytes& privateKey, const Bytes& peerPublicKey, const Bytes& ukm) const;

    GostCurve(const char* p, const char* a, const char* b, const char* q, const char* x, const char* y);

private:
    struct GroupFree {
        void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
    };
    struct BnFree {
        void operator()(BIGNUM* n) const { BN_free(n); }
    };
    std::unique_ptr<EC_GROUP, GroupFree> group_;
    std::unique_ptr<BIGNUM, BnFree> q_;
};

} // namespace softtoken

#pragma once

#include "bytes.h"

#include <string>
#include <vector>

// The GOST R 34.10-2001 parameter sets of RFC 4357 as the tests name them:
// plain data, no arithmetic, so that test programs built without OpenSSL
// (the Windows ones) can use them too.
namespace qxtest {

// Parameter-set OIDs (RFC 4357) in dotted form.
extern const char* const gostTestParamSet;       // 1.2.643.2.2.35.0
extern const char* const gostCryptoProA;         // 1.2.643.2.2.35.1
extern const char* const gostCryptoProB;         // 1.2.643.2.2.35.2
extern const char* const gostCryptoProC;         // 1.2.643.2.2.35.3
extern const char* const gostCryptoProXchA;      // 1.2.643.2.2.36.0, the curve of A
extern const char* const gostCryptoProXchB;      // 1.2.643.2.2.36.1, the curve of C

// The curve y^2 = x^3 + a x + b over GF(p) with base point (x, y) of prime
// order q, as big-endian hex.
struct GostCurve {
    const char* p;
    const char* a;
    const char* b;
    const char* q;
    const char* x;
    const char* y;
};

const GostCurve& gostCurve(const std::string& paramSetOid);
// All six OIDs above.
std::vector<std::string> gostParamSetOids();

// DER encoding of a parameter-set OID (9 bytes: 06 07 2A 85 03 02 02 ...).
Bytes gostParamSetDer(const std::string& paramSetOid);

} // namespace qxtest

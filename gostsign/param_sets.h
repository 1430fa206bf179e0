// The GOST R 34.10-2001 parameter sets of RFC 4357 and the OIDs that name
// them.
#pragma once

#include "big_number.h"

#include <cstdint>

// Curve y^2 = x^3 + a*x + b over GF(p), base point (x, y) of prime order q.
// Each constant's trailing word is its count of significant bytes.
struct GostParamSet {
    GostNumber a;
    GostNumber b;
    GostNumber p;
    GostNumber q;
    GostNumber x;
    GostNumber y;
};

extern const GostParamSet gostParamSetTest;  // 'T'
extern const GostParamSet gostParamSetA;     // 'A'
extern const GostParamSet gostParamSetB;     // 'B'
extern const GostParamSet gostParamSetC;     // 'C'

// Letter of the set an OID in DER form names, or 0 when it names none.
std::uint8_t gostParamSetLetter(const std::uint8_t* oid, std::int32_t oidLen);
// Table of a letter, or null for an unknown letter.
const GostParamSet* gostParamSetTable(std::uint8_t letter);

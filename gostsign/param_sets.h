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

namespace gostparam {

constexpr std::uint8_t hexDigit(char c) {
    return std::uint8_t(c <= '9' ? c - '0' : c - 'A' + 10);
}

// A constant from 64 big-endian hex digits, stored least significant byte
// first with its count of significant bytes (at least 1).
constexpr GostNumber constant(const char (&hex)[65]) {
    GostNumber n{};
    for (int i = 0; i < 32; ++i) {
        n.magnitude[31 - i] = std::uint8_t(hexDigit(hex[2 * i]) << 4 | hexDigit(hex[2 * i + 1]));
    }
    n.count = 32;
    while (n.count > 1 && n.magnitude[n.count - 1] == 0) {
        --n.count;
    }
    return n;
}

}  // namespace gostparam

// id-GostR3410-2001-TestParamSet ('T')
inline constexpr GostParamSet gostParamSetTest = {
    gostparam::constant("0000000000000000000000000000000000000000000000000000000000000007"),
    gostparam::constant("5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E"),
    gostparam::constant("8000000000000000000000000000000000000000000000000000000000000431"),
    gostparam::constant("8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3"),
    gostparam::constant("0000000000000000000000000000000000000000000000000000000000000002"),
    gostparam::constant("08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8"),
};

// id-GostR3410-2001-CryptoPro-A-ParamSet ('A')
inline constexpr GostParamSet gostParamSetA = {
    gostparam::constant("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94"),
    gostparam::constant("00000000000000000000000000000000000000000000000000000000000000A6"),
    gostparam::constant("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97"),
    gostparam::constant("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893"),
    gostparam::constant("0000000000000000000000000000000000000000000000000000000000000001"),
    gostparam::constant("8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"),
};

// id-GostR3410-2001-CryptoPro-B-ParamSet ('B')
inline constexpr GostParamSet gostParamSetB = {
    gostparam::constant("8000000000000000000000000000000000000000000000000000000000000C96"),
    gostparam::constant("3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B"),
    gostparam::constant("8000000000000000000000000000000000000000000000000000000000000C99"),
    gostparam::constant("800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F"),
    gostparam::constant("0000000000000000000000000000000000000000000000000000000000000001"),
    gostparam::constant("3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC"),
};

// id-GostR3410-2001-CryptoPro-C-ParamSet ('C')
inline constexpr GostParamSet gostParamSetC = {
    gostparam::constant("9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598"),
    gostparam::constant("000000000000000000000000000000000000000000000000000000000000805A"),
    gostparam::constant("9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B"),
    gostparam::constant("9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9"),
    gostparam::constant("0000000000000000000000000000000000000000000000000000000000000000"),
    gostparam::constant("41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67"),
};

// Letter of the set an OID in DER form names, or 0 when it names none.
std::uint8_t gostParamSetLetter(const std::uint8_t* oid, std::int32_t oidLen);
// Table of a letter, or null for an unknown letter.
const GostParamSet* gostParamSetTable(std::uint8_t letter);

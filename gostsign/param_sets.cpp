#include "param_sets.h"

#include <cstring>

namespace {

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

struct OidLetter {
    std::uint8_t der[9];
    std::uint8_t letter;
};

// Tested in this order.
constexpr OidLetter kOids[] = {
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x00}, 'T'},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01}, 'A'},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x02}, 'B'},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x03}, 'C'},
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x00}, 'A'},  // XchA
    {{0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x24, 0x01}, 'C'},  // XchB
};

}  // namespace

// id-GostR3410-2001-TestParamSet
const GostParamSet gostParamSetTest = {
    constant("0000000000000000000000000000000000000000000000000000000000000007"),
    constant("5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E"),
    constant("8000000000000000000000000000000000000000000000000000000000000431"),
    constant("8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3"),
    constant("0000000000000000000000000000000000000000000000000000000000000002"),
    constant("08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8"),
};

// id-GostR3410-2001-CryptoPro-A-ParamSet
const GostParamSet gostParamSetA = {
    constant("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94"),
    constant("00000000000000000000000000000000000000000000000000000000000000A6"),
    constant("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97"),
    constant("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893"),
    constant("0000000000000000000000000000000000000000000000000000000000000001"),
    constant("8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14"),
};

// id-GostR3410-2001-CryptoPro-B-ParamSet
const GostParamSet gostParamSetB = {
    constant("8000000000000000000000000000000000000000000000000000000000000C96"),
    constant("3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B"),
    constant("8000000000000000000000000000000000000000000000000000000000000C99"),
    constant("800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F"),
    constant("0000000000000000000000000000000000000000000000000000000000000001"),
    constant("3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC"),
};

// id-GostR3410-2001-CryptoPro-C-ParamSet
const GostParamSet gostParamSetC = {
    constant("9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D7598"),
    constant("000000000000000000000000000000000000000000000000000000000000805A"),
    constant("9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B"),
    constant("9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9"),
    constant("0000000000000000000000000000000000000000000000000000000000000000"),
    constant("41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67"),
};

std::uint8_t gostParamSetLetter(const std::uint8_t* oid, std::int32_t oidLen) {
    if (oidLen != 9 || oid == nullptr) {
        return 0;
    }
    for (const OidLetter& entry : kOids) {
        if (std::memcmp(oid, entry.der, sizeof entry.der) == 0) {
            return entry.letter;
        }
    }
    return 0;
}

const GostParamSet* gostParamSetTable(std::uint8_t letter) {
    switch (letter) {
    case 'T': return &gostParamSetTest;
    case 'A': return &gostParamSetA;
    case 'B': return &gostParamSetB;
    case 'C': return &gostParamSetC;
    default: return nullptr;
    }
}

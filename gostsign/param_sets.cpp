/*
 * Maps a parameter-set OID in 9-byte DER form to a set letter, and a letter to its constant table.
 * An OID is found by exact byte match in table order, and the first match's letter is returned.
 * Two entries return letters that other entries also return, so a letter does not identify a
 * single OID.
 */
#include "param_sets.h"

#include <cstring>

namespace {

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

std::uint8_t gostParamSetLetter(const std::uint8_t* oid, std::int32_t oidLen) {
    // Any length other than 9, or a null pointer, gives 0, the same result as an unknown OID.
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

// Only 'T', 'A', 'B' and 'C' have tables, so the 0 meaning "no set" also falls to null.
const GostParamSet* gostParamSetTable(std::uint8_t letter) {
    switch (letter) {
    case 'T': return &gostParamSetTest;
    case 'A': return &gostParamSetA;
    case 'B': return &gostParamSetB;
    case 'C': return &gostParamSetC;
    default: return nullptr;
    }
}

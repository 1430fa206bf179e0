// The signer's one static work area: every working value of a signing has
// a fixed cell here. It is cleared at the start of each signing and wiped
// at its end, and belongs to one signing at a time.
#pragma once

#include "big_number.h"

#include <cstdint>

// A point in homogeneous projective coordinates: (X/Z, Y/Z) modulo p. After
// the affine conversion X and Y hold x and y and Z is zero.
struct GostPoint {
    GostNumber X;
    GostNumber Y;
    GostNumber Z;
};

// The modular inverse's scratch region: thirteen slots, 36 bytes each for
// 32-byte operands, 260 bytes for the other widths the affine conversion
// accepts.
constexpr int kInverseSlots = 13;
constexpr std::uint32_t kInverseScratchBytes = kInverseSlots * 260;

// Width of gostComputeS's sums: a 512-bit product and four zero bytes.
constexpr std::uint32_t kSumBytes = 68;

struct GostWorkArea {
    GostNumber p;
    GostNumber a;
    GostNumber q;
    GostPoint P;        // current point, doubled in place
    GostPoint R;        // accumulator and result
    GostPoint scratch;  // target of dummy additions; never read
    GostPoint decoy;    // 3P: what P is added to while the accumulator is empty
    GostNumber cell[13];  // intermediate values of the point routines
    alignas(4) std::uint8_t inverse[kInverseScratchBytes];
    GostNumber zInverse;
    GostNumber affineX;
    GostNumber affineY;
    std::uint32_t product[18];  // X * Z^-1 before its reduction
    // The signing's own values.
    GostNumber hash;
    GostNumber e;
    GostNumber d;
    GostNumber k;
    GostNumber r;
    GostNumber s;
    std::uint32_t rd[kSumBytes / 4];
    std::uint32_t ke[kSumBytes / 4];
    std::uint32_t sum[kSumBytes / 4];
};

extern GostWorkArea gostWorkArea;

// Zeroes every cell; also the way to wipe the secrets after a signing.
void gostClearWorkArea();

inline std::uint8_t* bytesOf(std::uint32_t* words) { return reinterpret_cast<std::uint8_t*>(words); }

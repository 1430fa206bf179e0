// Point arithmetic on y^2 = x^3 + a*x + b over the prime field of p, in
// homogeneous projective coordinates. Operands and results are the fixed
// points of the work area: the current point P, the accumulator R and the
// scratch point; p and a are read from their cells there.
#pragma once

#include <cstdint>

// R + P into R, or into the scratch point when dummy is set. 2 when P = -R.
std::uint8_t ecPointAdd(std::uint8_t dummy);
// 2P into P (target 0) or into R (target 1). 2 when Y of P is zero.
std::uint8_t ecPointDouble(std::uint8_t target);
// R = k * P (projective), k 32 bytes; P ends as 2^256 * P.
std::uint8_t ecScalarMult(const std::uint8_t* k);
// x = X / Z and y = Y / Z of R, len bytes each; len at most 36.
std::uint8_t gostToAffine(std::uint8_t* zInverse, std::uint8_t* productScratch, std::uint32_t len,
                          std::uint8_t* xOut, std::uint8_t* yOut);
// R = k * P in affine coordinates, with Z zeroed.
std::uint8_t gostScalarMultAffine(const std::uint8_t* k);

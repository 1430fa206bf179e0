// Modular inverse by the binary extended gcd, with the byte routines only it
// uses. Byte routines have no alignment requirement; numbers are least
// significant byte first. A signed number is a magnitude and a sign byte:
// 1 non-negative, 0 negative.
#pragma once

#include <cstdint>

// Signs of signed numbers.
enum : std::uint8_t { GOST_NEGATIVE = 0, GOST_NON_NEGATIVE = 1 };

// The widest operand the scratch layout holds.
constexpr std::uint32_t kMaxInverseLen = 256;

std::uint8_t bnAddBytes(const std::uint8_t* a, std::uint32_t len, const std::uint8_t* b,
                        std::uint8_t* carryOut, std::uint8_t* out);
std::uint8_t bnSubBytes(const std::uint8_t* a, std::uint32_t len, const std::uint8_t* b,
                        std::uint8_t* borrowOut, std::uint8_t* out);
// out = g * b in bLen + 4 bytes; g is a 4-byte number.
std::uint8_t bnMulBytes(const std::uint8_t* g, const std::uint8_t* b, std::uint32_t bLen,
                        std::uint8_t* out);
// 0 equal, 1 a greater, 2 b greater, by significant bytes.
std::uint8_t bnCompareBytes(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b,
                            std::uint32_t bLen);
// out, signOut = (a, signA) - (b, signB); carryOut reports a carry out of
// the addition of magnitudes. A zero result is non-negative.
std::uint8_t bnSignedAddSub(const std::uint8_t* a, std::uint32_t aLen, std::uint8_t signA,
                            const std::uint8_t* b, std::uint32_t bLen, std::uint8_t signB,
                            std::uint8_t* signOut, std::uint8_t* carryOut, std::uint8_t* out);
// Addresses of positions 0 to 6 and 8 to 12, in that order. Slots are
// len + 4 bytes for len 32 or 8, else 260 bytes.
void bnScratchSlots(std::uint32_t len, std::uint8_t* base, std::uint8_t* slots[12]);
// C * x + D * y = gcd(x, y), each len + 4 bytes. 2 when y is zero or a
// length does not fit the scratch layout.
std::uint8_t bnExtendedEuclid(std::uint8_t* scratch, std::uint32_t len, const std::uint8_t* x,
                              std::uint32_t xLen, const std::uint8_t* y, std::uint32_t yLen,
                              std::uint8_t* cOut, std::uint8_t* cSignOut, std::uint8_t* dOut,
                              std::uint8_t* dSignOut, std::uint8_t* gcdOut);
// out = value^-1 mod p, p being the work area's modulus of modLen bytes.
// 17 when there is no inverse; out may be null.
std::uint8_t bnModInverse(std::uint8_t* scratch, const std::uint8_t* value,
                          std::uint32_t valueLen, std::uint32_t modLen, std::uint8_t* out);

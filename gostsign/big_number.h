// Fixed-width unsigned arithmetic for the built-in GOST signer.
//
// Numbers are byte arrays, least significant byte first, with their length
// in bytes beside the pointer. The word routines read the same arrays as
// little-endian 32-bit words: their lengths are multiples of 4 and their
// pointers 4-byte aligned. Every routine returns a status byte and stops at
// the first non-zero status of a routine it calls.
//
// The modular routines share the product buffer, the division buffer and
// gostCurrentSet, so they are one non-reentrant unit with the signer.
#pragma once

#include <cstdint>

// Status bytes shared by every signer routine.
enum : std::uint8_t {
    GOST_OK = 0,
    GOST_SIG_LENGTH = 1,      // signature length missing or too small
    GOST_BAD_OPERAND = 2,     // misaligned operand, wrong length, point at infinity, random source
    GOST_UNKNOWN_SET = 3,     // unknown parameter-set OID (and a misaligned b in bnCompareWords)
    GOST_ZERO_MODULUS = 15,   // division by zero
    GOST_NO_INVERSE = 17,
};

// A 256-bit number followed by one word of headroom. In the constant
// parameter tables the word holds the count of significant bytes.
struct GostNumber {
    std::uint8_t magnitude[32];
    std::uint32_t count;
};

// The longest dividend the long division takes: the signer's longest is a
// sum of two 512-bit products followed by four zero bytes (68 bytes).
constexpr std::uint32_t kMaxDividendBytes = 72;

// Letter of the parameter set in use ('T', 'A', 'B' or 'C'); 'A' selects the
// fast reduction in the modular multiplication and squaring.
extern std::uint8_t gostCurrentSet;

// The 512-bit product of the last modular multiplication or squaring.
extern std::uint32_t gostProductBuffer[16];
// The long division's working copy of the dividend and one extra word.
extern std::uint32_t gostDivisionBuffer[kMaxDividendBytes / 4 + 1];

// Word routines.
std::uint8_t bnAddWords(const std::uint8_t* a, std::uint32_t len, const std::uint8_t* b,
                        std::uint8_t* carryOut, std::uint8_t* out);
std::uint8_t bnSubWords(const std::uint8_t* a, std::uint32_t len, const std::uint8_t* b,
                        std::uint8_t* borrowOut, std::uint8_t* out);
// 0 equal, 1 a greater, 2 b greater; 3 when b is misaligned.
std::uint8_t bnCompareWords(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b,
                            std::uint32_t bLen);
// out = a * b in aLen + bLen bytes; out must not overlap a or b.
std::uint8_t bnMulWords(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b,
                        std::uint32_t bLen, std::uint8_t* out);
// Product buffer = a * a for a 256-bit a (all sixteen words written).
std::uint8_t bnSquare(const std::uint8_t* a);

// Remainder and modular routines. Quotient and remainder of bnModWords are
// uLen bytes each.
std::uint8_t bnModWords(const std::uint8_t* u, std::uint32_t uLen, const std::uint8_t* v,
                        std::uint32_t vLen, std::uint8_t* quotient, std::uint8_t* remainder);
std::uint8_t bnMod(const std::uint8_t* x, std::uint32_t xLen, const std::uint8_t* m,
                   std::uint32_t mLen, std::uint8_t* out);
std::uint8_t bnModSub(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* m,
                      std::uint8_t* out);
std::uint8_t bnModMul(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b,
                      std::uint32_t bLen, const std::uint8_t* m, std::uint8_t* out);
std::uint8_t bnModSquare(const std::uint8_t* a, const std::uint8_t* m, std::uint8_t* out);
// out = product buffer mod m for m = 2^256 - 617.
std::uint8_t gostReduceA(const std::uint8_t* m, std::uint8_t* out);

// Montgomery form modulo the current set's p: x~ = x * 2^256 mod p. It
// pays for the sets whose p has no fold of its own (set C), where
// Montgomery's product costs less than Barrett's reduction. m must be the
// p of the current set, one of the test set, B and C (status 2 otherwise,
// and for a misaligned operand); out must not overlap an operand; the
// product buffer is left alone.
// Whether it pays for m: m is the current set's p and that p has no fold.
bool gostMontgomeryPays(const std::uint8_t* m);
// out = a * b * 2^-256 mod m for a * b below m * 2^256: one of a and b
// below m, the other below 2^256.
std::uint8_t gostMontMul(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* m,
                         std::uint8_t* out);
// out = x~, and back.
std::uint8_t gostToMontgomery(const std::uint8_t* x, const std::uint8_t* m, std::uint8_t* out);
std::uint8_t gostFromMontgomery(const std::uint8_t* x, const std::uint8_t* m, std::uint8_t* out);

// Bit i, numbered 1 to 256 from the least significant; 0 outside that range.
std::uint8_t bnTestBit(const std::uint8_t* bytes, std::uint32_t i);
// 1 when all len bytes are zero (or len is 0).
std::uint8_t bnIsZeroBytes(const std::uint8_t* bytes, std::uint32_t len);

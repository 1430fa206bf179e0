/*
 * Computes modular inverses and the byte-array arithmetic they rest on. Numbers are little-endian
 * byte arrays: addChunks and subChunks walk them eight bytes at a time and treat bytes past each
 * operand's length as zero, and bnSignedAddSub builds sign-magnitude subtraction on top of them.
 * bnExtendedEuclid runs a binary extended gcd in scratch slots laid out by bnScratchSlots, keeping
 * u = A·x + B·y and v = C·x + D·y throughout. bnModInverse reads its modulus from gostWorkArea.p.
 * For a 32-byte value modulo the current parameter set's prime it raises the value to p − 2;
 * otherwise it runs the gcd and reduces the value's coefficient modulo p.
 */
#include "modular_inverse.h"

#include "big_number.h"
#include "param_sets.h"
#include "wipe.h"
#include "word_access.h"
#include "work_area.h"

#include <cstring>
#include <initializer_list>

namespace {

// Slot size for lengths other than 32 and 8; the 4 extra bytes match the len + 4 width that the
// gcd and bnMulBytes write.
constexpr std::uint32_t kWideSlot = kMaxInverseLen + 4;

// The byte routines sit in the loop of the extended gcd: they work on
// eight bytes at a time and treat bytes past a length as zero.
using gostword::load64;
using gostword::store64;

// The n < 8 bytes at p.
inline std::uint64_t loadTail(const std::uint8_t* p, std::uint32_t n) {
    // Bytes at n and above stay zero in the result; with n = 6, bytes 0 to 3 are taken at once and
    // bytes 4 and 5 are shifted by 32 and 40. Callers pass n below 8.
    std::uint64_t w = 0;
    std::uint32_t k = 0;
    if (n >= 4) {
        w = std::uint64_t(p[0]) | std::uint64_t(p[1]) << 8 | std::uint64_t(p[2]) << 16 |
            std::uint64_t(p[3]) << 24;
        k = 4;
    }
    for (; k < n; ++k) {
        w |= std::uint64_t(p[k]) << (8 * k);
    }
    return w;
}

// Writes only the low n bytes of w; its higher bytes are dropped and memory past p + n is left
// untouched.
inline void storeTail(std::uint8_t* p, std::uint32_t n, std::uint64_t w) {
    std::uint32_t k = 0;
    if (n >= 4) {
        p[0] = std::uint8_t(w);
        p[1] = std::uint8_t(w >> 8);
        p[2] = std::uint8_t(w >> 16);
        p[3] = std::uint8_t(w >> 24);
        k = 4;
    }
    for (; k < n; ++k) {
        p[k] = std::uint8_t(w >> (8 * k));
    }
}

// The smallest of the three lengths, rounded down to a multiple of 8, marks where every operand
// and the output still have whole 8-byte chunks, so the fast loops need no bounds checks; for
// lengths 36, 32 and 36 it gives 32.
inline std::uint32_t fullChunks(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const std::uint32_t m = a < b ? (a < c ? a : c) : (b < c ? b : c);
    return m & ~7u;
}

// Reads past len as zero: a partial chunk goes through loadTail, and a chunk wholly beyond len is
// 0.
inline std::uint64_t loadChunk(const std::uint8_t* p, std::uint32_t len, std::uint32_t i) {
    if (i + 8 <= len) {
        return load64(p + i);
    }
    return i < len ? loadTail(p + i, len - i) : 0;
}

// A chunk that crosses len writes only its len − i bytes; callers keep i below len.
inline void storeChunk(std::uint8_t* p, std::uint32_t len, std::uint32_t i, std::uint64_t w) {
    if (i + 8 <= len) {
        store64(p + i, w);
    } else {
        storeTail(p + i, len - i, w);
    }
}

// out = a + b over len bytes (a and b zero-extended); returns the carry.
std::uint8_t addChunks(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b,
                       std::uint32_t bLen, std::uint32_t len, std::uint8_t* out) {
    std::uint64_t carry = 0;
    std::uint32_t i = 0;
    for (const std::uint32_t full = fullChunks(aLen, bLen, len); i < full; i += 8) {
        const std::uint64_t x = load64(a + i);
        const std::uint64_t s = x + load64(b + i) + carry;
        // With a carry in, x + y + 1 wraps exactly when s <= x; without one, when s < x. For x all
        // ones, y = 0 and carry 1, s is 0, so the carry stays 1.
        carry = carry ? s <= x : s < x;
        store64(out + i, s);
    }
    for (; i < len; i += 8) {
        const std::uint64_t x = loadChunk(a, aLen, i);
        const std::uint64_t y = loadChunk(b, bLen, i);
        std::uint64_t s = x + y;
        // The carry out comes in two parts, from x + y and then from adding the carry in; at most
        // one of them can be set.
        std::uint64_t c = s < x;
        s += carry;
        c |= s < carry;
        // In a partial last chunk the carry is the bit just above the len bytes; with len − i = 4
        // that is bit 32 of s.
        if (i + 8 > len) {
            const unsigned bits = 8 * (len - i);
            c = (s >> bits) & 1;
        }
        storeChunk(out, len, i, s);
        carry = c;
    }
    return std::uint8_t(carry);
}

// out = a - b over len bytes (a and b zero-extended); returns the borrow.
std::uint8_t subChunks(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b,
                       std::uint32_t bLen, std::uint32_t len, std::uint8_t* out) {
    std::uint64_t borrow = 0;
    std::uint32_t i = 0;
    for (const std::uint32_t full = fullChunks(aLen, bLen, len); i < full; i += 8) {
        const std::uint64_t x = load64(a + i);
        const std::uint64_t y = load64(b + i);
        const std::uint64_t d = x - y - borrow;
        // With a borrow in, x − y − 1 borrows exactly when x <= y; without one, when x < y.
        borrow = borrow ? x <= y : x < y;
        store64(out + i, d);
    }
    for (; i < len; i += 8) {
        const std::uint64_t x = loadChunk(a, aLen, i);
        const std::uint64_t y = loadChunk(b, bLen, i);
        std::uint64_t d = x - y;
        std::uint64_t c = x < y;
        // d < borrow holds only when d is 0 and the borrow is 1, which is the one case where
        // subtracting the borrow wraps.
        c |= d < borrow;
        d -= borrow;
        if (i + 8 > len) {
            const unsigned bits = 8 * (len - i);
            // The borrow of a partial chunk is the bit above the len bytes of the wrapped
            // difference; with 4 bytes, x = 1 and y = 2, d is all ones and bit 32 is 1.
            c = (d >> bits) & 1;
        }
        storeChunk(out, len, i, d);
        borrow = c;
    }
    return std::uint8_t(borrow);
}

// Shifts a little-endian number right by one bit in place, working from the low end upward.
void halve(std::uint8_t* p, std::uint32_t len) {
    std::uint32_t i = 0;
    for (; i + 8 <= len; i += 8) {
        // The top bit of each chunk is the low bit of the following byte, read before that chunk
        // is rewritten; past the end it is 0.
        const std::uint64_t next = i + 8 < len ? p[i + 8] & 1 : 0;
        store64(p + i, load64(p + i) >> 1 | next << 63);
    }
    if (i < len) {
        storeTail(p + i, len - i, loadTail(p + i, len - i) >> 1);
    }
}

inline bool isEven(const std::uint8_t* p) { return (p[0] & 1) == 0; }

// Named views of the scratch slots, in the order bnScratchSlots hands them out.
struct Slots {
    std::uint8_t* u;
    std::uint8_t* v;
    std::uint8_t* A;
    std::uint8_t* B;
    std::uint8_t* C;
    std::uint8_t* D;
    std::uint8_t* product;
    std::uint8_t* temp;
    std::uint8_t* modulusCoefficient;
    std::uint8_t* valueCoefficient;
    std::uint8_t* gcd;
    std::uint8_t* reduced;
};

Slots slotsOf(std::uint32_t len, std::uint8_t* base) {
    std::uint8_t* s[12];
    bnScratchSlots(len, base, s);
    return {s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11]};
}

// target = (target, sign) - (operand, operandSign), formed in temp.
void signedStep(std::uint8_t* target, std::uint8_t& sign, const std::uint8_t* operand,
                std::uint32_t operandLen, std::uint8_t operandSign, std::uint8_t* temp,
                std::uint32_t width, bool halveResult) {
    // temp is cleared first and the result is built there before it is copied back into target;
    // the carry of an addition is dropped, since the width leaves 4 bytes of headroom over len.
    std::memset(temp, 0, width);
    std::uint8_t carry = 0;
    bnSignedAddSub(target, width, sign, operand, operandLen, operandSign, &sign, &carry, temp);
    if (halveResult) {
        halve(temp, width);
    }
    std::memcpy(target, temp, width);
}

// One halving of u (or v) carried into its coefficients: (A, B) or (C, D).
void halveCoefficients(std::uint8_t* first, std::uint8_t& firstSign, std::uint8_t* second,
                       std::uint8_t& secondSign, const std::uint8_t* x, std::uint32_t xLen,
                       const std::uint8_t* y, std::uint32_t yLen, std::uint8_t* temp,
                       std::uint32_t width) {
    // Both coefficients even: halving them keeps u = A·x + B·y true for the halved u. Otherwise A
    // gains y and B loses x, which leaves A·x + B·y unchanged, and the adjusted pair is halved.
    if (isEven(first) && isEven(second)) {
        halve(first, width);
        halve(second, width);
        return;
    }
    signedStep(first, firstSign, y, yLen, GOST_NEGATIVE, temp, width, true);
    signedStep(second, secondSign, x, xLen, GOST_NON_NEGATIVE, temp, width, true);
}

// Whether p (32 bytes) is the prime of the current parameter set.
bool isCurrentSetPrime(const std::uint8_t* p) {
    // False when the current set has no table entry; only the 32-byte magnitude is compared.
    const GostParamSet* set = gostParamSetTable(gostCurrentSet);
    return set != nullptr && std::memcmp(p, set->p.magnitude, 32) == 0;
}

// result = value^(p - 2) mod p, the inverse for a prime p by Fermat's little
// theorem (0 for a multiple of p). A fixed window of 4 bits runs over the
// public exponent, so the time does not depend on the value; the products
// are the modular ones with the fast reduction of the set's p, in
// Montgomery form where that costs less.
std::uint8_t invertModPrime(const std::uint8_t* value, const std::uint8_t* p, std::uint8_t* result) {
    // The flag picks the product routine for every multiply and square below, so all powers stay
    // in one form.
    const bool montgomery = gostMontgomeryPays(p);
    auto multiply = [&](const std::uint8_t* a, const std::uint8_t* b, std::uint8_t* out) {
        return montgomery ? gostMontMul(a, b, p, out) : bnModMul(a, 32, b, 32, p, out);
    };
    auto square = [&](const std::uint8_t* a, std::uint8_t* out) {
        return montgomery ? gostMontMul(a, a, p, out) : bnModSquare(a, p, out);
    };
    // powers[i] holds value^i mod p, in Montgomery form when that is used.
    alignas(8) std::uint8_t powers[16][32] = {};  // value^i mod p
    alignas(8) std::uint8_t running[2][32];
    alignas(8) std::uint8_t exponent[32];
    const std::uint8_t two[32] = {2};
    std::uint8_t borrow = 0;
    // exponent = p − 2, with two being the number 2 in little-endian order.
    bnSubBytes(p, 32, two, &borrow, exponent);
    powers[0][0] = 1;
    std::memcpy(running[0], value, 32);  // aligned for the word routines
    std::uint8_t status = GOST_OK;
    if (montgomery) {
        // The copy of 1 into running[1] is made before powers[0] is overwritten by 1's Montgomery
        // form.
        std::memcpy(running[1], powers[0], 32);
        status = gostToMontgomery(running[0], p, powers[1]);
        if (status == GOST_OK) status = gostToMontgomery(running[1], p, powers[0]);
    } else {
        // Multiplying by 1 reduces value below p for the plain path.
        status = bnModMul(running[0], 32, powers[0], 32, p, powers[1]);
    }
    for (int i = 2; i < 16 && status == GOST_OK; ++i) {
        status = multiply(powers[i - 1], powers[1], powers[i]);
    }
    // The running power starts at 1 in the form the products use.
    std::memcpy(running[0], powers[0], 32);
    int current = 0;
    // The 64 windows cover the 32-byte exponent from its most significant nibble down. Each window
    // squares four times and then multiplies by the table power for its digit. The results
    // alternate between the two running buffers.
    for (int window = 63; window >= 0 && status == GOST_OK; --window) {
        for (int step = 0; step < 4 && status == GOST_OK; ++step) {
            status = square(running[current], running[1 - current]);
            current = 1 - current;
        }
        // Window 63 reads the high nibble of byte 31, and window 0 the low nibble of byte 0.
        const unsigned digit = (exponent[window / 2] >> (4 * (window % 2))) & 15;
        if (digit != 0 && status == GOST_OK) {
            status = multiply(running[current], powers[digit], running[1 - current]);
            current = 1 - current;
        }
    }
    if (montgomery && status == GOST_OK) {
        // Brings the result back out of Montgomery form before it is copied.
        status = gostFromMontgomery(running[current], p, running[1 - current]);
        current = 1 - current;
    }
    std::memcpy(result, running[current], 32);
    gostWipe(powers, sizeof powers);
    gostWipe(running, sizeof running);
    return status;
}

}  // namespace

std::uint8_t bnAddBytes(const std::uint8_t* a, std::uint32_t len, const std::uint8_t* b,
                        std::uint8_t* carryOut, std::uint8_t* out) {
    *carryOut = addChunks(a, len, b, len, len, out);
    return GOST_OK;
}

std::uint8_t bnSubBytes(const std::uint8_t* a, std::uint32_t len, const std::uint8_t* b,
                        std::uint8_t* borrowOut, std::uint8_t* out) {
    *borrowOut = subChunks(a, len, b, len, len, out);
    return GOST_OK;
}

// Multiplies b by the 32-bit number in g[0..3], byte by byte, writing bLen + 4 bytes. With factor
// 2 and b = {0x80}, t = 0x100 gives out[0] = 0 and a carry of 1 into out[1].
std::uint8_t bnMulBytes(const std::uint8_t* g, const std::uint8_t* b, std::uint32_t bLen,
                        std::uint8_t* out) {
    const std::uint64_t factor = std::uint64_t(g[0]) | std::uint64_t(g[1]) << 8 |
                                 std::uint64_t(g[2]) << 16 | std::uint64_t(g[3]) << 24;
    std::uint64_t carry = 0;
    for (std::uint32_t i = 0; i < bLen; ++i) {
        const std::uint64_t t = factor * b[i] + carry;
        out[i] = std::uint8_t(t);
        carry = t >> 8;
    }
    for (std::uint32_t i = 0; i < 4; ++i) {
        out[bLen + i] = std::uint8_t(carry >> (8 * i));
    }
    return GOST_OK;
}

std::uint8_t bnCompareBytes(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b,
                            std::uint32_t bLen) {
    // Zero-extended to the longer length, the numbers compare as their
    // significant bytes do.
    const std::uint32_t len = aLen >= bLen ? aLen : bLen;
    // Starts at the chunk that holds the highest byte and walks downward, returning 1 when a is
    // larger, 2 when b is, and 0 when they are equal. Checking i == 0 before stepping back keeps i
    // from wrapping; a length of 0 compares zero with zero.
    for (std::uint32_t i = len & ~7u;; i -= 8) {
        const std::uint64_t x = loadChunk(a, aLen, i);
        const std::uint64_t y = loadChunk(b, bLen, i);
        if (x != y) {
            return x > y ? 1 : 2;
        }
        if (i == 0) {
            return 0;
        }
    }
}

std::uint8_t bnSignedAddSub(const std::uint8_t* a, std::uint32_t aLen, std::uint8_t signA,
                            const std::uint8_t* b, std::uint32_t bLen, std::uint8_t signB,
                            std::uint8_t* signOut, std::uint8_t* carryOut, std::uint8_t* out) {
    // Computes a − b on sign-magnitude numbers. Opposite signs add the magnitudes over the longer
    // length; equal signs subtract the smaller magnitude from the larger over that operand's
    // length.
    const bool aNonNegative = signA != GOST_NEGATIVE;
    if (aNonNegative != (signB != GOST_NEGATIVE)) {
        // Opposite signs: the magnitudes add up and A's sign stays.
        const std::uint32_t len = aLen >= bLen ? aLen : bLen;
        *carryOut = addChunks(a, aLen, b, bLen, len, out);
        *signOut = aNonNegative ? GOST_NON_NEGATIVE : GOST_NEGATIVE;
        return GOST_OK;
    }
    // Equal signs: the smaller magnitude is taken from the larger.
    const std::uint8_t order = bnCompareBytes(a, aLen, b, bLen);
    // Equal magnitudes fall to the branch that gives a non-negative zero, so 5 − 5 and −5 − (−5)
    // both come out as non-negative 0.
    const bool aLarger = aNonNegative ? order != 2 : order == 1;
    if (aLarger) {
        subChunks(a, aLen, b, bLen, aLen, out);
        *signOut = aNonNegative ? GOST_NON_NEGATIVE : GOST_NEGATIVE;
    } else {
        subChunks(b, bLen, a, aLen, bLen, out);
        *signOut = aNonNegative ? GOST_NEGATIVE : GOST_NON_NEGATIVE;
    }
    *carryOut = 0;
    return GOST_OK;
}

void bnScratchSlots(std::uint32_t len, std::uint8_t* base, std::uint8_t* slots[12]) {
    // Position 7 is left out of the list, so from temp onward each slot lies one slot further into
    // base than its index.
    const std::uint32_t size = len == 32 || len == 8 ? len + 4 : kWideSlot;
    for (std::uint32_t position = 0, i = 0; position < kInverseSlots; ++position) {
        if (position != 7) {
            slots[i++] = base + position * size;
        }
    }
}

std::uint8_t bnExtendedEuclid(std::uint8_t* scratch, std::uint32_t len, const std::uint8_t* x,
                              std::uint32_t xLen, const std::uint8_t* y, std::uint32_t yLen,
                              std::uint8_t* cOut, std::uint8_t* cSignOut, std::uint8_t* dOut,
                              std::uint8_t* dSignOut, std::uint8_t* gcdOut) {
    // The coefficient slots are len + 4 bytes wide; lengths must be multiples of 4 and y nonzero.
    const std::uint32_t width = len + 4;
    if (len > kMaxInverseLen || xLen > width || yLen > width || xLen % 4 != 0 ||
        yLen % 4 != 0 || bnIsZeroBytes(y, yLen)) {
        return GOST_BAD_OPERAND;
    }
    // u and v are kept at the wider operand's length (equal in signing).
    const std::uint32_t n = xLen >= yLen ? xLen : yLen;
    const Slots s = slotsOf(len, scratch);
    for (std::uint8_t* slot : {s.u, s.v, s.A, s.B, s.C, s.D}) {
        std::memset(slot, 0, width);
    }
    std::memcpy(s.u, x, xLen);
    std::memcpy(s.v, y, yLen);
    std::uint8_t signA = GOST_NON_NEGATIVE, signB = GOST_NON_NEGATIVE;
    std::uint8_t signC = GOST_NON_NEGATIVE, signD = GOST_NON_NEGATIVE;

    // Common factors of two go into g (x and y must not share 2^32). From
    // here on x and y stand for the halved values.
    std::uint32_t g = 1;
    // The halved x and y are copied out because the coefficient steps add and subtract them while
    // u and v keep changing.
    std::uint8_t halvedX[kWideSlot], halvedY[kWideSlot];
    while (isEven(s.u) && isEven(s.v)) {
        halve(s.u, n);
        halve(s.v, n);
        g <<= 1;
    }
    if (g != 1) {
        std::memcpy(halvedX, s.u, n);
        std::memcpy(halvedY, s.v, n);
        x = halvedX;
        y = halvedY;
        xLen = yLen = n;
    }
    // Start from A = 1, B = 0, C = 0, D = 1, so that u = A·x + B·y and v = C·x + D·y hold.
    s.A[0] = 1;
    s.D[0] = 1;

    std::uint8_t status = GOST_OK;
    // For x = 3 and y = 5 the loop ends with u = 0, v = 1, C = 2 and D = −1, since 2·3 − 5 = 1; C
    // is then the inverse of 3 mod 5. The loop stops when u reaches zero, leaving the gcd of the
    // halved values in v.
    while (status == GOST_OK && !bnIsZeroBytes(s.u, n)) {
        while (isEven(s.u)) {
            halve(s.u, n);
            halveCoefficients(s.A, signA, s.B, signB, x, xLen, y, yLen, s.temp, width);
        }
        while (status == GOST_OK && isEven(s.v)) {
            // A zero v would stay even for ever, so the loop is stopped with an error.
            if (bnIsZeroBytes(s.v, n)) {
                status = GOST_BAD_OPERAND;
                break;
            }
            halve(s.v, n);
            halveCoefficients(s.C, signC, s.D, signD, x, xLen, y, yLen, s.temp, width);
        }
        if (status != GOST_OK) {
            break;
        }
        std::uint8_t borrow = 0;
        // The larger of u and v loses the smaller. Its coefficient pair loses the other pair as
        // well, which keeps both equations true.
        if (bnCompareBytes(s.u, n, s.v, n) != 2) {
            status = bnSubWords(s.u, n, s.v, &borrow, s.u);
            signedStep(s.A, signA, s.C, width, signC, s.temp, width, false);
            signedStep(s.B, signB, s.D, width, signD, s.temp, width, false);
        } else {
            status = bnSubWords(s.v, n, s.u, &borrow, s.v);
            signedStep(s.C, signC, s.A, width, signA, s.temp, width, false);
            signedStep(s.D, signD, s.B, width, signB, s.temp, width, false);
        }
    }
    gostWipe(halvedX, sizeof halvedX);
    gostWipe(halvedY, sizeof halvedY);
    if (status != GOST_OK) {
        return status;
    }
    const std::uint8_t gBytes[4] = {std::uint8_t(g), std::uint8_t(g >> 8), std::uint8_t(g >> 16),
                                    std::uint8_t(g >> 24)};
    // The gcd is v times g, written as len + 4 bytes.
    bnMulBytes(gBytes, s.v, len, s.product);
    std::memcpy(gcdOut, s.product, width);
    std::memcpy(cOut, s.C, width);
    std::memcpy(dOut, s.D, width);
    *cSignOut = signC;
    *dSignOut = signD;
    return GOST_OK;
}

std::uint8_t bnModInverse(std::uint8_t* scratch, const std::uint8_t* value,
                          std::uint32_t valueLen, std::uint32_t modLen, std::uint8_t* out) {
    // The modulus is always gostWorkArea.p; no modulus is passed in.
    const std::uint8_t* p = gostWorkArea.p.magnitude;
    if (modLen > sizeof gostWorkArea.p) {
        return GOST_BAD_OPERAND;
    }
    // A zero value or modulus returns before out is written.
    if (valueLen == 0 || modLen == 0 || bnIsZeroBytes(value, valueLen) ||
        bnIsZeroBytes(p, modLen)) {
        return GOST_NO_INVERSE;
    }
    if (valueLen == 32 && modLen == 32 && isCurrentSetPrime(p)) {
        // The same inverse, in constant time and fewer steps.
        alignas(8) std::uint8_t inverse[32];
        std::uint8_t status = invertModPrime(value, p, inverse);
        if (status == GOST_OK) {
            // A multiple of p has none: out is zeroed, as the gcd path does.
            if (bnIsZeroBytes(inverse, 32)) {
                status = GOST_NO_INVERSE;
            }
            if (out != nullptr) {
                std::memcpy(out, inverse, 32);
            }
        }
        gostWipe(inverse, sizeof inverse);
        return status;
    }
    // Uses the same slot layout that bnExtendedEuclid gets for modLen, so its coefficients land in
    // the valueCoefficient and modulusCoefficient slots.
    const Slots s = slotsOf(modLen, scratch);
    std::uint8_t valueSign = GOST_NON_NEGATIVE, modulusSign = GOST_NON_NEGATIVE;
    std::uint8_t status;
    // The larger operand goes in first as x, and each coefficient is routed to the slot of the
    // operand it multiplies.
    if (bnCompareBytes(value, valueLen, p, modLen) == 1) {
        status = bnExtendedEuclid(scratch, modLen, value, valueLen, p, modLen, s.valueCoefficient,
                                  &valueSign, s.modulusCoefficient, &modulusSign, s.gcd);
    } else {
        status = bnExtendedEuclid(scratch, modLen, p, modLen, value, valueLen, s.modulusCoefficient,
                                  &modulusSign, s.valueCoefficient, &valueSign, s.gcd);
    }
    if (status != GOST_OK) {
        return status;
    }
    // An inverse exists only when the gcd is exactly 1 over the modulus's bytes.
    if (s.gcd[0] != 1 || !bnIsZeroBytes(s.gcd + 1, modLen - 1)) {
        if (out != nullptr) {
            std::memset(out, 0, modLen);
        }
        return GOST_NO_INVERSE;
    }
    // Reduces the coefficient's magnitude, which is modLen + 4 bytes wide, below p.
    status = bnMod(s.valueCoefficient, modLen + 4, p, modLen, s.reduced);
    if (status != GOST_OK) {
        return status;
    }
    if (valueSign == GOST_NEGATIVE) {
        std::uint8_t borrow = 0;
        // A negative coefficient −m maps to p − m, so a magnitude of 3 mod 5 gives 2. The u slot
        // is free by now and serves as the buffer.
        bnSubBytes(p, modLen, s.reduced, &borrow, s.u);
        std::memcpy(s.reduced, s.u, modLen);
    }
    if (out != nullptr) {
        std::memmove(out, s.reduced, modLen);
    }
    return GOST_OK;
}

// The 256-bit products and their reductions on limbs: the hot path of the
// modular multiplication, the squaring, the subtraction and the inverse.
// Arrays hold kLimbs limbs (a 256-bit number) or kProductLimbs (a product),
// least significant first; outputs must not overlap inputs unless said. No
// routine here branches or indexes memory on the values it works on.
#pragma once

#include "limbs.h"

#include <cstdint>

constexpr GostLimb kFoldA = 617;  // 2^256 mod p for p = 2^256 - 617

// The column sums of the products: two limbs and a count of the carries
// out of them.
struct GostColumn {
    GostWideLimb low = 0;
    GostLimb high = 0;

    void add(GostLimb x, GostLimb y) {
        const GostWideLimb product = GostWideLimb(x) * y;
        low += product;
        high += low < product;
    }

    void addLimb(GostLimb x) {
        low += x;
        high += low < x;
    }

    // Adds x * y twice: the cross products of a square.
    void addTwice(GostLimb x, GostLimb y) {
        add(x, y);
        add(x, y);
    }

    // The finished column's limb; the accumulator moves up one limb.
    GostLimb shift() {
        const GostLimb limb = GostLimb(low);
        low = low >> kLimbBits | GostWideLimb(high) << kLimbBits;
        high = 0;
        return limb;
    }
};

// t = a * b (a and b 32 bytes each), column by column.
inline void limbProduct(const std::uint8_t* a, const std::uint8_t* b, GostLimb* t) {
    GostColumn column;
#pragma GCC unroll 16
    for (unsigned k = 0; k + 1 < kProductLimbs; ++k) {
#pragma GCC unroll 8
        for (unsigned i = 0; i < kLimbs; ++i) {
            if (i <= k && k - i < kLimbs) {
                column.add(loadLimb(a, i), loadLimb(b, k - i));
            }
        }
        t[k] = column.shift();
    }
    t[kProductLimbs - 1] = GostLimb(column.low);
}

// t = a * a (a 32 bytes), column by column: each cross product once, added
// twice.
inline void limbSquare(const std::uint8_t* a, GostLimb* t) {
    GostColumn column;
#pragma GCC unroll 16
    for (unsigned k = 0; k + 1 < kProductLimbs; ++k) {
#pragma GCC unroll 8
        for (unsigned i = 0; i < kLimbs; ++i) {
            if (i <= k && k - i < kLimbs && i < k - i) {
                column.addTwice(loadLimb(a, i), loadLimb(a, k - i));
            }
        }
        if (k % 2 == 0) {
            column.add(loadLimb(a, k / 2), loadLimb(a, k / 2));
        }
        t[k] = column.shift();
    }
    t[kProductLimbs - 1] = GostLimb(column.low);
}

// t = factor * b (b 32 bytes) for a 32-bit factor; the limbs above the
// product are zero.
inline void limbSmallProduct(std::uint32_t factor, const std::uint8_t* b, GostLimb* t) {
    GostLimb carry = 0;
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLimbs; ++i) {
        t[i] = mulAdd(factor, loadLimb(b, i), 0, carry);
    }
    t[kLimbs] = carry;
#pragma GCC unroll 8
    for (unsigned i = kLimbs + 1; i < kProductLimbs; ++i) {
        t[i] = 0;
    }
}

// r = r - m when r >= m (r kLimbs limbs, m 32 bytes), without a branch.
inline void limbSubtractIfNotBelow(GostLimb* r, const std::uint8_t* m) {
    GostLimb difference[kLimbs];
    GostCarry borrow = 0;
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLimbs; ++i) {
        difference[i] = subWithBorrow(r[i], loadLimb(m, i), borrow);
    }
    const GostLimb keep = maskOf(borrow);
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLimbs; ++i) {
        r[i] = (r[i] & keep) | (difference[i] & ~keep);
    }
}

// x = x - p while x >= p, kRounds times at most (x kLimbs + 1 limbs, below
// (kRounds + 1) p; p 32 bytes), without a branch.
template <int kRounds>
inline void limbSubtractP(GostLimb* x, const std::uint8_t* p) {
#pragma GCC unroll 2
    for (int round = 0; round < kRounds; ++round) {
        GostLimb difference[kLimbs + 1];
        GostCarry borrow = 0;
#pragma GCC unroll 16
        for (unsigned i = 0; i <= kLimbs; ++i) {
            difference[i] = subWithBorrow(x[i], i < kLimbs ? loadLimb(p, i) : 0, borrow);
        }
        const GostLimb keep = maskOf(borrow);
#pragma GCC unroll 16
        for (unsigned i = 0; i <= kLimbs; ++i) {
            x[i] = (x[i] & keep) | (difference[i] & ~keep);
        }
    }
}

// The reductions take a product t of kLimbs + kHigh limbs: kHigh is kLimbs
// for the product of two 256-bit numbers and 1 for a 32-bit factor times a
// 256-bit number, so that the limbs known to be zero cost nothing.

// r = t mod m for m = 2^256 - 617: t = L + 2^256 H is L + 617 H modulo m,
// folded until it fits 256 bits, then m subtracted if it is not below m.
// Always three folds, the last two of a (possibly) zero top.
template <unsigned kHigh>
inline void limbFoldA(const GostLimb* t, const std::uint8_t* m, GostLimb* r) {
    // L + 617 H: the low limbs of the products in one carry chain, their
    // high limbs one limb up in a second.
    GostLimb high[kLimbs];
    GostCarry carry = 0;
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLimbs; ++i) {
        const GostWideLimb product = GostWideLimb(i < kHigh ? t[kLimbs + i] : 0) * kFoldA;
        r[i] = addWithCarry(t[i], GostLimb(product), carry);
        high[i] = GostLimb(product >> kLimbBits);
    }
    GostLimb top = high[kLimbs - 1] + carry;
    carry = 0;
#pragma GCC unroll 8
    for (unsigned i = 1; i < kLimbs; ++i) {
        r[i] = addWithCarry(r[i], high[i - 1], carry);
    }
    top += carry;
    // top < 618: its fold is below 2^19 and carries at most one, after
    // which the value is below 2^19 and 617 more cannot carry.
    carry = 0;
    r[0] = addWithCarry(r[0], top * kFoldA, carry);
#pragma GCC unroll 8
    for (unsigned i = 1; i < kLimbs; ++i) {
        r[i] = addWithCarry(r[i], 0, carry);
    }
    r[0] += GostLimb(carry) * kFoldA;
    limbSubtractIfNotBelow(r, m);
}

// r = t mod p for p = 2^255 + c with a small c (below 2^16). As 2^256 is
// -2c modulo p, t = L + 2^256 H is L - 2c H; each wrap of a limb sum past
// 2^256 is taken back by the same identity, and the value, then below
// 2^256 and so below 2p, loses p once if it is not below p.
template <unsigned kHigh>
inline void limbFoldAbove(const GostLimb* t, const std::uint8_t* p, GostLimb c, GostLimb* r) {
    const GostLimb twiceC = 2 * c;
    // y = 2c H: low limbs and a top below 2^17.
    GostLimb y[kLimbs];
    GostLimb top = 0;
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLimbs; ++i) {
        y[i] = mulAdd(i < kHigh ? t[kLimbs + i] : 0, twiceC, 0, top);
    }
    // L - y, where a borrow past 2^256 counts as 2c more.
    GostCarry borrow = 0;
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLimbs; ++i) {
        r[i] = subWithBorrow(t[i], y[i], borrow);
    }
    // + 2c (top + borrow), below 2^34; a carry past 2^256 counts as 2^255 - c.
    GostCarry carry = 0;
    r[0] = addWithCarry(r[0], twiceC * (top + borrow), carry);
#pragma GCC unroll 8
    for (unsigned i = 1; i < kLimbs; ++i) {
        r[i] = addWithCarry(r[i], 0, carry);
    }
    // After such a carry the value is below 2^34, so adding 2^255 - c does
    // not carry again.
    const GostLimb mask = maskOf(carry);
    const GostLimb allOnes = ~GostLimb(0);
    carry = 0;
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLimbs; ++i) {
        const GostLimb limb = i == 0 ? GostLimb(0) - c : i + 1 == kLimbs ? allOnes >> 1 : allOnes;
        r[i] = addWithCarry(r[i], limb & mask, carry);
    }
    limbSubtractIfNotBelow(r, p);
}

// r = t mod p by Barrett's method, for 2^255 < p < 2^256 and muLow =
// floor(2^512 / p) - 2^256 (HAC 14.42 in columns). With q1 = t >> (limb *
// (k - 1)) and mu = 2^256 + muLow, the estimate q3 = (q1 * mu) >> (limb *
// (k + 1)) is at most two below the quotient: before its rounding it lies
// less than 1 + 2^-63 below t / p. The columns below k - 1 of q1 * muLow
// are left out; they lower it by less than k / 2^limb more, which keeps the
// bound. t - q3 * p, taken modulo 2^(limb * (k + 1)), is then below 3p.
// (For set C's p, whose 2^512 / p has the fraction 0.83, the estimate is at
// most one below, so the second subtraction never takes effect there.)
template <unsigned kHigh>
inline void limbBarrett(const GostLimb* t, const std::uint8_t* p, const std::uint8_t* muLow,
                        GostLimb* r) {
    // q1 has kHigh + 1 significant limbs, q3 as many.
    constexpr unsigned kQ1Limbs = kHigh + 1;
    constexpr unsigned kQ3Limbs = kHigh + 1;
    const GostLimb* q1 = t + kLimbs - 1;
    GostLimb q3[kLimbs + 1] = {};
    GostColumn column;
#pragma GCC unroll 16
    for (unsigned k = kLimbs - 1; k < kProductLimbs + 1; ++k) {
#pragma GCC unroll 16
        for (unsigned i = 0; i < kQ1Limbs; ++i) {
            if (i <= k && k - i < kLimbs) {
                column.add(q1[i], loadLimb(muLow, k - i));
            }
        }
        if (k >= kLimbs && k - kLimbs < kQ1Limbs) {
            column.addLimb(q1[k - kLimbs]);  // times mu's top limb, one
        }
        const GostLimb limb = column.shift();
        if (k > kLimbs && k - kLimbs - 1 < kQ3Limbs) {
            q3[k - kLimbs - 1] = limb;
        }
    }
    if (kLimbs < kQ3Limbs) {
        q3[kLimbs] = GostLimb(column.low);
    }

    // x = t - q3 * p over kLimbs + 1 limbs; the top column only to its low
    // limb.
    GostLimb x[kLimbs + 1];
    GostColumn product;
#pragma GCC unroll 16
    for (unsigned k = 0; k < kLimbs; ++k) {
#pragma GCC unroll 16
        for (unsigned i = 0; i < kQ3Limbs; ++i) {
            if (i <= k) {
                product.add(q3[i], loadLimb(p, k - i));
            }
        }
        x[k] = product.shift();
    }
    x[kLimbs] = GostLimb(product.low);
#pragma GCC unroll 16
    for (unsigned i = 1; i < kQ3Limbs; ++i) {
        x[kLimbs] += q3[i] * loadLimb(p, kLimbs - i);
    }
    GostCarry borrow = 0;
#pragma GCC unroll 16
    for (unsigned i = 0; i <= kLimbs; ++i) {
        x[i] = subWithBorrow(i < kLimbs + kHigh ? t[i] : 0, x[i], borrow);
    }
    limbSubtractP<2>(x, p);
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLimbs; ++i) {
        r[i] = x[i];
    }
}

// r = t * 2^-256 mod p (Montgomery's reduction) for t below p * 2^256 and
// n0 = -p^-1 mod 2^limb. Each round adds the multiple of p that clears the
// lowest limb left; the carries past the limb above wait for the next
// round. The value left, below 2p, loses p at most once.
inline void limbMontgomeryReduce(const GostLimb* t, const std::uint8_t* p, GostLimb n0,
                                 GostLimb* r) {
    GostLimb w[kProductLimbs];
#pragma GCC unroll 16
    for (unsigned i = 0; i < kProductLimbs; ++i) {
        w[i] = t[i];
    }
    GostLimb top = 0;
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLimbs; ++i) {
        const GostLimb factor = w[i] * n0;
        GostLimb carry = 0;
#pragma GCC unroll 8
        for (unsigned j = 0; j < kLimbs; ++j) {
            w[i + j] = mulAdd(factor, loadLimb(p, j), w[i + j], carry);
        }
        const GostWideLimb sum = GostWideLimb(w[i + kLimbs]) + carry + top;
        w[i + kLimbs] = GostLimb(sum);
        top = GostLimb(sum >> kLimbBits);
    }
    GostLimb x[kLimbs + 1];
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLimbs; ++i) {
        x[i] = w[kLimbs + i];
    }
    x[kLimbs] = top;
    limbSubtractP<1>(x, p);
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLimbs; ++i) {
        r[i] = x[i];
    }
}

// r = (a - b) mod m for a and b below m (m 32 bytes).
inline void limbModSub(const GostLimb* a, const GostLimb* b, const std::uint8_t* m, GostLimb* r) {
    GostCarry borrow = 0;
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLimbs; ++i) {
        r[i] = subWithBorrow(a[i], b[i], borrow);
    }
    // m added back when that borrows (the carry dropped).
    const GostLimb mask = maskOf(borrow);
    GostCarry carry = 0;
#pragma GCC unroll 8
    for (unsigned i = 0; i < kLimbs; ++i) {
        r[i] = addWithCarry(r[i], loadLimb(m, i) & mask, carry);
    }
}

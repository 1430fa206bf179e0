#include "big_number.h"
#include "field_arithmetic.h"
#include "limb_product_adx.h"
#include "param_sets.h"
#include "word_access.h"
#include "wipe.h"

#include <cstring>

std::uint8_t gostCurrentSet = 'A';
std::uint32_t gostProductBuffer[16];
std::uint32_t gostDivisionBuffer[kMaxDividendBytes / 4 + 1];

namespace {

using gostword::load32;
using gostword::store32;

inline bool aligned(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % 4 == 0;
}

inline void loadWords(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t* words) {
    for (std::uint32_t i = 0; i < count; ++i) {
        words[i] = load32(bytes + 4 * i);
    }
}

inline void storeWords(const std::uint32_t* words, std::uint32_t count, std::uint8_t* bytes) {
    for (std::uint32_t i = 0; i < count; ++i) {
        store32(bytes + 4 * i, words[i]);
    }
}

std::uint32_t significantWords(const std::uint8_t* bytes, std::uint32_t words) {
    while (words > 0 && load32(bytes + 4 * (words - 1)) == 0) {
        --words;
    }
    return words;
}

// Any lengths: the longer operand drives the outer loop. out must not
// overlap the operands.
void mulWordsAny(const std::uint8_t* longer, std::uint32_t nl, const std::uint8_t* shorter,
                 std::uint32_t ns, std::uint8_t* out) {
    for (std::uint32_t j = 0; j < nl; ++j) {
        const std::uint64_t lj = load32(longer + 4 * j);
        std::uint64_t carry = 0;
        for (std::uint32_t i = 0; i < ns; ++i) {
            const std::uint64_t prev = j == 0 ? 0 : load32(out + 4 * (i + j));
            const std::uint64_t t = lj * load32(shorter + 4 * i) + prev + carry;
            store32(out + 4 * (i + j), std::uint32_t(t));
            carry = t >> 32;
        }
        store32(out + 4 * (j + ns), std::uint32_t(carry));
    }
}

unsigned leadingZeros(std::uint32_t w) {
    unsigned n = 0;
    for (std::uint32_t bit = 0x80000000u; bit != 0 && (w & bit) == 0; bit >>= 1) {
        ++n;
    }
    return n;
}

inline std::uint8_t* bytesOfProduct() {
    return reinterpret_cast<std::uint8_t*>(gostProductBuffer);
}

// 2^512 divided by p for 2^255 < p < 2^256, by restoring division one bit
// at a time: the quotient less 2^256 (Barrett's mu - 2^256) and the
// remainder (2^512 mod p, which brings a number into Montgomery form).
struct TwoTo512ByP {
    GostNumber quotientLow;
    GostNumber remainder;
};

constexpr TwoTo512ByP divideTwoTo512(const GostNumber& p) {
    std::uint8_t rest[33] = {};
    TwoTo512ByP result{};
    for (int bit = 512; bit >= 0; --bit) {
        unsigned carry = bit == 512 ? 1 : 0;
        for (std::uint8_t& byte : rest) {
            const unsigned doubled = byte * 2u + carry;
            byte = std::uint8_t(doubled);
            carry = doubled >> 8;
        }
        int order = rest[32] != 0 ? 1 : 0;
        for (int i = 31; i >= 0 && order == 0; --i) {
            order = rest[i] > p.magnitude[i] ? 1 : rest[i] < p.magnitude[i] ? -1 : 0;
        }
        if (order >= 0) {
            unsigned borrow = 0;
            for (int i = 0; i < 33; ++i) {
                const int d = int(rest[i]) - (i < 32 ? p.magnitude[i] : 0) - int(borrow);
                rest[i] = std::uint8_t(d);
                borrow = d < 0 ? 1 : 0;
            }
            if (bit < 256) {
                result.quotientLow.magnitude[bit / 8] |= std::uint8_t(1u << (bit % 8));
            }
        }
    }
    for (int i = 0; i < 32; ++i) {
        result.remainder.magnitude[i] = rest[i];
    }
    return result;
}

// -p^-1 modulo 2^limb for an odd p, by Newton's iteration (each step
// doubles the bits that are right; six steps reach 64).
constexpr GostLimb montgomeryN0(const GostNumber& p) {
    std::uint64_t low = 0;
    for (int i = 7; i >= 0; --i) {
        low = low << 8 | p.magnitude[i];
    }
    std::uint64_t inverse = 1;
    for (int step = 0; step < 6; ++step) {
        inverse *= 2 - low * inverse;
    }
    return GostLimb(0 - inverse);
}

// c when p = 2^255 + c with c below 2^16, else 0.
constexpr GostLimb aboveC(const GostNumber& p) {
    for (int i = 2; i < 31; ++i) {
        if (p.magnitude[i] != 0) {
            return 0;
        }
    }
    return p.magnitude[31] == 0x80 ? GostLimb(p.magnitude[0] | p.magnitude[1] << 8) : 0;
}

// The p of the sets other than A: reduced by a fold where p = 2^255 + c
// with a small c, else by Barrett's method; and what Montgomery's product
// needs of it.
struct FastModulus {
    std::uint8_t letter;
    const GostNumber* p;
    GostLimb c;
    GostNumber muLow;
    GostLimb n0;            // -p^-1 mod 2^limb
    GostNumber rSquared;    // 2^512 mod p
};

constexpr FastModulus fastModulus(std::uint8_t letter, const GostNumber& p) {
    const TwoTo512ByP division = divideTwoTo512(p);
    return {letter, &p, aboveC(p), division.quotientLow, montgomeryN0(p), division.remainder};
}

constexpr FastModulus kFastModuli[] = {
    fastModulus('T', gostParamSetTest.p),
    fastModulus('B', gostParamSetB.p),
    fastModulus('C', gostParamSetC.p),
};

// The entry for m when m is the p of the current set, else null.
const FastModulus* fastModulusFor(const std::uint8_t* m) {
    for (const FastModulus& modulus : kFastModuli) {
        if (modulus.letter == gostCurrentSet) {
            return std::memcmp(m, modulus.p->magnitude, 32) == 0 ? &modulus : nullptr;
        }
    }
    return nullptr;
}

// out = t mod m for a product t of kLimbs + kHigh limbs (productLen bytes,
// also in the product buffer) where m is not reduced by the fold of set A:
// the fast reduction of the current set's p, else the long division.
template <unsigned kHigh>
std::uint8_t reduceOther(const GostLimb* t, std::uint32_t productLen, const std::uint8_t* m,
                         std::uint8_t* out) {
    const FastModulus* fast = fastModulusFor(m);
    if (fast == nullptr) {
        std::memset(out, 0, 32);  // left cleared if the division fails
        return bnMod(bytesOfProduct(), productLen, m, 32, out);
    }
    GostLimb r[kLimbs];
    if (fast->c != 0) {
        limbFoldAbove<kHigh>(t, m, fast->c, r);
    } else {
        limbBarrett<kHigh>(t, m, fast->muLow.magnitude, r);
    }
    storeLimbs(r, kLimbs, out);
    return GOST_OK;
}

// out = t mod m: the fold for set A (inline: the hot path), else as above.
template <unsigned kHigh>
inline std::uint8_t reduce(const GostLimb* t, std::uint32_t productLen, const std::uint8_t* m,
                           std::uint8_t* out) {
    if (gostCurrentSet != 'A') {
        return reduceOther<kHigh>(t, productLen, m, out);
    }
    GostLimb r[kLimbs];
    limbFoldA<kHigh>(t, m, r);
    storeLimbs(r, kLimbs, out);
    return GOST_OK;
}

inline bool allAligned(const void* a, const void* b, const void* c, const void* d) {
    return ((reinterpret_cast<std::uintptr_t>(a) | reinterpret_cast<std::uintptr_t>(b) |
             reinterpret_cast<std::uintptr_t>(c) | reinterpret_cast<std::uintptr_t>(d)) %
            4) == 0;
}

inline bool smallFactor(std::uint32_t aLen, std::uint32_t bLen) {
    return (aLen == 4 && bLen == 32) || (aLen == 32 && bLen == 4);
}

// The paths of the modular product and square, each its own function so
// that bnModMul and bnModSquare keep no frame of their own and jump to the
// one that applies. Each leaves the product in the product buffer.

// a * b mod m for 256-bit a and b, by the portable product.
[[gnu::noinline]] std::uint8_t modMulWidePortable(const std::uint8_t* a, const std::uint8_t* b,
                                                  const std::uint8_t* m, std::uint8_t* out) {
    GostLimb t[kProductLimbs];
    limbProduct(a, b, t);
    storeLimbs(t, kProductLimbs, bytesOfProduct());
    return reduce<kLimbs>(t, 64, m, out);
}

// a * a mod m, by the portable square.
[[gnu::noinline]] std::uint8_t modSquarePortable(const std::uint8_t* a, const std::uint8_t* m,
                                                 std::uint8_t* out) {
    GostLimb t[kProductLimbs];
    limbSquare(a, t);
    storeLimbs(t, kProductLimbs, bytesOfProduct());
    return reduce<kLimbs>(t, 64, m, out);
}

// factor * b mod m for a 32-bit factor, by the portable product.
[[gnu::noinline]] std::uint8_t modMulSmallPortable(std::uint32_t factor, const std::uint8_t* b,
                                                   const std::uint8_t* m, std::uint8_t* out) {
    GostLimb t[kProductLimbs];
    limbSmallProduct(factor, b, t);
    storeLimbs(t, kProductLimbs, bytesOfProduct());
    return reduce<1>(t, 36, m, out);
}

#ifdef GOST_ADX_PRODUCT
inline GostLimb* productLimbs() { return reinterpret_cast<GostLimb*>(gostProductBuffer); }

// The same with mulx and adx, product and reduction in one piece; a
// modulus other than the set's p goes to the long division.
[[gnu::noinline]] std::uint8_t modMulWideAdx(const std::uint8_t* a, const std::uint8_t* b,
                                             const std::uint8_t* m, std::uint8_t* out) {
    if (gostCurrentSet == 'A') {
        limbModMulAdxA(a, b, m, productLimbs(), out);
        return GOST_OK;
    }
    const FastModulus* fast = fastModulusFor(m);
    if (fast == nullptr) {
        return modMulWidePortable(a, b, m, out);
    }
    if (fast->c != 0) {
        limbModMulAdxAbove(a, b, m, productLimbs(), out);
    } else {
        limbProductAdx(a, b, productLimbs());
        limbBarrettAdx(productLimbs(), m, fast->muLow.magnitude, out);
    }
    return GOST_OK;
}

[[gnu::noinline]] std::uint8_t modMulSmallAdx(std::uint32_t factor, const std::uint8_t* b,
                                              const std::uint8_t* m, std::uint8_t* out) {
    if (gostCurrentSet == 'A') {
        limbModMulSmallAdxA(factor, b, m, productLimbs(), out);
        return GOST_OK;
    }
    const FastModulus* fast = fastModulusFor(m);
    if (fast == nullptr) {
        return modMulSmallPortable(factor, b, m, out);
    }
    limbModMulSmallAdxBarrett(factor, b, m, fast->muLow.magnitude, productLimbs(), out);
    return GOST_OK;
}
#endif

inline std::uint8_t modMulWide(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* m,
                               std::uint8_t* out) {
#ifdef GOST_ADX_PRODUCT
    if (gostUseAdxProduct) {
        return modMulWideAdx(a, b, m, out);
    }
#endif
    return modMulWidePortable(a, b, m, out);
}

inline std::uint8_t modSquare(const std::uint8_t* a, const std::uint8_t* m, std::uint8_t* out) {
#ifdef GOST_ADX_PRODUCT
    if (gostUseAdxProduct) {
        return modMulWideAdx(a, a, m, out);
    }
#endif
    return modSquarePortable(a, m, out);
}

inline std::uint8_t modMulSmall(std::uint32_t factor, const std::uint8_t* b, const std::uint8_t* m,
                                std::uint8_t* out) {
#ifdef GOST_ADX_PRODUCT
    if (gostUseAdxProduct) {
        return modMulSmallAdx(factor, b, m, out);
    }
#endif
    return modMulSmallPortable(factor, b, m, out);
}

// a * b * 2^-256 mod p, the product and Montgomery's reduction.
[[gnu::noinline]] std::uint8_t montMulPortable(const std::uint8_t* a, const std::uint8_t* b,
                                               const std::uint8_t* p, GostLimb n0,
                                               std::uint8_t* out) {
    GostLimb t[kProductLimbs], r[kLimbs];
    limbProduct(a, b, t);
    limbMontgomeryReduce(t, p, n0, r);
    storeLimbs(r, kLimbs, out);
    return GOST_OK;
}

#ifdef GOST_ADX_PRODUCT
[[gnu::noinline]] std::uint8_t montMulAdx(const std::uint8_t* a, const std::uint8_t* b,
                                          const std::uint8_t* p, GostLimb n0, std::uint8_t* out) {
    GostLimb t[kProductLimbs];
    limbProductAdx(a, b, t);
    limbMontgomeryReduceAdx(t, p, n0, out);
    return GOST_OK;
}
#endif

// Any other lengths (or a refused call): cleared first, then the word
// product and the reduction of its aLen + bLen bytes.
[[gnu::noinline]] std::uint8_t modMulOther(const std::uint8_t* a, std::uint32_t aLen,
                                           const std::uint8_t* b, std::uint32_t bLen,
                                           const std::uint8_t* m, std::uint8_t* out,
                                           bool wordAligned) {
    std::memset(gostProductBuffer, 0, sizeof gostProductBuffer);
    std::memset(out, 0, 32);
    if (!wordAligned || aLen + bLen > sizeof gostProductBuffer) {
        return GOST_BAD_OPERAND;
    }
    bnMulWords(a, aLen, b, bLen, bytesOfProduct());
    GostLimb t[kProductLimbs];
    loadLimbs(bytesOfProduct(), kProductLimbs, t);
    return reduce<kLimbs>(t, aLen + bLen, m, out);
}

}  // namespace

std::uint8_t bnAddWords(const std::uint8_t* a, std::uint32_t len, const std::uint8_t* b,
                        std::uint8_t* carryOut, std::uint8_t* out) {
    if (!aligned(a) || !aligned(b) || !aligned(out)) {
        return GOST_BAD_OPERAND;
    }
    GostCarry carry = 0;
    std::uint32_t i = 0;
    for (; i + kLimbBytes <= len; i += kLimbBytes) {
        storeLimb(out + i, 0, addWithCarry(loadLimb(a + i, 0), loadLimb(b + i, 0), carry));
    }
    if (i < len) {  // a last 32-bit word above the 64-bit limbs
        const std::uint64_t s = std::uint64_t(load32(a + i)) + load32(b + i) + carry;
        store32(out + i, std::uint32_t(s));
        carry = GostCarry(s >> 32);
    }
    *carryOut = std::uint8_t(carry);
    return GOST_OK;
}

std::uint8_t bnSubWords(const std::uint8_t* a, std::uint32_t len, const std::uint8_t* b,
                        std::uint8_t* borrowOut, std::uint8_t* out) {
    if (!aligned(a) || !aligned(b) || !aligned(out)) {
        return GOST_BAD_OPERAND;
    }
    GostCarry borrow = 0;
    std::uint32_t i = 0;
    for (; i + kLimbBytes <= len; i += kLimbBytes) {
        storeLimb(out + i, 0, subWithBorrow(loadLimb(a + i, 0), loadLimb(b + i, 0), borrow));
    }
    if (i < len) {  // a last 32-bit word above the 64-bit limbs
        const std::uint64_t d = std::uint64_t(load32(a + i)) - load32(b + i) - borrow;
        store32(out + i, std::uint32_t(d));
        borrow = GostCarry((d >> 32) & 1);
    }
    *borrowOut = std::uint8_t(borrow);
    return GOST_OK;
}

std::uint8_t bnCompareWords(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b,
                            std::uint32_t bLen) {
    if (!aligned(b)) {
        return GOST_UNKNOWN_SET;
    }
    const std::uint32_t na = significantWords(a, aLen / 4);
    const std::uint32_t nb = significantWords(b, bLen / 4);
    if (na != nb) {
        return na > nb ? 1 : 2;
    }
    for (std::uint32_t i = na; i-- > 0;) {
        const std::uint32_t x = load32(a + 4 * i);
        const std::uint32_t y = load32(b + 4 * i);
        if (x != y) {
            return x > y ? 1 : 2;
        }
    }
    return 0;
}

std::uint8_t bnMulWords(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b,
                        std::uint32_t bLen, std::uint8_t* out) {
    if (!aligned(a) || !aligned(b) || !aligned(out)) {
        return GOST_BAD_OPERAND;
    }
    if (aLen == 32 && bLen == 32) {
        GostLimb t[kProductLimbs];
        limbProduct(a, b, t);
        storeLimbs(t, kProductLimbs, out);
        gostWipe(t, sizeof t);  // r*d and k*e are formed here
    } else if (smallFactor(aLen, bLen)) {
        // The small constant factors of the point formulas.
        GostLimb t[kProductLimbs];
        limbSmallProduct(load32(aLen == 4 ? a : b), aLen == 32 ? a : b, t);
        storeLimbs(t, kLimbs, out);
        store32(out + 32, std::uint32_t(t[kLimbs]));
        gostWipe(t, sizeof t);
    } else if (bLen > aLen) {
        mulWordsAny(b, bLen / 4, a, aLen / 4, out);
    } else {
        mulWordsAny(a, aLen / 4, b, bLen / 4, out);
    }
    return GOST_OK;
}

std::uint8_t bnSquare(const std::uint8_t* a) {
    if (!aligned(a)) {
        return GOST_BAD_OPERAND;
    }
    GostLimb t[kProductLimbs];
    limbSquare(a, t);
    storeLimbs(t, kProductLimbs, bytesOfProduct());
    gostWipe(t, sizeof t);
    return GOST_OK;
}

std::uint8_t bnModWords(const std::uint8_t* u, std::uint32_t uLen, const std::uint8_t* v,
                        std::uint32_t vLen, std::uint8_t* quotient, std::uint8_t* remainder) {
    if (uLen == 0 || vLen == 0 || uLen > kMaxDividendBytes) {
        return GOST_BAD_OPERAND;
    }
    const std::uint32_t uWords = uLen / 4;
    const std::uint32_t n = significantWords(v, vLen / 4);
    if (n == 0) {
        return GOST_ZERO_MODULUS;
    }
    const std::uint32_t m = significantWords(u, uWords);
    std::memset(quotient, 0, uLen);
    if (m == 0) {
        std::memset(remainder, 0, uLen);
        return GOST_OK;
    }
    std::uint32_t* U = gostDivisionBuffer;
    loadWords(u, uWords, U);
    U[m] = 0;

    if (m >= n && n == 1) {
        const std::uint64_t v0 = load32(v);
        std::uint64_t rest = 0;
        for (std::uint32_t i = m; i-- > 0;) {
            const std::uint64_t x = rest << 32 | U[i];
            store32(quotient + 4 * i, std::uint32_t(x / v0));
            rest = x % v0;
            U[i] = 0;
        }
        U[0] = std::uint32_t(rest);
    } else if (m >= n) {
        std::uint32_t vw[kMaxDividendBytes / 4];  // n <= m <= uWords words
        loadWords(v, n, vw);
        // Only the words that form the estimate are normalised.
        const unsigned s = leadingZeros(vw[n - 1]);
        auto shl = [s](std::uint32_t hi, std::uint32_t lo) -> std::uint32_t {
            return s == 0 ? hi : (hi << s) | (lo >> (32 - s));
        };
        const std::uint64_t vt = shl(vw[n - 1], vw[n - 2]);
        const std::uint64_t vs = shl(vw[n - 2], n >= 3 ? vw[n - 3] : 0);
        for (std::uint32_t j = m - n + 1; j-- > 0;) {
            const std::uint32_t below = j + n >= 3 ? U[j + n - 3] : 0;
            const std::uint64_t u2 = shl(U[j + n], U[j + n - 1]);
            const std::uint64_t u1 = shl(U[j + n - 1], U[j + n - 2]);
            const std::uint64_t u0 = shl(U[j + n - 2], below);
            std::uint64_t qhat, rhat;
            if (u2 == vt) {
                qhat = 0xFFFFFFFFu;
                rhat = u1 + vt;
            } else {
                const std::uint64_t top = u2 << 32 | u1;
                qhat = top / vt;
                rhat = top % vt;
            }
            for (int k = 0; k < 2 && rhat < (std::uint64_t(1) << 32) && qhat * vs > (rhat << 32 | u0);
                 ++k) {
                --qhat;
                rhat += vt;
            }
            // U[j..j+n] -= qhat * v.
            std::uint64_t carry = 0;
            std::int64_t borrow = 0;
            for (std::uint32_t i = 0; i < n; ++i) {
                const std::uint64_t p = qhat * vw[i] + carry;
                carry = p >> 32;
                const std::int64_t d = std::int64_t(U[j + i]) - std::int64_t(p & 0xFFFFFFFFu) + borrow;
                U[j + i] = std::uint32_t(d);
                borrow = d >> 32;
            }
            const std::int64_t d = std::int64_t(U[j + n]) - std::int64_t(carry) + borrow;
            U[j + n] = std::uint32_t(d);
            if (d < 0) {
                // The estimate was one too large: add v back.
                std::uint64_t c = 0;
                for (std::uint32_t i = 0; i < n; ++i) {
                    const std::uint64_t t = std::uint64_t(U[j + i]) + vw[i] + c;
                    U[j + i] = std::uint32_t(t);
                    c = t >> 32;
                }
                U[j + n] += std::uint32_t(c);
                --qhat;
            }
            store32(quotient + 4 * j, std::uint32_t(qhat));
        }
        gostWipe(vw, sizeof vw);
    }
    storeWords(U, uWords, remainder);
    return GOST_OK;
}

std::uint8_t bnMod(const std::uint8_t* x, std::uint32_t xLen, const std::uint8_t* m,
                   std::uint32_t mLen, std::uint8_t* out) {
    if (!aligned(x) || !aligned(m) || !aligned(out)) {
        return GOST_BAD_OPERAND;
    }
    if (bnIsZeroBytes(x, xLen)) {
        std::memset(out, 0, mLen);
        return GOST_OK;
    }
    alignas(4) std::uint8_t quotient[kMaxDividendBytes];
    alignas(4) std::uint8_t remainder[kMaxDividendBytes];
    const std::uint8_t status = bnModWords(x, xLen, m, mLen, quotient, remainder);
    if (status == GOST_OK) {
        // The remainder is below m, so its first mLen bytes hold all of it.
        const std::uint32_t copied = mLen < xLen ? mLen : xLen;
        std::memcpy(out, remainder, copied);
        std::memset(out + copied, 0, mLen - copied);
    }
    // The quotient of r*d + k*e by q would give the key away.
    gostWipe(quotient, sizeof quotient);
    gostWipe(remainder, sizeof remainder);
    return status;
}

// The modular subtraction, product and square are the hot path of the point
// arithmetic: their limbs stay in registers, and what the compiler spills is
// wiped with the stack after a signing.
std::uint8_t bnModSub(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* m,
                      std::uint8_t* out) {
    if (!aligned(a) || !aligned(b) || !aligned(m) || !aligned(out)) {
        return GOST_BAD_OPERAND;
    }
    GostLimb x[kLimbs], y[kLimbs], r[kLimbs];
    loadLimbs(a, kLimbs, x);
    loadLimbs(b, kLimbs, y);
    limbModSub(x, y, m, r);
    storeLimbs(r, kLimbs, out);
    return GOST_OK;
}

// The modular product and square leave their output and the product buffer
// cleared when they refuse a call or fail. The paths for 256-bit operands and
// for small factors overwrite both whole and fail only in the long division
// (which clears the output first), so only the other paths clear up front;
// as with clearing first, the output must not overlap an operand.
std::uint8_t bnModMul(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b,
                      std::uint32_t bLen, const std::uint8_t* m, std::uint8_t* out) {
    const bool wordAligned = allAligned(a, b, m, out);
    if (wordAligned && aLen == 32 && bLen == 32) {
        return modMulWide(a, b, m, out);
    }
    if (wordAligned && smallFactor(aLen, bLen)) {
        return modMulSmall(load32(aLen == 4 ? a : b), aLen == 32 ? a : b, m, out);
    }
    return modMulOther(a, aLen, b, bLen, m, out, wordAligned);
}

std::uint8_t bnModSquare(const std::uint8_t* a, const std::uint8_t* m, std::uint8_t* out) {
    if (!allAligned(a, a, m, out)) {
        return modMulOther(a, 32, a, 32, m, out, false);
    }
    return modSquare(a, m, out);
}

std::uint8_t gostReduceA(const std::uint8_t* m, std::uint8_t* out) {
    if (!aligned(m)) {
        return GOST_BAD_OPERAND;
    }
    GostLimb t[kProductLimbs], r[kLimbs];
    loadLimbs(bytesOfProduct(), kProductLimbs, t);
    limbFoldA<kLimbs>(t, m, r);
    storeLimbs(r, kLimbs, out);
    gostWipe(t, sizeof t);
    gostWipe(r, sizeof r);
    return GOST_OK;
}

bool gostMontgomeryPays(const std::uint8_t* m) {
    const FastModulus* fast = fastModulusFor(m);
    return fast != nullptr && fast->c == 0;
}

std::uint8_t gostMontMul(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* m,
                         std::uint8_t* out) {
    const FastModulus* fast = allAligned(a, b, m, out) ? fastModulusFor(m) : nullptr;
    if (fast == nullptr) {
        return GOST_BAD_OPERAND;
    }
#ifdef GOST_ADX_PRODUCT
    if (gostUseAdxProduct) {
        return montMulAdx(a, b, m, fast->n0, out);
    }
#endif
    return montMulPortable(a, b, m, fast->n0, out);
}

std::uint8_t gostToMontgomery(const std::uint8_t* x, const std::uint8_t* m, std::uint8_t* out) {
    const FastModulus* fast = fastModulusFor(m);
    if (fast == nullptr) {
        return GOST_BAD_OPERAND;
    }
    return gostMontMul(x, fast->rSquared.magnitude, m, out);
}

std::uint8_t gostFromMontgomery(const std::uint8_t* x, const std::uint8_t* m, std::uint8_t* out) {
    alignas(4) static const std::uint8_t kOne[32] = {1};
    return gostMontMul(x, kOne, m, out);
}

std::uint8_t bnTestBit(const std::uint8_t* bytes, std::uint32_t i) {
    if (i == 0 || i > 256) {
        return 0;
    }
    return std::uint8_t((bytes[(i - 1) / 8] >> ((i - 1) % 8)) & 1);
}

std::uint8_t bnIsZeroBytes(const std::uint8_t* bytes, std::uint32_t len) {
    std::uint32_t i = 0;
    for (; i + 4 <= len; i += 4) {
        if (load32(bytes + i) != 0) {
            return 0;
        }
    }
    for (; i < len; ++i) {
        if (bytes[i] != 0) {
            return 0;
        }
    }
    return 1;
}

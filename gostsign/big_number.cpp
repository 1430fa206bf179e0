#include "big_number.h"
#include "word_access.h"
#include "wipe.h"

#include <cstring>

std::uint8_t gostCurrentSet = 'A';
std::uint32_t gostProductBuffer[16];
std::uint32_t gostDivisionBuffer[kMaxDividendBytes / 4 + 1];

namespace {

constexpr std::uint32_t kFold = 617;  // 2^256 mod p for p = 2^256 - 617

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

// Schoolbook product of two 256-bit numbers, row by row.
void mulWords8x8(const std::uint32_t a[8], const std::uint32_t b[8], std::uint32_t out[16]) {
    std::uint64_t carry = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t t = std::uint64_t(a[0]) * b[i] + carry;
        out[i] = std::uint32_t(t);
        carry = t >> 32;
    }
    out[8] = std::uint32_t(carry);
#pragma GCC unroll 7
    for (int j = 1; j < 8; ++j) {
        carry = 0;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            const std::uint64_t t = std::uint64_t(a[j]) * b[i] + out[i + j] + carry;
            out[i + j] = std::uint32_t(t);
            carry = t >> 32;
        }
        out[j + 8] = std::uint32_t(carry);
    }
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

std::uint8_t reduce(std::uint32_t productLen, const std::uint8_t* m, std::uint8_t* out) {
    if (gostCurrentSet == 'A') {
        return gostReduceA(m, out);
    }
    return bnMod(bytesOfProduct(), productLen, m, 32, out);
}

}  // namespace

std::uint8_t bnAddWords(const std::uint8_t* a, std::uint32_t len, const std::uint8_t* b,
                        std::uint8_t* carryOut, std::uint8_t* out) {
    if (!aligned(a) || !aligned(b) || !aligned(out)) {
        return GOST_BAD_OPERAND;
    }
    std::uint64_t carry = 0;
    for (std::uint32_t i = 0; i < len / 4; ++i) {
        const std::uint64_t s = std::uint64_t(load32(a + 4 * i)) + load32(b + 4 * i) + carry;
        store32(out + 4 * i, std::uint32_t(s));
        carry = s >> 32;
    }
    *carryOut = std::uint8_t(carry);
    return GOST_OK;
}

std::uint8_t bnSubWords(const std::uint8_t* a, std::uint32_t len, const std::uint8_t* b,
                        std::uint8_t* borrowOut, std::uint8_t* out) {
    if (!aligned(a) || !aligned(b) || !aligned(out)) {
        return GOST_BAD_OPERAND;
    }
    std::uint64_t borrow = 0;
    for (std::uint32_t i = 0; i < len / 4; ++i) {
        const std::uint64_t d = std::uint64_t(load32(a + 4 * i)) - load32(b + 4 * i) - borrow;
        store32(out + 4 * i, std::uint32_t(d));
        borrow = (d >> 32) & 1;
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
        std::uint32_t x[8], y[8], product[16];
        loadWords(a, 8, x);
        loadWords(b, 8, y);
        mulWords8x8(x, y, product);
        storeWords(product, 16, out);
        gostWipe(x, sizeof x);
        gostWipe(y, sizeof y);
        gostWipe(product, sizeof product);
    } else if ((aLen == 4 && bLen == 32) || (aLen == 32 && bLen == 4)) {
        // The small constant factors of the point formulas.
        const std::uint8_t* longer = aLen == 32 ? a : b;
        const std::uint64_t factor = load32(aLen == 4 ? a : b);
        std::uint32_t x[8], product[9];
        loadWords(longer, 8, x);
        std::uint64_t carry = 0;
        for (int i = 0; i < 8; ++i) {
            const std::uint64_t t = factor * x[i] + carry;
            product[i] = std::uint32_t(t);
            carry = t >> 32;
        }
        product[8] = std::uint32_t(carry);
        storeWords(product, 9, out);
        gostWipe(x, sizeof x);
        gostWipe(product, sizeof product);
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
    std::uint32_t x[8];
    loadWords(a, 8, x);
    std::uint32_t t[16] = {};
    // Cross products a[i] * a[j], i < j, at word i + j.
#pragma GCC unroll 7
    for (int i = 0; i < 7; ++i) {
        std::uint64_t carry = 0;
#pragma GCC unroll 7
        for (int j = i + 1; j < 8; ++j) {
            const std::uint64_t s = std::uint64_t(x[i]) * x[j] + t[i + j] + carry;
            t[i + j] = std::uint32_t(s);
            carry = s >> 32;
        }
        t[i + 8] = std::uint32_t(carry);
    }
    // Double words 0..14 (the bit shifted out lands in word 15) and add the
    // squares at words 2i and 2i + 1, in one pass.
    std::uint64_t carry = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t sq = std::uint64_t(x[i]) * x[i];
        const std::uint32_t below = i == 0 ? 0 : t[2 * i - 1] >> 31;
        const std::uint64_t lo = std::uint64_t(t[2 * i] << 1 | below) + std::uint32_t(sq) + carry;
        gostProductBuffer[2 * i] = std::uint32_t(lo);
        const std::uint64_t hi =
            std::uint64_t(t[2 * i + 1] << 1 | t[2 * i] >> 31) + (sq >> 32) + (lo >> 32);
        gostProductBuffer[2 * i + 1] = std::uint32_t(hi);
        carry = hi >> 32;
    }
    gostWipe(x, sizeof x);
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

std::uint8_t bnModSub(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* m,
                      std::uint8_t* out) {
    if (!aligned(a) || !aligned(b) || !aligned(m) || !aligned(out)) {
        return GOST_BAD_OPERAND;
    }
    // a - b, and m added back when that borrows (the carry dropped).
    std::uint32_t d[8];
    std::uint64_t borrow = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t x = std::uint64_t(load32(a + 4 * i)) - load32(b + 4 * i) - borrow;
        d[i] = std::uint32_t(x);
        borrow = (x >> 32) & 1;
    }
    const std::uint64_t mask = 0 - borrow;
    std::uint64_t carry = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t x = std::uint64_t(d[i]) + (load32(m + 4 * i) & mask) + carry;
        store32(out + 4 * i, std::uint32_t(x));
        carry = x >> 32;
    }
    gostWipe(d, sizeof d);
    return GOST_OK;
}

std::uint8_t bnModMul(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b,
                      std::uint32_t bLen, const std::uint8_t* m, std::uint8_t* out) {
    // Whatever fails below leaves the output cleared, not a stale value.
    std::memset(gostProductBuffer, 0, sizeof gostProductBuffer);
    std::memset(out, 0, 32);
    if (!aligned(a) || !aligned(b) || !aligned(m) || !aligned(out) ||
        aLen + bLen > sizeof gostProductBuffer) {
        return GOST_BAD_OPERAND;
    }
    const std::uint8_t status = bnMulWords(a, aLen, b, bLen, bytesOfProduct());
    if (status != GOST_OK) {
        return status;
    }
    return reduce(aLen + bLen, m, out);
}

std::uint8_t bnModSquare(const std::uint8_t* a, const std::uint8_t* m, std::uint8_t* out) {
    std::memset(gostProductBuffer, 0, sizeof gostProductBuffer);
    std::memset(out, 0, 32);
    if (!aligned(a) || !aligned(m) || !aligned(out)) {
        return GOST_BAD_OPERAND;
    }
    const std::uint8_t status = bnSquare(a);
    if (status != GOST_OK) {
        return status;
    }
    return reduce(64, m, out);
}

std::uint8_t gostReduceA(const std::uint8_t* m, std::uint8_t* out) {
    if (!aligned(m)) {
        return GOST_BAD_OPERAND;
    }
    const std::uint32_t* product = gostProductBuffer;
    // T = L + 617 * H; 617 * H is below 2^266, so eight words and a top
    // below 618 hold T.
    std::uint32_t t[8];
    std::uint64_t top = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t s = std::uint64_t(product[8 + i]) * kFold + product[i] + top;
        t[i] = std::uint32_t(s);
        top = s >> 32;
    }
    // Fold what lies at or above 2^256 back in: at most two more rounds.
    while (top != 0) {
        std::uint64_t carry = top * kFold;
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) {
            const std::uint64_t s = std::uint64_t(t[i]) + carry;
            t[i] = std::uint32_t(s);
            carry = s >> 32;
        }
        top = carry;
    }
    // T is below 2^256 now; T - m when that does not borrow.
    std::uint32_t d[8];
    std::uint64_t borrow = 0;
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t x = std::uint64_t(t[i]) - load32(m + 4 * i) - borrow;
        d[i] = std::uint32_t(x);
        borrow = (x >> 32) & 1;
    }
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
        store32(out + 4 * i, borrow ? t[i] : d[i]);
    }
    gostWipe(t, sizeof t);
    gostWipe(d, sizeof d);
    return GOST_OK;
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

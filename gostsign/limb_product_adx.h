// The signer's modular products on x86-64 processors with BMI2 and ADX:
// the 256 x 256-bit product, and with it each set's reduction (the folds
// of set A and of p = 2^255 + c, Barrett's and Montgomery's), as inline
// assembly. mulx multiplies without touching the flags, and adcx and adox
// add through two separate carry flags, so each row of a schoolbook
// product runs two carry chains side by side (the low and the high halves
// of the partial products) without spilling a carry to a register. Nothing
// here branches or indexes memory on the values. The portable code in
// field_arithmetic.h stays for every other processor; both give the same
// results.
#pragma once

#include "limbs.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(GOST_32BIT_LIMBS) && \
    !defined(GOST_PORTABLE_LIMBS)
#define GOST_ADX_PRODUCT 1

// Whether this processor has mulx, adcx and adox, and that answer kept.
bool gostCpuHasMulxAdx();
extern const bool gostUseAdxProduct;

// r0..r4 = rdx times the four limbs of SOURCE, one carry chain.
#define GOST_ROW_TIMES_RDX(SOURCE)                  \
    "mulxq 0(%[" #SOURCE "]), %[r0], %[r1]\n\t"   \
    "mulxq 8(%[" #SOURCE "]), %[lo], %[r2]\n\t"   \
    "addq %[lo], %[r1]\n\t"                       \
    "mulxq 16(%[" #SOURCE "]), %[lo], %[r3]\n\t"  \
    "adcq %[lo], %[r2]\n\t"                       \
    "mulxq 24(%[" #SOURCE "]), %[lo], %[r4]\n\t"  \
    "adcq %[lo], %[r3]\n\t"                       \
    "adcq $0, %[r4]\n\t"

// The five limbs r0..r4 of a small-factor product to t, and zeros above.
#define GOST_STORE_SMALL_PRODUCT  \
    "movq %[r0], 0(%[t])\n\t"    \
    "movq %[r1], 8(%[t])\n\t"    \
    "movq %[r2], 16(%[t])\n\t"   \
    "movq %[r3], 24(%[t])\n\t"   \
    "movq %[r4], 32(%[t])\n\t"   \
    "movq $0, 40(%[t])\n\t"      \
    "movq $0, 48(%[t])\n\t"      \
    "movq $0, 56(%[t])\n\t"

// One partial product added in: the limb at byte OFFSET of SOURCE times
// rdx, its low limb into LOW on the CF chain and its high limb into HIGH
// on the OF chain.
#define GOST_MULX_TERM(SOURCE, OFFSET, LOW, HIGH)           \
    "mulxq " #OFFSET "(%[" #SOURCE "]), %[lo], %[hi]\n\t" \
    "adcxq %[lo], %[" #LOW "]\n\t"                        \
    "adoxq %[hi], %[" #HIGH "]\n\t"

// One row: the partial products of a by the limb of b at byte OFFSET are
// added to the accumulators ACC0..ACC3, and TOP receives the row's new top
// limb; ACC0 is then complete and goes to t at the same offset.
#define GOST_ADX_ROW(OFFSET, ACC0, ACC1, ACC2, ACC3, TOP) \
    "xorl %%edx, %%edx\n\t" /* clears CF and OF */      \
    "movq " #OFFSET "(%[b]), %%rdx\n\t"                   \
    GOST_MULX_TERM(a, 0, ACC0, ACC1)                      \
    GOST_MULX_TERM(a, 8, ACC1, ACC2)                      \
    GOST_MULX_TERM(a, 16, ACC2, ACC3)                     \
    "mulxq 24(%[a]), %[lo], %[" #TOP "]\n\t"              \
    "adcxq %[lo], %[" #ACC3 "]\n\t"                       \
    "movl $0, %%edx\n\t" /* leaves the flags */        \
    "adoxq %%rdx, %[" #TOP "]\n\t"                        \
    "adcxq %%rdx, %[" #TOP "]\n\t"                        \
    "movq %[" #ACC0 "], " #OFFSET "(%[t])\n\t"

// X0..X3 + 617 * TOP modulo 2^256 - 617 for a TOP below 2^32: a carry past
// 2^256 counts as 617 more, and it leaves a value below 2^42, to which 617
// adds without a further carry. TOP is scratch.
#define GOST_FOLD_TOP_617(TOP, X0, X1, X2, X3) \
    "imulq $617, " TOP ", " TOP "\n\t"         \
    "addq " TOP ", " X0 "\n\t"                 \
    "adcq $0, " X1 "\n\t"                      \
    "adcq $0, " X2 "\n\t"                      \
    "adcq $0, " X3 "\n\t"                      \
    "sbbq " TOP ", " TOP "\n\t"                \
    "andq $617, " TOP "\n\t"                   \
    "addq " TOP ", " X0 "\n\t"

// m subtracted from the four limbs X0..X3 unless that borrows (through the
// scratch T0..T3), and the result stored to out.
#define GOST_SUBTRACT_M_UNLESS_BORROW(X0, X1, X2, X3, T0, T1, T2, T3) \
    "movq " X0 ", " T0 "\n\t"                                          \
    "subq 0(%[m]), " T0 "\n\t"                                         \
    "movq " X1 ", " T1 "\n\t"                                          \
    "sbbq 8(%[m]), " T1 "\n\t"                                         \
    "movq " X2 ", " T2 "\n\t"                                          \
    "sbbq 16(%[m]), " T2 "\n\t"                                        \
    "movq " X3 ", " T3 "\n\t"                                          \
    "sbbq 24(%[m]), " T3 "\n\t"                                        \
    "cmovncq " T0 ", " X0 "\n\t"                                       \
    "cmovncq " T1 ", " X1 "\n\t"                                       \
    "cmovncq " T2 ", " X2 "\n\t"                                       \
    "cmovncq " T3 ", " X3 "\n\t"                                       \
    "movq " X0 ", 0(%[out])\n\t"                                       \
    "movq " X1 ", 8(%[out])\n\t"                                       \
    "movq " X2 ", 16(%[out])\n\t"                                      \
    "movq " X3 ", 24(%[out])\n\t"

// r0..r4 = t - (r0..r4) over five limbs, through lo.
#define GOST_FIVE_LIMBS_FROM_T      \
    "movq 0(%[t]), %[lo]\n\t"      \
    "subq %[r0], %[lo]\n\t"        \
    "movq %[lo], %[r0]\n\t"        \
    "movq 8(%[t]), %[lo]\n\t"      \
    "sbbq %[r1], %[lo]\n\t"        \
    "movq %[lo], %[r1]\n\t"        \
    "movq 16(%[t]), %[lo]\n\t"     \
    "sbbq %[r2], %[lo]\n\t"        \
    "movq %[lo], %[r2]\n\t"        \
    "movq 24(%[t]), %[lo]\n\t"     \
    "sbbq %[r3], %[lo]\n\t"        \
    "movq %[lo], %[r3]\n\t"        \
    "movq 32(%[t]), %[lo]\n\t"     \
    "sbbq %[r4], %[lo]\n\t"        \
    "movq %[lo], %[r4]\n\t"

// p subtracted from the five limbs X0..X4 unless that borrows, through the
// scratch T0..T4.
#define GOST_SUBTRACT_P5_UNLESS_BORROW(X0, X1, X2, X3, X4, T0, T1, T2, T3, T4) \
    "movq " X0 ", " T0 "\n\t"                                                   \
    "subq 0(%[p]), " T0 "\n\t"                                                  \
    "movq " X1 ", " T1 "\n\t"                                                   \
    "sbbq 8(%[p]), " T1 "\n\t"                                                  \
    "movq " X2 ", " T2 "\n\t"                                                   \
    "sbbq 16(%[p]), " T2 "\n\t"                                                 \
    "movq " X3 ", " T3 "\n\t"                                                   \
    "sbbq 24(%[p]), " T3 "\n\t"                                                 \
    "movq " X4 ", " T4 "\n\t"                                                   \
    "sbbq $0, " T4 "\n\t"                                                       \
    "cmovncq " T0 ", " X0 "\n\t"                                                \
    "cmovncq " T1 ", " X1 "\n\t"                                                \
    "cmovncq " T2 ", " X2 "\n\t"                                                \
    "cmovncq " T3 ", " X3 "\n\t"                                                \
    "cmovncq " T4 ", " X4 "\n\t"
// The same on r0..r4 with lo, hi, rdx and the operands S1 and S2.
#define GOST_FIVE_LIMB_CORRECTION_WITH(S1, S2)                                            \
    GOST_SUBTRACT_P5_UNLESS_BORROW("%[r0]", "%[r1]", "%[r2]", "%[r3]", "%[r4]", "%[lo]", "%[hi]", \
                                   "%%rdx", "%[" #S1 "]", "%[" #S2 "]")

// t = a * b for a and b of 32 bytes, t of eight limbs; the five
// accumulators rotate, each row completing the lowest and starting a new
// top. t4..t7 also stay in r4, r0, r1, r2.
#define GOST_ADX_PRODUCT_ROWS                   \
    /* Row 0 adds to nothing: one carry chain. */ \
    "movq 0(%[b]), %%rdx\n\t"                   \
    GOST_ROW_TIMES_RDX(a)                       \
    "movq %[r0], 0(%[t])\n\t"                   \
    GOST_ADX_ROW(8, r1, r2, r3, r4, r0)          \
    GOST_ADX_ROW(16, r2, r3, r4, r0, r1)         \
    GOST_ADX_ROW(24, r3, r4, r0, r1, r2)        \
    "movq %[r4], 32(%[t])\n\t"                  \
    "movq %[r0], 40(%[t])\n\t"                  \
    "movq %[r1], 48(%[t])\n\t"                  \
    "movq %[r2], 56(%[t])\n\t"

#define GOST_ADX_OPERANDS(A, B, T)                                                        \
    [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),       \
        [lo] "=&r"(lo), [hi] "=&r"(hi)                                                    \
        : [a] "r"(A), [b] "r"(B), [t] "r"(T)

// t = a * b (a and b 32 bytes each, t eight limbs).
inline void limbProductAdx(const std::uint8_t* a, const std::uint8_t* b, GostLimb* t) {
    GostLimb r0, r1, r2, r3, r4, lo, hi;
    __asm__ volatile(GOST_ADX_PRODUCT_ROWS
            : GOST_ADX_OPERANDS(a, b, t)
            : "rdx", "cc", "memory");
}

// The product of the CryptoPro-A set in one piece: t = a * b, then out =
// t mod m folded by 617 as limbFoldA does (m is 2^256 - 617 there), with
// the product's high half kept in registers for the fold.
inline void limbModMulAdxA(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* m,
                           GostLimb* t, std::uint8_t* out) {
    GostLimb r0, r1, r2, r3, r4, lo, hi;
    __asm__ volatile(GOST_ADX_PRODUCT_ROWS
            // s = L + 617 H into r3, r4, r0, r1 and a top limb in r2, each
            // high limb freed as it is multiplied and then loaded with L.
            "xorl %%edx, %%edx\n\t"
            "movq $617, %%rdx\n\t"
            "movq 0(%[t]), %[r3]\n\t"
            "mulxq %[r4], %[lo], %[hi]\n\t"
            "movq 8(%[t]), %[r4]\n\t"
            "adcxq %[lo], %[r3]\n\t"
            "adoxq %[hi], %[r4]\n\t"
            "mulxq %[r0], %[lo], %[hi]\n\t"
            "movq 16(%[t]), %[r0]\n\t"
            "adcxq %[lo], %[r4]\n\t"
            "adoxq %[hi], %[r0]\n\t"
            "mulxq %[r1], %[lo], %[hi]\n\t"
            "movq 24(%[t]), %[r1]\n\t"
            "adcxq %[lo], %[r0]\n\t"
            "adoxq %[hi], %[r1]\n\t"
            "mulxq %[r2], %[lo], %[r2]\n\t"
            "adcxq %[lo], %[r1]\n\t"
            "movl $0, %%edx\n\t"
            "adoxq %%rdx, %[r2]\n\t"
            "adcxq %%rdx, %[r2]\n\t"
            // The top, below 618, folded in.
            GOST_FOLD_TOP_617("%[r2]", "%[r3]", "%[r4]", "%[r0]", "%[r1]")
            // m subtracted unless that borrows.
            GOST_SUBTRACT_M_UNLESS_BORROW("%[r3]", "%[r4]", "%[r0]", "%[r1]", "%[lo]", "%[hi]", "%%rdx", "%[r2]")
            : GOST_ADX_OPERANDS(a, b, t), [m] "r"(m), [out] "r"(out)
            : "rdx", "cc", "memory");
}

// The product of a set whose p is 2^255 + c for a small c (below 2^16) in
// one piece: t = a * b, then out = t mod p as limbFoldAbove does. As 2^256
// is -2c modulo p, t = L + 2^256 H is L - 2c H; the borrow and the top limb
// of that come back as 2c times their sum, a carry past 2^256 from it as
// 2^256 mod p = 2^255 - c, and p goes once if the value is not below it.
// c is read from p's lowest limb.
inline void limbModMulAdxAbove(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* p,
                               GostLimb* t, std::uint8_t* out) {
    GostLimb r0, r1, r2, r3, r4, lo, hi;
    __asm__ volatile(GOST_ADX_PRODUCT_ROWS
            // y = 2c H into r3, r4, r0, r1 and its top limb in r2.
            "movq 0(%[m]), %%rdx\n\t"
            "addq %%rdx, %%rdx\n\t"
            "mulxq %[r4], %[r3], %[r4]\n\t"
            "mulxq %[r0], %[lo], %[r0]\n\t"
            "addq %[lo], %[r4]\n\t"
            "mulxq %[r1], %[lo], %[r1]\n\t"
            "adcq %[lo], %[r0]\n\t"
            "mulxq %[r2], %[lo], %[r2]\n\t"
            "adcq %[lo], %[r1]\n\t"
            "adcq $0, %[r2]\n\t"
            // s = L - y into lo, r3, r4, r0; the top limb plus the borrow
            // in r2.
            "movq 0(%[t]), %[lo]\n\t"
            "subq %[r3], %[lo]\n\t"
            "movq 8(%[t]), %[r3]\n\t"
            "sbbq %[r4], %[r3]\n\t"
            "movq 16(%[t]), %[r4]\n\t"
            "sbbq %[r0], %[r4]\n\t"
            "movq 24(%[t]), %[r0]\n\t"
            "sbbq %[r1], %[r0]\n\t"
            "adcq $0, %[r2]\n\t"
            // + 2c (top + borrow), below 2^34.
            "imulq %%rdx, %[r2]\n\t"
            "addq %[r2], %[lo]\n\t"
            "adcq $0, %[r3]\n\t"
            "adcq $0, %[r4]\n\t"
            "adcq $0, %[r0]\n\t"
            // A carry past 2^256 leaves a value below 2^34: 2^255 - c,
            // as the limbs (-c, -1, -1, 2^63 - 1) under a mask, adds to it
            // without a further carry.
            "sbbq %[r2], %[r2]\n\t"
            "movq %[r2], %[hi]\n\t"
            "shrq $1, %[hi]\n\t"
            "movq 0(%[m]), %%rdx\n\t"
            "negq %%rdx\n\t"
            "andq %[r2], %%rdx\n\t"
            "addq %%rdx, %[lo]\n\t"
            "adcq %[r2], %[r3]\n\t"
            "adcq %[r2], %[r4]\n\t"
            "adcq %[hi], %[r0]\n\t"
            // p subtracted unless that borrows.
            GOST_SUBTRACT_M_UNLESS_BORROW("%[lo]", "%[r3]", "%[r4]", "%[r0]", "%%rdx", "%[hi]", "%[r1]", "%[r2]")
            : GOST_ADX_OPERANDS(a, b, t), [m] "r"(p), [out] "r"(out)
            : "rdx", "cc", "memory");
}

// Barrett's reduction as limbBarrett<kLimbs> does it: r = t mod p for
// 2^255 < p < 2^256 and muLow = floor(2^512 / p) - 2^256, t eight limbs.
// First the estimate q3 = (q1 * mu) >> 320 for q1 = t >> 192, of whose
// partial products q1[i] * muLow[j] only those with i + j >= 3 are taken
// (the same terms as there, so the same q3); mu's top limb, one, adds
// q1[i] at column i + 4. A row takes the q1 limb at byte Q1 of t: its
// PRODUCTS, then that limb itself at column C4, and both carries into the
// new column C5.
#define GOST_BARRETT_ROW(Q1, C4, C5, PRODUCTS) \
    "movq " #Q1 "(%[t]), %%rdx\n\t"                              \
    "xorl %k[" #C5 "], %k[" #C5 "]\n\t"                           \
    PRODUCTS                                                      \
    "adcxq %%rdx, %[" #C4 "]\n\t"                                 \
    "movl $0, %%edx\n\t"                                          \
    "adcxq %%rdx, %[" #C5 "]\n\t"                                 \
    "adoxq %%rdx, %[" #C5 "]\n\t"
#define GOST_BARRETT_TERM(J, LOW, HIGH) GOST_MULX_TERM(mu, J, LOW, HIGH)

inline void limbBarrettEstimateAdx(const GostLimb* t, const std::uint8_t* muLow, GostLimb* q3) {
    GostLimb c3, c4, c5, c6, c7, c8, lo, hi;
    __asm__ volatile(
        // Row 0: q1[0] * muLow[3] at columns 3 and 4, and q1[0] at 4.
        "movq 24(%[t]), %%rdx\n\t"
        "mulxq 24(%[mu]), %[c3], %[c4]\n\t"
        "xorl %k[c5], %k[c5]\n\t"
        "addq %%rdx, %[c4]\n\t"
        "adcq $0, %[c5]\n\t"
        GOST_BARRETT_ROW(32, c5, c6,
            GOST_BARRETT_TERM(16, c3, c4)
            GOST_BARRETT_TERM(24, c4, c5))
        GOST_BARRETT_ROW(40, c6, c7,
            GOST_BARRETT_TERM(8, c3, c4)
            GOST_BARRETT_TERM(16, c4, c5)
            GOST_BARRETT_TERM(24, c5, c6))
        GOST_BARRETT_ROW(48, c7, c8,
            GOST_BARRETT_TERM(0, c3, c4)
            GOST_BARRETT_TERM(8, c4, c5)
            GOST_BARRETT_TERM(16, c5, c6)
            GOST_BARRETT_TERM(24, c6, c7))
        // Column 3 is done with: its register takes column 9.
        GOST_BARRETT_ROW(56, c8, c3,
            GOST_BARRETT_TERM(0, c4, c5)
            GOST_BARRETT_TERM(8, c5, c6)
            GOST_BARRETT_TERM(16, c6, c7)
            GOST_BARRETT_TERM(24, c7, c8))
        "movq %[c5], 0(%[q3])\n\t"
        "movq %[c6], 8(%[q3])\n\t"
        "movq %[c7], 16(%[q3])\n\t"
        "movq %[c8], 24(%[q3])\n\t"
        "movq %[c3], 32(%[q3])\n\t"
        : [c3] "=&r"(c3), [c4] "=&r"(c4), [c5] "=&r"(c5), [c6] "=&r"(c6), [c7] "=&r"(c7),
          [c8] "=&r"(c8), [lo] "=&r"(lo), [hi] "=&r"(hi)
        : [t] "r"(t), [mu] "r"(muLow), [q3] "r"(q3)
        : "rdx", "cc", "memory");
}

#undef GOST_BARRETT_TERM
#undef GOST_BARRETT_ROW

// Then x = t - q3 * p over five limbs (modulo 2^320, in r0..r4), below
// 3p, and p subtracted twice unless that borrows; out receives the four
// low limbs. Each row's product with p's limb at column 4 counts only by
// its low limb.
#define GOST_BARRETT_SUB_TERM(J, LOW, HIGH) GOST_MULX_TERM(p, J, LOW, HIGH)
#define GOST_BARRETT_SUB_ROW(Q3, TOPJ, PRODUCTS) \
    "movq " #Q3 "(%[q3]), %%rdx\n\t"                   \
    "movq %%rdx, %[hi]\n\t"                            \
    "imulq " #TOPJ "(%[p]), %[hi]\n\t"                 \
    "addq %[hi], %[r4]\n\t"                            \
    "xorl %k[lo], %k[lo]\n\t"                          \
    PRODUCTS                                           \
    "movl $0, %%edx\n\t"                               \
    "adcxq %%rdx, %[r4]\n\t"
inline void limbBarrettSubtractAdx(const GostLimb* t, const GostLimb* q3, const std::uint8_t* p,
                                   std::uint8_t* out) {
    GostLimb r0, r1, r2, r3, r4, lo, hi;
    __asm__ volatile(
        // Row 0: q3[0] * p over columns 0 to 4.
        "movq 0(%[q3]), %%rdx\n\t"
        GOST_ROW_TIMES_RDX(p)
        GOST_BARRETT_SUB_ROW(8, 24,
            GOST_BARRETT_SUB_TERM(0, r1, r2)
            GOST_BARRETT_SUB_TERM(8, r2, r3)
            GOST_BARRETT_SUB_TERM(16, r3, r4))
        GOST_BARRETT_SUB_ROW(16, 16,
            GOST_BARRETT_SUB_TERM(0, r2, r3)
            GOST_BARRETT_SUB_TERM(8, r3, r4))
        GOST_BARRETT_SUB_ROW(24, 8,
            GOST_BARRETT_SUB_TERM(0, r3, r4))
        "movq 32(%[q3]), %%rdx\n\t"
        "imulq 0(%[p]), %%rdx\n\t"
        "addq %%rdx, %[r4]\n\t"
        // x = t - q3 p
        GOST_FIVE_LIMBS_FROM_T
        // The pointers to t and q3 serve as scratch from here.
        GOST_FIVE_LIMB_CORRECTION_WITH(t, q3)
        GOST_FIVE_LIMB_CORRECTION_WITH(t, q3)
        "movq %[r0], 0(%[out])\n\t"
        "movq %[r1], 8(%[out])\n\t"
        "movq %[r2], 16(%[out])\n\t"
        "movq %[r3], 24(%[out])\n\t"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
          [lo] "=&r"(lo), [hi] "=&r"(hi), [t] "+r"(t), [q3] "+r"(q3)
        : [p] "r"(p), [out] "r"(out)
        : "rdx", "cc", "memory");
}

#undef GOST_BARRETT_SUB_ROW
#undef GOST_BARRETT_SUB_TERM

// r = t mod p by Barrett's method, as limbBarrett<kLimbs>.
inline void limbBarrettAdx(const GostLimb* t, const std::uint8_t* p, const std::uint8_t* muLow,
                           std::uint8_t* out) {
    GostLimb q3[kLimbs + 1];
    limbBarrettEstimateAdx(t, muLow, q3);
    limbBarrettSubtractAdx(t, q3, p, out);
}

// The small-factor product of the CryptoPro-A set in one piece: t = f * b
// for a 32-bit f (the limbs above the fifth zero), then out = t mod m
// folded by 617 as limbFoldA<1> does (whose last fold never carries).
inline void limbModMulSmallAdxA(GostLimb f, const std::uint8_t* b, const std::uint8_t* m,
                                GostLimb* t, std::uint8_t* out) {
    GostLimb r0, r1, r2, r3, r4, lo;
    __asm__ volatile(
        "movq %[f], %%rdx\n\t"
        GOST_ROW_TIMES_RDX(b)
        GOST_STORE_SMALL_PRODUCT
        // The fifth limb, below 2^32, folded in.
        GOST_FOLD_TOP_617("%[r4]", "%[r0]", "%[r1]", "%[r2]", "%[r3]")
        // m subtracted unless that borrows.
        GOST_SUBTRACT_M_UNLESS_BORROW("%[r0]", "%[r1]", "%[r2]", "%[r3]", "%[lo]", "%[r4]", "%%rdx", "%[f]")
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
          [lo] "=&r"(lo), [f] "+r"(f)
        : [b] "r"(b), [t] "r"(t), [m] "r"(m), [out] "r"(out)
        : "rdx", "cc", "memory");
}

// The small-factor product of the other sets in one piece: t = f * b as
// above, then out = t mod p by Barrett's method as limbBarrett<1> does it:
// q1 = t >> 192 has two limbs, of whose partial products with muLow only
// t3 * muLow[3], t4 * muLow[2] and t4 * muLow[3] count, and mu's top limb
// adds t3 and t4 at columns 4 and 5. The estimate (column 5; t / p is
// below 2^33) times p comes off t over five limbs, then p at most once:
// for t below 2^288 the estimate before its rounding lies less than
// 2^-62 below t / p, so it is at most one below the quotient.
inline void limbModMulSmallAdxBarrett(GostLimb f, const std::uint8_t* b, const std::uint8_t* p,
                                      const std::uint8_t* muLow, GostLimb* t, std::uint8_t* out) {
    GostLimb r0, r1, r2, r3, r4, lo, hi;
    __asm__ volatile(
        GOST_ROW_TIMES_RDX(b)
        GOST_STORE_SMALL_PRODUCT
        // Columns 3, 4 and 5 in r0, r1 and r2.
        "movq %[r3], %%rdx\n\t"
        "mulxq 24(%[mu]), %[r0], %[r1]\n\t"
        "movq %[r4], %%rdx\n\t"
        "mulxq 16(%[mu]), %[lo], %[hi]\n\t"
        "xorl %k[r2], %k[r2]\n\t"
        "addq %[lo], %[r0]\n\t"
        "adcq %[hi], %[r1]\n\t"
        "adcq $0, %[r2]\n\t"
        "mulxq 24(%[mu]), %[lo], %[hi]\n\t"
        "addq %[lo], %[r1]\n\t"
        "adcq %[hi], %[r2]\n\t"
        "addq %[r3], %[r1]\n\t"
        "adcq $0, %[r2]\n\t"
        "addq %[r4], %[r2]\n\t"
        // x = q3 * p over five limbs in r0..r4, then t - x.
        "movq %[r2], %%rdx\n\t"
        GOST_ROW_TIMES_RDX(p)
        GOST_FIVE_LIMBS_FROM_T
        // The pointers to b and muLow serve as scratch from here.
        GOST_FIVE_LIMB_CORRECTION_WITH(b, mu)
        "movq %[r0], 0(%[out])\n\t"
        "movq %[r1], 8(%[out])\n\t"
        "movq %[r2], 16(%[out])\n\t"
        "movq %[r3], 24(%[out])\n\t"
        : [r0] "=&r"(r0), [r1] "=&r"(r1), [r2] "=&r"(r2), [r3] "=&r"(r3), [r4] "=&r"(r4),
          [lo] "=&r"(lo), [hi] "=&r"(hi), [f] "+d"(f), [b] "+r"(b), [mu] "+r"(muLow)
        : [t] "r"(t), [p] "r"(p), [out] "r"(out)
        : "cc", "memory");
}

// Montgomery's reduction: out = t * 2^-256 mod p for t (eight limbs)
// below p * 2^256 and n0 = -p^-1 mod 2^64. Each round adds the multiple of
// p that clears the lowest limb of a window of five, whose top limb is
// loaded as the round begins; the carries out of the window wait in cc for
// the next round's top limb. The value left, below 2p, loses p at most
// once.
#define GOST_REDC_ROUND(TOP, W0, W1, W2, W3, W4)  \
    "movq " #TOP "(%[t]), %[" #W4 "]\n\t"          \
    "movq %[" #W0 "], %%rdx\n\t"                   \
    "imulq %[n0], %%rdx\n\t"                       \
    "xorl %k[lo], %k[lo]\n\t"                      \
    GOST_MULX_TERM(p, 0, W0, W1)                   \
    GOST_MULX_TERM(p, 8, W1, W2)                   \
    GOST_MULX_TERM(p, 16, W2, W3)                  \
    GOST_MULX_TERM(p, 24, W3, W4)                  \
    "adcxq %[cc], %[" #W4 "]\n\t"                  \
    "movl $0, %k[cc]\n\t"                          \
    "movl $0, %%edx\n\t"                           \
    "adcxq %%rdx, %[cc]\n\t"                       \
    "adoxq %%rdx, %[cc]\n\t"

inline void limbMontgomeryReduceAdx(const GostLimb* t, const std::uint8_t* p, GostLimb n0,
                                    std::uint8_t* out) {
    GostLimb w0, w1, w2, w3, w4, cc, lo, hi;
    __asm__ volatile(
        "movq 0(%[t]), %[w0]\n\t"
        "movq 8(%[t]), %[w1]\n\t"
        "movq 16(%[t]), %[w2]\n\t"
        "movq 24(%[t]), %[w3]\n\t"
        "xorl %k[cc], %k[cc]\n\t"
        GOST_REDC_ROUND(32, w0, w1, w2, w3, w4)
        GOST_REDC_ROUND(40, w1, w2, w3, w4, w0)
        GOST_REDC_ROUND(48, w2, w3, w4, w0, w1)
        GOST_REDC_ROUND(56, w3, w4, w0, w1, w2)
        // The pointer to t serves as scratch from here.
        GOST_SUBTRACT_P5_UNLESS_BORROW("%[w4]", "%[w0]", "%[w1]", "%[w2]", "%[cc]", "%[lo]", "%[hi]",
                                       "%%rdx", "%[w3]", "%[t]")
        "movq %[w4], 0(%[out])\n\t"
        "movq %[w0], 8(%[out])\n\t"
        "movq %[w1], 16(%[out])\n\t"
        "movq %[w2], 24(%[out])\n\t"
        : [w0] "=&r"(w0), [w1] "=&r"(w1), [w2] "=&r"(w2), [w3] "=&r"(w3), [w4] "=&r"(w4),
          [cc] "=&r"(cc), [lo] "=&r"(lo), [hi] "=&r"(hi), [t] "+r"(t)
        : [p] "r"(p), [n0] "r"(n0), [out] "r"(out)
        : "rdx", "cc", "memory");
}

#undef GOST_REDC_ROUND

#undef GOST_FIVE_LIMBS_FROM_T
#undef GOST_SUBTRACT_M_UNLESS_BORROW
#undef GOST_FOLD_TOP_617
#undef GOST_FIVE_LIMB_CORRECTION_WITH
#undef GOST_SUBTRACT_P5_UNLESS_BORROW
#undef GOST_MULX_TERM
#undef GOST_ROW_TIMES_RDX
#undef GOST_STORE_SMALL_PRODUCT
#undef GOST_ADX_OPERANDS
#undef GOST_ADX_PRODUCT_ROWS
#undef GOST_ADX_ROW

#endif

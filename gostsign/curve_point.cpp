#include "curve_point.h"

#include "big_number.h"
#include "modular_inverse.h"
#include "work_area.h"

#include <cstring>
#include <initializer_list>

namespace {

// Small constant factors, as 4-byte numbers.
alignas(4) const std::uint8_t kTwo[4] = {2, 0, 0, 0};
alignas(4) const std::uint8_t kThree[4] = {3, 0, 0, 0};
alignas(4) const std::uint8_t kFour[4] = {4, 0, 0, 0};
alignas(4) const std::uint8_t kEight[4] = {8, 0, 0, 0};

std::uint8_t* p() { return gostWorkArea.p.magnitude; }

// Set while a scalar multiplication holds P, a and R in Montgomery form:
// the products are then Montgomery's. Sums, differences, multiples by the
// small factors and comparisons are the same in either form.
bool montgomeryForm = false;

std::uint8_t mul(const GostNumber& a, const GostNumber& b, GostNumber& out) {
    if (montgomeryForm) {
        return gostMontMul(a.magnitude, b.magnitude, p(), out.magnitude);
    }
    return bnModMul(a.magnitude, 32, b.magnitude, 32, p(), out.magnitude);
}

std::uint8_t mulSmall(const std::uint8_t* factor, const GostNumber& b, GostNumber& out) {
    return bnModMul(factor, 4, b.magnitude, 32, p(), out.magnitude);
}

std::uint8_t square(const GostNumber& a, GostNumber& out) {
    if (montgomeryForm) {
        return gostMontMul(a.magnitude, a.magnitude, p(), out.magnitude);
    }
    return bnModSquare(a.magnitude, p(), out.magnitude);
}

std::uint8_t sub(const GostNumber& a, const GostNumber& b, GostNumber& out) {
    return bnModSub(a.magnitude, b.magnitude, p(), out.magnitude);
}

bool equal(const GostNumber& a, const GostNumber& b) {
    return bnCompareWords(a.magnitude, 32, b.magnitude, 32) == 0;
}

// x - p into x if x is not below p (x below 2p), through the scratch
// cell, without a branch: Montgomery's product wants one of its operands
// below p, and the doubling squares its sum w, which may not be.
std::uint8_t bringBelowP(GostNumber& x, GostNumber& scratch) {
    std::uint8_t borrow = 0;
    const std::uint8_t status = bnSubWords(x.magnitude, 32, p(), &borrow, scratch.magnitude);
    const std::uint8_t keep = std::uint8_t(0 - borrow);
    for (int i = 0; i < 32; ++i) {
        x.magnitude[i] = std::uint8_t((x.magnitude[i] & keep) | (scratch.magnitude[i] & ~keep));
    }
    return status;
}

// Runs the steps in order and stops at the first non-zero status.
#define GOST_TRY(call)                          \
    do {                                        \
        const std::uint8_t status_ = (call);    \
        if (status_ != GOST_OK) return status_; \
    } while (0)

// 2P into out; P is read only before out is written, so out may be P.
// Products that do not depend on each other follow each other, so that the
// processor can overlap them.
std::uint8_t doubleInto(GostPoint& out) {
    GostWorkArea& wa = gostWorkArea;
    GostPoint& P = wa.P;
    if (bnIsZeroBytes(P.Y.magnitude, 32)) {
        return GOST_BAD_OPERAND;
    }
    GostNumber& zz = wa.cell[0];  // Z^2, then s^2
    GostNumber& xx = wa.cell[1];  // X^2, then (Ys)^2
    GostNumber& w = wa.cell[2];
    GostNumber& s = wa.cell[3];
    GostNumber& ys = wa.cell[4];
    GostNumber& b = wa.cell[5];
    GostNumber& h = wa.cell[6];
    GostNumber& t = wa.cell[7];
    GostNumber& t2 = wa.cell[8];
    GostNumber& s3 = wa.cell[9];
    GostNumber& hs = wa.cell[10];
    GostNumber& ys8 = wa.cell[11];
    GostNumber& ss = zz;
    GostNumber& ys2 = xx;

    // w = a*Z^2 + 3*X^2; only a carry past 256 bits is taken back below 2^256.
    GOST_TRY(square(P.Z, zz));
    GOST_TRY(square(P.X, xx));
    GOST_TRY(mul(P.Y, P.Z, s));
    GOST_TRY(mul(wa.a, zz, t));
    GOST_TRY(mulSmall(kThree, xx, t2));
    GOST_TRY(mul(P.Y, s, ys));
    std::uint8_t carry = 0;
    GOST_TRY(bnAddWords(t.magnitude, 32, t2.magnitude, &carry, w.magnitude));
    w.count = carry;
    if (carry) {
        std::uint8_t borrow = 0;
        GOST_TRY(bnSubWords(w.magnitude, 36, p(), &borrow, w.magnitude));
    }
    if (montgomeryForm) {
        GOST_TRY(bringBelowP(w, wa.cell[12]));  // it is squared below
    }
    GOST_TRY(mul(P.X, ys, b));  // B = X(Ys); the last read of P
    GOST_TRY(square(w, t));
    GOST_TRY(square(s, ss));
    GOST_TRY(square(ys, ys2));
    // h = w^2 - 8B
    GOST_TRY(mulSmall(kEight, b, t2));
    GOST_TRY(mul(s, ss, s3));
    GOST_TRY(sub(t, t2, h));
    GOST_TRY(mulSmall(kFour, b, t2));
    GOST_TRY(mul(h, s, hs));
    GOST_TRY(mulSmall(kEight, ys2, ys8));
    // Z' = 8s^3
    GOST_TRY(mulSmall(kEight, s3, out.Z));
    // Y' = w(4B - h) - 8(Ys)^2
    GOST_TRY(sub(t2, h, t));
    GOST_TRY(mul(w, t, t2));
    // X' = 2hs
    GOST_TRY(mulSmall(kTwo, hs, out.X));
    GOST_TRY(sub(t2, ys8, out.Y));
    return GOST_OK;
}

// R + P into out, where R may be the accumulator or the decoy; R is read
// only before out is written, so out may be R.
std::uint8_t addInto(const GostPoint& R, GostPoint& out) {
    GostWorkArea& wa = gostWorkArea;
    GostPoint& P = wa.P;
    GostNumber& c0 = wa.cell[0];
    GostNumber& c1 = wa.cell[1];
    GostNumber& c2 = wa.cell[2];
    GostNumber& c3 = wa.cell[3];
    GostNumber& u = wa.cell[4];
    GostNumber& v = wa.cell[5];
    GostNumber& w = wa.cell[6];
    GostNumber& uuw = wa.cell[7];
    GostNumber& vvv = wa.cell[8];
    GostNumber& vvc3 = wa.cell[9];
    GostNumber& vvvc1 = wa.cell[10];
    GostNumber& t = wa.cell[11];
    GostNumber& t2 = wa.cell[12];
    GostNumber& uu = c0;  // c0 and c2 are not read after u and v
    GostNumber& vv = c2;
    GostNumber& A = c0;   // nor u^2 after u^2 w

    GOST_TRY(mul(R.Y, P.Z, c0));
    GOST_TRY(mul(P.Y, R.Z, c1));
    GOST_TRY(mul(R.X, P.Z, c2));
    GOST_TRY(mul(P.X, R.Z, c3));
    if (equal(c2, c3)) {
        if (equal(c0, c1)) {
            return doubleInto(out);
        }
        return GOST_BAD_OPERAND;  // P = -R: the sum is the point at infinity
    }
    GOST_TRY(mul(P.Z, R.Z, w));  // the last read of R, so out may be R
    GOST_TRY(sub(c0, c1, u));
    GOST_TRY(sub(c2, c3, v));
    GOST_TRY(square(u, uu));
    GOST_TRY(square(v, vv));
    GOST_TRY(mul(uu, w, uuw));
    GOST_TRY(mul(vv, v, vvv));
    GOST_TRY(mul(vv, c3, vvc3));
    GOST_TRY(mul(vvv, c1, vvvc1));
    // Z3 = v^3 w
    GOST_TRY(mul(vvv, w, out.Z));
    // A = u^2 w - v^3 - 2 v^2 c3
    GOST_TRY(sub(uuw, vvv, t));
    GOST_TRY(mulSmall(kTwo, vvc3, t2));
    GOST_TRY(sub(t, t2, A));
    // X3 = vA; Y3 = u(v^2 c3 - A) - v^3 c1
    GOST_TRY(mul(v, A, out.X));
    GOST_TRY(sub(vvc3, A, t));
    GOST_TRY(mul(u, t, t2));
    GOST_TRY(sub(t2, vvvc1, out.Y));
    return GOST_OK;
}

// The decoy 3P: no multiple 2^i P met in the loop equals it or its
// negative, so additions to it take the ordinary path of the formulas.
std::uint8_t loadDecoy() {
    GostPoint& decoy = gostWorkArea.decoy;
    GOST_TRY(doubleInto(decoy));
    return addInto(decoy, decoy);
}

}  // namespace

std::uint8_t ecPointAdd(std::uint8_t dummy) {
    GostWorkArea& wa = gostWorkArea;
    return addInto(wa.R, dummy ? wa.scratch : wa.R);
}

std::uint8_t ecPointDouble(std::uint8_t target) {
    return doubleInto(target ? gostWorkArea.R : gostWorkArea.P);
}

namespace {

// The loop of the scalar multiplication; rWritten tells whether it wrote R.
// Every bit costs one addition, one copy of a point and one doubling, real
// or dummy, so the time does not tell the bits of k (nor how many low bits
// are zero). Dummy results go to the scratch point.
std::uint8_t scalarMultLoop(const std::uint8_t* k, bool& rWritten) {
    GostWorkArea& wa = gostWorkArea;
    GOST_TRY(loadDecoy());
    bool inUse = false;
    bool infinity = false;
    for (std::uint32_t i = 1; i <= 256; ++i) {
        const bool bit = bnTestBit(k, i) != 0;
        const bool first = bit && !inUse;
        if (!inUse) {
            addInto(wa.decoy, wa.scratch);
        } else if (bit) {
            const std::uint8_t status = ecPointAdd(0);
            if (status == GOST_BAD_OPERAND) {
                inUse = false;
                infinity = true;
            } else if (status == GOST_OK) {
                infinity = false;
            } else {
                return status;
            }
        } else {
            ecPointAdd(1);
        }
        // The first set bit copies P into the empty accumulator.
        (first ? wa.R : wa.scratch) = wa.P;
        inUse = inUse || first;
        rWritten = rWritten || first;
        GOST_TRY(ecPointDouble(0));
    }
    return infinity ? GOST_BAD_OPERAND : GOST_OK;
}

// Each cell of the list into Montgomery form, or out of it.
std::uint8_t convertCells(std::initializer_list<GostNumber*> cells, bool into) {
    for (GostNumber* cell : cells) {
        GostNumber plain = *cell;
        GOST_TRY(into ? gostToMontgomery(plain.magnitude, p(), cell->magnitude)
                      : gostFromMontgomery(plain.magnitude, p(), cell->magnitude));
    }
    return GOST_OK;
}

}  // namespace

// On a set whose p has no fold of its own, the loop runs in Montgomery form,
// where a product costs less: P and a go into it before, and P, a and R (if
// the loop wrote it) come back after, also when the loop fails, so every
// result is what the plain form gives.
std::uint8_t ecScalarMult(const std::uint8_t* k) {
    GostWorkArea& wa = gostWorkArea;
    bool rWritten = false;
    if (!gostMontgomeryPays(p())) {
        return scalarMultLoop(k, rWritten);
    }
    GOST_TRY(convertCells({&wa.P.X, &wa.P.Y, &wa.P.Z, &wa.a}, true));
    montgomeryForm = true;
    const std::uint8_t status = scalarMultLoop(k, rWritten);
    montgomeryForm = false;
    GOST_TRY(convertCells({&wa.P.X, &wa.P.Y, &wa.P.Z, &wa.a}, false));
    if (rWritten) {
        GOST_TRY(convertCells({&wa.R.X, &wa.R.Y, &wa.R.Z}, false));
    }
    return status;
}

std::uint8_t gostToAffine(std::uint8_t* zInverse, std::uint8_t* productScratch, std::uint32_t len,
                          std::uint8_t* xOut, std::uint8_t* yOut) {
    GostWorkArea& wa = gostWorkArea;
    if (len > sizeof(GostNumber)) {
        return GOST_BAD_OPERAND;
    }
    GOST_TRY(bnModInverse(wa.inverse, wa.R.Z.magnitude, len, len, zInverse));
    GOST_TRY(bnMulWords(zInverse, len, wa.R.X.magnitude, len, productScratch));
    GOST_TRY(bnMod(productScratch, 2 * len, p(), len, xOut));
    GOST_TRY(bnMulWords(zInverse, len, wa.R.Y.magnitude, len, productScratch));
    GOST_TRY(bnMod(productScratch, 2 * len, p(), len, yOut));
    return GOST_OK;
}

std::uint8_t gostScalarMultAffine(const std::uint8_t* k) {
    GostWorkArea& wa = gostWorkArea;
    GOST_TRY(ecScalarMult(k));
    GOST_TRY(gostToAffine(wa.zInverse.magnitude, bytesOf(wa.product), 32, wa.affineX.magnitude,
                          wa.affineY.magnitude));
    std::memcpy(wa.R.X.magnitude, wa.affineX.magnitude, 32);
    std::memcpy(wa.R.Y.magnitude, wa.affineY.magnitude, 32);
    std::memset(wa.R.Z.magnitude, 0, 32);
    return GOST_OK;
}

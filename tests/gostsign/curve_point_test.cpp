// Point arithmetic on the four curves, checked against OpenSSL's EC code
// (the tests' independent GOST reference).

#include "curve_point.h"
#include "signer.h"
#include "work_area.h"
#include "gost_reference.h"
#include "reference_numbers.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace gosttest;

namespace {

// Pairs a curve's OID, which looks up the reference constants through qxtest::gostCurve and
// OpenSSL, with the one-letter set name that gostPrepareSet takes; both fields of a case must name
// the same curve.
struct SetCase {
    const char* oid;
    std::uint8_t letter;
};

// Each instance is named by its set letter alone, such as T or A, so a failure shows which curve
// it came from.
std::string name(const ::testing::TestParamInfo<SetCase>& info) {
    return std::string(1, static_cast<char>(info.param.letter));
}

class CurvePointTest : public ::testing::TestWithParam<SetCase> {
protected:
    // Every test works on the shared gostWorkArea loaded for this set, and TearDown clears it so
    // no point or scratch value from one instance leaks into the next.
    void SetUp() override { ASSERT_EQ(gostPrepareSet(GetParam().letter), 0); }
    void TearDown() override { gostClearWorkArea(); }

    const qxtest::GostCurve& curve() const { return qxtest::gostCurve(GetParam().oid); }

    // k*P by the signer, as big-endian X || Y.
    qxtest::Bytes multiply(const Num& k) {
        EXPECT_EQ(gostLoadBasePoint(), 0);
        EXPECT_EQ(gostScalarMultAffine(k.bytes()), 0) << hexOf(k);
        EXPECT_TRUE(bnIsZeroBytes(gostWorkArea.R.Z.magnitude, 32));
        // The work area keeps each 32-byte coordinate least significant byte first, so each one is
        // reversed to big-endian before Y is appended to X, giving the layout that reference() is
        // compared against.
        qxtest::Bytes xy(gostWorkArea.R.X.magnitude, gostWorkArea.R.X.magnitude + 32);
        qxtest::Bytes y(gostWorkArea.R.Y.magnitude, gostWorkArea.R.Y.magnitude + 32);
        xy = qxtest::reversed(xy);
        y = qxtest::reversed(y);
        xy.insert(xy.end(), y.begin(), y.end());
        return xy;
    }

    // The same by OpenSSL.
    qxtest::Bytes reference(const Num& k) {
        // OpenSSL takes the private scalar big-endian, so the 32 little-endian bytes of the 8-word
        // Num are reversed first.
        return qxtest::gostPublicKey(GetParam().oid, qxtest::reversed(qxtest::Bytes(k.bytes(), k.bytes() + 32)));
    }
};

TEST_P(CurvePointTest, ScalarMultiplesAgreeWithOpenSsl) {
    const Bn q = bnHex(curve().q);
    Bn qMinusOne(BN_dup(q.get()));
    BN_sub_word(qMinusOne.get(), 1);

    // 1, 2 and q - 1 are the edge scalars; the eight random ones are full-width uniform words
    // reduced mod q, and a zero is skipped because 0*P has no affine form.
    std::vector<Num> scalars = {Num{1, 0, 0, 0, 0, 0, 0, 0}, Num{2, 0, 0, 0, 0, 0, 0, 0},
                                toNum(qMinusOne.get(), 8)};
    // A fixed seed keeps the scalars, and so any failure, reproducible.
    WordSource source(7);
    BnCtx ctx(BN_CTX_new());
    for (int i = 0; i < 8; ++i) {
        Bn k(BN_new());
        BN_nnmod(k.get(), toBn(source.number(8, false)).get(), q.get(), ctx.get());
        if (!BN_is_zero(k.get())) scalars.push_back(toNum(k.get(), 8));
    }
    for (const Num& k : scalars) {
        EXPECT_EQ(qxtest::toHex(multiply(k)), qxtest::toHex(reference(k))) << "k = " << hexOf(k);
    }
}

TEST_P(CurvePointTest, ScalarMultiplicationIsThePointRoutinesStepByStep) {
    // The same projective R and P, bit for bit, and a as it was, also where
    // the scalar multiplication works in another form inside: the steps are
    // retraced here with the public point routines.
    GostWorkArea& wa = gostWorkArea;
    const Num k{0x12345, 0, 0xFFFFFFFF, 0, 0, 7, 0, 0x1234};
    // Snapshot of a, so the test can check that the multiplication leaves it as it was.
    const GostNumber a = wa.a;

    ASSERT_EQ(gostLoadBasePoint(), 0);
    ASSERT_EQ(ecScalarMult(k.bytes()), 0);
    const GostPoint r = wa.R, p = wa.P;
    EXPECT_EQ(std::memcmp(&wa.a, &a, sizeof a), 0);

    ASSERT_EQ(gostLoadBasePoint(), 0);
    bool inUse = false;
    // Right-to-left double-and-add: P is doubled on every step, so on step i it holds 2^(i-1)
    // times the base point, and a set bit i adds it into R; the first set bit copies P into R,
    // since R holds no value yet.
    for (std::uint32_t i = 1; i <= 256; ++i) {
        if (bnTestBit(k.bytes(), i) && inUse) {
            ASSERT_EQ(ecPointAdd(0), 0);
        } else if (bnTestBit(k.bytes(), i)) {
            wa.R = wa.P;
            inUse = true;
        }
        ASSERT_EQ(ecPointDouble(0), 0);
    }
    // memcmp over the whole struct demands the same projective representation, Z included, not
    // just the same affine point.
    EXPECT_EQ(std::memcmp(&wa.R, &r, sizeof r), 0);
    EXPECT_EQ(std::memcmp(&wa.P, &p, sizeof p), 0);
}

TEST_P(CurvePointTest, OneAndMinusOne) {
    // 1*P is the base point; (q - 1)*P is its negative: y becomes p - y.
    const std::string x = curve().x, y = curve().y;
    Bn minusY(BN_new());
    BN_sub(minusY.get(), bnHex(curve().p).get(), bnHex(y).get());
    const Num negY = toNum(minusY.get(), 8);
    Bn qMinusOne = bnHex(curve().q);
    BN_sub_word(qMinusOne.get(), 1);

    // Compared as strings, so curve().x and curve().y must be in the same hex form that toHex
    // produces.
    EXPECT_EQ(qxtest::toHex(multiply(Num{1, 0, 0, 0, 0, 0, 0, 0})), x + y);
    EXPECT_EQ(qxtest::toHex(multiply(toNum(qMinusOne.get(), 8))),
              x + qxtest::toHex(qxtest::reversed(qxtest::Bytes(negY.bytes(), negY.bytes() + 32))));
}

TEST_P(CurvePointTest, DummyAdditionChangesNeitherOperand) {
    GostWorkArea& wa = gostWorkArea;
    ASSERT_EQ(gostLoadBasePoint(), 0);
    // Checked both with R equal to P, the doubling case, and with R = 2P, a distinct point.
    for (bool samePoint : {true, false}) {
        wa.R = wa.P;
        if (!samePoint) {
            ASSERT_EQ(ecPointDouble(1), 0);  // R = 2P
        }
        const GostPoint p = wa.P, r = wa.R;
        // Scratch is zeroed first, so a non-zero Z afterwards proves the dummy addition did its
        // computation.
        std::memset(&wa.scratch, 0, sizeof wa.scratch);
        EXPECT_EQ(ecPointAdd(1), 0);
        EXPECT_EQ(std::memcmp(&wa.P, &p, sizeof p), 0) << samePoint;
        EXPECT_EQ(std::memcmp(&wa.R, &r, sizeof r), 0) << samePoint;
        EXPECT_FALSE(bnIsZeroBytes(wa.scratch.Z.magnitude, 32)) << samePoint;
    }
}

TEST_P(CurvePointTest, PointAtInfinityIsRefused) {
    GostWorkArea& wa = gostWorkArea;
    const Bn p = bnHex(curve().p);
    ASSERT_EQ(gostLoadBasePoint(), 0);

    // R = -P: the sum is the point at infinity; R stays as it was.
    wa.R = wa.P;
    Bn minusY(BN_new());
    // toBn reads the magnitude little-endian, and p - Y is the negated y coordinate, while X is
    // kept.
    BN_sub(minusY.get(), p.get(), toBn(wa.P.Y.magnitude, 32).get());
    const Num negY = toNum(minusY.get(), 8);
    std::memcpy(wa.R.Y.magnitude, negY.bytes(), 32);
    const GostPoint r = wa.R;
    EXPECT_EQ(ecPointAdd(0), 2);
    EXPECT_EQ(std::memcmp(&wa.R, &r, sizeof r), 0);

    // Doubling a point with Y = 0 writes nothing.
    std::memset(wa.P.Y.magnitude, 0, 32);
    const GostPoint before = wa.P;
    EXPECT_EQ(ecPointDouble(0), 2);
    EXPECT_EQ(std::memcmp(&wa.P, &before, sizeof before), 0);
}

TEST_P(CurvePointTest, ZeroScalarHasNoAffineForm) {
    ASSERT_EQ(gostLoadBasePoint(), 0);
    const Num zero(8);
    EXPECT_EQ(gostScalarMultAffine(zero.bytes()), 17);
}

TEST_P(CurvePointTest, AffineConversionRefusesWideLengths) {
    GostWorkArea& wa = gostWorkArea;
    // Only the length is under test; the other arguments are just valid work-area cells.
    EXPECT_EQ(gostToAffine(wa.zInverse.magnitude, bytesOf(wa.product), 37, wa.affineX.magnitude,
                           wa.affineY.magnitude),
              2);
}

// Every test runs once for each of the four parameter sets.
INSTANTIATE_TEST_SUITE_P(EverySet, CurvePointTest,
                         ::testing::Values(SetCase{qxtest::gostTestParamSet, 'T'},
                                           SetCase{qxtest::gostCryptoProA, 'A'},
                                           SetCase{qxtest::gostCryptoProB, 'B'},
                                           SetCase{qxtest::gostCryptoProC, 'C'}),
                         name);

} // namespace

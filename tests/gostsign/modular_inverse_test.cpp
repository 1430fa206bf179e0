// The byte routines, the signed subtraction, the binary extended gcd and the
// modular inverse, checked against OpenSSL's BN code.

#include "modular_inverse.h"
#include "work_area.h"
#include "gost_reference.h"
#include "reference_numbers.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace gosttest;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes are listed least significant first, the order that the byte routines read.
Bytes le(std::initializer_list<std::uint8_t> b) { return Bytes(b); }

// Each byte is 0xFF or 0x00 with a chance of one in four each, and uniform otherwise, so long
// carry and borrow chains across bytes are common.
Bytes randomBytes(std::mt19937_64& engine, std::size_t len) {
    Bytes b(len);
    for (auto& x : b) {
        const unsigned pick = engine() % 4;
        x = pick == 0 ? 0xFF : pick == 1 ? 0x00 : static_cast<std::uint8_t>(engine());
    }
    return b;
}

// Hex without leading zeros, so it compares directly with hexOf of a BIGNUM.
std::string hexOfBytes(const Bytes& b) { return hexOf(b.data(), b.size()); }

TEST(BnByteRoutines, AddSubtractAndCompareAtAnyLength) {
    std::mt19937_64 engine(5);
    BnCtx ctx(BN_CTX_new());
    for (std::size_t len : {1, 3, 7, 8, 9, 15, 16, 17, 32, 36, 40}) {
        // 2^(8*len) reduces OpenSSL's exact result to the len bytes that the routine writes, so a
        // wrapped sum or difference can be compared.
        const Bn modulus = [&] {
            Bn m(BN_new());
            BN_set_bit(m.get(), static_cast<int>(8 * len));
            return m;
        }();
        for (int round = 0; round < 200; ++round) {
            const Bytes a = randomBytes(engine, len);
            const Bytes b = randomBytes(engine, len);
            const Bn A = toBn(a.data(), len), B = toBn(b.data(), len);
            Bytes out(len);
            // Preset to 9, so a routine that never writes the flag fails the check.
            std::uint8_t flag = 9;

            ASSERT_EQ(bnAddBytes(a.data(), static_cast<std::uint32_t>(len), b.data(), &flag, out.data()), 0);
            Bn sum(BN_new());
            BN_add(sum.get(), A.get(), B.get());
            // The carry flag is the bit just above the top byte; for len 1, 0xFF + 0x01 = 0x100
            // gives out 00 and flag 1.
            EXPECT_EQ(flag, BN_is_bit_set(sum.get(), static_cast<int>(8 * len)) ? 1 : 0);
            BN_nnmod(sum.get(), sum.get(), modulus.get(), ctx.get());
            ASSERT_EQ(hexOfBytes(out), hexOf(sum.get())) << len;

            ASSERT_EQ(bnSubBytes(a.data(), static_cast<std::uint32_t>(len), b.data(), &flag, out.data()), 0);
            Bn diff(BN_new());
            BN_sub(diff.get(), A.get(), B.get());
            // The borrow flag is set exactly when a < b, and out holds the wrapped difference; for
            // len 1, 0x00 - 0x01 gives out 0xFF and flag 1.
            EXPECT_EQ(flag, BN_is_negative(diff.get()) ? 1 : 0);
            BN_nnmod(diff.get(), diff.get(), modulus.get(), ctx.get());
            ASSERT_EQ(hexOfBytes(out), hexOf(diff.get())) << len;

            // Compared at unequal lengths: the shorter view of b drops its top bytes.
            const std::size_t shorter = len / 2 + 1;
            const int expected = BN_cmp(A.get(), toBn(b.data(), shorter).get());
            // bnCompareBytes answers 0 for equal, 1 when a is greater and 2 when a is smaller,
            // hence the mapping from BN_cmp's sign.
            EXPECT_EQ(bnCompareBytes(a.data(), static_cast<std::uint32_t>(len), b.data(),
                                     static_cast<std::uint32_t>(shorter)),
                      expected == 0 ? 0 : expected > 0 ? 1 : 2);
        }
    }
}

TEST(BnCompareBytes, ZeroLengthsAndPaddedZeros) {
    const Bytes a = le({5, 0, 0, 0});
    const Bytes b = le({5});
    // Zero-length operands compare equal, and high zero bytes beyond the shorter length do not
    // count: 5,0,0,0 against 5 is equal, while 0x0100 against 0xFF is greater.
    EXPECT_EQ(bnCompareBytes(a.data(), 0, b.data(), 0), 0);
    EXPECT_EQ(bnCompareBytes(a.data(), 4, b.data(), 1), 0);
    EXPECT_EQ(bnCompareBytes(le({0, 1}).data(), 2, le({0xFF}).data(), 1), 1);
}

TEST(BnMulBytes, WritesFourMoreBytes) {
    const Bytes g = le({0xFF, 0xFF, 0xFF, 0xFF});
    const Bytes b = le({0xFF, 0xFF, 0xFF});
    // Prefilled with 0xAA, so every byte of the len + 4 bytes of output must be written.
    Bytes out(7, 0xAA);
    ASSERT_EQ(bnMulBytes(g.data(), b.data(), 3, out.data()), 0);
    // (2^32 - 1)(2^24 - 1)
    EXPECT_EQ(hexOfBytes(out), "FFFFFEFF000001");
}

// Each case computes a - b on sign and magnitude. Sign 1 means non-negative and 0 negative.
// Magnitudes are subtracted when the signs match and added when they differ, and a zero result
// carries sign 1.
TEST(BnSignedAddSub, FourSignCases) {
    struct Case {
        const char* what;
        std::uint8_t a, signA, b, signB;
        std::uint8_t expected, expectedSign;
    };
    const Case cases[] = {
        {"(+5) - (+5)", 5, 1, 5, 1, 0, 1},
        {"(-3) - (+4)", 3, 0, 4, 1, 7, 0},
        {"(+3) - (+4)", 3, 1, 4, 1, 1, 0},
        {"(-3) - (-4)", 3, 0, 4, 0, 1, 1},
        {"(+3) - (-4)", 3, 1, 4, 0, 7, 1},
        {"(+4) - (+3)", 4, 1, 3, 1, 1, 1},
        {"(-4) - (-3)", 4, 0, 3, 0, 1, 0},
        {"(-4) - (-4)", 4, 0, 4, 0, 0, 1},
    };
    for (const auto& c : cases) {
        const Bytes a = le({c.a, 0, 0, 0});
        const Bytes b = le({c.b, 0, 0, 0});
        Bytes out(4, 0);
        std::uint8_t sign = 9, carry = 9;
        ASSERT_EQ(bnSignedAddSub(a.data(), 4, c.signA, b.data(), 4, c.signB, &sign, &carry, out.data()), 0);
        EXPECT_EQ(out, le({c.expected, 0, 0, 0})) << c.what;
        EXPECT_EQ(sign, c.expectedSign) << c.what;
        EXPECT_EQ(carry, 0) << c.what;
    }
    // A sum of magnitudes reports its carry out.
    const Bytes ff = le({0xFF});
    const Bytes one = le({0x01});
    Bytes out(1);
    std::uint8_t sign = 9, carry = 9;
    // (+255) - (-1) adds the magnitudes: 256 wraps to 0 in one byte, the carry out is 1 and the
    // sign stays positive.
    bnSignedAddSub(ff.data(), 1, 1, one.data(), 1, 0, &sign, &carry, out.data());
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(carry, 1);
    EXPECT_EQ(sign, 1);
}

// A scratch region big enough for the wide slot layout.
struct Scratch {
    // Zero-initialised and 4-byte aligned, like Num's bytes. Each case makes its own, so nothing
    // carries over between calls.
    alignas(4) std::uint8_t bytes[13 * 260] = {};
};

TEST(BnExtendedEuclid, WorkedExamples) {
    struct Case {
        std::uint8_t x, y;
        std::uint8_t c, cSign, d, dSign;
    };
    // 2*12 - 1*18 = 6 and 3*18 - 4*12 = 6.
    const Case cases[] = {{12, 18, 2, 1, 1, 0}, {18, 12, 3, 1, 4, 0}};
    for (const auto& e : cases) {
        Scratch scratch;
        const Bytes x = le({e.x, 0, 0, 0});
        const Bytes y = le({e.y, 0, 0, 0});
        Bytes c(8), d(8), gcd(8);
        std::uint8_t cSign = 9, dSign = 9;
        ASSERT_EQ(bnExtendedEuclid(scratch.bytes, 4, x.data(), 4, y.data(), 4, c.data(), &cSign, d.data(),
                                   &dSign, gcd.data()),
                  0);
        EXPECT_EQ(gcd, Bytes({6, 0, 0, 0, 0, 0, 0, 0})) << int(e.x) << "," << int(e.y);
        EXPECT_EQ(c, Bytes({e.c, 0, 0, 0, 0, 0, 0, 0})) << int(e.x) << "," << int(e.y);
        EXPECT_EQ(cSign, e.cSign);
        EXPECT_EQ(d, Bytes({e.d, 0, 0, 0, 0, 0, 0, 0})) << int(e.x) << "," << int(e.y);
        EXPECT_EQ(dSign, e.dSign);
    }
}

TEST(BnExtendedEuclid, ZeroYIsRefused) {
    Scratch scratch;
    const Bytes zero(4, 0);
    const Bytes six = le({6, 0, 0, 0});
    Bytes c(8), d(8), gcd(8);
    std::uint8_t cSign, dSign;
    // A zero y is refused with 2, whether x is non-zero or also zero.
    EXPECT_EQ(bnExtendedEuclid(scratch.bytes, 4, six.data(), 4, zero.data(), 4, c.data(), &cSign, d.data(),
                               &dSign, gcd.data()),
              2);
    EXPECT_EQ(bnExtendedEuclid(scratch.bytes, 4, zero.data(), 4, zero.data(), 4, c.data(), &cSign, d.data(),
                               &dSign, gcd.data()),
              2);
}

struct PrimeCase {
    const char* oid;
    std::uint8_t letter;
};

// Each prime is inverted twice: with its set current (Fermat's little
// theorem) and with another set current (the binary extended gcd).
class BnModInverseTest : public ::testing::TestWithParam<PrimeCase> {
protected:
    // The test switches gostCurrentSet to pick the inverse path, so the set is saved here and
    // restored in TearDown. The prime is written into the work area's p cell, which the inverse
    // reduces against.
    void SetUp() override {
        saved_ = gostCurrentSet;
        gostClearWorkArea();
        p_ = numHex(qxtest::gostCurve(GetParam().oid).p, 8);
        std::memcpy(gostWorkArea.p.magnitude, p_.bytes(), 32);
    }
    void TearDown() override {
        gostClearWorkArea();
        gostCurrentSet = saved_;
    }

    static constexpr bool kPaths[] = {true, false};

    // The inverse through the signer's own scratch cells, by the path asked.
    std::uint8_t invert(const Num& value, Num& out, bool fermat) {
        // For the gcd path, the current set is swapped to one that always differs from the
        // parameter: 'C' when the parameter is 'A', 'A' otherwise.
        gostCurrentSet = fermat ? GetParam().letter : GetParam().letter == 'A' ? 'C' : 'A';
        return bnModInverse(gostWorkArea.inverse, value.bytes(), value.len(), 32, out.bytes());
    }

    Num p_;
    std::uint8_t saved_ = 'A';
};

TEST_P(BnModInverseTest, RandomValuesTimesTheirInverseGiveOne) {
    WordSource source(6);
    BnCtx ctx(BN_CTX_new());
    const Bn p = toBn(p_);
    for (int round = 0; round < 200; ++round) {
        Bn value(BN_new());
        // Even rounds use structured words and odd rounds uniform ones, and the value is reduced
        // below p; zero has no inverse and is skipped.
        BN_nnmod(value.get(), toBn(source.number(8, round % 2 == 0)).get(), p.get(), ctx.get());
        if (BN_is_zero(value.get())) continue;
        for (bool fermat : kPaths) {
            Num out(8);
            ASSERT_EQ(invert(toNum(value.get(), 8), out, fermat), 0);
            Bn product(BN_new());
            BN_mod_mul(product.get(), value.get(), toBn(out).get(), p.get(), ctx.get());
            ASSERT_TRUE(BN_is_one(product.get())) << hexOf(value.get()) << " fermat " << fermat;
            // The inverse must also be fully reduced, below p, not just congruent.
            ASSERT_LT(BN_cmp(toBn(out).get(), p.get()), 0);
        }
    }
}

TEST_P(BnModInverseTest, EdgeValues) {
    BnCtx ctx(BN_CTX_new());
    const Bn p = toBn(p_);
    const Num one{1, 0, 0, 0, 0, 0, 0, 0};
    Num pMinusOne = p_;
    // p is an odd prime, so its low word is at least 1 and subtracting 1 there never borrows; p -
    // 1 is -1 mod p and is its own inverse.
    pMinusOne.words[0] -= 1;
    Num pPlusOne = p_;
    pPlusOne.words[0] += 1;
    // 2^256 - 1 lies above every p, so this checks that the value is reduced before inversion;
    // BN_mod_inverse gives the expected result.
    const Num top = numHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 8);
    Bn topInverse(BN_mod_inverse(nullptr, toBn(top).get(), p.get(), ctx.get()));
    for (bool fermat : kPaths) {
        Num out(8);
        ASSERT_EQ(invert(one, out, fermat), 0);
        EXPECT_EQ(hexOf(out), "1") << fermat;
        ASSERT_EQ(invert(pMinusOne, out, fermat), 0);
        EXPECT_EQ(out.words, pMinusOne.words) << fermat;
        // Above p: value mod p is inverted.
        ASSERT_EQ(invert(pPlusOne, out, fermat), 0);
        EXPECT_EQ(hexOf(out), "1") << fermat;
        ASSERT_EQ(invert(top, out, fermat), 0);
        EXPECT_EQ(hexOf(out), hexOf(topInverse.get())) << fermat;

        // Zero: no inverse, out untouched. p itself: no inverse, out zeroed.
        std::fill(out.words.begin(), out.words.end(), 0x5A5A5A5A);
        EXPECT_EQ(invert(Num(8), out, fermat), 17);
        EXPECT_EQ(out.words, std::vector<std::uint32_t>(8, 0x5A5A5A5A)) << fermat;
        EXPECT_EQ(invert(p_, out, fermat), 17);
        EXPECT_EQ(out.words, std::vector<std::uint32_t>(8, 0)) << fermat;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPrime, BnModInverseTest,
                         ::testing::Values(PrimeCase{qxtest::gostTestParamSet, 'T'},
                                           PrimeCase{qxtest::gostCryptoProA, 'A'},
                                           PrimeCase{qxtest::gostCryptoProB, 'B'},
                                           PrimeCase{qxtest::gostCryptoProC, 'C'}),
                         [](const ::testing::TestParamInfo<PrimeCase>& info) {
                             // Same naming as the curve tests: one instance per set letter.
                             return std::string(1, static_cast<char>(info.param.letter));
                         });

} // namespace

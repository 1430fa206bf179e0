// Word arithmetic, long division and the modular routines, checked against
// OpenSSL's BN code.

#include "big_number.h"
#include "gost_reference.h"
#include "reference_numbers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

using namespace gosttest;

namespace {

// Set A's modulus, which equals 2^256 - 0x269 (0xFD97 + 0x269 carries out to 2^256), so 2^256
// reduces to 0x269 under it, the "269" that the first fold case below expects.
const char* const kPrimeA = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97";

// A parameter set as the loops below use it: a label for failure messages, the OID that gostCurve
// looks its p up by, and the letter that CurrentSet writes into gostCurrentSet.
struct PrimeCase {
    const char* name;
    const char* oid;
    std::uint8_t letter;
};

// Each loop over this table runs a routine once per set, under that set's letter and with that
// set's p.
const PrimeCase kPrimes[] = {
    {"test", qxtest::gostTestParamSet, 'T'},
    {"A", qxtest::gostCryptoProA, 'A'},
    {"B", qxtest::gostCryptoProB, 'B'},
    {"C", qxtest::gostCryptoProC, 'C'},
};

// Selects the reduction that bnModMul and bnModSquare use.
class CurrentSet {
public:
    // gostCurrentSet is global state that the modular routines read, so the letter is saved here
    // and put back by the destructor; a test that fails or returns early still leaves the next
    // test the value it found.
    explicit CurrentSet(std::uint8_t letter) : saved_(gostCurrentSet) { gostCurrentSet = letter; }
    ~CurrentSet() { gostCurrentSet = saved_; }

private:
    // The letter in force before this object, restored on destruction.
    std::uint8_t saved_;
};

// The expected status is 0 for equal values, 1 when a is larger and 2 when b is larger, as the
// cases below show.
struct CompareCase {
    const char* what;
    Num a;
    Num b;
    std::uint8_t expected;
};

// Lengths differ on purpose: zero top words must not count, so {0, 0, 0} equals {0}, and an empty
// number equals another empty one.
TEST(BnCompareWords, ComparesSignificantWordsWhateverTheLengths) {
    const CompareCase cases[] = {
        {"zeros of different lengths", Num{0, 0, 0}, Num{0}, 0},
        {"2^32 in two words against 2^32 - 1 in one", Num{0, 1}, Num{0xFFFFFFFF}, 1},
        {"2^32 - 1 in one word against 2^32 in two", Num{0xFFFFFFFF}, Num{0, 1}, 2},
        {"equal values, padded with zero words", Num{5, 7, 0, 0}, Num{5, 7}, 0},
        {"top words decide", Num{0xFFFFFFFF, 1}, Num{0, 2}, 2},
        {"first difference from the top", Num{2, 9, 9}, Num{1, 9, 9}, 1},
        {"both lengths zero", Num{}, Num{}, 0},
    };
    for (const auto& c : cases) {
        // len() is a length in bytes, not words, as every word routine here takes it; three words
        // are passed as 12 elsewhere.
        EXPECT_EQ(bnCompareWords(c.a.bytes(), c.a.len(), c.b.bytes(), c.b.len()), c.expected) << c.what;
    }
}

// Operands that are not 4-byte aligned make each word routine return status 2 before doing any
// arithmetic; the 80-byte zeroed buffer covers every offset used, including odd + 40 plus eight
// bytes.
TEST(BnWordRoutines, RejectMisalignedOperands) {
    alignas(4) std::uint8_t buffer[80] = {};
    std::uint8_t* aligned = buffer;
    std::uint8_t* odd = buffer + 1;
    std::uint8_t flag = 0;
    // Each call puts the misaligned pointer in a different position (first operand, output, second
    // operand, the one input, the modulus), so each routine's check on that position is reached.
    EXPECT_EQ(bnAddWords(odd, 8, aligned, &flag, aligned + 40), 2);
    EXPECT_EQ(bnSubWords(aligned, 8, aligned, &flag, odd + 40), 2);
    EXPECT_EQ(bnMulWords(aligned, 8, odd, 8, aligned + 40), 2);
    EXPECT_EQ(bnSquare(odd), 2);
    EXPECT_EQ(bnMod(aligned, 8, odd, 8, aligned + 40), 2);
    // The comparison tests only its second operand, with a status of its own.
    EXPECT_EQ(bnCompareWords(aligned, 8, odd, 8), 3);
    // A misaligned first operand passes unchecked, and both operands are zero bytes, so the result
    // is the equality status 0.
    EXPECT_EQ(bnCompareWords(odd, 8, aligned, 8), 0);
    // Here the misaligned pointer is the modulus, with an aligned output.
    EXPECT_EQ(gostReduceA(odd, aligned), 2);
}

TEST(BnModMulAndSquare, ClearTheOutputBeforeAnyTest) {
    // The long-division sets see a zero modulus; set A's fold never does.
    CurrentSet set('T');
    // Layout: the operand at offset 0 holds 3, the misaligned pointer sits at 33, and the 32 bytes
    // from 64 stay zero to serve as the modulus.
    alignas(4) std::uint8_t buffer[100] = {};
    std::uint8_t* operand = buffer;
    std::uint8_t* odd = buffer + 33;
    std::uint8_t* zeroModulus = buffer + 64;
    buffer[0] = 3;
    // The output is filled with 0xAA before each case, so a zero output proves the routine cleared
    // it even on the failing path.
    alignas(4) std::uint8_t out[32];
    struct Case {
        const char* what;
        std::function<std::uint8_t()> call;
        std::uint8_t status;
    };
    // Status 15 marks a zero modulus and 2 a misaligned operand, matching the statuses bnModWords
    // and bnMod return.
    const Case cases[] = {
        {"product, misaligned operand", [&] { return bnModMul(odd, 32, operand, 32, operand, out); }, 2},
        {"product, zero modulus", [&] { return bnModMul(operand, 32, operand, 32, zeroModulus, out); }, 15},
        {"square, misaligned modulus", [&] { return bnModSquare(operand, odd, out); }, 2},
        {"square, zero modulus", [&] { return bnModSquare(operand, zeroModulus, out); }, 15},
    };
    for (const auto& c : cases) {
        // Refilled every case, so one case's clearing cannot hide another's.
        std::memset(out, 0xAA, sizeof out);
        EXPECT_EQ(c.call(), c.status) << c.what;
        EXPECT_TRUE(bnIsZeroBytes(out, 32)) << c.what;
    }
}

// The flag starts at 9, not 0 or 1, so each call must write it rather than leave or OR it.
TEST(BnAddSubWords, CarryAndBorrowRunThroughEveryWord) {
    const Num ones{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    const Num one{1, 0, 0};
    Num out(3);
    std::uint8_t flag = 9;
    // All ones plus one carries through all three words: the sum wraps to zero and the carry flag
    // is 1.
    ASSERT_EQ(bnAddWords(ones.bytes(), 12, one.bytes(), &flag, out.bytes()), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(out.words, (std::vector<std::uint32_t>{0, 0, 0}));
    // 0 minus 1 borrows through every word back to all ones with borrow 1; out is both input and
    // output here, so the routine must tolerate writing over its first operand.
    ASSERT_EQ(bnSubWords(out.bytes(), 12, one.bytes(), &flag, out.bytes()), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(out.words, ones.words);
    // No borrow this time, so the flag must be cleared to 0.
    ASSERT_EQ(bnSubWords(ones.bytes(), 12, one.bytes(), &flag, out.bytes()), 0);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(out.words, (std::vector<std::uint32_t>{0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF}));
}

TEST(BnAddSubWords, MatchOpenSslAtEveryLength) {
    // Lengths of whole 64-bit limbs and with a last 32-bit word.
    WordSource source(11);
    BnCtx ctx(BN_CTX_new());
    for (std::size_t words = 1; words <= 18; ++words) {
        Bn modulus(BN_new());
        // The modulus is 2^(32 * words), so BN's exact sum or difference, reduced by it, equals
        // the fixed-width result the word routine writes.
        BN_set_bit(modulus.get(), static_cast<int>(32 * words));
        for (int round = 0; round < 100; ++round) {
            const Num a = source.number(words);
            const Num b = source.number(words);
            Num out(words);
            std::uint8_t flag = 9;
            Bn expected(BN_new());

            ASSERT_EQ(bnAddWords(a.bytes(), a.len(), b.bytes(), &flag, out.bytes()), 0);
            BN_add(expected.get(), toBn(a).get(), toBn(b).get());
            // The carry flag must equal bit 32 * words of the exact sum, the bit that falls
            // outside the output.
            EXPECT_EQ(flag, BN_is_bit_set(expected.get(), static_cast<int>(32 * words)) ? 1 : 0);
            // BN_nnmod returns a non-negative remainder, so a negative difference becomes its
            // wrapped form: with one word, 0 - 1 gives FFFFFFFF.
            BN_nnmod(expected.get(), expected.get(), modulus.get(), ctx.get());
            ASSERT_EQ(hexOf(out), hexOf(expected.get())) << hexOf(a) << " + " << hexOf(b);

            ASSERT_EQ(bnSubWords(a.bytes(), a.len(), b.bytes(), &flag, out.bytes()), 0);
            BN_sub(expected.get(), toBn(a).get(), toBn(b).get());
            // The borrow flag is set exactly when the exact difference is negative.
            EXPECT_EQ(flag, BN_is_negative(expected.get()) ? 1 : 0);
            BN_nnmod(expected.get(), expected.get(), modulus.get(), ctx.get());
            ASSERT_EQ(hexOf(out), hexOf(expected.get())) << hexOf(a) << " - " << hexOf(b);
        }
    }
}

// Every pair of lengths from 1 to 9 words, twenty random rounds each.
TEST(BnMulWords, MatchesOpenSslForEveryLengthPair) {
    WordSource source(1);
    BnCtx ctx(BN_CTX_new());
    for (std::size_t aw = 1; aw <= 9; ++aw) {
        for (std::size_t bw = 1; bw <= 9; ++bw) {
            for (int round = 0; round < 20; ++round) {
                const Num a = source.number(aw);
                const Num b = source.number(bw);
                Num out(aw + bw);
                // The product buffer of aw + bw words is prefilled with a marker, so each of its
                // words must be written, not only those the carries reach.
                std::fill(out.words.begin(), out.words.end(), 0xDEADBEEF);
                ASSERT_EQ(bnMulWords(a.bytes(), a.len(), b.bytes(), b.len(), out.bytes()), 0);
                Bn expected(BN_new());
                BN_mul(expected.get(), toBn(a).get(), toBn(b).get(), ctx.get());
                ASSERT_EQ(hexOf(out), hexOf(expected.get())) << hexOf(a) << " * " << hexOf(b);
            }
        }
    }
}

// bnSquare takes eight words and writes its sixteen-word square into the shared gostProductBuffer,
// which is zeroed first so no earlier product can stand in for this one.
TEST(BnSquare, AllOnesFillsTheProductBuffer) {
    const Num ones{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                   0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    std::memset(gostProductBuffer, 0, sizeof gostProductBuffer);
    ASSERT_EQ(bnSquare(ones.bytes()), 0);
    // 2^512 - 2^257 + 1
    const std::uint32_t expected[16] = {1, 0, 0, 0, 0, 0, 0, 0,
                                        0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                                        0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    // The words run from least significant: the low word 1, words 1 to 7 zero, then FFFFFFFE and
    // seven all-ones words.
    EXPECT_EQ(std::memcmp(gostProductBuffer, expected, sizeof expected), 0);
}

// The same square over 500 random eight-word operands, read back as the 64 bytes of the product
// buffer.
TEST(BnSquare, MatchesOpenSsl) {
    WordSource source(2);
    BnCtx ctx(BN_CTX_new());
    for (int round = 0; round < 500; ++round) {
        const Num a = source.number(8);
        std::memset(gostProductBuffer, 0, sizeof gostProductBuffer);
        ASSERT_EQ(bnSquare(a.bytes()), 0);
        Bn expected(BN_new());
        BN_sqr(expected.get(), toBn(a).get(), ctx.get());
        ASSERT_EQ(hexOf(reinterpret_cast<std::uint8_t*>(gostProductBuffer), 64), hexOf(expected.get()));
    }
}

// Long division of u by v, both checked against BN_div.
void expectDivision(const Num& u, const Num& v, const std::string& what) {
    Num quotient(u.words.size());
    Num remainder(u.words.size());
    ASSERT_EQ(bnModWords(u.bytes(), u.len(), v.bytes(), v.len(), quotient.bytes(), remainder.bytes()), 0)
        << what;
    BnCtx ctx(BN_CTX_new());
    Bn q(BN_new()), r(BN_new());
    // BN_div gives the reference quotient and remainder; hexOf drops leading zeros on both sides,
    // as the "1" expected elsewhere shows.
    BN_div(q.get(), r.get(), toBn(u).get(), toBn(v).get(), ctx.get());
    EXPECT_EQ(hexOf(quotient), hexOf(q.get())) << what << ": " << hexOf(u) << " / " << hexOf(v);
    EXPECT_EQ(hexOf(remainder), hexOf(r.get())) << what << ": " << hexOf(u) << " % " << hexOf(v);
}

TEST(BnModWords, EstimateEdgeCases) {
    struct Case {
        const char* what;
        Num u;
        Num v;
    };
    // The cases also cover a quotient of zero with the dividend as remainder, a divisor whose top
    // word is zero so only one word counts, division by one and a quotient of exactly one.
    const Case cases[] = {
        // The window's top word equals the divisor's: q^ = 2^32 - 1, and
        // only the third divisor word shows it one too large (add back).
        {"q^ = 2^32 - 1 with add-back", Num{5, 0, 0, 0x80000000}, Num{0xFFFFFFFF, 0x80000000, 0x80000000}},
        {"q^ = 2^32 - 1 exact", Num{7, 0, 0x80000000}, Num{1, 0x80000000}},
        // The same shapes behind a normalising shift.
        {"q^ = 2^32 - 1 shifted", Num{5, 0, 0, 0x00000100}, Num{0xFFFFFFFF, 0x00000100, 0x00000100}},
        {"three words by three with a shift", Num{0x12345678, 0x9ABCDEF0, 0x00FFFFFF},
         Num{0xFFFFFFFF, 0xFFFFFFFF, 0x0000FFFF}},
        {"dividend below the divisor", Num{1, 2, 0}, Num{0, 0, 1}},
        {"one-word divisor", Num{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, Num{3, 0}},
        {"divisor of one", Num{9, 8, 7}, Num{1}},
        {"equal numbers", Num{4, 5, 6}, Num{4, 5, 6}},
    };
    for (const auto& c : cases) {
        expectDivision(c.u, c.v, c.what);
    }
}

// Divisors of 2 to 8 words against dividends of at least as many words, up to 17.
TEST(BnModWords, ExactForDivisorsOfTwoToEightWords) {
    WordSource source(3);
    for (std::size_t n = 2; n <= 8; ++n) {
        for (std::size_t m = n; m <= 17; ++m) {
            for (int round = 0; round < 30; ++round) {
                Num v = source.number(n);
                // Vary the normalising shift: 0 to 31 leading zero bits.
                v.words[n - 1] >>= source.uniform() % 32;
                // The shift can empty the top word, which would shorten the divisor; setting it to
                // 1 keeps n significant words with 31 leading zero bits.
                if (v.words[n - 1] == 0) v.words[n - 1] = 1;
                const Num u = source.number(m);
                expectDivision(u, v, "n=" + std::to_string(n) + " m=" + std::to_string(m));
                // The first failing shape ends the test rather than repeating across thousands of
                // rounds.
                if (HasFailure()) return;
            }
        }
    }
}

// A zero divisor gives status 15, the zero-modulus status, while a zero byte length for either
// operand gives 2.
TEST(BnModWords, ZeroDivisorAndZeroLengths) {
    const Num u{1, 2};
    const Num zero{0, 0};
    Num q(2), r(2);
    EXPECT_EQ(bnModWords(u.bytes(), 8, zero.bytes(), 8, q.bytes(), r.bytes()), 15);
    EXPECT_EQ(bnModWords(u.bytes(), 0, u.bytes(), 8, q.bytes(), r.bytes()), 2);
    EXPECT_EQ(bnModWords(u.bytes(), 8, u.bytes(), 0, q.bytes(), r.bytes()), 2);
}

// bnMod reduces a dividend of any length into 32 bytes; the output is prefilled with 0x55 so that
// a zero result is known to be written.
TEST(BnMod, ZeroAndSmallDividends) {
    const Num m = numHex(kPrimeA, 8);
    Num out(8);
    std::fill(out.words.begin(), out.words.end(), 0x55555555);
    const Num zero(17);
    // A 17-word zero dividend reduces to zero.
    ASSERT_EQ(bnMod(zero.bytes(), zero.len(), m.bytes(), 32, out.bytes()), 0);
    EXPECT_TRUE(bnIsZeroBytes(out.bytes(), 32));

    // Nine words whose value is below the modulus come back unchanged in eight words: the zero top
    // word is dropped.
    const Num small{0xFFFFFFFF, 7, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(bnMod(small.bytes(), small.len(), m.bytes(), 32, out.bytes()), 0);
    EXPECT_EQ(out.words, (std::vector<std::uint32_t>{0xFFFFFFFF, 7, 0, 0, 0, 0, 0, 0}));
    // The zero modulus gives status 15 here too.
    EXPECT_EQ(bnMod(small.bytes(), small.len(), zero.bytes(), 32, out.bytes()), 15);
}

// gostReduceA reduces the 512-bit value in gostProductBuffer, its low half L in words 0 to 7 and
// its high half H in words 8 to 15, by set A's p.
TEST(GostReduceA, FoldEdgeCases) {
    const Num p = numHex(kPrimeA, 8);
    struct Case {
        const char* what;
        Num low;
        Num high;
        const char* expected;
    };
    const Num one{1, 0, 0, 0, 0, 0, 0, 0};
    const Num zero(8);
    const Num ones = numHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 8);
    // With L = p and H = 1 the value is p + 2^256, which reduces to 2^256 mod p = 0x269; with H =
    // 0, p itself reduces to 0 and p - 1 stays as it is.
    const Case cases[] = {
        {"L = p, H = 1: the first fold gives exactly 2^256", p, one, "269"},
        {"L = p, H = 0", p, zero, "0"},
        {"L = p - 1, H = 0", numHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD96", 8), zero,
         "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD96"},
        {"2^512 - 1: two further folds", ones, ones, ""},
    };
    BnCtx ctx(BN_CTX_new());
    for (const auto& c : cases) {
        std::memcpy(gostProductBuffer, c.low.bytes(), 32);
        // The buffer holds 32-bit words, so an offset of 8 words places H at byte 32.
        std::memcpy(gostProductBuffer + 8, c.high.bytes(), 32);
        Num out(8);
        ASSERT_EQ(gostReduceA(p.bytes(), out.bytes()), 0) << c.what;
        std::string expected = c.expected;
        // An empty expected string means the remainder has no short form and BN_nnmod computes it
        // from the buffer's own content.
        if (expected.empty()) {
            Bn product = toBn(reinterpret_cast<std::uint8_t*>(gostProductBuffer), 64);
            Bn r(BN_new());
            BN_nnmod(r.get(), product.get(), toBn(p).get(), ctx.get());
            expected = hexOf(r.get());
        }
        EXPECT_EQ(hexOf(out), expected) << c.what;
    }
}

TEST(GostReduceA, MatchesOpenSslOnRandomProducts) {
    WordSource source(13);
    BnCtx ctx(BN_CTX_new());
    const Num p = numHex(kPrimeA, 8);
    // A thousand random 16-word products, each reduced by BN_nnmod for comparison.
    for (int round = 0; round < 1000; ++round) {
        // Any 512-bit content, the top half from all ones down to zero.
        const Num product = source.number(16);
        std::memcpy(gostProductBuffer, product.bytes(), 64);
        Num out(8);
        ASSERT_EQ(gostReduceA(p.bytes(), out.bytes()), 0);
        Bn expected(BN_new());
        BN_nnmod(expected.get(), toBn(product).get(), toBn(p).get(), ctx.get());
        ASSERT_EQ(hexOf(out), hexOf(expected.get())) << hexOf(product);
    }
}

// (p - 1)^2 = p^2 - 2p + 1, which is 1 mod p, for both the square and the product routine.
TEST(BnModSquare, SquareOfPMinusOneIsOneOnEveryPrime) {
    for (const auto& prime : kPrimes) {
        CurrentSet set(prime.letter);
        const Num p = numHex(qxtest::gostCurve(prime.oid).p, 8);
        Num pMinusOne = p;
        // A prime p is odd, so its low word is at least 1 and subtracting from that word alone
        // needs no borrow.
        pMinusOne.words[0] -= 1;
        Num out(8);
        ASSERT_EQ(bnModSquare(pMinusOne.bytes(), p.bytes(), out.bytes()), 0);
        EXPECT_EQ(hexOf(out), "1") << prime.name;
        ASSERT_EQ(bnModMul(pMinusOne.bytes(), 32, pMinusOne.bytes(), 32, p.bytes(), out.bytes()), 0);
        EXPECT_EQ(hexOf(out), "1") << prime.name;
    }
}

TEST(BnModMul, MatchesOpenSslOnEveryPrime) {
    // Each set's own p takes its fast reduction; a p of another set takes
    // the long division.
    struct Case {
        const char* what;
        std::uint8_t letter;
        const char* modulusOid;
    };
    // The last two cases pair a set's letter with another set's p, which forces the long-division
    // path.
    const Case cases[] = {
        {"test set", 'T', qxtest::gostTestParamSet},   {"set A", 'A', qxtest::gostCryptoProA},
        {"set B", 'B', qxtest::gostCryptoProB},        {"set C", 'C', qxtest::gostCryptoProC},
        {"C's p under T", 'T', qxtest::gostCryptoProC}, {"T's p under C", 'C', qxtest::gostTestParamSet},
    };
    WordSource source(4);
    BnCtx ctx(BN_CTX_new());
    for (const auto& c : cases) {
        CurrentSet set(c.letter);
        const Num p = numHex(qxtest::gostCurve(c.modulusOid).p, 8);
        const Bn pBn = toBn(p);
        for (int round = 0; round < 1000; ++round) {
            // Operands anywhere below 2^256, also above p (the doubling
            // hands such a w to the products).
            const Num a = source.number(8, round % 2 == 0);
            const Num b = source.number(8, round % 3 == 0);
            // A one-word operand, passed with a byte length of 4, tests products of unequal
            // lengths.
            const Num small{source.word()};
            Bn expected(BN_new()), product(BN_new());
            Num out(8);

            ASSERT_EQ(bnModMul(a.bytes(), 32, b.bytes(), 32, p.bytes(), out.bytes()), 0);
            BN_mod_mul(expected.get(), toBn(a).get(), toBn(b).get(), pBn.get(), ctx.get());
            ASSERT_EQ(hexOf(out), hexOf(expected.get())) << c.what << ": " << hexOf(a) << " * " << hexOf(b);
            BN_mul(product.get(), toBn(a).get(), toBn(b).get(), ctx.get());
            // Besides the reduced result, gostProductBuffer must hold the whole unreduced product
            // after the call.
            ASSERT_EQ(hexOf(reinterpret_cast<std::uint8_t*>(gostProductBuffer), 64), hexOf(product.get()));

            ASSERT_EQ(bnModMul(small.bytes(), 4, b.bytes(), 32, p.bytes(), out.bytes()), 0);
            BN_mod_mul(expected.get(), toBn(small).get(), toBn(b).get(), pBn.get(), ctx.get());
            ASSERT_EQ(hexOf(out), hexOf(expected.get())) << c.what << ": " << hexOf(small) << " * " << hexOf(b);
            // The same product with the operands swapped must give the same result.
            ASSERT_EQ(bnModMul(b.bytes(), 32, small.bytes(), 4, p.bytes(), out.bytes()), 0);
            ASSERT_EQ(hexOf(out), hexOf(expected.get())) << c.what << ": " << hexOf(b) << " * " << hexOf(small);

            // The square is checked against BN_mod_sqr, and the buffer against BN_sqr's exact
            // square.
            ASSERT_EQ(bnModSquare(a.bytes(), p.bytes(), out.bytes()), 0);
            BN_mod_sqr(expected.get(), toBn(a).get(), pBn.get(), ctx.get());
            ASSERT_EQ(hexOf(out), hexOf(expected.get())) << c.what << ": " << hexOf(a) << "^2";
            BN_sqr(product.get(), toBn(a).get(), ctx.get());
            ASSERT_EQ(hexOf(reinterpret_cast<std::uint8_t*>(gostProductBuffer), 64), hexOf(product.get()));
        }
    }
}

TEST(BnModMul, EdgeOperandsOnEveryPrime) {
    // Operands at the ends of the range, and where the reductions carry or
    // borrow the most: the fold's wraps, Barrett's corrections.
    BnCtx ctx(BN_CTX_new());
    for (const auto& prime : kPrimes) {
        CurrentSet set(prime.letter);
        const Bn p = bnHex(qxtest::gostCurve(prime.oid).p);
        // x - w as an eight-word number; used below for p - 1, p - 2 and 2^256 - 1, 2^256 - 2.
        auto minus = [&](const Bn& x, unsigned long w) {
            Bn r(BN_dup(x.get()));
            BN_sub_word(r.get(), w);
            return toNum(r.get(), 8);
        };
        Bn top(BN_new());
        BN_set_bit(top.get(), 256);
        // The wide operands: zero, one, p - 1, p - 2, p itself (which must reduce to 0), the two
        // largest 256-bit values, 2^255, and each 128-bit half filled with ones.
        const std::vector<Num> wide = {
            Num(8), Num{1, 0, 0, 0, 0, 0, 0, 0}, minus(p, 1), minus(p, 2), toNum(p.get(), 8), minus(top, 1),
            minus(top, 2), numHex("8000000000000000000000000000000000000000000000000000000000000000", 8),
            numHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000000000000000000000000000", 8),
            numHex("00000000000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 8)};
        // Single-word factors including 0, 1, the largest word and its top bit alone.
        const std::vector<Num> small = {Num{0}, Num{1}, Num{2}, Num{3}, Num{8}, Num{0xFFFFFFFF}, Num{0x80000000}};
        for (const Num& a : wide) {
            Bn expected(BN_new());
            Num out(8);
            for (const Num& b : wide) {
                ASSERT_EQ(bnModMul(a.bytes(), 32, b.bytes(), 32, toNum(p.get(), 8).bytes(), out.bytes()), 0);
                BN_mod_mul(expected.get(), toBn(a).get(), toBn(b).get(), p.get(), ctx.get());
                ASSERT_EQ(hexOf(out), hexOf(expected.get())) << prime.name << ": " << hexOf(a) << " * " << hexOf(b);
            }
            // Each single-word factor is tried on the left, with a byte length of 4.
            for (const Num& f : small) {
                ASSERT_EQ(bnModMul(f.bytes(), 4, a.bytes(), 32, toNum(p.get(), 8).bytes(), out.bytes()), 0);
                BN_mod_mul(expected.get(), toBn(f).get(), toBn(a).get(), p.get(), ctx.get());
                ASSERT_EQ(hexOf(out), hexOf(expected.get())) << prime.name << ": " << hexOf(f) << " * " << hexOf(a);
                // The product buffer holds the product itself.
                Bn product(BN_new());
                BN_mul(product.get(), toBn(f).get(), toBn(a).get(), ctx.get());
                ASSERT_EQ(hexOf(reinterpret_cast<std::uint8_t*>(gostProductBuffer), 64), hexOf(product.get()));
            }
            // Every wide operand is also squared under the same set.
            ASSERT_EQ(bnModSquare(a.bytes(), toNum(p.get(), 8).bytes(), out.bytes()), 0);
            BN_mod_sqr(expected.get(), toBn(a).get(), p.get(), ctx.get());
            ASSERT_EQ(hexOf(out), hexOf(expected.get())) << prime.name << ": " << hexOf(a) << "^2";
        }
    }
}

TEST(GostMontMul, MatchesOpenSslOnEveryPrimeWithoutTheFoldOfA) {
    // a * b * 2^-256 mod p, also for a above p (b below it), and the
    // form's way in and out of any number below 2^256.
    WordSource source(21);
    BnCtx ctx(BN_CTX_new());
    for (const auto& prime : kPrimes) {
        // Set A is skipped, since gostMontMul returns status 2 for A's p under A, as the test
        // below shows.
        if (prime.letter == 'A') continue;
        CurrentSet set(prime.letter);
        const Num p = numHex(qxtest::gostCurve(prime.oid).p, 8);
        const Bn pBn = toBn(p);
        // r is 2^256 and rInverse its inverse mod p, so the expected Montgomery product is a * b *
        // rInverse mod p.
        Bn r(BN_new()), rInverse(BN_new());
        BN_set_bit(r.get(), 256);
        BN_mod_inverse(rInverse.get(), r.get(), pBn.get(), ctx.get());
        // Random operands, then the ends of the range: the largest
        // products and zero.
        Bn pMinusOne(BN_dup(pBn.get()));
        BN_sub_word(pMinusOne.get(), 1);
        const Num top = numHex("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 8);
        const std::vector<std::pair<Num, Num>> ends = {
            {top, toNum(pMinusOne.get(), 8)}, {toNum(pMinusOne.get(), 8), toNum(pMinusOne.get(), 8)},
            {top, Num(8)}, {Num(8), toNum(pMinusOne.get(), 8)}};
        // A thousand random rounds, then one round per end pair.
        for (int round = 0; round < 1000 + int(ends.size()); ++round) {
            Bn bBelowP(BN_new());
            // b is always reduced below p, since only a may lie above it.
            BN_nnmod(bBelowP.get(), toBn(source.number(8, round % 3 == 0)).get(), pBn.get(), ctx.get());
            const bool end = round >= 1000;
            const Num a = end ? ends[round - 1000].first : source.number(8, round % 2 == 0);
            const Num b = end ? ends[round - 1000].second : toNum(bBelowP.get(), 8);
            Num out(8), back(8);
            Bn expected(BN_new());

            ASSERT_EQ(gostMontMul(a.bytes(), b.bytes(), p.bytes(), out.bytes()), 0);
            BN_mod_mul(expected.get(), toBn(a).get(), toBn(b).get(), pBn.get(), ctx.get());
            BN_mod_mul(expected.get(), expected.get(), rInverse.get(), pBn.get(), ctx.get());
            ASSERT_EQ(hexOf(out), hexOf(expected.get())) << prime.name << ": " << hexOf(a) << " * " << hexOf(b);

            // Into the form is a * r mod p, and back out must give a mod p, so the round trip also
            // reduces an a above p.
            ASSERT_EQ(gostToMontgomery(a.bytes(), p.bytes(), out.bytes()), 0);
            BN_mod_mul(expected.get(), toBn(a).get(), r.get(), pBn.get(), ctx.get());
            ASSERT_EQ(hexOf(out), hexOf(expected.get())) << prime.name << ": " << hexOf(a);
            ASSERT_EQ(gostFromMontgomery(out.bytes(), p.bytes(), back.bytes()), 0);
            BN_nnmod(expected.get(), toBn(a).get(), pBn.get(), ctx.get());
            ASSERT_EQ(hexOf(back), hexOf(expected.get())) << prime.name << ": " << hexOf(a);
        }
    }
}

// Status 0 comes only for set C's own p under C with an aligned output; another set's p, A's p
// under A and a misaligned output each give 2.
TEST(GostMontMul, OnlyForTheCurrentSetsPAndAlignedOperands) {
    const Num pA = numHex(kPrimeA, 8);
    const Num pC = numHex(qxtest::gostCurve(qxtest::gostCryptoProC).p, 8);
    const Num pTest = numHex(qxtest::gostCurve(qxtest::gostTestParamSet).p, 8);
    const Num x{5, 0, 0, 0, 0, 0, 0, 0};
    // 36 bytes so that out + 1 still has room for 32.
    alignas(4) std::uint8_t out[36];
    struct Case {
        const char* what;
        std::uint8_t letter;
        const std::uint8_t* m;
        std::uint8_t* out;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {"C's p under C", 'C', pC.bytes(), out, 0},
        {"the test set's p under C", 'C', pTest.bytes(), out, 2},
        {"A's p under A", 'A', pA.bytes(), out, 2},
        {"a misaligned output", 'C', pC.bytes(), out + 1, 2},
    };
    for (const auto& c : cases) {
        CurrentSet set(c.letter);
        EXPECT_EQ(gostMontMul(x.bytes(), x.bytes(), c.m, c.out), c.expected) << c.what;
        EXPECT_EQ(gostToMontgomery(x.bytes(), c.m, c.out), c.expected) << c.what;
    }
    // It pays only for set C's own p, which has no fold of its own.
    for (const auto& prime : kPrimes) {
        CurrentSet set(prime.letter);
        const Num p = numHex(qxtest::gostCurve(prime.oid).p, 8);
        // gostMontgomeryPays is true for C's p under C and false for each other set's p under its
        // own letter.
        EXPECT_EQ(gostMontgomeryPays(p.bytes()), prime.letter == 'C') << prime.name;
    }
    CurrentSet set('C');
    // Under C, another set's p is refused too.
    EXPECT_FALSE(gostMontgomeryPays(pTest.bytes()));
}

TEST(BnModSub, MatchesOpenSslOnEveryPrime) {
    WordSource source(12);
    BnCtx ctx(BN_CTX_new());
    for (const auto& prime : kPrimes) {
        const Bn p = bnHex(qxtest::gostCurve(prime.oid).p);
        const Num m = toNum(p.get(), 8);
        for (int round = 0; round < 300; ++round) {
            // Operands below p, among them 0 and p - 1.
            Bn a(BN_new()), b(BN_new()), expected(BN_new());
            // Both operands are reduced below p, since bnModSub takes operands below the modulus.
            BN_nnmod(a.get(), toBn(source.number(8)).get(), p.get(), ctx.get());
            BN_nnmod(b.get(), toBn(source.number(8)).get(), p.get(), ctx.get());
            // Every tenth round forces a to p - 1 and the next one forces a to 0, the ends of the
            // range.
            if (round % 10 == 0) BN_sub(a.get(), p.get(), BN_value_one());
            if (round % 10 == 1) BN_zero(a.get());
            Num out(8);
            ASSERT_EQ(bnModSub(toNum(a.get(), 8).bytes(), toNum(b.get(), 8).bytes(), m.bytes(), out.bytes()), 0);
            BN_mod_sub(expected.get(), a.get(), b.get(), p.get(), ctx.get());
            ASSERT_EQ(hexOf(out), hexOf(expected.get())) << prime.name << ": " << hexOf(a.get()) << " - " << hexOf(b.get());
        }
    }
}

// 3 - 5 wraps to p - 2, whose low word is FD97 - 2 = FD95; 5 - 3 is 2 and 3 - 3 is 0.
TEST(BnModSub, WrapsThroughTheModulus) {
    const Num m = numHex(kPrimeA, 8);
    const Num a{3, 0, 0, 0, 0, 0, 0, 0};
    const Num b{5, 0, 0, 0, 0, 0, 0, 0};
    Num out(8);
    ASSERT_EQ(bnModSub(a.bytes(), b.bytes(), m.bytes(), out.bytes()), 0);
    EXPECT_EQ(hexOf(out), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD95");
    ASSERT_EQ(bnModSub(b.bytes(), a.bytes(), m.bytes(), out.bytes()), 0);
    EXPECT_EQ(hexOf(out), "2");
    ASSERT_EQ(bnModSub(a.bytes(), a.bytes(), m.bytes(), out.bytes()), 0);
    EXPECT_EQ(hexOf(out), "0");
}

// Bits are numbered from 1: bit 1 is the low bit of byte 0 and bit 256 the top bit of byte 31;
// bits 0 and 257 read as 0.
TEST(BnTestBit, NumbersBitsOneTo256) {
    std::uint8_t bytes[32] = {};
    bytes[0] = 0x01;
    bytes[31] = 0x80;
    EXPECT_EQ(bnTestBit(bytes, 0), 0);
    EXPECT_NE(bnTestBit(bytes, 1), 0);
    EXPECT_EQ(bnTestBit(bytes, 2), 0);
    EXPECT_EQ(bnTestBit(bytes, 255), 0);
    EXPECT_NE(bnTestBit(bytes, 256), 0);
    EXPECT_EQ(bnTestBit(bytes, 257), 0);
}

// Only the first n bytes count, so a length of 0 reports zero and the 1 in byte 4 shows only at
// length 5.
TEST(BnIsZeroBytes, EmptyAndNonEmpty) {
    const std::uint8_t bytes[5] = {0, 0, 0, 0, 1};
    EXPECT_EQ(bnIsZeroBytes(bytes, 0), 1);
    EXPECT_EQ(bnIsZeroBytes(bytes, 4), 1);
    EXPECT_EQ(bnIsZeroBytes(bytes, 5), 0);
}

} // namespace

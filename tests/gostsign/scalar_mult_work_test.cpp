// The scalar multiplication does the same work for every bit of the nonce,
// so its time does not tell how many low bits are zero. The work is counted
// as the modular products and squares it asks for, plain or in Montgomery
// form: this program is linked with the three routines wrapped (see
// CMakeLists.txt), and the wrappers count the calls that the point routines
// make.

#include "big_number.h"
#include "curve_point.h"
#include "signer.h"
#include "work_area.h"
#include "gost_reference.h"
#include "reference_numbers.h"

#include <gtest/gtest.h>

using namespace gosttest;

namespace {

unsigned productCalls = 0;

} // namespace

// The linker sends the point routines' calls here and names the originals
// __real_<symbol>.
std::uint8_t realModMul(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b, std::uint32_t bLen,
                        const std::uint8_t* m, std::uint8_t* out) __asm__("__real__Z8bnModMulPKhjS0_jS0_Ph");
std::uint8_t realModSquare(const std::uint8_t* a, const std::uint8_t* m, std::uint8_t* out)
    __asm__("__real__Z11bnModSquarePKhS0_Ph");

std::uint8_t countingModMul(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b, std::uint32_t bLen,
                            const std::uint8_t* m, std::uint8_t* out) __asm__("__wrap__Z8bnModMulPKhjS0_jS0_Ph");
std::uint8_t countingModMul(const std::uint8_t* a, std::uint32_t aLen, const std::uint8_t* b, std::uint32_t bLen,
                            const std::uint8_t* m, std::uint8_t* out) {
    ++productCalls;
    return realModMul(a, aLen, b, bLen, m, out);
}

std::uint8_t countingModSquare(const std::uint8_t* a, const std::uint8_t* m, std::uint8_t* out)
    __asm__("__wrap__Z11bnModSquarePKhS0_Ph");
std::uint8_t countingModSquare(const std::uint8_t* a, const std::uint8_t* m, std::uint8_t* out) {
    ++productCalls;
    return realModSquare(a, m, out);
}

std::uint8_t realMontMul(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* m, std::uint8_t* out)
    __asm__("__real__Z11gostMontMulPKhS0_S0_Ph");

std::uint8_t countingMontMul(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* m, std::uint8_t* out)
    __asm__("__wrap__Z11gostMontMulPKhS0_S0_Ph");
std::uint8_t countingMontMul(const std::uint8_t* a, const std::uint8_t* b, const std::uint8_t* m, std::uint8_t* out) {
    ++productCalls;
    return realMontMul(a, b, m, out);
}

namespace {

struct SetCase {
    const char* oid;
    std::uint8_t letter;
};

class ScalarMultWorkTest : public ::testing::TestWithParam<SetCase> {
protected:
    void SetUp() override { ASSERT_EQ(gostPrepareSet(GetParam().letter), 0); }
    void TearDown() override { gostClearWorkArea(); }

    // Products asked for by k*P on the base point.
    unsigned work(const Num& k) {
        EXPECT_EQ(gostLoadBasePoint(), 0);
        productCalls = 0;
        EXPECT_EQ(ecScalarMult(k.bytes()), 0) << hexOf(k);
        return productCalls;
    }
};

TEST_P(ScalarMultWorkTest, EveryBitCostsTheSame) {
    const Bn q = bnHex(qxtest::gostCurve(GetParam().oid).q);
    BnCtx ctx(BN_CTX_new());
    WordSource source(14);
    // Nonces below q with 0 to 255 trailing zero bits, few and many set bits.
    std::vector<Num> nonces;
    for (int zeros : {0, 1, 7, 64, 128, 200, 254, 255}) {
        Bn k(BN_new());
        BN_nnmod(k.get(), toBn(source.number(8, false)).get(), q.get(), ctx.get());
        BN_rshift(k.get(), k.get(), zeros);
        BN_set_bit(k.get(), 0);
        BN_lshift(k.get(), k.get(), zeros);
        if (BN_cmp(k.get(), q.get()) >= 0) BN_clear_bit(k.get(), 255);
        nonces.push_back(toNum(k.get(), 8));
    }
    nonces.push_back(Num{1, 0, 0, 0, 0, 0, 0, 0});
    nonces.push_back(numHex("FFFFFFFF", 8));

    // Each bit's doubling and addition take 26 products and 7 small
    // multiples between them.
    const unsigned expected = work(nonces.front());
    EXPECT_GT(expected, 256u * 33);
    for (const Num& k : nonces) {
        EXPECT_EQ(work(k), expected) << "k = " << hexOf(k);
    }
}

INSTANTIATE_TEST_SUITE_P(EverySet, ScalarMultWorkTest,
                         ::testing::Values(SetCase{qxtest::gostTestParamSet, 'T'},
                                           SetCase{qxtest::gostCryptoProA, 'A'},
                                           SetCase{qxtest::gostCryptoProB, 'B'},
                                           SetCase{qxtest::gostCryptoProC, 'C'}),
                         [](const ::testing::TestParamInfo<SetCase>& info) {
                             return std::string(1, static_cast<char>(info.param.letter));
                         });

} // namespace

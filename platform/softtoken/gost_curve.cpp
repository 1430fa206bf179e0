/*
 * Does elliptic-curve arithmetic over prime fields with OpenSSL's BIGNUM and EC_GROUP: key
 * generation, public-key derivation, signing and a shared-point agreement. byParams maps a
 * DER-encoded parameter-set identifier to one of several curves, each built once as a function
 * static. Each GostCurve holds the group and its order q_. Private keys and public coordinates
 * pass as little-endian 32-byte strings, while signatures are big-endian, so callers must not mix
 * the two layouts. Every method answers failure with an empty Bytes or false.
 */
#include "gost_curve.h"

#include <openssl/bn.h>

namespace softtoken {
namespace {

// The clearing variants wipe the memory of secret values before freeing it.
struct BnFree {
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

Bn hexBn(const char* hex)
{
    BIGNUM* n = nullptr;
    BN_hex2bn(&n, hex);
    return Bn(n);
}

// Example: the bytes 01 02 give the number 0x0201.
Bn littleBn(const unsigned char* bytes, size_t length)
{
    return Bn(BN_lebin2bn(bytes, static_cast<int>(length), nullptr));
}

// Pads to exactly 32 bytes, and a number that needs more makes the call fail. Example: 1 becomes
// 01 followed by 31 zero bytes.
bool storeLittle(const BIGNUM* n, unsigned char* out)
{
    return BN_bn2lebinpad(n, out, 32) == 32;
}

// The big-endian counterpart: 1 becomes 31 zero bytes followed by 01.
bool storeBig(const BIGNUM* n, unsigned char* out)
{
    return BN_bn2binpad(n, out, 32) == 32;
}

// "06 07 2A 85 03 02 02 xx yy": the DER form of 1.2.643.2.2.xx.yy.
Bytes paramsDer(unsigned char set, unsigned char index)
{
    return {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, set, index};
}

} // namespace

// A failed step leaves group_ null, and byParams then treats the curve as unusable. The generator
// gets order q and cofactor 1.
GostCurve::GostCurve(const char* p, const char* a, const char* b, const char* q, const char* x, const char* y)
{
    Ctx ctx(BN_CTX_new());
    Bn bp = hexBn(p), ba = hexBn(a), bb = hexBn(b), bx = hexBn(x), by = hexBn(y), one = hexBn("1");
    // q_ is kept outside the local guards because the key and signing methods need the order.
    q_.reset(hexBn(q).release());
    if (!ctx || !bp || !ba || !bb || !bx || !by || !one || !q_)
        return;
    group_.reset(EC_GROUP_new_curve_GFp(bp.get(), ba.get(), bb.get(), ctx.get()));
    if (!group_)
        return;
    Point g(EC_POINT_new(group_.get()));
    if (!g || EC_POINT_set_affine_coordinates(group_.get(), g.get(), bx.get(), by.get(), ctx.get()) != 1
        || EC_GROUP_set_generator(group_.get(), g.get(), q_.get(), one.get()) != 1)
        group_.reset();
}

const GostCurve* GostCurve::byParams(const Bytes& der)
{
    // Each curve is built once, on the first call, and lives for the rest of the process.
    static const GostCurve test(
        "8000000000000000000000000000000000000000000000000000000000000431", "7",
        "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
        "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3", "2",
        "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8");
    static const GostCurve cryptoProA(
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD97",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFD94", "A6",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF6C611070995AD10045841B09B761B893", "1",
        "8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14");
    static const GostCurve cryptoProB(
        "8000000000000000000000000000000000000000000000000000000000000C99",
        "8000000000000000000000000000000000000000000000000000000000000C96",
        "3E1AF419A269A5F866A7D3C25C3DF80AE979259373FF2B182F49D4CE7E1BBC8B",
        "800000000000000000000000000000015F700CFFF1A624E5E497161BCC8A198F", "1",
        "3FA8124359F96680B83D1C3EB2C070E5C545C9858D03ECFB744BF8D717717EFC");
    static const GostCurve cryptoProC(
        "9B9F605F5A858107AB1EC85E6B41C8AACF846E86789051D37998F7B9022D759B",
        "9B9295A87CE47FE2F1D77AA4DA853BE3174BB48D438281B77EBD61C3E3E0C8DE", "805A",
        "9B9F605F5A858107AB1EC85E6B41C8AA582CA3511EDDFB74F02F3A6598980BB9", "0",
        "41ECE55743711A8C3CBF3783CD08C0EE4D4DC440D4641A8F366E550DFDB3BB67");

    const GostCurve* curve = nullptr;
    // The whole DER string must match, so a different length or tag gives nullptr.
    if (der == paramsDer(0x23, 0))
        curve = &test;
    else if (der == paramsDer(0x23, 1) || der == paramsDer(0x24, 0)) // the XchA set shares curve A
        curve = &cryptoProA;
    else if (der == paramsDer(0x23, 2))
        curve = &cryptoProB;
    else if (der == paramsDer(0x23, 3) || der == paramsDer(0x24, 1)) // the XchB set shares curve C
        curve = &cryptoProC;
    // A curve whose construction failed is reported as absent and is not returned.
    return curve && curve->group_ ? curve : nullptr;
}

Bytes GostCurve::randomPrivateKey() const
{
    Bn d(BN_secure_new());
    Bytes out(32);
    // Draws from [0, q) and retries on zero, so the key lies in [1, q-1].
    do {
        if (!d || BN_priv_rand_range(d.get(), q_.get()) != 1)
            return {};
    } while (BN_is_zero(d.get()));
    return storeLittle(d.get(), out.data()) ? out : Bytes();
}

bool GostCurve::isPrivateKey(const Bytes& privateKey) const
{
    if (privateKey.size() != 32)
        return false;
    Bn d = littleBn(privateKey.data(), 32);
    // Accepts exactly 0 < d < q; 32 zero bytes, or any value at or above q, is refused.
    return d && !BN_is_zero(d.get()) && BN_cmp(d.get(), q_.get()) < 0;
}

Bytes GostCurve::publicKey(const Bytes& privateKey) const
{
    if (!isPrivateKey(privateKey))
        return {};
    Ctx ctx(BN_CTX_new());
    Bn d = littleBn(privateKey.data(), 32);
    Point q(EC_POINT_new(group_.get()));
    Bn x(BN_new()), y(BN_new());
    Bytes out(64);
    if (!ctx || !d || !q || !x || !y)
        return {};
    // Asks OpenSSL to handle the secret scalar in constant time.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    // Computes the point d·G; out holds x then y, each as 32 little-endian bytes.
    if (EC_POINT_mul(group_.get(), q.get(), d.get(), nullptr, nullptr, ctx.get()) != 1
        || EC_POINT_get_affine_coordinates(group_.get(), q.get(), x.get(), y.get(), ctx.get()) != 1
        || !storeLittle(x.get(), out.data()) || !storeLittle(y.get(), out.data() + 32))
        return {};
    return out;
}

bool GostCurve::isPublicKey(const Bytes& publicKey) const
{
    if (publicKey.size() != 64)
        return false;
    Ctx ctx(BN_CTX_new());
    Bn x = littleBn(publicKey.data(), 32), y = littleBn(publicKey.data() + 32, 32);
    Point point(EC_POINT_new(group_.get()));
    // The point is built only to test the coordinates; a pair that OpenSSL refuses to set on this
    // group is rejected.
    return ctx && x && y && point
        && EC_POINT_set_affine_coordinates(group_.get(), point.get(), x.get(), y.get(), ctx.get()) == 1;
}

Bytes GostCurve::sign(const Bytes& privateKey, const Bytes& digest) const
{
    if (!isPrivateKey(privateKey) || digest.size() != 32)
        return {};
    Ctx ctx(BN_CTX_new());
    // The digest is read little-endian, like the keys.
    Bn d = littleBn(privateKey.data(), 32), e = littleBn(digest.data(), 32);
    Bn k(BN_secure_new()), r(BN_new()), s(BN_new()), x(BN_new()), ke(BN_new());
    Point c(EC_POINT_new(group_.get()));
    if (!ctx || !d || !e || !k || !r || !s || !x || !ke || !c)
        return {};
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    // e = alpha mod q, and 1 in place of 0.
    if (BN_nnmod(e.get(), e.get(), q_.get(), ctx.get()) != 1 || (BN_is_zero(e.get()) && BN_one(e.get()) != 1))
        return {};
    // Repeats until r and s are both nonzero. A zero k jumps straight to that test with the
    // previous values, which start at zero, so another k is drawn.
    do {
        if (BN_priv_rand_range(k.get(), q_.get()) != 1)
            return {};
        if (BN_is_zero(k.get()))
            continue;
        // r is the x coordinate of k·G reduced mod q.
        if (EC_POINT_mul(group_.get(), c.get(), k.get(), nullptr, nullptr, ctx.get()) != 1
            || EC_POINT_get_affine_coordinates(group_.get(), c.get(), x.get(), nullptr, ctx.get()) != 1
            || BN_nnmod(r.get(), x.get(), q_.get(), ctx.get()) != 1)
            return {};
        if (BN_is_zero(r.get()))
            continue;
        // s = (r·d + k·e) mod q
        if (BN_mod_mul(s.get(), r.get(), d.get(), q_.get(), ctx.get()) != 1
            || BN_mod_mul(ke.get(), k.get(), e.get(), q_.get(), ctx.get()) != 1
            || BN_mod_add(s.get(), s.get(), ke.get(), q_.get(), ctx.get()) != 1)
            return {};
    } while (BN_is_zero(r.get()) || BN_is_zero(s.get()));
    // The output is s then r, each as 32 big-endian bytes, unlike the little-endian keys.
    Bytes out(64);
    if (!storeBig(s.get(), out.data()) || !storeBig(r.get(), out.data() + 32))
        return {};
    return out;
}

Bytes GostCurve::sharedPoint(const Bytes& privateKey, const Bytes& peerPublicKey, const Bytes& ukm) const
{
    if (!isPrivateKey(privateKey) || !isPublicKey(peerPublicKey) || ukm.size() != 8)
        return {};
    Ctx ctx(BN_CTX_new());
    // The 8-byte UKM is read little-endian. Example: 01 00 00 00 00 00 00 00 is 1, which makes the
    // scalar d itself.
    Bn d = littleBn(privateKey.data(), 32), u = littleBn(ukm.data(), 8);
    Bn x = littleBn(peerPublicKey.data(), 32), y = littleBn(peerPublicKey.data() + 32, 32);
    Bn scalar(BN_secure_new());
    Point peer(EC_POINT_new(group_.get())), shared(EC_POINT_new(group_.get()));
    Bytes out(64);
    if (!ctx || !d || !u || !x || !y || !scalar || !peer || !shared || BN_is_zero(u.get()))
        return {};
    BN_set_flags(scalar.get(), BN_FLG_CONSTTIME);
    // The peer point is multiplied by d·u mod q. A result at infinity is refused because it has no
    // affine coordinates.
    if (EC_POINT_set_affine_coordinates(group_.get(), peer.get(), x.get(), y.get(), ctx.get()) != 1
        || BN_mod_mul(scalar.get(), d.get(), u.get(), q_.get(), ctx.get()) != 1
        || EC_POINT_mul(group_.get(), shared.get(), nullptr, peer.get(), scalar.get(), ctx.get()) != 1
        || EC_POINT_is_at_infinity(group_.get(), shared.get())
        || EC_POINT_get_affine_coordinates(group_.get(), shared.get(), x.get(), y.get(), ctx.get()) != 1
        || !storeLittle(x.get(), out.data()) || !storeLittle(y.get(), out.data() + 32))
        return {};
    return out;
}

} // namespace softtoken

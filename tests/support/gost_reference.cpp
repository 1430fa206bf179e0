/*
 * Reference arithmetic for GOST R 34.10-2001 over OpenSSL BIGNUM and EC_POINT: verifying and
 * making signatures, deriving a public key, and VKO key agreement followed by CryptoPro key
 * diversification. Each public function builds its own Curve from the parameter-set table, so
 * nothing is shared between calls. Scalars, hashes and coordinates are 32-byte big-endian values;
 * public keys are X then Y, and signatures are r then s. The deleter structs and unique_ptr
 * aliases free every BIGNUM, context, group and point on every path, including when check throws.
 */
#include "gost_reference.h"

#include "gost_provider.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>
#include <stdexcept>

namespace qxtest {

namespace {

struct BnFree {
    // BN_clear_free wipes the number's memory before freeing it, which covers private scalars and
    // nonces.
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct GroupFree {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

void check(bool ok)
{
    if (!ok)
        throw std::runtime_error("OpenSSL BN/EC operation failed");
}

Bn newBn()
{
    Bn n(BN_new());
    check(n != nullptr);
    return n;
}

Bn hexBn(const char* hex)
{
    BIGNUM* n = nullptr;
    // BN_hex2bn returns the number of digits it consumed, so 0 marks a parse failure; with n null
    // it allocates the result.
    check(BN_hex2bn(&n, hex) != 0);
    return Bn(n);
}

Bn bytesBn(const Bytes& bigEndian)
{
    Bn n(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
    check(n != nullptr);
    return n;
}

Bytes bnBytes(const BIGNUM* n)
{
    Bytes out(32);
    // Left-pads with zeros to exactly 32 bytes; a value needing more bytes makes BN_bn2binpad
    // return -1 and check throws.
    check(BN_bn2binpad(n, out.data(), 32) == 32);
    return out;
}

void requireSize(const Bytes& value, size_t size, const char* what)
{
    if (value.size() != size)
        throw std::invalid_argument(std::string(what) + " must be " + std::to_string(size) + " bytes");
}

// One curve of a parameter set, with a BN context for the arithmetic.
class Curve {
public:
    explicit Curve(const std::string& oid)
        : ctx_(BN_CTX_new())
    {
        const GostCurve& c = gostCurve(oid);
        check(ctx_ != nullptr);
        Bn p = hexBn(c.p), a = hexBn(c.a), b = hexBn(c.b);
        group_.reset(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx_.get()));
        check(group_ != nullptr);
        q_ = hexBn(c.q);
        Point g(EC_POINT_new(group_.get()));
        check(g != nullptr);
        Bn x = hexBn(c.x), y = hexBn(c.y);
        check(EC_POINT_set_affine_coordinates(group_.get(), g.get(), x.get(), y.get(), ctx_.get()) == 1);
        Bn one = hexBn("1");
        // The cofactor is given as 1, so the group is treated as having exactly q points.
        check(EC_GROUP_set_generator(group_.get(), g.get(), q_.get(), one.get()) == 1);
    }

    const BIGNUM* q() const { return q_.get(); }
    BN_CTX* ctx() const { return ctx_.get(); }

    Point point(const Bytes& xy) const
    {
        requireSize(xy, 64, "a public key");
        Point point(EC_POINT_new(group_.get()));
        check(point != nullptr);
        Bn x = bytesBn(Bytes(xy.begin(), xy.begin() + 32));
        Bn y = bytesBn(Bytes(xy.begin() + 32, xy.end()));
        // Coordinates off the curve make OpenSSL fail here, and the caller receives a null Point
        // to test instead of an exception.
        if (EC_POINT_set_affine_coordinates(group_.get(), point.get(), x.get(), y.get(), ctx_.get()) != 1)
            return nullptr; // not on the curve
        return point;
    }

    // g·P + m·M, either term left out when its scalar is null.
    Point multiply(const BIGNUM* g, const EC_POINT* m, const BIGNUM* scalar) const
    {
        Point out(EC_POINT_new(group_.get()));
        check(out != nullptr);
        // OpenSSL skips a term whose scalar is null: gostPublicKey passes (d, null, null) to get
        // d·G, and gostVko passes (null, peer, scalar) to get scalar·peer.
        check(EC_POINT_mul(group_.get(), out.get(), g, m, scalar, ctx_.get()) == 1);
        return out;
    }

    // The affine coordinates, or false for the point at infinity.
    bool affine(const EC_POINT* point, BIGNUM* x, BIGNUM* y) const
    {
        if (EC_POINT_is_at_infinity(group_.get(), point))
            return false;
        check(EC_POINT_get_affine_coordinates(group_.get(), point, x, y, ctx_.get()) == 1);
        return true;
    }

private:
    std::unique_ptr<BN_CTX, CtxFree> ctx_;
    std::unique_ptr<EC_GROUP, GroupFree> group_;
    Bn q_;
};

// e = h mod q, and 1 when that is zero.
Bn hashScalar(const Curve& curve, const Bytes& hash)
{
    requireSize(hash, 32, "a hash");
    Bn e = newBn();
    Bn h = bytesBn(hash);
    // BN_nnmod reduces any 32-byte hash into [0, q-1], so e is 0 only for a multiple of q.
    // Replacing that 0 with 1 keeps the inverse taken in gostVerify defined.
    check(BN_nnmod(e.get(), h.get(), curve.q(), curve.ctx()) == 1);
    if (BN_is_zero(e.get()))
        check(BN_one(e.get()) == 1);
    return e;
}

Bn privateScalar(const Curve& curve, const Bytes& privateKey)
{
    requireSize(privateKey, 32, "a private key");
    Bn d = bytesBn(privateKey);
    // Both private keys and signing nonces must lie in [1, q-1]; 0 or a value of q or more throws.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), curve.q()) >= 0)
        throw std::invalid_argument("a private key must lie in [1, q-1]");
    return d;
}

Bytes pointBytes(const Curve& curve, const EC_POINT* point)
{
    Bn x = newBn(), y = newBn();
    check(curve.affine(point, x.get(), y.get()));
    Bytes xy = bnBytes(x.get());
    Bytes yBytes = bnBytes(y.get());
    xy.insert(xy.end(), yBytes.begin(), yBytes.end());
    return xy;
}

} // namespace

bool gostVerify(const std::string& paramSetOid, const Bytes& publicKeyXY, const Bytes& hash,
    const Bytes& signatureRS)
{
    Curve curve(paramSetOid);
    requireSize(signatureRS, 64, "a signature");
    Bn r = bytesBn(Bytes(signatureRS.begin(), signatureRS.begin() + 32));
    Bn s = bytesBn(Bytes(signatureRS.begin() + 32, signatureRS.end()));
    // An r or s outside [1, q-1] returns false before the public key is even parsed.
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), curve.q()) >= 0
        || BN_cmp(s.get(), curve.q()) >= 0)
        return false;
    Point publicKey = curve.point(publicKeyXY);
    if (!publicKey)
        return false;

    Bn e = hashScalar(curve, hash);
    // v = e⁻¹ mod q. Since q is prime and e is nonzero, the inverse exists.
    Bn v(BN_mod_inverse(nullptr, e.get(), curve.q(), curve.ctx()));
    check(v != nullptr);
    Bn z1 = newBn(), z2 = newBn();
    check(BN_mod_mul(z1.get(), s.get(), v.get(), curve.q(), curve.ctx()) == 1);
    check(BN_mod_mul(z2.get(), r.get(), v.get(), curve.q(), curve.ctx()) == 1);
    // Negates z2 mod q by computing q - z2, so z1 = s·v and z2 = -r·v.
    check(BN_mod_sub(z2.get(), curve.q(), z2.get(), curve.q(), curve.ctx()) == 1);

    // C = z1·G + z2·Q; the signature holds when C's x coordinate reduced mod q equals r.
    Point c = curve.multiply(z1.get(), publicKey.get(), z2.get());
    Bn x = newBn(), y = newBn();
    if (!curve.affine(c.get(), x.get(), y.get()))
        return false;
    Bn rr = newBn();
    check(BN_nnmod(rr.get(), x.get(), curve.q(), curve.ctx()) == 1);
    return BN_cmp(rr.get(), r.get()) == 0;
}

Bytes gostPublicKey(const std::string& paramSetOid, const Bytes& privateKey)
{
    Curve curve(paramSetOid);
    Bn d = privateScalar(curve, privateKey);
    return pointBytes(curve, curve.multiply(d.get(), nullptr, nullptr).get());
}

Bytes gostSignWithNonce(const std::string& paramSetOid, const Bytes& privateKey, const Bytes& hash,
    const Bytes& nonce)
{
    Curve curve(paramSetOid);
    Bn d = privateScalar(curve, privateKey);
    // The nonce passes through the same [1, q-1] check as a private key.
    Bn k = privateScalar(curve, nonce);
    Bn e = hashScalar(curve, hash);
    // Computes r = x(k·G) mod q, then s = (r·d + k·e) mod q.
    Point c = curve.multiply(k.get(), nullptr, nullptr);
    Bn x = newBn(), y = newBn(), r = newBn(), s = newBn(), ke = newBn();
    check(curve.affine(c.get(), x.get(), y.get()));
    check(BN_nnmod(r.get(), x.get(), curve.q(), curve.ctx()) == 1);
    check(BN_mod_mul(s.get(), r.get(), d.get(), curve.q(), curve.ctx()) == 1);
    check(BN_mod_mul(ke.get(), k.get(), e.get(), curve.q(), curve.ctx()) == 1);
    check(BN_mod_add(s.get(), s.get(), ke.get(), curve.q(), curve.ctx()) == 1);
    // A zero r or s gives no valid signature, so the caller must choose another nonce.
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()))
        throw std::invalid_argument("this nonce gives no signature");
    Bytes rs = bnBytes(r.get());
    Bytes sBytes = bnBytes(s.get());
    rs.insert(rs.end(), sBytes.begin(), sBytes.end());
    return rs;
}

Bytes gostVko(const std::string& paramSetOid, const Bytes& privateKey, const Bytes& peerPublicKeyXY,
    const Bytes& ukm)
{
    Curve curve(paramSetOid);
    Bn d = privateScalar(curve, privateKey);
    requireSize(ukm, 8, "a UKM");
    Bn u = bytesBn(ukm);
    Point peer = curve.point(peerPublicKeyXY);
    if (!peer)
        throw std::invalid_argument("the peer's public key is not on the curve");
    Bn scalar = newBn();
    // The peer point is multiplied by d·UKM mod q in a single step.
    check(BN_mod_mul(scalar.get(), d.get(), u.get(), curve.q(), curve.ctx()) == 1);
    Point shared = curve.multiply(nullptr, peer.get(), scalar.get());
    Bytes xy = pointBytes(curve, shared.get());
    // Each coordinate is reversed to little-endian, and X then Y is hashed with GOST R 34.11-94 to
    // give the 32-byte key.
    Bytes input = reversed(Bytes(xy.begin(), xy.begin() + 32));
    Bytes yLittle = reversed(Bytes(xy.begin() + 32, xy.end()));
    input.insert(input.end(), yLittle.begin(), yLittle.end());
    return gostr341194(input);
}

Bytes cryptoProDiversify(const Bytes& key, const Bytes& ukmBytes)
{
    requireSize(key, 32, "a key");
    requireSize(ukmBytes, 8, "a UKM");
    Bytes k = key;
    for (int i = 0; i < 8; ++i) {
        uint32_t s1 = 0, s2 = 0;
        for (int j = 0; j < 8; ++j) {
            // The key is read as eight little-endian 32-bit words. Their sums wrap modulo 2^32.
            uint32_t kj = uint32_t(k[4 * j]) | uint32_t(k[4 * j + 1]) << 8 | uint32_t(k[4 * j + 2]) << 16
                | uint32_t(k[4 * j + 3]) << 24;
            // Bit j of UKM byte i puts word j into s1, otherwise into s2. For a byte 0x05, s1 = k0
            // + k2 and s2 is the sum of the other six words.
            if (ukmBytes[i] & (1u << j))
                s1 += kj;
            else
                s2 += kj;
        }
        // The IV is s1 then s2, each as four little-endian bytes.
        Bytes iv(8);
        for (int b = 0; b < 4; ++b) {
            iv[b] = static_cast<unsigned char>(s1 >> (8 * b));
            iv[4 + b] = static_cast<unsigned char>(s2 >> (8 * b));
        }
        // The key is encrypted under itself with that IV; 32 bytes in CFB mode stay 32 bytes.
        // There is one round per UKM byte, eight rounds in all.
        k = gost28147Cfb(k, iv, k);
    }
    return k;
}

Bytes gostSessionKey(const std::string& paramSetOid, const Bytes& privateKey, const Bytes& peerPublicKeyXY,
    const Bytes& ukm)
{
    // gostVko reads the UKM as a big-endian number, while the diversification walks its bytes from
    // index 0, so it receives them in reverse order: ukmBytes[0] is the last byte of ukm.
    return cryptoProDiversify(gostVko(paramSetOid, privateKey, peerPublicKeyXY, ukm), reversed(ukm));
}

} // namespace qxtest

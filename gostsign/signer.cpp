/*
 * Signs a 32-byte hash by GOST R 34.10-2001 in the one static work area. The entry checks the OID
 * and lengths, takes the mutex and calls gostSign. gostSign prepares the set, reduces the hash to
 * e and repeats attempts until r and s are both non-zero. Each attempt loads the base point, draws
 * a nonce, reduces it modulo q, multiplies and takes r from the affine x. It then computes s =
 * (r*d + k*e) mod q. The work area and the stack below the entry are wiped under the same lock.
 */
#include "signer.h"

#include "big_number.h"
#include "curve_point.h"
#include "param_sets.h"
#include "wipe.h"
#include "work_area.h"

#include "win32.h"

#include <cstring>
#include <mutex>

namespace {

// One signing at a time: every signing uses the one work area and the
// static buffers of the arithmetic.
std::mutex gostSignMutex;

// Copies a constant into a cleared cell by its count of significant bytes.
void loadConstant(const GostNumber& constant, GostNumber& cell) {
    // Only the significant bytes are copied, and the bytes above them keep whatever the cell held,
    // so callers clear the cell first.
    std::memcpy(cell.magnitude, constant.magnitude, constant.count);
}

// 32 random bytes from a provider context acquired and released here.
std::uint8_t drawNonce(std::uint8_t* nonce) {
    HCRYPTPROV provider = 0;
    // A verify-only context needs no key container; failing to acquire it, or to generate, yields
    // status 2.
    if (!CryptAcquireContextW(&provider, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT)) {
        return GOST_BAD_OPERAND;
    }
    const BOOL generated = CryptGenRandom(provider, 32, nonce);
    // Released before the result is checked, so the context is freed whether or not generation
    // succeeded.
    CryptReleaseContext(provider, 0);
    return generated ? GOST_OK : GOST_BAD_OPERAND;
}

// One attempt with a fresh nonce; attempt is set when r and s are non-zero.
std::uint8_t attempt(std::uint8_t* nonce, bool& signedOk) {
    GostWorkArea& wa = gostWorkArea;
    signedOk = false;
    std::uint8_t status = gostLoadBasePoint();
    if (status == GOST_OK) status = drawNonce(nonce);
    // Reduced in place modulo q before it is used as the scalar.
    if (status == GOST_OK) status = bnMod(nonce, 32, wa.q.magnitude, 32, nonce);
    if (status == GOST_OK) status = gostScalarMultAffine(nonce);
    if (status == GOST_OK) status = bnMod(wa.R.X.magnitude, 32, wa.q.magnitude, 32, wa.r.magnitude);
    // A zero r returns OK with signedOk false, so gostSign draws a fresh nonce.
    if (status != GOST_OK || bnIsZeroBytes(wa.r.magnitude, 32)) {
        return status;
    }
    std::memcpy(wa.k.magnitude, nonce, 32);
    status = gostComputeS(wa.r.magnitude, wa.d.magnitude, wa.k.magnitude, wa.e.magnitude,
                          wa.q.magnitude, wa.s.magnitude);
    // A zero s likewise causes another attempt, while any non-OK status ends the loop.
    signedOk = status == GOST_OK && !bnIsZeroBytes(wa.s.magnitude, 32);
    return status;
}

}  // namespace

std::uint8_t gostPrepareSet(std::uint8_t letter) {
    const GostParamSet* table = gostParamSetTable(letter);
    if (table == nullptr) {
        return GOST_UNKNOWN_SET;
    }
    GostWorkArea& wa = gostWorkArea;
    // Recorded before the clear so gostLoadBasePoint can find the table later; an unknown letter
    // returns 3 before anything changes.
    gostCurrentSet = letter;
    gostClearWorkArea();
    loadConstant(table->a, wa.a);
    std::memcpy(wa.p.magnitude, table->p.magnitude, 32);
    std::memcpy(wa.q.magnitude, table->q.magnitude, 32);
    return GOST_OK;
}

std::uint8_t gostLoadBasePoint() {
    const GostParamSet* table = gostParamSetTable(gostCurrentSet);
    if (table == nullptr) {
        return GOST_UNKNOWN_SET;
    }
    GostPoint& P = gostWorkArea.P;
    std::memset(&P, 0, sizeof P);
    loadConstant(table->x, P.X);
    loadConstant(table->y, P.Y);
    // Z = 1 makes the projective point (X/1, Y/1) equal to the affine base point.
    P.Z.magnitude[0] = 1;
    return GOST_OK;
}

std::uint8_t gostComputeS(const std::uint8_t* r, const std::uint8_t* d, const std::uint8_t* k,
                          const std::uint8_t* e, const std::uint8_t* q, std::uint8_t* s) {
    GostWorkArea& wa = gostWorkArea;
    // Cleared so the four bytes above each 64-byte product read as zero in the 68-byte addition.
    std::memset(wa.rd, 0, sizeof wa.rd);
    std::memset(wa.ke, 0, sizeof wa.ke);
    std::memset(wa.sum, 0, sizeof wa.sum);
    std::uint8_t status = bnMulWords(r, 32, d, 32, bytesOf(wa.rd));
    if (status == GOST_OK) status = bnMulWords(k, 32, e, 32, bytesOf(wa.ke));
    std::uint8_t carry = 0;
    // Two products below 2^512 sum to less than 2^513, which fits in 68 bytes, so the carry is
    // always zero and goes unchecked.
    if (status == GOST_OK) status = bnAddWords(bytesOf(wa.rd), kSumBytes, bytesOf(wa.ke), &carry, bytesOf(wa.sum));
    if (status == GOST_OK) status = bnMod(bytesOf(wa.sum), kSumBytes, q, 32, s);
    return status;
}

std::uint8_t gostSign(const std::uint8_t* hash, const std::uint8_t* key, std::uint8_t letter,
                      std::uint8_t* sig) {
    std::uint8_t status = gostPrepareSet(letter);
    if (status != GOST_OK) {
        return status;
    }
    GostWorkArea& wa = gostWorkArea;
    // Copies in aligned cells: the caller's bytes may lie anywhere.
    std::memcpy(wa.hash.magnitude, hash, 32);
    std::memcpy(wa.d.magnitude, key, 32);
    status = bnMod(wa.hash.magnitude, 32, wa.q.magnitude, 32, wa.e.magnitude);
    if (status != GOST_OK) {
        return status;
    }
    if (bnIsZeroBytes(wa.e.magnitude, 32)) {
        // With e = 0 replaced by 1, the k*e term cannot vanish.
        wa.e.magnitude[0] = 1;
    }
    alignas(4) std::uint8_t nonce[32];
    bool signedOk = false;
    // Stops on the first error or the first attempt with non-zero r and s; no attempt limit is
    // set.
    while (status == GOST_OK && !signedOk) {
        status = attempt(nonce, signedOk);
    }
    // Wiped on the success path and the error path alike.
    gostWipe(nonce, sizeof nonce);
    if (status == GOST_OK) {
        std::memcpy(sig, wa.r.magnitude, 32);
        std::memcpy(sig + 32, wa.s.magnitude, 32);
    }
    return status;
}

int lyxSignHash(const std::uint8_t* key, std::int32_t keyLen, const std::uint8_t* hash,
                std::int32_t hashLen, std::uint8_t* sig, std::uint32_t* sigLen,
                const std::uint8_t* oid, std::int32_t oidLen) {
    // Checks run in a fixed order, so the earliest failure wins: oidLen 8 gives 3 even when keyLen
    // is 31.
    const std::uint8_t letter = gostParamSetLetter(oid, oidLen);
    if (letter == 0) {
        return GOST_UNKNOWN_SET;
    }
    if (keyLen != 32) {
        return GOST_BAD_OPERAND;
    }
    if (sigLen == nullptr) {
        return GOST_SIG_LENGTH;
    }
    if (hashLen != 32) {
        return GOST_BAD_OPERAND;
    }
    if (sig == nullptr) {
        *sigLen = 64;
        return GOST_OK;
    }
    if (*sigLen < 64) {
        return GOST_SIG_LENGTH;
    }
    // Held through the wipes below, so no other signing touches the work area before its secrets
    // are cleared.
    std::lock_guard<std::mutex> lock(gostSignMutex);
    const std::uint8_t status = gostSign(hash, key, letter, sig);
    // Nonce, key and partial products must not outlive the signing.
    gostClearWorkArea();
    // Called from here so its frame lies where gostSign's callees had theirs.
    gostWipeStackBelow();
    return status;
}

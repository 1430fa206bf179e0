// Machine limbs for the signer's hot arithmetic: 64-bit limbs with 128-bit
// products where the compiler has a 128-bit type, else (32-bit targets)
// 32-bit limbs with 64-bit products. Numbers stay byte arrays, least
// significant byte first; limbs are loaded and stored in that order, so the
// results do not depend on the limb width.
#pragma once

#include "word_access.h"

#include <cstdint>
#include <cstring>

#if defined(__SIZEOF_INT128__) && !defined(GOST_32BIT_LIMBS)
using GostLimb = std::uint64_t;
__extension__ typedef unsigned __int128 GostWideLimb;
#else
using GostLimb = std::uint32_t;
using GostWideLimb = std::uint64_t;
#endif

// On x86 the compiler's carry intrinsics give plain add-with-carry chains.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <x86intrin.h>
#define GOST_CARRY_INTRINSICS 1
#endif

constexpr unsigned kLimbBits = 8 * sizeof(GostLimb);
constexpr unsigned kLimbBytes = sizeof(GostLimb);
// Limbs of a 256-bit number and of a 512-bit product.
constexpr unsigned kLimbs = 32 / kLimbBytes;
constexpr unsigned kProductLimbs = 2 * kLimbs;

// A carry or borrow: 0 or 1.
using GostCarry = unsigned char;

inline GostLimb loadLimb(const std::uint8_t* bytes, unsigned i) {
    GostLimb w;
    std::memcpy(&w, bytes + kLimbBytes * i, sizeof w);
    return gostword::fromLittleEndian(w);
}

inline void storeLimb(std::uint8_t* bytes, unsigned i, GostLimb w) {
    w = gostword::fromLittleEndian(w);
    std::memcpy(bytes + kLimbBytes * i, &w, sizeof w);
}

inline void loadLimbs(const std::uint8_t* bytes, unsigned count, GostLimb* limbs) {
#pragma GCC unroll 16
    for (unsigned i = 0; i < count; ++i) {
        limbs[i] = loadLimb(bytes, i);
    }
}

inline void storeLimbs(const GostLimb* limbs, unsigned count, std::uint8_t* bytes) {
#pragma GCC unroll 16
    for (unsigned i = 0; i < count; ++i) {
        storeLimb(bytes, i, limbs[i]);
    }
}

// a + b + carry.
inline GostLimb addWithCarry(GostLimb a, GostLimb b, GostCarry& carry) {
#if defined(GOST_CARRY_INTRINSICS) && !defined(GOST_32BIT_LIMBS) && defined(__x86_64__)
    unsigned long long sum;
    carry = _addcarry_u64(carry, a, b, &sum);
    return sum;
#elif defined(GOST_CARRY_INTRINSICS)
    unsigned int sum;
    carry = _addcarry_u32(carry, a, b, &sum);
    return sum;
#else
    const GostWideLimb s = GostWideLimb(a) + b + carry;
    carry = GostCarry(s >> kLimbBits);
    return GostLimb(s);
#endif
}

// a - b - borrow.
inline GostLimb subWithBorrow(GostLimb a, GostLimb b, GostCarry& borrow) {
#if defined(GOST_CARRY_INTRINSICS) && !defined(GOST_32BIT_LIMBS) && defined(__x86_64__)
    unsigned long long difference;
    borrow = _subborrow_u64(borrow, a, b, &difference);
    return difference;
#elif defined(GOST_CARRY_INTRINSICS)
    unsigned int difference;
    borrow = _subborrow_u32(borrow, a, b, &difference);
    return difference;
#else
    const GostWideLimb d = GostWideLimb(a) - b - borrow;
    borrow = GostCarry(d >> kLimbBits) & 1;
    return GostLimb(d);
#endif
}

// a * b + c + carry, which always fits two limbs; carry out is the high one.
inline GostLimb mulAdd(GostLimb a, GostLimb b, GostLimb c, GostLimb& carry) {
    const GostWideLimb t = GostWideLimb(a) * b + c + carry;
    carry = GostLimb(t >> kLimbBits);
    return GostLimb(t);
}

// All ones when flag is 1, zero when it is 0: selections without branches.
inline GostLimb maskOf(GostLimb flag) { return GostLimb(0) - flag; }

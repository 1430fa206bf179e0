#pragma once

// Word-aligned little-endian numbers for the signer's routines, and their
// OpenSSL BIGNUM counterparts, which the tests use as the reference.

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace gosttest {

struct BnDeleter {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

struct CtxDeleter {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxDeleter>;

// A number as 32-bit words, least significant first; its bytes are the
// signer's little-endian form and 4-byte aligned.
struct Num {
    std::vector<std::uint32_t> words;

    Num() = default;
    explicit Num(std::size_t wordCount) : words(wordCount, 0) {}
    Num(std::initializer_list<std::uint32_t> w) : words(w) {}

    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(words.data()); }
    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(words.data()); }
    std::uint32_t len() const { return static_cast<std::uint32_t>(words.size() * 4); }
};

inline Bn toBn(const std::uint8_t* bytes, std::size_t len) {
    Bn n(BN_lebin2bn(bytes, static_cast<int>(len), nullptr));
    if (!n) throw std::runtime_error("BN_lebin2bn");
    return n;
}

inline Bn toBn(const Num& n) { return toBn(n.bytes(), n.len()); }

inline Bn bnHex(const std::string& hex) {
    BIGNUM* n = nullptr;
    if (!BN_hex2bn(&n, hex.c_str())) throw std::runtime_error("BN_hex2bn");
    return Bn(n);
}

// The number in wordCount words; throws when it does not fit.
inline Num toNum(const BIGNUM* n, std::size_t wordCount) {
    Num out(wordCount);
    if (BN_bn2lebinpad(n, out.bytes(), static_cast<int>(out.len())) < 0) {
        throw std::runtime_error("number does not fit");
    }
    return out;
}

inline Num numHex(const std::string& hex, std::size_t wordCount) {
    return toNum(bnHex(hex).get(), wordCount);
}

// Upper-case hex without leading zeros ("0" for zero).
inline std::string hexOf(const BIGNUM* n) {
    char* text = BN_bn2hex(n);
    std::string s = text ? text : "";
    OPENSSL_free(text);
    const std::size_t first = s.find_first_not_of('0');
    return first == std::string::npos ? "0" : s.substr(first);
}

inline std::string hexOf(const Num& n) { return hexOf(toBn(n).get()); }

inline std::string hexOf(const std::uint8_t* bytes, std::size_t len) {
    return hexOf(toBn(bytes, len).get());
}

// Random words with more than their share of the values that catch carry
// and estimate faults: 0, 1, all ones, the top bit alone.
class WordSource {
public:
    explicit WordSource(std::uint64_t seed) : engine_(seed) {}

    std::uint32_t word() {
        switch (engine_() % 8) {
        case 0: return 0;
        case 1: return 0xFFFFFFFFu;
        case 2: return 0x80000000u;
        case 3: return 1;
        default: return static_cast<std::uint32_t>(engine_());
        }
    }

    std::uint32_t uniform() { return static_cast<std::uint32_t>(engine_()); }

    // wordCount words with the top one non-zero.
    Num number(std::size_t wordCount, bool structured = true) {
        Num n(wordCount);
        for (auto& w : n.words) w = structured ? word() : uniform();
        while (wordCount > 0 && n.words[wordCount - 1] == 0) n.words[wordCount - 1] = uniform();
        return n;
    }

private:
    std::mt19937_64 engine_;
};

} // namespace gosttest

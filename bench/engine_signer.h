#pragma once

// Signing through the GOST engine of OpenSSL, the figure the benchmarks set
// their own signers against.

#include <openssl/types.h>

#include <cstddef>
#include <memory>

// A fresh GOST R 34.10-2001 key of the engine on the CryptoPro-A set and a
// context ready to sign with it.
class EngineSigner {
public:
    EngineSigner();

    // What could not be set up; null when the signer is ready.
    const char* error() const { return error_; }
    // Signs a 32-byte hash into a 64-byte signature.
    bool sign(const unsigned char* hash, unsigned char* signature);

private:
    struct Free {
        void operator()(ENGINE* engine) const;
        void operator()(EVP_PKEY* key) const;
        void operator()(EVP_PKEY_CTX* context) const;
    };

    const char* error_ = nullptr;
    std::unique_ptr<ENGINE, Free> engine_; // initialised: released with ENGINE_finish
    std::unique_ptr<EVP_PKEY, Free> key_;
    std::unique_ptr<EVP_PKEY_CTX, Free> context_;
};

// The engine interface is deprecated in OpenSSL 3, but the GOST signing of
// OpenSSL still comes only as an engine.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "engine_signer.h"

#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

// ENGINE_finish drops the functional reference taken by ENGINE_init, then ENGINE_free drops the
// structural one from ENGINE_by_id; engine_ holds only an engine that passed ENGINE_init.
void EngineSigner::Free::operator()(ENGINE* engine) const
{
    ENGINE_finish(engine);
    ENGINE_free(engine);
}

void EngineSigner::Free::operator()(EVP_PKEY* key) const
{
    EVP_PKEY_free(key);
}

void EngineSigner::Free::operator()(EVP_PKEY_CTX* context) const
{
    EVP_PKEY_CTX_free(context);
}

EngineSigner::EngineSigner()
{
    ENGINE_load_dynamic();
    ENGINE* engine = ENGINE_by_id("gost");
    // A failed ENGINE_init leaves only the structural reference, freed here so that the deleter's
    // ENGINE_finish never meets an uninitialised engine.
    if (engine && !ENGINE_init(engine)) {
        ENGINE_free(engine);
        engine = nullptr;
    }
    engine_.reset(engine);
    // The engine's key methods are found only through the defaults.
    if (!engine_ || !ENGINE_set_default(engine, ENGINE_METHOD_PKEY_METHS | ENGINE_METHOD_PKEY_ASN1_METHS)) {
        error_ = "the GOST engine cannot be loaded";
        return;
    }
    std::unique_ptr<EVP_PKEY_CTX, Free> generator(EVP_PKEY_CTX_new_id(NID_id_GostR3410_2001, engine));
    EVP_PKEY* key = nullptr;
    // The "paramset" control string "A" picks the CryptoPro-A set for the generated key.
    if (!generator || EVP_PKEY_keygen_init(generator.get()) <= 0
        || EVP_PKEY_CTX_ctrl_str(generator.get(), "paramset", "A") <= 0
        || EVP_PKEY_keygen(generator.get(), &key) <= 0) {
        error_ = "no key from the GOST engine";
        return;
    }
    key_.reset(key);
    context_.reset(EVP_PKEY_CTX_new(key, engine));
    // Every failing path sets error_, so a null error_ means context_ exists and is initialised
    // for signing.
    if (!context_ || EVP_PKEY_sign_init(context_.get()) <= 0)
        error_ = "EVP_PKEY_sign_init failed";
}

bool EngineSigner::sign(const unsigned char* hash, unsigned char* signature)
{
    // length gives EVP_PKEY_sign the 64-byte capacity of signature; the hash length is fixed at
    // 32.
    size_t length = 64;
    return !error_ && EVP_PKEY_sign(context_.get(), signature, &length, hash, 32) > 0;
}

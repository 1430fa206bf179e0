/*
 * Computes GOST R 34.11-94 digests and GOST 28147-89 CFB encryption through OpenSSL. Both
 * algorithms are fetched once from a private library context that loads the gostprov and default
 * providers. Each public function reaches them through library(), which throws if either fetch
 * failed, so a load failure surfaces on the first call, not at startup.
 */
#include "gost_provider.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <stdexcept>

namespace qxtest {
namespace {

struct GostLibrary {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* gost = context ? OSSL_PROVIDER_load(context, "gostprov") : nullptr;
    OSSL_PROVIDER* base = context ? OSSL_PROVIDER_load(context, "default") : nullptr;
    EVP_MD* digest = gost ? EVP_MD_fetch(context, "md_gost94", nullptr) : nullptr;
    EVP_CIPHER* cipher = gost ? EVP_CIPHER_fetch(context, "gost89", nullptr) : nullptr;

    // Frees in reverse order of acquisition: algorithms before providers, and providers before the
    // context they were loaded into.
    ~GostLibrary()
    {
        EVP_CIPHER_free(cipher);
        EVP_MD_free(digest);
        if (base)
            OSSL_PROVIDER_unload(base);
        if (gost)
            OSSL_PROVIDER_unload(gost);
        OSSL_LIB_CTX_free(context);
    }
};

const GostLibrary& library()
{
    // Constructed once and kept for the program's lifetime. A failed load is never retried, so
    // every later call throws as well.
    static const GostLibrary instance;
    if (!instance.digest || !instance.cipher)
        throw std::runtime_error("the GOST provider (gostprov) cannot be loaded");
    return instance;
}

} // namespace

Bytes gostr341194(const Bytes& data)
{
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), digest.data(), &length, library().digest, nullptr))
        throw std::runtime_error("GOST R 34.11-94 digest failed");
    digest.resize(length);
    return digest;
}

Bytes gost28147Cfb(const Bytes& key, const Bytes& iv, const Bytes& data)
{
    if (key.size() != 32 || iv.size() != 8)
        throw std::invalid_argument("GOST 28147-89 needs a 32-byte key and an 8-byte IV");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // Leaves room for one extra block beyond the input, since EVP_EncryptFinal_ex may write up to
    // a block; the result is trimmed to what was actually produced.
    Bytes out(data.size() + 8);
    int length = 0;
    int tail = 0;
    if (!context || !EVP_EncryptInit_ex2(context.get(), library().cipher, key.data(), iv.data(), nullptr)
        || !EVP_EncryptUpdate(context.get(), out.data(), &length, data.data(), static_cast<int>(data.size()))
        || !EVP_EncryptFinal_ex(context.get(), out.data() + length, &tail))
        throw std::runtime_error("GOST 28147-89 encryption failed");
    out.resize(static_cast<size_t>(length + tail));
    return out;
}

} // namespace qxtest

/*
 * Supplies the GOST R 34.11-94 digest and GOST 28147-89 CFB encryption from one process-wide
 * GostProvider, built on first use, which owns a private OpenSSL library context with the gostprov
 * and default providers loaded and fetches the digest and cipher once. gostr341194 and
 * gost28147Cfb both get their algorithm from provider() and return an empty result whenever it is
 * missing or an OpenSSL call fails.
 */
#include "gost_provider.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdio>
#include <memory>

namespace softtoken {
namespace {

class GostProvider {
public:
    // The default provider is loaded and the algorithms are fetched only once gostprov has loaded;
    // any failure leaves the pointers null, and since the constructor runs once, the message is
    // printed at most once.
    GostProvider()
        : context_(OSSL_LIB_CTX_new())
    {
        if (context_)
            gost_ = OSSL_PROVIDER_load(context_, "gostprov");
        if (gost_) {
            base_ = OSSL_PROVIDER_load(context_, "default");
            digest_ = EVP_MD_fetch(context_, "md_gost94", nullptr);
            cipher_ = EVP_CIPHER_fetch(context_, "gost89", nullptr);
        }
        if (!digest_ || !cipher_)
            std::fprintf(stderr, "softtoken: the GOST provider of OpenSSL (gostprov) cannot be loaded\n");
    }

    // Releases in reverse order of acquisition: the fetched algorithms before the providers that
    // supply them, and the library context last.
    ~GostProvider()
    {
        EVP_CIPHER_free(cipher_);
        EVP_MD_free(digest_);
        if (base_)
            OSSL_PROVIDER_unload(base_);
        if (gost_)
            OSSL_PROVIDER_unload(gost_);
        OSSL_LIB_CTX_free(context_);
    }

    GostProvider(const GostProvider&) = delete;
    GostProvider& operator=(const GostProvider&) = delete;

    const EVP_MD* digest() const { return digest_; }
    const EVP_CIPHER* cipher() const { return cipher_; }

private:
    OSSL_LIB_CTX* context_ = nullptr;
    OSSL_PROVIDER* gost_ = nullptr;
    OSSL_PROVIDER* base_ = nullptr;
    EVP_MD* digest_ = nullptr;
    EVP_CIPHER* cipher_ = nullptr;
};

const GostProvider& provider()
{
    // A function-local static is constructed on the first call, with thread-safe initialization,
    // and destroyed at program exit.
    static const GostProvider instance;
    return instance;
}

} // namespace

Bytes gostr341194(const unsigned char* data, size_t length)
{
    const EVP_MD* md = provider().digest();
    // Sized for any digest, then trimmed to the length EVP_Digest reports.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (!md || !EVP_Digest(data, length, digest.data(), &size, md, nullptr))
        return {};
    digest.resize(size);
    return digest;
}

Bytes gost28147Cfb(const Bytes& key, const Bytes& iv, const Bytes& data)
{
    const EVP_CIPHER* cipher = provider().cipher();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // The buffer holds the input length plus one 8-byte block of room for whatever EncryptFinal
    // writes; the result is trimmed to what was actually written.
    Bytes out(data.size() + 8);
    int length = 0;
    int tail = 0;
    // A 32-byte key and an 8-byte IV are the GOST 28147-89 sizes; any other size, or any failing
    // OpenSSL step, returns empty.
    if (!cipher || !ctx || key.size() != 32 || iv.size() != 8
        || !EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), iv.data(), nullptr)
        || !EVP_EncryptUpdate(ctx.get(), out.data(), &length, data.data(), static_cast<int>(data.size()))
        || !EVP_EncryptFinal_ex(ctx.get(), out.data() + length, &tail))
        return {};
    out.resize(static_cast<size_t>(length + tail));
    return out;
}

} // namespace softtoken

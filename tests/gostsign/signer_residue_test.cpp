// After a signing, neither the stack of the thread that signed nor the
// program's static data may hold the key, the nonce or the values that give
// the key away together with the public signature: r*d, k*e and the quotient
// Q = floor((r*d + k*e) / q), for which Q*q + s = r*d + k*e.

#include "signer.h"
#include "gost_reference.h"
#include "reference_numbers.h"

#include <gtest/gtest.h>

#include <link.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <random>

using namespace gosttest;
using qxtest::Bytes;

namespace {

constexpr std::size_t kStackBytes = 512 * 1024;

// A thread stack owned by the test, so that it can be read after the thread
// has ended.
class OwnedStack {
public:
    OwnedStack() {
        void* p = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
    }
    ~OwnedStack() {
        if (base_) munmap(base_, kStackBytes);
    }
    OwnedStack(const OwnedStack&) = delete;
    OwnedStack& operator=(const OwnedStack&) = delete;

    unsigned char* base() const { return base_; }

private:
    unsigned char* base_;
};

struct Signing {
    const Bytes* key;
    const Bytes* hash;
    const Bytes* oid;
    Bytes sig;
    int status = -1;
};

void* signOnThisThread(void* arg) {
    auto* job = static_cast<Signing*>(arg);
    std::uint32_t sigLen = 64;
    job->status = lyxSignHash(job->key->data(), 32, job->hash->data(), 32, job->sig.data(), &sigLen,
                              job->oid->data(), 9);
    return nullptr;
}

// Runs the signing on a thread whose stack is `stack`.
bool signOnOwnedStack(const OwnedStack& stack, Signing& job) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    const bool started = pthread_attr_setstack(&attr, stack.base(), kStackBytes) == 0 &&
                         pthread_create(&thread, &attr, signOnThisThread, &job) == 0;
    pthread_attr_destroy(&attr);
    return started && pthread_join(thread, nullptr) == 0;
}

struct Region {
    std::string name;
    const unsigned char* begin;
    std::size_t size;
};

// The writable segments of the program: every static variable of the signer.
int addWritableSegments(dl_phdr_info* info, std::size_t, void* data) {
    auto* regions = static_cast<std::vector<Region>*>(data);
    // The first object reported is the program itself.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) != 0) {
            regions->push_back({"static data",
                                reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr),
                                segment.p_memsz});
        }
    }
    return 1;
}

struct Secret {
    std::string name;
    Bytes littleEndian;  // the significant bytes
};

Secret secretOf(const std::string& name, const BIGNUM* n) {
    Bytes b(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2lebinpad(n, b.data(), static_cast<int>(b.size()));
    return {name, b};
}

// Every 8-byte piece of the value at a 4-byte offset, in both byte orders:
// a 64-bit limb or two adjacent 32-bit words left behind are found too.
// Pieces with fewer than five non-zero bytes could match by chance.
std::vector<std::pair<std::string, Bytes>> piecesOf(const Secret& secret) {
    std::vector<std::pair<std::string, Bytes>> pieces;
    const Bytes bigEndian(secret.littleEndian.rbegin(), secret.littleEndian.rend());
    for (const auto& [order, bytes] : {std::make_pair("le", secret.littleEndian), std::make_pair("be", bigEndian)}) {
        for (std::size_t offset = 0; offset + 8 <= bytes.size(); offset += 4) {
            Bytes piece(bytes.begin() + offset, bytes.begin() + offset + 8);
            if (std::count(piece.begin(), piece.end(), 0) <= 3) {
                pieces.emplace_back(secret.name + " " + order + " bytes " + std::to_string(offset), piece);
            }
        }
    }
    return pieces;
}

std::vector<std::string> findPieces(const std::vector<Secret>& secrets, const std::vector<Region>& regions) {
    std::vector<std::string> found;
    for (const Secret& secret : secrets) {
        for (const auto& [what, piece] : piecesOf(secret)) {
            for (const Region& region : regions) {
                const void* hit = memmem(region.begin, region.size, piece.data(), piece.size());
                if (hit) {
                    found.push_back(what + " in " + region.name + " at offset " +
                                    std::to_string(static_cast<const unsigned char*>(hit) - region.begin));
                }
            }
        }
    }
    return found;
}

// d, k, r*d, k*e and Q of a signing, computed by OpenSSL from the signature:
// k = (s - r*d) / e mod q.
std::vector<Secret> secretsOf(const Bytes& key, const Bytes& hash, const Bytes& sig, const char* qHex) {
    BnCtx ctx(BN_CTX_new());
    const Bn q = bnHex(qHex);
    const Bn d = toBn(key.data(), 32);
    const Bn r = toBn(sig.data(), 32);
    const Bn s = toBn(sig.data() + 32, 32);
    Bn e(BN_new()), k(BN_new()), rd(BN_new()), ke(BN_new()), sum(BN_new()), quotient(BN_new()), rest(BN_new());
    BN_nnmod(e.get(), toBn(hash.data(), 32).get(), q.get(), ctx.get());
    if (BN_is_zero(e.get())) BN_one(e.get());
    BN_mul(rd.get(), r.get(), d.get(), ctx.get());
    BN_mod_sub(k.get(), s.get(), rd.get(), q.get(), ctx.get());
    Bn eInverse(BN_mod_inverse(nullptr, e.get(), q.get(), ctx.get()));
    BN_mod_mul(k.get(), k.get(), eInverse.get(), q.get(), ctx.get());
    BN_mul(ke.get(), k.get(), e.get(), ctx.get());
    BN_add(sum.get(), rd.get(), ke.get());
    BN_div(quotient.get(), rest.get(), sum.get(), q.get(), ctx.get());
    EXPECT_EQ(BN_cmp(rest.get(), s.get()), 0) << "s is not (r*d + k*e) mod q";
    return {secretOf("d", d.get()), secretOf("k", k.get()), secretOf("r*d", rd.get()),
            secretOf("k*e", ke.get()), secretOf("Q", quotient.get())};
}

TEST(SignerResidue, NoSecretOnTheStackOrInStaticDataAfterASigning) {
    std::mt19937_64 engine(12);
    for (const char* oid : {qxtest::gostTestParamSet, qxtest::gostCryptoProA, qxtest::gostCryptoProB,
                            qxtest::gostCryptoProC}) {
        // Key and hash live on the heap, which is not searched.
        Bytes key(32), hash(32);
        for (auto& b : key) b = static_cast<unsigned char>(engine());
        for (auto& b : hash) b = static_cast<unsigned char>(engine());
        key[31] &= 0x7F;
        const Bytes der = qxtest::gostParamSetDer(oid);
        Signing job{&key, &hash, &der, Bytes(64), -1};
        OwnedStack stack;
        ASSERT_NE(stack.base(), nullptr);
        ASSERT_TRUE(signOnOwnedStack(stack, job));
        ASSERT_EQ(job.status, 0) << oid;

        std::vector<Region> regions = {{"the signing thread's stack", stack.base(), kStackBytes}};
        dl_iterate_phdr(addWritableSegments, &regions);
        ASSERT_GE(regions.size(), 2u);
        const auto secrets = secretsOf(key, hash, job.sig, qxtest::gostCurve(oid).q);
        const auto found = findPieces(secrets, regions);
        EXPECT_TRUE(found.empty()) << oid << ": " << ::testing::PrintToString(found);
    }
}

} // namespace

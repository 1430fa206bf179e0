// Signs on every parameter set with the signer as built for Windows, its
// nonces from the real CryptoAPI, and writes each signature with its key and
// hash to the file named on the command line, for the independent reference
// on Linux to verify. Exit 0 when every signing succeeded and the file was
// written; otherwise a message on standard error and exit 1.

#include "signer.h"
#include "signer_forms.h"
#include "gost_param_sets.h"
#include "signature_record.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <random>

namespace {

constexpr int kSignaturesPerSet = 32;

qxtest::Bytes randomBytes(std::mt19937_64& engine) {
    qxtest::Bytes bytes(32);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(engine());
    return bytes;
}

// Signs hash (big-endian) with key (big-endian); the signature in the
// page's form, or empty on a failed signing.
qxtest::Bytes sign(const std::string& oid, const qxtest::Bytes& key, const qxtest::Bytes& hash) {
    const qxtest::Bytes der = qxtest::gostParamSetDer(oid);
    const qxtest::Bytes keyLe = qxtest::reversed(key);
    const qxtest::Bytes hashLe = qxtest::reversed(hash);
    qxtest::Bytes sig(64);
    std::uint32_t sigLen = 64;
    const int status = lyxSignHash(keyLe.data(), 32, hashLe.data(), 32, sig.data(), &sigLen,
                                   der.data(), 9);
    if (status != 0) {
        std::cerr << "lyxSignHash on " << oid << " returned " << status << '\n';
        return {};
    }
    return gosttest::pageForm(sig);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: signature_writer FILE\n";
        return 1;
    }
    std::ofstream out(argv[1]);
    if (!out) {
        std::cerr << "cannot create " << argv[1] << '\n';
        return 1;
    }
    std::mt19937_64 engine(std::random_device{}());
    for (const std::string& oid : qxtest::gostParamSetOids()) {
        for (int i = 0; i < kSignaturesPerSet; ++i) {
            qxtest::Bytes key = randomBytes(engine);
            key[0] &= 0x7F;  // below q on every set
            key[31] |= 1;    // and not zero
            // The last hash is q itself: e = 0, which the signer takes as 1.
            const qxtest::Bytes hash = i + 1 < kSignaturesPerSet
                                           ? randomBytes(engine)
                                           : qxtest::fromHex(qxtest::gostCurve(oid).q);
            const qxtest::Bytes signature = sign(oid, key, hash);
            if (signature.empty())
                return 1;
            out << qxtest::SignatureRecord{oid, key, hash, signature};
        }
    }
    out.close();
    if (!out) {
        std::cerr << "cannot write " << argv[1] << '\n';
        return 1;
    }
    return 0;
}

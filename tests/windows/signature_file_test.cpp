// The signatures that the signer made as a Windows program under Wine, its
// nonces from the real CryptoAPI, verified with the independent reference.

#include "signature_record.h"
#include "gost_reference.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

namespace {

TEST(WindowsSignatureFileTest, EverySignatureVerifiesWithTheReference) {
    std::ifstream in(QX_WINDOWS_SIGNATURE_FILE);
    ASSERT_TRUE(in) << "cannot read " << QX_WINDOWS_SIGNATURE_FILE
                    << "; the Windows test build writes it";
    std::set<std::string> oids;
    std::set<qxtest::Bytes> rValues;
    std::size_t records = 0;
    qxtest::SignatureRecord record;
    while (qxtest::readSignatureRecord(in, record)) {
        ++records;
        const qxtest::Bytes publicKey = qxtest::gostPublicKey(record.oid, record.key);
        EXPECT_TRUE(qxtest::gostVerify(record.oid, publicKey, record.hash, record.signature)) << record;
        oids.insert(record.oid);
        rValues.insert(qxtest::Bytes(record.signature.begin(), record.signature.begin() + 32));
    }
    EXPECT_TRUE(in.eof()) << "a malformed line after " << records << " records";
    // Every parameter set signed, and every signature with a nonce of its own.
    const std::vector<std::string> all = qxtest::gostParamSetOids();
    EXPECT_EQ(oids, std::set<std::string>(all.begin(), all.end()));
    EXPECT_EQ(rValues.size(), records);
}

} // namespace

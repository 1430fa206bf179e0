#pragma once

// The file through which signatures made on Windows reach the independent
// reference on Linux: one line a signature, "OID KEY HASH SIGNATURE", the
// parameter set's dotted OID, then the private key d, the hash and the
// signature r then s, each plain big-endian hexadecimal as a page sees it.

#include "bytes.h"

#include <istream>
#include <ostream>
#include <string>

namespace qxtest {

struct SignatureRecord {
    std::string oid;
    Bytes key;
    Bytes hash;
    Bytes signature;
};

inline std::ostream& operator<<(std::ostream& out, const SignatureRecord& record) {
    return out << record.oid << ' ' << toHex(record.key) << ' ' << toHex(record.hash) << ' '
               << toHex(record.signature) << '\n';
}

// Reads the next record: false at the end of the file or on a line with
// missing fields; throws std::invalid_argument on a field that is not hex.
inline bool readSignatureRecord(std::istream& in, SignatureRecord& record) {
    std::string key, hash, signature;
    if (!(in >> record.oid >> key >> hash >> signature))
        return false;
    record.key = fromHex(key);
    record.hash = fromHex(hash);
    record.signature = fromHex(signature);
    return true;
}

} // namespace qxtest

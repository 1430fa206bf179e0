#pragma once

// The signer's byte forms beside the page's: the signer takes and gives
// integers least significant byte first, the page writes them big-endian.

#include "bytes.h"

#include <string>

namespace gosttest {

// The signer's form of a big-endian hexadecimal number.
inline qxtest::Bytes le(const std::string& bigEndianHex) {
    return qxtest::reversed(qxtest::fromHex(bigEndianHex));
}

// The page's form of the signer's signature: r || s, each half reversed.
inline qxtest::Bytes pageForm(const qxtest::Bytes& sig) {
    qxtest::Bytes r = qxtest::reversed(qxtest::Bytes(sig.begin(), sig.begin() + 32));
    const qxtest::Bytes s = qxtest::reversed(qxtest::Bytes(sig.begin() + 32, sig.end()));
    r.insert(r.end(), s.begin(), s.end());
    return r;
}

} // namespace gosttest

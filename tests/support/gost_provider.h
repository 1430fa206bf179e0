#pragma once

#include "bytes.h"

// GOST R 34.11-94 and GOST 28147-89 from the GOST provider of OpenSSL
// (libengine-gost-openssl), loaded into a library context of its own so that
// no system configuration is needed. Failures throw std::runtime_error.
namespace qxtest {

// GOST R 34.11-94 with the CryptoPro parameters: the 32 digest bytes in the
// order the provider outputs them.
Bytes gostr341194(const Bytes& data);

// GOST 28147-89 encryption in CFB mode with the CryptoPro-A S-boxes.
Bytes gost28147Cfb(const Bytes& key, const Bytes& iv, const Bytes& data);

} // namespace qxtest

#pragma once

#include "bytes.h"

#include <cstddef>

namespace softtoken {

// GOST R 34.11-94 (CryptoPro parameters) and GOST 28147-89 from the GOST
// provider of OpenSSL, in a library context of the module's own, so that no
// system configuration is needed. Failures give an empty result; the first
// failure to load the provider is reported on standard error.

// The 32 digest bytes as the provider outputs them.
Bytes gostr341194(const unsigned char* data, size_t length);
// CFB mode with the CryptoPro-A S-boxes.
Bytes gost28147Cfb(const Bytes& key, const Bytes& iv, const Bytes& data);

} // namespace softtoken

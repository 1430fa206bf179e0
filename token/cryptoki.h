#pragma once

// The PKCS#11 declarations. p11-kit's header packs its structures to one byte
// on Windows, as the standard prescribes for that platform.
#include <p11-kit/pkcs11.h>

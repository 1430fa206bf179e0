// gost-verify PUBLIC-KEY HASH SIGNATURE: checks a GOST R 34.10-2001
// signature on the CryptoPro-A parameter set with OpenSSL's BN/EC code.
// All three values are big-endian hexadecimal: X then Y, h, r then s.
// Exits 0 when the signature verifies, 1 when it does not, 2 on bad input.

#include "gost_reference.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: gost-verify PUBLIC-KEY HASH SIGNATURE\n";
        return 2;
    }
    try {
        const bool valid = qxtest::gostVerify(qxtest::gostCryptoProA, qxtest::fromHex(argv[1]),
                                              qxtest::fromHex(argv[2]), qxtest::fromHex(argv[3]));
        std::cout << (valid ? "signature verifies" : "signature does not verify") << std::endl;
        return valid ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "gost-verify: " << e.what() << std::endl;
        return 2;
    }
}

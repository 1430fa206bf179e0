// gost-hash FILE: the GOST R 34.11-94 hash (CryptoPro parameters) of the
// file's bytes, from OpenSSL's GOST provider, in the page's form: the
// big-endian h that gost-verify takes, as upper-case hexadecimal.
// Exits 0 with the hash, 2 when the file cannot be read.

#include "gost_provider.h"

#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: gost-hash FILE\n";
        return 2;
    }
    try {
        std::ifstream file(argv[1], std::ios::binary);
        const qxtest::Bytes data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (!file.good() && !file.eof()) {
            std::cerr << "gost-hash: cannot read " << argv[1] << "\n";
            return 2;
        }
        // The provider writes the digest least significant byte first.
        std::cout << qxtest::toHex(qxtest::reversed(qxtest::gostr341194(data))) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "gost-hash: " << e.what() << std::endl;
        return 2;
    }
}

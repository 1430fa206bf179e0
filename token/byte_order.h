#pragma once

#include <vector>

namespace quellix {

// The page writes every GOST value big-endian; the token's forms differ.
// Each transform rearranges a byte string in place.

// Byte n-1 first, byte 0 last: hashes and UKMs.
void reverseWhole(std::vector<unsigned char>& bytes);

// The first n/2 bytes (rounded down) and the rest, each reversed by itself:
// public keys and the built-in signer's signatures.
void reverseEachHalf(std::vector<unsigned char>& bytes);

// The last n/2 bytes (rounded down) first, then the first n/2; of an odd
// length the middle byte stays in the middle: token signatures.
void swapHalves(std::vector<unsigned char>& bytes);

} // namespace quellix

// The built-in GOST R 34.10-2001 signer.
//
// lyxSignHash signs a 32-byte hash with a 32-byte private key over the
// parameter set named by its OID (DER, 9 bytes) with a random nonce from the
// CryptoAPI. Key, hash and the two signature halves r (bytes 0-31) and s
// (bytes 32-63) are integers, least significant byte first. Statuses:
// 0 success (or size query answered), 1 sigLen missing or below 64,
// 2 key or hash length not 32 or a failed random source, 3 unknown OID,
// 15 zero modulus, 17 no inverse. On failure sig is not written.
//
// Signings are serialised: the signer works in one static work area.
#pragma once

#include <cstdint>

int lyxSignHash(const std::uint8_t* key, std::int32_t keyLen, const std::uint8_t* hash,
                std::int32_t hashLen, std::uint8_t* sig, std::uint32_t* sigLen,
                const std::uint8_t* oid, std::int32_t oidLen);

// The signing's steps, for the entry and for tests that hold the work area
// to themselves.

// Makes the set of the letter current: clears the work area and loads p, a
// and q. 3 for an unknown letter.
std::uint8_t gostPrepareSet(std::uint8_t letter);
// Loads the current set's base point into P (Z = 1).
std::uint8_t gostLoadBasePoint();
// Signs with the prepared set; hash and key 32 bytes, sig 64 bytes.
std::uint8_t gostSign(const std::uint8_t* hash, const std::uint8_t* key, std::uint8_t letter,
                      std::uint8_t* sig);
// s = (r*d + k*e) mod q over the full 512-bit products.
std::uint8_t gostComputeS(const std::uint8_t* r, const std::uint8_t* d, const std::uint8_t* k,
                          const std::uint8_t* e, const std::uint8_t* q, std::uint8_t* s);

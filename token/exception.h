#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "cryptoki.h"

namespace quellix {

// The code of a failure that carries none of its own.
constexpr std::int32_t failureWithoutCode = -53;

// The system's own failure: the code is all that reaches the page, the
// operation name lives only in the message ("C_Login -4").
class Exception : public std::runtime_error {
public:
    Exception(const std::string& name, std::int32_t code);

    std::int32_t code;
};

// A failing PKCS#11 call, named after the function, carrying the mapped code.
class Pkcs11Exception : public Exception {
public:
    Pkcs11Exception(const std::string& functionName, CK_RV rv);
};

// Maps a PKCS#11 return value to the system's error code.
std::int32_t pkcs11ErrorCode(CK_RV rv);

// Throws the Pkcs11Exception of the named call unless rv is CKR_OK.
void checkPkcs11(const char* functionName, CK_RV rv);

} // namespace quellix

/*
 * Builds the system's exceptions and maps PKCS#11 return values to its error codes. checkPkcs11
 * turns any result other than CKR_OK into a Pkcs11Exception, whose code comes from
 * pkcs11ErrorCode.
 */
#include "exception.h"

namespace quellix {

Exception::Exception(const std::string& name, std::int32_t code)
    : std::runtime_error(name + " " + std::to_string(code)), code(code) {}

Pkcs11Exception::Pkcs11Exception(const std::string& functionName, CK_RV rv)
    : Exception(functionName, pkcs11ErrorCode(rv)) {}

void checkPkcs11(const char* functionName, CK_RV rv) {
    if (rv != CKR_OK) {
        throw Pkcs11Exception(functionName, rv);
    }
}

std::int32_t pkcs11ErrorCode(CK_RV rv) {
    switch (rv) {
    case CKR_OK: return 0;
    // CKR_HOST_MEMORY and CKR_DEVICE_MEMORY share -40, so the page cannot tell them apart.
    case CKR_HOST_MEMORY: return -40;
    case CKR_ARGUMENTS_BAD: return -10;
    case CKR_DEVICE_MEMORY: return -40;
    case CKR_PIN_INCORRECT: return -4;
    case CKR_PIN_INVALID: return -3;
    case CKR_PIN_LEN_RANGE: return -6;
    case CKR_PIN_LOCKED: return -5;
    case CKR_TOKEN_NOT_PRESENT: return -1;
    case CKR_USER_NOT_LOGGED_IN: return -2;
    case CKR_CRYPTOKI_NOT_INITIALIZED: return -51;
    // For rv 0x80000000, 0xFFFFFFB0 - 0x80000000 gives 0x7FFFFFB0, which is positive; for rv 1 the
    // result is -81.
    default:
        // -80 - rv in 32-bit arithmetic, read back as signed: vendor values
        // (0x80000000 and up) mostly wrap to positive codes.
        return static_cast<std::int32_t>(0xFFFFFFB0u - static_cast<std::uint32_t>(rv));
    }
}

} // namespace quellix

/*
 * Checks how a PKCS#11 return value becomes the signed code carried by Pkcs11Exception and its
 * base Exception, and that every message is the call name, a blank and that code.
 */
#include "exception.h"

#include <gtest/gtest.h>

namespace quellix {
namespace {

struct ErrorCase {
    CK_RV rv;
    std::int32_t code;
};

TEST(Pkcs11ErrorCode, MapsEveryRowAndWrapsTheRest) {
    const ErrorCase cases[] = {
        {CKR_OK, 0},
        {CKR_HOST_MEMORY, -40},
        {CKR_ARGUMENTS_BAD, -10},
        {CKR_DEVICE_MEMORY, -40},
        {CKR_PIN_INCORRECT, -4},
        {CKR_PIN_INVALID, -3},
        {CKR_PIN_LEN_RANGE, -6},
        {CKR_PIN_LOCKED, -5},
        {CKR_TOKEN_NOT_PRESENT, -1},
        {CKR_USER_NOT_LOGGED_IN, -2},
        {CKR_CRYPTOKI_NOT_INITIALIZED, -51},
        // Everything else: -80 - rv in 32-bit arithmetic.
        {CKR_GENERAL_ERROR, -85},
        {CKR_BUFFER_TOO_SMALL, -416},
        {CKR_NO_EVENT, -88},
        {CKR_CRYPTOKI_ALREADY_INITIALIZED, -481},
        {CKR_SESSION_HANDLE_INVALID, -80 - 0xB3},
        {0x80000000UL, 0x7FFFFFB0},
        {0xFFFFFFFFUL, -79},
    };
    // Values outside the table wrap in 32 bits: 0x80000000 gives -80 minus it, which is
    // 0x7FFFFFB0, and 0xFFFFFFFF, read as -1, gives -80 + 1 = -79.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rv);
        EXPECT_EQ(pkcs11ErrorCode(c.rv), c.code);
        // CKR_OK is only mapped, never thrown, so no exception is built for it.
        if (c.rv != CKR_OK) {
            Pkcs11Exception e("C_Any", c.rv);
            EXPECT_EQ(e.code, c.code);
            EXPECT_EQ(std::string(e.what()), "C_Any " + std::to_string(c.code));
        }
    }
}

TEST(Exception, MessageIsNameBlankCodeAndCatchableAsException) {
    try {
        throw Pkcs11Exception("C_Login", CKR_PIN_INCORRECT);
    } catch (const Exception& e) {
        EXPECT_EQ(e.code, -4);
        EXPECT_STREQ(e.what(), "C_Login -4");
    }
    // A plain Exception keeps whatever code it is given, with no mapping, and a copy keeps both
    // the code and the message.
    Exception status("inputPin", 1);
    EXPECT_EQ(status.code, 1);
    EXPECT_STREQ(status.what(), "inputPin 1");

    // A failing C_GetFunctionList keeps the module's own value, unmapped.
    Exception getFunctionList("C_GetFunctionList", 5);
    EXPECT_EQ(getFunctionList.code, 5);

    Exception copy = status;
    EXPECT_EQ(copy.code, 1);
    EXPECT_STREQ(copy.what(), "inputPin 1");
}

} // namespace
} // namespace quellix

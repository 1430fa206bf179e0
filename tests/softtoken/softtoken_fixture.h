#pragma once

#include "softtoken.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <string>

// A fresh software token in a temporary plug-in directory, initialised
// through its own function list, with helpers for the common steps.
class SoftTokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        p11 = dir.token().functions();
        ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    }

    void TearDown() override { p11->C_Finalize(nullptr); }

    qxtest::SoftToken& token() { return dir.token(); }

    CK_SESSION_HANDLE openSession(CK_SLOT_ID slot = 1, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        EXPECT_EQ(p11->C_OpenSession(slot, flags, nullptr, nullptr, &session), CKR_OK);
        return session;
    }

    // With another module's function list when one is given.
    CK_RV login(CK_SESSION_HANDLE session, const std::string& pin = QXST_DEFAULT_USER_PIN,
        CK_FUNCTION_LIST* list = nullptr)
    {
        return (list ? list : p11)->C_Login(session, CKU_USER,
            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    }

    // A copy of the module under another file name in the plug-in directory:
    // loaded beside the first, it has a state of its own, as another process
    // would. The path to load it from.
    std::string moduleCopy(const std::string& name)
    {
        const std::string path = dir.directory() + "/" + name;
        boost::filesystem::copy_file(dir.modulePath(), path);
        return path;
    }

    // C_GetAttributeValue with the two-call size protocol.
    qxtest::Bytes readAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE a = {type, nullptr, 0};
        EXPECT_EQ(p11->C_GetAttributeValue(session, object, &a, 1), CKR_OK);
        qxtest::Bytes value(a.ulValueLen);
        a.pValue = value.data();
        EXPECT_EQ(p11->C_GetAttributeValue(session, object, &a, 1), CKR_OK);
        return value;
    }

    std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE session, qxtest::Attributes& templ)
    {
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(p11->C_FindObjectsInit(session, templ.data(), templ.size()), CKR_OK);
        CK_OBJECT_HANDLE batch[4];
        CK_ULONG n = 0;
        while (p11->C_FindObjects(session, batch, 4, &n) == CKR_OK && n > 0)
            found.insert(found.end(), batch, batch + n);
        EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
        return found;
    }

    qxtest::SoftTokenDir dir;
    CK_FUNCTION_LIST* p11 = nullptr;
};

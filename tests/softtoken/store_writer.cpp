// A second process for the store tests: loads the software token, logs in and
// generates a token key pair named by the caller, so that the change reaches
// the store from outside the test's own process.
//
//   softtoken_store_writer MODULE NAME [kill-before-rename]
//
// With kill-before-rename the module kills this process once the new store
// file is written, before it replaces the old one. Exit status 0 on success.
#include "softtoken.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const char* step, CK_RV rv)
{
    std::fprintf(stderr, "softtoken_store_writer: %s: CK_RV %lu\n", step, static_cast<unsigned long>(rv));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "kill-before-rename") != 0)) {
        std::fprintf(stderr, "usage: softtoken_store_writer MODULE NAME [kill-before-rename]\n");
        return 2;
    }
    try {
        qxtest::SoftToken token(argv[1]);
        CK_FUNCTION_LIST* p11 = token.functions();
        CK_RV rv = p11->C_Initialize(nullptr);
        if (rv != CKR_OK)
            return fail("C_Initialize", rv);
        if (argc == 4)
            token.killBeforeStoreRename();
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if ((rv = p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)) != CKR_OK)
            return fail("C_OpenSession", rv);
        std::string pin = QXST_DEFAULT_USER_PIN;
        if ((rv = p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size())) != CKR_OK)
            return fail("C_Login", rv);
        qxtest::Attributes publicTemplate = qxtest::Attributes::container(argv[2], CKO_PUBLIC_KEY);
        qxtest::Attributes privateTemplate = qxtest::Attributes::container(argv[2], CKO_PRIVATE_KEY);
        for (qxtest::Attributes* t : {&publicTemplate, &privateTemplate})
            t->addUlong(CKA_KEY_TYPE, CKK_GOSTR3410)
                .add(CKA_GOSTR3410_PARAMS, qxtest::gostParamSetDer(qxtest::gostCryptoProA));
        CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
        if ((rv = p11->C_GenerateKeyPair(session, &mechanism, publicTemplate.data(), publicTemplate.size(),
                 privateTemplate.data(), privateTemplate.size(), &publicKey, &privateKey))
            != CKR_OK)
            return fail("C_GenerateKeyPair", rv);
        if ((rv = p11->C_Finalize(nullptr)) != CKR_OK)
            return fail("C_Finalize", rv);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "softtoken_store_writer: %s\n", e.what());
        return 1;
    }
}

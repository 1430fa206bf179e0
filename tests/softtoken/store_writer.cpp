// A second process for the store tests: loads the software token, logs in
// and runs the steps it is given on the store of its environment, so that the
// changes reach the store from outside the test's own process.
//
//   softtoken_store_writer MODULE STEP...
//
//   generate=NAME       a token key pair of container NAME (CryptoPro-A)
//   destroy=NAME        every object of container NAME
//   sign=NAME           CKM_GOSTR3410 on 32 bytes of 0x5a with NAME's private key
//   label=TEXT          the token's label, through the control interface
//   pin=PIN             the user PIN, through the control interface
//   kill-before-rename  the module kills this process once the next new store
//                       file is written, before it replaces the old one
//
// Each step that the module acknowledged prints one line: "generate NAME",
// "destroy NAME", "label TEXT", "pin PIN", or "sign NAME PUBLIC-VALUE
// SIGNATURE" in hex as the token gives them. The first step that fails ends
// the run with exit status 1.
#include "softtoken.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const std::string& step, CK_RV rv)
{
    std::fprintf(stderr, "softtoken_store_writer: %s: CK_RV 0x%lx\n", step.c_str(), static_cast<unsigned long>(rv));
    return 1;
}

std::vector<CK_OBJECT_HANDLE> find(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, qxtest::Attributes& templ,
    CK_RV& rv)
{
    std::vector<CK_OBJECT_HANDLE> found;
    if ((rv = p11->C_FindObjectsInit(session, templ.data(), templ.size())) != CKR_OK)
        return found;
    CK_OBJECT_HANDLE batch[16];
    CK_ULONG n = 0;
    while ((rv = p11->C_FindObjects(session, batch, 16, &n)) == CKR_OK && n > 0)
        found.insert(found.end(), batch, batch + n);
    CK_RV final = p11->C_FindObjectsFinal(session);
    if (rv == CKR_OK)
        rv = final;
    return found;
}

qxtest::Attributes containerObjects(const std::string& name)
{
    qxtest::Attributes templ;
    templ.addBool(CKA_TOKEN, true).add(CKA_LABEL, qxtest::containerLabel).add(CKA_ID, name);
    return templ;
}

CK_RV generate(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const std::string& name)
{
    qxtest::Attributes publicTemplate = qxtest::Attributes::container(name, CKO_PUBLIC_KEY);
    qxtest::Attributes privateTemplate = qxtest::Attributes::container(name, CKO_PRIVATE_KEY);
    for (qxtest::Attributes* t : {&publicTemplate, &privateTemplate})
        t->addUlong(CKA_KEY_TYPE, CKK_GOSTR3410).add(CKA_GOSTR3410_PARAMS, qxtest::gostParamSetDer(qxtest::gostCryptoProA));
    CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE, privateKey = CK_INVALID_HANDLE;
    return p11->C_GenerateKeyPair(session, &mechanism, publicTemplate.data(), publicTemplate.size(),
        privateTemplate.data(), privateTemplate.size(), &publicKey, &privateKey);
}

CK_RV destroy(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const std::string& name)
{
    CK_RV rv = CKR_OK;
    qxtest::Attributes templ = containerObjects(name);
    std::vector<CK_OBJECT_HANDLE> objects = find(p11, session, templ, rv);
    if (rv == CKR_OK && objects.empty())
        rv = CKR_OBJECT_HANDLE_INVALID; // nothing to destroy is no acknowledgement
    for (CK_OBJECT_HANDLE object : objects)
        if (rv == CKR_OK)
            rv = p11->C_DestroyObject(session, object);
    return rv;
}

CK_RV sign(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const std::string& name, std::string& line)
{
    CK_RV rv = CKR_OK;
    qxtest::Attributes privateTemplate = containerObjects(name);
    privateTemplate.addUlong(CKA_CLASS, CKO_PRIVATE_KEY);
    qxtest::Attributes publicTemplate = containerObjects(name);
    publicTemplate.addUlong(CKA_CLASS, CKO_PUBLIC_KEY);
    std::vector<CK_OBJECT_HANDLE> privateKeys = find(p11, session, privateTemplate, rv);
    if (rv != CKR_OK)
        return rv;
    std::vector<CK_OBJECT_HANDLE> publicKeys = find(p11, session, publicTemplate, rv);
    if (rv != CKR_OK)
        return rv;
    if (privateKeys.size() != 1 || publicKeys.size() != 1)
        return CKR_KEY_HANDLE_INVALID;
    unsigned char value[64];
    CK_ATTRIBUTE publicValue = {CKA_VALUE, value, sizeof value};
    if ((rv = p11->C_GetAttributeValue(session, publicKeys[0], &publicValue, 1)) != CKR_OK)
        return rv;
    CK_MECHANISM mechanism = {CKM_GOSTR3410, nullptr, 0};
    qxtest::Bytes hash(32, 0x5a), signature(64);
    CK_ULONG length = signature.size();
    if ((rv = p11->C_SignInit(session, &mechanism, privateKeys[0])) != CKR_OK
        || (rv = p11->C_Sign(session, hash.data(), hash.size(), signature.data(), &length)) != CKR_OK)
        return rv;
    line += " " + qxtest::toHex(qxtest::Bytes(value, value + publicValue.ulValueLen)) + " " + qxtest::toHex(signature);
    return CKR_OK;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: softtoken_store_writer MODULE STEP...\n");
        return 2;
    }
    try {
        qxtest::SoftToken token(argv[1]);
        CK_FUNCTION_LIST* p11 = token.functions();
        CK_RV rv = p11->C_Initialize(nullptr);
        if (rv != CKR_OK)
            return fail("C_Initialize", rv);
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        if ((rv = p11->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)) != CKR_OK)
            return fail("C_OpenSession", rv);
        std::string pin = QXST_DEFAULT_USER_PIN;
        if ((rv = p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size())) != CKR_OK)
            return fail("C_Login", rv);
        for (int i = 2; i < argc; ++i) {
            const std::string step = argv[i];
            if (step == "kill-before-rename") {
                token.killBeforeStoreRename();
                continue;
            }
            const size_t equals = step.find('=');
            const std::string operation = step.substr(0, equals);
            const std::string name = equals == std::string::npos ? std::string() : step.substr(equals + 1);
            std::string line = operation + " " + name;
            if (operation == "generate")
                rv = generate(p11, session, name);
            else if (operation == "destroy")
                rv = destroy(p11, session, name);
            else if (operation == "sign")
                rv = sign(p11, session, name, line);
            else if (operation == "label")
                token.setLabel(1, name);
            else if (operation == "pin")
                token.setUserPin(1, name);
            else {
                std::fprintf(stderr, "softtoken_store_writer: unknown step %s\n", step.c_str());
                return 2;
            }
            if (rv != CKR_OK)
                return fail(step, rv);
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
        if ((rv = p11->C_Finalize(nullptr)) != CKR_OK)
            return fail("C_Finalize", rv);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "softtoken_store_writer: %s\n", e.what());
        return 1;
    }
}

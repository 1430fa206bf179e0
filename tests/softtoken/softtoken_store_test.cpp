// The software token's persistent store: token objects outlive the module,
// a new store holds the documented default token, a store that cannot be
// read stops C_Initialize, and writes never leave half a file, not even when
// the writing process is killed.
#include "softtoken_fixture.h"

#include <boost/filesystem.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

using namespace qxtest;
namespace fs = boost::filesystem;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// How the store spells a value: lower-case hex.
std::string storeHex(const std::string& text)
{
    std::string hex = toHex(toBytes(text));
    for (char& c : hex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// Runs the store writer (store_writer.cpp) as a process of its own on the
// module and the store of this process's environment; its wait status.
int runStoreWriter(const std::string& modulePath, const std::string& name, bool killBeforeRename)
{
    std::vector<std::string> args = {QX_STORE_WRITER, modulePath, name};
    if (killBeforeRename)
        args.push_back("kill-before-rename");
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::vector<std::string> temporaryStores(const std::string& directory)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().rfind("softtoken.json.new.", 0) == 0)
            found.push_back(entry.path().string());
    return found;
}

} // namespace

TEST_F(SoftTokenTest, TokenObjectsSurviveTheModuleAndSessionObjectsDoNot)
{
    CK_SESSION_HANDLE session = openSession();
    ASSERT_EQ(login(session), CKR_OK);
    KeyPair pair;
    Attributes publicTemplate = Attributes::container("kept", CKO_PUBLIC_KEY);
    Attributes privateTemplate = Attributes::container("kept", CKO_PRIVATE_KEY);
    for (Attributes* t : {&publicTemplate, &privateTemplate})
        t->addUlong(CKA_KEY_TYPE, CKK_GOSTR3410).add(CKA_GOSTR3410_PARAMS, gostParamSetDer(gostCryptoProA));
    CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    ASSERT_EQ(p11->C_GenerateKeyPair(session, &mechanism, publicTemplate.data(), publicTemplate.size(),
                  privateTemplate.data(), privateTemplate.size(), &pair.publicKey, &pair.privateKey),
        CKR_OK);
    Bytes publicValue = readAttribute(session, pair.publicKey, CKA_VALUE);
    Attributes data;
    data.addUlong(CKA_CLASS, CKO_DATA).add(CKA_VALUE, "gone");
    CK_OBJECT_HANDLE sessionObject = 0;
    ASSERT_EQ(p11->C_CreateObject(session, data.data(), data.size(), &sessionObject), CKR_OK);

    // Another copy of the module is another process as far as state goes.
    std::string otherPath = dir.directory() + "/other.dll";
    fs::copy_file(dir.modulePath(), otherPath);
    {
        SoftToken other(otherPath);
        CK_FUNCTION_LIST* p = other.functions();
        ASSERT_EQ(p->C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        ASSERT_EQ(p->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        std::string pin = QXST_DEFAULT_USER_PIN;
        ASSERT_EQ(p->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size()), CKR_OK);
        Attributes all;
        EXPECT_EQ(other.findObjects(1, all), (std::vector<CK_OBJECT_HANDLE>{pair.publicKey, pair.privateKey}));
        EXPECT_EQ(other.attribute(pair.publicKey, CKA_VALUE), publicValue);
        // The stored private key still signs.
        CK_MECHANISM sign = {CKM_GOSTR3410, nullptr, 0};
        ASSERT_EQ(p->C_SignInit(s, &sign, pair.privateKey), CKR_OK);
        Bytes hash(32, 0x42), signature(64);
        CK_ULONG length = 64;
        ASSERT_EQ(p->C_Sign(s, hash.data(), 32, signature.data(), &length), CKR_OK);
        Bytes rs(signature.begin() + 32, signature.end());
        rs.insert(rs.end(), signature.begin(), signature.begin() + 32);
        EXPECT_TRUE(gostVerify(gostCryptoProA, other.publicKeyXY(pair.publicKey), reversed(hash), rs));
        EXPECT_EQ(p->C_Finalize(nullptr), CKR_OK);
    }

    // Finalising and initialising again keeps token objects, drops session objects.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    Attributes all;
    EXPECT_EQ(token().findObjects(1, all).size(), 2u);
    session = openSession();
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(session, sessionObject, &value, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SoftTokenTest, KeysMadeByAnotherProcessOutliveItBesideOurs)
{
    KeyPair mine = token().addContainer(1, "mine");
    int status = runStoreWriter(dir.modulePath(), "theirs", false);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

    // The store is read afresh by the next C_Initialize.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = openSession();
    ASSERT_EQ(login(session), CKR_OK);
    Attributes all;
    EXPECT_EQ(find(session, all).size(), 4u);
    EXPECT_EQ(token().attribute(mine.publicKey, CKA_ID), toBytes("mine"));
    Attributes theirPrivate = Attributes::container("theirs", CKO_PRIVATE_KEY);
    Attributes theirPublic = Attributes::container("theirs", CKO_PUBLIC_KEY);
    std::vector<CK_OBJECT_HANDLE> privateKeys = find(session, theirPrivate);
    std::vector<CK_OBJECT_HANDLE> publicKeys = find(session, theirPublic);
    ASSERT_EQ(privateKeys.size(), 1u);
    ASSERT_EQ(publicKeys.size(), 1u);

    // The other process's private key signs here, and its public key verifies it.
    CK_MECHANISM sign = {CKM_GOSTR3410, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(session, &sign, privateKeys[0]), CKR_OK);
    Bytes hash(32, 0x5a), signature(64);
    CK_ULONG length = 64;
    ASSERT_EQ(p11->C_Sign(session, hash.data(), 32, signature.data(), &length), CKR_OK);
    Bytes rs(signature.begin() + 32, signature.end());
    rs.insert(rs.end(), signature.begin(), signature.begin() + 32);
    EXPECT_TRUE(gostVerify(gostCryptoProA, token().publicKeyXY(publicKeys[0]), reversed(hash), rs));
}

TEST_F(SoftTokenTest, ProcessKilledBetweenWritingAndRenamingLeavesTheOldStore)
{
    token().addContainer(1, "kept");
    const std::string before = readFile(dir.storePath());
    int status = runStoreWriter(dir.modulePath(), "lost", true);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;

    // The new store was complete beside the old one when the process died.
    EXPECT_EQ(readFile(dir.storePath()), before);
    std::vector<std::string> temporary = temporaryStores(dir.directory());
    ASSERT_EQ(temporary.size(), 1u);
    EXPECT_NE(readFile(temporary[0]).find(storeHex("lost")), std::string::npos);
    EXPECT_EQ(before.find(storeHex("lost")), std::string::npos);

    // The old store loads, and the left-over file is not taken for it.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    Attributes all;
    std::vector<CK_OBJECT_HANDLE> objects = token().findObjects(1, all);
    ASSERT_EQ(objects.size(), 2u);
    for (CK_OBJECT_HANDLE object : objects)
        EXPECT_EQ(token().attribute(object, CKA_ID), toBytes("kept"));

    // Later writes go on as usual.
    token().addContainer(1, "after");
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(token().findObjects(1, all).size(), 4u);
}

TEST_F(SoftTokenTest, MissingStoreGivesTheDefaultTokenAndIsWrittenOnlyOnChange)
{
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    fs::remove(dir.storePath());
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_TOKEN_INFO info;
    ASSERT_EQ(p11->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "QX Soft Token" + std::string(19, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), "ST000001        ");
    EXPECT_EQ(info.flags & (CKF_PROTECTED_AUTHENTICATION_PATH | CKF_USER_PIN_TO_BE_CHANGED), 0u);
    CK_SESSION_HANDLE session = openSession();
    EXPECT_EQ(login(session, "12345678"), CKR_OK);
    EXPECT_FALSE(fs::exists(dir.storePath()));

    token().addCertificate(1, "c", fromHex("30"));
    EXPECT_TRUE(fs::exists(dir.storePath()));
}

TEST_F(SoftTokenTest, UnreadableStoreStopsInitialisationWithAMessage)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty file", ""},
        {"not JSON", "{ \"slots\": ["},
        {"a list, not a store", "[]"},
        {"no slots", "{\"version\": 1, \"nextHandle\": 1}"},
        {"label of the wrong length",
            "{\"version\": 1, \"nextHandle\": 1, \"slots\": [{\"id\": 1, \"tokenPresent\": true, \"label\": \"41\","
            " \"serialNumber\": \"\", \"flags\": 0, \"pinSalt\": \"\", \"pinHash\": \"\", \"objects\": []}]}"},
        {"unknown version", "{\"version\": 9, \"nextHandle\": 1, \"slots\": []}"},
        {"a handle the next object would get again",
            "{\"version\": 1, \"nextHandle\": 2, \"slots\": [{\"id\": 1, \"tokenPresent\": true, \"label\": \""
                + std::string(64, '2') + "\", \"serialNumber\": \"" + std::string(32, '3')
                + "\", \"flags\": 0, \"pinSalt\": \"" + std::string(32, '0') + "\", \"pinHash\": \""
                + std::string(64, '0') + "\", \"objects\": [{\"handle\": 5, \"attributes\": {}}]}]}"},
    };
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        writeFile(dir.storePath(), c.second);
        testing::internal::CaptureStderr();
        EXPECT_EQ(p11->C_Initialize(nullptr), CKR_GENERAL_ERROR);
        std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find("softtoken: store \"" + dir.storePath() + "\""), std::string::npos) << message;
        EXPECT_FALSE(token().initialized());
        // Nothing was written over it.
        EXPECT_EQ(readFile(dir.storePath()), c.second);
    }

    fs::remove(dir.storePath());
    fs::create_directory(dir.storePath());
    testing::internal::CaptureStderr();
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("softtoken: store"), std::string::npos);
    fs::remove(dir.storePath());

    // A reset writes a good store again.
    token().reset(1);
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK);
}

TEST_F(SoftTokenTest, StoreIsPrivateKeepsNoPinAndLeavesNoTemporaryFile)
{
    token().setUserPin(1, "secret-pin-4711");
    token().addContainer(1, "box");
    struct stat status;
    ASSERT_EQ(stat(dir.storePath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::string text = readFile(dir.storePath());
    EXPECT_EQ(text.find("secret-pin-4711"), std::string::npos);
    EXPECT_EQ(text.find(toHex(toBytes("secret-pin-4711"))), std::string::npos);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.directory()))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{QXST_MODULE_NAME, "softtoken.json"}));
}

TEST_F(SoftTokenTest, FailedStoreWriteLeavesTheTokenAsItWas)
{
    CK_SESSION_HANDLE session = openSession();
    const std::string before = readFile(dir.storePath());
    setenv(QXST_STORE_VARIABLE, (dir.directory() + "/missing/softtoken.json").c_str(), 1);
    Attributes certificate = Attributes::container("c", CKO_CERTIFICATE);
    certificate.add(CKA_VALUE, fromHex("30"));
    CK_OBJECT_HANDLE object = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(p11->C_CreateObject(session, certificate.data(), certificate.size(), &object), CKR_DEVICE_ERROR);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be written"), std::string::npos);
    setenv(QXST_STORE_VARIABLE, dir.storePath().c_str(), 1);
    Attributes all;
    EXPECT_TRUE(token().findObjects(1, all).empty());
    EXPECT_EQ(readFile(dir.storePath()), before);
}

TEST_F(SoftTokenTest, StoreLiesBesideTheModuleWithoutTheVariable)
{
    fs::remove(dir.storePath());
    unsetenv(QXST_STORE_VARIABLE);
    token().setLabel(1, "beside");
    setenv(QXST_STORE_VARIABLE, dir.storePath().c_str(), 1);
    EXPECT_TRUE(fs::exists(dir.directory() + "/softtoken.json"));
}

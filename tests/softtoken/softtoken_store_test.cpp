// The software token's persistent store: token objects outlive the module,
// a new store holds the documented default token, a store that cannot be
// read stops C_Initialize, writes never leave half a file, not even when the
// writing process is killed, and no other user's file or link can stand in
// for the store or its temporary file.
#include "softtoken_fixture.h"
#include "store_writers.h"

#include <boost/filesystem.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <thread>

using namespace qxtest;
namespace fs = boost::filesystem;

namespace {

// Reads the whole file as raw bytes. A path that cannot be opened yields an empty string rather
// than an error, so callers cannot tell a missing file from an empty one.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates or truncates the file and writes the text unchanged. Failure to open is silent, so a
// test that needs the file should check its effect afterwards.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// How the store spells a value: lower-case hex.
std::string storeHex(const std::string& text)
{
    // Lower-casing makes a search of the raw store text match however toHex cases its digits; for
    // example, a "4A" pair becomes "4a".
    std::string hex = toHex(toBytes(text));
    for (char& c : hex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// Collects every entry whose name starts with "softtoken.json.new.". rfind at position 0 is a
// prefix test, so the lock file "softtoken.json.lock" and the store itself never match.
std::vector<std::string> temporaryStores(const std::string& directory)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().rfind("softtoken.json.new.", 0) == 0)
            found.push_back(entry.path().string());
    return found;
}

// A store of one slot with the default token's fields, as a hand-edited or
// damaged store would have them.
std::string storeText(const std::string& nextHandle, const std::string& objects)
{
    // The hex fields keep the widths the loader checks: a 64-character label, a 32-character
    // serial number, a 32-character salt and a 64-character hash. Callers vary only nextHandle and
    // the object list, so any refusal comes from those two.
    return "{\"version\": 1, \"nextHandle\": " + nextHandle
        + ", \"slots\": [{\"id\": 1, \"tokenPresent\": true, \"label\": \"" + std::string(64, '2')
        + "\", \"serialNumber\": \"" + std::string(32, '3') + "\", \"flags\": 0, \"pinSalt\": \""
        + std::string(32, '0') + "\", \"pinHash\": \"" + std::string(64, '0') + "\", \"objects\": [" + objects
        + "]}]}";
}

// The text with the first run of characters after `after` that are all in
// `run` replaced.
std::string replaceAfter(std::string text, const std::string& after, const std::string& run,
    const std::string& replacement)
{
    // A missing marker throws, so a change in the store's formatting fails the test loudly instead
    // of silently editing nothing.
    size_t start = text.find(after);
    if (start == std::string::npos)
        throw std::logic_error("no " + after);
    start += after.size();
    // If the run reaches the end of the text, end is npos and replace() cuts to the end. For
    // example, with after "\"nextHandle\" : " and run "0123456789", the text "\"nextHandle\" :
    // 17," has only "17" replaced.
    size_t end = text.find_first_not_of(run, start);
    return text.replace(start, end - start, replacement);
}

mode_t modeOf(const std::string& path)
{
    // lstat does not follow links, so a symbolic link reports as a link, not as its target. A path
    // that does not exist gives 0, which fails both the S_ISREG and S_ISLNK checks and the 0600
    // checks.
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// The lowest handle with the top bit set; for a 64-bit handle type this is 2^63. The tests treat
// handles below it as token-object handles and handles from it upward as session-object handles.
const CK_OBJECT_HANDLE firstSessionHandle = (std::numeric_limits<CK_OBJECT_HANDLE>::max() >> 1) + 1;

} // namespace

// Generates a token key pair and a session data object, then checks which of them a second,
// independent module instance and a re-initialised instance can see.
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
    {
        // Loading a renamed copy of the module gives it separate in-memory state, so whatever it
        // sees must have come from the store on disk.
        SoftToken other(moduleCopy("other.dll"));
        CK_FUNCTION_LIST* p = other.functions();
        ASSERT_EQ(p->C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        ASSERT_EQ(p->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        ASSERT_EQ(login(s, QXST_DEFAULT_USER_PIN, p), CKR_OK);
        Attributes all;
        // An exact list, in this order: the session data object must not appear in the other
        // instance.
        EXPECT_EQ(other.findObjects(1, all), (std::vector<CK_OBJECT_HANDLE>{pair.publicKey, pair.privateKey}));
        EXPECT_EQ(other.attribute(pair.publicKey, CKA_VALUE), publicValue);
        // The stored private key still signs.
        CK_MECHANISM sign = {CKM_GOSTR3410, nullptr, 0};
        ASSERT_EQ(p->C_SignInit(s, &sign, pair.privateKey), CKR_OK);
        Bytes hash(32, 0x42), signature(64);
        CK_ULONG length = 64;
        ASSERT_EQ(p->C_Sign(s, hash.data(), 32, signature.data(), &length), CKR_OK);
        // rs is the signature's last 32 bytes followed by its first 32, the order gostVerify is
        // given here. The hash is passed reversed as well.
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
    // Session objects do not survive C_Finalize, so the old handle is no longer valid.
    EXPECT_EQ(p11->C_GetAttributeValue(session, sessionObject, &value, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SoftTokenTest, KeysMadeByAnotherProcessOutliveItBesideOurs)
{
    KeyPair mine = token().addContainer(1, "mine");
    // A separate process loads the same module and store and generates a container named "theirs"
    // while this process still holds its own state.
    WriterRun run = runStoreWriter(dir.modulePath(), {"generate=theirs"}, dir.directory());
    ASSERT_TRUE(run.succeeded()) << "wait status " << run.status;

    // The store is read afresh by the next C_Initialize.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = openSession();
    ASSERT_EQ(login(session), CKR_OK);
    Attributes all;
    // Four objects: the two keys of "mine" and the two written by the other process. This shows
    // the other process's write did not drop ours.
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
    // Only a death by SIGKILL proves the writer stopped between writing the temporary file and
    // renaming it; an ordinary exit status fails the test.
    int status = runStoreWriter(dir.modulePath(), {"kill-before-rename", "generate=lost"}, dir.directory()).status;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;

    // The new store was complete beside the old one when the process died,
    // readable by its owner only.
    EXPECT_EQ(readFile(dir.storePath()), before);
    std::vector<std::string> temporary = temporaryStores(dir.directory());
    ASSERT_EQ(temporary.size(), 1u);
    // The leftover temporary file holds the new container, so it was fully written; the store
    // itself, checked below, still lacks it.
    EXPECT_NE(readFile(temporary[0]).find(storeHex("lost")), std::string::npos);
    EXPECT_EQ(modeOf(temporary[0]) & 0777, 0600u);
    EXPECT_EQ(before.find(storeHex("lost")), std::string::npos);

    // The old store loads, and the left-over file is not taken for it.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    Attributes all;
    std::vector<CK_OBJECT_HANDLE> objects = token().findObjects(1, all);
    ASSERT_EQ(objects.size(), 2u);
    for (CK_OBJECT_HANDLE object : objects)
        EXPECT_EQ(token().attribute(object, CKA_ID), toBytes("kept"));

    // Later writes go on as usual, and the next one to take the lock removes
    // what killed writers left (here and under the older name form
    // "softtoken.json.new.PID"): the private keys of containers destroyed
    // since stay in none of them.
    writeFile(dir.storePath() + ".new.4242", before);
    token().addContainer(1, "after");
    // Both leftovers are gone after a single ordinary write.
    EXPECT_TRUE(temporaryStores(dir.directory()).empty());
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // Four: the two keys of "kept" and the two of "after"; nothing from the killed writer's
    // "lost".
    EXPECT_EQ(token().findObjects(1, all).size(), 4u);
}

TEST_F(SoftTokenTest, NamesPlantedForTheTemporaryFileCannotTakeTheStoreOver)
{
    // Another user who may write the store's directory plants the name a
    // writer of this process would have used: a file of theirs, readable by
    // all, that they keep a second name of; or a link to a file the writer
    // may write.
    const std::string planted = dir.storePath() + ".new." + std::to_string(::getpid());
    const std::string kept = dir.directory() + "/kept";
    const std::string victim = dir.directory() + "/victim";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string watched; // must still hold "theirs" afterwards
    };
    const Case cases[] = {
        {"a file readable by all", [&] {
             // Case one: a hard link to a world-writable file. A writer that opened the planted
             // name and wrote into it would change "kept" through the shared inode.
             writeFile(kept, "theirs");
             ::chmod(kept.c_str(), 0666);
             ASSERT_EQ(::link(kept.c_str(), planted.c_str()), 0);
         }, kept},
        {"a link to another file", [&] {
             // Case two: a symbolic link. A writer that followed it would overwrite the victim
             // file.
             writeFile(victim, "theirs");
             ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
         }, victim},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant();
        // Each round adds a distinctly named container, so the check on the store can tell this
        // write from the previous one.
        token().addContainer(1, "box" + std::to_string(++round));

        // After the write, the store must be a fresh regular file of mode 0600, not the planted
        // inode or link.
        EXPECT_TRUE(S_ISREG(modeOf(dir.storePath())));
        EXPECT_EQ(modeOf(dir.storePath()) & 0777, 0600u);
        EXPECT_NE(readFile(dir.storePath()).find(storeHex("box" + std::to_string(round))), std::string::npos);
        EXPECT_EQ(readFile(c.watched), "theirs");
        boost::system::error_code ignored;
        // Clears the planted name so the next case can create it again; errors are ignored so a
        // name that is already gone does not fail the test.
        fs::remove(planted, ignored);
    }
    Attributes all;
    // Four: two keys each from "box1" and "box2".
    EXPECT_EQ(token().findObjects(1, all).size(), 4u);
}

TEST_F(SoftTokenTest, LinkedStoreIsWrittenAtItsTarget)
{
    // The store lives elsewhere; the configured path is a link to it.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    // The module is finalised first, so nothing of the old store is held in memory while it is
    // moved.
    const std::string real = dir.directory() + "/real";
    fs::create_directory(real);
    const std::string target = real + "/token.json";
    fs::rename(dir.storePath(), target);
    // Removing the old lock lets the later check prove that no new lock is made beside the link.
    fs::remove(dir.storePath() + ".lock");
    // A relative link target resolves against the link's own directory, here the test directory.
    ASSERT_EQ(::symlink("real/token.json", dir.storePath().c_str()), 0);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);

    KeyPair pair = token().addContainer(1, "through the link");
    CK_SESSION_HANDLE session = openSession();
    Attributes certificate = Attributes::container("through the link", CKO_CERTIFICATE);
    certificate.add(CKA_VALUE, fromHex("3082"));
    CK_OBJECT_HANDLE object = 0;
    ASSERT_EQ(p11->C_CreateObject(session, certificate.data(), certificate.size(), &object), CKR_OK);

    // The link stays a link, and its target has the changes; the lock and the
    // temporary files are beside the target.
    EXPECT_TRUE(S_ISLNK(modeOf(dir.storePath())));
    EXPECT_NE(readFile(target).find(storeHex("through the link")), std::string::npos);
    // The lock is made beside the link's target, not beside the link.
    EXPECT_TRUE(S_ISREG(modeOf(target + ".lock")));
    EXPECT_FALSE(fs::exists(dir.storePath() + ".lock"));
    EXPECT_EQ(modeOf(target) & 0777, 0600u);
    // Named by the target itself, the store is the same.
    setenv(QXST_STORE_VARIABLE, target.c_str(), 1);
    Attributes all;
    EXPECT_EQ(token().findObjects(1, all), (std::vector<CK_OBJECT_HANDLE>{pair.publicKey, pair.privateKey, object}));
    setenv(QXST_STORE_VARIABLE, dir.storePath().c_str(), 1);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // Three objects: the key pair and the certificate, read back after re-initialisation through
    // the link again.
    EXPECT_EQ(token().findObjects(1, all).size(), 3u);
}

TEST_F(SoftTokenTest, DanglingStoreLinkIsAnErrorNeverAnEmptyToken)
{
    token().addContainer(1, "elsewhere");
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    // The store's disk is not mounted, say: the link points nowhere.
    fs::remove(dir.storePath());
    // A relative target under a directory that does not exist.
    ASSERT_EQ(::symlink("unmounted/token.json", dir.storePath().c_str()), 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_GENERAL_ERROR);
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("softtoken: store \"" + dir.storePath() + "\": is a link to a file that does not exist"),
        std::string::npos)
        << message;
    // The failed C_Initialize leaves the module uninitialised rather than serving an empty token.
    EXPECT_FALSE(token().initialized());

    // No change makes an empty token there, nor replaces the link.
    testing::internal::CaptureStderr();
    // Changes made through the fixture throw rather than create a new store; stderr is captured so
    // their messages can be checked below.
    EXPECT_THROW(token().setLabel(1, "new"), std::runtime_error);
    Attributes all;
    EXPECT_THROW(token().findObjects(1, all), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("link to a file that does not exist"), std::string::npos);
    EXPECT_TRUE(S_ISLNK(modeOf(dir.storePath())));
    // No write created the link's missing directory.
    EXPECT_FALSE(fs::exists(dir.directory() + "/unmounted"));
}

TEST_F(SoftTokenTest, StoreThatIsNoRegularFileOrTooLargeIsRefusedAtOnce)
{
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    const std::string store = dir.storePath();
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* message;
    };
    // Each case makes the store path something that must be refused before its contents are read;
    // the large file is 8 MiB plus one byte, 8388609 bytes.
    const Case cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0); }, "is not a regular file"},
        {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", store.c_str()), 0); },
            "is not a regular file"},
        {"a directory", [&] { fs::create_directory(store); }, "is not a regular file"},
        {"a file over 8 MiB", [&] { writeFile(store, std::string((8u << 20) + 1, ' ')); },
            "is larger than 8388608 bytes"},
    };
    // Starts from no store, so each case's make() can create the path; the path is removed again
    // after each round.
    fs::remove(store);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        testing::internal::CaptureStderr();
        // C_Initialize runs on a detached thread so a blocking open of the FIFO cannot hang the
        // test. The promise is shared so it stays alive even if the thread outlives this round.
        auto initialize = std::make_shared<std::promise<CK_RV>>();
        std::future<CK_RV> result = initialize->get_future();
        std::thread([this, initialize] { initialize->set_value(p11->C_Initialize(nullptr)); }).detach();
        // Twenty seconds is the bound on C_Initialize before the test reports that it blocks.
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "C_Initialize blocks";
            // A writer that comes and goes lets a blocked reader of the FIFO go on.
            ::close(::open(store.c_str(), O_WRONLY | O_NONBLOCK));
        }
        // If the timeout branch ran, the writer it opened and closed has released the blocked
        // reader, so get() returns instead of hanging.
        EXPECT_EQ(result.get(), CKR_GENERAL_ERROR);
        std::string message = testing::internal::GetCapturedStderr();
        EXPECT_NE(message.find("softtoken: store \"" + store + "\": cannot be read: it " + c.message),
            std::string::npos)
            << message;
        EXPECT_FALSE(token().initialized());
        fs::remove(store);
    }
    // Resetting the slot writes a good store so initialisation succeeds again.
    token().reset(1);
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK);
}

TEST_F(SoftTokenTest, HandleSpaceEndsInDeviceMemoryAndAStoreThatStillLoads)
{
    // nextHandle is edited while the module is finalised, so the edited value is what the next
    // C_Initialize reads.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    // One handle is left for token objects.
    writeFile(dir.storePath(),
        replaceAfter(readFile(dir.storePath()), "\"nextHandle\" : ", "0123456789", std::to_string(firstSessionHandle - 1)));
    // With nextHandle at firstSessionHandle - 1, exactly one token handle remains below the
    // session range.
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = openSession();
    ASSERT_EQ(login(session), CKR_OK);
    const std::string before = readFile(dir.storePath());

    // A token key pair needs two: nothing is made, nothing written.
    Attributes publicTemplate = Attributes::container("pair", CKO_PUBLIC_KEY);
    Attributes privateTemplate = Attributes::container("pair", CKO_PRIVATE_KEY);
    for (Attributes* t : {&publicTemplate, &privateTemplate})
        t->addUlong(CKA_KEY_TYPE, CKK_GOSTR3410).add(CKA_GOSTR3410_PARAMS, gostParamSetDer(gostCryptoProA));
    CK_MECHANISM mechanism = {CKM_GOSTR3410_KEY_PAIR_GEN, nullptr, 0};
    KeyPair pair;
    // A key pair needs two token handles and only one is left, so neither key is made and the
    // store is not rewritten.
    EXPECT_EQ(p11->C_GenerateKeyPair(session, &mechanism, publicTemplate.data(), publicTemplate.size(),
                  privateTemplate.data(), privateTemplate.size(), &pair.publicKey, &pair.privateKey),
        CKR_DEVICE_MEMORY);
    EXPECT_EQ(readFile(dir.storePath()), before);
    Attributes all;
    EXPECT_TRUE(find(session, all).empty());

    // The last handle goes to one object; then the token is full.
    Attributes certificate = Attributes::container("c", CKO_CERTIFICATE);
    certificate.add(CKA_VALUE, fromHex("3082"));
    CK_OBJECT_HANDLE last = CK_INVALID_HANDLE, more = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_CreateObject(session, certificate.data(), certificate.size(), &last), CKR_OK);
    // The last token handle goes to the certificate; any further token object finds the handle
    // space exhausted.
    EXPECT_EQ(last, firstSessionHandle - 1);
    EXPECT_EQ(p11->C_CreateObject(session, certificate.data(), certificate.size(), &more), CKR_DEVICE_MEMORY);
    // The fixture's direct route to the store hits the same limit and throws.
    EXPECT_THROW(token().addCertificate(1, "d", fromHex("30")), std::runtime_error);
    // Session objects have handles of their own.
    certificate.addBool(CKA_TOKEN, false);
    // With CKA_TOKEN false the object takes a handle from the session range, which is unaffected.
    ASSERT_EQ(p11->C_CreateObject(session, certificate.data(), certificate.size(), &more), CKR_OK);
    EXPECT_GE(more, firstSessionHandle);

    // The full store loads again, with what it holds.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    // A store whose nextHandle has reached the session range still loads, holding only the one
    // certificate.
    EXPECT_EQ(token().findObjects(1, all), std::vector<CK_OBJECT_HANDLE>{last});
}

TEST_F(SoftTokenTest, ChangeThatWouldOutgrowTheStoreIsRefused)
{
    CK_SESSION_HANDLE session = openSession();
    const std::string before = readFile(dir.storePath());
    // Written as hex, the value alone is over the limit.
    Attributes data;
    // 4 MiB is 4194304 bytes, which as two hex digits per byte makes 8388608 characters, already
    // the whole limit before any other store text.
    data.addUlong(CKA_CLASS, CKO_DATA).addBool(CKA_TOKEN, true).add(CKA_VALUE, Bytes(4u << 20, 0x42));
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(p11->C_CreateObject(session, data.data(), data.size(), &object), CKR_DEVICE_MEMORY);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("would be larger than 8388608 bytes"), std::string::npos);
    // The refusal happens before anything is written, so the store is unchanged and no object is
    // listed.
    EXPECT_EQ(readFile(dir.storePath()), before);
    Attributes all;
    EXPECT_TRUE(find(session, all).empty());
    // A smaller one fits.
    data.add(CKA_VALUE, Bytes(1u << 20, 0x42));
    // 1 MiB becomes 2 MiB of hex, well under the limit.
    EXPECT_EQ(p11->C_CreateObject(session, data.data(), data.size(), &object), CKR_OK);
}

TEST_F(SoftTokenTest, MissingStoreGivesTheDefaultTokenAndIsWrittenOnlyOnChange)
{
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    // With no store on disk, initialisation must succeed and produce the default token.
    fs::remove(dir.storePath());
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_TOKEN_INFO info;
    ASSERT_EQ(p11->C_GetTokenInfo(1, &info), CKR_OK);
    // The default label is "QX Soft Token" padded with spaces to 32 characters; the serial number
    // is padded to 16.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "QX Soft Token" + std::string(19, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), "ST000001        ");
    EXPECT_EQ(info.flags & (CKF_PROTECTED_AUTHENTICATION_PATH | CKF_USER_PIN_TO_BE_CHANGED), 0u);
    CK_SESSION_HANDLE session = openSession();
    EXPECT_EQ(login(session, "12345678"), CKR_OK);
    // Reading the defaults and logging in are not changes, so no store is created yet.
    EXPECT_FALSE(fs::exists(dir.storePath()));

    token().addCertificate(1, "c", fromHex("30"));
    EXPECT_TRUE(fs::exists(dir.storePath()));
}

TEST_F(SoftTokenTest, UnreadableStoreStopsInitialisationWithAMessage)
{
    // Every case must make C_Initialize fail with a message and leave the file untouched. In "a
    // handle the next object would get again", nextHandle is 2 and an object has handle 5, so
    // counting up would reach 5 a second time.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty file", ""},
        {"not JSON", "{ \"slots\": ["},
        {"a list, not a store", "[]"},
        {"no slots", "{\"version\": 1, \"nextHandle\": 1}"},
        {"label of the wrong length",
            "{\"version\": 1, \"nextHandle\": 1, \"slots\": [{\"id\": 1, \"tokenPresent\": true, \"label\": \"41\","
            " \"serialNumber\": \"\", \"flags\": 0, \"pinSalt\": \"\", \"pinHash\": \"\", \"objects\": []}]}"},
        {"unknown version", "{\"version\": 9, \"nextHandle\": 1, \"slots\": []}"},
        {"a handle the next object would get again", storeText("2", "{\"handle\": 5, \"attributes\": {}}")},
        {"nested 100,000 deep", std::string(100000, '[') + std::string(100000, ']')},
        {"nested 100,000 deep inside a store", storeText("1", std::string(100000, '[') + std::string(100000, ']'))},
        {"a handle space that has ended", storeText("18446744073709551615", "")},
        {"a next handle among the session objects' handles", storeText(std::to_string(firstSessionHandle + 1), "")},
        {"a next handle that is the invalid one", storeText("0", "")},
    };
    // Attribute types and hex pairs: digits only, in range.
    for (const char* type : {"-1", " 5", "5 ", "+5", "05", "0x5", "18446744073709551616", ""})
        cases.push_back({std::string("attribute type \"") + type + "\"",
            storeText("2", std::string("{\"handle\": 1, \"attributes\": {\"") + type + "\": \"01\"}}")});
    // Attribute values must be pairs of hex digits; signs, spaces, an "0x" prefix and non-hex
    // letters are refused.
    for (const char* value : {"-1", " 1", "1 ", "+1", "0x", "1g"})
        cases.push_back({std::string("attribute value \"") + value + "\"",
            storeText("2", std::string("{\"handle\": 1, \"attributes\": {\"0\": \"") + value + "\"}}")});
    // Replacing the whole run of 64 '2's with the two test characters plus 62 '2's keeps the label
    // 64 characters long, so only the first pair is malformed.
    for (const char* label : {"-1", " 1"})
        cases.push_back({std::string("label pair \"") + label + "\"",
            replaceAfter(storeText("1", ""), "\"label\": \"", "2", std::string(label) + std::string(62, '2'))});
    // The well-formed form of the same stores loads.
    writeFile(dir.storePath(),
        storeText("3", "{\"handle\": 1, \"attributes\": {\"0\": \"0a\", \"256\": \"FF\"}}"));
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(token().attribute(1, 256), Bytes{0xff});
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
    // A directory at the store path is refused as well.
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
    // stat follows links, but here the store is a plain file, so this is its own mode.
    ASSERT_EQ(stat(dir.storePath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    std::string text = readFile(dir.storePath());
    EXPECT_EQ(text.find("secret-pin-4711"), std::string::npos);
    // Neither the PIN text nor its hex form appears anywhere in the store.
    EXPECT_EQ(text.find(toHex(toBytes("secret-pin-4711"))), std::string::npos);
    // Beside the store only its lock file, which holds nothing.
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(dir.directory()))
        files.push_back(entry.path().filename().string());
    std::sort(files.begin(), files.end());
    // Sorted, the directory holds only the module, the store and the lock; no temporary file
    // remains after the writes.
    EXPECT_EQ(files, (std::vector<std::string>{QXST_MODULE_NAME, "softtoken.json", "softtoken.json.lock"}));
    EXPECT_EQ(modeOf(dir.storePath() + ".lock") & 0777, 0600u);
    EXPECT_EQ(fs::file_size(dir.storePath() + ".lock"), 0u);
}

TEST_F(SoftTokenTest, FailedStoreWriteLeavesTheTokenAsItWas)
{
    CK_SESSION_HANDLE session = openSession();
    const std::string before = readFile(dir.storePath());
    // Pointing the store at a directory that does not exist makes the next write fail.
    setenv(QXST_STORE_VARIABLE, (dir.directory() + "/missing/softtoken.json").c_str(), 1);
    Attributes certificate = Attributes::container("c", CKO_CERTIFICATE);
    certificate.add(CKA_VALUE, fromHex("30"));
    CK_OBJECT_HANDLE object = 0;
    testing::internal::CaptureStderr();
    // The write failure comes back as CKR_DEVICE_ERROR, not CKR_DEVICE_MEMORY.
    EXPECT_EQ(p11->C_CreateObject(session, certificate.data(), certificate.size(), &object), CKR_DEVICE_ERROR);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be written"), std::string::npos);
    setenv(QXST_STORE_VARIABLE, dir.storePath().c_str(), 1);
    Attributes all;
    // The object is not kept in memory either, and the real store is untouched.
    EXPECT_TRUE(token().findObjects(1, all).empty());
    EXPECT_EQ(readFile(dir.storePath()), before);
}

TEST_F(SoftTokenTest, StoreLiesBesideTheModuleWithoutTheVariable)
{
    fs::remove(dir.storePath());
    // With the variable unset, the store path comes from the module's location.
    unsetenv(QXST_STORE_VARIABLE);
    token().setLabel(1, "beside");
    // The variable is restored before the check so later tests use the test store again.
    setenv(QXST_STORE_VARIABLE, dir.storePath().c_str(), 1);
    // The label change created softtoken.json in the module's directory.
    EXPECT_TRUE(fs::exists(dir.directory() + "/softtoken.json"));
}

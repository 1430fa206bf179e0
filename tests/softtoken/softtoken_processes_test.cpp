// Several processes on one store, as browser processes, the driver and a page
// use the token at once: every change is a read-modify-write under the lock
// between processes, so no acknowledged change is lost and nothing destroyed
// comes back, and a process sees the others' changes while its sessions stay
// open.
#include "softtoken_fixture.h"
#include "store_writers.h"

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>

using namespace qxtest;

namespace {

// A container's objects by CKA_ID, as this process finds them through PKCS#11.
std::map<std::string, std::vector<CK_OBJECT_HANDLE>> containers(SoftToken& token)
{
    std::map<std::string, std::vector<CK_OBJECT_HANDLE>> found;
    Attributes all;
    for (CK_OBJECT_HANDLE object : token.findObjects(1, all)) {
        Bytes id = token.attribute(object, CKA_ID);
        found[std::string(id.begin(), id.end())].push_back(object);
    }
    return found;
}

// A signature line of the writer ("sign NAME PUBLIC SIGNATURE") checked by
// the independent verifier: the token's byte order is turned into the page's.
bool signatureVerifies(const std::string& line)
{
    std::istringstream in(line);
    std::string step, name, publicValue, signature;
    in >> step >> name >> publicValue >> signature;
    Bytes value = fromHex(publicValue), sig = fromHex(signature);
    if (value.size() != 64 || sig.size() != 64)
        return false;
    Bytes xy = reversed(Bytes(value.begin(), value.begin() + 32));
    Bytes y = reversed(Bytes(value.begin() + 32, value.end()));
    xy.insert(xy.end(), y.begin(), y.end());
    Bytes rs(sig.begin() + 32, sig.end());
    rs.insert(rs.end(), sig.begin(), sig.begin() + 32);
    return gostVerify(gostCryptoProA, xy, reversed(Bytes(32, 0x5a)), rs);
}

Bytes signWith(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_RV& rv)
{
    CK_MECHANISM mechanism = {CKM_GOSTR3410, nullptr, 0};
    Bytes hash(32, 0x5a), signature(64);
    CK_ULONG length = signature.size();
    if ((rv = p11->C_SignInit(session, &mechanism, key)) == CKR_OK)
        rv = p11->C_Sign(session, hash.data(), hash.size(), signature.data(), &length);
    return signature;
}

} // namespace

TEST_F(SoftTokenTest, SixteenProcessesGeneratingAtOnceAreAllListed)
{
    std::vector<std::vector<std::string>> steps;
    for (int i = 0; i < 16; ++i)
        steps.push_back({"generate=key" + std::to_string(i)});
    std::vector<WriterRun> runs = runStoreWriters(dir.modulePath(), steps, dir.directory());
    for (const WriterRun& run : runs)
        ASSERT_TRUE(run.succeeded()) << "wait status " << run.status;

    // Read afresh, as a new process would.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    std::map<std::string, std::vector<CK_OBJECT_HANDLE>> found = containers(token());
    ASSERT_EQ(found.size(), 16u);
    std::set<CK_OBJECT_HANDLE> handles;
    for (int i = 0; i < 16; ++i) {
        const auto& objects = found["key" + std::to_string(i)];
        EXPECT_EQ(objects.size(), 2u) << "key" << i;
        handles.insert(objects.begin(), objects.end());
    }
    EXPECT_EQ(handles.size(), 32u);
}

TEST_F(SoftTokenTest, MixedChangesInParallelLeaveExactlyTheAcknowledgedState)
{
    // Each writer destroys a container made here, makes two, destroys one of
    // them and signs with the other and with a container all of them share.
    const int writers = 12;
    token().addContainer(1, "shared");
    for (int i = 0; i < writers; ++i)
        token().addContainer(1, "old" + std::to_string(i));
    std::vector<std::vector<std::string>> steps;
    for (int i = 0; i < writers; ++i) {
        const std::string n = std::to_string(i);
        steps.push_back({"generate=gone" + n, "destroy=old" + n, "generate=kept" + n, "sign=shared",
            "destroy=gone" + n, "sign=kept" + n});
    }
    std::vector<WriterRun> runs = runStoreWriters(dir.modulePath(), steps, dir.directory());

    std::set<std::string> expected = {"shared"};
    for (int i = 0; i < writers; ++i) {
        const std::string n = std::to_string(i);
        SCOPED_TRACE("writer " + n);
        ASSERT_TRUE(runs[i].succeeded()) << "wait status " << runs[i].status;
        ASSERT_EQ(runs[i].lines.size(), steps[i].size());
        for (const std::string& line : runs[i].lines) {
            if (line.rfind("sign ", 0) == 0) {
                EXPECT_TRUE(signatureVerifies(line)) << line;
            }
        }
        expected.insert("kept" + n);
    }

    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    std::map<std::string, std::vector<CK_OBJECT_HANDLE>> found = containers(token());
    std::set<std::string> names;
    for (const auto& container : found) {
        names.insert(container.first);
        EXPECT_EQ(container.second.size(), 2u) << container.first;
    }
    EXPECT_EQ(names, expected);

    // What is left signs here too: no destroyed key came back, no kept one is broken.
    CK_SESSION_HANDLE session = openSession();
    ASSERT_EQ(login(session), CKR_OK);
    for (int i = 0; i < writers; ++i) {
        Attributes templ = Attributes::container("kept" + std::to_string(i), CKO_PRIVATE_KEY);
        std::vector<CK_OBJECT_HANDLE> keys = find(session, templ);
        ASSERT_EQ(keys.size(), 1u);
        CK_RV rv = CKR_OK;
        signWith(p11, session, keys[0], rv);
        EXPECT_EQ(rv, CKR_OK);
    }
}

TEST_F(SoftTokenTest, AnOpenSessionSeesAnotherProcesssChanges)
{
    const KeyPair mine = token().addContainer(1, "mine");
    CK_SESSION_HANDLE session = openSession();
    ASSERT_EQ(login(session), CKR_OK);
    Attributes data;
    data.addUlong(CKA_CLASS, CKO_DATA).add(CKA_VALUE, "kept in this process");
    CK_OBJECT_HANDLE sessionObject = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_CreateObject(session, data.data(), data.size(), &sessionObject), CKR_OK);
    // A search begun before the other process acts.
    Attributes all;
    ASSERT_EQ(p11->C_FindObjectsInit(session, all.data(), all.size()), CKR_OK);

    ASSERT_TRUE(runStoreWriter(dir.modulePath(), {"generate=theirs"}, dir.directory()).succeeded());

    // The new keys are found and sign in the session that was open all along.
    Attributes theirPrivate = Attributes::container("theirs", CKO_PRIVATE_KEY);
    Attributes theirPublic = Attributes::container("theirs", CKO_PUBLIC_KEY);
    CK_SESSION_HANDLE other = openSession();
    std::vector<CK_OBJECT_HANDLE> privateKeys = find(other, theirPrivate);
    std::vector<CK_OBJECT_HANDLE> publicKeys = find(other, theirPublic);
    ASSERT_EQ(privateKeys.size(), 1u);
    ASSERT_EQ(publicKeys.size(), 1u);
    CK_RV rv = CKR_OK;
    Bytes signature = signWith(p11, session, privateKeys[0], rv);
    ASSERT_EQ(rv, CKR_OK);
    Bytes rs(signature.begin() + 32, signature.end());
    rs.insert(rs.end(), signature.begin(), signature.begin() + 32);
    EXPECT_TRUE(gostVerify(gostCryptoProA, token().publicKeyXY(publicKeys[0]), reversed(Bytes(32, 0x5a)), rs));

    // What lives in this process stayed: the login, the session object, the
    // search, and the handles of the token objects.
    EXPECT_TRUE(token().loggedIn(1));
    EXPECT_EQ(readAttribute(session, sessionObject, CKA_VALUE), toBytes("kept in this process"));
    EXPECT_EQ(readAttribute(session, mine.publicKey, CKA_ID), toBytes("mine"));
    CK_OBJECT_HANDLE batch[8];
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_FindObjects(session, batch, 8, &n), CKR_OK);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(batch, batch + n),
        (std::vector<CK_OBJECT_HANDLE>{mine.publicKey, mine.privateKey, sessionObject}));
    ASSERT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);

    // A key destroyed elsewhere is gone here: for a search begun before, for a
    // signing operation begun before, and for anything that names it after.
    ASSERT_EQ(p11->C_FindObjectsInit(session, all.data(), all.size()), CKR_OK);
    CK_MECHANISM mechanism = {CKM_GOSTR3410, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, privateKeys[0]), CKR_OK);
    ASSERT_TRUE(runStoreWriter(dir.modulePath(), {"destroy=theirs", "destroy=mine"}, dir.directory()).succeeded());
    ASSERT_EQ(p11->C_FindObjects(session, batch, 8, &n), CKR_OK);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(batch, batch + n), std::vector<CK_OBJECT_HANDLE>{sessionObject});
    ASSERT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
    Bytes hash(32, 0x5a);
    CK_ULONG length = signature.size();
    EXPECT_EQ(p11->C_Sign(session, hash.data(), hash.size(), signature.data(), &length), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(p11->C_SignInit(session, &mechanism, mine.privateKey), CKR_KEY_HANDLE_INVALID);
    CK_ATTRIBUTE id = {CKA_ID, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(session, mine.publicKey, &id, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11->C_DestroyObject(session, mine.publicKey), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_TRUE(find(session, all) == std::vector<CK_OBJECT_HANDLE>{sessionObject});

    // A token pulled by another process closes this process's sessions on it.
    const std::string otherPath = moduleCopy("other.dll");
    {
        SoftToken elsewhere(otherPath);
        elsewhere.setTokenPresent(1, false);
    }
    EXPECT_EQ(p11->C_GetAttributeValue(session, sessionObject, &id, 1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(token().sessionCount(), 0u);
    EXPECT_FALSE(token().loggedIn(1));
    CK_SLOT_ID slot = 0;
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 1u);

    // A thread that waits for a slot event sees the token come back, put in
    // by another process.
    slot = 0;
    auto waited = std::async(std::launch::async, [&] { return p11->C_WaitForSlotEvent(0, &slot, nullptr); });
    {
        SoftToken elsewhere(otherPath);
        elsewhere.setTokenPresent(1, true);
    }
    if (waited.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "no slot event";
        p11->C_Finalize(nullptr); // ends the wait
    }
    EXPECT_EQ(waited.get(), CKR_OK);
    EXPECT_EQ(slot, 1u);
}

TEST_F(SoftTokenTest, AChangeByAnotherProcessThatKeepsTheStoresLengthIsSeenByTheNextCall)
{
    // The store is taken for unchanged only when all of it is: every change
    // below leaves the file as long as it was. The PIN comes last, as the
    // writer logs in with the default one.
    auto storeSize = [this] { return boost::filesystem::file_size(dir.storePath()); };
    ASSERT_TRUE(runStoreWriter(dir.modulePath(), {"generate=box"}, dir.directory()).succeeded());
    Attributes box = Attributes::container("box", CKO_PUBLIC_KEY);
    const std::vector<CK_OBJECT_HANDLE> before = token().findObjects(1, box);
    ASSERT_EQ(before.size(), 1u);

    struct Case {
        const char* what;
        std::vector<std::string> steps;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"the keys of a container made anew", {"destroy=box", "generate=box"},
            [&] {
                const std::vector<CK_OBJECT_HANDLE> now = token().findObjects(1, box);
                ASSERT_EQ(now.size(), 1u);
                EXPECT_NE(now, before);
                CK_SESSION_HANDLE session = openSession();
                CK_ATTRIBUTE id = {CKA_ID, nullptr, 0};
                EXPECT_EQ(p11->C_GetAttributeValue(session, before[0], &id, 1), CKR_OBJECT_HANDLE_INVALID);
                EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
            }},
        {"a new label", {"label=Relabelled"},
            [&] {
                CK_TOKEN_INFO info;
                ASSERT_EQ(p11->C_GetTokenInfo(1, &info), CKR_OK);
                EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "Relabelled" + std::string(22, ' '));
            }},
        {"a new user PIN", {"pin=87654321"},
            [&] {
                CK_SESSION_HANDLE session = openSession();
                EXPECT_EQ(login(session, QXST_DEFAULT_USER_PIN), CKR_PIN_INCORRECT);
                EXPECT_EQ(login(session, "87654321"), CKR_OK);
                EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto size = storeSize();
        ASSERT_TRUE(runStoreWriter(dir.modulePath(), c.steps, dir.directory()).succeeded());
        ASSERT_EQ(storeSize(), size) << "the change altered the store's length";
        c.check();
    }
}

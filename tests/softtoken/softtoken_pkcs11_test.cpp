// The software token as a PKCS#11 module: the standard's return values for
// the calls the system makes, and the control interface that tests drive it
// with.
#include "softtoken_fixture.h"

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

using namespace qxtest;

// Uses its own SoftTokenDir instead of the fixture, so the module starts uninitialised. It checks
// the advertised interface version 2.40 and that calls made before C_Initialize are refused.
TEST(SoftTokenLifecycle, AnswersTheStandardValuesAroundInitialisation)
{
    SoftTokenDir dir;
    CK_FUNCTION_LIST* p11 = dir.token().functions();
    EXPECT_EQ(p11->version.major, 2);
    EXPECT_EQ(p11->version.minor, 40);
    CK_ULONG count = 0;
    // Even a size query with a null list is refused before initialisation, rather than answered
    // with a count of zero.
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    // A non-null pReserved is rejected with CKR_ARGUMENTS_BAD. The module stays uninitialised, so
    // the C_Initialize with CKF_OS_LOCKING_OK below still returns CKR_OK and not
    // CKR_CRYPTOKI_ALREADY_INITIALIZED.
    CK_C_INITIALIZE_ARGS reserved = {};
    reserved.pReserved = &count;
    EXPECT_EQ(p11->C_Initialize(&reserved), CKR_ARGUMENTS_BAD);
    CK_C_INITIALIZE_ARGS osLocking = {};
    osLocking.flags = CKF_OS_LOCKING_OK;
    EXPECT_EQ(p11->C_Initialize(&osLocking), CKR_OK);
    EXPECT_TRUE(dir.token().initialized());
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    // C_Finalize accepts only a null argument. The rejected call leaves the module initialised,
    // which is why the next C_Finalize(nullptr) still returns CKR_OK.
    EXPECT_EQ(p11->C_Finalize(&count), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_FALSE(dir.token().initialized());
    // Initialised again after finalising, as a plug-in restart does.
    EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11->C_Finalize(nullptr), CKR_OK);
}

TEST_F(SoftTokenTest, FunctionsOutsideTheSetAreNotSupported)
{
    // The fixture has already initialised the module, so a session can be opened for the
    // unsupported calls below.
    CK_SESSION_HANDLE session = openSession();
    CK_MECHANISM digest = {CKM_GOSTR3411, nullptr, 0};
    EXPECT_EQ(p11->C_DigestInit(session, &digest), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(p11->C_InitToken(1, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(p11->C_SetPIN(session, nullptr, 0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
    // Refused calls are still counted: C_DigestInit returned CKR_FUNCTION_NOT_SUPPORTED yet shows
    // a count of one.
    EXPECT_EQ(token().callCount("C_DigestInit"), 1u);
}

TEST_F(SoftTokenTest, TokenInfoShowsWhatTheControlSet)
{
    token().setLabel(1, "Test label");
    // The serial number holds an embedded NUL. Building the string with an explicit length of 16
    // keeps it, and the check at the end of the block shows all 16 bytes come back unchanged, the
    // NUL included.
    token().setSerialNumber(1, std::string("1234 5678\0ABCDEF", 16));
    token().setFlags(1, CKF_PROTECTED_AUTHENTICATION_PATH | CKF_USER_PIN_TO_BE_CHANGED);
    CK_TOKEN_INFO info;
    ASSERT_EQ(p11->C_GetTokenInfo(1, &info), CKR_OK);
    // The label field is a fixed 32 bytes padded with spaces: "Test label" has 10 characters, so
    // 22 spaces follow.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), "Test label" + std::string(22, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), std::string("1234 5678\0ABCDEF", 16));
    EXPECT_TRUE(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH);
    EXPECT_TRUE(info.flags & CKF_USER_PIN_TO_BE_CHANGED);
    // CKF_TOKEN_INITIALIZED is reported even though setFlags was not given it.
    EXPECT_TRUE(info.flags & CKF_TOKEN_INITIALIZED);

    token().setFlags(1, 0);
    ASSERT_EQ(p11->C_GetTokenInfo(1, &info), CKR_OK);
    EXPECT_FALSE(info.flags & (CKF_PROTECTED_AUTHENTICATION_PATH | CKF_USER_PIN_TO_BE_CHANGED));
    // Setting flags to 0 cleared the two settable flags. CKF_WRITE_PROTECTED is not accepted by
    // the control interface, which throws std::runtime_error rather than reporting through a
    // return value.
    EXPECT_THROW(token().setFlags(1, CKF_WRITE_PROTECTED), std::runtime_error);
    // The default reset has no slot 7, so token-level queries on it answer CKR_SLOT_ID_INVALID.
    EXPECT_EQ(p11->C_GetTokenInfo(7, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(SoftTokenTest, DefaultTokenOfAResetIsDocumented)
{
    CK_TOKEN_INFO info;
    ASSERT_EQ(p11->C_GetTokenInfo(1, &info), CKR_OK);
    // Only the first 13 label bytes are compared, so this holds only while QXST_DEFAULT_LABEL is
    // exactly 13 characters long.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 13), QXST_DEFAULT_LABEL);
    // The default serial is "ST000001" padded with spaces to the 16-byte field.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), "ST000001        ");
    EXPECT_EQ(login(openSession()), CKR_OK); // QXST_DEFAULT_USER_PIN
}

TEST_F(SoftTokenTest, SlotListCountsOnlyPresentTokensWhenAsked)
{
    // reset(3) gives slots numbered 1 to 3, as the listed IDs below show. Emptying slot 1 leaves
    // two present tokens.
    token().reset(3);
    token().setTokenPresent(1, false);
    CK_SLOT_ID slots[3] = {};
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    // The present tokens are listed in ascending slot order: slots 2 and 3.
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    EXPECT_EQ(slots[0], 2u);
    EXPECT_EQ(slots[1], 3u);
    // The count is in and out: on entry it gives the buffer's capacity, so it is raised back to 3
    // before all slots are listed.
    count = 3;
    ASSERT_EQ(p11->C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, slots, nullptr), CKR_ARGUMENTS_BAD);

    CK_SLOT_INFO info;
    // An empty slot still answers C_GetSlotInfo, with CKF_TOKEN_PRESENT clear. Only token-level
    // calls return CKR_TOKEN_NOT_PRESENT.
    ASSERT_EQ(p11->C_GetSlotInfo(1, &info), CKR_OK);
    EXPECT_FALSE(info.flags & CKF_TOKEN_PRESENT);
    CK_TOKEN_INFO tokenInfo;
    EXPECT_EQ(p11->C_GetTokenInfo(1, &tokenInfo), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_HANDLE session;
    EXPECT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(SoftTokenTest, TokenInsertedBetweenCountAndListDoesNotFit)
{
    token().reset(2);
    token().setTokenPresent(2, false);
    // The hook runs before the second C_GetSlotList call. The later hook also uses 2 after two
    // calls have already been made, so the number counts calls from the point the hook is
    // registered.
    token().beforeCall("C_GetSlotList", 2, [this] { token().setTokenPresent(2, true); });
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    CK_SLOT_ID slots[1];
    // The size query reported one token, but two are present when the list is filled. The call
    // fails with CKR_BUFFER_TOO_SMALL and writes the needed count, 2.
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, slots, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);

    // Pulled between the two calls: the list comes back empty.
    token().beforeCall("C_GetSlotList", 2, [this] {
        token().setTokenPresent(1, false);
        token().setTokenPresent(2, false);
    });
    // The size query still sees both tokens, so a two-entry buffer is passed. The hook then
    // removes both, and the fill succeeds with a count of zero.
    CK_SLOT_ID two[2];
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, two, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
}

TEST_F(SoftTokenTest, SessionsNeedAValidSlotAndHandle)
{
    CK_SESSION_HANDLE session;
    // CKF_SERIAL_SESSION is required: without it the call fails with
    // CKR_SESSION_PARALLEL_NOT_SUPPORTED even when CKF_RW_SESSION is set.
    EXPECT_EQ(p11->C_OpenSession(1, CKF_RW_SESSION, nullptr, nullptr, &session), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(p11->C_OpenSession(9, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    CK_SESSION_HANDLE a = openSession();
    CK_SESSION_HANDLE b = openSession();
    EXPECT_NE(a, b);
    EXPECT_EQ(token().sessionCount(), 2u);
    EXPECT_EQ(p11->C_CloseSession(a), CKR_OK);
    // Once a handle is closed, every later use of it answers CKR_SESSION_HANDLE_INVALID, including
    // a second close and a logout.
    EXPECT_EQ(p11->C_CloseSession(a), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(p11->C_Logout(a), CKR_SESSION_HANDLE_INVALID);
    // sessionCount with a slot counts that slot only; without an argument it counts all slots.
    EXPECT_EQ(token().sessionCount(1), 1u);
    EXPECT_EQ(p11->C_CloseAllSessions(1), CKR_OK);
    EXPECT_EQ(token().sessionCount(), 0u);
}

TEST_F(SoftTokenTest, LoginChecksThePinAndKeepsItsState)
{
    // Replaces the default user PIN for slot 1, so the default login would fail in this test.
    token().setUserPin(1, "4321");
    CK_SESSION_HANDLE session = openSession();
    EXPECT_EQ(p11->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(login(session, "1234"), CKR_PIN_INCORRECT);
    // An empty PIN is an incorrect PIN. A null PIN is different: it is rejected as a bad argument
    // because this token lacks CKF_PROTECTED_AUTHENTICATION_PATH.
    EXPECT_EQ(login(session, ""), CKR_PIN_INCORRECT);
    EXPECT_EQ(p11->C_Login(session, CKU_USER, nullptr, 0), CKR_ARGUMENTS_BAD); // no keypad
    EXPECT_EQ(p11->C_Login(session, CKU_SO, nullptr, 0), CKR_USER_TYPE_INVALID);
    EXPECT_FALSE(token().loggedIn(1));
    EXPECT_EQ(login(session, "4321"), CKR_OK);
    EXPECT_TRUE(token().loggedIn(1));
    // Logging in again, even with the right PIN, answers CKR_USER_ALREADY_LOGGED_IN.
    EXPECT_EQ(login(session, "4321"), CKR_USER_ALREADY_LOGGED_IN);
    // The login belongs to the token: another session shares it.
    CK_SESSION_HANDLE other = openSession();
    EXPECT_EQ(login(other, "4321"), CKR_USER_ALREADY_LOGGED_IN);
    EXPECT_EQ(p11->C_Logout(other), CKR_OK);
    EXPECT_FALSE(token().loggedIn(1));

    // Closing the last session logs the token out.
    EXPECT_EQ(login(session, "4321"), CKR_OK);
    EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
    // The login survives closing one session because another session on the slot is still open.
    EXPECT_TRUE(token().loggedIn(1));
    EXPECT_EQ(p11->C_CloseSession(other), CKR_OK);
    EXPECT_FALSE(token().loggedIn(1));

    // The fixture's token records calls in order. The first C_Login here used "1234", so the
    // record shows a length of 4, a non-null PIN and CKR_PIN_INCORRECT, but not the PIN itself.
    auto logins = token().calls("C_Login");
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(logins.front().pinLen, 4u);
    EXPECT_FALSE(logins.front().pinNull);
    EXPECT_EQ(logins.front().rv, static_cast<CK_RV>(CKR_PIN_INCORRECT));
}

TEST_F(SoftTokenTest, KeypadTokenLogsInWithoutAPin)
{
    // With a protected authentication path, a null PIN of length zero is the accepted way to log
    // in, unlike the refusal in the previous test.
    token().setFlags(1, CKF_PROTECTED_AUTHENTICATION_PATH);
    CK_SESSION_HANDLE session = openSession();
    EXPECT_EQ(p11->C_Login(session, CKU_USER, nullptr, 0), CKR_OK);
    EXPECT_TRUE(token().loggedIn(1));
    Call call = token().calls("C_Login").back();
    EXPECT_TRUE(call.pinNull);
    EXPECT_EQ(call.pinLen, 0u);
}

TEST_F(SoftTokenTest, PrivateObjectsNeedALogin)
{
    // addContainer returns the handles of a public and a private key whose CKA_ID is the container
    // name, as the read after login shows.
    KeyPair pair = token().addContainer(1, "box");
    token().addCertificate(1, "box", fromHex("3082"));
    CK_SESSION_HANDLE session = openSession();
    Attributes all;
    // Public keys and certificates are listed without a login; private keys are not.
    EXPECT_EQ(find(session, all).size(), 2u);
    CK_ATTRIBUTE id = {CKA_ID, nullptr, 0};
    // Before login a private key is refused entirely: even its non-sensitive CKA_ID cannot be
    // read, and destroying or signing with it fails the same way.
    EXPECT_EQ(p11->C_GetAttributeValue(session, pair.privateKey, &id, 1), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(p11->C_DestroyObject(session, pair.privateKey), CKR_USER_NOT_LOGGED_IN);
    CK_MECHANISM mechanism = {CKM_GOSTR3410, nullptr, 0};
    EXPECT_EQ(p11->C_SignInit(session, &mechanism, pair.privateKey), CKR_USER_NOT_LOGGED_IN);

    ASSERT_EQ(login(session), CKR_OK);
    EXPECT_EQ(find(session, all).size(), 3u);
    EXPECT_EQ(readAttribute(session, pair.privateKey, CKA_ID), toBytes("box"));
    // Private keys never leave the token.
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(session, pair.privateKey, &value, 1), CKR_ATTRIBUTE_SENSITIVE);
    // The sensitive value's length is set to CK_UNAVAILABLE_INFORMATION, so a caller sizing a
    // buffer from it gets no usable number.
    EXPECT_EQ(value.ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

TEST_F(SoftTokenTest, AttributeReadsFollowTheSizeProtocol)
{
    CK_OBJECT_HANDLE certificate = token().addCertificate(1, "c", fromHex("0102030405"));
    CK_SESSION_HANDLE session = openSession();
    unsigned char small[2];
    unsigned char big[8];
    CK_ATTRIBUTE attributes[] = {
        {CKA_VALUE, nullptr, 0},
        {CKA_ID, small, sizeof small},
        {CKA_MODULUS, nullptr, 0},
    };
    // One unknown attribute, CKA_MODULUS on a certificate, makes the whole call return
    // CKR_ATTRIBUTE_TYPE_INVALID. The other entries are still served: CKA_VALUE reports its length
    // of 5 bytes, and the 1-byte CKA_ID "c" is copied into the 2-byte buffer.
    EXPECT_EQ(p11->C_GetAttributeValue(session, certificate, attributes, 3), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(attributes[0].ulValueLen, 5u);
    EXPECT_EQ(attributes[1].ulValueLen, 1u);
    EXPECT_EQ(small[0], 'c');
    EXPECT_EQ(attributes[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    CK_ATTRIBUTE tooSmall = {CKA_VALUE, small, sizeof small};
    // The 5-byte value does not fit in 2 bytes. The call reports CKR_BUFFER_TOO_SMALL and sets the
    // length to CK_UNAVAILABLE_INFORMATION, not to 5.
    EXPECT_EQ(p11->C_GetAttributeValue(session, certificate, &tooSmall, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(tooSmall.ulValueLen, CK_UNAVAILABLE_INFORMATION);
    CK_ATTRIBUTE fits = {CKA_VALUE, big, sizeof big};
    EXPECT_EQ(p11->C_GetAttributeValue(session, certificate, &fits, 1), CKR_OK);
    EXPECT_EQ(fits.ulValueLen, 5u);
    EXPECT_EQ(Bytes(big, big + 5), fromHex("0102030405"));
    // A certificate made without CKA_PRIVATE is public.
    EXPECT_EQ(readAttribute(session, certificate, CKA_PRIVATE), Bytes{CK_FALSE});
    // 999 is a handle this test never created.
    EXPECT_EQ(p11->C_GetAttributeValue(session, 999, &fits, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(p11->C_GetAttributeValue(session, certificate, nullptr, 1), CKR_ARGUMENTS_BAD);
}

TEST_F(SoftTokenTest, SearchMatchesTheTemplateAndKeepsItsStatePerSession)
{
    token().addContainer(1, "a");
    token().addContainer(1, "b");
    CK_OBJECT_HANDLE certificate = token().addCertificate(1, "a", fromHex("30"));
    CK_SESSION_HANDLE first = openSession();
    CK_SESSION_HANDLE second = openSession();

    Attributes publicKeys;
    // The template matches the public keys of both containers, which the three C_FindObjects calls
    // below return one, one and then none.
    publicKeys.addUlong(CKA_CLASS, CKO_PUBLIC_KEY).addBool(CKA_TOKEN, true).addBool(CKA_PRIVATE, false)
        .add(CKA_LABEL, containerLabel);
    Attributes certificateOfA = Attributes::container("a", CKO_CERTIFICATE);
    ASSERT_EQ(p11->C_FindObjectsInit(first, publicKeys.data(), publicKeys.size()), CKR_OK);
    // Only one search may be active per session. The second session starts its own search
    // independently.
    EXPECT_EQ(p11->C_FindObjectsInit(first, publicKeys.data(), publicKeys.size()), CKR_OPERATION_ACTIVE);
    ASSERT_EQ(p11->C_FindObjectsInit(second, certificateOfA.data(), certificateOfA.size()), CKR_OK);

    CK_OBJECT_HANDLE handles[2];
    CK_ULONG n = 0;
    // Results are handed out in pieces: one object when one is asked for, the remaining one on the
    // next call, then zero to signal the end.
    ASSERT_EQ(p11->C_FindObjects(first, handles, 1, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(p11->C_FindObjects(second, handles, 2, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(handles[0], certificate);
    ASSERT_EQ(p11->C_FindObjects(first, handles, 2, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(p11->C_FindObjects(first, handles, 2, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(p11->C_FindObjects(first, handles, 2, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11->C_FindObjectsFinal(first), CKR_OK);
    // After C_FindObjectsFinal, both finishing again and continuing the search answer
    // CKR_OPERATION_NOT_INITIALIZED.
    EXPECT_EQ(p11->C_FindObjectsFinal(first), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_FindObjects(first, handles, 2, &n), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_FindObjectsFinal(second), CKR_OK);
}

// The fault switch for callers that trust the count: the handles found are
// handed back as ever, the count says one more than was asked for, once.
TEST_F(SoftTokenTest, AnOverreportedSearchCountSaysOneMoreThanAskedOnce)
{
    const CK_OBJECT_HANDLE first = token().addCertificate(1, "a", fromHex("30"));
    const CK_OBJECT_HANDLE second = token().addCertificate(1, "b", fromHex("30"));
    token().addCertificate(1, "c", fromHex("30"));
    CK_SESSION_HANDLE session = openSession();
    Attributes certificates;
    certificates.addUlong(CKA_CLASS, CKO_CERTIFICATE);
    ASSERT_EQ(p11->C_FindObjectsInit(session, certificates.data(), certificates.size()), CKR_OK);
    // Clearing the log after C_FindObjectsInit leaves only the two C_FindObjects calls for the
    // record checks below.
    token().clearLog();

    token().overreportFoundObjects();
    CK_OBJECT_HANDLE handles[2] = {0, 0};
    CK_ULONG n = 0;
    ASSERT_EQ(p11->C_FindObjects(session, handles, 2, &n), CKR_OK);
    // The count reported is 3, one more than the 2 asked for, while only the two real handles are
    // written into the buffer.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(handles[0], first);
    EXPECT_EQ(handles[1], second);
    ASSERT_EQ(p11->C_FindObjects(session, handles, 2, &n), CKR_OK);
    // The second call reports the true remainder, 1, which shows the switch fires only once.
    EXPECT_EQ(n, 1u);

    const std::vector<Call> searches = token().calls("C_FindObjects");
    ASSERT_EQ(searches.size(), 2u);
    // The log records the inflated count as reported, alongside the two handles actually returned.
    EXPECT_EQ(searches[0].resultLen, 3u);
    EXPECT_EQ(searches[0].handles, (std::vector<CK_OBJECT_HANDLE>{first, second}));
    EXPECT_EQ(searches[1].resultLen, 1u);
    EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
}

TEST_F(SoftTokenTest, ObjectsAreCreatedAndDestroyedWithTheirSessionRules)
{
    // A session opened without CKF_RW_SESSION is read-only. openSession() with no arguments opens
    // a read-write session on slot 1.
    CK_SESSION_HANDLE readOnly = openSession(1, CKF_SERIAL_SESSION);
    CK_SESSION_HANDLE session = openSession();
    Attributes certificate = Attributes::container("x", CKO_CERTIFICATE);
    certificate.addBool(CKA_PRIVATE, false).add(CKA_VALUE, fromHex("3003"));
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(p11->C_CreateObject(readOnly, certificate.data(), certificate.size(), &object), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(p11->C_CreateObject(session, certificate.data(), certificate.size(), nullptr), CKR_ARGUMENTS_BAD);
    Attributes noClass;
    noClass.add(CKA_LABEL, "l");
    EXPECT_EQ(p11->C_CreateObject(session, noClass.data(), noClass.size(), &object), CKR_TEMPLATE_INCOMPLETE);
    Attributes badFlag;
    // CKA_TOKEN must be a single CK_BBOOL byte. Two bytes are rejected with
    // CKR_ATTRIBUTE_VALUE_INVALID.
    badFlag.addUlong(CKA_CLASS, CKO_DATA).add(CKA_TOKEN, Bytes{1, 1});
    EXPECT_EQ(p11->C_CreateObject(session, badFlag.data(), badFlag.size(), &object), CKR_ATTRIBUTE_VALUE_INVALID);
    Attributes secret;
    secret.addUlong(CKA_CLASS, CKO_SECRET_KEY).addUlong(CKA_KEY_TYPE, CKK_GOST28147).add(CKA_VALUE, Bytes(32, 7));
    // A secret key cannot be created without a login, while the public certificate below can.
    EXPECT_EQ(p11->C_CreateObject(session, secret.data(), secret.size(), &object), CKR_USER_NOT_LOGGED_IN);

    ASSERT_EQ(p11->C_CreateObject(session, certificate.data(), certificate.size(), &object), CKR_OK);
    Call created = token().calls("C_CreateObject").back();
    EXPECT_EQ(created.handles, std::vector<CK_OBJECT_HANDLE>{object});
    // The log keeps the template in the caller's order: the four attributes from
    // Attributes::container come first, then CKA_PRIVATE and CKA_VALUE.
    EXPECT_EQ(created.types(),
        (std::vector<CK_ATTRIBUTE_TYPE>{CKA_TOKEN, CKA_CLASS, CKA_LABEL, CKA_ID, CKA_PRIVATE, CKA_VALUE}));
    EXPECT_EQ(created.attribute(CKA_VALUE)->value, fromHex("3003"));
    EXPECT_EQ(readAttribute(session, object, CKA_VALUE), fromHex("3003"));

    // A read-only session cannot destroy a token object either, even one another session created.
    EXPECT_EQ(p11->C_DestroyObject(readOnly, object), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(p11->C_DestroyObject(session, object), CKR_OK);
    EXPECT_EQ(p11->C_DestroyObject(session, object), CKR_OBJECT_HANDLE_INVALID);
    Attributes all;
    // The control interface searches with no session. An empty template matches everything, so an
    // empty result means the certificate is gone.
    EXPECT_TRUE(token().findObjects(1, all).empty());
}

TEST_F(SoftTokenTest, SessionObjectsEndWithTheirSession)
{
    CK_SESSION_HANDLE session = openSession();
    CK_SESSION_HANDLE other = openSession();
    Attributes data;
    data.addUlong(CKA_CLASS, CKO_DATA).add(CKA_VALUE, "temporary");
    CK_OBJECT_HANDLE object = 0;
    // A data object made without CKA_TOKEN is a session object. Another session in the same
    // process can read it until the session that created it closes.
    ASSERT_EQ(p11->C_CreateObject(session, data.data(), data.size(), &object), CKR_OK);
    EXPECT_EQ(readAttribute(other, object, CKA_VALUE), toBytes("temporary"));
    ASSERT_EQ(p11->C_CloseSession(session), CKR_OK);
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    EXPECT_EQ(p11->C_GetAttributeValue(other, object, &value, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SoftTokenTest, PulledTokenLosesItsSessionsAndRaisesSlotEvents)
{
    token().reset(2);
    CK_SLOT_ID slot = 0;
    // A freshly reset token has no pending events, so the non-blocking wait answers CKR_NO_EVENT.
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    CK_SESSION_HANDLE session = openSession(2);
    ASSERT_EQ(login(session), CKR_OK);
    // Pulling the token closes its sessions, ends the login and queues one event for slot 2. The
    // non-blocking wait takes that event once, and the next wait finds nothing.
    token().setTokenPresent(2, false);
    EXPECT_EQ(token().sessionCount(2), 0u);
    EXPECT_FALSE(token().loggedIn(2));
    EXPECT_EQ(p11->C_Logout(session), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, 2u);
    EXPECT_EQ(p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

    // A blocking wait returns with the next event.
    auto waiting = std::async(std::launch::async, [this] {
        CK_SLOT_ID s = 0;
        CK_RV rv = p11->C_WaitForSlotEvent(0, &s, nullptr);
        return std::make_pair(rv, s);
    });
    // The pause aims to have the thread inside the blocking wait, which uses flags 0, before the
    // token is put back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token().setTokenPresent(2, true);
    auto result = waiting.get();
    EXPECT_EQ(result.first, static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(result.second, 2u);
    CK_SLOT_INFO info;
    ASSERT_EQ(p11->C_GetSlotInfo(2, &info), CKR_OK);
    EXPECT_TRUE(info.flags & CKF_TOKEN_PRESENT);
}

TEST_F(SoftTokenTest, FinalizeEndsABlockingWait)
{
    auto waiting = std::async(std::launch::async, [this] {
        CK_SLOT_ID s = 0;
        return p11->C_WaitForSlotEvent(0, &s, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Finalizing from this thread releases the thread blocked in C_WaitForSlotEvent, which then
    // returns CKR_CRYPTOKI_NOT_INITIALIZED.
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(waiting.get(), static_cast<CK_RV>(CKR_CRYPTOKI_NOT_INITIALIZED));
}

TEST_F(SoftTokenTest, InjectedFailuresHitTheNthCallOnly)
{
    // failCall makes only the nth call of that name return the given value. openSession() below is
    // the first C_OpenSession and succeeds; the explicit one after it is the second and fails.
    token().failCall("C_OpenSession", 2, CKR_DEVICE_ERROR);
    // The injected value is returned unchanged, whatever it is.
    token().failCall("C_Login", 1, 0x80000001UL);
    CK_SESSION_HANDLE session = openSession();
    CK_SESSION_HANDLE second = CK_INVALID_HANDLE;
    EXPECT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &second), CKR_DEVICE_ERROR);
    EXPECT_EQ(token().sessionCount(), 1u); // the failed call did nothing
    // The failed login leaves the token logged out, and the next login, no longer the targeted
    // call, succeeds.
    EXPECT_EQ(login(session), 0x80000001UL);
    EXPECT_FALSE(token().loggedIn(1));
    EXPECT_EQ(login(session), CKR_OK);

    // Even C_GetFunctionList can be failed: the next call returns 5 and the one after that
    // succeeds.
    token().failCall("C_GetFunctionList", 1, 5);
    CK_FUNCTION_LIST* list = nullptr;
    EXPECT_EQ(p11->C_GetFunctionList(&list), 5u);
    EXPECT_EQ(p11->C_GetFunctionList(&list), CKR_OK);
}

TEST_F(SoftTokenTest, LogShowsTheTellingArguments)
{
    KeyPair pair = token().addContainer(1, "box");
    // Clearing the log after addContainer makes the session's calls the whole log, so the indexes
    // below are fixed.
    token().clearLog();
    CK_SESSION_HANDLE session = openSession();
    ASSERT_EQ(login(session), CKR_OK);
    CK_MECHANISM mechanism = {CKM_GOSTR3410, nullptr, 0};
    ASSERT_EQ(p11->C_SignInit(session, &mechanism, pair.privateKey), CKR_OK);
    Bytes hash(32, 0xAB);
    CK_ULONG length = 0;
    // A null signature buffer is a size query: the length comes back as 64, which log[3] records
    // with bufferNull set.
    ASSERT_EQ(p11->C_Sign(session, hash.data(), hash.size(), nullptr, &length), CKR_OK);
    Bytes signature(length);
    ASSERT_EQ(p11->C_Sign(session, hash.data(), hash.size(), signature.data(), &length), CKR_OK);

    EXPECT_EQ(token().callNames(),
        (std::vector<std::string>{"C_OpenSession", "C_Login", "C_SignInit", "C_Sign", "C_Sign"}));
    std::vector<Call> log = token().log();
    // The logged flags show that openSession() asks for a serial, read-write session.
    EXPECT_EQ(log[0].flags, static_cast<CK_FLAGS>(CKF_SERIAL_SESSION | CKF_RW_SESSION));
    EXPECT_EQ(log[0].session, session);
    EXPECT_EQ(log[1].pinLen, std::string(QXST_DEFAULT_USER_PIN).size());
    EXPECT_FALSE(log[1].pinNull);
    EXPECT_EQ(log[1].rv, static_cast<CK_RV>(CKR_OK));
    EXPECT_TRUE(log[2].hasMechanism);
    EXPECT_EQ(log[2].mechanism, static_cast<CK_MECHANISM_TYPE>(CKM_GOSTR3410));
    EXPECT_EQ(log[2].object, pair.privateKey);
    EXPECT_TRUE(log[3].bufferNull);
    EXPECT_EQ(log[3].resultLen, 64u);
    EXPECT_EQ(log[3].data, hash);
    EXPECT_FALSE(log[4].bufferNull);
    EXPECT_EQ(log[4].bufferLen, 64u);
    // callCount counts both C_Sign calls, and clearLog below resets the counts as well as the
    // records.
    EXPECT_EQ(token().callCount("C_Sign"), 2u);
    token().clearLog();
    EXPECT_TRUE(token().log().empty());
    EXPECT_EQ(token().callCount("C_Sign"), 0u);
}

TEST_F(SoftTokenTest, CallLogKeepsNoCallUntilATestTurnsItOnAndNeverAPin)
{
    // A module that no test has touched, as the driver or a browser loads it.
    SoftToken untouched(moduleCopy("untouched.dll"));
    CK_FUNCTION_LIST* its = untouched.functions();
    ASSERT_EQ(its->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    ASSERT_EQ(its->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    const std::string pin = QXST_DEFAULT_USER_PIN;
    ASSERT_EQ(login(session, pin, its), CKR_OK);
    // 2000 search pairs, then a Finalize and Initialize, still leave the record list empty, while
    // the per-name counts keep running.
    for (int i = 0; i < 2000; ++i) {
        its->C_FindObjectsInit(session, nullptr, 0);
        its->C_FindObjectsFinal(session);
    }
    ASSERT_EQ(its->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(its->C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(untouched.log().empty());
    // The counts go on: they are a few numbers, not a growing list.
    EXPECT_EQ(untouched.callCount("C_FindObjectsInit"), 2000u);

    // Turned on, the log shows of a PIN whether one came and its length.
    untouched.recordCalls(true);
    ASSERT_EQ(its->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    ASSERT_EQ(login(session, pin, its), CKR_OK);
    // Exactly one C_Login is recorded, because recording began after the earlier login.
    std::vector<Call> logins = untouched.calls("C_Login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_FALSE(logins[0].pinNull);
    EXPECT_EQ(logins[0].pinLen, pin.size());

    // Turned off, it keeps what it has and adds nothing.
    untouched.recordCalls(false);
    ASSERT_EQ(its->C_Logout(session), CKR_OK);
    ASSERT_EQ(its->C_Finalize(nullptr), CKR_OK);
    // C_Logout and C_Finalize ran after recording was turned off, so only the two calls made while
    // it was on remain.
    EXPECT_EQ(untouched.callNames(), (std::vector<std::string>{"C_OpenSession", "C_Login"}));
    // A reset empties the log and leaves it off.
    untouched.reset(1);
    ASSERT_EQ(its->C_Initialize(nullptr), CKR_OK);
    EXPECT_TRUE(untouched.log().empty());
    ASSERT_EQ(its->C_Finalize(nullptr), CKR_OK);
}

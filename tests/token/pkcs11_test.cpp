/*
 * Tests the process-wide PKCS#11 access object that `library()` loads from the fixture's plug-in
 * directory over the software token. Each test changes the soft token's slots, flags or failures
 * and then checks what the access object returns or throws and which module calls it made. The
 * tests cover which slot is chosen and races between its two `C_GetSlotList` calls, the device id
 * taken from the serial number, and module loading, initialising and finalising. The remaining
 * tests cover the single shared instance and non-blocking slot-event polling. Fixtures differ only
 * in slot count and in which slots start empty.
 */
#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "pinpad.h"
#include "quellix_zyp.h"
#include "shared_library.h"
#include "token_fixture.h"
#include "win32_test_hooks.h"

namespace quellix {
namespace {

namespace fs = boost::filesystem;

// One slot with a token, the fixture's default.
class AccessObject : public SoftTokenFixture {};

class NoToken : public SoftTokenFixture {
protected:
    // Two slots, both emptied before any test body runs, so no slot has a token to choose.
    NoToken() : SoftTokenFixture(2) {
        soft().setTokenPresent(1, false);
        soft().setTokenPresent(2, false);
    }
};

// Every operation that needs a token fails in the same way, with "getToken -1", and none of them
// leaves a session behind.
TEST_F(NoToken, IsReportedAbsentAndFailsEveryOperationThatNeedsIt) {
    EXPECT_FALSE(library().isTokenPresent());
    EXPECT_TRUE(throwsException([&] { library().openToken(); }, "getToken -1", -1));
    EXPECT_TRUE(throwsException([&] { library().deviceId(); }, "getToken -1", -1));
    EXPECT_TRUE(throwsException([&] { library().isUserPinToBeChanged(); }, "getToken -1", -1));
    EXPECT_EQ(soft().sessionCount(), 0u);
}

class ThreeSlots : public SoftTokenFixture {
protected:
    ThreeSlots() : SoftTokenFixture(3) {}
};

// Slot 1 is empty, so slot 2 is the first with a token. Its id "SECOND" shows that trailing blanks
// are cut. Slot 3's flags are never read, so no PIN change is reported and the plain `QuellixZyp`
// kind is made rather than `Pinpad`.
TEST_F(ThreeSlots, EveryOperationUsesTheFirstSlotWithAToken) {
    soft().setTokenPresent(1, false);
    soft().setSerialNumber(2, "SECOND          ");
    soft().setSerialNumber(3, "THIRD           ");
    // Only the later token has a PIN pad or asks for a PIN change.
    soft().setFlags(3, CKF_PROTECTED_AUTHENTICATION_PATH | CKF_USER_PIN_TO_BE_CHANGED);

    EXPECT_TRUE(library().isTokenPresent());
    EXPECT_EQ(library().deviceId(), "SECOND");
    EXPECT_FALSE(library().isUserPinToBeChanged());
    const std::unique_ptr<Token> token = library().openToken();
    EXPECT_NE(dynamic_cast<QuellixZyp*>(token.get()), nullptr);
    token->close();

    // Every token-info and session call in the whole log went to slot 2.
    for (const qxtest::Call& call : soft().log()) {
        if (call.function == "C_GetTokenInfo" || call.function == "C_OpenSession") {
            EXPECT_EQ(call.slot, 2u) << call.function;
        }
    }
}

// The hook runs before the second `C_GetSlotList` call, the one that fills the list. The first
// call counted one token, but the filled list comes back empty.
TEST_F(ThreeSlots, ATokenPulledBetweenTheTwoSlotListCallsCountsAsNone) {
    soft().setTokenPresent(2, false);
    soft().setTokenPresent(3, false);
    const std::function<void()> pull = [this] { soft().setTokenPresent(1, false); };

    soft().beforeCall("C_GetSlotList", 2, pull);
    EXPECT_FALSE(library().isTokenPresent());

    // The token is put back and the hook set again before each check, so each operation meets the
    // same race.
    soft().setTokenPresent(1, true);
    soft().beforeCall("C_GetSlotList", 2, pull);
    EXPECT_TRUE(throwsException([&] { library().openToken(); }, "getToken -1", -1));

    soft().setTokenPresent(1, true);
    soft().beforeCall("C_GetSlotList", 2, pull);
    EXPECT_TRUE(throwsException([&] { library().deviceId(); }, "getToken -1", -1));
    // None of the failed operations opened a session.
    EXPECT_EQ(soft().sessionCount(), 0u);
}

// Slot 1 starts with the only token. Slot 2 gains one just before the list is filled, so the
// one-entry list is too small, and the module's status is passed on as "C_GetSlotList -416".
TEST_F(ThreeSlots, ATokenInsertedBetweenTheTwoSlotListCallsFailsWithBufferTooSmall) {
    soft().setTokenPresent(2, false);
    soft().setTokenPresent(3, false);
    const std::function<void()> insert = [this] { soft().setTokenPresent(2, true); };

    soft().beforeCall("C_GetSlotList", 2, insert);
    EXPECT_TRUE(throwsException([&] { library().openToken(); }, "C_GetSlotList -416", -416));

    soft().setTokenPresent(2, false);
    soft().beforeCall("C_GetSlotList", 2, insert);
    EXPECT_TRUE(throwsException([&] { library().isTokenPresent(); }, "C_GetSlotList -416", -416));
    // The failure stops `openToken` before any session is opened.
    EXPECT_EQ(soft().callCount("C_OpenSession"), 0u);
}

// Unlike the case with one token, an empty first count leaves no buffer that could overflow.
// Presence follows the second count of 1, but `openToken` finds no slot id and fails with
// "getToken -1".
TEST_F(NoToken, ATokenInsertedAfterAnEmptyFirstSlotListCountsAsPresentButIsNotUsed) {
    // The second call gets no list to fill and only reports the new count.
    const std::function<void()> insert = [this] { soft().setTokenPresent(2, true); };

    soft().beforeCall("C_GetSlotList", 2, insert);
    EXPECT_TRUE(library().isTokenPresent());

    soft().setTokenPresent(2, false);
    soft().beforeCall("C_GetSlotList", 2, insert);
    EXPECT_TRUE(throwsException([&] { library().openToken(); }, "getToken -1", -1));
    EXPECT_EQ(soft().callCount("C_OpenSession"), 0u);
}

// The serial is 16 characters with blank padding. In "ABC DEFGH1234567" the first blank is at
// index 3, giving "ABC", and a leading blank gives an empty id.
TEST_F(AccessObject, DeviceIdIsTheSerialNumberUpToItsFirstBlank) {
    const struct {
        const char* serial;
        const char* deviceId;
    } cases[] = {
        {"ABCDEFGH        ", "ABCDEFGH"},
        {"0123456789ABCDEF", "0123456789ABCDEF"},
        {"ABC DEFGH1234567", "ABC"},
        {" 123456789ABCDEF", ""},
    };
    // Each `deviceId` call reads the serial set just before it, so no earlier value is kept.
    for (const auto& c : cases) {
        soft().setSerialNumber(1, c.serial);
        EXPECT_EQ(library().deviceId(), c.deviceId) << c.serial;
    }
}

TEST_F(AccessObject, IsUserPinToBeChangedReadsTheTokenFlag) {
    EXPECT_FALSE(library().isUserPinToBeChanged());
    soft().setFlags(1, CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_TRUE(library().isUserPinToBeChanged());
}

// A token with a protected authentication path gets the `Pinpad` kind. Its single session is
// opened read-write with the serial flag.
TEST_F(AccessObject, OpenTokenMakesThePinpadKindForAProtectedAuthenticationPath) {
    soft().setFlags(1, CKF_PROTECTED_AUTHENTICATION_PATH);
    const std::unique_ptr<Token> token = library().openToken();
    EXPECT_NE(dynamic_cast<Pinpad*>(token.get()), nullptr);
    ASSERT_EQ(soft().calls("C_OpenSession").size(), 1u);
    EXPECT_EQ(soft().calls("C_OpenSession")[0].flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
}

// The fresh temporary directory holds no module, so loading fails with "WinSharedLibrary -50".
// Once the built module is copied in as qxPKCS11ZYP.dll, the next call succeeds, so the failed
// attempt kept nothing.
TEST_F(AccessObject, AMissingModuleFailsUntilItIsPutInPlace) {
    const fs::path empty = fs::temp_directory_path() / fs::unique_path("qx-plugin-%%%%-%%%%");
    fs::create_directories(empty);

    EXPECT_TRUE(throwsException([&] { Pkcs11::instance(empty.wstring()); }, "WinSharedLibrary -50", -50));

    fs::copy_file(qxtest::builtModulePath(), empty / "qxPKCS11ZYP.dll");
    Pkcs11* created = nullptr;
    EXPECT_NO_THROW(created = Pkcs11::instance(empty.wstring()));
    EXPECT_NE(created, nullptr);
    // The instance is released before its directory is removed.
    Pkcs11::releaseInstance();
    fs::remove_all(empty);
}

// The test initialises the module directly first, so the access object's own `C_Initialize` fails
// with "C_Initialize -481". The hook counts are reset beforehand, so they show one load and one
// matching unload.
TEST_F(AccessObject, AnAlreadyInitialisedModuleFailsAndIsUnloadedAgain) {
    ASSERT_EQ(soft().functions()->C_Initialize(nullptr), CKR_OK);
    win32_hooks::reset();

    EXPECT_TRUE(throwsException([&] { library(); }, "C_Initialize -481", -481));
    EXPECT_EQ(win32_hooks::callCount("LoadLibraryW"), 1u);
    EXPECT_EQ(win32_hooks::callCount("FreeLibrary"), 1u);

    // Nothing was kept: the next call loads the module anew.
    ASSERT_EQ(soft().functions()->C_Finalize(nullptr), CKR_OK);
    // After the direct finalize, `library()` loads the module a second time and initialises it.
    EXPECT_NO_THROW(library());
    EXPECT_TRUE(soft().initialized());
    EXPECT_EQ(win32_hooks::callCount("LoadLibraryW"), 2u);
}

// `C_GetFunctionList` fails with `CKR_GENERAL_ERROR`, and its raw value 5 appears in the message.
// For comparison, the same status from `C_Finalize` reads "-85". The module is left uninitialised,
// and the next attempt succeeds.
TEST_F(AccessObject, AFailingGetFunctionListPassesItsValueOnUnconverted) {
    soft().failCall("C_GetFunctionList", 1, CKR_GENERAL_ERROR);
    EXPECT_TRUE(throwsException([&] { library(); }, "C_GetFunctionList 5", 5));
    EXPECT_FALSE(soft().initialized());
    EXPECT_NO_THROW(library());
}

// Loads the module directly. A present export gives a non-null address, and an absent one throws
// "symbol -53".
TEST_F(AccessObject, AMissingExportIsReportedAsSymbol) {
    const std::unique_ptr<SharedLibrary> module = openSharedLibrary(dir.modulePath());
    EXPECT_NE(module->symbol("C_GetFunctionList"), nullptr);
    EXPECT_TRUE(throwsException([&] { module->symbol("C_NoSuchFunction"); }, "symbol -53", -53));
}

// Once an instance exists, `instance` returns it whatever directory it is given, and the module is
// initialised only once.
TEST_F(AccessObject, ASecondInstanceIgnoresItsDirectory) {
    Pkcs11* first = Pkcs11::instance(dir.wideDirectory());
    EXPECT_EQ(Pkcs11::instance(L"/no/such/plugin/directory"), first);
    EXPECT_EQ(soft().callCount("C_Initialize"), 1u);
}

// Releasing when nothing exists does nothing. A second release after the first does not finalize
// again, and a later `library()` call initialises a new instance, bringing the `C_Initialize`
// count to 2.
TEST_F(AccessObject, ReleaseInstanceFinalisesOnceAndAllowsANewStart) {
    Pkcs11::releaseInstance(); // none yet: nothing happens
    library();
    Pkcs11::releaseInstance();
    Pkcs11::releaseInstance();
    EXPECT_EQ(soft().callCount("C_Finalize"), 1u);
    EXPECT_FALSE(soft().initialized());

    library();
    EXPECT_TRUE(soft().initialized());
    EXPECT_EQ(soft().callCount("C_Initialize"), 2u);
}

// When `C_Finalize` fails, `releaseInstance` throws "C_Finalize -85" and keeps the instance. Later
// calls return the same object, which still works.
TEST_F(AccessObject, AFailingFinalizeKeepsTheInstance) {
    Pkcs11* first = &library();
    soft().failCall("C_Finalize", 1, CKR_GENERAL_ERROR);
    EXPECT_TRUE(throwsException([] { Pkcs11::releaseInstance(); }, "C_Finalize -85", -85));
    EXPECT_EQ(Pkcs11::instance(L"/elsewhere"), first);
    EXPECT_TRUE(library().isTokenPresent());
}

class SlotEvents : public SoftTokenFixture {
protected:
    // Two slots, both holding a token.
    SlotEvents() : SoftTokenFixture(2) {}
};

// Four polls give 2, 1, 2 and 0 as slot 2's token is removed and put back. Each poll makes one
// `C_WaitForSlotEvent` call with `CKF_DONT_BLOCK`, and every slot-info query in the log is for
// slot 2.
TEST_F(SlotEvents, PollSlotEventTellsInsertionRemovalAndNoEventWithoutWaiting) {
    EXPECT_EQ(library().pollSlotEvent(), 2);
    soft().setTokenPresent(2, false);
    EXPECT_EQ(library().pollSlotEvent(), 1);
    EXPECT_EQ(library().pollSlotEvent(), 2);
    soft().setTokenPresent(2, true);
    EXPECT_EQ(library().pollSlotEvent(), 0);

    const std::vector<qxtest::Call> waits = soft().calls("C_WaitForSlotEvent");
    ASSERT_EQ(waits.size(), 4u);
    for (const qxtest::Call& call : waits) {
        EXPECT_EQ(call.flags, CKF_DONT_BLOCK);
    }
    for (const qxtest::Call& call : soft().calls("C_GetSlotInfo")) {
        EXPECT_EQ(call.slot, 2u);
    }
}

// A failing wait gives "C_WaitForSlotEvent -85". A failing slot-info query after it gives
// "C_GetSlotInfo -83", so a failure in either call is thrown.
TEST_F(SlotEvents, PollSlotEventReportsFailuresOfEitherCall) {
    soft().failCall("C_WaitForSlotEvent", 1, CKR_GENERAL_ERROR);
    EXPECT_TRUE(throwsException([&] { library().pollSlotEvent(); }, "C_WaitForSlotEvent -85", -85));

    soft().setTokenPresent(1, false);
    soft().failCall("C_GetSlotInfo", 1, CKR_SLOT_ID_INVALID);
    EXPECT_TRUE(throwsException([&] { library().pollSlotEvent(); }, "C_GetSlotInfo -83", -83));
}

} // namespace
} // namespace quellix

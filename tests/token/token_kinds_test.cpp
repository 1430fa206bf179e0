/*
 * Tests the two token kinds that `openToken` makes: `Pinpad` for a protected authentication path
 * and `QuellixZyp` otherwise. Each test inspects the soft token's call log. `TokenKinds::open`
 * sets the first slot's flags, opens a token and clears the log, so each check sees only the calls
 * made afterwards. The tests cover login by PIN pad, by default PIN or by the dialog script
 * written into the plug-in directory. They also cover the logout, close and destructor sequences,
 * including failures, and the mechanisms and two-call buffer protocol of signing. Finally,
 * signatures from a generated container are checked with the reference GOST verifier.
 */
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "default_user_pin.h"
#include "gost_provider.h"
#include "pinpad.h"
#include "quellix_zyp.h"
#include "dialog_dir.h"
#include "token_fixture.h"

namespace quellix {
namespace {

using qxtest::Bytes;
using qxtest::Call;

// Swaps the two halves. For a 64-byte signature, bytes 32 to 63 move to the front.
Bytes halvesSwapped(const Bytes& value) {
    Bytes swapped(value.begin() + value.size() / 2, value.end());
    swapped.insert(swapped.end(), value.begin(), value.begin() + value.size() / 2);
    return swapped;
}

// Reverses each half on its own. For example, 01 02 03 04 becomes 02 01 04 03.
Bytes halvesReversed(const Bytes& value) {
    const auto middle = value.begin() + value.size() / 2;
    Bytes first = qxtest::reversed(Bytes(value.begin(), middle));
    const Bytes second = qxtest::reversed(Bytes(middle, value.end()));
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Opens sessions on the first slot's token, of the kind the flags choose.
class TokenKinds : public SoftTokenFixture {
protected:
    // The log is cleared after opening, so the open's own slot and session calls never appear in
    // later checks.
    std::unique_ptr<Token> open(CK_FLAGS flags) {
        soft().setFlags(1, flags);
        std::unique_ptr<Token> token = library().openToken();
        soft().clearLog();
        return token;
    }

    // A token without PIN pad that asks for a PIN change and still takes the
    // default PIN.
    std::unique_ptr<Token> openPinChange() {
        // Only the default PIN opens this token, so a login succeeds only if that PIN is sent.
        soft().setUserPin(1, QX_DEFAULT_USER_PIN);
        return open(CKF_USER_PIN_TO_BE_CHANGED);
    }

    std::unique_ptr<Token> openPinpad() { return open(CKF_PROTECTED_AUTHENTICATION_PATH); }

    // The script reads the request on standard input, gets the page's PIN as its first argument,
    // and prints a status line and then the PIN, as `TheDialogsPinGoesToLogin` shows.
    void writeDialog(const std::string& script) { qxtest::writeDialogScript(dir.directory(), script); }

    std::string readFile(const std::string& name) {
        std::ifstream in((boost::filesystem::path(dir.directory()) / name).string());
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }
};

// The PIN pad kind passes a null PIN of length 0 to `C_Login` whatever the page supplied. A second
// login makes no module call.
TEST_F(TokenKinds, PinpadLogsInWithoutAPinWhateverThePageGave) {
    const std::unique_ptr<Token> token = openPinpad();
    token->login(1, "container", "page pin");

    const std::vector<Call> logins = soft().calls("C_Login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].userType, CKU_USER);
    EXPECT_TRUE(logins[0].pinNull);
    EXPECT_EQ(logins[0].pinLen, 0u);
    EXPECT_TRUE(soft().loggedIn(1));

    // Logged in already: nothing more is asked.
    soft().clearLog();
    token->login(1, "container", "page pin");
    EXPECT_TRUE(soft().callNames().empty());
}

TEST_F(TokenKinds, APinChangeTokenGetsTheDefaultPinWithoutADialog) {
    // No Gui.bin in the directory: starting a dialog would fail the login.
    const std::unique_ptr<Token> token = openPinChange();
    token->login(1, "container", "page pin");

    const std::vector<Call> logins = soft().calls("C_Login");
    ASSERT_EQ(logins.size(), 1u);
    // The log keeps no PIN: the token took it, and only the default PIN opens it.
    EXPECT_EQ(logins[0].pinLen, std::string(QX_DEFAULT_USER_PIN).size());
    EXPECT_EQ(logins[0].rv, static_cast<CK_RV>(CKR_OK));
    EXPECT_EQ(logins[0].userType, CKU_USER);

    soft().clearLog();
    token->login(1, "container", "page pin");
    EXPECT_TRUE(soft().callNames().empty());
}

// The dialog gets the number and name as two lines, "3\ndisplay - name\n", and the page's PIN as
// its argument. Only the PIN it prints reaches `C_Login`, which is seen as a length of 4.
TEST_F(TokenKinds, TheDialogsPinGoesToLogin) {
    soft().setUserPin(1, "4321");
    writeDialog("cat > request.txt; printf '%s' \"$1\" > argument.txt; printf '0\\n4321\\n'");
    const std::unique_ptr<Token> token = open(0);
    token->login(3, "display - name", "page pin");

    EXPECT_EQ(readFile("request.txt"), "3\ndisplay - name\n");
    EXPECT_EQ(readFile("argument.txt"), "page pin");
    const std::vector<Call> logins = soft().calls("C_Login");
    ASSERT_EQ(logins.size(), 1u);
    // The log keeps no PIN: the token took it, and only "4321" opens it.
    EXPECT_EQ(logins[0].pinLen, 4u);
    EXPECT_EQ(logins[0].rv, static_cast<CK_RV>(CKR_OK));
    EXPECT_TRUE(soft().loggedIn(1));
}

// An empty dialog PIN is sent as a non-null pointer of length 0, unlike the PIN pad's null
// pointer.
TEST_F(TokenKinds, AnEmptyPinFromTheDialogIsPassedWithLengthZero) {
    soft().setUserPin(1, "");
    writeDialog("cat >/dev/null; printf '0\\n\\n'");
    const std::unique_ptr<Token> token = open(0);
    token->login(0, "", "");
    const std::vector<Call> logins = soft().calls("C_Login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_FALSE(logins[0].pinNull);
    EXPECT_EQ(logins[0].pinLen, 0u);
}

// Status 7 becomes "inputPin 7" before any `C_Login`. Because the token was never logged in,
// destroying it only closes the session.
TEST_F(TokenKinds, TheDialogsStatusFailsTheLoginWithoutCallingTheModule) {
    writeDialog("cat >/dev/null; printf '7\\n'");
    std::unique_ptr<Token> token = open(0);
    EXPECT_TRUE(throwsException([&] { token->login(1, "name", ""); }, "inputPin 7", 7));
    EXPECT_EQ(soft().callCount("C_Login"), 0u);
    soft().clearLog();
    token.reset();
    EXPECT_EQ(soft().callNames(), std::vector<std::string>{"C_CloseSession"});
}

// For this kind, login queries the slot list twice and the token info once before `C_Login`. After
// the rejection the token stays logged out, so the destructor only closes the session.
TEST_F(TokenKinds, AWrongPinLeavesTheTokenLoggedOut) {
    soft().setUserPin(1, "something else");
    std::unique_ptr<Token> token = open(CKF_USER_PIN_TO_BE_CHANGED);

    EXPECT_TRUE(throwsException([&] { token->login(1, "container", ""); }, "C_Login -4", -4));
    EXPECT_FALSE(soft().loggedIn(1));
    token.reset();
    EXPECT_EQ(soft().callNames(),
              (std::vector<std::string>{"C_GetSlotList", "C_GetSlotList", "C_GetTokenInfo", "C_Login",
                                        "C_CloseSession"}));
}

// Neither kind calls `C_Logout` when it is not logged in.
TEST_F(TokenKinds, LogoutOfALoggedOutTokenDoesNothing) {
    for (CK_FLAGS flags : {CKF_PROTECTED_AUTHENTICATION_PATH, CK_FLAGS(0)}) {
        std::unique_ptr<Token> token = open(flags);
        token->logout();
        EXPECT_TRUE(soft().callNames().empty()) << flags;
    }
}

// `close` logs out before closing, and the destructor after `close` makes no calls. Without a
// login, `close` only closes the session.
TEST_F(TokenKinds, CloseLogsOutFirstAndOnlyWhenLoggedIn) {
    for (bool pinpad : {true, false}) {
        SCOPED_TRACE(pinpad ? "Pinpad" : "QuellixZyp");
        std::unique_ptr<Token> token = pinpad ? openPinpad() : openPinChange();
        token->login(0, "", "");
        soft().clearLog();
        token->close();
        EXPECT_EQ(soft().callNames(), (std::vector<std::string>{"C_Logout", "C_CloseSession"}));
        soft().clearLog();
        token.reset();
        EXPECT_TRUE(soft().callNames().empty());

        token = pinpad ? openPinpad() : openPinChange();
        token->close();
        EXPECT_EQ(soft().callNames(), std::vector<std::string>{"C_CloseSession"});
    }
}

// The destructor alone makes the same two calls as `close`, and no session remains.
TEST_F(TokenKinds, DeletingAnOpenTokenLogsOutAndClosesOnce) {
    for (bool pinpad : {true, false}) {
        SCOPED_TRACE(pinpad ? "Pinpad" : "QuellixZyp");
        std::unique_ptr<Token> token = pinpad ? openPinpad() : openPinChange();
        token->login(0, "", "");
        soft().clearLog();
        token.reset();
        EXPECT_EQ(soft().callNames(), (std::vector<std::string>{"C_Logout", "C_CloseSession"}));
        EXPECT_EQ(soft().sessionCount(), 0u);
    }
}

// A failed logout makes `close` throw and leaves the session open. The destructor then tries the
// logout again, closes the session and throws nothing.
TEST_F(TokenKinds, AFailedLogoutDuringCloseIsFinishedByTheDestructor) {
    std::unique_ptr<Token> token = openPinChange();
    token->login(0, "", "");
    soft().clearLog();
    soft().failCall("C_Logout", 1, CKR_GENERAL_ERROR);

    EXPECT_TRUE(throwsException([&] { token->close(); }, "C_Logout -85", -85));
    EXPECT_EQ(soft().sessionCount(), 1u);
    EXPECT_NO_THROW(token.reset());
    EXPECT_EQ(soft().callNames(), (std::vector<std::string>{"C_Logout", "C_Logout", "C_CloseSession"}));
    EXPECT_EQ(soft().sessionCount(), 0u);
}

// After `close` reports a failed session close, the destructor does not call `C_CloseSession`
// again.
TEST_F(TokenKinds, AFailedCloseSessionIsReportedOnceAndNeverRetried) {
    std::unique_ptr<Token> token = openPinpad();
    soft().failCall("C_CloseSession", 1, CKR_GENERAL_ERROR);

    EXPECT_TRUE(throwsException([&] { token->close(); }, "C_CloseSession -85", -85));
    EXPECT_NO_THROW(token.reset());
    EXPECT_EQ(soft().callNames(), std::vector<std::string>{"C_CloseSession"});
}

// A close failure inside the destructor is not thrown.
TEST_F(TokenKinds, ADestructorSwallowsAFailingCloseSession) {
    std::unique_ptr<Token> token = openPinpad();
    soft().failCall("C_CloseSession", 1, CKR_GENERAL_ERROR);
    EXPECT_NO_THROW(token.reset());
    EXPECT_EQ(soft().callNames(), std::vector<std::string>{"C_CloseSession"});
}

// The PIN pad kind always uses the hashing mechanism. `QuellixZyp` uses plain `CKM_GOSTR3410` for
// `sign` and the hashing one for `hashSign`. Neither kind passes a mechanism parameter.
TEST_F(TokenKinds, EachKindSignsWithItsMechanism) {
    const struct {
        bool pinpad;
        bool hashSign;
        CK_MECHANISM_TYPE mechanism;
    } cases[] = {
        {true, false, CKM_GOSTR3410_WITH_GOSTR3411},
        {true, true, CKM_GOSTR3410_WITH_GOSTR3411},
        {false, false, CKM_GOSTR3410},
        {false, true, CKM_GOSTR3410_WITH_GOSTR3411},
    };
    soft().addContainer(1, "signer");
    const Bytes data(32, 0x5A);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pinpad ? "Pinpad" : "QuellixZyp") + (c.hashSign ? " hashSign" : " sign"));
        const std::unique_ptr<Token> token = c.pinpad ? openPinpad() : openPinChange();
        token->login(1, "signer", "");
        soft().clearLog();
        const Bytes signature = c.hashSign ? token->hashSign("signer", data) : token->sign("signer", data);
        EXPECT_EQ(signature.size(), 64u);

        const std::vector<Call> inits = soft().calls("C_SignInit");
        ASSERT_EQ(inits.size(), 1u);
        EXPECT_EQ(inits[0].mechanism, c.mechanism);
        EXPECT_TRUE(inits[0].parameter.empty());
        const std::vector<Call> signs = soft().calls("C_Sign");
        // `C_Sign` is called twice with the same data: first with a null buffer to learn the size,
        // then with a 64-byte buffer.
        ASSERT_EQ(signs.size(), 2u);
        EXPECT_TRUE(signs[0].bufferNull);
        EXPECT_FALSE(signs[1].bufferNull);
        EXPECT_EQ(signs[1].bufferLen, 64u);
        for (const Call& sign : signs) {
            EXPECT_EQ(sign.data, data);
        }
        token->close();
    }
}

// Empty data goes to both `C_Sign` calls as a null pointer, and the token still returns a 64-byte
// signature.
TEST_F(TokenKinds, SigningEmptyDataPassesANullPointer) {
    soft().addContainer(1, "signer");
    const std::unique_ptr<Token> token = openPinChange();
    token->login(1, "signer", "");
    soft().clearLog();

    EXPECT_EQ(token->hashSign("signer", {}).size(), 64u);
    const std::vector<Call> signs = soft().calls("C_Sign");
    ASSERT_EQ(signs.size(), 2u);
    for (const Call& sign : signs) {
        EXPECT_TRUE(sign.dataNull);
        EXPECT_EQ(sign.data.size(), 0u);
    }
}

// When the size query answers 0, the second call also gets a null buffer of length 0, and the
// result is empty.
TEST_F(TokenKinds, ASizeQueryOfZeroGivesAnEmptySignature) {
    soft().addContainer(1, "signer");
    const std::unique_ptr<Token> token = openPinChange();
    token->login(1, "signer", "");
    soft().clearLog();
    soft().answerSignatureSize(0);

    EXPECT_TRUE(token->sign("signer", Bytes(32, 0x33)).empty());
    const std::vector<Call> signs = soft().calls("C_Sign");
    ASSERT_EQ(signs.size(), 2u);
    EXPECT_TRUE(signs[1].bufferNull);
    EXPECT_EQ(signs[1].bufferLen, 0u);
}

// Signing with a container that has no private key fails with "obtainPrivateKey -20" before any
// `C_SignInit`.
TEST_F(TokenKinds, SigningNeedsTheContainersPrivateKey) {
    const std::unique_ptr<Token> token = openPinChange();
    token->login(1, "", "");
    EXPECT_TRUE(throwsException([&] { token->sign("absent", Bytes(32, 1)); }, "obtainPrivateKey -20", -20));
    EXPECT_EQ(soft().callCount("C_SignInit"), 0u);
}

// A container that the session generated signs with both mechanisms, and an
// independent verifier accepts the signatures under its public key.
TEST_F(TokenKinds, SignaturesOfAGeneratedContainerVerify) {
    // Returned public keys have each half byte-reversed relative to what the verifier takes.
    // `createContainer` and `publicKeyValue` agree once both are converted.
    const std::unique_ptr<Token> token = openPinChange();
    token->login(2, "generated", "");
    const Bytes publicKey = halvesReversed(token->createContainer("generated"));
    EXPECT_EQ(halvesReversed(token->publicKeyValue("generated")), publicKey);

    const Bytes hash = qxtest::fromHex("00112233445566778899AABBCCDDEEFF0123456789ABCDEFFEDCBA9876543210");
    // The hash is sent to the token reversed, and the signature's halves are swapped before the
    // verifier checks it against the hash in its original order.
    const Bytes hashSignature = token->sign("generated", qxtest::reversed(hash));
    EXPECT_TRUE(qxtest::gostVerify(qxtest::gostCryptoProA, publicKey, hash, halvesSwapped(hashSignature)));

    const Bytes data = qxtest::toBytes("data that the token hashes itself");
    const Bytes dataSignature = token->hashSign("generated", data);
    // The token hashes the data itself with GOST R 34.11-94, so the reference digest is reversed
    // to compare with what was signed.
    const Bytes digest = qxtest::reversed(qxtest::gostr341194(data));
    EXPECT_TRUE(qxtest::gostVerify(qxtest::gostCryptoProA, publicKey, digest, halvesSwapped(dataSignature)));

    // And a signature of other bytes does not.
    EXPECT_FALSE(qxtest::gostVerify(qxtest::gostCryptoProA, publicKey, digest, halvesSwapped(hashSignature)));
    token->close();
}

} // namespace
} // namespace quellix

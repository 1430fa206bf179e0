#include "quellix_zyp.h"

#include "exception.h"
#include "gui.h"
#include "pkcs11.h"

#ifndef QX_DEFAULT_USER_PIN
#error "QX_DEFAULT_USER_PIN must be set by the build (CMake cache variable of the same name)"
#endif

namespace quellix {

namespace {

// The PIN a token asking for a PIN change still accepts; a build setting.
const std::string defaultUserPin = QX_DEFAULT_USER_PIN;

} // namespace

QuellixZyp::QuellixZyp(Pkcs11* owner, CK_SLOT_ID slotId, const std::wstring& directory)
    : Token(owner, slotId), directory(directory) {}

QuellixZyp::~QuellixZyp() {
    if (!closed) {
        try {
            if (loggedIn) {
                logout();
            }
            Token::close();
        } catch (...) {
        }
    }
}

void QuellixZyp::close() {
    // A failing logout leaves the session open; the destructor finishes.
    logout();
    Token::close();
}

Token::Bytes QuellixZyp::sign(const std::string& name, const Bytes& data) {
    return signWith(CKM_GOSTR3410, name, data);
}

Token::Bytes QuellixZyp::hashSign(const std::string& name, const Bytes& data) {
    return signWith(CKM_GOSTR3410_WITH_GOSTR3411, name, data);
}

void QuellixZyp::login(int purpose, const std::string& displayName, const std::string& pagePin) {
    if (loggedIn) {
        return;
    }
    // The dialog runs while this session holds the process-wide lock, so every
    // other token operation waits for it.
    const std::string pin = library->isUserPinToBeChanged() ? defaultUserPin
                                                            : loadGui(directory, purpose, displayName, pagePin);
    CK_UTF8CHAR* pinBytes = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
    const CK_RV rv = functions->C_Login(session, CKU_USER, pinBytes, pin.size());
    if (rv != CKR_OK) {
        throw Pkcs11Exception("C_Login", rv);
    }
    loggedIn = true;
}

void QuellixZyp::logout() {
    if (!loggedIn) {
        return;
    }
    const CK_RV rv = functions->C_Logout(session);
    if (rv != CKR_OK) {
        throw Pkcs11Exception("C_Logout", rv);
    }
    loggedIn = false;
}

} // namespace quellix

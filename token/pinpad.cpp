#include "pinpad.h"

#include "exception.h"

namespace quellix {

Pinpad::Pinpad(Pkcs11* owner, CK_SLOT_ID slotId) : Token(owner, slotId) {}

Pinpad::~Pinpad() {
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

void Pinpad::close() {
    // A failing logout leaves the session open; the destructor finishes.
    logout();
    Token::close();
}

Token::Bytes Pinpad::sign(const std::string& name, const Bytes& data) {
    return signWith(CKM_GOSTR3410_WITH_GOSTR3411, name, data);
}

Token::Bytes Pinpad::hashSign(const std::string& name, const Bytes& data) {
    return sign(name, data);
}

void Pinpad::login(int, const std::string&, const std::string&) {
    if (loggedIn) {
        return;
    }
    // The PIN is typed on the reader.
    const CK_RV rv = functions->C_Login(session, CKU_USER, nullptr, 0);
    if (rv != CKR_OK) {
        throw Pkcs11Exception("C_Login", rv);
    }
    loggedIn = true;
}

void Pinpad::logout() {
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

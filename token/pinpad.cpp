/*
 * A token whose PIN is entered on the reader: login calls C_Login without a PIN, and both signing
 * calls hash and sign through signWith.
 */
#include "pinpad.h"

namespace quellix {

Pinpad::Pinpad(Pkcs11* owner, CK_SLOT_ID slotId) : Token(owner, slotId) {}

Pinpad::~Pinpad() { logoutAndCloseQuietly(); }

void Pinpad::close() { logoutAndClose(); }

Token::Bytes Pinpad::sign(const std::string& name, const Bytes& data) {
    return signWith(CKM_GOSTR3410_WITH_GOSTR3411, name, data);
}

Token::Bytes Pinpad::hashSign(const std::string& name, const Bytes& data) {
    return sign(name, data);
}

void Pinpad::login(int, const std::string&, const std::string&) {
    // The PIN is typed on the reader.
    loginUser(nullptr, 0);
}

void Pinpad::logout() { logoutUser(); }

} // namespace quellix

#include "quellix_zyp.h"

#include "default_user_pin.h"
#include "gui.h"
#include "pkcs11.h"

namespace quellix {

namespace {

// The PIN a token asking for a PIN change still accepts; a build setting.
const std::string defaultUserPin = QX_DEFAULT_USER_PIN;

} // namespace

QuellixZyp::QuellixZyp(Pkcs11* owner, CK_SLOT_ID slotId, const std::wstring& directory)
    : Token(owner, slotId), directory(directory) {}

QuellixZyp::~QuellixZyp() { logoutAndCloseQuietly(); }

void QuellixZyp::close() { logoutAndClose(); }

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
    loginUser(reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), ckLength(pin.size()));
}

void QuellixZyp::logout() { logoutUser(); }

} // namespace quellix

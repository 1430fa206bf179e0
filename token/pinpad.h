#pragma once

#include "token.h"

namespace quellix {

// A token whose reader has a PIN pad: the PIN is typed on the device, and
// both signing operations let the token hash the data.
class Pinpad : public Token {
public:
    Pinpad(Pkcs11* owner, CK_SLOT_ID slotId);
    // Logs out when logged in and closes; never throws.
    ~Pinpad() override;

    void close() override;
    Bytes sign(const std::string& name, const Bytes& data) override;
    Bytes hashSign(const std::string& name, const Bytes& data) override;
    // Ignores its arguments: C_Login gets no PIN.
    void login(int purpose, const std::string& displayName, const std::string& pagePin) override;
    void logout() override;
};

} // namespace quellix

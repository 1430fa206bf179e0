#pragma once

#include <string>

#include "token.h"

namespace quellix {

// A token without a PIN pad: the PIN comes from the PIN dialog, or is the
// default user PIN when the token asks for a PIN change.
class QuellixZyp : public Token {
public:
    QuellixZyp(Pkcs11* owner, CK_SLOT_ID slotId, const std::wstring& directory);
    // Logs out when logged in and closes; never throws.
    ~QuellixZyp() override;

    void close() override;
    // Signs the bytes as given (CKM_GOSTR3410).
    Bytes sign(const std::string& name, const Bytes& data) override;
    // The token hashes and signs (CKM_GOSTR3410_WITH_GOSTR3411).
    Bytes hashSign(const std::string& name, const Bytes& data) override;
    void login(int purpose, const std::string& displayName, const std::string& pagePin) override;
    void logout() override;

private:
    std::wstring directory;
};

} // namespace quellix

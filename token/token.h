#pragma once

#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include "cryptoki.h"

namespace quellix {

class Pkcs11;
class Template;

// One open PKCS#11 session on the token, alive for one operation. From its
// construction until it closes it holds one level of the access object's
// lock, so it is created, used and closed on one thread.
class Token : private boost::noncopyable {
public:
    using Bytes = std::vector<unsigned char>;

    // Takes the owner's lock and opens a read-write session on the slot.
    Token(Pkcs11* owner, CK_SLOT_ID slotId);
    // Closes the session if still open; never throws.
    virtual ~Token();

    // Closes the session and gives the lock level back, once.
    virtual void close();
    virtual Bytes sign(const std::string& name, const Bytes& data) = 0;
    virtual Bytes hashSign(const std::string& name, const Bytes& data) = 0;
    virtual Bytes certificateValue(const std::string& name);
    // The three operations that change the containers check and change them
    // under the ContainerLock, shared with every other process.
    // Generates the container's key pair; returns the public key's value.
    virtual Bytes createContainer(const std::string& name);
    virtual void destroyContainer(const std::string& name);
    virtual Bytes publicKeyValue(const std::string& name);
    virtual Bytes deriveSessionKey(const std::string& name, const Bytes& peerPublicKey, const Bytes& ukm);
    virtual void login(int purpose, const std::string& displayName, const std::string& pagePin) = 0;
    virtual void logout() = 0;
    virtual std::vector<std::string> listContainers();
    virtual void importCertificate(const std::string& name, const Bytes& certificate);

    // The object when exactly one matches, else 0.
    CK_OBJECT_HANDLE findSingleObject(const Template& objectTemplate);
    Bytes getAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type);
    CK_OBJECT_HANDLE obtainCertificate(const std::string& name);
    CK_OBJECT_HANDLE obtainPrivateKey(const std::string& name);
    CK_OBJECT_HANDLE obtainPublicKey(const std::string& name);

protected:
    // Signs with the container's private key; the signature keeps the length
    // the module reports.
    Bytes signWith(CK_MECHANISM_TYPE mechanism, const std::string& name, const Bytes& data);

    // The login bookkeeping that both token kinds share.
    // C_Login as the user unless logged in already.
    void loginUser(CK_UTF8CHAR_PTR pin, CK_ULONG pinLength);
    // C_Logout when logged in; a failure leaves the token logged in.
    void logoutUser();
    // Logs out first; a failing logout leaves the session open for the
    // destructor to finish.
    void logoutAndClose();
    // The kinds' destructors: logs out and closes unless closed, swallowing
    // every failure.
    void logoutAndCloseQuietly() noexcept;

    Pkcs11* library;
    CK_FUNCTION_LIST_PTR functions;
    CK_SESSION_HANDLE session = 0;
    bool closed = false;
    bool loggedIn = false;
};

} // namespace quellix

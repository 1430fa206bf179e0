#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>

namespace quellix {

class CryptoLibrary;
class Token;

// The PIN the page gave, absent when it gave none.
using PagePin = boost::optional<std::string>;

// Every token operation the scripting layers offer: checks the page's
// arguments, runs one token session per call, and converts between the
// page's hexadecimal big-endian values and the token's byte forms.
class WebCryptoCore {
public:
    // The library is the process-wide access object; it must outlive the facade.
    explicit WebCryptoCore(CryptoLibrary* library);
    virtual ~WebCryptoCore();

    WebCryptoCore(const WebCryptoCore&) = delete;
    WebCryptoCore& operator=(const WebCryptoCore&) = delete;

    bool isTokenPresent();
    std::string deviceId();

    // Lists the containers, keeps their names for containerName, returns the count.
    long numberOfContainers();
    // A name of the last successful listing; takes no token session.
    std::string containerName(long index) const;

    void userLoginDlg(const PagePin& pin);
    std::string generateKeyPair(const std::string& name, const PagePin& pin);
    void destroyContainer(const std::string& name, const PagePin& pin);
    std::string sign(const std::string& name, const std::string& hash, const PagePin& pin);
    std::string hashSign(const std::string& name, const std::string& data, const PagePin& pin);
    std::string makeSessionKey(const std::string& name, const std::string& peerPublicKey,
                               const std::string& ukm, const PagePin& pin);
    std::string publicKey(const std::string& name);
    void importCertificate(const std::string& name, const std::string& certificate);

    // Signs a hash in software with the page's scrambled private key: no
    // token, no session, no PIN. The signature is r then s, big-endian.
    std::string repair(const std::string& scrambledKey, const std::string& hash);

private:
    void replaceContainerNames(std::vector<std::string> names);

    CryptoLibrary* const library;

    // Replaced under the token session, read without it: the facade's own
    // lock keeps a reader from seeing a half-replaced list and never waits
    // for a session.
    mutable std::mutex containerNamesMutex;
    std::vector<std::string> containerNames;
};

} // namespace quellix

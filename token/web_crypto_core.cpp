/*
 * Implements the facade. Most operations reject empty arguments, open one token session, log in
 * with a purpose code and display name for the PIN dialog when they need the user, run one Token
 * method and close the session. Hex input from the page is decoded and reordered before it reaches
 * the token, and results are reordered and hex-encoded on the way back. The names from the last
 * listing are cached under a mutex for containerName. repair alone reaches no token and signs in
 * software, zeroing its key material once it goes out of scope.
 */
#include "web_crypto_core.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <utility>

#include "byte_order.h"
#include "crypto_library.h"
#include "cryptoki.h"
#include "exception.h"
#include "page_data.h"
#include "signer.h"
#include "token.h"

namespace quellix {

namespace {

using Bytes = std::vector<unsigned char>;

// Why the PIN dialog asks for the PIN.
enum Purpose { loginDialog = 0, signing = 1, keyPairGeneration = 2,
               containerDestruction = 3, sessionKeyDerivation = 4 };

// publicKey reads this name's value from its certificate object instead of its public key.
const std::string repairKeyName = "repair key";
const int argumentEmpty = -11;

// The built-in signer's failures reach the page as this base minus its status.
const int signerErrorBase = -70;
// repair hex-encodes all 64 bytes of this buffer.
const std::size_t repairSignatureSize = 64;

// Stops at the first empty argument in the given order. The reference_wrapper list avoids copying
// the strings.
void requireArguments(const char* operation,
                      std::initializer_list<std::reference_wrapper<const std::string>> arguments) {
    for (const std::string& argument : arguments) {
        if (argument.empty()) {
            throw Exception(operation, argumentEmpty);
        }
    }
}

// An absent page PIN reaches Token::login as an empty string, so absent and empty are not told
// apart there.
void login(Token& token, Purpose purpose, const std::string& displayName, const PagePin& pin) {
    token.login(purpose, displayName, pin ? *pin : std::string());
}

// The dialog receives containerDisplayName(name), not the raw name.
void loginFor(Token& token, Purpose purpose, const std::string& name, const PagePin& pin) {
    login(token, purpose, containerDisplayName(name), pin);
}

std::string hexOf(const Bytes& bytes) {
    return toHex(bytes.data(), bytes.data() + bytes.size());
}

// Each helper takes its argument by value and returns the rearranged copy, leaving the caller's
// bytes untouched.
Bytes reversedWhole(Bytes bytes) {
    reverseWhole(bytes);
    return bytes;
}

Bytes eachHalfReversed(Bytes bytes) {
    reverseEachHalf(bytes);
    return bytes;
}

Bytes halvesSwapped(Bytes bytes) {
    swapHalves(bytes);
    return bytes;
}

// Holds a secret and overwrites it before its storage is freed.
template <typename Buffer> class Wiped {
public:
    explicit Wiped(Buffer secret) : value(std::move(secret)) {}
    // The volatile pointer keeps the compiler from dropping the zeroing stores before the storage
    // is freed. Only value.size() bytes are cleared.
    ~Wiped() {
        volatile auto* p = value.data();
        for (std::size_t i = 0; i < value.size(); ++i) {
            p[i] = 0;
        }
    }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

    Buffer value;
};

// The signer wants no pointer for an empty buffer.
const std::uint8_t* signerInput(const Bytes& bytes) {
    return bytes.empty() ? nullptr : bytes.data();
}

// A length beyond the signer's range must not wrap into a valid one.
std::int32_t signerLength(const Bytes& bytes) {
    // A 3,000,000,000-byte buffer reports 2147483647, not a wrapped value.
    return static_cast<std::int32_t>(
        std::min<std::size_t>(bytes.size(), std::numeric_limits<std::int32_t>::max()));
}

} // namespace

// The pointer is stored, not owned. The command-line tool passes null only for repair, because
// every token operation dereferences it.
WebCryptoCore::WebCryptoCore(CryptoLibrary* library) : library(library) {}

WebCryptoCore::~WebCryptoCore() = default;

bool WebCryptoCore::isTokenPresent() {
    return library->isTokenPresent();
}

std::string WebCryptoCore::deviceId() {
    return library->deviceId();
}

// The names are stored before close. If close throws, no count is returned, but the new list is
// already in place.
long WebCryptoCore::numberOfContainers() {
    const auto token = library->openToken();
    std::vector<std::string> names = token->listContainers();
    const long count = static_cast<long>(names.size());
    replaceContainerNames(std::move(names));
    token->close();
    return count;
}

void WebCryptoCore::replaceContainerNames(std::vector<std::string> names) {
    std::lock_guard<std::mutex> lock(containerNamesMutex);
    containerNames.swap(names);
    // The old list goes with the argument, outside the lock.
}

// A negative index gives -10 before the lock is taken. An index past the stored list gives -20,
// and so does any index before the first listing, when the list is empty.
std::string WebCryptoCore::containerName(long index) const {
    if (index < 0) {
        throw Exception("containerName", -10);
    }
    std::lock_guard<std::mutex> lock(containerNamesMutex);
    if (static_cast<unsigned long>(index) >= containerNames.size()) {
        throw Exception("containerName", -20);
    }
    return containerNames[static_cast<std::size_t>(index)];
}

void WebCryptoCore::userLoginDlg(const PagePin& pin) {
    const auto token = library->openToken();
    login(*token, loginDialog, std::string(), pin);
    token->close();
}

// The public key leaves through eachHalfReversed, the same form publicKey returns.
std::string WebCryptoCore::generateKeyPair(const std::string& name, const PagePin& pin) {
    requireArguments("generateKeyPair", {name});
    const auto token = library->openToken();
    loginFor(*token, keyPairGeneration, name, pin);
    const Bytes publicKey = token->createContainer(name);
    token->close();
    return hexOf(eachHalfReversed(publicKey));
}

void WebCryptoCore::destroyContainer(const std::string& name, const PagePin& pin) {
    requireArguments("destroyContainer", {name});
    const auto token = library->openToken();
    loginFor(*token, containerDestruction, name, pin);
    token->destroyContainer(name);
    token->close();
}

// The decoded hash goes through reversedWhole before signing, and the signature comes back through
// halvesSwapped. hashSign treats the signature the same way but passes its data only decoded.
std::string WebCryptoCore::sign(const std::string& name, const std::string& hash, const PagePin& pin) {
    requireArguments("sign", {name, hash});
    const auto token = library->openToken();
    loginFor(*token, signing, name, pin);
    const Bytes digest = reversedWhole(fromHex(hash));
    const Bytes signature = token->sign(name, digest);
    token->close();
    return hexOf(halvesSwapped(signature));
}

std::string WebCryptoCore::hashSign(const std::string& name, const std::string& data, const PagePin& pin) {
    requireArguments("hashSign", {name, data});
    const auto token = library->openToken();
    loginFor(*token, signing, name, pin);
    const Bytes message = fromHex(data);
    const Bytes signature = token->hashSign(name, message);
    token->close();
    return hexOf(halvesSwapped(signature));
}

// The peer key goes through eachHalfReversed and the UKM through reversedWhole. The derived key is
// hex-encoded exactly as the token returned it.
std::string WebCryptoCore::makeSessionKey(const std::string& name, const std::string& peerPublicKey,
                                          const std::string& ukm, const PagePin& pin) {
    requireArguments("makeSessionKey", {name, peerPublicKey, ukm});
    const auto token = library->openToken();
    loginFor(*token, sessionKeyDerivation, name, pin);
    const Bytes peer = eachHalfReversed(fromHex(peerPublicKey));
    const Bytes material = reversedWhole(fromHex(ukm));
    const Bytes sessionKey = token->deriveSessionKey(name, peer, material);
    token->close();
    return hexOf(sessionKey);
}

// No login; only reads a value.
std::string WebCryptoCore::publicKey(const std::string& name) {
    requireArguments("publicKey", {name});
    const auto token = library->openToken();
    // The repair key's public value lives in its certificate object.
    const Bytes value = name == repairKeyName ? token->certificateValue(name)
                                              : token->publicKeyValue(name);
    token->close();
    return hexOf(eachHalfReversed(value));
}

// No login or PIN dialog. The decoded certificate bytes are passed on unchanged.
void WebCryptoCore::importCertificate(const std::string& name, const std::string& certificate) {
    requireArguments("importCertificate", {name, certificate});
    const auto token = library->openToken();
    const Bytes value = fromHex(certificate);
    token->importCertificate(name, value);
    token->close();
}

// The unscrambled key text and its decoded bytes live in Wiped holders, so both are zeroed when
// repair returns or throws. signatureLength starts at the buffer size. A nonzero status becomes
// signerErrorBase minus status; for example, status 3 gives -73.
std::string WebCryptoCore::repair(const std::string& scrambledKey, const std::string& hash) {
    requireArguments("repair", {scrambledKey, hash});
    const Wiped<std::string> keyText(unscrambleKey(scrambledKey));
    const Wiped<Bytes> key(fromHex(keyText.value));
    const Bytes digest = reversedWhole(fromHex(hash));
    Bytes signature(repairSignatureSize, 0);
    std::uint32_t signatureLength = repairSignatureSize;
    // The signer checks the lengths and serialises concurrent signings itself.
    const int status = lyxSignHash(signerInput(key.value), signerLength(key.value),
                                   signerInput(digest), signerLength(digest), signature.data(),
                                   &signatureLength, cryptoProAParamSet, sizeof cryptoProAParamSet);
    if (status != 0) {
        throw Exception("lyxSignHash", signerErrorBase - status);
    }
    return hexOf(eachHalfReversed(signature));
}

} // namespace quellix

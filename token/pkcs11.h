#pragma once

#include <memory>
#include <string>

#include <boost/thread/recursive_mutex.hpp>

#include "crypto_library.h"
#include "cryptoki.h"

namespace quellix {

class SharedLibrary;

// The one access object of the process: owns the loaded PKCS#11 module and
// the recursive lock that serialises all token work. A token session holds
// one level of the lock from opening to closing.
class Pkcs11 final : public CryptoLibrary {
public:
    // Loads the module from the directory and initialises it. On failure the
    // module is unloaded again (without C_Finalize).
    explicit Pkcs11(const std::wstring& directory);
    // Unloads the module; does not call C_Finalize.
    ~Pkcs11();

    // The process-wide object, created on the first call; later calls ignore
    // the directory. Called on the host thread only.
    static Pkcs11* instance(const std::wstring& directory);
    // Finalises and frees the process-wide object, if there is one.
    static void releaseInstance();

    void finalize();

    std::unique_ptr<Token> openToken() override;
    bool isTokenPresent() override;
    std::string deviceId() override;
    int pollSlotEvent() override;
    bool isUserPinToBeChanged() override;

    // The first slot with a token; the caller holds the lock.
    CK_SLOT_ID getToken();
    CK_TOKEN_INFO tokenInfo(CK_SLOT_ID slot);

    CK_FUNCTION_LIST_PTR functionList() const { return functions; }
    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }

private:
    std::wstring directory;
    std::unique_ptr<SharedLibrary> module;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    boost::recursive_mutex mutex;
};

} // namespace quellix

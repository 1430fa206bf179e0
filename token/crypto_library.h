#pragma once

#include <memory>
#include <string>

namespace quellix {

class Token;

// The process-wide access to the token, as the facade sees it.
class CryptoLibrary {
public:
    // A new session on the first slot with a token; it holds the process-wide
    // lock until it is closed or destroyed.
    virtual std::unique_ptr<Token> openToken() = 0;
    virtual bool isTokenPresent() = 0;
    // The token's serial number up to its first blank.
    virtual std::string deviceId() = 0;
    // 0: a slot event, the slot holds a token; 1: a slot event, no token;
    // 2: no event pending. Never waits.
    virtual int pollSlotEvent() = 0;
    virtual bool isUserPinToBeChanged() = 0;

protected:
    // Nothing is destroyed through this interface.
    ~CryptoLibrary() = default;
};

} // namespace quellix

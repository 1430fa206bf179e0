#pragma once

#include <p11-kit/pkcs11.h>

#include <vector>

namespace softtoken {

// One open session and the operations it has under way.
struct Session {
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;

    bool searching = false;
    std::vector<CK_OBJECT_HANDLE> found;
    size_t nextFound = 0;

    bool signing = false;
    CK_MECHANISM_TYPE signMechanism = 0;
    CK_OBJECT_HANDLE signKey = 0;

    bool readWrite() const { return (flags & CKF_RW_SESSION) != 0; }
};

} // namespace softtoken

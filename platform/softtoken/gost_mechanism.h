#pragma once

#include <p11-kit/pkcs11.h>

namespace softtoken {

// The parameters of CKM_GOSTR3410_DERIVE (p11-kit's header lacks them), laid
// out as the standard gives them, packed like the header's own structures.
#if defined(_WIN32)
#pragma pack(push, 1)
#endif
struct CK_GOSTR3410_DERIVE_PARAMS {
    CK_ULONG kdf;
    CK_BYTE_PTR pPublicData;
    CK_ULONG ulPublicDataLen;
    CK_BYTE_PTR pUKM;
    CK_ULONG ulUKMLen;
};
#if defined(_WIN32)
#pragma pack(pop)
#endif

} // namespace softtoken

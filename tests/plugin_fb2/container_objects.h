#pragma once

// What the software token holds for a container, read past the plug-in:
// the objects carrying the container's name as their CKA_ID, and the
// values of its certificates.

#include <string>
#include <vector>

#include "bytes.h"
#include "softtoken.h"

namespace qxtest {

// The token's objects (key pair and certificates) of the container.
inline std::size_t containerObjectCount(SoftToken& token, const std::string& name) {
    Attributes templ;
    templ.add(CKA_ID, name);
    return token.findObjects(1, templ).size();
}

// The values of the container's certificates on the token.
inline std::vector<Bytes> certificatesOf(SoftToken& token, const std::string& name) {
    Attributes templ = Attributes::container(name, CKO_CERTIFICATE);
    std::vector<Bytes> values;
    for (const CK_OBJECT_HANDLE certificate : token.findObjects(1, templ)) {
        values.push_back(token.attribute(certificate, CKA_VALUE));
    }
    return values;
}

} // namespace qxtest

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/noncopyable.hpp>

#include "attribute.h"
#include "cryptoki.h"

namespace quellix {

// A PKCS#11 attribute template: owns its attributes and keeps beside them the
// CK_ATTRIBUTE array handed to the module. Entries point into the attributes,
// not into either vector, so growing the template keeps them valid.
class Template : private boost::noncopyable {
public:
    Template() = default;
    virtual ~Template() = default;

    // Replaces an attribute of the same type in place, else appends it. On
    // failure the template is left as it was.
    void addAttribute(std::unique_ptr<BaseAttribute> attribute);

    // Null for an empty template; valid until the template changes.
    CK_ATTRIBUTE* attributeArray() const;
    CK_ULONG attributeCount() const;

private:
    std::vector<std::unique_ptr<BaseAttribute>> attributes;
    std::vector<CK_ATTRIBUTE> entries;
};

// The object label of every key-container object the system creates.
inline constexpr std::string_view lynObjectLabel = "keycabin v.10";

// One object of a key container: token object, class, label and the
// container name's bytes as CKA_ID.
class LynTemplate : public Template {
public:
    LynTemplate(const std::string& id, CK_OBJECT_CLASS objectClass);

    void addKeyType(CK_KEY_TYPE keyType);
    void addDerive(CK_BBOOL derive);
    void addValue(std::vector<unsigned char> value);
    void addGostParams(const unsigned char* data, std::size_t length);
};

} // namespace quellix

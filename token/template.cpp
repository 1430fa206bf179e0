/*
 * Builds PKCS#11 attribute templates. Each added attribute is owned in one vector, and a parallel
 * CK_ATTRIBUTE vector at the same index points at that attribute's value for the module. Adding a
 * type that is already present replaces both slots at its index, so a template holds one attribute
 * per type. LynTemplate adds the four attributes that container lookups and creation share.
 */
#include "template.h"

#include <algorithm>

namespace quellix {

namespace {

const unsigned char* bytesOf(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

CK_ATTRIBUTE entryOf(const BaseAttribute& attribute) {
    CK_ATTRIBUTE entry;
    entry.type = attribute.type;
    // CK_ATTRIBUTE::pValue is a non-const void*, so the const value pointer is cast. The entry
    // borrows the attribute's memory and is valid only while that attribute lives.
    entry.pValue = const_cast<void*>(attribute.valuePointer());
    entry.ulValueLen = attribute.valueLength();
    return entry;
}

} // namespace

void Template::addAttribute(std::unique_ptr<BaseAttribute> attribute) {
    const auto found = std::find_if(entries.begin(), entries.end(),
        [&](const CK_ATTRIBUTE& entry) { return entry.type == attribute->type; });
    if (found != entries.end()) {
        // The two vectors correspond position by position, so the index of the match is the slot
        // to overwrite in both.
        const auto index = found - entries.begin();
        *found = entryOf(*attribute);
        attributes[index] = std::move(attribute);
        return;
    }
    // Room first, so that both vectors grow together or not at all.
    entries.reserve(entries.size() + 1);
    attributes.reserve(attributes.size() + 1);
    entries.push_back(entryOf(*attribute));
    attributes.push_back(std::move(attribute));
}

CK_ATTRIBUTE* Template::attributeArray() const {
    // The module takes a non-const array but does not write to it.
    return entries.empty() ? nullptr : const_cast<CK_ATTRIBUTE*>(entries.data());
}

CK_ULONG Template::attributeCount() const {
    // A template holds a handful of attributes, one per type.
    return static_cast<CK_ULONG>(entries.size());
}

LynTemplate::LynTemplate(const std::string& id, CK_OBJECT_CLASS objectClass) {
    addAttribute(std::make_unique<Attribute<CKA_TOKEN>>(CK_TRUE));
    addAttribute(std::make_unique<Attribute<CKA_CLASS>>(objectClass));
    addAttribute(std::make_unique<Attribute<CKA_LABEL>>(bytesOf(lynObjectLabel), lynObjectLabel.size()));
    // The name's bytes go in without a terminator; a 5-character name gives a 5-byte CKA_ID.
    addAttribute(std::make_unique<Attribute<CKA_ID>>(bytesOf(id), id.size()));
}

void LynTemplate::addKeyType(CK_KEY_TYPE keyType) {
    addAttribute(std::make_unique<Attribute<CKA_KEY_TYPE>>(keyType));
}

void LynTemplate::addDerive(CK_BBOOL derive) {
    addAttribute(std::make_unique<Attribute<CKA_DERIVE>>(derive));
}

void LynTemplate::addValue(std::vector<unsigned char> value) {
    addAttribute(std::make_unique<Attribute<CKA_VALUE>>(value));
}

void LynTemplate::addGostParams(const unsigned char* data, std::size_t length) {
    addAttribute(std::make_unique<Attribute<CKA_GOSTR3410_PARAMS>>(data, length));
}

} // namespace quellix

/*
 * Tests `Template` and `LynTemplate`, which build the `CK_ATTRIBUTE` array passed to the module
 * from owned attribute objects. A `LynTemplate` starts with four entries: token flag, class, a
 * fixed label and the id. The add methods append one entry each, and an attribute whose type is
 * already present replaces the old one in place. The tests also check that value pointers stay
 * fixed while the array grows, and that the template destroys every attribute it holds.
 * `CountedAttribute` counts destructions through a caller's integer so the tests can see them.
 */
#include "template.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace quellix {
namespace {

// Takes exactly `ulValueLen` bytes, so embedded zero bytes are kept.
std::string valueOf(const CK_ATTRIBUTE& entry) {
    return std::string(static_cast<const char*>(entry.pValue), entry.ulValueLen);
}

// Checks that the length matches a `CK_ULONG` before copying. `memcpy` makes no assumption about
// `pValue`'s alignment.
CK_ULONG ulongOf(const CK_ATTRIBUTE& entry) {
    CK_ULONG value = 0;
    EXPECT_EQ(entry.ulValueLen, sizeof value);
    std::memcpy(&value, entry.pValue, sizeof value);
    return value;
}

// Counts its destructions, to see what a template frees.
class CountedAttribute : public BaseAttribute {
public:
    // `destroyed` is held by reference, so the caller's counter must outlive the attribute.
    CountedAttribute(CK_ATTRIBUTE_TYPE type, int& destroyed) : BaseAttribute(type), destroyed(destroyed) {}
    ~CountedAttribute() override { ++destroyed; }
    // The value points at the counter itself, which gives each test attribute a stable, non-empty
    // value.
    const void* valuePointer() const override { return &destroyed; }
    CK_ULONG valueLength() const override { return sizeof destroyed; }

private:
    int& destroyed;
};

// The label "keycabin v.10" is 13 bytes. A terminating zero would make it 14.
TEST(LynTemplate, HoldsTokenClassLabelAndIdInOrder) {
    const LynTemplate objectTemplate("abc", CKO_PUBLIC_KEY);
    ASSERT_EQ(objectTemplate.attributeCount(), 4u);
    const CK_ATTRIBUTE* entries = objectTemplate.attributeArray();

    EXPECT_EQ(entries[0].type, CKA_TOKEN);
    EXPECT_EQ(entries[0].ulValueLen, 1u);
    EXPECT_EQ(*static_cast<const CK_BBOOL*>(entries[0].pValue), CK_TRUE);
    EXPECT_EQ(entries[1].type, CKA_CLASS);
    EXPECT_EQ(ulongOf(entries[1]), CKO_PUBLIC_KEY);
    // The label carries no terminating zero.
    EXPECT_EQ(entries[2].type, CKA_LABEL);
    EXPECT_EQ(entries[2].ulValueLen, 13u);
    EXPECT_EQ(valueOf(entries[2]), "keycabin v.10");
    EXPECT_EQ(entries[3].type, CKA_ID);
    EXPECT_EQ(valueOf(entries[3]), "abc");
}

// An id "a\0b" keeps all 3 bytes. An empty id gives a null pointer with length 0, not a pointer to
// nothing.
TEST(LynTemplate, KeepsEveryByteOfTheIdAndGivesAnEmptyIdNoPointer) {
    const std::string id("a\0b", 3);
    const LynTemplate withZero(id, CKO_PRIVATE_KEY);
    EXPECT_EQ(valueOf(withZero.attributeArray()[3]), id);

    const LynTemplate empty("", CKO_CERTIFICATE);
    EXPECT_EQ(empty.attributeArray()[3].pValue, nullptr);
    EXPECT_EQ(empty.attributeArray()[3].ulValueLen, 0u);
}

// Four additions on top of the initial four give 8 entries, at indices 4 to 7 in call order. The
// derive flag takes one byte, as the token flag does.
TEST(LynTemplate, AddOperationsAppendOneAttributeEach) {
    LynTemplate objectTemplate("id", CKO_PRIVATE_KEY);
    const unsigned char params[] = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};
    objectTemplate.addKeyType(CKK_GOSTR3410);
    objectTemplate.addGostParams(params, sizeof params);
    objectTemplate.addDerive(CK_TRUE);
    objectTemplate.addValue({1, 2, 3});

    ASSERT_EQ(objectTemplate.attributeCount(), 8u);
    const CK_ATTRIBUTE* entries = objectTemplate.attributeArray();
    EXPECT_EQ(entries[4].type, CKA_KEY_TYPE);
    EXPECT_EQ(ulongOf(entries[4]), CKK_GOSTR3410);
    EXPECT_EQ(entries[5].type, CKA_GOSTR3410_PARAMS);
    EXPECT_EQ(valueOf(entries[5]), std::string(reinterpret_cast<const char*>(params), sizeof params));
    EXPECT_EQ(entries[6].type, CKA_DERIVE);
    EXPECT_EQ(entries[6].ulValueLen, 1u);
    EXPECT_EQ(entries[7].type, CKA_VALUE);
    EXPECT_EQ(valueOf(entries[7]), "\x01\x02\x03");
}

// A bare `Template` has no entries and gives a null array.
TEST(Template, StartsEmptyWithNoArray) {
    const Template empty;
    EXPECT_EQ(empty.attributeCount(), 0u);
    EXPECT_EQ(empty.attributeArray(), nullptr);
}

// The new `CKA_ID` takes slot 3 of the old one, so the count stays 5 and the key type stays at
// index 4.
TEST(Template, ReplacesAnAttributeOfTheSameTypeInPlace) {
    LynTemplate objectTemplate("first", CKO_PUBLIC_KEY);
    objectTemplate.addKeyType(CKK_GOSTR3410);
    objectTemplate.addAttribute(std::make_unique<Attribute<CKA_ID>>(
        reinterpret_cast<const unsigned char*>("second!"), 7));

    ASSERT_EQ(objectTemplate.attributeCount(), 5u);
    EXPECT_EQ(objectTemplate.attributeArray()[3].type, CKA_ID);
    EXPECT_EQ(valueOf(objectTemplate.attributeArray()[3]), "second!");
    EXPECT_EQ(objectTemplate.attributeArray()[4].type, CKA_KEY_TYPE);
}

// Types 0x1000 to 0x103F add 64 entries. The label and id pointers still match their earlier
// values, so the values live in the attribute objects rather than in the growing array.
TEST(Template, ValuePointersStayValidAsTheTemplateGrows) {
    int destroyed = 0;
    LynTemplate objectTemplate("stable", CKO_PUBLIC_KEY);
    const void* labelBefore = objectTemplate.attributeArray()[2].pValue;
    const void* idBefore = objectTemplate.attributeArray()[3].pValue;
    // Enough distinct types to make both vectors reallocate.
    for (CK_ATTRIBUTE_TYPE type = 0x1000; type < 0x1040; ++type) {
        objectTemplate.addAttribute(std::make_unique<CountedAttribute>(type, destroyed));
    }
    ASSERT_EQ(objectTemplate.attributeCount(), 4u + 0x40);
    EXPECT_EQ(objectTemplate.attributeArray()[2].pValue, labelBefore);
    EXPECT_EQ(objectTemplate.attributeArray()[3].pValue, idBefore);
    EXPECT_EQ(valueOf(objectTemplate.attributeArray()[3]), "stable");
}

// Deleting through a `Template` pointer still destroys the `LynTemplate`'s attributes. The two
// counted attributes still held are destroyed at scope end, which adds to the one freed by the
// replacement for a total of 3.
TEST(Template, DestroysEveryAttributeItOwns) {
    int destroyed = 0;
    {
        std::unique_ptr<Template> objectTemplate = std::make_unique<LynTemplate>("id", CKO_PUBLIC_KEY);
        objectTemplate->addAttribute(std::make_unique<CountedAttribute>(0x2000, destroyed));
        objectTemplate->addAttribute(std::make_unique<CountedAttribute>(0x2001, destroyed));
        // Replacing frees the old attribute at once.
        objectTemplate->addAttribute(std::make_unique<CountedAttribute>(0x2000, destroyed));
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 3);
}

} // namespace
} // namespace quellix

/*
 * Wraps single PKCS#11 attributes as immutable objects that give the module a type code, a value
 * pointer and a length. ScalarAttribute holds one fixed-size value and points at it, while the
 * byte specialization of ArrayAttribute copies its bytes into a vector. AttributeKind maps each
 * supported code to one of these two shapes, and Attribute<N> takes that shape's constructors, so
 * Attribute<CKA_TOKEN> is built from a CK_BBOOL and Attribute<CKA_ID> from bytes. A code without
 * an AttributeKind specialization does not compile.
 */
#pragma once

#include <cstddef>
#include <vector>

#include <boost/noncopyable.hpp>

#include "cryptoki.h"

namespace quellix {

// One PKCS#11 attribute. Its value never changes after construction, so the
// pointer handed to the module stays valid for the attribute's life.
class BaseAttribute : private boost::noncopyable {
public:
    explicit BaseAttribute(CK_ATTRIBUTE_TYPE type) : type(type) {}
    virtual ~BaseAttribute() = default;

    virtual const void* valuePointer() const = 0;
    virtual CK_ULONG valueLength() const = 0;

    // Set from the template argument N by every derived class.
    const CK_ATTRIBUTE_TYPE type;
};

template <CK_ATTRIBUTE_TYPE N, typename T>
class ScalarAttribute : public BaseAttribute {
public:
    explicit ScalarAttribute(T value) : BaseAttribute(N), value(value) {}

    const void* valuePointer() const override { return &value; }
    // sizeof(T) is one byte for CK_BBOOL and the width of CK_ULONG for the class and key-type
    // codes.
    CK_ULONG valueLength() const override { return sizeof(T); }

    const T value;
};

// Only the unsigned char specialization below is defined, so any other element type fails to
// compile.
template <CK_ATTRIBUTE_TYPE N, typename T>
class ArrayAttribute;

template <CK_ATTRIBUTE_TYPE N>
class ArrayAttribute<N, unsigned char> : public BaseAttribute {
public:
    ArrayAttribute(const unsigned char* data, std::size_t length)
        : BaseAttribute(N), value(data, data + length) {}
    explicit ArrayAttribute(const std::vector<unsigned char>& bytes) : BaseAttribute(N), value(bytes) {}

    // Null for an empty value, as the module expects.
    const void* valuePointer() const override { return value.empty() ? nullptr : value.data(); }
    // ckLength throws std::length_error for a vector longer than CK_ULONG can express.
    CK_ULONG valueLength() const override { return ckLength(value.size()); }

    const std::vector<unsigned char> value;
};

// The attribute kind of each code the system uses; Attribute<N> exists only
// for these.
template <CK_ATTRIBUTE_TYPE N>
struct AttributeKind;

template <> struct AttributeKind<CKA_CLASS> { using type = ScalarAttribute<CKA_CLASS, CK_OBJECT_CLASS>; };
template <> struct AttributeKind<CKA_TOKEN> { using type = ScalarAttribute<CKA_TOKEN, CK_BBOOL>; };
template <> struct AttributeKind<CKA_PRIVATE> { using type = ScalarAttribute<CKA_PRIVATE, CK_BBOOL>; };
template <> struct AttributeKind<CKA_LABEL> { using type = ArrayAttribute<CKA_LABEL, unsigned char>; };
template <> struct AttributeKind<CKA_VALUE> { using type = ArrayAttribute<CKA_VALUE, unsigned char>; };
template <> struct AttributeKind<CKA_KEY_TYPE> { using type = ScalarAttribute<CKA_KEY_TYPE, CK_KEY_TYPE>; };
template <> struct AttributeKind<CKA_ID> { using type = ArrayAttribute<CKA_ID, unsigned char>; };
template <> struct AttributeKind<CKA_SENSITIVE> { using type = ScalarAttribute<CKA_SENSITIVE, CK_BBOOL>; };
template <> struct AttributeKind<CKA_DERIVE> { using type = ScalarAttribute<CKA_DERIVE, CK_BBOOL>; };
template <> struct AttributeKind<CKA_EXTRACTABLE> { using type = ScalarAttribute<CKA_EXTRACTABLE, CK_BBOOL>; };
template <> struct AttributeKind<CKA_GOSTR3410_PARAMS> { using type = ArrayAttribute<CKA_GOSTR3410_PARAMS, unsigned char>; };

template <CK_ATTRIBUTE_TYPE N>
class Attribute final : public AttributeKind<N>::type {
    using Base = typename AttributeKind<N>::type;

public:
    using Base::Base;
};

} // namespace quellix

#pragma once

#include <string>
#include <typeinfo>
#include <utility>
#include <variant>

#include "kit_generation.h"

namespace FB {

class JSObject;
using JSObjectPtr = SharedPtr<JSObject>;

// The page's null.
struct FBNull {};

namespace variant_detail {
// The page's undefined: what a left-out argument is.
struct empty {};
} // namespace variant_detail

// A variant holds no value of the asked type and none can be made from it.
class bad_variant_cast : public std::bad_cast {
public:
    bad_variant_cast(std::string from, std::string to);
    const char* what() const noexcept override { return message.c_str(); }
    const std::string& fromType() const { return from; }
    const std::string& toType() const { return to; }

private:
    std::string from;
    std::string to;
    std::string message;
};

// A value as it crosses the page boundary: nothing, undefined, null, a
// bool, an integer, a double, a text or a page object.
class variant {
public:
    variant() = default; // holds nothing
    variant(variant_detail::empty value) : value(value) {}
    variant(FBNull value) : value(value) {}
    variant(bool value) : value(value) {}
    variant(int value) : value(static_cast<long>(value)) {}
    variant(long value) : value(value) {}
    variant(double value) : value(value) {}
    variant(const char* value) : value(std::string(value)) {}
    variant(std::string value) : value(std::move(value)) {}
    variant(JSObjectPtr value) : value(std::move(value)) {}

    // Holds nothing at all (not even undefined).
    bool empty() const { return std::holds_alternative<std::monostate>(value); }
    template <typename T> bool is_of_type() const { return std::holds_alternative<T>(value); }
    // Nothing, undefined or null: the page gave no value.
    bool isAbsent() const { return empty() || is_of_type<variant_detail::empty>() || is_of_type<FBNull>(); }

    // The held value of exactly this type; bad_variant_cast otherwise.
    template <typename T> const T& cast() const {
        if (!is_of_type<T>()) {
            throw bad_variant_cast(typeName(), "the held type");
        }
        return std::get<T>(value);
    }

    // The value converted to T (std::string, long, double, bool or
    // JSObjectPtr); bad_variant_cast where no conversion exists.
    template <typename T> T convert_cast() const;

    // The page's name of the held type: "nothing", "undefined", "null",
    // "bool", "integer", "double", "string" or "object".
    const char* typeName() const;

private:
    std::variant<std::monostate, variant_detail::empty, FBNull, bool, long, double, std::string, JSObjectPtr> value;
};

template <> std::string variant::convert_cast<std::string>() const;
template <> long variant::convert_cast<long>() const;
template <> double variant::convert_cast<double>() const;
template <> bool variant::convert_cast<bool>() const;
template <> JSObjectPtr variant::convert_cast<JSObjectPtr>() const;

} // namespace FB

#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "script_error.h"
#include "variant.h"

namespace FB {

using VariantList = std::vector<variant>;

namespace detail {

// The kit's messages for arguments that do not fit; positions count from 1.
[[noreturn]] void throwNotOptional(std::size_t index);
[[noreturn]] void throwInvalidConversion(const bad_variant_cast& error, std::size_t index);

// A parameter of type T: the page must give it, as a value that converts.
template <typename T> struct ArgumentConversion {
    static T convert(const VariantList& arguments, std::size_t index) {
        if (index >= arguments.size()) {
            throwNotOptional(index);
        }
        try {
            return arguments[index].convert_cast<T>();
        } catch (const bad_variant_cast& error) {
            throwInvalidConversion(error, index);
        }
    }
};

// A variant parameter takes the page's value as it is; left out, it is
// undefined.
template <> struct ArgumentConversion<variant> {
    static variant convert(const VariantList& arguments, std::size_t index) {
        return index < arguments.size() ? arguments[index] : variant(variant_detail::empty());
    }
};

} // namespace detail

} // namespace FB

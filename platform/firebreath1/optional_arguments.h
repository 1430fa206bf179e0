#pragma once

// Optional parameters of this kit generation: a parameter declared as
// boost::optional (a text, a page object) arrives absent when the page
// leaves it out or passes undefined or null; any other value must convert.

#include <cstddef>

#include <boost/optional.hpp>

#include "argument_conversion.h"

namespace FB::detail {

template <typename T> struct ArgumentConversion<boost::optional<T>> {
    static boost::optional<T> convert(const VariantList& arguments, std::size_t index) {
        if (index >= arguments.size() || arguments[index].isAbsent()) {
            return boost::none;
        }
        return ArgumentConversion<T>::convert(arguments, index);
    }
};

} // namespace FB::detail

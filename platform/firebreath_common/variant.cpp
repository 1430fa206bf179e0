#include "variant.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace FB {

bad_variant_cast::bad_variant_cast(std::string from, std::string to)
    : from(std::move(from)), to(std::move(to)), message("cannot convert " + this->from + " to " + this->to) {}

const char* variant::typeName() const {
    static const char* const names[] = {"nothing", "undefined", "null", "bool", "integer", "double", "string",
        "object"};
    return names[value.index()];
}

namespace {

// The shortest text that reads back as the same double ("7", "0.1", "1e+21").
std::string doubleText(double number) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, number);
    return std::string(text, result.ptr);
}

// A whole decimal number filling the text, or nothing.
bool parseLong(const std::string& text, long& number) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, number);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

// The double as an integer of type Integer when it is one exactly: whole,
// and within the type's range. The range's ends are powers of two, which a
// double holds exactly, where the type's largest value may not be: as a
// double, INT64_MAX rounds up to 2^63, which is out of range. Converting a
// double out of range to an integer would be undefined.
template <typename Integer> bool exactInteger(double number, Integer& integer) {
    using Limits = std::numeric_limits<Integer>;
    static_assert(Limits::is_integer && Limits::radix == 2, "a binary integer type");
    const double end = std::ldexp(1.0, Limits::digits); // its largest value plus one
    const double start = Limits::is_signed ? -end : 0.0;  // its smallest value
    if (!(number >= start && number < end) || std::trunc(number) != number) {
        return false; // NaN fails both comparisons
    }
    integer = static_cast<Integer>(number);
    return true;
}

bool parseDouble(const std::string& text, double& number) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, number);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

} // namespace

template <> std::string variant::convert_cast<std::string>() const {
    if (auto text = std::get_if<std::string>(&value)) {
        return *text;
    }
    if (auto flag = std::get_if<bool>(&value)) {
        return *flag ? "true" : "false";
    }
    if (auto number = std::get_if<long>(&value)) {
        return std::to_string(*number);
    }
    if (auto number = std::get_if<double>(&value)) {
        return doubleText(*number);
    }
    throw bad_variant_cast(typeName(), "string");
}

template <> long variant::convert_cast<long>() const {
    if (auto number = std::get_if<long>(&value)) {
        return *number;
    }
    long converted = 0;
    // Only a whole number in range: a page's 2 arrives as 2.0 at times.
    if (auto number = std::get_if<double>(&value); number && exactInteger(*number, converted)) {
        return converted;
    }
    if (auto text = std::get_if<std::string>(&value); text && parseLong(*text, converted)) {
        return converted;
    }
    throw bad_variant_cast(typeName(), "long");
}

template <> double variant::convert_cast<double>() const {
    if (auto number = std::get_if<double>(&value)) {
        return *number;
    }
    if (auto number = std::get_if<long>(&value)) {
        return static_cast<double>(*number);
    }
    double parsed = 0;
    if (auto text = std::get_if<std::string>(&value); text && parseDouble(*text, parsed)) {
        return parsed;
    }
    throw bad_variant_cast(typeName(), "double");
}

template <> bool variant::convert_cast<bool>() const {
    if (auto flag = std::get_if<bool>(&value)) {
        return *flag;
    }
    throw bad_variant_cast(typeName(), "bool");
}

template <> JSObjectPtr variant::convert_cast<JSObjectPtr>() const {
    if (auto object = std::get_if<JSObjectPtr>(&value)) {
        return *object;
    }
    throw bad_variant_cast(typeName(), "object");
}

} // namespace FB

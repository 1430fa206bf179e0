// The stand-in kit's values and promises: what converts to a parameter's
// type, and a deferred result that settles once whoever listens.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsapi_auto.h"
#include "promise.h"
#include "variant.h"
#include "wire.h"

namespace {

using FB::variant;

TEST(KitValues, TextConversion) {
    struct Case {
        variant value;
        const char* text;
    };
    const Case converts[] = {
        {variant("PIN 1"), "PIN 1"}, {variant(true), "true"}, {variant(false), "false"},
        {variant(-42L), "-42"}, {variant(1.5), "1.5"}, {variant(7.0), "7"}, {variant(0.1), "0.1"},
    };
    for (const Case& c : converts) {
        EXPECT_EQ(c.value.convert_cast<std::string>(), c.text);
    }
    for (const variant& value : {variant(), variant(FB::variant_detail::empty()), variant(FB::FBNull())}) {
        EXPECT_THROW(value.convert_cast<std::string>(), FB::bad_variant_cast) << value.typeName();
    }
}

// A scripting object whose method takes the one integer type that the
// scripting methods take (lynGetContainerName's index): long, 64 bits here.
class IntegerTaker : public FB::JSAPIAuto {
public:
    IntegerTaker() : JSAPIAuto("integer taker") { registerMethod("take", FB::make_method(this, &IntegerTaker::take)); }
    long take(long index) { return index; }
};

static_assert(std::numeric_limits<long>::digits == 63, "the table below is of a 64-bit long");

// The page's value as the method receives it, or the kit's error.
std::string taken(const variant& value) {
    IntegerTaker object;
    try {
        return std::to_string(object.Invoke("take", {value}).value.cast<long>());
    } catch (const FB::invalid_arguments& error) {
        return error.what();
    }
}

std::string text(const variant& value) {
    return value.is_of_type<double>() ? std::to_string(value.cast<double>()) : value.convert_cast<std::string>();
}

// A page's number is a double: one converts to an integer argument only
// when it is whole and within the type's range, exactly. As a double, the
// largest long rounds up to 2^63, which is out of range; an integer type's
// conversion of a double out of its range would be undefined.
TEST(KitValues, IntegerConversionIsExactAtTheEdges) {
    const double two63 = 9223372036854775808.0;
    const double infinity = std::numeric_limits<double>::infinity();
    const long largest = std::numeric_limits<long>::max();
    const long smallest = std::numeric_limits<long>::min();
    const std::string fromDouble = "Invalid argument conversion from double to long in argument 1";
    const std::string fromString = "Invalid argument conversion from string to long in argument 1";
    const struct {
        variant value;
        std::string taken;
    } cases[] = {
        {variant(0.0), "0"},
        {variant(-0.0), "0"},
        {variant(2.0), "2"},
        {variant(-2.0), "-2"},
        {variant(9007199254740993.0), "9007199254740992"}, // 2^53 + 1 is read as 2^53 already
        // The largest and smallest doubles inside the range, and the
        // nearest outside it.
        {variant(std::nextafter(two63, 0.0)), "9223372036854774784"},
        {variant(two63), fromDouble},
        {variant(static_cast<double>(largest)), fromDouble}, // 2^63 once more
        {variant(-two63), std::to_string(smallest)},
        {variant(std::nextafter(-two63, -infinity)), fromDouble},
        {variant(18446744073709551616.0), fromDouble},  // 2^64: wraps to 0 where it is let through
        {variant(-18446744073709551616.0), fromDouble},
        {variant(std::numeric_limits<double>::max()), fromDouble},
        {variant(std::numeric_limits<double>::lowest()), fromDouble},
        // Fractions.
        {variant(0.5), fromDouble},
        {variant(-0.5), fromDouble},
        {variant(2.5), fromDouble},
        {variant(1e-300), fromDouble},
        {variant(std::numeric_limits<double>::denorm_min()), fromDouble},
        {variant(std::nextafter(1.0, 2.0)), fromDouble},
        // Not numbers.
        {variant(std::numeric_limits<double>::quiet_NaN()), fromDouble},
        {variant(infinity), fromDouble},
        {variant(-infinity), fromDouble},
        // Integers are taken as they are.
        {variant(largest), std::to_string(largest)},
        {variant(smallest), std::to_string(smallest)},
        {variant(3), "3"},
        // Decimal text: whole numbers within the range, nothing else.
        {variant("9223372036854775807"), "9223372036854775807"},
        {variant("9223372036854775808"), fromString},
        {variant("-9223372036854775808"), "-9223372036854775808"},
        {variant("-9223372036854775809"), fromString},
        {variant("18446744073709551616"), fromString},
        {variant("99999999999999999999999"), fromString},
        {variant("-12"), "-12"},
        {variant("-0"), "0"},
        {variant("007"), "7"},
        {variant("2.0"), fromString},
        {variant("1e3"), fromString},
        {variant("0x10"), fromString},
        {variant("12a"), fromString},
        {variant(" 1"), fromString},
        {variant("+1"), fromString},
        {variant(""), fromString},
        {variant("NaN"), fromString},
        {variant(true), "Invalid argument conversion from bool to long in argument 1"},
        {variant(FB::FBNull()), "Invalid argument conversion from null to long in argument 1"},
        {variant(FB::variant_detail::empty()), "Invalid argument conversion from undefined to long in argument 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(taken(c.value), c.taken) << c.value.typeName() << " " << text(c.value);
    }
}

// The numbers of a message as the promise build reads them: a JSON integer
// that a 64-bit integer holds stays exact; any other number is read as the
// double nearest to it, as a page reads it (to a page, -9223372036854775809
// is -2^63 too), and converts as such.
TEST(KitValues, IntegerConversionOfJsonNumbersAtTheEdges) {
    const std::string fromDouble = "Invalid argument conversion from double to long in argument 1";
    const struct {
        const char* json;
        std::string taken;
    } cases[] = {
        {"9223372036854775807", "9223372036854775807"},    // Int64
        {"-9223372036854775808", "-9223372036854775808"},  // Int64
        {"9223372036854775808", fromDouble},                // UInt64, above the range
        {"18446744073709551615", fromDouble},               // UInt64
        {"18446744073709551616", fromDouble},               // no 64-bit integer holds it
        {"9223372036854776000", fromDouble},                // how a browser writes 2^63
        {"-9223372036854776000", "-9223372036854775808"},   // and -2^63
        {"-9223372036854775809", "-9223372036854775808"},   // the same double
        {"-9223372036854777856", fromDouble},               // the next double down
        {"9223372036854774784.0", "9223372036854774784"},
        {"-0.0", "0"},
        {"1.0", "1"},
        {"1E2", "100"},
        {"0.5", fromDouble},
        {"1e-400", "0"}, // too small for a double: 0 to a page too
        // Too large for a double: no number at all.
        {"1e400", "not JSON"},
        {"-1e400", "not JSON"},
    };
    for (const auto& c : cases) {
        variant value;
        try {
            value = FB::kit::fromJson(FB::kit::parseJson(c.json), nullptr);
        } catch (const std::invalid_argument&) {
            EXPECT_EQ("not JSON", c.taken) << c.json;
            continue;
        }
        EXPECT_EQ(taken(value), c.taken) << c.json << " read as " << value.typeName() << " " << text(value);
    }
}

// The kit quotes a value as JSON, in which each character outside ASCII is
// an escape: "\u00e9", or a surrogate pair for one outside the Basic
// Multilingual Plane. The limit falls on each byte of each kind of escape:
// the cut keeps whole escapes only.
TEST(KitValues, QuotingCutsBetweenEscapes) {
    const std::string mark = QX_CUT_SHORT_MARK;
    const struct {
        std::string character;
        std::string escape;
    } characters[] = {
        {"\n", "\\n"},
        {"\xC3\xA9", "\\u00e9"},                  // 2 bytes of UTF-8
        {"\xE2\x82\xAC", "\\u20ac"},              // 3 bytes
        {"\xF0\x9D\x84\x9E", "\\ud834\\udd1e"},  // 4 bytes
    };
    for (const auto& c : characters) {
        // The limit falls on byte at of the first escape; past its last
        // byte, on the next one's first.
        for (std::size_t at = 0; at <= c.escape.size(); ++at) {
            // The quote, then ASCII up to the first escape.
            const std::string ascii(QX_QUOTE_LIMIT - 1 - at, 'o');
            std::string text = ascii;
            for (int i = 0; i < 20; ++i) {
                text += c.character;
            }
            const std::string cut = FB::kit::quoted(Json::Value(text));
            EXPECT_EQ(cut, "\"" + ascii + (at == c.escape.size() ? c.escape : "") + mark) << c.escape << " at " << at;
        }
    }
    // Short enough: whole.
    const std::string whole = std::string(QX_QUOTE_LIMIT - 8, 'o') + "\xC3\xA9";
    EXPECT_EQ(FB::kit::quoted(Json::Value(whole)), "\"" + std::string(QX_QUOTE_LIMIT - 8, 'o') + "\\u00e9\"");
}

struct Settlement {
    bool resolved;
    std::string value;
};

TEST(KitPromises, SettledOnceWhetherTheListenerCameBeforeOrAfter) {
    for (const bool listenFirst : {true, false}) {
        FB::Deferred<variant> deferred;
        std::vector<Settlement> heard;
        const auto listen = [&] {
            deferred.promise().state()->whenSettled([&](bool resolved, const variant& value) {
                heard.push_back({resolved, value.convert_cast<std::string>()});
            });
        };
        if (listenFirst) {
            listen();
        }
        deferred.reject(FB::script_error("-11"));
        deferred.resolve(variant("late"));
        if (!listenFirst) {
            listen();
        }
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_FALSE(heard[0].resolved);
        EXPECT_EQ(heard[0].value, "-11");
    }
}

} // namespace

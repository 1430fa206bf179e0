// The stand-in kit's values and promises: what converts to a parameter's
// type, and a deferred result that settles once whoever listens.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "promise.h"
#include "variant.h"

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

TEST(KitValues, IntegerConversion) {
    EXPECT_EQ(variant(3L).convert_cast<long>(), 3);
    EXPECT_EQ(variant(2.0).convert_cast<long>(), 2);
    EXPECT_EQ(variant("-12").convert_cast<long>(), -12);
    for (const variant& value : {variant(2.5), variant("12a"), variant(" 1"), variant("+1"), variant(""),
             variant(true), variant(FB::FBNull()), variant(1e300)}) {
        EXPECT_THROW(value.convert_cast<long>(), FB::bad_variant_cast) << value.typeName();
    }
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

#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "argument_conversion.h"
#include "jsapi.h"
#include "script_error.h"

namespace FB {

namespace detail {

using Method = std::function<Outcome(const VariantList&)>;

struct Property {
    std::function<variant()> get;
    std::function<void(const variant&)> set; // empty: read-only
};

// How a member's result reaches the page; a kit generation with promises
// adds its own conversion.
template <typename R> struct ResultConversion {
    static Outcome convert(R result) { return Outcome{variant(std::move(result)), nullptr}; }
};

void checkArgumentCount(std::size_t given, std::size_t expected);

template <typename C, typename M, typename... Args, std::size_t... I>
Outcome callConverted(C* object, M member, const VariantList& arguments, std::index_sequence<I...>) {
    checkArgumentCount(arguments.size(), sizeof...(Args));
    // Braces convert the arguments in order, so the first bad one is named.
    std::tuple<std::decay_t<Args>...> converted{ArgumentConversion<std::decay_t<Args>>::convert(arguments, I)...};
    using R = decltype((object->*member)(std::get<I>(converted)...));
    return ResultConversion<std::decay_t<R>>::convert((object->*member)(std::get<I>(converted)...));
}

} // namespace detail

// A member function as a scripting method: the page's arguments are
// converted to its parameter types before it is called.
template <typename C, typename R, typename... Args> detail::Method make_method(C* object, R (C::*member)(Args...)) {
    return [object, member](const VariantList& arguments) {
        return detail::callConverted<C, decltype(member), Args...>(object, member, arguments,
            std::index_sequence_for<Args...>());
    };
}

template <typename C, typename R, typename... Args>
detail::Method make_method(C* object, R (C::*member)(Args...) const) {
    return [object, member](const VariantList& arguments) {
        return detail::callConverted<C, decltype(member), Args...>(object, member, arguments,
            std::index_sequence_for<Args...>());
    };
}

// A getter as a read-only property.
template <typename C, typename R> detail::Property make_property(C* object, R (C::*getter)()) {
    return detail::Property{[object, getter] { return variant((object->*getter)()); }, nullptr};
}

template <typename C, typename R> detail::Property make_property(C* object, R (C::*getter)() const) {
    return detail::Property{[object, getter] { return variant((object->*getter)()); }, nullptr};
}

// A scripting object whose members are registered by name, in order.
class JSAPIAuto : public JSAPIImpl {
public:
    explicit JSAPIAuto(const std::string& description) : JSAPIImpl(description) {}

    void registerMethod(const std::string& name, detail::Method method);
    void registerProperty(const std::string& name, detail::Property property);

    std::vector<std::string> getMemberNames() const override;
    bool HasMethod(const std::string& name) const override;
    bool HasProperty(const std::string& name) const override;
    detail::Outcome Invoke(const std::string& name, const VariantList& arguments) override;
    variant GetProperty(const std::string& name) override;
    // A read-only property ignores the value, as a page's assignment to one.
    void SetProperty(const std::string& name, const variant& value) override;

private:
    struct Member {
        std::string name;
        detail::Method method;
        detail::Property property;
    };
    const Member* find(const std::string& name) const;

    std::vector<Member> members;
};

} // namespace FB

/*
 * Keeps a scripting object's members in a vector in registration order and finds names by a linear
 * scan, so a name registered twice resolves to its first entry. Invoke, GetProperty and
 * SetProperty check the member's kind first and throw script_error with the quoted name when it is
 * missing. The throw helpers count argument positions from 1.
 */
#include "jsapi_auto.h"

#include "wire.h"

namespace FB {

namespace detail {

void throwNotOptional(std::size_t index) {
    // index counts from 0, so index 0 is reported as Argument 1.
    throw invalid_arguments("Error: Argument " + std::to_string(index + 1) + " is not optional.");
}

void throwInvalidConversion(const bad_variant_cast& error, std::size_t index) {
    throw invalid_arguments("Invalid argument conversion from " + error.fromType() + " to " + error.toType()
        + " in argument " + std::to_string(index + 1));
}

void checkArgumentCount(std::size_t given, std::size_t expected) {
    // Fewer arguments than expected pass this check; each missing one is dealt with when it is
    // converted.
    if (given > expected) {
        throw invalid_arguments("Too many arguments, expected " + std::to_string(expected) + ".");
    }
}

} // namespace detail

void JSAPIAuto::registerMethod(const std::string& name, detail::Method method) {
    members.push_back(Member{name, std::move(method), {}});
}

void JSAPIAuto::registerProperty(const std::string& name, detail::Property property) {
    members.push_back(Member{name, nullptr, std::move(property)});
}

const JSAPIAuto::Member* JSAPIAuto::find(const std::string& name) const {
    for (const Member& member : members) {
        if (member.name == name) {
            return &member;
        }
    }
    return nullptr;
}

std::vector<std::string> JSAPIAuto::getMemberNames() const {
    std::vector<std::string> names;
    for (const Member& member : members) {
        names.push_back(member.name);
    }
    return names;
}

bool JSAPIAuto::HasMethod(const std::string& name) const {
    const Member* member = find(name);
    // A member registered with registerProperty has a null method, so it is not a method.
    return member && member->method;
}

bool JSAPIAuto::HasProperty(const std::string& name) const {
    const Member* member = find(name);
    // A member counts as a property only when it has a getter; members from registerMethod have
    // none.
    return member && member->property.get;
}

detail::Outcome JSAPIAuto::Invoke(const std::string& name, const VariantList& arguments) {
    if (!HasMethod(name)) {
        throw script_error("No such method: " + kit::quoted(Json::Value(name)));
    }
    return find(name)->method(arguments);
}

variant JSAPIAuto::GetProperty(const std::string& name) {
    if (!HasProperty(name)) {
        throw script_error("No such property: " + kit::quoted(Json::Value(name)));
    }
    return find(name)->property.get();
}

void JSAPIAuto::SetProperty(const std::string& name, const variant& value) {
    if (!HasProperty(name)) {
        throw script_error("No such property: " + kit::quoted(Json::Value(name)));
    }
    if (const auto& set = find(name)->property.set) {
        set(value);
    }
}

} // namespace FB

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include "kit_generation.h"
#include "variant.h"

namespace FB {

using VariantList = std::vector<variant>;

namespace detail {

// A result that arrives later: the listener is called once, from whichever
// thread settles it (at once when it has been settled already).
class PendingResult {
public:
    virtual ~PendingResult() = default;
    virtual void whenSettled(std::function<void(bool resolved, const variant& value)> listener) = 0;
};

// What a scripting member gives the page: a value now, or a pending result.
struct Outcome {
    variant value;
    std::shared_ptr<PendingResult> pending;
};

} // namespace detail

// An object that the page scripts: named methods and properties.
class JSAPI : public EnableSharedFromThis<JSAPI>, private boost::noncopyable {
public:
    virtual ~JSAPI() = default;

    // The members in the order in which they were registered.
    virtual std::vector<std::string> getMemberNames() const = 0;
    virtual bool HasMethod(const std::string& name) const = 0;
    virtual bool HasProperty(const std::string& name) const = 0;

    // These throw script_error (invalid_arguments for the page's arguments)
    // or whatever the member throws.
    virtual detail::Outcome Invoke(const std::string& name, const VariantList& arguments) = 0;
    virtual variant GetProperty(const std::string& name) = 0;
    virtual void SetProperty(const std::string& name, const variant& value) = 0;
};

using JSAPIPtr = SharedPtr<JSAPI>;

// A scripting object with a description, for the page's eyes.
class JSAPIImpl : public JSAPI {
public:
    explicit JSAPIImpl(std::string description) : description(std::move(description)) {}
    const std::string& getDescription() const { return description; }

private:
    std::string description;
};

} // namespace FB

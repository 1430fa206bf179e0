#pragma once

#include <utility>

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

namespace quellix {

// Runs its action on destruction while armed, ignoring the result; used to
// destroy a derived key on failure paths.
class ScopeGuard : private boost::noncopyable {
public:
    explicit ScopeGuard(boost::function<unsigned long()> action) : action(std::move(action)) {}

    ~ScopeGuard() {
        if (armed) {
            try {
                action();
            } catch (...) {
            }
        }
    }

    bool armed = true;
    boost::function<unsigned long()> action;
};

} // namespace quellix

#pragma once

// The books behind win32_hooks::failCall and callCount: per named call, how
// often it was called since the last reset and which of its calls are to
// fail. The same books serve the POSIX stand-in and the Windows test
// build's hooks around the real API. Not locked: its owner locks.

#include <map>
#include <string>
#include <vector>

#include "win32.h"

class InjectedFailures {
public:
    // Counts a call of `function`; when the tests made this call fail, sets
    // the last error to their code and returns true.
    bool countCall(const std::string& function) {
        CallState& call = calls_[function];
        ++call.calls;
        for (const Failure& f : call.failures) {
            if (call.calls >= f.first && (f.count == 0 || call.calls < f.first + f.count)) {
                SetLastError(f.error);
                return true;
            }
        }
        return false;
    }

    // As win32_hooks::failCall: the nth call from now on and count - 1 after
    // it (count 0: every call from the nth on).
    void fail(const std::string& function, DWORD error, unsigned nth, unsigned count) {
        CallState& call = calls_[function];
        call.failures.push_back(Failure{error, call.calls + (nth == 0 ? 1 : nth), count});
    }

    unsigned callCount(const std::string& function) const {
        const auto it = calls_.find(function);
        return it == calls_.end() ? 0 : it->second.calls;
    }

    void clear() { calls_.clear(); }

private:
    struct Failure {
        DWORD error;
        unsigned first; // number of the first failing call since reset
        unsigned count; // 0: every call from `first` on
    };

    struct CallState {
        unsigned calls = 0; // since reset
        std::vector<Failure> failures;
    };

    std::map<std::string, CallState> calls_;
};

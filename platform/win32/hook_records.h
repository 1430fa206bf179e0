#pragma once

// What the test hooks of win32_test_hooks.h keep about the calls: per named
// call, how often it was called since the last reset and which of its calls
// are to fail; the random bytes queued for CryptGenRandom; the CryptoAPI
// contexts acquired and released. The POSIX stand-in and the Windows test
// build's hooks around the real API keep them alike. Thread-safe.

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win32.h"

class HookRecords {
public:
    // Counts a call of `function`; when the tests made this call fail, sets
    // the last error to their code and returns true.
    bool countCall(const std::string& function) {
        std::lock_guard<std::mutex> lock(mutex_);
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
        std::lock_guard<std::mutex> lock(mutex_);
        CallState& call = calls_[function];
        call.failures.push_back(Failure{error, call.calls + (nth == 0 ? 1 : nth), count});
    }

    unsigned callCount(const std::string& function) const {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = calls_.find(function);
        return it == calls_.end() ? 0 : it->second.calls;
    }

    void queueRandom(const std::vector<unsigned char>& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        random_.push_back(bytes);
    }

    // The next queued buffer, if a test queued one.
    bool nextQueuedRandom(std::vector<unsigned char>& bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (random_.empty())
            return false;
        bytes = std::move(random_.front());
        random_.pop_front();
        return true;
    }

    void countContext(bool acquired) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++(acquired ? acquired_ : released_);
    }

    unsigned acquiredContexts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return acquired_;
    }

    unsigned releasedContexts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return released_;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
        random_.clear();
        acquired_ = 0;
        released_ = 0;
    }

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

    mutable std::mutex mutex_;
    std::map<std::string, CallState> calls_;
    std::deque<std::vector<unsigned char>> random_;
    unsigned acquired_ = 0;
    unsigned released_ = 0;
};

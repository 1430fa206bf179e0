#pragma once

// Promises of this kit generation: a deferred result is created on the host
// thread, its promise handed to the page at once, and it is settled once,
// from the host thread or any worker thread; the kit carries the settlement
// to the page on the host thread.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "jsapi_auto.h"
#include "variant.h"

namespace FB {

namespace detail {

template <typename T> class PromiseState : public PendingResult {
public:
    void settle(bool resolved, T value) {
        std::function<void(bool, const variant&)> notify;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (outcome) {
                return; // settled once; later settlements are ignored
            }
            outcome.emplace(resolved, std::move(value));
            notify = listener;
        }
        if (notify) {
            notify(outcome->first, outcome->second);
        }
    }

    void whenSettled(std::function<void(bool resolved, const variant& value)> settled) override {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            listener = settled;
            if (!outcome) {
                return;
            }
        }
        settled(outcome->first, outcome->second);
    }

private:
    std::mutex mutex;
    std::optional<std::pair<bool, T>> outcome; // written once, under the lock
    std::function<void(bool, const variant&)> listener;
};

} // namespace detail

template <typename T> class Deferred;

// What the page holds: the outcome of a deferred result, later.
template <typename T> class Promise {
public:
    std::shared_ptr<detail::PromiseState<T>> state() const { return state_; }

private:
    friend class Deferred<T>;
    explicit Promise(std::shared_ptr<detail::PromiseState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::PromiseState<T>> state_;
};

// A pending result; its copies share one state.
template <typename T> class Deferred {
public:
    Deferred() : state(std::make_shared<detail::PromiseState<T>>()) {}

    Promise<T> promise() const { return Promise<T>(state); }
    void resolve(T value) const { state->settle(true, std::move(value)); }
    // The page sees a rejection with the error's message.
    void reject(const std::exception& error) const { state->settle(false, T(std::string(error.what()))); }

private:
    std::shared_ptr<detail::PromiseState<T>> state;
};

namespace detail {

template <> struct ResultConversion<Promise<variant>> {
    static Outcome convert(const Promise<variant>& promise) { return Outcome{variant(), promise.state()}; }
};

} // namespace detail

} // namespace FB

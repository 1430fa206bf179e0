// A page's call through the host to its settled promise, in the promise
// build: calls per second of a method without token work and of one with a
// token session, beside the cost of starting one thread. Beside them, the
// callback build's calls without token work: answered at once without a
// success callback, and through the success callback with one. And what one
// instance of each build holds after 1 and after 10,000 finished calls:
// finished workers are joined and forgotten, so about the same.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "browser.h"
#include "plugin_dir.h"
#include "process_usage.h"

namespace {

// A page with one instance of the promise build on a fresh software token.
class Page {
public:
    Page() : browser(dir.libraryPath(), qxhost::Route::fireWyrm),
             instance(browser.createInstance("application/x-quellix2")), api(instance.scriptingObject()) {}

    Json::Value call(const std::string& method) {
        const qxhost::Promise promise = browser.promise(api.invoke(method));
        promise.wait();
        return promise.value();
    }

    // One call on a worker thread, finished.
    void callAndWait(const std::string& method) { call(method); }

private:
    qxtest::PluginDir dir;
    qxhost::Browser browser;
    qxhost::Instance instance;
    qxhost::Object api;
};

void promiseCalls(benchmark::State& state, const char* method) {
    Page page;
    for (auto _ : state) {
        benchmark::DoNotOptimize(page.call(method));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PromiseCallWithoutTokenWork(benchmark::State& state) {
    promiseCalls(state, "lynIsUserLoggedIn");
}
BENCHMARK(BM_PromiseCallWithoutTokenWork)->UseRealTime();

void BM_PromiseCallWithTokenSession(benchmark::State& state) {
    promiseCalls(state, "lynGetDeviceID");
}
BENCHMARK(BM_PromiseCallWithTokenSession)->UseRealTime();

void BM_ThreadStartAndJoin(benchmark::State& state) {
    for (auto _ : state) {
        std::thread([] {}).join();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ThreadStartAndJoin)->UseRealTime();

// A page with one instance of the callback build on a fresh software token,
// and a success callback that says when it has been called.
class CallbackPage {
public:
    CallbackPage() : dir("npquellix.so"), browser(dir.libraryPath(), qxhost::Route::npapi),
                     instance(browser.createInstance("application/x-quellix")), api(instance.scriptingObject()),
                     success(browser.pageFunction([this](const Json::Value&) {
                         const std::lock_guard<std::mutex> lock(mutex);
                         ++calls;
                         called.notify_one();
                     })) {}

    Json::Value call(const std::string& method) { return api.invoke(method).value; }

    // Returns once the success callback has received the value.
    void callAndWait(const std::string& method) {
        api.invoke(method, {success});
        std::unique_lock<std::mutex> lock(mutex);
        ++expected;
        called.wait(lock, [this] { return calls == expected; });
    }

private:
    qxtest::PluginDir dir;
    qxhost::Browser browser;
    qxhost::Instance instance;
    qxhost::Object api;
    qxhost::PageFunction success;
    std::mutex mutex;
    std::condition_variable called;
    long calls = 0;    // guarded by mutex
    long expected = 0; // guarded by mutex
};

void BM_CallbackCallWithoutCallback(benchmark::State& state) {
    CallbackPage page;
    for (auto _ : state) {
        benchmark::DoNotOptimize(page.call("lynIsUserLoggedIn"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallbackCallWithoutCallback)->UseRealTime();

void BM_CallbackCallWithSuccessCallback(benchmark::State& state) {
    CallbackPage page;
    for (auto _ : state) {
        page.callAndWait("lynIsUserLoggedIn");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallbackCallWithSuccessCallback)->UseRealTime();

// What the process gained over the calls of one instance: threads alive,
// mappings, address space and resident memory. A first call, before the
// count, makes what the process makes once (a malloc arena for workers).
template <class AnyPage>
void heldAfterFinishedCalls(benchmark::State& state) {
    const int calls = static_cast<int>(state.range(0));
    for (auto _ : state) {
        AnyPage page;
        page.callAndWait("lynIsUserLoggedIn");
        const double threadsBefore = qxtest::statusFigure("Threads");
        const double mapsBefore = static_cast<double>(qxtest::mappingCount());
        const double sizeBefore = qxtest::statusFigure("VmSize");
        const double rssBefore = qxtest::statusFigure("VmRSS");
        for (int i = 0; i < calls; ++i) {
            page.callAndWait("lynIsUserLoggedIn");
        }
        state.counters["threads"] = qxtest::statusFigure("Threads") - threadsBefore;
        state.counters["mappings"] = static_cast<double>(qxtest::mappingCount()) - mapsBefore;
        state.counters["virtual_MiB"] = (qxtest::statusFigure("VmSize") - sizeBefore) / 1024;
        state.counters["rss_MiB"] = (qxtest::statusFigure("VmRSS") - rssBefore) / 1024;
    }
}

void BM_PromiseInstanceHeldAfterFinishedCalls(benchmark::State& state) {
    heldAfterFinishedCalls<Page>(state);
}
BENCHMARK(BM_PromiseInstanceHeldAfterFinishedCalls)->Arg(1)->Arg(10000)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CallbackInstanceHeldAfterFinishedCalls(benchmark::State& state) {
    heldAfterFinishedCalls<CallbackPage>(state);
}
BENCHMARK(BM_CallbackInstanceHeldAfterFinishedCalls)->Arg(1)->Arg(10000)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

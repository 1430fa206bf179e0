/*
 * Builds the C function table the library calls, with context pointing back at this HostCallbacks
 * object; each entry casts context back and forwards to the matching virtual method. JSON text
 * arguments are parsed first, and any exception from parsing or from the handler becomes a fault
 * message naming the function, so nothing unwinds into the library's C code.
 */
#include "host_callbacks.h"

#include "json_values.h"

#include <stdexcept>

namespace qxhost {
namespace {

HostCallbacks& callbacks(void* context) {
    return *static_cast<HostCallbacks*>(context);
}

// No exception may cross back into the library's C code.
template <class Call>
void guarded(void* context, const char* function, Call call) {
    try {
        call();
    } catch (const std::exception& error) {
        callbacks(context).fault(std::string(function) + ": " + error.what());
    }
}

Json::Value valueOf(const char* json) {
    // A null pointer and unparseable text both end in this exception, which guarded turns into a
    // fault such as "settlePromise: the plug-in's JSON is not understood: ...".
    const std::optional<Json::Value> value = json != nullptr ? readJson(json) : std::nullopt;
    if (!value) {
        throw std::runtime_error(std::string("the plug-in's JSON is not understood: ") + (json ? json : "(null)"));
    }
    return *value;
}

int postTaskFromLibrary(void* context, void (*task)(void* data), void* data) {
    if (task == nullptr) {
        // Returns 0 when the task was queued and 1 otherwise; data is only passed to task when it
        // runs and is never freed here.
        return 1;
    }
    try {
        // The lambda holds only the two pointers; on the host thread it calls task(data) once.
        return callbacks(context).postTask([task, data] { task(data); }) ? 0 : 1;
    } catch (const std::exception&) {
        return 1; // no memory for the task: the caller still owns data
    }
}

void invokePageObjectFromLibrary(void* context, QxHandle object, const char* member, const char* argumentsJson) {
    guarded(context, "invokePageObject", [&] {
        callbacks(context).invokePageObject(
            object, member != nullptr ? member : "", valueOf(argumentsJson));
    });
}

void releasePageObjectFromLibrary(void* context, QxHandle object) {
    guarded(context, "releasePageObject", [&] { callbacks(context).releasePageObject(object); });
}

void settlePromiseFromLibrary(void* context, QxHandle promise, int resolved, const char* valueJson) {
    guarded(context, "settlePromise", [&] {
        callbacks(context).settlePromise(promise, resolved != 0, valueOf(valueJson));
    });
}

} // namespace

QxHostFunctions HostCallbacks::table() {
    QxHostFunctions functions{};
    functions.size = sizeof functions;
    functions.context = this;
    functions.postTask = postTaskFromLibrary;
    functions.invokePageObject = invokePageObjectFromLibrary;
    functions.releasePageObject = releasePageObjectFromLibrary;
    functions.settlePromise = settlePromiseFromLibrary;
    return functions;
}

} // namespace qxhost

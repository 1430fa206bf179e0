/*
 * Sends calls on a page object, and its final release, to the host thread. Each task captures the
 * host's function table and the handle by value, so it stands alone.
 */
#include "js_object.h"

#include <stdexcept>

#include "browser_host.h"
#include "wire.h"

namespace FB {

JSObject::JSObject(SharedPtr<BrowserHost> host, std::int64_t handle) : host(std::move(host)), handle_(handle) {}

JSObject::~JSObject() {
    // The page may forget the object once the host thread has seen this.
    const QxHostFunctions& functions = host->functions();
    const std::int64_t object = handle_;
    // The release is scheduled and not waited on; when the host is gone, the task is dropped.
    host->ScheduleOnMainThread([functions, object] { functions.releasePageObject(functions.context, object); });
}

void JSObject::InvokeAsync(const std::string& member, const VariantList& arguments) {
    const std::string argumentsJson = kit::writeJson(kit::toJson(arguments));
    // The text check comes before scheduling, so an argument text the route does not take throws
    // on the caller's thread.
    if (!kit::takes(host->textRule(), argumentsJson)) {
        throw std::invalid_argument("The arguments are not UTF-8; the call is not sent");
    }
    const QxHostFunctions& functions = host->functions();
    const std::int64_t object = handle_;
    const bool scheduled = host->ScheduleOnMainThread([functions, object, member, argumentsJson] {
        functions.invokePageObject(functions.context, object, member.c_str(), argumentsJson.c_str());
    });
    if (!scheduled) {
        throw std::runtime_error("The browser host is gone");
    }
}

} // namespace FB

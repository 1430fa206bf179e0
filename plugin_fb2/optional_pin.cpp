/*
 * Turns the page's PIN argument into a PagePin, empty when none was given.
 */
#include "quellix_api.h"

namespace quellix_plugin {

PagePin optionalPin(const FB::variant& pin) {
    if (pin.isAbsent()) {
        return PagePin();
    }
    return pin.convert_cast<std::string>();
}

} // namespace quellix_plugin

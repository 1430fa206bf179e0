#include "quellix_api.h"

namespace quellix_plugin {

PagePin optionalPin(const FB::variant& pin) {
    if (pin.empty() || pin.is_of_type<FB::variant_detail::empty>() || pin.is_of_type<FB::FBNull>()) {
        return PagePin();
    }
    return pin.convert_cast<std::string>();
}

} // namespace quellix_plugin

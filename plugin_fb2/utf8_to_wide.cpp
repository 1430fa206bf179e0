#include "utf8_to_wide.h"

#include <codecvt>
#include <locale>

namespace quellix_plugin {

// The standard converter is deprecated but still the one that throws on a
// malformed sequence, which is what the callers rely on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::wstring utf8ToWide(const std::string& text) {
    std::wstring_convert<std::codecvt_utf8_utf16<wchar_t, 0x10FFFF>, wchar_t> converter;
    return converter.from_bytes(text);
}
#pragma GCC diagnostic pop

} // namespace quellix_plugin

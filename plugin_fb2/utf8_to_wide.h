#pragma once

#include <string>

namespace quellix_plugin {

// UTF-8 to UTF-16 (one code unit per wchar_t); throws std::range_error for
// text that is not UTF-8.
std::wstring utf8ToWide(const std::string& text);

} // namespace quellix_plugin

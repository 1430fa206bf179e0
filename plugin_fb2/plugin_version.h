#pragma once

namespace quellix_plugin {

// The version both plug-in builds report to the page.
inline const char* const pluginVersion = "1.6.2.0";

} // namespace quellix_plugin

// Boost.Filesystem converts a path between wide and narrow text with the
// facet that boost::filesystem::path::codecvt() returns; on POSIX that is
// the facet of one locale for the whole process, taken from the
// environment. The system's wide paths hold UTF-16 code units, as on
// Windows, so through that facet a folder outside ASCII fails in the C
// locale and one outside the Basic Multilingual Plane fails in every
// locale. A plug-in library (and the driver) is linked with
// --wrap=_ZN5boost10filesystem4path7codecvtEv (platform/win32/CMakeLists.txt):
// its own calls of path::codecvt() get this facet instead, wide text as
// UTF-16 code units and narrow text as UTF-8, as the stand-in's wide calls
// read them. The host's conversions keep their locale. Imbuing a locale
// with path::imbue would change them too, a host's own imbue would undo the
// library's, and the process's locale would keep a facet of a library that
// the host may unload.

#include <codecvt>
#include <cwchar>
#include <locale>

namespace {

using PathConversion = std::codecvt<wchar_t, char, std::mbstate_t>;

} // namespace

// The standard facet is deprecated, but it is exactly this conversion and
// refuses what is not UTF-8 or UTF-16, which Boost reports as an error.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
extern "C" const PathConversion& __wrap__ZN5boost10filesystem4path7codecvtEv() {
    static const std::codecvt_utf8_utf16<wchar_t> utf16AndUtf8;
    return utf16AndUtf8;
}
#pragma GCC diagnostic pop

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

#include <algorithm>
#include <codecvt>
#include <cwchar>
#include <locale>

namespace {

using PathConversion = std::codecvt<wchar_t, char, std::mbstate_t>;

// Whether the UTF-8 form of a surrogate starts at `at`: 0xED, then 0xA0 to
// 0xBF.
bool startsSurrogate(const char* at, const char* end) {
    const auto byte = [at](int i) { return static_cast<unsigned char>(at[i]); };
    return end - at >= 2 && byte(0) == 0xED && (byte(1) & 0xE0) == 0xA0;
}

// The standard facet is deprecated, but it is this conversion, and Boost
// reports as an error whatever it does not convert whole. Three things it
// lets through are not UTF-16 or not UTF-8, and are refused here: with a
// wchar_t of 32 bits it takes a unit above 0xFFFF for a code point of its
// own, where no 16-bit WCHAR of Windows holds one; it drops a high surrogate
// at the end of the wide text; and it reads the UTF-8 form of a surrogate,
// "\xED\xA0\x80", as that surrogate.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class Utf16AndUtf8 : public std::codecvt_utf8_utf16<wchar_t> {
protected:
    result do_out(state_type& state, const wchar_t* from, const wchar_t* fromEnd, const wchar_t*& fromNext,
        char* to, char* toEnd, char*& toNext) const override {
        const wchar_t* wider = std::find_if(from, fromEnd,
            [](wchar_t unit) { return static_cast<unsigned long>(unit) > 0xFFFF; });
        const result converted =
            std::codecvt_utf8_utf16<wchar_t>::do_out(state, from, wider, fromNext, to, toEnd, toNext);
        if (converted != ok) {
            return converted;
        }
        // A high surrogate that ends the text waits for its pair.
        return wider != fromEnd ? error : fromNext != fromEnd ? partial : ok;
    }

    result do_in(state_type& state, const char* from, const char* fromEnd, const char*& fromNext, wchar_t* to,
        wchar_t* toEnd, wchar_t*& toNext) const override {
        const char* surrogate = from;
        while (surrogate != fromEnd && !startsSurrogate(surrogate, fromEnd)) {
            ++surrogate;
        }
        const result converted =
            std::codecvt_utf8_utf16<wchar_t>::do_in(state, from, surrogate, fromNext, to, toEnd, toNext);
        return converted == ok && surrogate != fromEnd ? error : converted;
    }
};
#pragma GCC diagnostic pop

} // namespace

extern "C" const PathConversion& __wrap__ZN5boost10filesystem4path7codecvtEv() {
    static const Utf16AndUtf8 utf16AndUtf8;
    return utf16AndUtf8;
}

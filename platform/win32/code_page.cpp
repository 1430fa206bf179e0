// Narrow text in a code page: MultiByteToWideChar, and the ANSI code page
// in which the narrow calls hand out text.

#include <clocale>
#include <cstring>
#include <cwchar>

#include <locale.h>

#include "standin.h"

using namespace win32_standin;

namespace {

const UINT cyrillicCodePage = 1251;
const unsigned long replacementCharacter = 0xFFFD;

// Code page 1251 from 0x80 to 0xBF; 0xC0 to 0xFF are U+0410 to U+044F in
// order. 0x98 has no character and keeps its value, as Windows keeps it.
const unsigned short cyrillicUpperHalf[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
};

unsigned long fromCyrillic(unsigned char byte) {
    if (byte < 0x80)
        return byte;
    if (byte >= 0xC0)
        return 0x0410 + (byte - 0xC0);
    return cyrillicUpperHalf[byte - 0x80];
}

// The byte of a character in code page 1251, or '?' when it has none.
char toCyrillic(unsigned long codePoint) {
    if (codePoint < 0x80)
        return static_cast<char>(codePoint);
    for (unsigned byte = 0x80; byte <= 0xFF; ++byte)
        if (fromCyrillic(static_cast<unsigned char>(byte)) == codePoint)
            return static_cast<char>(byte);
    return '?';
}

// Decoding UTF-8 is the C library's, in its UTF-8 locale, whatever locale
// the process has chosen.
class Utf8Locale {
public:
    Utf8Locale() : previous_(uselocale(locale())) {}
    ~Utf8Locale() { uselocale(previous_); }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    static locale_t locale() {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
        return utf8 != locale_t(nullptr) ? utf8 : LC_GLOBAL_LOCALE;
    }
    locale_t previous_;
};

// The characters of narrow text in a code page this stand-in knows; a byte
// that starts no character is U+FFFD.
std::vector<unsigned long> decode(UINT codePage, const char* text, std::size_t count) {
    std::vector<unsigned long> characters;
    if (codePage == cyrillicCodePage) {
        for (std::size_t pos = 0; pos < count; ++pos)
            characters.push_back(fromCyrillic(static_cast<unsigned char>(text[pos])));
        return characters;
    }
    const Utf8Locale utf8;
    std::mbstate_t state{};
    for (std::size_t pos = 0; pos < count;) {
        wchar_t character = 0;
        const std::size_t length = std::mbrtowc(&character, text + pos, count - pos, &state);
        // The C library also reads the forms of up to six bytes that UTF-8
        // had before it ended at U+10FFFF; they are broken sequences too,
        // and their values would make no UTF-16.
        if (length == 0 || length > count - pos || static_cast<unsigned long>(character) > 0x10FFFF) {
            // A NUL is one byte; a broken or cut sequence gives up one byte.
            characters.push_back(length == 0 ? 0 : replacementCharacter);
            state = std::mbstate_t{};
            ++pos;
        } else {
            characters.push_back(static_cast<unsigned long>(character));
            pos += length;
        }
    }
    return characters;
}

bool knownCodePage(UINT codePage) {
    return codePage == CP_UTF8 || codePage == cyrillicCodePage;
}

} // namespace

namespace win32_standin {

std::string ansiFromUtf8(const std::string& text) {
    const UINT codePage = ansiCodePage();
    if (codePage == CP_UTF8)
        return text;
    std::string out;
    for (unsigned long codePoint : decode(CP_UTF8, text.data(), text.size()))
        out += toCyrillic(codePoint);
    return out;
}

std::string utf8FromAnsi(const std::string& text) {
    const UINT codePage = ansiCodePage();
    if (codePage == CP_UTF8)
        return text;
    std::string out;
    for (unsigned long codePoint : decode(codePage, text.data(), text.size()))
        appendUtf8(out, codePoint);
    return out;
}

} // namespace win32_standin

extern "C" int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr,
                                          int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar) {
    if (failing("MultiByteToWideChar"))
        return 0;
    const UINT codePage = CodePage == CP_ACP ? ansiCodePage() : CodePage;
    if (dwFlags != 0) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    if (!knownCodePage(codePage) || lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 ||
        cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // -1: up to and with the terminating NUL.
    const std::size_t count =
        cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<std::size_t>(cbMultiByte);
    std::vector<WCHAR> units;
    for (unsigned long codePoint : decode(codePage, lpMultiByteStr, count)) {
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            units.push_back(static_cast<WCHAR>(0xD800 + (codePoint >> 10)));
            units.push_back(static_cast<WCHAR>(0xDC00 + (codePoint & 0x3FF)));
        } else {
            units.push_back(static_cast<WCHAR>(codePoint));
        }
    }
    const int needed = static_cast<int>(units.size());
    if (cchWideChar == 0)
        return needed;
    if (needed > cchWideChar) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpWideCharStr, units.data(), units.size() * sizeof(WCHAR));
    return needed;
}

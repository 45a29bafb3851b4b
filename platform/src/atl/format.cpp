// printf-style formatting for CStringT. Formats follow Microsoft's conversions (wide %s is wide
// text); they are rewritten to the C library's, where a wide format's %s is narrow text, before
// glibc formats them. %n is refused: a format never writes through an argument.
// Formatting runs under the C.UTF-8 locale on the calling thread: narrow text is UTF-8 as
// everywhere in the platform, and numbers keep "." whatever locale the host process set.
#include <locale.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "atl/atlstr.h"

namespace {

template <typename T>
bool IsDigit(T c) {
    return c >= '0' && c <= '9';
}

template <typename T>
bool IsFlag(T c) {
    return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}

template <typename T>
bool IsNumericConversion(T c) {
    switch (c) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
        case 'p':
            return true;
        default:
            return false;
    }
}

// Rewrites a Microsoft-style format into the C library's. Returns false for a format that is
// malformed or asks for %n. bWide: the format is a wide one.
template <typename T>
bool Rewrite(const T* fmt, bool bWide, std::basic_string<T>* out) {
    for (const T* p = fmt; *p != 0;) {
        if (*p != '%') {
            out->push_back(*p++);
            continue;
        }
        out->push_back(*p++);
        if (*p == '%') {
            out->push_back(*p++);
            continue;
        }
        while (IsFlag(*p)) {
            out->push_back(*p++);
        }
        if (*p == '*') {
            out->push_back(*p++);
        } else {
            while (IsDigit(*p)) {
                out->push_back(*p++);
            }
        }
        if (*p == '.') {
            out->push_back(*p++);
            if (*p == '*') {
                out->push_back(*p++);
            } else {
                while (IsDigit(*p)) {
                    out->push_back(*p++);
                }
            }
        }
        // Size: 'h' narrow, 'l'/'w' wide (for text); integers as C has them, plus I64/I32/I.
        std::basic_string<T> size;
        char text = 0;  // 'h', 'l' or 0 for the text conversions
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            size = {'l', 'l'};
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            p += 3;
        } else if (p[0] == 'I') {
            size = {'z'};
            ++p;
        } else if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
            size = {p[0], p[1]};
            p += 2;
        } else if (*p == 'h') {
            size = {'h'};
            text = 'h';
            ++p;
        } else if (*p == 'l') {
            size = {'l'};
            text = 'l';
            ++p;
        } else if (*p == 'w') {
            text = 'l';  // sizes text only: a number keeps its own size
            ++p;
        } else if (*p == 'L' || *p == 'q' || *p == 'j' || *p == 'z' || *p == 't') {
            size = {*p++};
        }
        T c = *p;
        if (c == 0 || c == 'n') {
            return false;
        }
        ++p;
        if (c == 's' || c == 'c' || c == 'S' || c == 'C') {
            bool bUpper = c == 'S' || c == 'C';
            bool bWideArg = text == 'l' ? true : text == 'h' ? false : (bUpper ? !bWide : bWide);
            if (bWideArg) {
                out->push_back('l');
            }
            out->push_back(c == 'S' || c == 's' ? 's' : 'c');
        } else if (IsNumericConversion(c)) {
            out->append(size);
            out->push_back(c);
        } else {
            return false;
        }
    }
    return true;
}

// Switches the calling thread to C.UTF-8 for its lifetime (nothing when that locale is missing).
class Utf8Locale {
public:
    Utf8Locale() noexcept {
        static locale_t s_utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (s_utf8 != static_cast<locale_t>(0)) {
            m_old = uselocale(s_utf8);
        }
    }
    ~Utf8Locale() {
        if (m_old != static_cast<locale_t>(0)) {
            uselocale(m_old);
        }
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    locale_t m_old = static_cast<locale_t>(0);
};

}  // namespace

namespace ATL {
namespace detail {

int FormatAlloc(char** ppOut, const char* pszFormat, va_list args) noexcept {
    try {
        std::string fmt;
        if (!Rewrite(pszFormat, false, &fmt)) {
            return -1;
        }
        Utf8Locale utf8;
        va_list sizing;
        va_copy(sizing, args);
        int n = std::vsnprintf(nullptr, 0, fmt.c_str(), sizing);
        va_end(sizing);
        if (n < 0 || n == INT_MAX) {
            return -1;
        }
        auto* out = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
        if (out == nullptr) {
            return -2;
        }
        if (std::vsnprintf(out, static_cast<size_t>(n) + 1, fmt.c_str(), args) != n) {
            std::free(out);
            return -1;
        }
        *ppOut = out;
        return n;
    } catch (const std::bad_alloc&) {
        return -2;
    } catch (...) {
        return -1;
    }
}

// vswprintf cannot report the length it needs, so the output goes to a growing memory stream.
int FormatAlloc(wchar_t** ppOut, const wchar_t* pszFormat, va_list args) noexcept {
    try {
        std::wstring fmt;
        if (!Rewrite(pszFormat, true, &fmt)) {
            return -1;
        }
        Utf8Locale utf8;
        wchar_t* buffer = nullptr;
        size_t size = 0;
        FILE* stream = open_wmemstream(&buffer, &size);
        if (stream == nullptr) {
            return -2;
        }
        int n = std::vfwprintf(stream, fmt.c_str(), args);
        int closed = std::fclose(stream);
        if (n < 0 || closed != 0 || size >= static_cast<size_t>(INT_MAX) ||
            static_cast<size_t>(n) != size) {
            std::free(buffer);
            return -1;
        }
        *ppOut = buffer;
        return n;
    } catch (const std::bad_alloc&) {
        return -2;
    } catch (...) {
        return -1;
    }
}

}  // namespace detail
}  // namespace ATL

// FormatMessage over the system message table. Only the system table exists here: a message
// module is never searched, and a caller-supplied format string (FROM_STRING) is refused. The texts
// carry no inserts, so the arguments are never read.
#include <cstring>
#include <string>

#include "win32/fail.h"
#include "win32/messages.h"
#include "win32/utf8.h"
#include "win32/win32.h"

namespace {

// Allocated buffers are capped like Windows caps them (64 KB).
constexpr DWORD kMaxAllocChars = 0x8000;

// Languages with texts: English and Russian (any sublanguage). The neutral language and every
// other one get the English text.
bool check_language_is_russian(DWORD lang) {
    if (lang > 0xFFFF) {
        trv::fail_win32(ERROR_INVALID_PARAMETER);
    }
    return PRIMARYLANGID(lang) == LANG_RUSSIAN;
}

// The byte length of the UTF-8 sequence a lead byte starts (1 for a stray continuation byte).
size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0) {
        return 4;
    }
    if (lead >= 0xE0) {
        return 3;
    }
    if (lead >= 0xC0) {
        return 2;
    }
    return 1;
}

// The width mask: 0 keeps the text's own line breaks; any other value turns them into spaces, and a
// value below FORMAT_MESSAGE_MAX_WIDTH_MASK also wraps lines at that many characters.
std::string apply_width(const char* text, DWORD width) {
    std::string s = text;
    if (width == 0) {
        return s;
    }
    std::string flat;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
            flat += ' ';
            ++i;
        } else {
            flat += s[i];
        }
    }
    if (width == FORMAT_MESSAGE_MAX_WIDTH_MASK) {
        return flat;
    }
    // Widths count characters, not bytes, and a line never breaks inside a character.
    std::string out;
    size_t line_start = 0;                  // byte offset in out
    size_t line_chars = 0;                  // characters since line_start
    size_t last_space = std::string::npos;  // byte offset in out
    size_t chars_after_space = 0;           // characters after last_space
    for (size_t i = 0; i < flat.size();) {
        size_t n = utf8_length(static_cast<unsigned char>(flat[i]));
        if (n > flat.size() - i) {
            n = flat.size() - i;
        }
        size_t start = out.size();
        out.append(flat, i, n);
        i += n;
        ++line_chars;
        ++chars_after_space;
        if (n == 1 && out[start] == ' ') {
            last_space = start;
            chars_after_space = 0;
        }
        if (line_chars > width && i < flat.size()) {
            if (last_space != std::string::npos && last_space > line_start) {
                out.replace(last_space, 1, "\r\n");
                line_start = last_space + 2;
                line_chars = chars_after_space;
            } else {
                out.insert(start, "\r\n");
                line_start = start + 2;
                line_chars = 1;
            }
            last_space = std::string::npos;
            chars_after_space = line_chars;
        }
    }
    return out;
}

// Looks the text up for either character width; the result is the text in the caller's form.
template <class Ch>
std::basic_string<Ch> message_text(DWORD dwFlags, DWORD dwMessageId, DWORD dwLanguageId);

template <>
std::string message_text<char>(DWORD dwFlags, DWORD dwMessageId, DWORD dwLanguageId) {
    const char* text = trv::system_message(dwMessageId, check_language_is_russian(dwLanguageId));
    if (text == nullptr) {
        trv::fail_win32(ERROR_MR_MID_NOT_FOUND);
    }
    return apply_width(text, dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK);
}

template <>
std::wstring message_text<wchar_t>(DWORD dwFlags, DWORD dwMessageId, DWORD dwLanguageId) {
    std::string narrow = message_text<char>(dwFlags, dwMessageId, dwLanguageId);
    std::wstring wide(narrow.size(), L'\0');
    size_t n = 0;
    if (trv::utf8::decode(narrow.data(), narrow.size(), wide.data(), wide.size(), &n) !=
        trv::utf8::Status::ok) {
        trv::fail_win32(ERROR_NO_UNICODE_TRANSLATION);
    }
    wide.resize(n);
    return wide;
}

template <class Ch>
DWORD format_message(DWORD dwFlags, DWORD dwMessageId, DWORD dwLanguageId, Ch* lpBuffer,
                     DWORD nSize) {
    DWORD result = 0;
    trv::guarded([&] {
        const DWORD known = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                            FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE |
                            FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;
        if ((dwFlags & ~known) != 0 || lpBuffer == nullptr) {
            trv::fail_win32(ERROR_INVALID_PARAMETER);
        }
        std::basic_string<Ch> text = message_text<Ch>(dwFlags, dwMessageId, dwLanguageId);
        size_t chars = text.size() + 1;
        if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
            // lpBuffer is really the address of the caller's pointer; nSize is a minimum size.
            if (nSize > kMaxAllocChars) {
                trv::fail_win32(ERROR_INVALID_PARAMETER);
            }
            size_t alloc = chars > nSize ? chars : nSize;
            Ch* block = static_cast<Ch*>(LocalAlloc(LPTR, alloc * sizeof(Ch)));
            if (block == nullptr) {
                trv::fail_win32(ERROR_NOT_ENOUGH_MEMORY);
            }
            std::memcpy(block, text.c_str(), chars * sizeof(Ch));
            *reinterpret_cast<Ch**>(lpBuffer) = block;
        } else {
            if (chars > nSize) {
                trv::fail_win32(ERROR_INSUFFICIENT_BUFFER);
            }
            std::memcpy(lpBuffer, text.c_str(), chars * sizeof(Ch));
        }
        result = static_cast<DWORD>(text.size());
        return true;
    });
    return result;
}

}  // namespace

extern "C" DWORD CSP_FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                    DWORD dwLanguageId, LPSTR lpBuffer, DWORD nSize,
                                    va_list* Arguments) {
    (void)lpSource;
    (void)Arguments;
    return format_message<char>(dwFlags, dwMessageId, dwLanguageId, lpBuffer, nSize);
}

extern "C" DWORD CSP_FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId,
                                    DWORD dwLanguageId, LPWSTR lpBuffer, DWORD nSize,
                                    va_list* Arguments) {
    (void)lpSource;
    (void)Arguments;
    return format_message<wchar_t>(dwFlags, dwMessageId, dwLanguageId, lpBuffer, nSize);
}

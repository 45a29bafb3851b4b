// UTF-8 <-> UTF-32 conversion shared by the code-page functions and the support library. It never
// depends on the process locale and never reads or writes outside the given ranges.
#pragma once

#include <cstddef>

#include "base/private.h"

namespace trv {
namespace utf8 {

enum class Status { ok, invalid, too_small };

// Decodes n bytes of UTF-8 into wide characters. Counts first: *needed receives the number of wide
// characters the input makes; with dst null nothing is written. Overlong forms, surrogates, values
// above U+10FFFF and truncated sequences are invalid. Nothing is written unless the whole input is
// valid and fits in cap characters.
Status decode(const char* src, size_t n, wchar_t* dst, size_t cap, size_t* needed);

// Encodes n wide characters as UTF-8, with the same protocol as decode. Surrogates, negative values
// and values above U+10FFFF are invalid.
Status encode(const wchar_t* src, size_t n, char* dst, size_t cap, size_t* needed);

// Length of the longest prefix of the n wide characters whose encoding fits in cap bytes (for
// callers that truncate on a character boundary); the input must be valid.
size_t encoded_prefix(const wchar_t* src, size_t n, size_t cap, size_t* bytes);

// Encodes one scalar value; invalid values become U+FFFD. Returns the number of bytes (1 to 4).
size_t encode_one(char32_t c, char* out);

// True when the n bytes are valid UTF-8.
bool valid(const char* src, size_t n);

}  // namespace utf8
}  // namespace trv

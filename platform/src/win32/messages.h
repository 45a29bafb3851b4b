// The system message table behind FormatMessage: one row per code, in English and in Russian.
#pragma once

#include <cstddef>

#include "base/private.h"
#include "win32/types.h"

namespace trv {

struct SystemMessage {
    DWORD code;
    const char* text;  // ends with "\r\n", as system message texts do
};

// The whole table, for lookups and for checks that every code has one text.
const SystemMessage* system_messages(size_t* count);
// The Russian table: the same codes (a unit test keeps them in step).
const SystemMessage* system_messages_russian(size_t* count);

// The text of a code in English (or in Russian), or null. A Win32 code wrapped as an HRESULT
// (0x8007xxxx) without a row of its own gets the text of the plain code.
const char* system_message(DWORD code, bool russian = false);

}  // namespace trv

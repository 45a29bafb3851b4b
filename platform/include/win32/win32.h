// Win32 emulation of the provider runtime: per-thread last error, message texts, time conversion,
// text conversion (code pages 0 and 65001 are UTF-8) and local memory.
#pragma once

#include <cstdarg>

#include "win32/types.h"
#include "win32/winerror.h"

#define CP_ACP 0
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

extern "C" {

DWORD CSP_GetLastError(void);
void CSP_SetLastError(DWORD dwErrCode);

// Texts come from the system message table only: FROM_SYSTEM is implied, FROM_HMODULE searches
// nothing more, FROM_STRING is refused (ERROR_INVALID_PARAMETER). The texts have no inserts and end
// with "\r\n"; a Russian language id (primary language LANG_RUSSIAN) gets the Russian text (UTF-8
// in the narrow form), every other language the English one (a language id above 0xFFFF is
// refused). A width of MAX_WIDTH_MASK turns line breaks into spaces, a smaller non-zero width also
// wraps at that many characters (never inside one). nSize counts characters; the result is the
// length without the NUL, or 0 with ERROR_MR_MID_NOT_FOUND for an unknown code and
// ERROR_INSUFFICIENT_BUFFER when nSize cannot hold the text and its NUL (nothing is written then).
// With ALLOCATE_BUFFER, lpBuffer is the address of a pointer that receives a LocalAlloc block
// (nSize is then a minimum, at most 32768) that the caller frees with LocalFree.
DWORD CSP_FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                         LPSTR lpBuffer, DWORD nSize, va_list* Arguments);
DWORD CSP_FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                         LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);

// Proleptic Gregorian calendar, UTC, no time zone. FILETIME values above 0x7FFFFFFFFFFFFFFF and
// SYSTEMTIME fields out of range (day of month and leap years included) are refused with
// ERROR_INVALID_PARAMETER; wDayOfWeek is computed on output and ignored on input.
BOOL CSP_FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime);
BOOL CSP_SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime);
// -1, 0 or 1 comparing the values as unsigned 64-bit numbers; a null argument gives 0 with the last
// error ERROR_INVALID_PARAMETER.
LONG CSP_CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2);

// Code pages 0 and 65001 are UTF-8 (any other: ERROR_INVALID_PARAMETER); wide text is UTF-32. A
// length of -1 means NUL-terminated, the NUL converted and counted; an output size of 0 asks for
// the size. Invalid text (overlong forms, surrogates, values past U+10FFFF, truncated sequences)
// is refused with ERROR_NO_UNICODE_TRANSLATION whatever the flags, never replaced; a too small
// output gives ERROR_INSUFFICIENT_BUFFER. Nothing is written on failure. Flags other than
// MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS give ERROR_INVALID_FLAGS. lpDefaultChar is not used
// and *lpUsedDefaultChar, when given, becomes FALSE.
int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar);

// Fixed blocks only (LMEM_FIXED, LMEM_ZEROINIT); other flags give ERROR_INVALID_PARAMETER.
// LocalFree returns NULL on success (a null argument included); a pointer that is not a live block
// is returned unchanged with ERROR_INVALID_HANDLE. Freed blocks are wiped.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL LocalFree(HLOCAL hMem);

void GetSystemTimeAsFileTime(LPFILETIME lpSystemTimeAsFileTime);

}  // extern "C"

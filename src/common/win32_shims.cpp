// The library's own Win32-named functions: each forwards unchanged to the platform's emulation.
#include "common/win32_shims.h"

extern "C" {

// These definitions have external C linkage, unlike the inline ones in the header. The bodies must
// call the CSP_ names: an unqualified GetLastError() here would be ambiguous between the two.
DWORD GetLastError(void) { return CSP_GetLastError(); }

void SetLastError(DWORD dwErrCode) { CSP_SetLastError(dwErrCode); }

// lpBuffer passes through untouched because with FORMAT_MESSAGE_ALLOCATE_BUFFER it is really the
// address of a pointer, not a text buffer.
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPSTR lpBuffer, DWORD nSize, va_list* Arguments) {
    return CSP_FormatMessageA(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize,
                              Arguments);
}

DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
    return CSP_FormatMessageW(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize,
                              Arguments);
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    return CSP_FileTimeToSystemTime(lpFileTime, lpSystemTime);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    return CSP_SystemTimeToFileTime(lpSystemTime, lpFileTime);
}

// The sign of the result carries the order: negative when the first time is earlier, 0 when equal.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    return CSP_CompareFileTime(lpFileTime1, lpFileTime2);
}

}  // extern "C"

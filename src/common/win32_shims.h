// Win32-named functions of the library, forwarding to the platform's Win32 emulation. They have
// internal linkage: a host that defines the same names (a Win32 emulation of its own) still links
// with the library and keeps its own.
#pragma once

#include "win32/win32.h"

namespace {

inline DWORD GetLastError(void) {
    return CSP_GetLastError();
}

inline void SetLastError(DWORD dwErrCode) {
    CSP_SetLastError(dwErrCode);
}

inline DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPSTR lpBuffer, DWORD nSize, va_list* Arguments) {
    return CSP_FormatMessageA(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize,
                              Arguments);
}

inline DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPWSTR lpBuffer, DWORD nSize, va_list* Arguments) {
    return CSP_FormatMessageW(dwFlags, lpSource, dwMessageId, dwLanguageId, lpBuffer, nSize,
                              Arguments);
}

inline BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, LPSYSTEMTIME lpSystemTime) {
    return CSP_FileTimeToSystemTime(lpFileTime, lpSystemTime);
}

inline BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, LPFILETIME lpFileTime) {
    return CSP_SystemTimeToFileTime(lpSystemTime, lpFileTime);
}

inline LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) {
    return CSP_CompareFileTime(lpFileTime1, lpFileTime2);
}

}  // namespace

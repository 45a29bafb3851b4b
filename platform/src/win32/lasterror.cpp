// The last error is kept per thread, as Win32 keeps it.
#include "win32/win32.h"

namespace {
thread_local DWORD t_lastError = 0;
}

extern "C" DWORD CSP_GetLastError(void) {
    return t_lastError;
}

extern "C" void CSP_SetLastError(DWORD dwErrCode) {
    t_lastError = dwErrCode;
}

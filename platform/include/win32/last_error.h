// The one conversion between the thread's last error and HRESULTs, used by the platform and the
// system alike: a failure always reads as one, whichever way it travels.
#pragma once

#include "win32/win32.h"

namespace trv {

// Sets the last error for a failure; a code of 0 would read as success, so it becomes E_FAIL.
inline void set_failure(DWORD code) {
    CSP_SetLastError(code == 0 ? (DWORD)E_FAIL : code);
}

// The last error an HRESULT stands for: Win32 codes wrapped as 0x8007xxxx go back to their plain
// value, as Win32 functions report them; other HRESULTs are kept whole.
inline DWORD last_error_of(HRESULT hr) {
    if (hr < 0 && HRESULT_FACILITY(hr) == FACILITY_WIN32) {
        return (DWORD)HRESULT_CODE(hr);
    }
    return (DWORD)hr;
}

// The thread's last error as an HRESULT (plain Win32 codes wrapped as 0x8007xxxx); a failure that
// left no last error is E_FAIL.
inline HRESULT hresult_of_last_error() {
    DWORD err = CSP_GetLastError();
    return err == 0 ? E_FAIL : HRESULT_FROM_WIN32(err);
}

}  // namespace trv

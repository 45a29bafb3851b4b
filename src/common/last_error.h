// The thread's last error as an HRESULT, for the system's code.
#pragma once

#include "win32/last_error.h"
#include "win32/winerror.h"

namespace Trovane {

// 0 stays 0, a positive Win32 code becomes 0x8007xxxx, an HRESULT stays as it is. Where a failed
// call must never read as success, use the platform's trv::hresult_of_last_error(), which gives
// E_FAIL for a last error of 0.
inline HRESULT LastErrorAsHresult() {
    return HRESULT_FROM_WIN32(CSP_GetLastError());
}

}  // namespace Trovane

// Exception barrier of every exported platform function: nothing escapes, and every failure leaves
// a non-zero last error (callers treat a failure with last error 0 as success).
#pragma once

#include "base/private.h"

#include <new>
#include <type_traits>

#include "atl/atlexcept.h"
#include "win32/win32.h"

namespace trv {

// Sets the last error for a failure; a code of 0 would read as success, so it becomes E_FAIL.
inline void set_failure(DWORD code) { CSP_SetLastError(code == 0 ? (DWORD)E_FAIL : code); }

// The last error an exception stands for: Win32 codes wrapped as 0x8007xxxx go back to their plain
// value, as Win32 functions report them; other HRESULTs are kept whole.
inline DWORD last_error_of(HRESULT hr) {
    if (hr < 0 && HRESULT_FACILITY(hr) == FACILITY_WIN32) {
        return (DWORD)HRESULT_CODE(hr);
    }
    return (DWORD)hr;
}

// Runs f; f signals failure by throwing ATL::CAtlException (or by returning FALSE after setting
// the last error). Returns TRUE on success, FALSE with a non-zero last error otherwise.
template <class F>
BOOL guarded(F&& f) noexcept {
    try {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            return TRUE;
        } else {
            if (f()) {
                return TRUE;
            }
            if (CSP_GetLastError() == 0) {
                set_failure(E_FAIL);
            }
            return FALSE;
        }
    } catch (const ATL::CAtlException& e) {
        set_failure(last_error_of(e.m_hr));
    } catch (const std::bad_alloc&) {
        set_failure(ERROR_NOT_ENOUGH_MEMORY);
    } catch (...) {
        set_failure((DWORD)E_UNEXPECTED);
    }
    return FALSE;
}

[[noreturn]] inline void fail(HRESULT hr) { throw ATL::CAtlException(hr); }

}  // namespace trv

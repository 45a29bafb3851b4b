// Exception barrier of every exported platform function: nothing escapes, and every failure leaves
// a non-zero last error (callers treat a failure with last error 0 as success).
#pragma once

#include <new>
#include <type_traits>

#include "atl/atlexcept.h"
#include "base/private.h"
#include "win32/last_error.h"
#include "win32/win32.h"

namespace trv {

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

[[noreturn]] inline void fail(HRESULT hr) {
    throw ATL::CAtlException(hr);
}

}  // namespace trv

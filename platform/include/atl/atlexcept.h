// The class library's one exception type: it carries an HRESULT.
#pragma once

#include "win32/last_error.h"
#include "win32/win32.h"

namespace ATL {

class CAtlException {
public:
    CAtlException() noexcept : m_hr(E_FAIL) {}
    CAtlException(HRESULT hr) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }

    HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT hr) {
    throw CAtlException(hr);
}

// Raises the thread's last error as an HRESULT; a failure that left no last error is E_FAIL.
[[noreturn]] inline void AtlThrowLastWin32() {
    AtlThrow(trv::hresult_of_last_error());
}

}  // namespace ATL

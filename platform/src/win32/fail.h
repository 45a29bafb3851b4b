// Raising a plain Win32 code through the exception barrier: guarded() turns the wrapped code back
// into the plain value, as Win32 functions report it.
#pragma once

#include "base/guarded.h"
#include "base/private.h"

namespace trv {

[[noreturn]] inline void fail_win32(DWORD code) {
    fail(HRESULT_FROM_WIN32(code));
}

}  // namespace trv

// What every fuzz target over the platform checks: a failed call leaves a non-zero last error.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "atl/atlexcept.h"
#include "capi/wincrypt.h"

namespace fuzz {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

inline void check_failure(const char* what) {
    if (CSP_GetLastError() == 0) {
        std::fprintf(stderr, "%s failed with last error 0\n", what);
        std::abort();
    }
}

// Reports a broken invariant and stops the run.
[[noreturn]] inline void failure(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// True when f returns, false when it raises the library's exception.
template <class F>
bool runs(F f) {
    try {
        f();
        return true;
    } catch (const ATL::CAtlException&) {
        return false;
    }
}

}  // namespace fuzz

// A host with Win32-named functions of its own (GetLastError, SetLastError) links with both
// libraries, keeps its own functions, and the library's error texts still work.
#include <cstdio>

#include "trovane_common.h"

namespace {
DWORD g_hostError = 42;
}

extern "C" DWORD GetLastError(void) {
    return g_hostError;
}
extern "C" void SetLastError(DWORD code) {
    g_hostError = code;
}

int main() {
    // GetErrorMessage reaches the library's FormatMessageW, and with it every Win32 name it has.
    ATL::CStringW text = GetErrorMessage((int)NTE_BAD_SIGNATURE, 0x0409);
    if (text.GetLength() == 0) {
        std::fprintf(stderr, "no error text\n");
        return 1;
    }
    CSP_SetLastError(7);
    if (GetLastError() != 42) {
        std::fprintf(stderr, "the host's GetLastError was replaced\n");
        return 1;
    }
    std::printf("host Win32 names kept\n");
    return 0;
}

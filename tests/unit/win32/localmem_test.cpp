/*
 * Checks LocalAlloc and LocalFree, where LocalFree returns null on success and hands the pointer
 * back when it refuses it.
 */
#include <gtest/gtest.h>

#include "win32/win32.h"

namespace {

TEST(LocalAlloc, ZeroInitAndFree) {
    auto* p = static_cast<unsigned char*>(LocalAlloc(LPTR, 64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(p[i], 0);
    }
    EXPECT_EQ(LocalFree(p), nullptr);

    void* z = LocalAlloc(LMEM_FIXED, 0);
    EXPECT_NE(z, nullptr);
    EXPECT_EQ(LocalFree(z), nullptr);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(LocalAlloc, RefusesWhatItCannotDo) {
    CSP_SetLastError(0);
    EXPECT_EQ(LocalAlloc(0x0002 /* LMEM_MOVEABLE */, 16), nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // Half the address range is more than can be granted, so the request must fail with an error,
    // not an exception.
    EXPECT_EQ(LocalAlloc(LMEM_FIXED, (SIZE_T)-1 / 2), nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_NOT_ENOUGH_MEMORY);
}

TEST(LocalFree, ForeignAndDoubleFreesAreErrors) {
    int local = 0;
    CSP_SetLastError(0);
    EXPECT_EQ(LocalFree(&local), &local);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

    void* p = LocalAlloc(LMEM_FIXED, 8);
    ASSERT_EQ(LocalFree(p), nullptr);
    CSP_SetLastError(0);
    // p is passed as a bare address here; its block is gone, and LocalFree must recognise that
    // instead of releasing it twice.
    EXPECT_EQ(LocalFree(p), p);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

}  // namespace

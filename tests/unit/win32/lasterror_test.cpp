/*
 * Checks the last error as a per-thread value, its conversion to and from HRESULT, and
 * trv::guarded, which turns exceptions and false results into FALSE with a last error. The common
 * rule is that a failure must not leave 0 behind, since callers would read that as success.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/guarded.h"
#include "win32/last_error.h"
#include "win32/win32.h"

TEST(LastError, IsPerThread) {
    CSP_SetLastError(ERROR_INVALID_PARAMETER);
    // Starts at 1 so that the 0 expected below must have come from the new thread, whose last
    // error is untouched.
    DWORD seen = 1;
    std::thread([&] { seen = CSP_GetLastError(); }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// The one pair of conversions both libraries use: an HRESULT becomes a last error and comes back
// as the same HRESULT, Win32 codes unwrapped on the way; no failure ever reads as success.
TEST(LastError, HresultPairRoundTrips) {
    // S_OK passed as a failure becomes E_FAIL, so back differs from hr in that row.
    // ERROR_MORE_DATA is stored as plain 234 and wrapped again on the way back.
    struct Case {
        HRESULT hr;
        DWORD lastError;
        HRESULT back;
    } cases[] = {
        {NTE_BAD_SIGNATURE, (DWORD)NTE_BAD_SIGNATURE, NTE_BAD_SIGNATURE},
        {HRESULT_FROM_WIN32(ERROR_MORE_DATA), ERROR_MORE_DATA, HRESULT_FROM_WIN32(ERROR_MORE_DATA)},
        {S_OK, (DWORD)E_FAIL, E_FAIL},
    };
    for (const Case& c : cases) {
        trv::set_failure(trv::last_error_of(c.hr));
        EXPECT_EQ(CSP_GetLastError(), c.lastError) << std::hex << c.hr;
        EXPECT_EQ(trv::hresult_of_last_error(), c.back) << std::hex << c.hr;
    }
    CSP_SetLastError(0);
    EXPECT_EQ(trv::hresult_of_last_error(), E_FAIL);
}

TEST(Guarded, EveryFailureLeavesANonZeroLastError) {
    struct Case {
        const char* name;
        // std::function gives the rows one type, although some guarded bodies return nothing and
        // others a bool.
        std::function<BOOL()> body;
        DWORD expected;
    } cases[] = {
        {"hresult", [] { return trv::guarded([] { trv::fail(NTE_BAD_KEY); }); },
         (DWORD)NTE_BAD_KEY},
        {"win32 code unwrapped",
         [] { return trv::guarded([] { trv::fail(HRESULT_FROM_WIN32(ERROR_MORE_DATA)); }); },
         (DWORD)ERROR_MORE_DATA},
        {"S_OK thrown", [] { return trv::guarded([] { trv::fail(S_OK); }); }, (DWORD)E_FAIL},
        {"FALSE without error", [] { return trv::guarded([] { return false; }); }, (DWORD)E_FAIL},
        {"bad_alloc", [] { return trv::guarded([]() -> bool { throw std::bad_alloc(); }); },
         (DWORD)ERROR_NOT_ENOUGH_MEMORY},
        {"other exception", [] { return trv::guarded([]() -> bool { throw 42; }); },
         (DWORD)E_UNEXPECTED},
    };
    for (const auto& c : cases) {
        CSP_SetLastError(0);
        EXPECT_FALSE(c.body()) << c.name;
        EXPECT_EQ(CSP_GetLastError(), c.expected) << c.name;
    }
    CSP_SetLastError(0);
    // Success needs no last error, so the 0 set before must still be there.
    EXPECT_TRUE(trv::guarded([] { return true; }));
    EXPECT_EQ(CSP_GetLastError(), 0u);
}

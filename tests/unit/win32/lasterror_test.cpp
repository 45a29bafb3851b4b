#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/guarded.h"
#include "win32/win32.h"

TEST(LastError, IsPerThread) {
    CSP_SetLastError(ERROR_INVALID_PARAMETER);
    DWORD seen = 1;
    std::thread([&] { seen = CSP_GetLastError(); }).join();
    EXPECT_EQ(seen, 0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Guarded, EveryFailureLeavesANonZeroLastError) {
    struct Case {
        const char* name;
        std::function<BOOL()> body;
        DWORD expected;
    } cases[] = {
        {"hresult", [] { return trv::guarded([] { trv::fail(NTE_BAD_KEY); }); }, (DWORD)NTE_BAD_KEY},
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
    EXPECT_TRUE(trv::guarded([] { return true; }));
    EXPECT_EQ(CSP_GetLastError(), 0u);
}

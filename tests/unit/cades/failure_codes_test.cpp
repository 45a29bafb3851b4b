// What the signing code makes of failures: a raise or a failed platform call with no error code
// is still a failure (E_FAIL), and a hash that cannot be computed is an error, never an empty
// messageDigest.
#include "cades/cades_utils.h"
#include "msg_util.h"

using namespace msg_test;

namespace {

TEST(CadesFailureCodes, NoErrorCodeIsStillAFailure) {
    struct Case {
        const char* name;
        DWORD lastError;  // the thread's last error when the body fails
        HRESULT raised;   // 1: the body raises the last error; otherwise this code
        DWORD expected;
    };
    const Case cases[] = {
        {"raise of code 0", 0, 0, (DWORD)E_FAIL},
        {"failed call, last error 0", 0, 1, (DWORD)E_FAIL},
        {"failed call, last error 5", 5, 1, (DWORD)HRESULT_FROM_WIN32(5)},
        {"raise of NTE_BAD_HASH", 0, NTE_BAD_HASH, (DWORD)NTE_BAD_HASH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSP_SetLastError(c.lastError);
        BOOL res = Trovane::Frame::Run(ades_db_ctx, "test", FALSE, [&]() -> BOOL {
            if (c.raised == 1) {
                ATL::AtlThrowLastWin32();
            }
            ATL::AtlThrow(c.raised);
        });
        EXPECT_FALSE(res);
        EXPECT_EQ(CSP_GetLastError(), c.expected);
    }
    // Any other exception is E_UNEXPECTED.
    EXPECT_EQ(Trovane::Frame::Run(ades_db_ctx, "test", (HCRYPTMSG) nullptr,
                                  []() -> HCRYPTMSG { throw 1; }),
              nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_UNEXPECTED);
}

TEST(CadesFailureCodes, HashWithoutProviderIsAnError) {
    const Trovane::CBlob data(reinterpret_cast<const unsigned char*>("abc"), 3);
    // SHA-256 works; an algorithm no provider has raises instead of giving an empty hash.
    EXPECT_EQ(CadesUtils::CalculateHashBlob(data, CALG_SHA_256).cbData(), 32u);
    for (unsigned int algId : {0u, 0x8FFFu, (unsigned)CALG_RSA_SIGN}) {
        SCOPED_TRACE(algId);
        HRESULT hr = S_OK;
        try {
            ATL::CStringA hash = CadesUtils::CalculateHash(data, algId);
            ADD_FAILURE() << "a hash of " << hash.GetLength() << " bytes";
        } catch (const ATL::CAtlException& e) {
            hr = e.m_hr;
        }
        EXPECT_TRUE(FAILED(hr));
        try {
            Trovane::CBlob hash = CadesUtils::CalculateHashBlob(data, algId);
            ADD_FAILURE() << "a hash of " << hash.cbData() << " bytes";
        } catch (const ATL::CAtlException& e) {
            EXPECT_TRUE(FAILED(e.m_hr));
        }
    }
}

}  // namespace

// Every XadesVerify of this program reads a document as a stream where that is exact and then
// verifies it once more read whole: the verdict returned (what each test checks) is the stream's,
// and it must be the tree's in everything a caller sees. A verification that differed fails the
// program at its end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "xades/verify/verify_streamed.h"

namespace {

class CComparedReading : public ::testing::Environment {
public:
    void SetUp() override {
        SetXadesVerifyReading(XadesVerifyReading::kCompared);
        m_start = GetXadesVerifyReadingCounts();
    }
    void TearDown() override {
        XadesVerifyReadingCounts end = GetXadesVerifyReadingCounts();
        SetXadesVerifyReading(XadesVerifyReading::kStreamWhereExact);
        EXPECT_EQ(end.differed, m_start.differed)
            << "verifications read as a stream whose verdict the whole tree did not repeat";
        if (std::getenv("TRV_XADES_READING_COUNTS") != nullptr) {
            std::printf("XadesVerify read as a stream: %lu\n", end.streamed - m_start.streamed);
        }
    }

private:
    XadesVerifyReadingCounts m_start{};
};

const ::testing::Environment* const g_compared =
    ::testing::AddGlobalTestEnvironment(new CComparedReading);

}  // namespace

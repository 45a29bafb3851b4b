// The OCSP policy read once per process (the default mode): later changes are not seen.
#include <gtest/gtest.h>

#include "ocsp/ocsp_client.h"
#include "support/support.h"
#include "trovane_ocsp.h"

using namespace Trovane::PKI::OCSP::Client;

namespace {

const char kUseNonce[] = "\\config\\cades\\ocsppolicy\\UseNonceByDefault";

}  // namespace

TEST(OcspSharedPolicy, ReadOnceForTheProcess) {
    EXPECT_FALSE(IsLegacyPolicyReading());
    CRequest first;
    EXPECT_TRUE(first.get_UseNonce());
    ASSERT_EQ(support_registry_set_bool(kUseNonce, 0), 0);
    CRequest second;
    EXPECT_TRUE(second.get_UseNonce());
    // Copies take the shared policy again, with its defaults.
    CRequest copy(second);
    EXPECT_TRUE(copy.get_UseNonce());
    support_registry_delete_value(kUseNonce);
}

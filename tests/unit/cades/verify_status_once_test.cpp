// CAdES-BES verification with the local responders answering: each certificate's status is
// fetched once in a call, though the delegated responder's own chain passes through the
// intermediate the signer's chain checks too; the verdicts stay what they were, a revoked signer
// still found revoked.
#include "cades_verify_util.h"
#include "support/work.h"

using namespace msg_test;
using namespace cades_verify_test;

namespace {

TEST_F(CadesVerify, EachStatusFetchedOnceWithRespondersAnswering) {
    // Counted in this process: the peers also serve other runs of these tests side by side.
    capi_test::add_to_store(L"Root", "root-esc");
    capi_test::add_to_store(L"CA", "inter-esc");
    Bytes msg = SignOpenssl("signer-esc", "sha256", true, false);
    const uint64_t before = trv::work::Read(trv::work::Event::kOcspRequestsEncoded);
    Verdict v = VerifyAttached(msg, CADES_BES);
    const uint64_t requests = trv::work::Read(trv::work::Event::kOcspRequestsEncoded) - before;
    ASSERT_TRUE(v.ok) << std::hex << v.error;
    EXPECT_EQ(v.info->dwStatus, 0u);
    // The signer's status at its CA's responder, the intermediate's at the root: once each.
    EXPECT_EQ(requests, 2u);

    // A revoked signer is still found revoked.
    Verdict r = VerifyAttached(SignOpenssl("revoked-rsa", "sha256", true, false), CADES_BES);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, CERT_E_REVOKED) << std::hex << r.error;
}

// The signer's chain and the time-stamp authority's pass through the same intermediate: one
// call asks about it once. Counted in this process (the peers may serve other tests' requests
// about the same certificates meanwhile).
TEST_F(CadesVerify, ChainsOfOneCallShareWhatWasFetched) {
    Bytes t = Enhance(SignOpenssl("signer-rsa", "sha256", true, false), CADES_T, "tsa-rsa");
    const uint64_t before = trv::work::Read(trv::work::Event::kOcspRequestsEncoded);
    Verdict v = VerifyAttached(t, CADES_T);
    const uint64_t requests = trv::work::Read(trv::work::Event::kOcspRequestsEncoded) - before;
    ASSERT_TRUE(v.ok) << std::hex << v.error;
    EXPECT_EQ(v.info->dwStatus, 0u);
    // The signer's, the authority's and the intermediate's status.
    EXPECT_EQ(requests, 3u);
}

}  // namespace

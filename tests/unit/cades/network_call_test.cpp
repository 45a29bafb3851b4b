// One verification's network as one call: responders that take the connection and never answer
// cost a CAdES-BES verification one configured time-out in all, each asked at most once, and the
// network trace names each one with the cause.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capi_cert_util.h"
#include "loopback_peer.h"
#include "net_test_util.h"
#include "reissued_rsa.h"
#include "test_home.h"
#include "trovane_cades.h"

namespace {

const long kTimeoutMs = 2000;

std::string net_trace() {
    net_test::Bytes b = net_test::read_file(trv_test::home() + "/net-trace.log");
    return std::string(b.begin(), b.end());
}

// The message carries the CRLs that answer for both certificates, so the verdict stays valid;
// on the way, the signer's and the intermediate's responders and distribution points are asked.
TEST(NetworkCall, SilentRespondersCostACadesVerificationOneTimeOutInAll) {
    trv_test::LoopbackPeer::Answer silent;
    silent.silent = true;
    trv_test::LoopbackPeer ocsp({silent});
    trv_test::LoopbackPeer crl({silent});
    net_test::ScopedLong timeout("\\config\\net\\TimeoutMs", kTimeoutMs);
    // No back-off between calls: only the call itself keeps an origin from being asked again.
    net_test::ScopedLong backoff("\\config\\net\\OfflineBackoffMs", 0);
    net_test::ScopedLong traceLevel("\\config\\trace\\net\\Level", 0x7F);
    ASSERT_EQ(support_registry_set_string("\\config\\trace\\net\\File", "net-trace.log"), 0);
    trv_test::ReissuedRsa certs;
    ASSERT_NO_FATAL_FAILURE(trv_test::reissue_rsa(ocsp.url(""), crl.url(""), certs));
    capi_test::add_to_store(L"Root", "root-rsa");
    const net_test::Bytes message = trv_test::bes_with_crls(certs, "signed content");
    ASSERT_FALSE(message.empty());

    CRYPT_VERIFY_MESSAGE_PARA vp{sizeof vp, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, nullptr,
                                 nullptr};
    CADES_VERIFICATION_PARA cvp{};
    cvp.dwSize = sizeof cvp;
    cvp.dwCadesType = CADES_BES;
    CADES_VERIFY_MESSAGE_PARA para{sizeof para, &vp, &cvp};
    PCRYPT_DATA_BLOB content = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const BOOL ok = CadesVerifyMessage(&para, 0, message.data(), static_cast<DWORD>(message.size()),
                                       &content, nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    const DWORD error = ok ? 0 : CSP_GetLastError();
    CadesFreeBlob(content);
    // The listener's thread takes a connection within 50 ms of its arrival.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    support_registry_delete_value("\\config\\trace\\net\\File");

    EXPECT_TRUE(ok) << std::hex << error;
    EXPECT_GE(ocsp.accepted(), 1u) << "the responders were never asked";
    EXPECT_LE(ocsp.accepted(), 1u);
    EXPECT_LE(crl.accepted(), 1u);
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
              kTimeoutMs * 3 / 2);
    const std::string trace = net_trace();
    EXPECT_NE(trace.find(ocsp.url("/ocsp/")), std::string::npos) << trace;
    EXPECT_NE(trace.find("(time-out)"), std::string::npos) << trace;
}

}  // namespace

// One verification's network as one call: responders that take the connection and never answer
// cost a XAdES-BES verification one configured time-out in all, each asked at most once, with the
// verdict it had (the status cannot be checked) and a network trace that names each address and
// the cause; with the network turned off in the configuration nothing is asked and libcurl is
// never loaded.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "capi_cert_util.h"
#include "loopback_peer.h"
#include "net_test_util.h"
#include "reissued_rsa.h"
#include "test_home.h"
#include "xades_test_util.h"

namespace {

const long kTimeoutMs = 2000;

std::string net_trace() {
    net_test::Bytes b = net_test::read_file(trv_test::home() + "/net-trace.log");
    return std::string(b.begin(), b.end());
}

// Two listeners that take connections and never answer, one for the responders and one for the
// distribution points; both certificates of the reissued RSA chain name them.
struct SilentChain {
    trv_test::LoopbackPeer ocsp{{silent()}};
    trv_test::LoopbackPeer crl{{silent()}};
    trv_test::ReissuedRsa certs;

    static trv_test::LoopbackPeer::Answer silent() {
        trv_test::LoopbackPeer::Answer a;
        a.silent = true;
        return a;
    }
    size_t connections() const { return ocsp.accepted() + crl.accepted(); }
};

// An enveloped XAdES-BES by the reissued signer; the verifier has the root in its "Root" store
// and the intermediate in its "CA" store (the signature carries the signer's certificate only).
std::string xades_bes(const SilentChain& chain) {
    const capi_test::KeyCase key{"signer-rsa", PROV_RSA_AES,
                                 L"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                 CALG_SHA_256};
    capi_test::import_key(key);
    capi_test::link_key(chain.certs.signer.get(), key);
    capi_test::add_to_store(L"Root", "root-rsa");
    HCERTSTORE ca =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA");
    EXPECT_TRUE(CertAddCertificateContextToStore(ca, chain.certs.inter.get(),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(ca, 0);
    XADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType = XML_XADES_SIGNATURE_TYPE_ENVELOPED | XADES_BES;
    para.pSignerCert = chain.certs.signer.get();
    para.szDigestMethod = XadesMethods::kDigestSha256;
    para.szSignatureMethod = XadesMethods::kSignatureRsaSha256;
    XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
    const std::string doc = "<Root><Data>payload</Data></Root>";
    PCRYPT_DATA_BLOB out = nullptr;
    EXPECT_TRUE(XadesSign(&message, nullptr, FALSE, reinterpret_cast<const BYTE*>(doc.data()),
                          static_cast<DWORD>(doc.size()), &out))
        << std::hex << CSP_GetLastError();
    if (out == nullptr) {
        return std::string();
    }
    const std::string text(reinterpret_cast<char*>(out->pbData), out->cbData);
    XadesFreeBlob(out);
    return text;
}

TEST(NetworkCall, SilentRespondersCostAXadesVerificationOneTimeOutInAll) {
    SilentChain chain;
    net_test::ScopedLong timeout("\\config\\net\\TimeoutMs", kTimeoutMs);
    // No back-off between calls: only the call itself keeps an origin from being asked again.
    net_test::ScopedLong backoff("\\config\\net\\OfflineBackoffMs", 0);
    ASSERT_NO_FATAL_FAILURE(
        trv_test::reissue_rsa(chain.ocsp.url(""), chain.crl.url(""), chain.certs));
    const std::string signed_ = xades_bes(chain);
    ASSERT_FALSE(signed_.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t ocspBefore = chain.ocsp.accepted(), crlBefore = chain.crl.accepted();

    net_test::ScopedLong traceLevel("\\config\\trace\\net\\Level", 0x7F);
    ASSERT_EQ(support_registry_set_string("\\config\\trace\\net\\File", "net-trace.log"), 0);
    const auto start = std::chrono::steady_clock::now();
    const xades_test::Outcome o = xades_test::verify_document(signed_);
    const auto took = std::chrono::steady_clock::now() - start;
    // The listener's thread takes a connection within 50 ms of its arrival.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    support_registry_delete_value("\\config\\trace\\net\\File");

    // Neither the responder nor a CRL answers: the status cannot be checked, as before.
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, static_cast<DWORD>(CERT_E_REVOCATION_FAILURE)) << std::hex << o.error;
    EXPECT_GE(chain.ocsp.accepted() - ocspBefore, 1u) << "the responders were never asked";
    EXPECT_LE(chain.ocsp.accepted() - ocspBefore, 1u);
    EXPECT_LE(chain.crl.accepted() - crlBefore, 1u);
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
              kTimeoutMs * 3 / 2);
    const std::string trace = net_trace();
    EXPECT_NE(trace.find(chain.ocsp.url("/ocsp/")), std::string::npos) << trace;
    EXPECT_NE(trace.find("(time-out)"), std::string::npos) << trace;
}

// With "\config\net\Offline" the verifications take what the message and the stores carry: the
// verdicts of a network that refuses, no connection made, libcurl never loaded.
TEST(NetworkCall, OfflineVerificationsAskNoOneAndNeverLoadLibcurl) {
    SilentChain chain;
    ASSERT_NO_FATAL_FAILURE(
        trv_test::reissue_rsa(chain.ocsp.url(""), chain.crl.url(""), chain.certs));
    // Signed with the network off as well: nothing in this test is let through to a listener.
    net_test::ScopedLong offline("\\config\\net\\Offline", 1);
    const std::string signed_ = xades_bes(chain);
    ASSERT_FALSE(signed_.empty());
    const net_test::Bytes message = trv_test::bes_with_crls(chain.certs, "signed content");
    ASSERT_FALSE(message.empty());
    const std::string cadesFile = trv_test::home() + "/offline.p7s";
    const std::string xadesFile = trv_test::home() + "/offline.xml";
    std::ofstream(cadesFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(message.data()), message.size());
    std::ofstream(xadesFile, std::ios::binary) << signed_;

    const std::string cmd =
        std::string("'") + TRV_OFFLINE_VERIFY + "' '" + cadesFile + "' '" + xadesFile + "'";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[256];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
        out.append(buf, n);
    }
    EXPECT_EQ(pclose(p), 0) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    EXPECT_EQ(out, "cades 1 0\nxades 0 800b010e\nlibcurl 0\n");
    EXPECT_EQ(chain.connections(), 0u);
}

}  // namespace

// Revocation through the chain: the verdicts of the revocation provider land in the elements'
// trust bits and revocation information.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "chain_util.h"
#include "loopback_peer.h"
#include "net_test_util.h"

using namespace chain_test;
using trv_test::LoopbackPeer;

namespace {

struct CrlCase {
    const char* name;
    const char* end;
    FILETIME time;
    DWORD errors;
    bool entry;
};

const int kManyUrls = 40;

FILETIME now() {
    FILETIME t{};
    GetSystemTimeAsFileTime(&t);
    return t;
}

std::string in_home(const std::string& name) {
    return trv_test::home() + "/" + name;
}

// A certificate issued by the CA of the given PEM files (in the test PKI, or absolute paths)
// that names kManyUrls CRL distribution points and as many OCSP responders, all on the peer:
// each URL its own, or one URL of each kind over and over.
Cert naming_many_urls(const LoopbackPeer& peer, bool distinct, const std::string& ca,
                      const std::string& ca_key, const std::string& tag) {
    std::string crl = "crlDistributionPoints = ";
    std::string ocsp = "authorityInfoAccess = ";
    for (int i = 0; i < kManyUrls; ++i) {
        const std::string n = distinct ? std::to_string(i) : "0";
        crl += (i ? ", URI:" : "URI:") + peer.url("/crl/" + n + ".crl");
        ocsp += (i ? ", OCSP;URI:" : "OCSP;URI:") + peer.url("/ocsp/" + n);
    }
    const std::string out = in_home(tag);
    std::ofstream(out + ".ext") << crl << "\n" << ocsp << "\n";
    EXPECT_TRUE(net_test::openssl("req -new -newkey rsa:2048 -nodes -keyout '" + out +
                                  ".key' -subj /CN=" + tag + " -out '" + out + ".csr'"));
    EXPECT_TRUE(net_test::openssl("x509 -req -in '" + out + ".csr' -CA '" + ca + "' -CAkey '" +
                                  ca_key + "' -set_serial 0x5108 -days 30 -extfile '" + out +
                                  ".ext' -outform DER -out '" + out + ".der'"));
    return cert_of(net_test::read_file(out + ".der"));
}

// An intermediate that takes the name of inter-rsa and claims root-rsa as issuer, signed by a
// key of its own under root-rsa's name: its link to the root fails the signature check. Gives the
// PEM files of the certificate and of its key.
std::pair<std::string, std::string> forged_intermediate() {
    const std::string fake = in_home("fake-root");
    const std::string inter = in_home("forged-inter");
    std::ofstream(fake + ".ext") << "basicConstraints = critical, CA:true\n"
                                 << "keyUsage = critical, keyCertSign, cRLSign\n";
    const std::string key = "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '";
    EXPECT_TRUE(net_test::openssl(key + fake + ".key'"));
    EXPECT_TRUE(net_test::openssl(key + inter + ".key'"));
    EXPECT_TRUE(net_test::openssl("x509 -x509toreq -in root-rsa.pem -key '" + fake +
                                  ".key' -out '" + fake + ".csr'"));
    EXPECT_TRUE(net_test::openssl("x509 -req -in '" + fake + ".csr' -key '" + fake +
                                  ".key' -days 30 -extfile '" + fake + ".ext' -out '" + fake +
                                  ".pem'"));
    EXPECT_TRUE(net_test::openssl("x509 -x509toreq -in inter-rsa.pem -key '" + inter +
                                  ".key' -out '" + inter + ".csr'"));
    EXPECT_TRUE(net_test::openssl("x509 -req -in '" + inter + ".csr' -CA '" + fake +
                                  ".pem' -CAkey '" + fake +
                                  ".key' -set_serial 0x5109 -days 30 -extfile '" + fake +
                                  ".ext' -outform DER -out '" + inter + ".der'"));
    EXPECT_TRUE(
        net_test::openssl("x509 -inform DER -in '" + inter + ".der' -out '" + inter + ".pem'"));
    return {inter + ".pem", inter + ".key"};
}

}  // namespace

// The intermediate's CRL in the extra store: revoked-rsa is revoked on 2025-06-01, so a chain
// asked for before that date is good and one asked for after it is revoked; the element names
// the CRL it was judged by.
TEST(ChainRevocation, ByCrlAtTheTimeAskedFor) {
    const CrlCase cases[] = {
        {"good", "signer-rsa", day(2026, 1, 1), 0, false},
        {"revoked later", "revoked-rsa", day(2025, 3, 1), 0, false},
        {"revoked", "revoked-rsa", day(2026, 1, 1), CERT_TRUST_IS_REVOKED, true},
    };
    Store roots = pki_store({"root-rsa"});
    Engine engine = exclusive_engine(roots.get());
    for (const CrlCase& c : cases) {
        SCOPED_TRACE(c.name);
        Store extra = pki_store({"inter-rsa"});
        capi_test::Crl crl = capi_test::crl("inter-rsa");
        ASSERT_TRUE(
            CertAddCRLContextToStore(extra.get(), crl.get(), CERT_STORE_ADD_ALWAYS, nullptr));
        Cert end = capi_test::cert(c.end);
        Chain chain =
            build(engine.get(), end.get(), c.time, extra.get(),
                  CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY);
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, c.errors)
            << std::hex << chain->TrustStatus.dwErrorStatus;
        const CERT_REVOCATION_INFO* info = element(chain.get(), 0).pRevocationInfo;
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->dwRevocationResult, c.errors != 0 ? DWORD(CRYPT_E_REVOKED) : 0u);
        ASSERT_NE(info->pCrlInfo, nullptr);
        ASSERT_NE(info->pCrlInfo->pBaseCrlContext, nullptr);
        EXPECT_EQ(info->pCrlInfo->pBaseCrlContext->cbCrlEncoded, crl->cbCrlEncoded);
        EXPECT_EQ(info->pCrlInfo->pCrlEntry != nullptr, c.entry);
        if (c.errors != 0) {
            EXPECT_EQ(base_policy(chain.get()), DWORD(CRYPT_E_REVOKED));
        }
    }
}

// No CRL at hand: the certificate's own pointers (its CRL distribution point or OCSP responder,
// both local peers) decide.
TEST(ChainRevocation, ByTheCertificatesPointers) {
    Store roots = pki_store({"root-gost"});
    Store inter = pki_store({"inter-gost"});
    Engine engine = exclusive_engine(roots.get(), inter.get());
    Cert revoked = capi_test::cert("revoked-gost");
    Chain chain = build(engine.get(), revoked.get(), day(2026, 1, 1), nullptr,
                        CERT_CHAIN_REVOCATION_CHECK_END_CERT);
    ASSERT_NE(chain, nullptr);
    EXPECT_NE(element(chain.get(), 0).TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED, 0u);
    Cert good = capi_test::cert("signer-gost2012-256");
    Chain fine = build(engine.get(), good.get(), day(2026, 1, 1), nullptr,
                       CERT_CHAIN_REVOCATION_CHECK_END_CERT);
    EXPECT_EQ(fine->TrustStatus.dwErrorStatus, 0u);
}

// A certificate naming forty responders and forty distribution points on a peer that reads each
// request and never answers, in a chain to a trusted root: the first request spends the call's one
// time-out ("\config\net\TimeoutMs") and the rest are judged by the stores and the URL cache,
// so the call ends offline after one request, not after eighty time-outs. The stalled peer is
// backed off as a refusing one would be: a second chain does not ask it again (with the back-off
// off it does, once). Counted at the peer, not timed.
TEST(ChainRevocation, ManyStallingUrlsCostOneTimeOut) {
    net_test::ScopedLong timeout("\\config\\net\\TimeoutMs", 300);
    struct Case {
        const char* name;
        long backoff;  // "\config\net\OfflineBackoffMs"; -1: the default
        size_t reached;
    };
    const Case cases[] = {{"back-off off", 0, 2}, {"default back-off", -1, 1}};
    Store roots = pki_store({"root-rsa"});
    Engine engine = exclusive_engine(roots.get());
    Store extra = pki_store({"inter-rsa"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<net_test::ScopedLong> backoff;
        if (c.backoff >= 0) {
            backoff.reset(new net_test::ScopedLong("\\config\\net\\OfflineBackoffMs", c.backoff));
        }
        LoopbackPeer stalling({LoopbackPeer::Answer{200, "", "", true}});
        Cert end = naming_many_urls(stalling, true, "inter-rsa.pem", "inter-rsa.key.pem", "stall");
        ASSERT_NE(end, nullptr);
        for (int i = 0; i < 2; ++i) {
            Chain chain = build(engine.get(), end.get(), now(), extra.get(),
                                CERT_CHAIN_REVOCATION_CHECK_END_CERT);
            ASSERT_NE(chain, nullptr);
            const CERT_CHAIN_ELEMENT& e = element(chain.get(), 0);
            EXPECT_EQ(e.TrustStatus.dwErrorStatus, DWORD(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                                         CERT_TRUST_IS_OFFLINE_REVOCATION))
                << std::hex << e.TrustStatus.dwErrorStatus;
            ASSERT_NE(e.pRevocationInfo, nullptr);
            EXPECT_EQ(e.pRevocationInfo->dwRevocationResult, DWORD(CRYPT_E_REVOCATION_OFFLINE));
            EXPECT_EQ(base_policy(chain.get()), DWORD(CRYPT_E_REVOCATION_OFFLINE));
        }
        EXPECT_EQ(stalling.requests().size(), c.reached);
    }
}

// Of one certificate at most four distinct URLs of each kind are asked (the peer answers each at
// once with 404): forty of each give four responders and four distribution points, one URL named
// forty times is asked once.
TEST(ChainRevocation, AsksFewDistinctUrlsOfACertificate) {
    struct Case {
        const char* name;
        bool distinct;
        size_t reached;
    };
    const Case cases[] = {{"forty of each kind", true, 8},
                          {"one of each kind forty times", false, 2}};
    Store roots = pki_store({"root-rsa"});
    Engine engine = exclusive_engine(roots.get());
    Store extra = pki_store({"inter-rsa"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer missing({LoopbackPeer::Answer{404, "", "", false}});
        Cert end = naming_many_urls(missing, c.distinct, "inter-rsa.pem", "inter-rsa.key.pem",
                                    c.distinct ? "distinct" : "same");
        ASSERT_NE(end, nullptr);
        Chain chain = build(engine.get(), end.get(), now(), extra.get(),
                            CERT_CHAIN_REVOCATION_CHECK_END_CERT);
        ASSERT_NE(chain, nullptr);
        const CERT_CHAIN_ELEMENT& e = element(chain.get(), 0);
        ASSERT_NE(e.pRevocationInfo, nullptr);
        EXPECT_EQ(e.pRevocationInfo->dwRevocationResult, DWORD(CRYPT_E_REVOCATION_OFFLINE));
        EXPECT_EQ(missing.requests().size(), c.reached);
    }
}

// A chain that cannot become valid asks no URL of its certificates: their URLs may be anyone's.
// Its revocation is judged by the stores and the URL cache alone, so with nothing there it is
// offline (also for a host that accepts an unknown root), and a CRL at hand still revokes.
TEST(ChainRevocation, NoRequestForAChainThatCannotBecomeValid) {
    LoopbackPeer missing({LoopbackPeer::Answer{404, "", "", false}});
    Cert end = naming_many_urls(missing, true, "inter-rsa.pem", "inter-rsa.key.pem", "leaf");
    std::pair<std::string, std::string> forged = forged_intermediate();
    Cert forged_end = naming_many_urls(missing, true, forged.first, forged.second, "forged-leaf");
    Cert forged_inter = cert_of(net_test::read_file(in_home("forged-inter.der")));
    ASSERT_TRUE(end != nullptr && forged_end != nullptr && forged_inter != nullptr);
    struct Case {
        const char* name;
        const char* root;
        std::vector<std::string> extra;
        bool forged;
        DWORD errors;  // chain errors of which at least one shows
        size_t reached;
    };
    const Case cases[] = {
        // The same certificate under a trusted root asks the capped URLs.
        {"trusted root", "root-rsa", {"inter-rsa"}, false, CERT_TRUST_REVOCATION_STATUS_UNKNOWN, 8},
        {"root not trusted",
         "root-gost",
         {"inter-rsa", "root-rsa"},
         false,
         CERT_TRUST_IS_UNTRUSTED_ROOT,
         0},
        {"no root",
         "root-gost",
         {"inter-rsa"},
         false,
         CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT,
         0},
        {"forged intermediate",
         "root-rsa",
         {},
         true,
         CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_PARTIAL_CHAIN,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store roots = pki_store({c.root});
        Engine engine = exclusive_engine(roots.get());
        Store extra = pki_store(c.extra);
        if (c.forged) {
            add(extra.get(), forged_inter.get());
        }
        const size_t before = missing.requests().size();
        Chain chain = build(engine.get(), c.forged ? forged_end.get() : end.get(), now(),
                            extra.get(), CERT_CHAIN_REVOCATION_CHECK_CHAIN);
        ASSERT_NE(chain, nullptr);
        EXPECT_NE(chain->TrustStatus.dwErrorStatus & c.errors, 0u)
            << std::hex << chain->TrustStatus.dwErrorStatus;
        const CERT_CHAIN_ELEMENT& e = element(chain.get(), 0);
        ASSERT_NE(e.pRevocationInfo, nullptr);
        EXPECT_EQ(e.pRevocationInfo->dwRevocationResult, DWORD(CRYPT_E_REVOCATION_OFFLINE));
        EXPECT_EQ(e.TrustStatus.dwErrorStatus,
                  DWORD(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION))
            << std::hex << e.TrustStatus.dwErrorStatus;
        EXPECT_EQ(missing.requests().size() - before, c.reached);
        if (std::string(c.name) == "root not trusted") {
            EXPECT_EQ(base_policy(chain.get(), CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG),
                      DWORD(CRYPT_E_REVOCATION_OFFLINE));
        }
    }

    // The intermediate's CRL at hand revokes revoked-rsa whether its root is trusted or not.
    Store roots = pki_store({"root-gost"});
    Engine engine = exclusive_engine(roots.get());
    Store extra = pki_store({"inter-rsa", "root-rsa"});
    capi_test::Crl crl = capi_test::crl("inter-rsa");
    ASSERT_TRUE(CertAddCRLContextToStore(extra.get(), crl.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    Cert revoked = capi_test::cert("revoked-rsa");
    Chain chain = build(engine.get(), revoked.get(), day(2026, 1, 1), extra.get(),
                        CERT_CHAIN_REVOCATION_CHECK_END_CERT);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(element(chain.get(), 0).TrustStatus.dwErrorStatus, DWORD(CERT_TRUST_IS_REVOKED));
    EXPECT_NE(chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT, 0u);
}

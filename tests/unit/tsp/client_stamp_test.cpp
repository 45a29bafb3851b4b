// The time-stamp client against the local TSA of the test peers (RSA and GOST R 34.10-2012-256
// authorities) and against tokens that openssl made offline: stamps requested, imported and
// verified here and by openssl ts -verify, each misbehaviour of the authority with its error, and
// the stamp's fields, export, ordering and chain check.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The runtime (OpenSSL's headers) comes before the CryptoAPI's names.
#include "asn1/attribute.h"
#include "atl/atlexcept.h"
#include "capi/cert/store_impl.h"
#include "capi_cert_util.h"
#include "der_edit.h"
#include "net_test_util.h"
#include "ocsp_test_util.h"
#include "support/support.h"
#include "support/work.h"
#include "test_home.h"
#include "trovane_tsp.h"
#include "tsp/client.h"
#include "tsp/client_stamp_impl.h"
#include "tsp_test_util.h"

using net_test::Bytes;
using Trovane::PKI::TSP::Client::CRequest;
using Trovane::PKI::TSP::Client::CStamp;
using tsp_test::hresult;

namespace {

const char kData[] = "signature value to be time-stamped";
const HRESULT kInvalidState = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

struct Family {
    const char* name;
    const char* hashOid;
    const char* opensslDigest;
};
const Family kFamilies[] = {
    {"rsa", "2.16.840.1.101.3.4.2.1", "-sha256"},
    {"gost", "1.2.643.7.1.1.2.2", "-md_gost12_256"},
};

std::string write(const std::string& name, const Bytes& bytes) {
    std::string path = trv_test::home() + "/" + name;
    std::ofstream(path, std::ios::binary).write((const char*)bytes.data(), (long)bytes.size());
    return path;
}

std::string dataFile() {
    return write("stamped.dat", Bytes(kData, kData + sizeof(kData) - 1));
}

Bytes tokenOf(const CStamp& stamp) {
    unsigned long size = 0;
    stamp.Export(nullptr, &size);
    Bytes out(size);
    stamp.Export(out.data(), &size);
    return out;
}

// openssl's own verdict on a token for the data, up to the family's root.
bool opensslVerifies(const Bytes& token, const Family& f) {
    std::string path = write(std::string("token-") + f.name + ".tst", token);
    return net_test::openssl("ts -verify -token_in -in '" + path + "' -data '" + dataFile() +
                             "' -CAfile root-" + f.name + ".pem -untrusted chain-" + f.name +
                             ".pem");
}

void request(CRequest& r, const Family& f, const std::string& path) {
    r.put_TSAAddress(net_test::wide(net_test::peer(path)).c_str());
    r.put_DataHashAlg(f.hashOid);
    r.AddData(reinterpret_cast<const unsigned char*>(kData), sizeof(kData) - 1);
    r.put_Flags(1);
    r.put_CertReq(true);
}

class ClientStampTest : public ::testing::Test {
protected:
    void SetUp() override { ocsp_test::install_test_pki_trust(); }
};

}  // namespace

TEST_F(ClientStampTest, StampsFromTheLocalTsaVerifyHereAndWithOpenssl) {
    for (const Family& f : kFamilies) {
        for (bool nonce : {true, false}) {
            SCOPED_TRACE(std::string(f.name) + (nonce ? " with nonce" : " without nonce"));
            CRequest r;
            request(r, f, std::string("/tsa/") + f.name);
            r.put_UseNonce(nonce);
            r.put_CertReq(true);
            CStamp stamp;
            ASSERT_EQ(hresult([&] { stamp = r.Send(true); }), S_OK);
            EXPECT_EQ(r.get_HTTPStatus(), 200);
            EXPECT_EQ(stamp.get_Status(), 0u);
            EXPECT_EQ(stamp.get_HasNonce(), nonce);
            EXPECT_STREQ(stamp.get_PolicyID(), "2.999.1.1");
            EXPECT_STREQ(stamp.get_DataHashAlgOID(), f.hashOid);
            EXPECT_EQ(stamp.get_Accuracy(), 1000000);
            EXPECT_FALSE(stamp.get_Ordering());
            EXPECT_NE(std::wstring(stamp.get_TSA()).find(L"TSA"), std::wstring::npos);
            PCCERT_CONTEXT tsa = stamp.get_TSACertificate(nullptr, 0);
            ASSERT_NE(tsa, nullptr);
            capi_test::Cert expected = capi_test::cert(std::string("tsa-") + f.name);
            EXPECT_TRUE(
                CertCompareCertificate(X509_ASN_ENCODING, tsa->pCertInfo, expected->pCertInfo));
            EXPECT_TRUE(opensslVerifies(tokenOf(stamp), f));
            // The response kept is the authority's reply as it came.
            Trovane::CBlob response = r.get_Response();
            CStamp again;
            again.Import(response.pbData(), (unsigned long)response.cbData(), &r);
            EXPECT_EQ(tokenOf(again), tokenOf(stamp));
        }
    }
}

TEST_F(ClientStampTest, EachMisbehaviourOfTheAuthorityGivesItsError) {
    struct Case {
        const char* name;
        const char* bad;  // /bad/<bad> before the TSA path, or null
        std::function<void(CRequest&)> setup;
        bool verify;
        HRESULT expected;
    };
    auto none = [](CRequest&) {};
    auto noNonce = [](CRequest& r) { r.put_UseNonce(false); };
    const Case cases[] = {
        {"nonce mismatch", "tsa-nonce-wrong", none, false, TSP_E_NONCE_MISMATCH},
        {"imprint mismatch", "tsa-imprint-wrong", none, false, CRYPT_E_HASH_VALUE},
        {"rejection, verification asked", "tsa-reject", none, true, TSP_E_NOT_GRANTED},
        {"bare token instead of a response", "tsa-token-only", none, false, kInvalidState},
        {"HTTP 500", "http-500", none, true, TSP_E_HTTP_STATUS},
        {"genTime two hours back, no nonce", "tsa-time-shift", noNonce, false,
         TSP_E_TIME_OUTSIDE_ACCURACY},
        {"genTime two hours back, nonce", "tsa-time-shift", none, false, S_OK},
        {"critical extension", "tsa-critical-ext", none, true, CERT_E_CRITICAL},
        {"unknown policy", nullptr, [](CRequest& r) { r.put_PolicyID("2.999.1.99"); }, true,
         TSP_E_NOT_GRANTED},
        // A TLS client certificate cannot go over plain http: nothing goes out without it.
        {"client certificate over http", nullptr,
         [](CRequest& r) { r.put_ClientCertificate(capi_test::cert("tsa-rsa").get()); }, false,
         HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
    };
    for (const Family& f : kFamilies) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.name) + ": " + c.name);
            CRequest r;
            std::string path = std::string("/tsa/") + f.name;
            request(r, f, c.bad != nullptr ? std::string("/bad/") + c.bad + path : path);
            c.setup(r);
            EXPECT_EQ(hresult([&] { r.Send(c.verify); }), c.expected);
        }
    }
}

// Failures of the exchange keep the client's one code, and the thread's last error and the trace
// tell them apart.
TEST_F(ClientStampTest, TransportFailuresSayWhatFailed) {
    struct Case {
        const char* name;
        std::string path;
        const char* limit;  // a value of "\config\net" for the case, or null
        long value;
        uint64_t status;
        DWORD error;
    };
    const Case cases[] = {
        {"body over the cap", "/size/5000", "\\config\\net\\MaxBodyBytes", 1000, 0,
         ERROR_FILE_TOO_LARGE},
        {"connection reset", "/bad/reset/tsa/rsa", nullptr, 0, 0, ERROR_INTERNET_CONNECTION_RESET},
        {"redirect", "/bad/redirect-same/tsa/rsa", nullptr, 0, 302, ERROR_INTERNET_REDIRECT_FAILED},
        {"no HTTP reply", "/bad/not-http/tsa/rsa", nullptr, 0, 0,
         ERROR_INTERNET_INVALID_SERVER_RESPONSE},
        {"HTTP 500", "/bad/http-500/tsa/rsa", nullptr, 0, 500, 0},
        // Last: a peer that sends nothing within the time-out is backed off like one that refuses.
        {"time-out", "/bad/slow/tsa/rsa", "\\config\\net\\TimeoutMs", 500, 0,
         ERROR_INTERNET_TIMEOUT},
    };
    const std::string trace = trv_test::home() + "/tsp-transport.log";
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\tsp\\Level", 0x7F), 0);
    ASSERT_EQ(support_registry_set_string("\\config\\trace\\tsp\\File", "tsp-transport.log"), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(trace.c_str());
        std::unique_ptr<net_test::ScopedLong> limit;
        if (c.limit != nullptr) {
            limit.reset(new net_test::ScopedLong(c.limit, c.value));
        }
        CRequest r;
        request(r, kFamilies[0], c.path);
        CSP_SetLastError(0x1234);  // a stale error is not reported as the transport's
        EXPECT_EQ(hresult([&] { r.Send(false); }), TSP_E_HTTP_STATUS);
        EXPECT_EQ(CSP_GetLastError(), c.error);
        EXPECT_EQ(r.get_HTTPStatus(), c.status);
        std::ifstream in(trace, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("HTTP STATUS: " + std::to_string(c.status)), std::string::npos) << text;
        char line[40];
        snprintf(line, sizeof line, "Transport error: 0x%08x", static_cast<unsigned>(c.error));
        EXPECT_EQ(text.find(line) != std::string::npos, c.error != 0) << text;
    }
    support_registry_delete_value("\\config\\trace\\tsp\\File");
    support_registry_delete_value("\\config\\trace\\tsp\\Level");
}

// The peers' second listener requires a TLS client certificate of the test PKI. The request is
// sent only with a certificate whose key the client can present; the refusals come before
// anything goes out.
TEST_F(ClientStampTest, PresentsAClientCertificateToAnAuthorityThatRequiresOne) {
    const std::string base = trv_test::peer_url("base-tls-client");
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(support_registry_set_string("\\config\\net\\CAFile",
                                          trv_test::pki_file("roots.pem").c_str()),
              0);
    for (const capi_test::KeyCase& k : capi_test::kKeyCases) {
        capi_test::import_key(k);
    }
    const capi_test::KeyCase& rsa = capi_test::kKeyCases[2];
    const capi_test::KeyCase& gost = capi_test::kKeyCases[0];
    capi_test::Cert signer = capi_test::cert(rsa.cert);
    capi_test::link_key(signer.get(), rsa);
    capi_test::Cert gostSigner = capi_test::cert(gost.cert);
    capi_test::link_key(gostSigner.get(), gost);
    capi_test::Cert keyless = capi_test::cert("kx-rsa");
    // A certificate naming the container of another RSA key.
    capi_test::Cert mismatched = capi_test::cert("tsa-rsa");
    capi_test::link_key(mismatched.get(), rsa);

    struct Case {
        const char* name;
        PCCERT_CONTEXT cert;
        HRESULT expected;
    };
    const Case cases[] = {
        {"RSA signer with its key", signer.get(), S_OK},
        // The handshake fails: no HTTP status.
        {"no certificate", nullptr, TSP_E_HTTP_STATUS},
        {"certificate without key", keyless.get(), CRYPT_E_NO_KEY_PROPERTY},
        {"container of another key", mismatched.get(), NTE_BAD_PUBLIC_KEY},
        {"GOST signer with its key", gostSigner.get(), NTE_BAD_ALGID},
    };
    const Family& f = kFamilies[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRequest r;
        r.put_TSAAddress(net_test::wide(base + "/tsa/rsa").c_str());
        r.put_DataHashAlg(f.hashOid);
        r.AddData(reinterpret_cast<const unsigned char*>(kData), sizeof(kData) - 1);
        r.put_Flags(1);
        r.put_CertReq(true);
        if (c.cert != nullptr) {
            r.put_ClientCertificate(c.cert);
        }
        CStamp stamp;
        CSP_SetLastError(0);
        ASSERT_EQ(hresult([&] { stamp = r.Send(true); }), c.expected)
            << std::hex << CSP_GetLastError();
        if (c.expected == S_OK) {
            EXPECT_EQ(r.get_HTTPStatus(), 200);
            EXPECT_EQ(stamp.get_Status(), 0u);
            EXPECT_TRUE(opensslVerifies(tokenOf(stamp), f));
        } else {
            EXPECT_EQ(r.get_HTTPStatus(), 0);
        }
    }
    support_registry_delete_value("\\config\\net\\CAFile");
}

TEST_F(ClientStampTest, RefusalsKeepTheirStatusForTheCaller) {
    const Family& f = kFamilies[0];
    struct Case {
        const char* name;
        const char* bad;
        const char* policy;
        unsigned int failInfo;
        HRESULT exported;
    };
    const Case cases[] = {
        {"badRequest", "tsa-reject", nullptr, 1u << 2, NTE_NOT_SUPPORTED},
        {"unacceptedPolicy", nullptr, "2.999.1.99", 1u << 15, NTE_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRequest r;
        std::string path = std::string("/tsa/") + f.name;
        request(r, f, c.bad != nullptr ? std::string("/bad/") + c.bad + path : path);
        if (c.policy != nullptr) {
            r.put_PolicyID(c.policy);
        }
        const CStamp& stamp = r.Send(false);
        EXPECT_EQ(stamp.get_Status(), 2u);
        EXPECT_EQ(stamp.get_FailInfo(), c.failInfo);
        unsigned long size = 0;
        EXPECT_EQ(hresult([&] { stamp.Export(nullptr, &size); }), c.exported);
        EXPECT_EQ(hresult([&] { stamp.get_Time(); }), kInvalidState);
    }
}

TEST_F(ClientStampTest, CriticalExtensionsAcceptedOnlyByName) {
    const Family& f = kFamilies[1];
    CRequest r;
    request(r, f, std::string("/bad/tsa-critical-ext/tsa/") + f.name);
    CStamp stamp = r.Send(false);
    struct Case {
        const char* list;
        HRESULT expected;
    };
    const Case cases[] = {
        {nullptr, CERT_E_CRITICAL},
        {"", CERT_E_CRITICAL},
        {"*", S_OK},
        {"2.999.2.1", S_OK},
        {"1.2.3;2.999.2.1;1.2.4", S_OK},
        {"2.999.2", CERT_E_CRITICAL},
        {"2.999.2.10", CERT_E_CRITICAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list != nullptr ? c.list : "<null>");
        EXPECT_EQ(stamp.Verify(nullptr, const_cast<char*>(c.list)), c.expected);
    }
}

TEST_F(ClientStampTest, TokensMadeOfflineByOpensslImportAndVerify) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        std::string home = trv_test::home() + "/";
        std::string query = home + "offline-" + f.name + ".tsq";
        std::string reply = home + "offline-" + f.name + ".tsr";
        std::string token = home + "offline-" + f.name + ".tst";
        ASSERT_TRUE(net_test::openssl("ts -query -data '" + dataFile() + "' " + f.opensslDigest +
                                      " -cert -out '" + query + "'"));
        std::string reply_args = "-queryfile '" + query + "' -out ";
        ASSERT_TRUE(net_test::openssl_tsa_reply(f.name, reply_args + "'" + reply + "'"));
        ASSERT_TRUE(net_test::openssl_tsa_reply(f.name, reply_args + "'" + token + "' -token_out"));
        Bytes responseBytes = net_test::read_file(reply);
        Bytes tokenBytes = net_test::read_file(token);
        Bytes queryBytes = net_test::read_file(query);

        // The request made by openssl, imported, checks the reply's imprint and nonce.
        CRequest r;
        r.Import(queryBytes.data(), (unsigned long)queryBytes.size());
        CStamp fromResponse;
        fromResponse.Import(responseBytes.data(), (unsigned long)responseBytes.size(), &r);
        EXPECT_EQ(fromResponse.get_Status(), 0u);
        EXPECT_TRUE(fromResponse.get_HasNonce());
        EXPECT_EQ(fromResponse.Verify(nullptr, nullptr), S_OK);
        EXPECT_EQ(fromResponse.VerifyCertificate(nullptr, nullptr, 0), S_OK);

        CStamp bare;
        bare.Import(tokenBytes.data(), (unsigned long)tokenBytes.size(), nullptr);
        EXPECT_EQ(hresult([&] { bare.get_Status(); }), kInvalidState);
        EXPECT_EQ(tokenOf(bare), tokenBytes);
        EXPECT_EQ(bare.Verify(nullptr, nullptr), S_OK);
        EXPECT_EQ(bare.VerifyCertificate(nullptr, nullptr, 0), S_OK);

        // Another request's imprint refuses the reply and leaves nothing behind.
        CRequest other;
        unsigned char hash[32] = {1};
        other.put_DataHash(hash, sizeof(hash));
        other.put_UseNonce(false);
        unsigned long size = 0;
        other.Export(nullptr, &size);
        CStamp refused;
        EXPECT_EQ(hresult([&] {
                      refused.Import(responseBytes.data(), (unsigned long)responseBytes.size(),
                                     &other);
                  }),
                  CRYPT_E_HASH_VALUE);
        EXPECT_EQ(hresult([&] { refused.get_Time(); }), kInvalidState);
        EXPECT_EQ(hresult([&] { refused.get_Status(); }), kInvalidState);
    }
}

// A token whose SignerInfo names the authority by subjectKeyIdentifier (sid [0]), as some
// authorities write it: the TSTInfo of an openssl token signed again with cms -sign -keyid
// -cades. It imports, its authority is found by the key identifier and the ESS reference, and
// the signature and the chain verify.
TEST_F(ClientStampTest, TokensNamingTheAuthorityByKeyIdentifierVerify) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        const std::string home = trv_test::home() + "/";
        const std::string query = home + "keyid-" + f.name + ".tsq";
        const std::string token = home + "keyid-" + f.name + ".tst";
        const std::string tstInfo = home + "keyid-" + f.name + ".tstinfo";
        const std::string keyIdToken = home + "keyid-" + f.name + ".keyid.tst";
        ASSERT_TRUE(net_test::openssl("ts -query -data '" + dataFile() + "' " + f.opensslDigest +
                                      " -cert -out '" + query + "'"));
        ASSERT_TRUE(net_test::openssl_tsa_reply(
            f.name, "-queryfile '" + query + "' -out '" + token + "' -token_out"));
        ASSERT_TRUE(net_test::openssl("cms -verify -noverify -binary -inform DER -in '" + token +
                                      "' -out '" + tstInfo + "'"));
        const std::string tsa = std::string("tsa-") + f.name;
        ASSERT_TRUE(net_test::openssl("cms -sign -binary -nodetach -cades -keyid -nosmimecap " +
                                      std::string(f.opensslDigest).replace(0, 1, "-md ") +
                                      " -econtent_type 1.2.840.113549.1.9.16.1.4 -signer " + tsa +
                                      ".pem -inkey " + tsa + ".key.pem -in '" + tstInfo +
                                      "' -outform DER -out '" + keyIdToken + "'"));
        const Bytes bytes = net_test::read_file(keyIdToken);
        // sid [0]: the SignerInfo is of version 3.
        ASSERT_TRUE(net_test::openssl("cms -cmsout -print -inform DER -in '" + keyIdToken +
                                      "' | grep -q d.subjectKeyIdentifier"));

        CStamp stamp;
        ASSERT_EQ(
            hresult([&] { stamp.Import(bytes.data(), (unsigned long)bytes.size(), nullptr); }),
            S_OK);
        capi_test::Cert authority(
            CertDuplicateCertificateContext(stamp.get_TSACertificate(nullptr, 0)));
        ASSERT_NE(authority, nullptr);
        capi_test::Cert expected = capi_test::cert(tsa);
        EXPECT_TRUE(
            CertCompareCertificate(capi_test::kEnc, authority->pCertInfo, expected->pCertInfo));
        EXPECT_EQ(stamp.Verify(nullptr, nullptr), S_OK);
        EXPECT_EQ(stamp.VerifyCertificate(nullptr, nullptr, 0), S_OK);
    }
}

// Each nonce class a token can stand in to the request it is imported for, with the one verdict
// of the import: only the request's nonce echoed, or no nonce on either side, is an answer.
// openssl makes the requests and replies offline, all over the same imprint.
TEST_F(ClientStampTest, ImportMapsEveryNonceClass) {
    const Family& f = kFamilies[0];
    std::string home = trv_test::home() + "/";
    auto query = [&](const std::string& name, bool nonce) {
        std::string path = home + "nonce-" + name + ".tsq";
        EXPECT_TRUE(net_test::openssl("ts -query -data '" + dataFile() + "' " + f.opensslDigest +
                                      (nonce ? "" : " -no_nonce") + " -cert -out '" + path + "'"));
        return path;
    };
    auto reply = [&](const std::string& queryPath) {
        std::string path = queryPath + ".tsr";
        EXPECT_TRUE(net_test::openssl_tsa_reply(
            f.name, "-queryfile '" + queryPath + "' -out '" + path + "'"));
        return net_test::read_file(path);
    };
    std::string withNonce = query("one", true);
    std::string otherNonce = query("two", true);
    std::string without = query("none", false);
    struct Row {
        const char* name;
        std::string request;   // the query the request object imports
        std::string answered;  // the query the reply answers
        HRESULT expected;
    } rows[] = {
        {"equal", withNonce, withNonce, S_OK},
        {"both absent", without, without, S_OK},
        {"token only", without, withNonce, TSP_E_NONCE_MISMATCH},
        {"request only", withNonce, without, TSP_E_NONCE_MISMATCH},
        {"differ", otherNonce, withNonce, TSP_E_NONCE_MISMATCH},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes q = net_test::read_file(row.request);
        CRequest r;
        r.Import(q.data(), (unsigned long)q.size());
        Bytes answer = reply(row.answered);
        CStamp stamp;
        EXPECT_EQ(hresult([&] { stamp.Import(answer.data(), (unsigned long)answer.size(), &r); }),
                  row.expected);
    }
}

TEST_F(ClientStampTest, ChainCheckRefusesACertificateTheTokenDoesNotName) {
    const Family& f = kFamilies[0];
    CRequest r;
    request(r, f, std::string("/tsa/") + f.name);
    CStamp stamp = r.Send(true);
    // The authority's own certificate passes; another certificate of the same CA never does,
    // whatever its chain.
    capi_test::Cert tsa = capi_test::cert("tsa-rsa");
    HRESULT verdict = E_FAIL;
    EXPECT_EQ(hresult([&] { verdict = stamp.VerifyCertificate(tsa.get(), nullptr, 0); }), S_OK);
    EXPECT_EQ(verdict, S_OK);
    capi_test::Cert signer = capi_test::cert("ocsp-rsa");
    EXPECT_EQ(hresult([&] { verdict = stamp.VerifyCertificate(signer.get(), nullptr, 0); }), S_OK);
    EXPECT_EQ(verdict, TSP_E_SIGNER_MISMATCH);
    // Verify given a certificate that the attribute does not name finds the right one itself.
    EXPECT_EQ(stamp.Verify(signer.get(), nullptr), S_OK);

    // Without certificates in the token the authority's certificate must come from the caller.
    CRequest bare;
    request(bare, f, std::string("/tsa/") + f.name);
    bare.put_CertReq(false);
    EXPECT_EQ(hresult([&] { bare.Send(true); }), CRYPT_E_NOT_FOUND);
    CStamp withoutCerts = bare.Send(false);
    EXPECT_EQ(withoutCerts.get_TSACertificate(nullptr, 0), nullptr);
    EXPECT_EQ(withoutCerts.Verify(tsa.get(), nullptr), S_OK);
    capi_test::Store extra = capi_test::memory_store();
    ASSERT_TRUE(
        CertAddCertificateContextToStore(extra.get(), tsa.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    void* stores[] = {nullptr, extra.get()};
    EXPECT_NE(withoutCerts.get_TSACertificate(stores, 2), nullptr);
    EXPECT_EQ(withoutCerts.VerifyCertificate(nullptr, stores, 2), S_OK);
}

TEST_F(ClientStampTest, BytesThatAreNoReplyLeaveAnEmptyStamp) {
    const Bytes cases[] = {
        {},
        {0x30, 0x82, 0xff, 0xff, 'x'},
        {0x30, 0x03, 0x02, 0x01, 0x09},  // a TimeStampResp-like sequence with status 9
        {0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x09},
        {0x30, 0x03, 0x06, 0x01, 0x2A},              // a content type and nothing more
        {0x30, 0x81, 0x03, 0x06, 0x01, 0x2A},        // the same, its length in the long form
        {0x30, 0x84, 0x00, 0x00, 0x00, 0x03, 0x06},  // the length's octets, then a cut
    };
    for (const Bytes& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        CStamp stamp;
        EXPECT_NE(
            hresult([&] { stamp.Import(bytes.data(), (unsigned long)bytes.size(), nullptr); }),
            S_OK);
        EXPECT_EQ(hresult([&] { stamp.get_Status(); }), kInvalidState);
        EXPECT_EQ(hresult([&] { stamp.get_FailInfo(); }), kInvalidState);
        unsigned long size = 0;
        EXPECT_EQ(hresult([&] { stamp.Export(nullptr, &size); }), kInvalidState);
    }
}

namespace {

// ---- tokens of fixed content, signed by openssl cms with the RSA authority's key

Bytes der(unsigned char tag, const std::vector<Bytes>& content) {
    return der_edit::constructed(tag, content);
}
Bytes der(unsigned char tag, const std::string& content) {
    return der(tag, {Bytes(content.begin(), content.end())});
}

// An authority name of the GeneralName alternatives otherName ([0]: type 1.2.3.5, a UTF8String
// value) and ediPartyName ([5]: partyName), which the name class does not hold.
Bytes otherName(const std::string& value) {
    return der(0xA0, {Bytes{0x06, 0x03, 0x2A, 0x03, 0x05}, der(0xA0, {der(0x0C, value)})});
}
Bytes ediPartyName(const std::string& party) {
    return der(0xA5, {der(0xA1, {der(0x0C, party)})});
}

struct Fields {
    const char* genTime;  // GeneralizedTime text
    Bytes accuracy;       // content of Accuracy (empty: none)
    bool ordering;
    Bytes tsa;  // the GeneralName (empty: none)
};
Bytes seconds(unsigned char s) {
    return der(0x02, {Bytes{s}});
}
Bytes millis(unsigned v) {
    return der(0x80, {Bytes{(unsigned char)(v >> 8), (unsigned char)v}});
}

// A stamp imported from a token with the given TSTInfo fields, signed by the RSA authority or
// by the certificate and key of the given files.
CStamp offlineStamp(const Fields& f, const std::string& signer = "tsa-rsa.pem",
                    const std::string& key = "tsa-rsa.key.pem") {
    static int n = 0;
    Bytes imprint(32, 0x5A);
    std::vector<Bytes> info = {
        Bytes{0x02, 0x01, 0x01},
        Bytes{0x06, 0x03, 0x2A, 0x03, 0x04},
        der(0x30,
            {der(0x30, {Bytes{0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}}),
             der(0x04, {imprint})}),
        Bytes{0x02, 0x02, 0x01, (unsigned char)++n},
        der(0x18, f.genTime),
    };
    if (!f.accuracy.empty()) {
        info.push_back(der(0x30, {f.accuracy}));
    }
    if (f.ordering) {
        info.push_back(Bytes{0x01, 0x01, 0xFF});
    }
    if (!f.tsa.empty()) {
        info.push_back(der(0xA0, {f.tsa}));
    }
    std::string in = write("tstinfo-" + std::to_string(n) + ".der", der(0x30, info));
    std::string out = trv_test::home() + "/offline-" + std::to_string(n) + ".tst";
    EXPECT_TRUE(net_test::openssl(
        "cms -sign -binary -nodetach -cades -md sha256 -econtent_type "
        "1.2.840.113549.1.9.16.1.4 -in '" +
        in + "' -signer '" + signer + "' -inkey '" + key + "' -outform DER -out '" + out + "'"));
    Bytes token = net_test::read_file(out);
    CStamp stamp;
    EXPECT_EQ(hresult([&] { stamp.Import(token.data(), (unsigned long)token.size(), nullptr); }),
              S_OK);
    return stamp;
}

Bytes tsaBlobOf(const CStamp& stamp) {
    unsigned long size = 0;
    stamp.get_TSABlob(nullptr, &size);
    Bytes out(size);
    stamp.get_TSABlob(out.data(), &size);
    out.resize(size);
    return out;
}

}  // namespace

// An authority named in a form without a text here keeps its name's DER: the text is empty, and
// two such authorities stay apart when stamps are ordered.
TEST_F(ClientStampTest, AnAuthorityNameWithoutTextKeepsItsEncoding) {
    const Bytes names[] = {otherName("a"), ediPartyName("x")};
    for (const Bytes& name : names) {
        SCOPED_TRACE(name.front());
        CStamp stamp = offlineStamp({"20260101120000Z", {}, true, name});
        EXPECT_STREQ(stamp.get_TSA(), L"");
        EXPECT_EQ(tsaBlobOf(stamp), name);
        // The signer's certificate has no such alternative name: the token names another.
        EXPECT_EQ(stamp.Verify(nullptr, nullptr), TSP_E_SIGNER_MISMATCH);
    }
    // Ordering holds between the stamps of one authority only, however close their times.
    const Bytes accuracy = seconds(10);
    CStamp a = offlineStamp({"20260101120000Z", accuracy, true, otherName("a")});
    CStamp sameAuthority = offlineStamp({"20260101120001Z", accuracy, true, otherName("a")});
    CStamp otherAuthority = offlineStamp({"20260101120001Z", accuracy, true, otherName("b")});
    EXPECT_EQ(a.Compare(&sameAuthority), -1);
    EXPECT_EQ(sameAuthority.Compare(&a), 1);
    EXPECT_EQ(a.Compare(&otherAuthority), 0);
    EXPECT_EQ(otherAuthority.Compare(&a), 0);
}

// An authority's name read before answers for its exact bytes only: the signer's own subject and
// the same name with one octet changed, imported alternately, each show their own text, and only
// the first names the signer.
TEST_F(ClientStampTest, AuthorityNamesReadBeforeAnswerForTheirOwnBytesOnly) {
    capi_test::Cert signer = capi_test::cert("tsa-rsa");
    ASSERT_NE(signer, nullptr);
    const Bytes subject = capi_test::blob_bytes(signer->pCertInfo->Subject);
    Bytes other = subject;
    // The last octet of the last attribute's value, a letter or a digit, becomes another one (not
    // the same letter in the other case, which names the same authority).
    unsigned char& last = other.back();
    last = std::isalpha(last) ? (last == 'Q' ? 'R' : 'Q')
                              : (unsigned char)('0' + (last - '0' + 1) % 10);
    const Bytes own = der(0xA4, {subject});
    const Bytes changed = der(0xA4, {other});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        CStamp a = offlineStamp({"20260101120000Z", {}, false, own});
        CStamp b = offlineStamp({"20260101120000Z", {}, false, changed});
        EXPECT_EQ(tsaBlobOf(a), own);
        EXPECT_EQ(tsaBlobOf(b), changed);
        std::wstring textA = a.get_TSA(), textB = b.get_TSA();
        EXPECT_FALSE(textA.empty());
        EXPECT_FALSE(textB.empty());
        EXPECT_NE(textA, textB);
        EXPECT_EQ(a.Verify(nullptr, nullptr), S_OK);
        EXPECT_EQ(b.Verify(nullptr, nullptr), TSP_E_SIGNER_MISMATCH);
    }
}

// Compare over fixed times: equal times, the ordering of one authority, accuracy intervals apart
// or touching, a default accuracy standing in for a missing one, and accuracies past 71 minutes.
TEST_F(ClientStampTest, CompareOrdersByTimeAndAccuracy) {
    const Bytes tsa = otherName("one authority");
    struct Case {
        const char* name;
        Fields earlier, later;
        long defaultAccuracy;  // set on both after the import; -1: left alone
        int expected;          // earlier.Compare(&later); the other way round gives the opposite
    } cases[] = {
        {"equal times",
         {"20260101120000Z", seconds(1), true, tsa},
         {"20260101120000Z", seconds(1), true, tsa},
         -1,
         0},
        {"ordering of one authority",
         {"20260101120000Z", seconds(30), true, tsa},
         {"20260101120000.5Z", seconds(30), true, tsa},
         -1,
         -1},
        {"ordering in one stamp only",
         {"20260101120000Z", seconds(30), true, tsa},
         {"20260101120001Z", seconds(30), false, tsa},
         -1,
         0},
        {"2 s apart, 1 s each",
         {"20260101120000Z", seconds(1), false, {}},
         {"20260101120002Z", seconds(1), false, {}},
         -1,
         0},
        {"2 s apart, 0.5 s each",
         {"20260101120000Z", millis(500), false, {}},
         {"20260101120002Z", millis(500), false, {}},
         -1,
         -1},
        {"no accuracy",
         {"20260101120000Z", {}, false, {}},
         {"20260102120000Z", {}, false, {}},
         -1,
         0},
        {"no accuracy, default 0.5 s",
         {"20260101120000Z", {}, false, {}},
         {"20260101120002Z", {}, false, {}},
         500000,
         -1},
        {"default beside an accuracy",
         {"20260101120000Z", millis(500), false, {}},
         {"20260101120002Z", {}, false, {}},
         1500000,
         0},
        {"3 h apart, 2 h each",
         {"20260101120000Z", der(0x02, {Bytes{0x1C, 0x20}}), false, {}},
         {"20260101150000Z", der(0x02, {Bytes{0x1C, 0x20}}), false, {}},
         -1,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CStamp earlier = offlineStamp(c.earlier);
        CStamp later = offlineStamp(c.later);
        EXPECT_EQ(earlier.get_DefaultAccuracy(), -1);
        if (c.defaultAccuracy != -1) {
            earlier.put_DefaultAccuracy(c.defaultAccuracy);
            later.put_DefaultAccuracy(c.defaultAccuracy);
        }
        EXPECT_EQ(earlier.Compare(&later), c.expected);
        EXPECT_EQ(later.Compare(&earlier), -c.expected);
    }
    CStamp stamp = offlineStamp({"20260101120000Z", seconds(1), false, {}});
    CStamp empty;
    EXPECT_EQ(hresult([&] { stamp.Compare(&empty); }), kInvalidState);
    EXPECT_EQ(hresult([&] { empty.Compare(&stamp); }), kInvalidState);
}

TEST_F(ClientStampTest, StampAccuracyWidensTheWindowOfAStampWithoutNonce) {
    const Family& f = kFamilies[0];
    const char path[] = "\\config\\cades\\tsppolicy\\StampAccuracy";
    struct Case {
        long accuracyMs;
        HRESULT expected;
    };
    // The authority's genTime lies two hours back.
    const Case cases[] = {{7000000, TSP_E_TIME_OUTSIDE_ACCURACY}, {7300000, S_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accuracyMs);
        ASSERT_EQ(support_registry_set_long(path, c.accuracyMs), 0);
        CRequest r;  // reads the policy
        request(r, f, std::string("/bad/tsa-time-shift/tsa/") + f.name);
        r.put_UseNonce(false);
        EXPECT_EQ(hresult([&] { r.Send(false); }), c.expected);
    }
    support_registry_delete_value(path);
}

namespace {

// A reply of the RSA authority made offline for a query of openssl ts (options: the digest and
// the rest) and the imprint's value; no nonce.
Bytes offlineReply(const std::string& name, const std::string& options) {
    std::string query = trv_test::home() + "/" + name + ".tsq";
    std::string reply = trv_test::home() + "/" + name + ".tsr";
    EXPECT_TRUE(
        net_test::openssl("ts -query -no_nonce -cert " + options + " -out '" + query + "'"));
    EXPECT_TRUE(
        net_test::openssl_tsa_reply("rsa", "-queryfile '" + query + "' -out '" + reply + "'"));
    return net_test::read_file(reply);
}

std::string hexOf(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

// A reply answers the request only when its imprint is the request's hash under the request's
// algorithm and, when the request names a policy, when it is made under that policy. Imported
// with the request and through Send alike.
TEST_F(ClientStampTest, RepliesToAnotherImprintAlgorithmOrPolicyAreRefused) {
    const Bytes hash(32, 0xA5);
    const std::string digest = "-digest " + hexOf(hash);
    const char* sha256 = "2.16.840.1.101.3.4.2.1";
    struct Case {
        const char* name;
        std::string query;    // options of openssl ts -query besides the digest
        const char* hashOid;  // the request's
        const char* policy;   // the request's; null: none
        HRESULT expected;
    };
    const Case cases[] = {
        {"as asked", "-sha256", sha256, nullptr, S_OK},
        {"the same octets labelled GOST R 34.11-2012-256", "-md_gost12_256", sha256, nullptr,
         CRYPT_E_HASH_VALUE},
        {"SHA-256 octets for a GOST R 34.11-2012-256 request", "-sha256", "1.2.643.7.1.1.2.2",
         nullptr, CRYPT_E_HASH_VALUE},
        {"the policy asked for", "-sha256 -tspolicy 2.999.1.2", sha256, "2.999.1.2", S_OK},
        {"no policy asked for", "-sha256 -tspolicy 2.999.1.2", sha256, nullptr, S_OK},
        {"another policy than asked for", "-sha256", sha256, "2.999.1.2", TSP_E_POLICY_MISMATCH},
        {"the other policy the other way", "-sha256 -tspolicy 2.999.1.2", sha256, "2.999.1.1",
         TSP_E_POLICY_MISMATCH},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes reply = offlineReply("imprint-" + std::to_string(++n), digest + " " + c.query);
        ASSERT_FALSE(reply.empty());
        CRequest r;
        r.put_DataHashAlg(c.hashOid);
        r.put_DataHash(hash.data(), (unsigned long)hash.size());
        r.put_UseNonce(false);
        if (c.policy != nullptr) {
            r.put_PolicyID(c.policy);
        }
        CStamp imported;
        EXPECT_EQ(hresult([&] { imported.Import(reply.data(), (unsigned long)reply.size(), &r); }),
                  c.expected);
        EXPECT_EQ(hresult([&] { imported.get_Time(); }), c.expected == S_OK ? S_OK : kInvalidState);
        // The client's exchange refuses what the import refuses.
        tsp_test::RecordingTransport transport;
        tsp_test::g_recorded.statuses = {200};
        tsp_test::g_recorded.reply.assign(reply.begin(), reply.end());
        r.put_TSAAddress(L"http://127.0.0.1:9/tsa");
        EXPECT_EQ(hresult([&] { r.Send(false); }), c.expected);
        EXPECT_EQ(tsp_test::g_recorded.calls, 1);
    }
}

namespace {

// The DER of a certificate's subject.
Bytes subjectOf(const char* name) {
    capi_test::Cert c = capi_test::cert(name);
    const CERT_NAME_BLOB& n = c->pCertInfo->Subject;
    return Bytes(n.pbData, n.pbData + n.cbData);
}

// C=RU, O=<o>, CN=<cn> with PrintableString values.
Bytes printableName(const std::string& o, const std::string& cn) {
    auto rdn = [](Bytes oid, const std::string& value) {
        return der(0x31, {der(0x30, {oid, der(0x13, value)})});
    };
    return der(0x30,
               {rdn({0x06, 0x03, 0x55, 0x04, 0x06}, "RU"), rdn({0x06, 0x03, 0x55, 0x04, 0x0A}, o),
                rdn({0x06, 0x03, 0x55, 0x04, 0x03}, cn)});
}

}  // namespace

// The token's tsa field, when present, names the certificate that signed it: its subject, compared
// as names are (string type, case and spaces aside), or one of its alternative names. A token of
// the RSA authority naming another certificate of the same CA is refused by both checks.
TEST_F(ClientStampTest, TheAuthorityNamedIsTheSigner) {
    struct Case {
        const char* name;
        Bytes tsa;  // the GeneralName
        HRESULT expected;
    };
    const Case cases[] = {
        {"no name", {}, S_OK},
        {"the signer's subject", der(0xA4, {subjectOf("tsa-rsa")}), S_OK},
        {"the signer's subject, printable and in other case",
         der(0xA4, {printableName("TROVANE  test", " trovane test rsa TSA")}), S_OK},
        {"another certificate of the same CA", der(0xA4, {subjectOf("ocsp-rsa")}),
         TSP_E_SIGNER_MISMATCH},
        {"the other family's authority", der(0xA4, {subjectOf("tsa-gost")}), TSP_E_SIGNER_MISMATCH},
        {"a DNS name the certificate does not carry", der(0x82, "tsa.example"),
         TSP_E_SIGNER_MISMATCH},
        {"an other name", otherName("tsa-rsa"), TSP_E_SIGNER_MISMATCH},
    };
    capi_test::Cert tsa = capi_test::cert("tsa-rsa");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CStamp stamp = offlineStamp({"20260101120000Z", {}, false, c.tsa});
        EXPECT_EQ(stamp.Verify(nullptr, nullptr), c.expected);
        HRESULT verdict = E_FAIL;
        EXPECT_EQ(hresult([&] { verdict = stamp.VerifyCertificate(nullptr, nullptr, 0); }), S_OK);
        EXPECT_EQ(verdict, c.expected);
        EXPECT_EQ(hresult([&] { verdict = stamp.VerifyCertificate(tsa.get(), nullptr, 0); }), S_OK);
        EXPECT_EQ(verdict, c.expected);
    }

    // An authority with alternative names: each form compared as RFC 5280 compares it.
    const std::string cert = trv_test::home() + "/san-tsa.pem";
    const std::string key = trv_test::home() + "/san-tsa.key.pem";
    ASSERT_TRUE(net_test::openssl(
        "req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/C=RU/O=Trovane Test/CN=Named TSA' "
        "-addext 'extendedKeyUsage=critical,timeStamping' -addext "
        "'subjectAltName=DNS:TSA.Example.org,email:Tsa@Example.ORG,URI:http://tsa.example/x' "
        "-keyout '" +
        key + "' -out '" + cert + "'"));
    const Case named[] = {
        {"its subject", der(0xA4, {printableName("Trovane Test", "Named TSA")}), S_OK},
        {"its DNS name in another case", der(0x82, "tsa.example.ORG"), S_OK},
        {"its mail address, host in another case", der(0x81, "Tsa@example.org"), S_OK},
        {"its mail address, mailbox in another case", der(0x81, "tsa@Example.ORG"),
         TSP_E_SIGNER_MISMATCH},
        {"its URI", der(0x86, "http://tsa.example/x"), S_OK},
        {"another DNS name", der(0x82, "tsa.example.net"), TSP_E_SIGNER_MISMATCH},
        {"the RSA authority's subject", der(0xA4, {subjectOf("tsa-rsa")}), TSP_E_SIGNER_MISMATCH},
    };
    for (const Case& c : named) {
        SCOPED_TRACE(std::string("alternative names: ") + c.name);
        CStamp stamp = offlineStamp({"20260101120000Z", {}, false, c.tsa}, cert, key);
        EXPECT_EQ(stamp.Verify(nullptr, nullptr), c.expected);
    }
}

namespace {

// The token of a bare reply with n more certificates in its certificates field: the authority's
// own certificate under other serial numbers, all distinct.
Bytes paddedToken(const Bytes& token, size_t n) {
    using der_edit::constructed;
    using der_edit::elements;
    std::vector<Bytes> info = elements(token);  // contentType, [0] content
    std::vector<Bytes> signedData = elements(elements(info.at(1)).at(0));
    Bytes base = net_test::read_file(trv_test::pki_file("tsa-rsa.der"));
    for (size_t i = 0; i < signedData.size(); ++i) {
        if (signedData[i].at(0) != 0xA0) {
            continue;
        }
        std::vector<Bytes> certs = elements(signedData[i]);
        for (size_t k = 0; k < n; ++k) {
            Bytes serial{0x02,
                         0x04,
                         0x10,
                         (unsigned char)(k >> 16),
                         (unsigned char)(k >> 8),
                         (unsigned char)k};
            certs.push_back(der_edit::with_tbs_element(base, 1, serial));
        }
        signedData[i] = constructed(0xA0, certs);
    }
    info[1] = constructed(0xA0, {constructed(0x30, signedData)});
    return constructed(0x30, info);
}

}  // namespace

// A token's certificates are not signed: anyone on the path can add to them. Importing costs work
// in proportion to the certificates (no comparison of each with all before it), and a token with
// more than 256 is refused before any of them is read.
TEST_F(ClientStampTest, ImportWorkFollowsTheCertificatesAndIsCapped) {
    Bytes reply = offlineReply("padded", "-data '" + dataFile() + "' -sha256");
    std::string tokenFile = trv_test::home() + "/padded.tst";
    ASSERT_TRUE(net_test::openssl("ts -reply -in '" + trv_test::home() +
                                  "/padded.tsr' -token_out -out '" + tokenFile + "'"));
    Bytes token = net_test::read_file(tokenFile);
    CStamp plain;
    plain.Import(token.data(), (unsigned long)token.size(), nullptr);
    DWORD own = 0;  // the authority's certificate and its chain
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(plain.get_Certificates(), nullptr);
         c != nullptr; c = CertEnumCertificatesInStore(plain.get_Certificates(), c)) {
        ++own;
    }
    ASSERT_GE(own, 1u);

    struct Case {
        size_t added;
        HRESULT expected;
    };
    const Case cases[] = {
        {100, S_OK},
        {200, S_OK},
        {256 - own, S_OK},
        {257 - own, TSP_E_TOO_MANY_CERTIFICATES},
        {5000, TSP_E_TOO_MANY_CERTIFICATES},
    };
    std::vector<uint64_t> work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.added);
        Bytes padded = paddedToken(token, c.added);
        CStamp stamp;
        uint64_t before = trv::work::Read(trv::work::Event::kStoreAddComparisons);
        EXPECT_EQ(
            hresult([&] { stamp.Import(padded.data(), (unsigned long)padded.size(), nullptr); }),
            c.expected);
        work.push_back(trv::work::Read(trv::work::Event::kStoreAddComparisons) - before);
        if (c.expected != S_OK) {
            EXPECT_EQ(hresult([&] { stamp.get_Time(); }), kInvalidState);
            continue;
        }
        DWORD held = 0;
        for (PCCERT_CONTEXT e = CertEnumCertificatesInStore(stamp.get_Certificates(), nullptr);
             e != nullptr; e = CertEnumCertificatesInStore(stamp.get_Certificates(), e)) {
            ++held;
        }
        EXPECT_EQ(held, own + c.added);
        // The padding changes nothing of the genuine token.
        EXPECT_EQ(stamp.Verify(nullptr, nullptr), S_OK);
        EXPECT_LE(work.back(), c.added + own);
    }
    // Twice the certificates, at most twice the work.
    EXPECT_LE(work[1], 2 * work[0] + 2 * own);
}

// The authority's certificate must lead to a trusted root: the chain policy alone does not ask,
// so VerifyCertificate and Send(true) return the chain's own fault.
TEST(ClientStampTrust, AnAuthorityUnderNoTrustedRootIsNotVerified) {
    struct Case {
        const char* name;
        const char* trusted;  // a root put in the user's Root store, or null
        HRESULT expected;
    };
    const Case cases[] = {
        {"no root trusted", nullptr, CERT_E_UNTRUSTEDROOT},
        {"another hierarchy's root trusted", "root-gost", CERT_E_UNTRUSTEDROOT},
        {"its own root trusted", "root-rsa", S_OK},
    };
    const Family& f = kFamilies[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.trusted != nullptr) {
            capi_test::add_to_store(L"Root", c.trusted);
        }
        CRequest r;
        request(r, f, std::string("/tsa/") + f.name);
        EXPECT_EQ(hresult([&] { r.Send(true); }), c.expected);
        CStamp stamp;
        ASSERT_EQ(hresult([&] { stamp = r.Send(false); }), S_OK);
        HRESULT verdict = E_FAIL;
        EXPECT_EQ(hresult([&] { verdict = stamp.VerifyCertificate(nullptr, nullptr, 0); }), S_OK);
        EXPECT_EQ(verdict, c.expected);
        EXPECT_EQ(stamp.Verify(nullptr, nullptr), S_OK);  // the signature itself is sound
    }
}

// The message a stamp hands out is the one its import read from the stamp's own bytes: a token
// that differs from one read before in its last octet (the signature's) is its own message and
// fails alone, and so does a copy of it.
TEST_F(ClientStampTest, EachStampHandsOutTheMessageOfItsOwnBytes) {
    for (const Family& f : kFamilies) {
        SCOPED_TRACE(f.name);
        std::string home = trv_test::home() + "/";
        std::string query = home + "own-" + f.name + ".tsq";
        std::string token = home + "own-" + f.name + ".tst";
        ASSERT_TRUE(net_test::openssl("ts -query -data '" + dataFile() + "' " + f.opensslDigest +
                                      " -cert -out '" + query + "'"));
        ASSERT_TRUE(net_test::openssl_tsa_reply(
            f.name, "-queryfile '" + query + "' -out '" + token + "' -token_out"));
        const Bytes genuine = net_test::read_file(token);
        ASSERT_FALSE(genuine.empty());
        Bytes changed = genuine;
        changed.back() ^= 1;
        auto signatureOf = [](HCRYPTMSG msg) {
            DWORD size = 0;
            EXPECT_TRUE(CryptMsgGetParam(msg, CMSG_ENCRYPTED_DIGEST, 0, nullptr, &size));
            Bytes value(size);
            EXPECT_TRUE(CryptMsgGetParam(msg, CMSG_ENCRYPTED_DIGEST, 0, value.data(), &size));
            value.resize(size);
            return value;
        };
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            CStamp a, b;
            a.Import(genuine.data(), (unsigned long)genuine.size(), nullptr);
            b.Import(changed.data(), (unsigned long)changed.size(), nullptr);
            HCRYPTMSG ma = a.get_Message(), mb = b.get_Message();
            ASSERT_NE(ma, nullptr);
            ASSERT_NE(mb, nullptr);
            Bytes sa = signatureOf(ma), sb = signatureOf(mb);
            ASSERT_FALSE(sa.empty());
            ASSERT_EQ(sa.size(), sb.size());
            // The platform hands the RSA signature out in reverse: compare the whole values.
            EXPECT_NE(sa, sb);
            EXPECT_EQ(a.Verify(nullptr, nullptr), S_OK);
            EXPECT_EQ(b.Verify(nullptr, nullptr), NTE_BAD_SIGNATURE);
            CStamp copy(b);
            EXPECT_EQ(signatureOf(copy.get_Message()), sb);
            EXPECT_EQ(copy.Verify(nullptr, nullptr), NTE_BAD_SIGNATURE);
        }
    }
}

// A verification after the search for the authority reuses what the import and the search read:
// the token is read as a message once (on import) and its certificates held in one store (an
// empty stamp opens none), its attribute arrays are taken as the import
// read them, and the authority the signing-certificate reference named is not hashed again when
// it comes back (as itself or as another context of the same bytes). Another certificate handed
// in is hashed and gets the verdict a stamp that never searched gives it.
TEST_F(ClientStampTest, AVerificationReusesWhatTheImportAndTheSearchRead) {
    using trv::work::Event;
    using trv::work::Read;
    offlineReply("reused", "-data '" + dataFile() + "' -sha256");
    std::string tokenFile = trv_test::home() + "/reused.tst";
    ASSERT_TRUE(net_test::openssl("ts -reply -in '" + trv_test::home() +
                                  "/reused.tsr' -token_out -out '" + tokenFile + "'"));
    Bytes token = net_test::read_file(tokenFile);
    for (int round = 0; round < 2; ++round) {  // the second import meets the token read before
        SCOPED_TRACE(round);
        const uint64_t reads = Read(Event::kTokenReads), opens = Read(Event::kStampStoreOpens),
                       hashes = Read(Event::kStampAuthorityHashes),
                       attributes = Read(Event::kStampAttributeReads);
        CStamp stamp;
        stamp.Import(token.data(), (unsigned long)token.size(), nullptr);
        PCCERT_CONTEXT tsa = stamp.get_TSACertificate(nullptr, 0);
        ASSERT_NE(tsa, nullptr);
        const uint64_t searchedReads = Read(Event::kTokenReads);
        const uint64_t searchedHashes = Read(Event::kStampAuthorityHashes);
        EXPECT_EQ(searchedReads - reads, 1u);
        EXPECT_EQ(Read(Event::kStampStoreOpens) - opens, 1u);
        EXPECT_GE(searchedHashes - hashes, 1u);

        capi_test::Cert same(CertCreateCertificateContext(X509_ASN_ENCODING, tsa->pbCertEncoded,
                                                          tsa->cbCertEncoded));
        ASSERT_NE(same.get(), nullptr);
        EXPECT_EQ(stamp.Verify(tsa, nullptr), S_OK);
        EXPECT_EQ(stamp.Verify(same.get(), nullptr), S_OK);
        EXPECT_EQ(Read(Event::kTokenReads), searchedReads);
        EXPECT_EQ(Read(Event::kStampAuthorityHashes), searchedHashes);
        EXPECT_EQ(Read(Event::kStampAttributeReads), attributes);

        for (const char* name : {"ocsp-rsa", "tsa-gost"}) {
            SCOPED_TRACE(name);
            capi_test::Cert other = capi_test::cert(name);
            CStamp fresh;
            fresh.Import(token.data(), (unsigned long)token.size(), nullptr);
            const uint64_t before = Read(Event::kStampAuthorityHashes);
            EXPECT_EQ(stamp.Verify(other.get(), nullptr), fresh.Verify(other.get(), nullptr));
            EXPECT_GT(Read(Event::kStampAuthorityHashes), before);
        }
    }
}

// A content-type attribute names the inner type exactly when its value decodes to it: a value of
// the inner type's own DER is known without decoding, and every other value gets the decoder's
// answer (or its error), whatever the form of the OID.
TEST(ClientStampContentType, AnswersAsTheDecoderDoes) {
    using Trovane::PKI::TSP::Client::contentTypeAttributeNames;
    const Bytes data = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    const Bytes tstInfo = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                           0x0D, 0x01, 0x09, 0x10, 0x01, 0x04};
    Bytes longForm = {0x06, 0x81, 0x09};  // the same OID with a length in long form
    longForm.insert(longForm.end(), data.begin() + 2, data.end());
    struct Case {
        const char* name;
        const char* inner;
        Bytes value;
        int expected;  // 1 names, 0 does not, -1 the decoder's answer (or error) alone
    } cases[] = {
        {"data as data", "1.2.840.113549.1.7.1", data, 1},
        {"TSTInfo as TSTInfo", "1.2.840.113549.1.9.16.1.4", tstInfo, 1},
        {"TSTInfo as data", "1.2.840.113549.1.7.1", tstInfo, 0},
        {"data as TSTInfo", "1.2.840.113549.1.9.16.1.4", data, 0},
        {"a prefix of the inner type", "1.2.840.113549.1.7.1.5", data, 0},
        {"first arcs over one octet", "2.999.3", {0x06, 0x03, 0x88, 0x37, 0x03}, 1},
        {"first arc two, second 47", "2.47.1", {0x06, 0x02, 0x7F, 0x01}, 1},
        {"arc of four octets", "1.2.268435455", {0x06, 0x05, 0x2A, 0xFF, 0xFF, 0xFF, 0x7F}, 1},
        {"arc of five octets",
         "1.2.268435456",
         {0x06, 0x06, 0x2A, 0x81, 0x80, 0x80, 0x80, 0x00},
         1},
        {"length in long form", "1.2.840.113549.1.7.1", longForm, -1},
        {"padded arc",
         "1.2.840.113549.1.7.1",
         {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x80, 0x01},
         -1},
        {"no OID", "1.2.840.113549.1.7.1", {0x04, 0x01, 0x00}, -1},
        {"leading zero in the text", "1.02.840", {0x06, 0x03, 0x2A, 0x86, 0x48}, -1},
        {"empty text", "", data, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes value = c.value;
        CRYPT_ATTR_BLOB blob{static_cast<DWORD>(value.size()), value.data()};
        CRYPT_ATTRIBUTE attribute{const_cast<LPSTR>(Trovane::ASN1::kOidContentType), 1, &blob};
        CRYPT_ATTRIBUTES attributes{1, &attribute};
        bool decoded = false;
        const HRESULT decodedError = hresult([&] {
            Trovane::ASN1::CAttrContentType type(Trovane::CBlob(value.data(), value.size()));
            decoded = std::strcmp(type.get_contentType(), c.inner) == 0;
        });
        bool answer = false;
        const HRESULT error =
            hresult([&] { answer = contentTypeAttributeNames(&attributes, c.inner, false); });
        if (c.expected >= 0) {
            EXPECT_EQ(decodedError, S_OK);
            EXPECT_EQ(decoded, c.expected == 1);
        }
        EXPECT_EQ(error, decodedError);
        if (error == S_OK) {
            EXPECT_EQ(answer, decoded);
        }
    }
    // No such attribute: the caller's choice; two of them: refused.
    CRYPT_ATTRIBUTES none{0, nullptr};
    EXPECT_TRUE(contentTypeAttributeNames(&none, "1.2.840.113549.1.7.1", true));
    EXPECT_FALSE(contentTypeAttributeNames(&none, "1.2.840.113549.1.7.1", false));
    Bytes value = data;
    CRYPT_ATTR_BLOB blob{static_cast<DWORD>(value.size()), value.data()};
    CRYPT_ATTRIBUTE twice[2] = {{const_cast<LPSTR>(Trovane::ASN1::kOidContentType), 1, &blob},
                                {const_cast<LPSTR>(Trovane::ASN1::kOidContentType), 1, &blob}};
    CRYPT_ATTRIBUTES both{2, twice};
    EXPECT_TRUE(
        FAILED(hresult([&] { contentTypeAttributeNames(&both, "1.2.840.113549.1.7.1", true); })));
}

// The time-stamp client request without a service: the administrator's policy (presets and the
// checks before sending), the imprint, the request built and imported, and what reaches the
// transport (a recorder in its place) and the trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "atl/atlexcept.h"
#include "net_test_util.h"
#include "support/support.h"
#include "test_home.h"
#include "trovane_common.h"
#include "tsp/client.h"
#include "tsp/tsp_messages.h"
#include "tsp/tsp_policy.h"
#include "tsp_test_util.h"

using Trovane::PKI::TSP::Client::CRequest;
using namespace tsp_test;

namespace {

const char kSha256[] = "2.16.840.1.101.3.4.2.1";
const char kGost94[] = "1.2.643.2.2.9";

std::vector<unsigned char> exported(CRequest& r) {
    unsigned long size = 0;
    r.Export(nullptr, &size);
    std::vector<unsigned char> out(size);
    r.Export(out.data(), &size);
    return out;
}

Trovane::PKI::TSP::CRequest decoded(const std::vector<unsigned char>& der) {
    Trovane::PKI::TSP::CRequest r;
    r.decode(Trovane::CBlob(der.data(), der.size()));
    return r;
}

// A nonce of `length` random bytes as the request's DER carries it: the top bit of its first byte
// is cleared, so it is never negative and needs no sign octet, and DER drops the leading zero
// bytes a draw may have, so it has at most `length` bytes.
void expect_positive_nonce_of_at_most(const Trovane::ASN1::CBigInteger& nonce, size_t length) {
    ASSERT_GE(nonce.cbData(), 1u);
    EXPECT_LE(nonce.cbData(), length);
    EXPECT_LT(nonce.pbData()[0], 0x80);
}

class ClientRequestTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static std::string config_path() { return trv_test::home() + "/trovane.conf"; }
    static void reset() {
        std::remove(config_path().c_str());
        ASSERT_EQ(support_registry_reload(), 0);
    }
    // The section "tsppolicy" with the given lines.
    static void policy(const std::string& lines) {
        std::ofstream(config_path(), std::ios::binary) << "[\\config\\cades\\tsppolicy]\n" << lines;
        ASSERT_EQ(support_registry_reload(), 0);
    }
};

}  // namespace

TEST_F(ClientRequestTest, EmptyPolicyPresetsAndNeedsDataThenAddress) {
    CRequest r;
    EXPECT_FALSE(r.get_CertReq());
    EXPECT_TRUE(r.get_UseNonce());
    EXPECT_EQ(r.get_DataHashAlg(), 0x801Eu);
    EXPECT_STREQ(r.get_DataHashAlgOID(), kGost94);
    EXPECT_STREQ(r.get_TSAAddress(), L"");
    EXPECT_STREQ(r.get_PolicyID(), "");
    EXPECT_EQ(hresult([&] { r.Send(false); }), TSP_E_NO_DATA_HASH);
    unsigned char hash[32] = {1};
    r.put_DataHash(hash, sizeof(hash));
    EXPECT_EQ(hresult([&] { r.Send(false); }), TSP_E_NO_ADDRESS);
    // The request was built all the same, with a positive nonce of at most eight bytes (a random
    // value may have leading zero bytes, which DER drops).
    auto request = decoded(exported(r));
    ASSERT_NE(request.get_nonce(), nullptr);
    expect_positive_nonce_of_at_most(*request.get_nonce(), 8);
    EXPECT_EQ(request.get_reqPolicy(), nullptr);
    EXPECT_FALSE(request.get_certReq());
}

TEST_F(ClientRequestTest, PolicyPresetsANewRequest) {
    policy(
        "DefaultHashAlg = string:\"2.16.840.1.101.3.4.2.1 SHA-256\"\n"
        "DefaultTSPURL = string:https://tsa.example/\n"
        "DefaultProxy = string:http://proxy.example:3128\n"
        "AuthTypeDefault = long:1\n"
        "AuthSSLTypeDefault = long:16\n"
        "ProxyAuthTypeDefault = long:8\n"
        "ProxyAuthSSLTypeDefault = long:2\n"
        "DefaultCertReq = bool:true\n"
        "UseNonceByDefault = bool:false\n"
        "NonceLength = long:16\n"
        "DefaultPolicyID = string:2.999.1.2\n");
    CRequest r;
    EXPECT_STREQ(r.get_DataHashAlgOID(), kSha256);
    EXPECT_EQ(r.get_DataHashAlg(), 0x800Cu);
    EXPECT_STREQ(r.get_TSAAddress(), L"https://tsa.example/");
    EXPECT_EQ(r.get_TSAAuthType(), CRequest::atNegotiate);
    EXPECT_STREQ(r.get_ProxyAddress(), L"http://proxy.example:3128");
    EXPECT_EQ(r.get_ProxyAuthType(), CRequest::atDigest);
    EXPECT_TRUE(r.get_CertReq());
    EXPECT_FALSE(r.get_UseNonce());
    EXPECT_STREQ(r.get_PolicyID(), "2.999.1.2");
    // An address given later keeps the type the default address chose.
    r.put_TSAAddress(L"http://other.example/");
    EXPECT_EQ(r.get_TSAAuthType(), CRequest::atNegotiate);
    r.put_UseNonce(true);
    unsigned char hash[32] = {};
    r.put_DataHash(hash, sizeof(hash));
    auto request = decoded(exported(r));
    ASSERT_NE(request.get_nonce(), nullptr);
    expect_positive_nonce_of_at_most(*request.get_nonce(), 16);
    EXPECT_STREQ(request.get_reqPolicy(), "2.999.1.2");
    EXPECT_TRUE(request.get_certReq());
}

TEST_F(ClientRequestTest, PolicyChecksBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        const char* lines;
        std::function<void(CRequest&)> setup;
        HRESULT expected;  // S_OK: the request reached the transport
    };
    auto address = [](const wchar_t* a) { return [a](CRequest& r) { r.put_TSAAddress(a); }; };
    const Case cases[] = {
        {"empty policy", "", address(L"http://tsa.example/"), S_OK},
        {"allowed TSA", "AllowedTSPs = multi:http://tsa.example/\n",
         address(L"http://tsa.example/"), S_OK},
        {"TSA in other case", "AllowedTSPs = multi:http://tsa.example/\n",
         address(L"http://TSA.example/"), TSP_E_ADDRESS_NOT_ALLOWED},
        {"TSA with trailing slash", "AllowedTSPs = multi:http://tsa.example\n",
         address(L"http://tsa.example/"), TSP_E_ADDRESS_NOT_ALLOWED},
        {"proxy list and no proxy", "AllowedProxies = multi:http://proxy.example\n",
         address(L"http://tsa.example/"), TSP_E_ADDRESS_NOT_ALLOWED},
        {"proxy listed", "AllowedProxies = multi:http://127.0.0.1:9/\n",
         [](CRequest& r) { r.put_ProxyAddress(L"http://127.0.0.1:9/"); }, S_OK},
        {"policy id disabled", "DisablePolicyID = bool:true\n",
         [](CRequest& r) { r.put_PolicyID("2.999.1.1"); }, TSP_E_POLICY_NOT_ALLOWED},
        {"policy id not listed", "AllowedPolicyID = multi:2.999.1.1\n",
         [](CRequest& r) { r.put_PolicyID(L"2.999.1.2"); }, TSP_E_POLICY_NOT_ALLOWED},
        {"policy id listed", "AllowedPolicyID = multi:2.999.1.1\n",
         [](CRequest& r) { r.put_PolicyID(L"2.999.1.1"); }, S_OK},
        {"hash not allowed", "HashAlgsAllowed = multi:2.16.840.1.101.3.4.2.1\n",
         [](CRequest& r) { r.put_DataHashAlg(kGost94); }, TSP_E_HASH_NOT_ALLOWED},
        {"hash allowed", "HashAlgsAllowed = multi:2.16.840.1.101.3.4.2.1\n",
         [](CRequest& r) { r.put_DataHashAlg(kSha256); }, S_OK},
        {"hash denied", "HashAlgsDenied = multi:1.2.643.2.2.9\n", [](CRequest&) {},
         TSP_E_HASH_NOT_ALLOWED},
        {"nonce required", "RequireNonce = bool:true\n", [](CRequest& r) { r.put_UseNonce(false); },
         TSP_E_NONCE_POLICY},
        {"nonce disabled", "DisableNonce = bool:true\n", [](CRequest&) {}, TSP_E_NONCE_POLICY},
        {"nonce both ways", "DisableNonce = bool:true\nRequireNonce = bool:true\n",
         [](CRequest& r) { r.put_UseNonce(false); }, TSP_E_NONCE_POLICY},
        {"anonymous denied", "AuthDenyAnonym = bool:true\n", address(L"http://tsa.example/"),
         TSP_E_AUTH_DENIED},
        {"anonymous denied, scheme in capitals", "AuthDenyAnonym = bool:true\n",
         address(L"HTTP://tsa.example/"), TSP_E_AUTH_DENIED},
        {"anonymous denied over plain http only", "AuthDenyAnonym = bool:true\n",
         address(L"https://tsa.example/"), S_OK},
        {"basic denied over TLS", "AuthSSLDenyBasic = bool:true\n",
         [](CRequest& r) {
             r.put_TSAAddress(L"Https://tsa.example/");
             r.put_TSAAuthType(CRequest::atBasic);
         },
         TSP_E_AUTH_DENIED},
        {"negotiate denied, digest used", "AuthDenyNegotiate = bool:true\n",
         [](CRequest& r) { r.put_TSAAuthType(CRequest::atDigest); }, S_OK},
        {"proxy anonymous denied", "ProxyAuthDenyAnonym = bool:true\n",
         [](CRequest& r) { r.put_ProxyAddress(L"hTTp://127.0.0.1:9/"); }, TSP_E_PROXY_AUTH_DENIED},
        {"proxy NTLM denied over TLS", "ProxyAuthSSLDenyNTLM = bool:true\n",
         [](CRequest& r) {
             r.put_ProxyAddress(L"https://127.0.0.1:9/");
             r.put_ProxyAuthType(CRequest::atNTLM);
         },
         TSP_E_PROXY_AUTH_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        policy(c.lines);
        RecordingTransport transport;
        CRequest r;
        r.put_TSAAddress(L"http://tsa.example/");
        unsigned char hash[32] = {};
        r.put_DataHash(hash, sizeof(hash));
        c.setup(r);
        HRESULT hr = hresult([&] { r.Send(false); });
        if (c.expected == S_OK) {
            EXPECT_EQ(hr, TSP_E_HTTP_STATUS);  // the recorder answers 202
            EXPECT_EQ(g_recorded.calls, 1);
        } else {
            EXPECT_EQ(hr, c.expected);
            EXPECT_EQ(g_recorded.calls, 0);
        }
    }
}

TEST_F(ClientRequestTest, WhatReachesTheTransport) {
    RecordingTransport transport;
    CRequest r;
    r.put_TSAAddress(L"http://user:secret@127.0.0.1:9/tsa");
    r.put_TSAAuthType(CRequest::atBasic);
    r.put_TSAUserName(L"tsa-user");
    r.put_TSAPassword(L"tsa-password");
    r.put_ProxyAddress(L"http://127.0.0.1:8/");
    r.put_ProxyUserName(L"proxy-user");
    r.put_ProxyPassword(L"proxy-password");
    r.put_DataHashAlg(kSha256);
    const unsigned char data[] = "signature value";
    r.AddData(data, sizeof(data));
    EXPECT_EQ(hresult([&] { r.Send(false); }), TSP_E_HTTP_STATUS);
    EXPECT_EQ(r.get_HTTPStatus(), 202);
    EXPECT_EQ(g_recorded.agent, L"Trovane stampagent.dll");
    EXPECT_EQ(g_recorded.header, L"Content-type: application/timestamp-query");
    EXPECT_EQ(g_recorded.address, L"http://user:secret@127.0.0.1:9/tsa");
    EXPECT_EQ(g_recorded.authType, 1u);
    EXPECT_EQ(g_recorded.user, L"tsa-user");
    EXPECT_EQ(g_recorded.password, L"tsa-password");
    EXPECT_EQ(g_recorded.proxy, L"http://127.0.0.1:8/");
    EXPECT_EQ(g_recorded.proxyCredentials, L"proxy-user:proxy-password");
    EXPECT_EQ(g_recorded.body, exported(r));
}

TEST_F(ClientRequestTest, UnchangedRequestIsResentAndChangesRebuildIt) {
    RecordingTransport transport;
    CRequest r;
    r.put_TSAAddress(L"http://127.0.0.1:9/");
    unsigned char hash[32] = {7};
    r.put_DataHash(hash, sizeof(hash));
    hresult([&] { r.Send(false); });
    std::vector<unsigned char> first = g_recorded.body;
    hresult([&] { r.Send(false); });
    EXPECT_EQ(g_recorded.body, first);
    EXPECT_EQ(g_recorded.calls, 2);
    r.put_UseNonce(false);
    EXPECT_EQ(r.get_HTTPStatus(), 0);
    hresult([&] { r.Send(false); });
    EXPECT_NE(g_recorded.body, first);
    EXPECT_EQ(decoded(g_recorded.body).get_nonce(), nullptr);
    // Two requests built one after the other carry different nonces.
    CRequest a, b;
    a.put_DataHash(hash, sizeof(hash));
    b.put_DataHash(hash, sizeof(hash));
    EXPECT_NE(decoded(exported(a))
                  .get_nonce()
                  ->get_value()
                  .compare(decoded(exported(b)).get_nonce()->get_value()),
              0);
}

TEST_F(ClientRequestTest, ImprintFromDataOrGiven) {
    // SHA-256 of "abc" (FIPS 180-2), hashed in two pieces.
    const unsigned char expected[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                      0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                      0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                      0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    CRequest r;
    r.put_DataHashAlg(kSha256);
    r.AddData(reinterpret_cast<const unsigned char*>("a"), 1);
    r.AddData(reinterpret_cast<const unsigned char*>("bc"), 2);
    unsigned char hash[32] = {};
    EXPECT_EQ(hresult([&] { r.put_DataHash(hash, 32); }), NTE_BAD_HASH_STATE);
    EXPECT_EQ(hresult([&] { r.put_DataHashAlg(kGost94); }), NTE_BAD_HASH_STATE);
    unsigned long size = 0;
    r.get_DataHash(nullptr, &size);
    EXPECT_EQ(size, 32u);
    size = 31;
    EXPECT_EQ(hresult([&] { r.get_DataHash(hash, &size); }), HRESULT_FROM_WIN32(ERROR_MORE_DATA));
    EXPECT_EQ(size, 32u);
    r.get_DataHash(hash, &size);
    EXPECT_EQ(std::vector<unsigned char>(hash, hash + 32),
              std::vector<unsigned char>(expected, expected + 32));
    EXPECT_EQ(hresult([&] { r.AddData(hash, 1); }), CRYPT_E_EXISTS);
    r.ResetData();
    r.AddData(hash, 1);
    r.ResetData();
    r.put_DataHash(expected, 32);
    EXPECT_EQ(hresult([&] { r.AddData(hash, 1); }), CRYPT_E_EXISTS);

    // An OID the platform does not know: accepted, sent with a given hash, not hashed here.
    CRequest unknown;
    unknown.put_DataHashAlg("1.2.3.4.5");
    EXPECT_EQ(unknown.get_DataHashAlg(), 0u);
    EXPECT_NE(hresult([&] { unknown.AddData(hash, 1); }), S_OK);
    unknown.ResetData();
    unknown.put_DataHash(expected, 32);
    auto request = decoded(exported(unknown));
    EXPECT_STREQ(request.get_hashAlgorithm().get_algorithm(), "1.2.3.4.5");
    // Another unknown OID is another request, though both map to no ALG_ID.
    unknown.put_DataHashAlg("1.2.3.4.6");
    EXPECT_STREQ(decoded(exported(unknown)).get_hashAlgorithm().get_algorithm(), "1.2.3.4.6");
    // An ALG_ID without OID is refused with the look-up's error and stays stored.
    EXPECT_LT(hresult([&] { unknown.put_DataHashAlg(0xFFFFu); }), 0);
    EXPECT_EQ(unknown.get_DataHashAlg(), 0xFFFFu);
}

TEST_F(ClientRequestTest, ImportTakesAForeignRequestAndRefusesBadBytesWhole) {
    std::string file = trv_test::home() + "/foreign.tsq";
    std::string data = trv_test::home() + "/foreign.dat";
    std::ofstream(data) << "content";
    ASSERT_TRUE(net_test::openssl("ts -query -data '" + data + "' -sha256 -no_nonce -cert " +
                                  "-tspolicy 2.999.1.2 -out '" + file + "'"));
    net_test::Bytes foreign = net_test::read_file(file);

    CRequest r;
    unsigned char hash[32] = {9};
    r.put_DataHash(hash, sizeof(hash));
    std::vector<unsigned char> before = exported(r);
    // Bytes that are no request change nothing: the request sent stays the one built here.
    std::vector<unsigned char> garbage(foreign.begin(), foreign.end() - 3);
    EXPECT_NE(hresult([&] { r.Import(garbage.data(), (unsigned long)garbage.size()); }), S_OK);
    EXPECT_EQ(exported(r), before);
    EXPECT_TRUE(r.get_UseNonce());

    r.Import(foreign.data(), (unsigned long)foreign.size());
    EXPECT_EQ(exported(r), std::vector<unsigned char>(foreign.begin(), foreign.end()));
    EXPECT_FALSE(r.get_UseNonce());
    EXPECT_TRUE(r.get_CertReq());
    EXPECT_STREQ(r.get_PolicyID(), "2.999.1.2");
    EXPECT_STREQ(r.get_DataHashAlgOID(), kSha256);
    EXPECT_EQ(r.get_DataHashAlg(), 0x800Cu);
}

TEST_F(ClientRequestTest, CopyTakesSettingsAndRequestButReadsThePolicyAgain) {
    RecordingTransport transport;
    CRequest r;
    r.put_TSAAddress(L"http://127.0.0.1:9/");
    r.put_DataHashAlg(kSha256);
    r.AddData(reinterpret_cast<const unsigned char*>("abc"), 3);
    CRequest copy(r);  // the hash in progress is duplicated
    unsigned char a[32], b[32];
    unsigned long sa = sizeof(a), sb = sizeof(b);
    copy.get_DataHash(a, &sa);
    r.get_DataHash(b, &sb);
    EXPECT_EQ(std::vector<unsigned char>(a, a + sa), std::vector<unsigned char>(b, b + sb));
    hresult([&] { r.Send(false); });
    policy("DefaultCertReq = bool:true\n");
    CRequest assigned;
    assigned = r;
    EXPECT_EQ(assigned.get_HTTPStatus(), 202);
    EXPECT_EQ(exported(assigned), exported(r));
    EXPECT_STREQ(assigned.get_TSAAddress(), L"http://127.0.0.1:9/");
    EXPECT_FALSE(assigned.get_CertReq());  // the source's setting, not the new default
    EXPECT_TRUE(assigned.get_Response().empty());
}

TEST_F(ClientRequestTest, TraceLeavesOutUserInformationOfTheAddress) {
    std::string trace = trv_test::home() + "/tsp-trace.log";
    std::remove(trace.c_str());
    policy("");
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\tsp\\Level", 0x7F), 0);
    ASSERT_EQ(support_registry_set_string("\\config\\trace\\tsp\\File", "tsp-trace.log"), 0);
    {
        RecordingTransport transport;
        CRequest r;
        r.put_TSAAddress(L"http://user:s3cret@127.0.0.1:9/tsa");
        r.put_TSAPassword(L"p4ssword");
        unsigned char hash[32] = {};
        r.put_DataHash(hash, sizeof(hash));
        hresult([&] { r.Send(false); });
    }
    reset();
    std::ifstream in(trace, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Sending request to"), std::string::npos);
    EXPECT_NE(text.find("127.0.0.1:9/tsa"), std::string::npos);
    EXPECT_NE(text.find("HTTP STATUS: 202"), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_EQ(text.find("p4ssword"), std::string::npos);
}

// The exchange with the local responder: the address search, each misbehaviour of the responder
// with its error, the freshness checks and the response handlers.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ocsp/ocsp_client.h"
#include "ocsp_test_util.h"

using namespace Trovane;
using namespace Trovane::PKI::OCSP;
using namespace Trovane::PKI::OCSP::Client;
using namespace ocsp_test;

namespace {

CRequest request_for(const std::string& name) {
    Cert c = capi_test::cert(name);
    return CRequest(c.get(), nullptr);
}

// A handler that answers what it is told and counts its calls.
class FixedHandler : public IResponseHandler {
public:
    explicit FixedHandler(long result) : m_result(result) {}
    long OnResponse(const CResponse&) override {
        ++calls;
        return m_result;
    }
    int calls = 0;

private:
    long m_result;
};

}  // namespace

TEST(OcspExchange, AnswersOfTheResponderFoundThroughTheCertificate) {
    for (const char* name : {"signer-rsa", "signer-gost2012-256", "signer-gost2001"}) {
        SCOPED_TRACE(name);
        CRequest r = request_for(name);
        const CResponse& response = r.Send(true);
        EXPECT_EQ(response.get_SRStatus(0), 0u);
        EXPECT_EQ(r.get_HTTPStatus(), 200u);
        EXPECT_EQ(std::wstring(r.get_OCSPAddress()), responder_url(issuer_of(name)));
        // The response kept is the exact reply, with our nonce echoed.
        CResponse copy;
        CBlob bytes = r.get_Response();
        copy.Import(bytes.pbData(), (unsigned long)bytes.cbData(), &r);
        EXPECT_TRUE(copy.get_HasNonce());
    }
    // Revoked: the verifying handler ends the exchange at once.
    CRequest revoked = request_for("revoked-rsa");
    EXPECT_EQ(code_of([&] { revoked.Send(true); }), OCSP_E_REVOKED);
    // Without verification the response comes back and says so.
    CRequest plain = request_for("revoked-gost");
    EXPECT_EQ(plain.Send(false).get_SRStatus(0), 1u);
}

TEST(OcspExchange, EveryMisbehaviourHasItsError) {
    struct Row {
        const char* bad;
        bool nonce;
        HRESULT expected;
    } rows[] = {
        {"http-404", true, OCSP_E_HTTP_STATUS},
        {"http-500", true, OCSP_E_HTTP_STATUS},
        {"nonce-wrong", true, OCSP_E_NONCE_MISMATCH},
        {"nonce-missing", true, OCSP_E_NONCE_MISMATCH},
        {"unknown", true, OCSP_E_UNKNOWN},
        {"wrong-key", true, (HRESULT)0x800B0110L},
        {"badsig", true, CRYPT_E_NOT_FOUND},
        {"expired", true, OCSP_E_PRODUCED_AT},
        {"stale", false, OCSP_E_PRODUCED_AT},
        {"redirect-file", true, OCSP_E_HTTP_STATUS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bad);
        CRequest r = request_for("signer-rsa");
        r.put_UseNonce(row.nonce);
        r.put_OCSPAddress(responder_url("inter-rsa", row.bad).c_str());
        EXPECT_EQ(code_of([&] { r.Send(true); }), row.expected);
    }
    // Unsuccessful statuses.
    CRequest later = request_for("signer-rsa");
    std::string base = trv_test::peer_url("base");
    later.put_OCSPAddress(std::wstring(base.begin(), base.end()).append(L"/ocsp-error/3").c_str());
    EXPECT_EQ(code_of([&] { later.Send(false); }), OCSP_E_NOT_SUCCESSFUL);
    // A delegated responder without ocsp-nocheck whose certificate is good.
    CRequest checked = request_for("signer-rsa");
    checked.put_OCSPAddress(responder_url("inter-rsa", "checked-responder").c_str());
    EXPECT_EQ(checked.Send(true).get_SRStatus(0), 0u);
}

// Each nonce class a response can stand in to the request it is imported for, with the one
// verdict of the import: only the request's nonce echoed, or no nonce on either side, passes.
TEST(OcspExchange, ImportMapsEveryNonceClass) {
    CRequest withNonce = request_for("signer-rsa");
    CRequest otherNonce = request_for("signer-rsa");
    CRequest without = request_for("signer-rsa");
    without.put_UseNonce(false);
    withNonce.Send(false);
    without.Send(false);
    unsigned long size = 0;
    otherNonce.Export(nullptr, &size);  // its encoding, and with it its nonce
    ASSERT_FALSE(RequestNonce(withNonce).empty());
    ASSERT_FALSE(RequestNonce(otherNonce).empty());
    ASSERT_NE(RequestNonce(withNonce), RequestNonce(otherNonce));
    ASSERT_TRUE(RequestNonce(without).empty());
    const CBlob echoed = withNonce.get_Response();
    const CBlob plain = without.get_Response();
    struct Row {
        const char* name;
        const CBlob* response;
        const CRequest* request;
        NonceMatch match;
        HRESULT expected;
    } rows[] = {
        {"equal", &echoed, &withNonce, NonceMatch::Equal, S_OK},
        {"both absent", &plain, &without, NonceMatch::BothAbsent, S_OK},
        {"response only", &echoed, &without, NonceMatch::ResponseOnly, OCSP_E_NONCE_MISMATCH},
        {"request only", &plain, &withNonce, NonceMatch::RequestOnly, OCSP_E_NONCE_MISMATCH},
        {"differ", &echoed, &otherNonce, NonceMatch::Differ, OCSP_E_NONCE_MISMATCH},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CResponse alone;
        alone.Import(row.response->pbData(), (unsigned long)row.response->cbData(), nullptr);
        EXPECT_EQ(alone.MatchNonce(RequestNonce(*row.request)), row.match);
        const CBlob& own = RequestNonce(*row.request);
        EXPECT_EQ(alone.VerifyNonce(own.pbData(), (unsigned long)own.cbData()),
                  row.expected == S_OK);
        CResponse r;
        EXPECT_EQ(code_of([&] {
                      r.Import(row.response->pbData(), (unsigned long)row.response->cbData(),
                               row.request);
                  }),
                  row.expected);
    }
}

// Failures of the exchange keep the client's one code; the thread's last error tells them apart.
TEST(OcspExchange, TransportFailuresSayWhatFailed) {
    struct Row {
        const char* bad;
        const char* limit;  // a value of "\config\net" for the row, or null
        long value;
        uint64_t status;
        DWORD error;
    } rows[] = {
        {"reset", nullptr, 0, 0, ERROR_INTERNET_CONNECTION_RESET},
        {"redirect-same", nullptr, 0, 302, ERROR_INTERNET_REDIRECT_FAILED},
        {"not-http", nullptr, 0, 0, ERROR_INTERNET_INVALID_SERVER_RESPONSE},
        {"http-500", nullptr, 0, 500, 0},
        // The responder's answer is larger than the cap.
        {nullptr, "\\config\\net\\MaxBodyBytes", 100, 0, ERROR_FILE_TOO_LARGE},
        // Last: a peer that sends nothing within the time-out is backed off like one that refuses.
        {"slow", "\\config\\net\\TimeoutMs", 500, 0, ERROR_INTERNET_TIMEOUT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.bad != nullptr ? row.bad : "cap");
        if (row.limit != nullptr) {
            ASSERT_EQ(support_registry_set_long(row.limit, row.value), 0);
        }
        CRequest r = request_for("signer-rsa");
        r.put_OCSPAddress(responder_url("inter-rsa", row.bad != nullptr ? row.bad : "").c_str());
        CSP_SetLastError(0x1234);
        EXPECT_EQ(code_of([&] { r.Send(false); }), OCSP_E_HTTP_STATUS);
        EXPECT_EQ(CSP_GetLastError(), row.error);
        EXPECT_EQ(r.get_HTTPStatus(), row.status);
        if (row.limit != nullptr) {
            support_registry_delete_value(row.limit);
        }
    }
}

TEST(OcspExchange, FreshnessLimitsFollowThePolicy) {
    // Two days old with a nonce: within the default week; over a day when the unit is hours.
    CRequest stale = request_for("signer-rsa");
    stale.put_OCSPAddress(responder_url("inter-rsa", "stale").c_str());
    EXPECT_EQ(stale.Send(false).get_SRStatus(0), 0u);
    {
        ScopedPolicy unit("ThisUpdateAccuracy", "h");
        ScopedPolicy count("ThisUpdateAccuracyUnits", 24L);
        CRequest hours = request_for("signer-rsa");
        hours.put_OCSPAddress(responder_url("inter-rsa", "stale").c_str());
        EXPECT_EQ(code_of([&] { hours.Send(false); }), OCSP_E_THIS_UPDATE);
    }
    // Without a nonce the producedAt tolerance applies, unless switched off.
    CRequest off = request_for("signer-rsa");
    off.put_UseNonce(false);
    off.put_DisableProducedAtCheck(true);
    off.put_OCSPAddress(responder_url("inter-rsa", "stale").c_str());
    EXPECT_EQ(off.Send(false).get_SRStatus(0), 0u);
    {
        ScopedPolicy accuracy("ResponseAccuracy", 0L);
        CRequest zero = request_for("signer-rsa");
        zero.put_UseNonce(false);
        zero.put_OCSPAddress(responder_url("inter-rsa", "stale").c_str());
        EXPECT_EQ(zero.Send(false).get_SRStatus(0), 0u);
    }
    {
        // A tolerance beyond 32-bit microseconds (two days) is held whole.
        ScopedPolicy accuracy("ResponseAccuracy", 3L * 86400 * 1000);
        CRequest wide = request_for("signer-rsa");
        wide.put_UseNonce(false);
        wide.put_OCSPAddress(responder_url("inter-rsa", "stale").c_str());
        EXPECT_EQ(wide.Send(false).get_SRStatus(0), 0u);
    }
}

TEST(OcspExchange, AddressSearchAndHandlers) {
    // Two single requests and no address: only DefaultOCSPURL, and none configured.
    CRequest two = request_for("signer-rsa");
    two.AddSingleRequest();
    Cert kx = capi_test::cert("kx-rsa");
    two.put_SRCertIDFromCert(kx.get(), nullptr, 1, nullptr);
    EXPECT_EQ(code_of([&] { two.Send(false); }), OCSP_E_NO_ADDRESS);
    {
        std::string url = trv_test::peer_url("ocsp-inter-rsa");
        ScopedPolicy def("DefaultOCSPURL", url.c_str());
        CRequest both = request_for("signer-rsa");
        both.AddSingleRequest();
        both.put_SRCertIDFromCert(kx.get(), nullptr, 1, nullptr);
        const CResponse& response = both.Send(true);
        EXPECT_EQ(response.get_SRNumber(), 2u);
    }
    // The certificate's address denied by the policy: no other candidate gets further.
    {
        std::string url = trv_test::peer_url("ocsp-inter-rsa");
        ScopedPolicy denied = ScopedPolicy::list("DeniedOCSPs", url);
        CRequest r = request_for("signer-rsa");
        EXPECT_EQ(code_of([&] { r.Send(false); }), OCSP_E_ADDRESS_DENIED);
    }
    // The caller's handler: a refusal is raised, never returned as a response.
    FixedHandler refuse(ERROR_ACCESS_DENIED);
    CRequest refused = request_for("signer-rsa");
    refused.put_ResponseHandler(&refuse);
    EXPECT_EQ(code_of([&] { refused.Send(true); }), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
    EXPECT_EQ(refuse.calls, 1);
    FixedHandler revoked(CERT_E_REVOKED);
    CRequest search = request_for("signer-rsa");
    search.put_ResponseHandler(&revoked);
    EXPECT_EQ(code_of([&] { search.Send(false); }), CERT_E_REVOKED);
    FixedHandler accept(0);
    CRequest accepted = request_for("signer-gost2012-256");
    accepted.put_ResponseHandler(&accept);
    EXPECT_EQ(accepted.Send(true).get_SRStatus(0), 0u);
    EXPECT_EQ(accept.calls, 1);
}

namespace {

// An AuthorityInfoAccess naming one OCSP responder by its URL (under 100 characters).
Bytes ocsp_access(const std::string& url) {
    Bytes aia = {0x30, 0x00, 0x30, 0x00, 0x06, 0x08, 0x2B, 0x06,
                 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x86, (unsigned char)url.size()};
    aia.insert(aia.end(), url.begin(), url.end());
    aia[1] = (unsigned char)(aia.size() - 2);
    aia[3] = (unsigned char)(aia.size() - 4);
    return aia;
}

// Another process puts the issuer's copy into LocalMachine Trust (replacing one there) with the
// OCSP-address property given; true when it did.
bool put_in_machine_trust(PCCERT_CONTEXT issuer, const Bytes& aia) {
    pid_t pid = fork();
    if (pid == 0) {
        HCERTSTORE trust = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Trust");
        PCCERT_CONTEXT added = nullptr;
        CRYPT_DATA_BLOB value{(DWORD)aia.size(), const_cast<BYTE*>(aia.data())};
        bool ok = trust != nullptr &&
                  CertAddCertificateContextToStore(trust, issuer, CERT_STORE_ADD_REPLACE_EXISTING,
                                                   &added) &&
                  CertSetCertificateContextProperty(
                      added, CERT_CA_OCSP_AUTHORITY_INFO_ACCESS_PROP_ID, 0, &value);
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    return pid > 0 && waitpid(pid, &status, 0) == pid && status == 0;
}

}  // namespace

// The issuer's copy in the machine's stores (Root, Trust, TrustedPeople, CA) may name a responder
// in a property, tried after the certificate's own address. A copy that another process puts into
// LocalMachine Trust between two requests is found by the second.
TEST(OcspExchange, AddressFromTheIssuersCopyInTheMachineStores) {
    Cert signer = capi_test::cert("signer-rsa");
    Cert issuer = capi_test::cert("inter-rsa");
    // The certificate's own address is denied; the property names the same responder under
    // another URL (the responder ignores the query).
    std::string own = trv_test::peer_url("ocsp-inter-rsa");
    std::string viaIssuer = own + "?from=issuer-property";
    ScopedPolicy denied = ScopedPolicy::list("DeniedOCSPs", own);
    ASSERT_LT(viaIssuer.size(), 100u);

    CRequest before(signer.get(), issuer.get());
    EXPECT_EQ(code_of([&] { before.Send(true); }), OCSP_E_ADDRESS_DENIED);

    ASSERT_TRUE(put_in_machine_trust(issuer.get(), ocsp_access(viaIssuer)));

    CRequest after(signer.get(), issuer.get());
    EXPECT_EQ(after.Send(true).get_SRStatus(0), 0u);
    EXPECT_EQ(std::wstring(after.get_OCSPAddress()),
              std::wstring(viaIssuer.begin(), viaIssuer.end()));
}

// A property of the issuer's copy that does not decode fails the request, and the copy the search
// held is let go: a later request reads the store afresh and finds the property mended meanwhile
// by another process.
TEST(OcspExchange, AnIssuerPropertyThatDoesNotDecodeLeavesTheStoreFree) {
    Cert signer = capi_test::cert("signer-rsa");
    Cert issuer = capi_test::cert("inter-rsa");
    std::string own = trv_test::peer_url("ocsp-inter-rsa");
    std::string viaIssuer = own + "?from=issuer-property";
    ScopedPolicy denied = ScopedPolicy::list("DeniedOCSPs", own);
    ASSERT_LT(viaIssuer.size(), 100u);
    const Bytes broken = {0x30, 0x05, 0x30, 0x03, 0x06};

    ASSERT_TRUE(put_in_machine_trust(issuer.get(), broken));
    CRequest first(signer.get(), issuer.get());
    HRESULT failed = code_of([&] { first.Send(true); });
    EXPECT_TRUE(FAILED(failed));
    EXPECT_NE(failed, OCSP_E_ADDRESS_DENIED);

    ASSERT_TRUE(put_in_machine_trust(issuer.get(), ocsp_access(viaIssuer)));
    CRequest second(signer.get(), issuer.get());
    EXPECT_EQ(second.Send(true).get_SRStatus(0), 0u);
    EXPECT_EQ(std::wstring(second.get_OCSPAddress()),
              std::wstring(viaIssuer.begin(), viaIssuer.end()));
}

TEST(OcspExchange, CredentialsAndClientCertificatesAreSentOrRefused) {
    // A TLS client certificate cannot go over plain http: the exchange fails instead of dropping
    // it.
    CRequest r = request_for("signer-rsa");
    Cert client = capi_test::cert("signer-rsa");
    r.put_ClientCertificate(client.get());
    EXPECT_EQ(code_of([&] { r.Send(false); }), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    // Over https, to a responder that requires one, it is presented with its key.
    ASSERT_EQ(support_registry_set_string("\\config\\net\\CAFile",
                                          trv_test::pki_file("roots.pem").c_str()),
              0);
    capi_test::import_key(capi_test::kKeyCases[2]);
    capi_test::link_key(client.get(), capi_test::kKeyCases[2]);
    CRequest tls = request_for("signer-rsa");
    std::string url = trv_test::peer_url("base-tls-client") + "/ocsp/inter-rsa";
    tls.put_OCSPAddress(std::wstring(url.begin(), url.end()).c_str());
    tls.put_ClientCertificate(client.get());
    EXPECT_EQ(tls.Send(false).get_SRStatus(0), 0u);
    EXPECT_EQ(tls.get_HTTPStatus(), 200u);
    support_registry_delete_value("\\config\\net\\CAFile");
    // Responder credentials go with the request; the responder ignores them and answers.
    CRequest creds = request_for("signer-rsa");
    creds.put_OCSPAuthType(CRequest::authBasic);
    creds.put_OCSPUserName(L"user");
    creds.put_OCSPPassword(L"secret");
    EXPECT_EQ(creds.Send(false).get_SRStatus(0), 0u);
}

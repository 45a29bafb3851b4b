// The OCSP client against the local responder and its misbehaviours: responses imported and
// verified, the verifying handler, requests built, signed and sent, and the forged responder.
// Policies are read per object here (LegacyPolicyReading), so that each test sets its own.
#include <gtest/gtest.h>

#include <cstring>

#include "ocsp/ocsp_client.h"
#include "ocsp/ocsp_private.h"
#include "ocsp_test_util.h"
#include "support/work.h"
#include "test_home.h"
#include "trovane_ocsp.h"

using namespace Trovane;
using namespace Trovane::PKI::OCSP;
using namespace Trovane::PKI::OCSP::Client;
using namespace ocsp_test;

namespace {

// Every test of the program starts with the test PKI trusted and the legacy policy reading on.
void prepareHome() {
    support_registry_set_bool(policy_path("LegacyPolicyReading").c_str(), 1);
    install_test_pki_trust();
}
const bool kPrepared = trv_test::each_home(&prepareHome);

CResponse imported(const CBlob& bytes) {
    CResponse r;
    r.Import(bytes.pbData(), (unsigned long)bytes.cbData(), nullptr);
    return r;
}

// A request for one certificate of the test PKI (issuer found by chain building).
CRequest request_for(const std::string& name) {
    Cert c = capi_test::cert(name);
    return CRequest(c.get(), nullptr);
}

// A responder certificate that only looks like the CA: self-signed, with the CA's subject, and
// a response for cert signed with its key and carrying it.
CBlob forged_response(const std::string& cert) {
    std::string ca = issuer_of(cert);
    bool ok = false;
    std::string subject =
        openssl_output("x509 -in " + ca + ".pem -noout -subject -nameopt compat", &ok);
    EXPECT_TRUE(ok) << subject;
    subject = subject.substr(subject.find('=') + 1);
    while (!subject.empty() && (subject.back() == '\n' || subject.back() == ' ')) {
        subject.pop_back();
    }
    std::string key = tmp("forged.key"), pem = tmp("forged.pem"), req = tmp("forged.req"),
                resp = tmp("forged.resp");
    std::string out = openssl_output("req -x509 -newkey rsa:2048 -nodes -keyout '" + key +
                                         "' -out '" + pem + "' -days 30 -subj '" + subject +
                                         "' -addext basicConstraints=critical,CA:TRUE",
                                     &ok);
    EXPECT_TRUE(ok) << out;
    out = openssl_output(
        "ocsp -issuer " + ca + ".pem -cert " + cert + ".pem -no_nonce -reqout '" + req + "'", &ok);
    EXPECT_TRUE(ok) << out;
    out = openssl_output("ocsp -index ca/" + ca + "/index.txt -CA " + ca + ".pem -rsigner '" + pem +
                             "' -rkey '" + key + "' -reqin '" + req + "' -respout '" + resp +
                             "' -nmin 60",
                         &ok);
    EXPECT_TRUE(ok) << out;
    return read_blob(resp);
}

// forged_response's response with its certificates taken out (they lie outside the signed data,
// so the signature still holds), and the forged responder's certificate, which alone answers it.
struct BareForged {
    CBlob bytes;
    CResponse response;
    CBlob responder;
};
BareForged bare_forged_response(const std::string& cert) {
    CResponseMessage outer;
    outer.decode(forged_response(cert));
    CBasicResponse basic;
    basic.decode(*outer.get_response());
    EXPECT_EQ(basic.get_responderID().get_type(), CResponderID::byName);
    basic.put_certs(nullptr);
    CBlob inner = basic.encode();
    outer.put_response("1.3.6.1.5.5.7.48.1.1", &inner);
    bool ok = false;
    std::string der = tmp("forged.der");
    std::string out =
        openssl_output("x509 -in '" + tmp("forged.pem") + "' -outform DER -out '" + der + "'", &ok);
    EXPECT_TRUE(ok) << out;
    CBlob bytes = outer.encode();
    CResponse response = imported(bytes);
    return {bytes, response, read_blob(der)};
}

}  // namespace

// ---- the response: import, getters, export ----------------------------------------------------

TEST(OcspResponse, ImportsWhatTheResponderSaysWithTimesAndCertificates) {
    struct Row {
        const char* cert;
        const char* bad;
        uint32_t status;
    } rows[] = {{"signer-rsa", "", 0},
                {"revoked-rsa", "", 1},
                {"signer-gost2012-256", "", 0},
                {"revoked-gost", "", 1},
                {"signer-gost2001", "unknown", 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.cert) + " " + row.bad);
        CBlob bytes = responder_answer(row.cert, row.bad);
        CResponse r = imported(bytes);
        EXPECT_EQ(r.get_Status(), successful);
        ASSERT_EQ(r.get_SRNumber(), 1u);
        Cert c = capi_test::cert(row.cert);
        EXPECT_EQ(r.get_SRIndexByCert(c.get(), nullptr), 0u);
        EXPECT_EQ(r.get_SRStatus(0), row.status);
        if (row.status == 1) {
            ASSERT_NE(r.get_SRRevTime(0), nullptr);
            EXPECT_EQ(*r.get_SRRevTime(0), CDateTime(2025, 6, 1, 0, 0, 0));
            ASSERT_NE(r.get_SRRevReason(0), nullptr);
            EXPECT_EQ(*r.get_SRRevReason(0), ASN1::crlReasonKeyCompromise);
        } else {
            EXPECT_EQ(r.get_SRRevTime(0), nullptr);
        }
        EXPECT_FALSE(r.get_HasNonce());
        EXPECT_NE(r.get_SRNextUpdate(0), nullptr);
        EXPECT_NE(r.get_Certificates(), nullptr);
        // A certificate of another issuer is not covered.
        Cert other = capi_test::cert(std::string(row.cert).find("gost") != std::string::npos
                                         ? "signer-rsa"
                                         : "signer-gost2012-256");
        EXPECT_EQ(r.get_SRIndexByCert(other.get(), nullptr), kNotFound);
        // Export gives the bytes back; a buffer one byte short is refused with the size set.
        unsigned long size = 0;
        r.Export(nullptr, &size);
        EXPECT_EQ(size, bytes.cbData());
        Bytes out(size);
        unsigned long shortSize = size - 1;
        EXPECT_EQ(code_of([&] { r.Export(out.data(), &shortSize); }),
                  HRESULT_FROM_WIN32(ERROR_MORE_DATA));
        EXPECT_EQ(shortSize, size);
        r.Export(out.data(), &size);
        EXPECT_EQ(blob(out), bytes);
        // A copy re-imports the same bytes.
        CResponse copy(r);
        EXPECT_EQ(copy.get_SRStatus(0), row.status);
    }
}

TEST(OcspResponse, BareBasicResponsesUnsuccessfulStatusesAndBadInput) {
    CBlob bytes = responder_answer("signer-rsa");
    CResponseMessage outer;
    outer.decode(bytes);
    CResponse bare = imported(*outer.get_response());
    EXPECT_EQ(bare.get_Status(), successful);
    unsigned long size = 0;
    bare.Export(nullptr, &size);
    EXPECT_EQ(size, outer.get_response()->cbData());

    CResponseMessage later;
    later.put_responseStatus(tryLater);
    CResponse r = imported(later.encode());
    EXPECT_EQ(r.get_Status(), tryLater);
    EXPECT_EQ(code_of([&] { r.get_SRNumber(); }), OCSP_E_NOT_SUCCESSFUL);
    EXPECT_EQ(code_of([&] { r.Verify(nullptr, nullptr); }), OCSP_E_NOT_SUCCESSFUL);

    CResponse empty;
    EXPECT_EQ(code_of([&] { empty.Import(nullptr, 0, nullptr); }), E_INVALIDARG);
    const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
    EXPECT_EQ(code_of([&] { empty.Import(garbage, sizeof garbage, nullptr); }),
              (HRESULT)0x80093101L);
    EXPECT_EQ(code_of([&] { empty.get_Status(); }), OCSP_E_NOT_IMPORTED);
    // A failed import after a good one keeps nothing of either.
    CResponse once = imported(bytes);
    CBlob truncated(bytes.pbData(), bytes.cbData() - 3);
    EXPECT_NE(code_of([&] {
                  once.Import(truncated.pbData(), (unsigned long)truncated.cbData(), nullptr);
              }),
              S_OK);
    EXPECT_EQ(code_of([&] { once.get_Status(); }), OCSP_E_NOT_IMPORTED);
    EXPECT_EQ(code_of([&] { CResponse copy(empty); }), E_INVALIDARG);
    // Another response type is refused.
    CResponseMessage other;
    other.put_responseStatus(successful);
    other.put_response("1.2.3.4", outer.get_response());
    EXPECT_EQ(code_of([&] { imported(other.encode()); }), (HRESULT)0x8007065EL);
}

// A response read once is kept by its exact bytes and shared by copies and later imports: each
// import still answers for its own bytes only, and what one object judged (the responder it
// accepted) stays with that object.
TEST(OcspResponse, ReadingsKeptAnswerForTheirOwnBytesOnly) {
    CBlob good = responder_answer("signer-rsa");
    CBlob revoked = responder_answer("signer-rsa", "revoked");
    CResponse r = imported(good);
    EXPECT_EQ(r.get_SRStatus(0), 0u);
    r.Import(revoked.pbData(), (unsigned long)revoked.cbData(), nullptr);
    EXPECT_EQ(r.get_SRStatus(0), 1u);
    r.Import(good.pbData(), (unsigned long)good.cbData(), nullptr);
    EXPECT_EQ(r.get_SRStatus(0), 0u);

    // One bit of the signature changed: read again, and its signature refused.
    CResponseMessage outer;
    outer.decode(good);
    CBasicResponse basic;
    basic.decode(*outer.get_response());
    ASSERT_NE(basic.get_signature(), nullptr);
    const CBlob& signature = *basic.get_signature();
    const unsigned char* at = static_cast<const unsigned char*>(
        memmem(good.pbData(), good.cbData(), signature.pbData(), signature.cbData()));
    ASSERT_NE(at, nullptr);
    CBlob tampered = good;
    tampered.pbData()[at - good.pbData() + signature.cbData() / 2] ^= 0x01;
    CResponse accepted = imported(good);
    ASSERT_EQ(accepted.Verify(nullptr, nullptr), S_OK);
    PCCERT_CONTEXT responder = accepted.get_OCSPCertificate(nullptr, 0);
    ASSERT_NE(responder, nullptr);
    CResponse altered = imported(tampered);
    EXPECT_EQ(altered.Verify(responder, nullptr), NTE_BAD_SIGNATURE);
    HRESULT returned = S_OK;
    HRESULT thrown = code_of([&] { returned = altered.Verify(nullptr, nullptr); });
    EXPECT_TRUE(thrown != S_OK || returned != S_OK);

    // The responder one object accepted does not come with the same bytes to another.
    ASSERT_EQ(accepted.VerifyCertificate(nullptr, true, nullptr, 0), S_OK);
    ASSERT_EQ(accepted.VerifySR(0, nullptr, nullptr), S_OK);
    CResponse fresh = imported(good);
    EXPECT_EQ(code_of([&] { fresh.VerifySR(0, nullptr, nullptr); }), OCSP_E_NOT_SUCCESSFUL);
    CResponse copy(accepted);
    EXPECT_EQ(code_of([&] { copy.VerifySR(0, nullptr, nullptr); }), OCSP_E_NOT_SUCCESSFUL);

    // The certificate identifier computed for one issuer and serial number answers for no other.
    Cert signer = capi_test::cert("signer-rsa");
    Cert issuer = capi_test::cert(issuer_of("signer-rsa"));
    Cert wrongIssuer = capi_test::cert("root-rsa");
    Cert sameIssuer = capi_test::cert("revoked-rsa");
    // Each is computed once while this thread keeps it: later look-ups, in this response or a
    // copy, build no key for the process's cache.
    uint64_t keys = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(r.get_SRIndexByCert(signer.get(), issuer.get()), 0u);
        EXPECT_EQ(r.get_SRIndexByCert(signer.get(), wrongIssuer.get()), kNotFound);
        EXPECT_EQ(r.get_SRIndexByCert(sameIssuer.get(), issuer.get()), kNotFound);
        CResponse copied(r);
        EXPECT_EQ(copied.get_SRIndexByCert(signer.get(), issuer.get()), 0u);
        if (round == 0) {
            keys = trv::work::Read(trv::work::Event::kOcspCertIdKeys);
        }
    }
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspCertIdKeys), keys);
    // A response is looked up for a certificate when found and again when judged: it keeps what
    // it reads of the certificate (its notAfter), and no copy of it, from the first look-up on.
    const uint64_t copies = trv::work::Read(trv::work::Event::kOcspDetachedCopies);
    CResponse unseen = imported(responder_answer("signer-rsa"));
    CResponse again(unseen);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(unseen.get_SRIndexByCert(signer.get(), issuer.get()), 0u);
        EXPECT_EQ(again.get_SRIndexByCert(signer.get(), issuer.get()), 0u);
    }
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspDetachedCopies), copies);
}

// A single response produced after the certificate it names expired is refused once that
// certificate was looked up in it (or asked for); a copy of the response keeps what was read.
TEST(OcspResponse, ASingleResponseAfterItsCertificateExpiredIsRefused) {
    Cert expired = capi_test::cert("expired-rsa");
    Cert issuer = capi_test::cert(issuer_of("expired-rsa"));
    const CBlob bytes = responder_answer("expired-rsa");
    bool yes = true;
    CResponse r = imported(bytes);
    EXPECT_EQ(r.VerifySR(0, nullptr, &yes), S_OK);
    ASSERT_EQ(r.get_SRIndexByCert(expired.get(), issuer.get()), 0u);
    EXPECT_EQ(r.VerifySR(0, nullptr, &yes), OCSP_E_THIS_UPDATE);
    CResponse copy(r);
    EXPECT_EQ(copy.VerifySR(0, nullptr, &yes), OCSP_E_THIS_UPDATE);
    // The same single response looked up for a certificate still valid then is not refused.
    Cert current = capi_test::cert("signer-rsa");
    CResponse other = imported(responder_answer("signer-rsa"));
    ASSERT_EQ(
        other.get_SRIndexByCert(current.get(), capi_test::cert(issuer_of("signer-rsa")).get()), 0u);
    EXPECT_EQ(other.VerifySR(0, nullptr, &yes), S_OK);
    // Asked for in a request: the response imported for it knows the certificate too.
    CRequest request(expired.get(), issuer.get());
    CResponse asked;
    asked.Import(bytes.pbData(), (unsigned long)bytes.cbData(), &request);
    EXPECT_EQ(asked.VerifySR(0, nullptr, &yes), OCSP_E_THIS_UPDATE);
}

// ---- verification -----------------------------------------------------------------------------

TEST(OcspVerify, ResponderFoundCheckedAndEntitled) {
    for (const char* name : {"signer-rsa", "signer-gost2012-256"}) {
        SCOPED_TRACE(name);
        CResponse r = imported(responder_answer(name));
        // Before the responder's certificate was judged, no single response is relied on.
        EXPECT_EQ(code_of([&] { r.VerifySR(0, nullptr, nullptr); }), OCSP_E_NOT_SUCCESSFUL);
        bool no = false;
        EXPECT_EQ(r.VerifySR(0, nullptr, &no), (HRESULT)0x800B0110L);
        PCCERT_CONTEXT responder = r.get_OCSPCertificate(nullptr, 0);
        ASSERT_NE(responder, nullptr);
        EXPECT_EQ(
            Trovane::CBlob(responder->pbCertEncoded, responder->cbCertEncoded),
            der(std::string(name).find("gost") != std::string::npos ? "ocsp-gost" : "ocsp-rsa"));
        EXPECT_EQ(r.Verify(nullptr, nullptr), S_OK);
        EXPECT_EQ(r.VerifyCertificate(nullptr, true, nullptr, 0), S_OK);
        EXPECT_EQ(r.VerifySR(0, nullptr, nullptr), S_OK);
        // The wrong certificate: a bad signature verdict.
        Cert wrong = capi_test::cert(issuer_of(name));
        EXPECT_EQ(r.Verify(wrong.get(), nullptr), NTE_BAD_SIGNATURE);
    }
    // A new import (or an assignment) forgets the responder accepted for the earlier content.
    CResponse r = imported(responder_answer("signer-rsa"));
    ASSERT_EQ(r.Verify(nullptr, nullptr), S_OK);
    CBlob gost = responder_answer("signer-gost2012-256");
    r.Import(gost.pbData(), (unsigned long)gost.cbData(), nullptr);
    EXPECT_EQ(r.Verify(nullptr, nullptr), S_OK);
    CResponse other = imported(responder_answer("signer-rsa"));
    ASSERT_EQ(other.Verify(nullptr, nullptr), S_OK);
    other = r;
    EXPECT_EQ(other.Verify(nullptr, nullptr), S_OK);
}

// The responder is found by the response's signature: verifying the response with that very
// certificate checks the signature no second time. Any other certificate, a copy of the responder
// included, is checked, and the responder of an earlier content counts for nothing.
TEST(OcspVerify, FoundResponderIsNotCheckedTwice) {
    CResponse r = imported(responder_answer("signer-rsa"));
    uint64_t before = trv::work::Read(trv::work::Event::kOcspResponseSignatureChecks);
    PCCERT_CONTEXT responder = r.get_OCSPCertificate(nullptr, 0);
    ASSERT_NE(responder, nullptr);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspResponseSignatureChecks) - before, 1u);
    EXPECT_EQ(r.Verify(responder, nullptr), S_OK);
    EXPECT_EQ(r.Verify(nullptr, nullptr), S_OK);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspResponseSignatureChecks) - before, 1u);

    Cert copy = capi_test::cert("ocsp-rsa");
    EXPECT_EQ(r.Verify(copy.get(), nullptr), S_OK);
    Cert wrong = capi_test::cert(issuer_of("signer-rsa"));
    EXPECT_EQ(r.Verify(wrong.get(), nullptr), NTE_BAD_SIGNATURE);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspResponseSignatureChecks) - before, 3u);

    // Another content under the same object: the earlier responder is checked against it.
    ATL2::CCertContext kept;
    kept.AttachCopy(responder);
    CBlob byCa = responder_answer("signer-rsa", "wrong-key");
    r.Import(byCa.pbData(), (unsigned long)byCa.cbData(), nullptr);
    EXPECT_EQ(r.Verify(kept, nullptr), NTE_BAD_SIGNATURE);
}

// A response's signature is checked through the default provider's context kept for the
// process: once a provider's first check made it, no check acquires a context, whether the
// signature verifies or not.
TEST(OcspVerify, SignatureChecksAcquireNoProvider) {
    for (const char* name : {"signer-rsa", "signer-gost2012-256"}) {
        SCOPED_TRACE(name);
        Cert wrong = capi_test::cert(issuer_of(name));
        CResponse warm = imported(responder_answer(name));
        ASSERT_EQ(warm.Verify(wrong.get(), nullptr), NTE_BAD_SIGNATURE);
        Cert responder = capi_test::cert(
            std::string(name).find("gost") != std::string::npos ? "ocsp-gost" : "ocsp-rsa");
        const uint64_t before = trv::work::Read(trv::work::Event::kProviderAcquires);
        for (int i = 0; i < 3; ++i) {
            CResponse r = imported(responder_answer(name));
            EXPECT_EQ(r.Verify(wrong.get(), nullptr), NTE_BAD_SIGNATURE);
            EXPECT_EQ(r.Verify(responder.get(), nullptr), S_OK);
        }
        EXPECT_EQ(trv::work::Read(trv::work::Event::kProviderAcquires), before);
    }
}

TEST(OcspVerify, MisbehavingRespondersAreRefused) {
    // Signed by a CA that did not issue the certificate: found, verifies, but not entitled
    // (nor may the CA's key, for keyCertSign and cRLSign only, sign responses).
    CResponse wrongKey = imported(responder_answer("signer-rsa", "wrong-key"));
    EXPECT_EQ(wrongKey.Verify(nullptr, nullptr), S_OK);
    EXPECT_EQ(wrongKey.VerifyCertificate(nullptr, false, nullptr, 0), (HRESULT)0x800B0110L);

    // A corrupted signature: no certificate verifies it.
    CResponse badsig = imported(responder_answer("signer-rsa", "badsig"));
    EXPECT_EQ(badsig.get_OCSPCertificate(nullptr, 0), nullptr);
    EXPECT_EQ(code_of([&] { badsig.Verify(nullptr, nullptr); }), CRYPT_E_NOT_FOUND);
    Cert responder = capi_test::cert("ocsp-rsa");
    EXPECT_EQ(badsig.Verify(responder.get(), nullptr), NTE_BAD_SIGNATURE);

    // A delegated responder without ocsp-nocheck is itself checked (by its CA's CRL): good.
    CResponse checked = imported(responder_answer("signer-rsa", "checked-responder"));
    EXPECT_EQ(checked.Verify(nullptr, nullptr), S_OK);
    EXPECT_EQ(checked.VerifyCertificate(nullptr, true, nullptr, 0), S_OK);

    // A responder certificate made to look like the CA (its name, its own key, self-signed,
    // carried in the response) is not trusted.
    CResponse forged = imported(forged_response("signer-rsa"));
    EXPECT_EQ(forged.Verify(nullptr, nullptr), S_OK);
    EXPECT_EQ(forged.VerifyCertificate(nullptr, false, nullptr, 0), (HRESULT)0x800B0109L);
}

// A responder named by its subject is asked of each store by that name, in the store's order: the
// certificates of other names are passed over without a look at each, and one of the same name
// whose key does not verify the signature is passed over for the next.
TEST(OcspVerify, ARespondersNameIsAskedOfTheStores) {
    BareForged made = bare_forged_response("signer-rsa");
    ASSERT_FALSE(::testing::Test::HasFailure());
    CResponse& bare = made.response;
    const CBlob& forged = made.responder;
    capi_test::Store store = capi_test::memory_store();
    // The CA first: the forged responder's name, another key.
    for (const char* name : {"inter-rsa", "root-rsa", "signer-rsa", "revoked-rsa", "ocsp-rsa"}) {
        ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), capi_test::cert(name).get(),
                                                     CERT_STORE_ADD_ALWAYS, nullptr));
    }
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), capi_test::kEnc, forged.pbData(),
                                                 (DWORD)forged.cbData(), CERT_STORE_ADD_ALWAYS,
                                                 nullptr));
    void* stores[1] = {store.get()};
    const uint64_t before = trv::work::Read(trv::work::Event::kOcspResponderCandidates);
    PCCERT_CONTEXT found = bare.get_OCSPCertificate(stores, 1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(CBlob(found->pbCertEncoded, found->cbCertEncoded), forged);
    // The response's own (empty) store, then the CA and the forged certificate.
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspResponderCandidates) - before, 3u);
    EXPECT_EQ(bare.Verify(nullptr, nullptr), S_OK);
    Cert ca = capi_test::cert("inter-rsa");
    EXPECT_EQ(bare.Verify(ca.get(), nullptr), NTE_BAD_SIGNATURE);

    // Without the forged certificate no other certificate answers for it.
    capi_test::Store others = capi_test::memory_store();
    for (const char* name : {"inter-rsa", "ocsp-rsa"}) {
        ASSERT_TRUE(CertAddCertificateContextToStore(others.get(), capi_test::cert(name).get(),
                                                     CERT_STORE_ADD_ALWAYS, nullptr));
    }
    CResponse again = imported(made.bytes);
    void* otherStores[1] = {others.get()};
    EXPECT_EQ(again.get_OCSPCertificate(otherStores, 1), nullptr);
}

// A responder found among the response's own certificates answers every later search of the
// same object (they are searched first and never change); one found in a caller's store is looked
// for again, as that store may have changed. A copy and a new import search afresh.
TEST(OcspVerify, AResponderAmongItsOwnCertificatesIsFoundOncePerResponse) {
    auto searched = [](const CResponse& r, void** stores, unsigned long count,
                       PCCERT_CONTEXT* found) {
        const uint64_t before = trv::work::Read(trv::work::Event::kOcspResponderCandidates);
        *found = r.get_OCSPCertificate(stores, count);
        return trv::work::Read(trv::work::Event::kOcspResponderCandidates) - before;
    };
    PCCERT_CONTEXT first = nullptr;
    PCCERT_CONTEXT again = nullptr;
    CResponse carried = imported(responder_answer("signer-rsa"));
    const uint64_t checks = trv::work::Read(trv::work::Event::kOcspResponseSignatureChecks);
    EXPECT_GT(searched(carried, nullptr, 0, &first), 0u);
    ASSERT_NE(first, nullptr);
    const CBlob responder(first->pbCertEncoded, first->cbCertEncoded);
    EXPECT_EQ(searched(carried, nullptr, 0, &again), 0u);
    EXPECT_EQ(again, first);
    EXPECT_EQ(carried.Verify(again, nullptr), S_OK);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspResponseSignatureChecks) - checks, 1u);
    CResponse copied(carried);
    EXPECT_GT(searched(copied, nullptr, 0, &again), 0u);
    EXPECT_EQ(CBlob(again->pbCertEncoded, again->cbCertEncoded), responder);
    // Another content under the same object: its own responder, not the earlier one.
    CBlob byCa = responder_answer("signer-rsa", "wrong-key");
    carried.Import(byCa.pbData(), (unsigned long)byCa.cbData(), nullptr);
    EXPECT_GT(searched(carried, nullptr, 0, &again), 0u);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(CBlob(again->pbCertEncoded, again->cbCertEncoded), responder);

    // Carried by no certificate of its own: found in a store, then not in one without it.
    BareForged made = bare_forged_response("signer-rsa");
    ASSERT_FALSE(::testing::Test::HasFailure());
    CResponse& bare = made.response;
    const CBlob& forged = made.responder;
    capi_test::Store with = capi_test::memory_store();
    ASSERT_TRUE(CertAddEncodedCertificateToStore(with.get(), capi_test::kEnc, forged.pbData(),
                                                 (DWORD)forged.cbData(), CERT_STORE_ADD_ALWAYS,
                                                 nullptr));
    capi_test::Store without = capi_test::memory_store();
    ASSERT_TRUE(CertAddCertificateContextToStore(without.get(), capi_test::cert("inter-rsa").get(),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    void* withStores[1] = {with.get()};
    void* withoutStores[1] = {without.get()};
    EXPECT_GT(searched(bare, withStores, 1, &first), 0u);
    ASSERT_NE(first, nullptr);
    const uint64_t bareChecks = trv::work::Read(trv::work::Event::kOcspResponseSignatureChecks);
    EXPECT_GT(searched(bare, withStores, 1, &again), 0u);
    EXPECT_NE(again, nullptr);
    // Found again as the very certificate taken before, its signature not checked again; one of
    // its name ahead of it (the CA's, another key) is judged as ever and passed over.
    EXPECT_EQ(again, first);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspResponseSignatureChecks) - bareChecks, 0u);
    capi_test::Store caFirst = capi_test::memory_store();
    ASSERT_TRUE(CertAddCertificateContextToStore(caFirst.get(), capi_test::cert("inter-rsa").get(),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    ASSERT_TRUE(CertAddEncodedCertificateToStore(caFirst.get(), capi_test::kEnc, forged.pbData(),
                                                 (DWORD)forged.cbData(), CERT_STORE_ADD_ALWAYS,
                                                 nullptr));
    void* caFirstStores[1] = {caFirst.get()};
    EXPECT_GT(searched(bare, caFirstStores, 1, &again), 0u);
    EXPECT_EQ(again, first);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspResponseSignatureChecks) - bareChecks, 1u);
    EXPECT_GT(searched(bare, withoutStores, 1, &again), 0u);
    EXPECT_EQ(again, nullptr);
}

TEST(OcspVerify, CriticalExtensionLists) {
    EXPECT_TRUE(CriticalAccepted("*", "1.2.3"));
    EXPECT_FALSE(CriticalAccepted(nullptr, "1.2.3"));
    EXPECT_TRUE(CriticalAccepted("1.2.3", "1.2.3"));
    EXPECT_TRUE(CriticalAccepted("1.9;1.2.3", "1.2.3"));
    EXPECT_FALSE(CriticalAccepted("1.2", "1.2.3"));
    EXPECT_FALSE(CriticalAccepted("1.2.3.4", "1.2.3"));
}

TEST(OcspVerify, AuthorizedAndNocheckResponderLists) {
    Cert responder = capi_test::cert("ocsp-checked-rsa");
    std::wstring thumb = ThumbprintText(responder.get());
    std::string narrow(thumb.begin(), thumb.end());
    EXPECT_FALSE(IsOCSPAuthorized(responder.get()));
    {
        // Stored with blanks and in lower case: the list is normalised when read.
        std::string spaced;
        for (size_t i = 0; i < narrow.size(); ++i) {
            spaced += (char)tolower(narrow[i]);
            if (i % 2 == 1) {
                spaced += ' ';
            }
        }
        ScopedPolicy authorized = ScopedPolicy::list("AuthorizedOCSPs", "0000|" + spaced);
        EXPECT_TRUE(IsOCSPAuthorized(responder.get()));
    }
    EXPECT_FALSE(IsOCSPAuthorized(responder.get()));
    EXPECT_FALSE(IsOCSPAuthorized(nullptr));
}

// ---- the verifying handler --------------------------------------------------------------------

TEST(OcspHandler, JudgesEachSingleRequest) {
    CRequest request = request_for("signer-rsa");
    CVerifyingResponseHandler handler(request, nullptr, 0);
    EXPECT_EQ(handler.OnResponse(imported(responder_answer("signer-rsa"))), 0);
    EXPECT_EQ(handler.OnResponse(imported(responder_answer("signer-rsa", "unknown"))),
              OCSP_E_UNKNOWN);
    EXPECT_EQ(
        code_of([&] { handler.OnResponse(imported(responder_answer("signer-rsa", "revoked"))); }),
        OCSP_E_REVOKED);
    CResponseMessage later;
    later.put_responseStatus(tryLater);
    EXPECT_EQ(handler.OnResponse(imported(later.encode())), OCSP_E_NOT_SUCCESSFUL);
    // A response that answers only some of the single requests.
    request.AddSingleRequest();
    Cert second = capi_test::cert("kx-rsa");
    request.put_SRCertIDFromCert(second.get(), nullptr, 1, nullptr);
    EXPECT_EQ(handler.OnResponse(imported(responder_answer("signer-rsa"))),
              OCSP_E_NO_SINGLE_RESPONSE);
}

// ---- the request --------------------------------------------------------------------------------

TEST(OcspRequest, DefaultsNonceAndEncoding) {
    CRequest fresh;
    EXPECT_TRUE(fresh.get_UseNonce());
    EXPECT_FALSE(fresh.get_UseAcceptableResponses());
    EXPECT_EQ(fresh.get_SRNumber(), 1u);
    unsigned long size = 0;
    EXPECT_EQ(code_of([&] { fresh.Export(nullptr, &size); }), CRYPT_E_NOT_FOUND);

    CRequest r = request_for("signer-gost2012-256");
    EXPECT_STREQ(r.get_SRCertID(0).get_hashAlgorithm().get_algorithm(), "1.2.643.7.1.1.2.2");
    EXPECT_STREQ(request_for("signer-rsa").get_SRCertID(0).get_hashAlgorithm().get_algorithm(),
                 "1.3.14.3.2.26");
    r.Export(nullptr, &size);
    Bytes first(size), second(size);
    r.Export(first.data(), &size);
    r.Export(second.data(), &size);
    EXPECT_EQ(first, second);
    CRequestMessage m;
    m.decode(blob(first));
    ASSERT_NE(m.get_requestExtensions(), nullptr);
    const ASN1::CExtension& nonce = m.get_requestExtensions()->front();
    EXPECT_STREQ(nonce.get_extnID(), "1.3.6.1.5.5.7.48.1.2");
    EXPECT_FALSE(nonce.get_critical());
    ASSERT_EQ(nonce.get_extnValue().cbData(), 10u);
    EXPECT_EQ(nonce.get_extnValue().pbData()[0], 0x04);
    EXPECT_EQ(nonce.get_extnValue().pbData()[1], 0x08);

    // openssl reads it as a request for that certificate.
    std::string path = tmp("ours.req");
    write_file(path, blob(first));
    bool ok = false;
    std::string text = openssl_output("ocsp -reqin '" + path + "' -req_text", &ok);
    EXPECT_TRUE(ok) << text;
    EXPECT_NE(text.find("OCSP Nonce"), std::string::npos) << text;

    // Policy values: no nonce bytes, the acceptable-responses extension last, a hash given.
    ScopedPolicy length("NonceLength", 0L);
    ScopedPolicy accept("UseAcceptRespByDefault", true);
    ScopedPolicy hash("CertIDHashAlg", "1.2.643.7.1.1.2.3 streebog 512");
    CRequest p = request_for("signer-rsa");
    EXPECT_STREQ(p.get_SRCertID(0).get_hashAlgorithm().get_algorithm(), "1.2.643.7.1.1.2.3");
    size = 0;
    p.Export(nullptr, &size);
    Bytes bytes(size);
    p.Export(bytes.data(), &size);
    m = CRequestMessage();
    m.decode(blob(bytes));
    ASSERT_EQ(m.get_requestExtensions()->size(), 2u);
    EXPECT_EQ(m.get_requestExtensions()->front().get_extnValue().writeToHexString(), "0400");
    EXPECT_STREQ(m.get_requestExtensions()->back().get_extnID(), "1.3.6.1.5.5.7.48.1.4");
}

TEST(OcspRequest, ContentRulesImportAndExtensions) {
    CRequest r = request_for("signer-rsa");
    EXPECT_EQ(code_of([&] { r.get_SRCertID(1); }), CRYPT_E_INVALID_INDEX);
    Cert cert = capi_test::cert("signer-rsa");
    Cert wrongIssuer = capi_test::cert("inter-gost");
    EXPECT_EQ(code_of([&] { r.put_SRCertIDFromCert(cert.get(), wrongIssuer.get(), 0, nullptr); }),
              (HRESULT)0x800B0107L);
    EXPECT_EQ(code_of([&] { r.put_SRCertIDFromCert(nullptr, nullptr, 0, nullptr); }), E_FAIL);
    // A self-signed certificate is its own issuer.
    Cert root = capi_test::cert("root-rsa");
    r.put_SRCertIDFromCert(root.get(), nullptr, 0, nullptr);
    EXPECT_EQ(r.get_SRCertID(0), CCertID(ASN1::CAlgorithmIdentifierEx("1.3.14.3.2.26"),
                                         der("root-rsa"), der("root-rsa")));
    // A certificate whose signature its issuer's key does not verify has no issuer.
    Bytes spoilt = capi_test::pki("signer-rsa.der");
    spoilt.back() ^= 1;
    Cert badSignature(
        CertCreateCertificateContext(X509_ASN_ENCODING, spoilt.data(), (DWORD)spoilt.size()));
    ASSERT_NE(badSignature, nullptr);
    EXPECT_EQ(code_of([&] { r.put_SRCertIDFromCert(badSignature.get(), nullptr, 0, nullptr); }),
              (HRESULT)0x8009100EL);
    EXPECT_EQ(r.get_SRCertID(0), CCertID(ASN1::CAlgorithmIdentifierEx("1.3.14.3.2.26"),
                                         der("root-rsa"), der("root-rsa")));

    // A nonce brought by the caller needs the switch off first.
    CExtNonce nonce(ASN1::toOctetString(CBlob((const unsigned char*)"12345678", 8)));
    ASN1::CExtensions ext{ASN1::CExtension(nonce, false)};
    EXPECT_EQ(code_of([&] { r.put_AdditionalExtensions(&ext); }), (HRESULT)0x80071392L);
    r.put_UseNonce(false);
    r.put_AdditionalExtensions(&ext);
    EXPECT_TRUE(r.get_UseNonce());
    EXPECT_TRUE(r.get_AdditionalExtensions()->empty());

    // Per-request extensions: the CRL locator, then the historical request (critical), then
    // the service locator; a certificate without distribution points has no CRL locator.
    CRequest s = request_for("signer-rsa");
    s.put_SRCRLLocatorFromCertCDP(cert.get(), 0);
    CExtHistoricalRequest hist;
    CDateTime when(2025, 3, 1, 0, 0, 0);
    hist.put_crlTime(&when);
    s.put_SRHistoricalRequest(&hist, 0);
    s.put_SRServiceLocatorFromCertAIA(cert.get(), 0);
    EXPECT_EQ(code_of([&] { s.put_SRCRLLocatorFromCertCDP(root.get(), 0); }),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    unsigned long size = 0;
    s.Export(nullptr, &size);
    Bytes bytes(size);
    s.Export(bytes.data(), &size);
    CRequestMessage m;
    m.decode(blob(bytes));
    const ASN1::CExtensions* single = m.get_requestList().front().get_singleRequestExtensions();
    ASSERT_NE(single, nullptr);
    ASSERT_EQ(single->size(), 3u);
    auto it = single->begin();
    EXPECT_STREQ((it++)->get_extnID(), CExtCRLLocator::kOid);
    EXPECT_TRUE(it->get_critical());
    EXPECT_STREQ((it++)->get_extnID(), CExtHistoricalRequest::kOid);
    EXPECT_STREQ(it->get_extnID(), CExtServiceLocator::kOid);

    // Imported, the request keeps its bytes and its per-request extensions.
    CRequest imported;
    imported.Import(bytes.data(), (unsigned long)bytes.size());
    EXPECT_NE(imported.get_SRHistoricalRequest(0), nullptr);
    EXPECT_NE(imported.get_SRServiceLocator(0), nullptr);
    EXPECT_NE(imported.get_SRCRLLocator(0), nullptr);
    Bytes again(size);
    imported.Export(again.data(), &size);
    EXPECT_EQ(again, bytes);
    // Twice the same extension, or garbage: refused.
    EXPECT_EQ(code_of([&] { imported.Import(bytes.data(), 3); }), (HRESULT)0x80093101L);

    // Addresses from the certificate: only OCSP entries, counted from 0.
    CRequest a;
    EXPECT_TRUE(a.put_OCSPAddressFromCertAIA(cert.get(), 0));
    EXPECT_EQ(std::wstring(a.get_OCSPAddress()), responder_url("inter-rsa"));
    EXPECT_FALSE(a.put_OCSPAddressFromCertAIA(cert.get(), 1));
}

TEST(OcspRequest, SignedRequestsAreFrozenVerifiedAndChecked) {
    for (size_t k : {0u, 2u}) {
        const capi_test::KeyCase& key = capi_test::kKeyCases[k];
        SCOPED_TRACE(key.cert);
        capi_test::import_key(key);
        Cert signer = capi_test::cert(key.cert);
        capi_test::link_key(signer.get(), key);
        CRequest r = request_for(key.cert);
        // Exported first, then signed: the request is made again, signed.
        unsigned long size = 0;
        r.Export(nullptr, &size);
        r.Sign(signer.get(), CRequest::certsChainWithoutRoot, nullptr);
        EXPECT_NE(std::string(r.get_SignatureAlgorithmOID()), "");
        EXPECT_EQ(code_of([&] { r.Sign(signer.get(), CRequest::certsSigner, nullptr); }),
                  (HRESULT)0x8004D011L);
        EXPECT_EQ(code_of([&] { r.put_UseNonce(false); }), (HRESULT)0x8004D011L);
        size = 0;
        r.Export(nullptr, &size);
        Bytes bytes(size);
        r.Export(bytes.data(), &size);
        CRequestMessage m;
        m.decode(blob(bytes));
        ASSERT_NE(m.get_signature(), nullptr);
        ASSERT_NE(m.get_signatureCerts(), nullptr);
        EXPECT_EQ(m.get_signatureCerts()->size(), 2u);  // the signer and its CA, not the root
        EXPECT_EQ(r.get_RequestorCertificate(nullptr, 0), signer.get());
        EXPECT_EQ(r.Verify(nullptr, nullptr, true), S_OK);
        EXPECT_EQ(r.VerifyCertificate(nullptr, nullptr, 0), S_OK);

        // Imported elsewhere: frozen, the requestor found among its certificates.
        CRequest received;
        received.Import(bytes.data(), (unsigned long)bytes.size());
        EXPECT_EQ(code_of([&] { received.AddSingleRequest(); }), (HRESULT)0x8004D011L);
        PCCERT_CONTEXT requestor = received.get_RequestorCertificate(nullptr, 0);
        ASSERT_NE(requestor, nullptr);
        EXPECT_TRUE(
            CertCompareCertificate(X509_ASN_ENCODING, requestor->pCertInfo, signer->pCertInfo));
        EXPECT_EQ(received.Verify(nullptr, nullptr, true), S_OK);
        EXPECT_EQ(received.VerifyCertificate(nullptr, nullptr, 0), S_OK);
        Cert other = capi_test::cert(k == 0 ? "signer-gost2012-256" : "kx-rsa");
        EXPECT_EQ(received.Verify(other.get(), "*", false), k == 0 ? S_OK : NTE_BAD_SIGNATURE);
    }
    // Unsigned requests have no requestor.
    CRequest unsigned_ = request_for("signer-rsa");
    EXPECT_EQ(code_of([&] { unsigned_.get_RequestorCertificate(nullptr, 0); }),
              (HRESULT)0x8004D011L);
}

// The requestor's certificate must chain to a trusted root: a request signed under a hierarchy
// the stores do not trust, carrying that whole hierarchy, is refused.
TEST(OcspRequest, RequestorUnderAnUntrustedRootIsRefused) {
    const std::string path = tmp("untrusted-signer.req");
    const std::string others = tmp("untrusted-hierarchy.pem");
    const std::string pathval = trv_test::pki_dir() + "/../pathval/";
    CBlob hierarchy = read_blob(pathval + "inter.pem");
    hierarchy += read_blob(pathval + "root.pem");
    write_file(others, hierarchy);
    bool ok = false;
    std::string text = openssl_output(
        "ocsp -issuer inter-rsa.pem -cert signer-rsa.pem -signer ../pathval/ee.pem -signkey "
        "../pathval/keys/ee.key.pem -sign_other '" +
            others + "' -no_nonce -reqout '" + path + "'",
        &ok);
    ASSERT_TRUE(ok) << text;
    CBlob bytes = read_blob(path);
    CRequest received;
    received.Import(const_cast<unsigned char*>(bytes.pbData()), (unsigned long)bytes.cbData());
    ASSERT_NE(received.get_RequestorCertificate(nullptr, 0), nullptr);
    EXPECT_EQ(received.Verify(nullptr, nullptr, true), S_OK);  // the signature itself is good
    EXPECT_EQ(received.VerifyCertificate(nullptr, nullptr, 0), CERT_E_UNTRUSTEDROOT);
}

TEST(OcspRequest, PolicyChecks) {
    CRequest r = request_for("signer-rsa");
    {
        ScopedPolicy disable("DisableNonce", true);
        CRequest p = request_for("signer-rsa");
        EXPECT_EQ(code_of([&] { p.Send(true); }), OCSP_E_EXTENSION_POLICY);
    }
    {
        ScopedPolicy unsignedOff("DisableUnsignedRequests", true);
        CRequest p = request_for("signer-rsa");
        EXPECT_EQ(code_of([&] { p.Send(true); }), OCSP_E_UNSIGNED_REFUSED);
    }
    {
        ScopedPolicy proxies = ScopedPolicy::list("AllowedProxies", "http://proxy.example:3128");
        CRequest p = request_for("signer-rsa");
        EXPECT_EQ(code_of([&] { p.Send(true); }), OCSP_E_ADDRESS_DENIED);
    }
    {
        ScopedPolicy deny("AuthSSLDenyBasic", true);
        CRequest p = request_for("signer-rsa");
        p.put_OCSPAddress(L"https://127.0.0.1:1/ocsp");
        p.put_OCSPAuthType(CRequest::authBasic);
        EXPECT_EQ(code_of([&] { p.Send(false); }), OCSP_E_AUTH_DENIED);
        p.put_OCSPAddress(L"http://127.0.0.1:1/ocsp");
        // Over plain http basic is allowed here: the exchange goes on (and fails to connect).
        EXPECT_NE(code_of([&] { p.Send(false); }), OCSP_E_AUTH_DENIED);
    }
}

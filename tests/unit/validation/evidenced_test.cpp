// Validation against the evidence embedded in a signature: a CMS signature of the test PKI gets
// the references and values an initial validation collected, the extraction reads them back,
// and the evidenced validation gives the same verdict offline; a missing reference or value
// makes it fail.
#include "validation/evidence/evidenced.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "asn1/signing_cert_id.h"
#include "asn1rt/tlv.h"
#include "atl/atlexcept.h"
#include "chain_util.h"
#include "loopback_peer.h"
#include "msg_util.h"
#include "ocsp/msg/response.h"
#include "ocsp/ocsp_client.h"
#include "support/call_stores.h"
#include "support/support.h"
#include "support/work.h"
#include "validation/checks/crl_check.h"
#include "validation/checks/evidenced_processes.h"
#include "validation/checks/initial_processes.h"
#include "validation/checks/ocsp_check.h"
#include "validation/engine/policy_verification.h"
#include "validation/engine/process.h"
#include "validation/engine/revocation.h"
#include "validation/evidence/evidence.h"
#include "validation/evidence/extraction.h"
#include "validation/evidence/initial.h"

using namespace chain_test;
using Trovane::CBlob;
using namespace Trovane::PKI::CAdES;

namespace {

// The evidence extractions' work counters as they stand when the object is made.
struct EvidenceWork {
    uint64_t candidates = trv::work::Read(trv::work::Event::kEvidenceCandidates);
    uint64_t references = trv::work::Read(trv::work::Event::kEvidenceReferences);
    uint64_t copies = trv::work::Read(trv::work::Event::kEvidenceCopies);
    uint64_t storeLookups = trv::work::Read(trv::work::Event::kEvidenceStoreLookups);
};

const FILETIME kIn2026 = day(2026, 1, 1);
const char kSha256[] = "2.16.840.1.101.3.4.2.1";

Bytes der_length(size_t n) {
    if (n < 0x80) {
        return {static_cast<unsigned char>(n)};
    }
    Bytes out;
    while (n > 0) {
        out.insert(out.begin(), static_cast<unsigned char>(n & 0xFF));
        n >>= 8;
    }
    out.insert(out.begin(), static_cast<unsigned char>(0x80 | out.size()));
    return out;
}

Bytes tlv(unsigned char tag, const Bytes& value) {
    Bytes out{tag};
    Bytes len = der_length(value.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// An Attribute of id-aa arc 1.2.840.113549.1.9.16.2.<last> with one value.
Bytes attribute(unsigned char last, const CBlob& value) {
    Bytes oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, last};
    Bytes body = tlv(0x06, oid);
    Bytes set = tlv(0x31, Bytes(value.pbData(), value.pbData() + value.cbData()));
    body.insert(body.end(), set.begin(), set.end());
    return tlv(0x30, body);
}

struct Evidence {
    CCompleteCertificateRefs certRefs;
    CCompleteRevocationRefs revRefs;
    Trovane::CBlobList certValues;
    Trovane::CBlobList crlValues;
    Trovane::CBlobList ocspValues;
};

// What an initial validation of the signer by CRL collects, as the attributes carry it: the
// certificate references without the signer's own entry.
Evidence collect(const char* signer, const char* root, const char* inter) {
    ATL2::CCertStore others, roots, crls;
    EXPECT_EQ(others.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    EXPECT_EQ(roots.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    EXPECT_EQ(crls.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    add(others, capi_test::cert(inter).get());
    add(roots, capi_test::cert(root).get());
    for (const char* name : {inter, root}) {
        EXPECT_TRUE(CertAddCRLContextToStore(crls, capi_test::crl(name).get(),
                                             CERT_STORE_ADD_ALWAYS, nullptr));
    }
    CInitialEvidence evidence(kSha256, crls, nullptr);
    CInitialValidation source(nullptr, others, nullptr, &crls, nullptr, &roots, 0);
    CChainValidationProcess process(source, true, false);
    process.chainObservers().push_back(new CSingleChain);
    process.chainObservers().push_back(new CChainStatus(CERT_TRUST_STATUS{0, 0xFFFFFFFF}));
    CCrlCheck crl(source, evidence);
    CNoCheck noOcsp;
    CChainRevocationCheckBuilder builder(crl, noOcsp);
    process.revocationObservers().push_back(
        builder.buildObserver(SignaturePolicy::crlCheck, SignaturePolicy::crlCheck).release());
    process.chainObservers().push_back(evidence.clone());
    ATL2::CCertContext cert(capi_test::cert(signer).release());
    FILETIME t = kIn2026;
    EXPECT_EQ(process.validateChain(cert, t, t, nullptr, 0), S_OK);

    Evidence e;
    e.certRefs = evidence.data().certRefs();
    e.certRefs.pop_front();
    e.revRefs = evidence.data().revRefs();
    e.certValues = evidence.data().certificates();
    e.crlValues = evidence.data().crls();
    return e;
}

// A signature of signer-rsa with a signing-certificate-v2 attribute (its entry without
// issuerSerial when asked) and the given evidence.
msg_test::Msg signature(const Evidence& e, bool withIssuerSerial = true) {
    msg_test::Signer signer(msg_test::kSigners[3]);
    CBlob certDer(signer.cert->pbCertEncoded, signer.cert->cbCertEncoded);
    CBlob signingCert = CadesUtils::CreateAttribute(certDer, kSha256);
    if (!withIssuerSerial) {
        Trovane::ASN1::CESSCertIDv2 id = Trovane::ASN1::ESSCertIDv2FromCertificate(
            certDer, Trovane::ASN1::CAlgorithmIdentifierEx(kSha256));
        id.put_issuerSerial(nullptr);
        Trovane::ASN1::CAttrSigningCertificateV2 attribute;
        attribute.put_certs(Trovane::ASN1::CESSCertIDv2List{id});
        signingCert = attribute.get_value();
    }
    CRYPT_ATTR_BLOB value{static_cast<DWORD>(signingCert.cbData()), signingCert.pbData()};
    CRYPT_ATTRIBUTE auth{const_cast<LPSTR>("1.2.840.113549.1.9.16.2.47"), 1, &value};
    Bytes content = {'d', 'a', 't', 'a'};
    Bytes der = msg_test::sign({signer.info(1, &auth)}, {}, content, false, false);
    msg_test::Msg m = msg_test::decode(der);
    std::vector<Bytes> attrs;
    if (!e.certRefs.empty()) {
        attrs.push_back(attribute(0x15, e.certRefs.encode()));
    }
    if (!e.revRefs.empty()) {
        attrs.push_back(attribute(0x16, e.revRefs.encode()));
    }
    Trovane::ASN1::CCertificateValues values;
    values.assign(e.certValues.begin(), e.certValues.end());
    attrs.push_back(attribute(0x17, values.encode()));
    CRevocationValues rev;
    rev.put_crlVals(&e.crlValues);
    rev.put_ocspVals(&e.ocspValues);
    attrs.push_back(attribute(0x18, rev.encode()));
    for (Bytes& a : attrs) {
        CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA p{
            sizeof p, 0, {static_cast<DWORD>(a.size()), a.data()}};
        EXPECT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p))
            << std::hex << CSP_GetLastError();
    }
    return msg_test::decode(msg_test::param(m.get(), CMSG_ENCODED_MESSAGE));
}

SignaturePolicy trustingPolicy(const char* root) {
    SignaturePolicy policy(CADES_X_LONG_TYPE_1);
    SignaturePolicy::TrustPoint point;
    point.certificate = ATL2::CCertContext(capi_test::cert(root).release());
    policy.signerTrustPoints.push_back(point);
    return policy;
}

// The evidenced validation of the signer: CRL checks for end and CA certificates.
HRESULT revalidate(ReferencedValidationData& data, const SignaturePolicy& policy,
                   unsigned int* status = nullptr) {
    CEvidencedValidation source;
    source.referencedData = &data;
    EXPECT_EQ(source.additionalStore.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    CEvidenceMatch sink(&data);
    CChainValidationProcess process(source, false, false);
    process.chainObservers().push_back(new CSingleChain);
    if (!policy.signerTrustPoints.empty()) {
        process.chainObservers().push_back(
            new CTrustPointEkuVerification(policy.signerTrustPoints));
    }
    process.chainObservers().push_back(new CChainStatus(CERT_TRUST_STATUS{0, 0xFFFFFFFF}));
    CCrlCheck crl(source, sink);
    CNoCheck noOcsp;
    CChainRevocationCheckBuilder builder(crl, noOcsp);
    process.revocationObservers().push_back(
        builder.buildObserver(SignaturePolicy::crlCheck, SignaturePolicy::crlCheck).release());
    process.chainObservers().push_back(sink.clone());
    FILETIME t = kIn2026;
    return process.validateChain(data.signerCert, t, t, status, 0);
}

std::unique_ptr<ReferencedValidationData> extract(HCRYPTMSG m, const SignaturePolicy& policy,
                                                  unsigned int& status) {
    std::unique_ptr<ReferencedValidationData> data =
        ExtractReferencedValidationData({m}, 0, status, nullptr, policy, false, 0);
    data->valuesRequired = true;
    data->refsRequired = true;
    return data;
}

// The certificates the user's system stores an evidence search reads hold now.
size_t SystemStoreCertificates() {
    size_t n = 0;
    for (const wchar_t* name : {L"My", L"CA", L"AddressBook", L"Root"}) {
        HCERTSTORE store =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                          CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, name);
        if (store == nullptr) {
            continue;
        }
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
            ++n;
        }
        CertCloseStore(store, 0);
    }
    return n;
}

// The extractions of one verification (the signer's, then one per time-stamp, each with the
// signer's evidence read once) list the system stores' certificates as candidates and bring the
// signer's references to their searched form at most once (not at all when the same bytes were
// read before in the process): a later extraction lists again only what its own messages add
// (here none) and the trust anchors its policy names (a stamp's policy has its own), brings no
// reference again, and finds what the first found. What the signer's attributes hold is read into
// place and searched there, not copied; a later verification of the same signature shares it.
TEST(EvidencedValidation, AVerificationListsSystemStoresAndSearchesSignersReferencesOnce) {
    Evidence e = collect("signer-rsa", "root-rsa", "inter-rsa");
    msg_test::Msg m = signature(e);
    SignaturePolicy policy = trustingPolicy("root-rsa");
    // The user's CA store holds the intermediate (this test's home is its own): else a system
    // store listed again would go unseen.
    HCERTSTORE ca =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA");
    ASSERT_NE(ca, nullptr);
    EXPECT_TRUE(CertAddCertificateContextToStore(ca, capi_test::cert("inter-rsa").get(),
                                                 CERT_STORE_ADD_NEW, nullptr));
    CertCloseStore(ca, 0);
    const size_t systemCerts = SystemStoreCertificates();
    ASSERT_GT(systemCerts, 0u);
    trv::CallStores call;
    SignerEvidence last(m.get(), 0);
    std::vector<EvidenceWork> work{EvidenceWork()};
    std::vector<std::unique_ptr<ReferencedValidationData>> extracted;
    for (int pass = 0; pass < 3; ++pass) {
        unsigned int status = 0;
        extracted.push_back(ExtractReferencedValidationData({m.get()}, 0, status, nullptr, policy,
                                                            false, 0, nullptr, &last));
        EXPECT_EQ(status, 4u);
        work.push_back(EvidenceWork());
    }
    EXPECT_GE(work[1].candidates - work[0].candidates, systemCerts);
    size_t references = e.certRefs.size();
    for (const Trovane::PKI::CAdES::CCrlOcspRef& ref : e.revRefs) {
        references += (ref.get_crlids() != nullptr ? ref.get_crlids()->size() : 0) +
                      (ref.get_ocspids() != nullptr ? ref.get_ocspids()->size() : 0);
    }
    EXPECT_LE(work[1].references - work[0].references, references);
    // The attributes read are moved to where they are gathered and searched, not copied.
    EXPECT_EQ(work[3].copies - work[0].copies, 0u);
    for (int pass = 1; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(work[pass + 1].candidates - work[pass].candidates,
                  policy.signerTrustPoints.size());
        EXPECT_EQ(work[pass + 1].references - work[pass].references, 0u);
        EXPECT_TRUE(CertCompareCertificate(ATL2::kDefaultEncoding,
                                           extracted[0]->signerCert->pCertInfo,
                                           extracted[pass]->signerCert->pCertInfo));
    }
    SignerEvidence again(m.get(), 0);
    const EvidenceWork before = EvidenceWork();
    unsigned int status = 0;
    std::unique_ptr<ReferencedValidationData> data = ExtractReferencedValidationData(
        {m.get()}, 0, status, nullptr, policy, false, 0, nullptr, &again);
    EXPECT_EQ(status, 4u);
    EXPECT_EQ(EvidenceWork().references - before.references, 0u);
    auto count = [](HCERTSTORE store) {
        size_t n = 0;
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(data->referencedCerts), count(extracted[0]->referencedCerts));
}

// An extraction reads the signer's signed attributes, and each signing-certificate attribute in
// them, once for finding its certificate by the signing-certificate identifier (strictly, then
// without issuerSerial when the policy mandates a reference) and for checking the certificate
// found against every identifier attribute.
TEST(EvidencedValidation, AnExtractionReadsTheSignersAttributesOnce) {
    Evidence e = collect("signer-rsa", "root-rsa", "inter-rsa");
    for (bool withIssuerSerial : {true, false}) {
        SCOPED_TRACE(withIssuerSerial);
        msg_test::Msg m = signature(e, withIssuerSerial);
        SignaturePolicy policy = trustingPolicy("root-rsa");
        policy.mandatedCertificateRef = 1;
        unsigned int status = 0;
        const uint64_t reads = trv::work::Read(trv::work::Event::kSignedAttributeReads);
        const uint64_t idReads = trv::work::Read(trv::work::Event::kSignerCertIdReads);
        std::unique_ptr<ReferencedValidationData> data =
            ExtractReferencedValidationData({m.get()}, 0, status, nullptr, policy, false, 0);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kSignedAttributeReads) - reads, 1u);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kSignerCertIdReads) - idReads, 1u);
        EXPECT_EQ(status, 4u);
        EXPECT_TRUE(data->signerIdFromAttributes);
        EXPECT_TRUE(CertCompareCertificate(ATL2::kDefaultEncoding, data->signerCert->pCertInfo,
                                           capi_test::cert("signer-rsa")->pCertInfo));
    }
}

// The encodings of the certificates of a store, in its order.
std::vector<Bytes> EncodingsIn(HCERTSTORE store) {
    std::vector<Bytes> out;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) {
        out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    }
    return out;
}

// An extraction of its own (no evidence kept for a verification) takes the verification's path:
// it searches the evidence read where it was read, copying none of it, and brings no reference
// of bytes read before to the searched form again. The extractions of a verification tell which
// referenced certificates the signature embeds from the candidates they searched, without a
// look-up in the stores; both find the same certificates and responses, in the same order.
TEST(EvidencedValidation, AnExtractionAloneTakesTheVerificationsPath) {
    Evidence e = collect("signer-rsa", "root-rsa", "inter-rsa");
    msg_test::Msg m = signature(e);
    SignaturePolicy policy = trustingPolicy("root-rsa");
    unsigned int status = 0;
    ExtractReferencedValidationData({m.get()}, 0, status, nullptr, policy, false, 0);
    ASSERT_EQ(status, 4u);
    const EvidenceWork read = EvidenceWork();
    std::unique_ptr<ReferencedValidationData> alone =
        ExtractReferencedValidationData({m.get()}, 0, status, nullptr, policy, false, 0);
    ASSERT_EQ(status, 4u);
    EXPECT_EQ(EvidenceWork().copies - read.copies, 0u);
    EXPECT_EQ(EvidenceWork().references - read.references, 0u);
    EXPECT_FALSE(EncodingsIn(alone->referencedEmbeddedCerts).empty());

    trv::CallStores call;
    SignerEvidence last(m.get(), 0);
    const EvidenceWork before = EvidenceWork();
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        std::unique_ptr<ReferencedValidationData> data = ExtractReferencedValidationData(
            {m.get()}, 0, status, nullptr, policy, false, 0, nullptr, &last);
        EXPECT_EQ(status, 4u);
        EXPECT_EQ(EncodingsIn(data->referencedCerts), EncodingsIn(alone->referencedCerts));
        EXPECT_EQ(EncodingsIn(data->referencedEmbeddedCerts),
                  EncodingsIn(alone->referencedEmbeddedCerts));
        EXPECT_EQ(EncodingsIn(data->allCerts), EncodingsIn(alone->allCerts));
        ASSERT_EQ(data->referencedOcsp.size(), alone->referencedOcsp.size());
        auto a = alone->referencedOcsp.begin();
        for (const CCachedOcspId& response : data->referencedOcsp) {
            EXPECT_TRUE(response.encoded() == (a++)->encoded());
        }
    }
    EXPECT_EQ(EvidenceWork().storeLookups - before.storeLookups, 0u);
}

// The extractions of one verification search the signer's references once: a later one takes
// what the first found among the candidates every extraction searches (its identifiers are not
// taken again) and finds the same certificates. What was found only in the caller's additional
// store is searched again: an extraction without that store does not find it (0x80070490).
TEST(EvidencedValidation, LaterExtractionsTakeWhatTheSignersReferencesResolvedTo) {
    Evidence e = collect("signer-rsa", "root-rsa", "inter-rsa");
    Cert onlyAdditional = capi_test::cert("kx-rsa");
    const CBlob onlyDer(onlyAdditional->pbCertEncoded, onlyAdditional->cbCertEncoded);
    e.certRefs.push_back(Trovane::ASN1::OtherCertIDFromCertificate(
        onlyDer, Trovane::ASN1::CAlgorithmIdentifierEx(kSha256), true));
    msg_test::Msg m = signature(e);
    SignaturePolicy policy = trustingPolicy("root-rsa");
    ATL2::CCertStore additional;
    ASSERT_EQ(additional.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    add(additional, onlyAdditional.get());
    trv::CallStores call;
    SignerEvidence last(m.get(), 0);
    auto idsTaken = [] { return trv::work::Read(trv::work::Event::kEvidenceCertIdsTaken); };
    std::vector<uint64_t> taken;
    std::vector<std::unique_ptr<ReferencedValidationData>> extracted;
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        unsigned int status = 0;
        const uint64_t before = idsTaken();
        extracted.push_back(ExtractReferencedValidationData({m.get()}, 0, status, additional,
                                                            policy, false, 0, nullptr, &last));
        taken.push_back(idsTaken() - before);
        EXPECT_EQ(status, 4u);
        EXPECT_EQ(EncodingsIn(extracted[pass]->referencedCerts),
                  EncodingsIn(extracted[0]->referencedCerts));
        EXPECT_EQ(EncodingsIn(extracted[pass]->referencedEmbeddedCerts),
                  EncodingsIn(extracted[0]->referencedEmbeddedCerts));
    }
    // Searched again: the signer's own certificate, the reference found in the additional store
    // and the root, which the policy's trust points (listed for each extraction) hold first.
    EXPECT_EQ(taken[1], taken[2]);
    EXPECT_LT(taken[1], taken[0]);
    bool found = false;
    for (const Bytes& der : EncodingsIn(extracted[0]->referencedCerts)) {
        found = found || der == Bytes(onlyDer.pbData(), onlyDer.pbData() + onlyDer.cbData());
    }
    EXPECT_TRUE(found);
    unsigned int status = 0;
    try {
        ExtractReferencedValidationData({m.get()}, 0, status, nullptr, policy, false, 0, nullptr,
                                        &last);
        ADD_FAILURE() << "a certificate of the additional store found without it";
    } catch (const ATL::CAtlException& x) {
        EXPECT_EQ(x.m_hr, HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    }
}

// The certificate values of a message before the last (a time-stamp token beside its signature):
// values the last message carries too are searched in its store, kept for the verification; a
// value of its own joins them, in a store of its own before theirs.
TEST(EvidencedValidation, AnEarlierMessagesOwnValuesJoinTheLastOnes) {
    const Evidence e = collect("signer-rsa", "root-rsa", "inter-rsa");
    msg_test::Msg lastMessage = signature(e);
    const SignaturePolicy policy = trustingPolicy("root-rsa");
    Cert own = capi_test::cert("kx-rsa");
    const CBlob ownDer(own->pbCertEncoded, own->cbCertEncoded);
    for (bool withOwn : {false, true}) {
        SCOPED_TRACE(withOwn);
        Evidence first = e;
        if (withOwn) {
            first.certValues.push_back(ownDer);
        }
        msg_test::Msg firstMessage = signature(first);
        trv::CallStores call;
        SignerEvidence last(lastMessage.get(), 0);
        unsigned int status = 0;
        std::unique_ptr<ReferencedValidationData> data =
            ExtractReferencedValidationData({firstMessage.get(), lastMessage.get()}, 0, status,
                                            nullptr, policy, true, 0, nullptr, &last);
        EXPECT_EQ(status, 4u);
        std::vector<Bytes> expected;
        if (withOwn) {
            expected.emplace_back(ownDer.pbData(), ownDer.pbData() + ownDer.cbData());
        }
        for (const Bytes& v : EncodingsIn(last.valueCerts)) {
            expected.push_back(v);
        }
        EXPECT_EQ(EncodingsIn(data->valueCerts), expected);
        EXPECT_EQ(data->valueCerts.GetHandle() == last.valueCerts.GetHandle(), !withOwn);
    }
}

TEST(EvidencedValidation, OfflineVerdictFromTheEmbeddedEvidence) {
    Evidence e = collect("signer-rsa", "root-rsa", "inter-rsa");
    msg_test::Msg m = signature(e);
    SignaturePolicy policy = trustingPolicy("root-rsa");
    unsigned int status = 0;
    std::unique_ptr<ReferencedValidationData> data = extract(m.get(), policy, status);
    EXPECT_EQ(status, 4u);
    EXPECT_TRUE(data->signerIdFromAttributes);
    ASSERT_FALSE(data->signerCert.IsEmpty());
    unsigned int verdict = 99;
    EXPECT_EQ(revalidate(*data, policy, &verdict), S_OK);
    EXPECT_EQ(verdict, 0u);
    // The evidenced source never downloads and refuses to hand out proxy settings.
    CEvidencedValidation source;
    source.referencedData = data.get();
    EXPECT_FALSE(source.isDownloadAllowed());
    EXPECT_TRUE(source.useStoreOnly());
    try {
        source.ocspProxyPara();
        ADD_FAILURE();
    } catch (const ATL::CAtlException& ex) {
        EXPECT_EQ(ex.m_hr, E_UNEXPECTED);
    }
}

TEST(EvidencedValidation, MissingReferenceOrValueFails) {
    Evidence full = collect("signer-rsa", "root-rsa", "inter-rsa");
    SignaturePolicy policy = trustingPolicy("root-rsa");
    struct Row {
        const char* what;
        std::function<void(Evidence&)> cut;
        HRESULT extraction;  // S_OK: extraction succeeds and the validation fails
    } rows[] = {
        // The intermediate's reference gone: it is carried but not referenced.
        {"certificate reference", [](Evidence& e) { e.certRefs.pop_front(); }, S_OK},
        // The intermediate's certificate value gone: its reference names nothing.
        {"certificate value",
         [](Evidence& e) { e.certValues.erase(std::next(e.certValues.begin())); },
         static_cast<HRESULT>(0x80070490)},
        // A CRL value gone: the revocation reference names nothing.
        {"CRL value", [](Evidence& e) { e.crlValues.pop_back(); },
         static_cast<HRESULT>(0x80070490)},
        // The signer's revocation reference gone: the CRL used is not referenced.
        {"revocation reference", [](Evidence& e) { e.revRefs.pop_front(); }, S_OK},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Evidence e = full;
        r.cut(e);
        msg_test::Msg m = signature(e);
        unsigned int status = 0;
        if (r.extraction != S_OK) {
            try {
                extract(m.get(), policy, status);
                ADD_FAILURE() << "extraction accepted";
            } catch (const ATL::CAtlException& ex) {
                EXPECT_EQ(ex.m_hr, r.extraction);
                EXPECT_EQ(status, 4u);
            }
            continue;
        }
        std::unique_ptr<ReferencedValidationData> data = extract(m.get(), policy, status);
        HRESULT hr = revalidate(*data, policy);
        EXPECT_NE(hr, S_OK);
        EXPECT_TRUE(FAILED(hr));
    }
}

TEST(EvidencedValidation, TrustPoints) {
    Evidence e = collect("signer-rsa", "root-rsa", "inter-rsa");
    msg_test::Msg m = signature(e);
    // Another hierarchy's root as the only trust point: no anchor for the chain.
    SignaturePolicy foreign = trustingPolicy("root-gost");
    unsigned int status = 0;
    std::unique_ptr<ReferencedValidationData> data = extract(m.get(), foreign, status);
    EXPECT_NE(revalidate(*data, foreign), S_OK);

    // The trust point trusted for one usage only: the signer's chain must allow it.
    SignaturePolicy timeStamping = trustingPolicy("root-rsa");
    timeStamping.signerTrustPoints.front().extendedKeyUsages.push_back("1.3.6.1.5.5.7.3.8");
    data = extract(m.get(), timeStamping, status);
    EXPECT_EQ(revalidate(*data, timeStamping), CERT_E_WRONG_USAGE);

    // A self-signed certificate alone is checked against the trust points as well.
    SignaturePolicy::TrustPoint root;
    root.certificate = ATL2::CCertContext(capi_test::cert("root-rsa").release());
    root.extendedKeyUsages.push_back("1.3.6.1.5.5.7.3.8");
    CTrustPointEkuVerification check({root});
    Store roots = pki_store({"root-rsa"});
    Engine engine = exclusive_engine(roots.get());
    Cert self = capi_test::cert("root-rsa");
    Chain chain = build(engine.get(), self.get(), kIn2026);
    CERT_CHAIN_ELEMENT* only = chain->rgpChain[0]->rgpElement[0];
    CERT_ENHKEY_USAGE none{0, nullptr};
    CERT_ENHKEY_USAGE* saved = only->pApplicationUsage;
    only->pApplicationUsage = &none;
    EXPECT_EQ(check.firstElement(only, nullptr, 0, 0), CERT_E_WRONG_USAGE);
    only->pApplicationUsage = saved;
    CTrustPointEkuVerification other({});
    EXPECT_EQ(other.firstElement(only, nullptr, 0, 0), CERT_E_UNTRUSTEDROOT);
}

TEST(EvidencedValidation, SinkRules) {
    Evidence e = collect("signer-rsa", "root-rsa", "inter-rsa");
    msg_test::Msg m = signature(e);
    SignaturePolicy policy = trustingPolicy("root-rsa");
    unsigned int status = 0;
    std::unique_ptr<ReferencedValidationData> data = extract(m.get(), policy, status);
    CEvidenceMatch sink(data.get());
    // A referenced CRL passes, also as another context of the same bytes; another one does not.
    const Trovane::CBlob& collected = e.crlValues.front();  // inter-rsa's, from its peer
    ATL2::CCRLContext interCrl(
        CertCreateCRLContext(X509_ASN_ENCODING, collected.pbData(), (DWORD)collected.cbData()));
    Cert signer = capi_test::cert("signer-rsa");
    EXPECT_EQ(sink.appendCrl(interCrl, signer.get()), S_OK);
    ATL2::CCRLContext delta(capi_test::crl("inter-rsa-delta").release());
    EXPECT_EQ(sink.appendCrl(delta, signer.get()), CERT_E_REVOCATION_FAILURE);
    // A certificate not carried is refused with the search's error, never accepted.
    Cert stranger = capi_test::cert("signer-gost2012-256");
    EXPECT_EQ(sink.checkCertificate(stranger.get()), CRYPT_E_NOT_FOUND);
    Cert inter = capi_test::cert("inter-rsa");
    EXPECT_EQ(sink.checkCertificate(inter.get()), S_OK);
    // Neither flag: everything is accepted.
    data->valuesRequired = false;
    data->refsRequired = false;
    EXPECT_EQ(sink.checkCertificate(stranger.get()), S_OK);
    EXPECT_EQ(sink.appendCrl(delta, signer.get()), S_OK);
}

// Without values or references required, the store of the evidence is a view of the carried
// certificates and the additional store, made once for a source and its clones: what a member
// holds when it is read counts, and a replaced additional store is seen.
TEST(EvidencedValidation, TheStoreIsAViewOfItsMembers) {
    Evidence e = collect("signer-rsa", "root-rsa", "inter-rsa");
    msg_test::Msg m = signature(e);
    SignaturePolicy policy = trustingPolicy("root-rsa");
    unsigned int status = 0;
    std::unique_ptr<ReferencedValidationData> data = extract(m.get(), policy, status);
    data->valuesRequired = false;
    data->refsRequired = false;
    CEvidencedValidation source;
    source.referencedData = data.get();
    ASSERT_EQ(source.additionalStore.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    auto holds = [](ATL2::CCertStore store, const char* name) {
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(store.GetHandle(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                       capi_test::cert(name).get(), nullptr);
        CertFreeCertificateContext(found);
        return found != nullptr;
    };
    std::unique_ptr<CEvidencedValidation> clone(source.clone());
    EXPECT_TRUE(holds(source.store(), "inter-rsa"));
    EXPECT_FALSE(holds(clone->store(), "tsa-rsa"));
    ASSERT_TRUE(CertAddCertificateContextToStore(source.additionalStore.GetHandle(),
                                                 capi_test::cert("tsa-rsa").get(),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_TRUE(holds(source.store(), "tsa-rsa"));
    EXPECT_TRUE(holds(clone->store(), "tsa-rsa"));
    ATL2::CCertStore other;
    ASSERT_EQ(other.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    ASSERT_TRUE(CertAddCertificateContextToStore(
        other.GetHandle(), capi_test::cert("ocsp-rsa").get(), CERT_STORE_ADD_ALWAYS, nullptr));
    clone->putAdditionalStore(other);
    EXPECT_TRUE(holds(clone->store(), "ocsp-rsa"));
    EXPECT_FALSE(holds(clone->store(), "tsa-rsa"));
    EXPECT_TRUE(holds(clone->store(), "inter-rsa"));
    EXPECT_TRUE(holds(source.store(), "tsa-rsa"));
    EXPECT_FALSE(holds(source.store(), "ocsp-rsa"));
}

TEST(EvidencedValidation, ExtractionRefusesAttributesTwice) {
    Evidence e = collect("signer-rsa", "root-rsa", "inter-rsa");
    msg_test::Msg m = signature(e);
    Bytes again = attribute(0x16, e.revRefs.encode());
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA p{
        sizeof p, 0, {static_cast<DWORD>(again.size()), again.data()}};
    ASSERT_TRUE(CryptMsgControl(m.get(), 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &p));
    CCompleteCertificateRefs certRefs;
    CCompleteRevocationRefs revRefs;
    Trovane::ASN1::CCertificateValues certValues;
    CRevocationValues revValues;
    try {
        ExtractAttributes(m.get(), 0, certRefs, revRefs, certValues, revValues);
        ADD_FAILURE();
    } catch (const ATL::CAtlException& ex) {
        EXPECT_EQ(ex.m_hr, CRYPT_E_BAD_MSG);
    }
    EXPECT_TRUE(certRefs.empty());
    EXPECT_TRUE(revRefs.empty());
    EXPECT_TRUE(certValues.empty());
    EXPECT_EQ(revValues.get_crlVals(), nullptr);
}

FILETIME Now() {
    return Trovane::CDateTime::Now().getFileTime();
}

// The initial validation as the signing layer runs it: OCSP for the end certificate, OCSP then
// CRL for the CAs, the signature (or time-stamp) policy; the evidence in a CInitialEvidence.
// The evidence an initial validation collected, as the attributes carry it: the certificate
// references without the signer's own entry.
Evidence carried(const CValidationData& data) {
    Evidence e;
    e.certRefs = data.certRefs();
    e.certRefs.pop_front();
    e.revRefs = data.revRefs();
    e.certValues = data.certificates();
    e.crlValues = data.crls();
    e.ocspValues = data.ocspResponses();
    return e;
}

// The signer's chain validated at t from the extracted evidence alone, as a verification does;
// stamp and accuracy: those of the time-stamp the validation is made for (null: none).
HRESULT validateOffline(ReferencedValidationData& ref, SignaturePolicy& policy,
                        const Trovane::CDateTime* stamp, long accuracy, FILETIME t) {
    CEvidencedValidation source;
    source.referencedData = &ref;
    EXPECT_EQ(source.additionalStore.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    CEvidenceMatch sink(&ref);
    CCadesEvidencedChainValidation factory(policy, stamp, accuracy, nullptr);
    std::unique_ptr<CChainValidationProcess> process =
        factory.endUserValidation(source, sink, false, false);
    unsigned int verdict = 99;
    return process->validateChain(ref.signerCert, t, t, &verdict, 0);
}

struct Initial {
    ATL2::CCertStore others, roots, crls;
    std::list<Trovane::PKI::OCSP::Client::CResponse> responses;
    std::unique_ptr<CInitialEvidence> evidence;

    Initial(const char* root, std::vector<const char*> intermediates) {
        EXPECT_EQ(others.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        EXPECT_EQ(roots.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        EXPECT_EQ(crls.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        for (const char* name : intermediates) {
            add(others, capi_test::cert(name).get());
        }
        add(roots, capi_test::cert(root).get());
        evidence.reset(new CInitialEvidence(kSha256, crls, responses));
    }

    HRESULT run(const char* name, FILETIME t, unsigned int& status, bool tsp = false) {
        CInitialValidation source(nullptr, others, nullptr, &crls, &responses, &roots, 0);
        CCadesInitialChainValidation factory(nullptr, nullptr, 0, false, 0, nullptr);
        std::unique_ptr<CChainValidationProcess> process =
            tsp ? factory.tspValidationRevCheck(source, *evidence, &t, false)
                : factory.endUserValidation(source, *evidence, false);
        ATL2::CCertContext cert(capi_test::cert(name).release());
        return process->validateChain(cert, t, t, &status, 0);
    }
};

TEST(InitialValidation, VerdictsByOcspAndCrl) {
    FILETIME now = Now();
    struct Row {
        const char* cert;
        const char* root;
        bool tsp;
        HRESULT result;
        unsigned status;
    } rows[] = {
        {"signer-rsa", "root-rsa", false, S_OK, 0},
        {"signer-gost2012-256", "root-gost", false, S_OK, 0},
        {"revoked-rsa", "root-rsa", false, CERT_E_REVOKED, 6},
        {"expired-gost", "root-gost", false, CERT_E_EXPIRED, 5},
        {"signer-rsa", "root-gost", false, CERT_E_CHAINING, 5},  // untrusted root
        {"tsa-rsa", "root-rsa", true, S_OK, 0},
        {"signer-rsa", "root-rsa", true, CERT_E_WRONG_USAGE, 5},  // no id-kp-timeStamping
        {"kx-rsa", "root-rsa", false, CERT_E_WRONG_USAGE, 5},     // no signing key usage
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cert);
        Initial initial(r.root, {"inter-rsa", "inter-gost"});
        unsigned int status = 99;
        EXPECT_EQ(initial.run(r.cert, now, status, r.tsp), r.result);
        EXPECT_EQ(status, r.status);
    }
}

TEST(InitialValidation, OcspEvidenceIsCollected) {
    FILETIME now = Now();
    Initial initial("root-rsa", {"inter-rsa"});
    unsigned int status = 99;
    ASSERT_EQ(initial.run("signer-rsa", now, status), S_OK);
    const CValidationData& data = initial.evidence->data();
    // The signer's entry is first, proved by an OCSP response without the responder's
    // certificates; the responder's certificate was collected by the nested validation.
    ASSERT_FALSE(data.revRefs().empty());
    const CCrlOcspRef signerRef = data.revRefs().front();
    ASSERT_NE(signerRef.get_ocspids(), nullptr);
    ASSERT_EQ(signerRef.get_ocspids()->size(), 1u);
    ASSERT_FALSE(data.ocspResponses().empty());
    for (const CBlob& basic : data.ocspResponses()) {
        Trovane::PKI::OCSP::CBasicResponse decoded;
        decoded.decode(basic);
        EXPECT_EQ(decoded.get_certs(), nullptr);
    }
    bool responderCollected = false;
    for (const CBlob& c : data.certificates()) {
        responderCollected =
            responderCollected || c == CBlob(capi_test::pki("ocsp-rsa.der").data(),
                                             capi_test::pki("ocsp-rsa.der").size());
    }
    EXPECT_TRUE(responderCollected);
    // The responses also went to the caller's list, and a second validation finds them there.
    EXPECT_FALSE(initial.responses.empty());
    size_t before = initial.responses.size();
    ASSERT_EQ(initial.run("signer-rsa", now, status), S_OK);
    EXPECT_EQ(initial.responses.size(), before * 2);  // taken from the list, listed again
}

TEST(InitialValidation, OfflineRevalidationFromOcspEvidence) {
    FILETIME now = Now();
    Initial initial("root-rsa", {"inter-rsa"});
    unsigned int status = 99;
    ASSERT_EQ(initial.run("signer-rsa", now, status), S_OK);
    Evidence e = carried(initial.evidence->data());

    SignaturePolicy policy = trustingPolicy("root-rsa");
    auto verify = [&](const Evidence& ev, HRESULT& extraction) -> HRESULT {
        msg_test::Msg m = signature(ev);
        unsigned int st = 0;
        std::unique_ptr<ReferencedValidationData> ref;
        try {
            ref = extract(m.get(), policy, st);
        } catch (const ATL::CAtlException& ex) {
            extraction = ex.m_hr;
            return ex.m_hr;
        }
        extraction = S_OK;
        return validateOffline(*ref, policy, nullptr, 0, now);
    };
    HRESULT extraction = S_OK;
    EXPECT_EQ(verify(e, extraction), S_OK);

    // Without the OCSP values the references name nothing.
    Evidence noOcsp = e;
    noOcsp.ocspValues.clear();
    EXPECT_EQ(verify(noOcsp, extraction), static_cast<HRESULT>(0x80070490));
    // Without the signer's revocation reference its OCSP response is not referenced.
    Evidence noRef = e;
    noRef.revRefs.front() = CCrlOcspRef();
    EXPECT_TRUE(FAILED(verify(noRef, extraction)));
    EXPECT_EQ(extraction, S_OK);
}

// An offline validation judges the OCSP responses of the evidence as they were read at the
// extraction: no check decodes a response again to match it with the values, and the setting of
// the time-stamp rule is read once for the validation. A new validation reads it again.
TEST(EvidencedValidation, OcspChecksReuseWhatWasReadOnce) {
    FILETIME now = Now();
    Initial initial("root-rsa", {"inter-rsa"});
    unsigned int status = 99;
    ASSERT_EQ(initial.run("signer-rsa", now, status), S_OK);
    Evidence e = carried(initial.evidence->data());
    ASSERT_GE(e.ocspValues.size(), 2u);
    SignaturePolicy policy = trustingPolicy("root-rsa");
    msg_test::Msg m = signature(e);
    unsigned int st = 0;
    std::unique_ptr<ReferencedValidationData> ref = extract(m.get(), policy, st);
    const std::string kAllowed = "\\config\\cades\\cadespolicy\\AllowedExceedingTSPoverOCSPTime";
    // A stamp an hour and five seconds after the earliest response: the rule reads its setting.
    ASSERT_FALSE(ref->referencedOcsp.empty());
    Trovane::CDateTime earliest = ref->referencedOcsp.front().response.get_SRThisUpdate(0);
    for (const CCachedOcspId& cached : ref->referencedOcsp) {
        for (unsigned long i = 0; i < cached.response.get_SRNumber(); ++i) {
            earliest = std::min(earliest, cached.response.get_SRThisUpdate(i));
        }
    }
    const Trovane::CDateTime stamp =
        earliest + Trovane::CDateTimeSpan::FromMicroseconds(3605LL * 1000000);
    auto validate = [&](long accuracy) {
        return validateOffline(*ref, policy, &stamp, accuracy, now);
    };
    const uint64_t decodes = trv::work::Read(trv::work::Event::kOcspResponseDecodes);
    const uint64_t reads = trv::work::Read(trv::work::Event::kOcspSettingReads);
    EXPECT_EQ(validate(3700L * 1000000), S_OK);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspResponseDecodes) - decodes, 0u);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspSettingReads) - reads, 1u);
    // An hour of accuracy: five seconds over, refused by default, taken with ten seconds allowed.
    EXPECT_NE(validate(3600L * 1000000), S_OK);
    ASSERT_EQ(support_registry_set_long(kAllowed.c_str(), 10), 0);
    EXPECT_EQ(validate(3600L * 1000000), S_OK);
    support_registry_delete_value(kAllowed.c_str());
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspSettingReads) - reads, 3u);
}

// The signer's chain meets the intermediate's response twice: under the delegated responder's
// own chain and in its own walk. The root that signed it is validated for it once per
// verification; the next verification validates it again.
TEST(EvidencedValidation, AResponderIsValidatedOncePerResponseAndVerification) {
    FILETIME now = Now();
    Initial initial("root-rsa", {"inter-rsa"});
    unsigned int status = 99;
    ASSERT_EQ(initial.run("signer-rsa", now, status), S_OK);
    Evidence e = carried(initial.evidence->data());
    SignaturePolicy policy = trustingPolicy("root-rsa");
    msg_test::Msg m = signature(e);
    unsigned int st = 0;
    std::unique_ptr<ReferencedValidationData> ref = extract(m.get(), policy, st);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const uint64_t before = trv::work::Read(trv::work::Event::kOcspResponderValidations);
        EXPECT_EQ(validateOffline(*ref, policy, nullptr, 0, now), S_OK);
        // The delegated responder's chain, and the root for the intermediate's response.
        EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspResponderValidations) - before, 2u);
    }
}

// The chains of one signer's validation (its own, the delegated responder's, the root's for the
// intermediate's response) are built by one engine; an engine is made again when a store the
// evidence restricts it to is another one, and the verdict stands. A signature naming each
// response twice has each judged, and its responder looked for, as often as naming it once.
TEST(EvidencedValidation, AValidationsChainsShareAnEngineAndItsResponsesAreJudgedOnce) {
    FILETIME now = Now();
    Initial initial("root-rsa", {"inter-rsa"});
    unsigned int status = 99;
    ASSERT_EQ(initial.run("signer-rsa", now, status), S_OK);
    Evidence e = carried(initial.evidence->data());
    SignaturePolicy policy = trustingPolicy("root-rsa");
    // Each reference twice: the references name each response twice over.
    Evidence twice = e;
    for (const CCrlOcspRef& ref : e.revRefs) {
        twice.revRefs.push_back(ref);
    }
    uint64_t candidates[2] = {};
    for (const Evidence* carriedAs : {&e, &twice}) {
        const bool doubled = carriedAs == &twice;
        SCOPED_TRACE(doubled ? "references twice" : "references once");
        msg_test::Msg m = signature(*carriedAs);
        unsigned int st = 0;
        std::unique_ptr<ReferencedValidationData> ref = extract(m.get(), policy, st);
        const uint64_t engines = trv::work::Read(trv::work::Event::kChainEnginesMade);
        const uint64_t responders = trv::work::Read(trv::work::Event::kOcspResponderValidations);
        const uint64_t found = trv::work::Read(trv::work::Event::kOcspResponderCandidates);
        EXPECT_EQ(validateOffline(*ref, policy, nullptr, 0, now), S_OK);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspResponderValidations) - responders, 2u);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kChainEnginesMade) - engines, 1u);
        candidates[doubled ? 1 : 0] =
            trv::work::Read(trv::work::Event::kOcspResponderCandidates) - found;

        CEvidencedValidation source;
        source.referencedData = ref.get();
        std::shared_ptr<void> first = source.buildEngine();
        std::unique_ptr<CEvidencedValidation> clone(source.clone());
        EXPECT_EQ(clone->buildEngine(), first);
        // Values alone required: the engine restricts to the embedded certificates now.
        ref->refsRequired = false;
        std::shared_ptr<void> second = clone->buildEngine();
        EXPECT_NE(second, first);
        EXPECT_EQ(source.buildEngine(), second);
        EXPECT_EQ(validateOffline(*ref, policy, nullptr, 0, now), S_OK);
    }
    EXPECT_GT(candidates[0], 0u);
    EXPECT_EQ(candidates[1], candidates[0]);
}

// What is computed for an OCSP response of the values (its identifiers and hashes) is kept by
// the response's bytes and the hash algorithm: a reference names the response its hash is of,
// under its own algorithm, whatever was computed for another response before.
TEST(CadesReferences, OcspReferencesNameOnlyTheResponseTheirHashIsOf) {
    FILETIME now = Now();
    auto responseOf = [&](const char* root, const char* inter, const char* signer) {
        Initial initial(root, {inter});
        unsigned int status = 99;
        EXPECT_EQ(initial.run(signer, now, status), S_OK);
        Trovane::CBlobList values = initial.evidence->data().ocspResponses();
        return values.empty() ? CBlob() : values.front();
    };
    CBlob a = responseOf("root-rsa", "inter-rsa", "signer-rsa");
    CBlob b = responseOf("root-gost", "inter-gost", "signer-gost2012-256");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    Trovane::PKI::OCSP::CBasicResponse basicA, basicB;
    basicA.decode(a);
    basicB.decode(b);
    const char kSha1[] = "1.3.14.3.2.26";
    // The identifier with its hash in the algorithm-and-value form (as references are resolved).
    auto named = [](const Trovane::PKI::OCSP::CBasicResponse& basic, const CBlob& bytes,
                    const char* alg) {
        COcspResponsesID id = MakeOcspIdFromBasicOcspResponse(
            basic, bytes, Trovane::ASN1::CAlgorithmIdentifierEx(alg));
        const Trovane::ASN1::COtherHash& hash = *id.get_ocspRepHash();
        if (hash.get_sha1Hash() != nullptr) {
            Trovane::ASN1::COtherHash full(Trovane::ASN1::COtherHashAlgAndValue(
                *hash.get_sha1Hash(), Trovane::ASN1::CAlgorithmIdentifier(alg)));
            id.put_ocspRepHash(&full);
        }
        return id;
    };
    for (const char* alg : {kSha256, kSha1}) {
        SCOPED_TRACE(alg);
        COcspResponsesID idA = named(basicA, a, alg);
        COcspResponsesID idB = named(basicB, b, alg);
        // B's identifier and hash computed first, then a reference naming A with B's hash.
        std::list<CCachedOcspId> onlyB{CCachedOcspId(b)};
        EXPECT_EQ(FindOCSPById(onlyB, idB), b);
        std::list<CCachedOcspId> onlyA{CCachedOcspId(a)};
        COcspResponsesID aWithHashOfB = idA;
        aWithHashOfB.put_ocspRepHash(idB.get_ocspRepHash());
        EXPECT_TRUE(FindOCSPById(onlyA, aWithHashOfB).empty());
        EXPECT_EQ(FindOCSPById(onlyA, idA), a);
    }
    // The value of one algorithm under the name of another names nothing.
    COcspResponsesID bySha256 = named(basicA, a, kSha256);
    COcspResponsesID bySha1 = named(basicA, a, kSha1);
    Trovane::ASN1::COtherHash mixed(Trovane::ASN1::COtherHashAlgAndValue(
        bySha256.get_ocspRepHash()->get_otherHash()->get_hashValue(),
        Trovane::ASN1::CAlgorithmIdentifier(kSha1)));
    COcspResponsesID wrong = bySha1;
    wrong.put_ocspRepHash(&mixed);
    std::list<CCachedOcspId> onlyA{CCachedOcspId(a)};
    EXPECT_EQ(FindOCSPById(onlyA, bySha1), a);
    EXPECT_TRUE(FindOCSPById(onlyA, wrong).empty());
}

namespace {

// The first OCSP value the initial validation of signer-rsa collects (empty when it fails).
CBlob SignerOcspValue() {
    FILETIME now = Now();
    Initial initial("root-rsa", {"inter-rsa"});
    unsigned int status = 99;
    EXPECT_EQ(initial.run("signer-rsa", now, status), S_OK);
    const Trovane::CBlobList values = initial.evidence->data().ocspResponses();
    return values.empty() ? CBlob() : values.front();
}

// The digest of bytes by the named algorithm.
CBlob DigestOf(const char* name, const CBlob& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(
        EVP_Digest(bytes.pbData(), bytes.cbData(), out, &size, EVP_get_digestbyname(name), nullptr),
        1);
    return CBlob(out, size);
}

}  // namespace

// A reference's hash names a response by either of its encodings, checked against OpenSSL's own
// digest of the bytes: the hash of the BasicOCSPResponse under the algorithm named with absent or
// NULL parameters, or the hash of the OCSPResponse around it whatever parameters the algorithm
// names. Other parameters on the basic response's hash, a hash of other bytes, or a value of one
// algorithm under another's name name nothing.
TEST(CadesReferences, OcspReferenceHashesByEitherEncoding) {
    const CBlob basic = SignerOcspValue();
    ASSERT_FALSE(basic.empty());
    const CBlob whole = Trovane::PKI::OCSP::ResponseAroundBasic(basic);
    Trovane::PKI::OCSP::CBasicResponse read;
    read.decode(basic);
    auto digest = DigestOf;
    const CBlob kNull(reinterpret_cast<const unsigned char*>("\x05\x00"), 2);
    const CBlob kOther(reinterpret_cast<const unsigned char*>("\x04\x01\x00"), 3);
    const struct {
        const char* oid;
        const char* md;
        const CBlob* hashed;
        const CBlob* parameters;
        bool names;
    } cases[] = {
        {"1.3.14.3.2.26", "SHA1", &basic, nullptr, true},
        {"2.16.840.1.101.3.4.2.1", "SHA256", &basic, nullptr, true},
        {"2.16.840.1.101.3.4.2.1", "SHA256", &basic, &kNull, true},
        {"2.16.840.1.101.3.4.2.2", "SHA384", &basic, &kNull, true},
        {"2.16.840.1.101.3.4.2.3", "SHA512", &basic, nullptr, true},
        {"2.16.840.1.101.3.4.2.1", "SHA256", &basic, &kOther, false},
        {"2.16.840.1.101.3.4.2.1", "SHA256", &whole, nullptr, true},
        {"2.16.840.1.101.3.4.2.1", "SHA256", &whole, &kOther, true},
        {"1.3.14.3.2.26", "SHA1", &whole, &kNull, true},
        {"2.16.840.1.101.3.4.2.1", "SHA256", &kOther, nullptr, false},
        {"1.3.14.3.2.26", "SHA256", &basic, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.oid) + " " + c.md + (c.hashed == &whole ? " whole" : "") +
                     (c.parameters != nullptr ? " with parameters" : ""));
        Trovane::ASN1::CAlgorithmIdentifier alg(c.oid);
        if (c.parameters != nullptr) {
            alg.put_parameters(*c.parameters);
        }
        Trovane::ASN1::COtherHash hash(
            Trovane::ASN1::COtherHashAlgAndValue(digest(c.md, *c.hashed), alg));
        COcspResponsesID id(COcspIdentifier(read.get_responderID(), read.get_producedAt()));
        id.put_ocspRepHash(&hash);
        // Twice on the same candidate: the second answer comes from what the first computed.
        std::list<CCachedOcspId> candidates{CCachedOcspId(basic)};
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(FindOcspCandidate(candidates, id) != nullptr, c.names) << round;
        }
    }
}

// Responses of one responder produced in the same second (one per certificate of a chain): a
// reference names the candidate its hash is of, by either encoding, wherever that candidate stands
// in the list, under a collision-resistant hash as under SHA-1.
TEST(CadesReferences, OcspReferenceNamesItsOwnAmongResponsesOfTheSameSecond) {
    const CBlob first = SignerOcspValue();
    ASSERT_FALSE(first.empty());
    // Another response with the same responder and producedAt: its signature's last octet differs.
    CBlob second = first;
    ASN1TagInfo outer{}, tbs{}, alg{}, signature{};
    const unsigned char* p = second.pbData();
    ASSERT_EQ(rtReadTLV(p, second.cbData(), &outer), 0);
    const unsigned char* at = p + outer.headerLength;
    const unsigned char* end = at + outer.contentLength;
    ASSERT_EQ(rtReadTLV(at, end - at, &tbs), 0);
    at += tbs.totalLength;
    ASSERT_EQ(rtReadTLV(at, end - at, &alg), 0);
    at += alg.totalLength;
    ASSERT_EQ(rtReadTLV(at, end - at, &signature), 0);
    ASSERT_EQ(signature.tag, 3);
    second.pbData()[at - p + signature.totalLength - 1] ^= 0x01;
    Trovane::PKI::OCSP::CBasicResponse read;
    read.decode(first);
    const CBlob firstWhole = Trovane::PKI::OCSP::ResponseAroundBasic(first);
    const CBlob secondWhole = Trovane::PKI::OCSP::ResponseAroundBasic(second);
    auto digest = DigestOf;
    const struct {
        const char* oid;
        const char* md;
        const CBlob* hashed;
        int named;  // 0: the first candidate, 1: the second, -1: none
    } cases[] = {
        {"2.16.840.1.101.3.4.2.1", "SHA256", &first, 0},
        {"2.16.840.1.101.3.4.2.1", "SHA256", &second, 1},
        {"2.16.840.1.101.3.4.2.1", "SHA256", &firstWhole, 0},
        {"2.16.840.1.101.3.4.2.1", "SHA256", &secondWhole, 1},
        {"2.16.840.1.101.3.4.2.3", "SHA512", &secondWhole, 1},
        {"1.3.14.3.2.26", "SHA1", &second, 1},
        {"1.3.14.3.2.26", "SHA1", &firstWhole, 0},
        {"1.3.14.3.2.26", "SHA1", &secondWhole, 1},
        {"2.16.840.1.101.3.4.2.1", "SHA1", &second, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.md) + " of " +
                     (c.hashed == &first || c.hashed == &firstWhole ? "first" : "second") +
                     (c.hashed == &firstWhole || c.hashed == &secondWhole ? " whole" : ""));
        Trovane::ASN1::COtherHash hash(Trovane::ASN1::COtherHashAlgAndValue(
            digest(c.md, *c.hashed), Trovane::ASN1::CAlgorithmIdentifier(c.oid)));
        COcspResponsesID id(COcspIdentifier(read.get_responderID(), read.get_producedAt()));
        id.put_ocspRepHash(&hash);
        std::list<CCachedOcspId> candidates{CCachedOcspId(first), CCachedOcspId(second)};
        const CCachedOcspId* expected =
            c.named < 0 ? nullptr : &*std::next(candidates.begin(), c.named);
        // Twice: the second answer comes from the hashes the first computed.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(FindOcspCandidate(candidates, id), expected) << round;
        }
    }
}

// A candidate kept as referenced evidence is a copy that outlives the one searched: its bytes,
// response and hashes stay whole once the original is gone, given as a basic response or as an
// OCSPResponse, copied or held with their owner (which the caller lets go).
TEST(CadesReferences, OcspCandidateCopiesOutliveTheirOriginal) {
    const CBlob basic = SignerOcspValue();
    ASSERT_FALSE(basic.empty());
    const CBlob whole = Trovane::PKI::OCSP::ResponseAroundBasic(basic);
    const Trovane::ASN1::CAlgorithmIdentifierEx sha256("2.16.840.1.101.3.4.2.1");
    for (const CBlob* given : {&basic, &whole}) {
        for (bool held : {false, true}) {
            SCOPED_TRACE(std::string(given == &basic ? "basic" : "whole") + (held ? " held" : ""));
            std::shared_ptr<const CBlob> owner = std::make_shared<const CBlob>(*given);
            std::unique_ptr<CCachedOcspId> original(held ? new CCachedOcspId(owner, nullptr)
                                                         : new CCachedOcspId(*given));
            owner.reset();
            const CBlob basicHash = original->basicHash(sha256);
            std::list<CCachedOcspId> kept;
            kept.push_back(*original);
            original.reset();
            const CCachedOcspId& copy = kept.front();
            EXPECT_EQ(copy.encoded(), basic);
            EXPECT_EQ(copy.whole(), whole);
            EXPECT_EQ(copy.givenWhole, given == &whole);
            EXPECT_EQ(copy.basicHash(sha256), basicHash);
            EXPECT_EQ(copy.wholeHash(sha256),
                      Trovane::ASN1::CalculateHash(whole, sha256.get_algorithm()));
            EXPECT_EQ(copy.response.get_EncodedBasicResponse(), basic);
            EXPECT_EQ(copy.basicResponse().get_producedAt(),
                      CCachedOcspId(basic).basicResponse().get_producedAt());
        }
    }
}

// A basic response kept alone is carried in the OCSPResponse the encoder would write around it,
// whatever form its length takes.
TEST(CadesReferences, OcspResponseAroundABasicOneIsTheEncodersDer) {
    for (size_t size : {0u, 1u, 100u, 127u, 128u, 200u, 255u, 256u, 300u, 65535u, 65536u, 70000u}) {
        SCOPED_TRACE(size);
        CBlob basic(size);
        for (size_t i = 0; i < size; ++i) {
            basic.pbData()[i] = static_cast<unsigned char>(i * 7);
        }
        Trovane::PKI::OCSP::CResponseMessage message;
        message.put_responseStatus(Trovane::PKI::OCSP::successful);
        message.put_response("1.3.6.1.5.5.7.48.1.1", &basic);
        const CBlob encoded = message.encode();
        EXPECT_EQ(Trovane::PKI::OCSP::ResponseAroundBasic(basic), encoded);
        // Told where the bytes lie: the encoder's DER is; one octet changed anywhere in the
        // header or in the last octet of the response, one octet less or more, is not.
        using Trovane::PKI::OCSP::IsResponseAroundBasic;
        EXPECT_TRUE(IsResponseAroundBasic(encoded.pbData(), encoded.cbData(), basic));
        const size_t header = encoded.cbData() - size;
        std::vector<size_t> changed;
        for (size_t i = 0; i < header; ++i) {
            changed.push_back(i);
        }
        if (size != 0) {
            changed.push_back(encoded.cbData() - 1);
        }
        for (size_t at : changed) {
            CBlob other = encoded;
            other.pbData()[at] ^= 0x01;
            EXPECT_FALSE(IsResponseAroundBasic(other.pbData(), other.cbData(), basic)) << at;
        }
        CBlob longer = encoded;
        const unsigned char extra = 0;
        longer.append(&extra, 1);
        EXPECT_FALSE(IsResponseAroundBasic(longer.pbData(), longer.cbData(), basic));
        EXPECT_FALSE(IsResponseAroundBasic(encoded.pbData(), encoded.cbData() - 1, basic));
        EXPECT_FALSE(IsResponseAroundBasic(nullptr, 0, basic));
    }
}

// The revocation values' decoding keeps each OCSP value as read, and a candidate made of it is
// the one its own decoding makes: each value at its own place, and never behind a list put later.
TEST(CadesReferences, RevocationValuesKeepEachOcspValueAsItsOwnDecodingReadsIt) {
    FILETIME now = Now();
    auto responseOf = [&](const char* root, const char* inter, const char* signer) {
        Initial initial(root, {inter});
        unsigned int status = 99;
        EXPECT_EQ(initial.run(signer, now, status), S_OK);
        Trovane::CBlobList values = initial.evidence->data().ocspResponses();
        return values.empty() ? CBlob() : values.front();
    };
    const CBlob a = responseOf("root-rsa", "inter-rsa", "signer-rsa");
    const CBlob b = responseOf("root-gost", "inter-gost", "signer-gost2012-256");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    Trovane::CBlobList answers{b, a, b};
    CRevocationValues put;
    put.put_ocspVals(&answers);
    EXPECT_EQ(put.get_ocspRead(0), nullptr);  // nothing was read: put only
    CRevocationValues values;
    values.decode(put.encode());
    const CRevocationValues copy(values);
    size_t i = 0;
    for (const CBlob& bytes : answers) {
        SCOPED_TRACE(i);
        Trovane::PKI::OCSP::CBasicResponse own;
        own.decode(bytes);
        for (const CRevocationValues* kept :
             {static_cast<const CRevocationValues*>(&values), &copy}) {
            const Trovane::PKI::OCSP::CBasicResponse* read = kept->get_ocspRead(i);
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(*read->get_signature(), *own.get_signature());
            EXPECT_EQ(read->encode(), bytes);
        }
        CCachedOcspId fromRead(bytes, values.get_ocspReadShared(i));
        if (i == 0) {
            // The first import of these bytes takes the reading itself, not a copy of it.
            EXPECT_EQ(&fromRead.basicResponse(), values.get_ocspRead(i));
        }
        CCachedOcspId fromBytes(bytes);
        EXPECT_EQ(fromRead.whole(), fromBytes.whole());
        EXPECT_EQ(fromRead.response.get_EncodedBasicResponse(), bytes);
        EXPECT_EQ(*fromRead.basicResponse().get_signature(), *own.get_signature());
        EXPECT_EQ(fromRead.basicResponse().get_producedAt(), own.get_producedAt());
        ++i;
    }
    EXPECT_EQ(values.get_ocspRead(3), nullptr);
    Trovane::CBlobList other{a};
    values.put_ocspVals(&other);
    EXPECT_EQ(values.get_ocspRead(0), nullptr);
}

// Verdicts of single responses fetched from the local responder, misbehaving or not.
TEST(OcspCheck, VerdictsOnResponses) {
    FILETIME now = Now();
    Initial initial("root-rsa", {"inter-rsa"});
    CInitialValidation source(nullptr, initial.others, nullptr, &initial.crls, nullptr,
                              &initial.roots, 0);
    CCadesInitialChainValidation factory(nullptr, nullptr, 0, false, 0, nullptr);
    CCadesInitialChainValidation::COcspValidationProcessBuilder builder(&factory);
    COcspCheck check(source, *initial.evidence, builder, nullptr, 0, false, true, 0, nullptr,
                     false);
    Cert signer = capi_test::cert("signer-rsa");
    Cert inter = capi_test::cert("inter-rsa");
    std::string base = trv_test::peer_url("base");
    ASSERT_FALSE(base.empty());
    // Before the responder's revocation time (2025-06-01).
    SYSTEMTIME before{2025, 3, 0, 1, 12, 0, 0, 0};
    FILETIME past{};
    ASSERT_TRUE(CSP_SystemTimeToFileTime(&before, &past));
    struct Row {
        const char* path;
        unsigned int verdict;
        const FILETIME* at = nullptr;  // the time judged at; null: now
    } rows[] = {
        {"/ocsp/inter-rsa", kOcspVerdictGood},
        {"/bad/revoked/ocsp/inter-rsa", kOcspVerdictRevoked},
        // Revoked only after the time asked for, as a CRL entry dated later.
        {"/bad/revoked/ocsp/inter-rsa", kOcspVerdictGood, &past},
        {"/bad/unknown/ocsp/inter-rsa", kOcspVerdictNoAnswer},
        {"/bad/expired/ocsp/inter-rsa", kOcspVerdictNoAnswer},    // nextUpdate passed
        {"/bad/wrong-key/ocsp/inter-rsa", kOcspVerdictNoAnswer},  // responder not authorised
        {"/bad/badsig/ocsp/inter-rsa", kOcspVerdictNoAnswer},
    };
    int judged = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        Trovane::PKI::OCSP::Client::CRequest request(signer.get(), inter.get());
        std::string url = base + r.path;
        std::wstring wide(url.begin(), url.end());
        request.put_OCSPAddress(wide.c_str());
        Trovane::PKI::OCSP::Client::CResponse response;
        try {
            response = request.Send(false);
        } catch (const ATL::CAtlException& e) {
            // The client itself refuses some misbehaviours; then there is nothing to judge.
            EXPECT_EQ(r.verdict, kOcspVerdictNoAnswer) << std::hex << e.m_hr;
            continue;
        }
        unsigned int verdict = 99;
        FILETIME t = r.at != nullptr ? *r.at : now;
        HRESULT hr = check.verifyCertificateInOcspResponse(signer.get(), inter.get(), response, t,
                                                           t, verdict, true);
        if (r.verdict == kOcspVerdictNoAnswer && FAILED(hr)) {
            continue;  // the responder's chain was refused: no answer either
        }
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(verdict, r.verdict);
        judged += verdict == r.verdict ? 1 : 0;
    }
    EXPECT_GE(judged, 3);  // good, revoked and unknown reach a verdict of their own
}

// The time-stamp rule: a response's thisUpdate may lie before the time-stamp's time by the
// stamp's accuracy (all of it, microseconds) and "AllowedExceedingTSPoverOCSPTime" seconds
// (default 1, at most 10); a thisUpdate after the stamp is never refused by it.
TEST(OcspCheck, TimeStampRule) {
    Initial initial("root-rsa", {"inter-rsa"});
    CInitialValidation source(nullptr, initial.others, nullptr, &initial.crls, nullptr,
                              &initial.roots, 0);
    CCadesInitialChainValidation factory(nullptr, nullptr, 0, false, 0, nullptr);
    CCadesInitialChainValidation::COcspValidationProcessBuilder builder(&factory);
    Cert signer = capi_test::cert("signer-rsa");
    Cert inter = capi_test::cert("inter-rsa");
    Trovane::PKI::OCSP::Client::CRequest request(signer.get(), inter.get());
    std::string url = trv_test::peer_url("ocsp-inter-rsa");
    std::wstring wide(url.begin(), url.end());
    request.put_OCSPAddress(wide.c_str());
    Trovane::PKI::OCSP::Client::CResponse response = request.Send(false);
    const Trovane::CDateTime thisUpdate = response.get_SRThisUpdate(0);
    const std::string kAllowed = "\\config\\cades\\cadespolicy\\AllowedExceedingTSPoverOCSPTime";
    const int64_t kSecond = 1000000;
    const long kAbsent = -1000;
    struct Row {
        int64_t stampAfterThisUpdate;  // seconds
        int64_t accuracy;              // microseconds
        long allowed;                  // the setting (kAbsent: none)
        unsigned int verdict;
    } rows[] = {
        // Past 32 bits of microseconds: 5000 s of accuracy cover 4500 s.
        {4500, 5000 * kSecond, kAbsent, kOcspVerdictGood},
        {4500, 4000 * kSecond, kAbsent, kOcspVerdictNoAnswer},
        {1, 0, kAbsent, kOcspVerdictGood},  // one second allowed by default
        {2, 0, kAbsent, kOcspVerdictNoAnswer},
        {2, 0, 0, kOcspVerdictNoAnswer},
        {10, 0, 25, kOcspVerdictGood},  // 25 counts as 10
        {11, 0, 25, kOcspVerdictNoAnswer},
        {11, 0, -5, kOcspVerdictNoAnswer},  // negative counts as 10
        {-30, 0, 0, kOcspVerdictGood},      // thisUpdate after the stamp
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.stampAfterThisUpdate) + " s, accuracy " +
                     std::to_string(r.accuracy) + ", allowed " + std::to_string(r.allowed));
        if (r.allowed != kAbsent) {
            ASSERT_EQ(support_registry_set_long(kAllowed.c_str(), r.allowed), 0);
        } else {
            support_registry_delete_value(kAllowed.c_str());
        }
        Trovane::CDateTime stamp =
            thisUpdate + Trovane::CDateTimeSpan::FromMicroseconds(r.stampAfterThisUpdate * kSecond);
        COcspCheck check(source, *initial.evidence, builder, &stamp, r.accuracy, false, false, 0,
                         nullptr, false);
        // Times that differ: the freshness rule of the evidence time stays out of it.
        FILETIME evidence = Now();
        FILETIME verification = stamp.getFileTime();
        unsigned int verdict = 99;
        EXPECT_EQ(check.verifyCertificateInOcspResponse(signer.get(), inter.get(), response,
                                                        verification, evidence, verdict, true),
                  S_OK);
        EXPECT_EQ(verdict, r.verdict);
    }
    support_registry_delete_value(kAllowed.c_str());
}

namespace {

// Runs an openssl command line in the test PKI; true when it succeeded.
bool openssl(const std::string& args) {
    std::string cmd = "cd '" + trv_test::pki_dir() + "' && OPENSSL_CONF='" + trv_test::pki_dir() +
                      "/openssl.cnf' openssl " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// The responder ocsp-rsa's answer for signer-rsa, made by openssl: with a nextUpdate an hour
// ahead, or without one.
Trovane::PKI::OCSP::Client::CResponse answerFor(bool nextUpdate) {
    const std::string base = trv_test::home() + (nextUpdate ? "/with-next" : "/without-next");
    EXPECT_TRUE(openssl("ocsp -issuer inter-rsa.pem -cert signer-rsa.pem -no_nonce -reqout '" +
                        base + ".req'"));
    EXPECT_TRUE(
        openssl("ocsp -index ca/inter-rsa/index.txt -CA inter-rsa.pem -rsigner "
                "ocsp-rsa.pem -rkey ocsp-rsa.key.pem -reqin '" +
                base + ".req' -respout '" + base + ".resp'" + (nextUpdate ? " -nmin 60" : "")));
    Bytes der = msg_test::read_file(base + ".resp");
    Trovane::PKI::OCSP::Client::CResponse response;
    response.Import(der.data(), static_cast<unsigned long>(der.size()), nullptr);
    return response;
}

}  // namespace

// The five-minute rule: when the chain is judged at the time of its evidence, a response without
// a nextUpdate counts for five minutes after its thisUpdate; one with a nextUpdate until then.
// Judged at another time than the evidence's, neither rule applies.
TEST(OcspCheck, FiveMinuteRule) {
    Initial initial("root-rsa", {"inter-rsa"});
    CInitialValidation source(nullptr, initial.others, nullptr, &initial.crls, nullptr,
                              &initial.roots, 0);
    CCadesInitialChainValidation factory(nullptr, nullptr, 0, false, 0, nullptr);
    CCadesInitialChainValidation::COcspValidationProcessBuilder builder(&factory);
    COcspCheck check(source, *initial.evidence, builder, nullptr, 0, false, false, 0, nullptr,
                     false);
    Cert signer = capi_test::cert("signer-rsa");
    Cert inter = capi_test::cert("inter-rsa");
    const Trovane::PKI::OCSP::Client::CResponse withNext = answerFor(true);
    const Trovane::PKI::OCSP::Client::CResponse withoutNext = answerFor(false);
    ASSERT_NE(withNext.get_SRNextUpdate(0), nullptr);
    ASSERT_EQ(withoutNext.get_SRNextUpdate(0), nullptr);
    const struct {
        bool nextUpdate;
        int seconds;     // after thisUpdate, of the evidence time
        bool sameTimes;  // the chain judged at the evidence time
        unsigned int verdict;
    } rows[] = {
        {false, 4 * 60 + 50, true, kOcspVerdictGood},
        {false, 5 * 60 + 10, true, kOcspVerdictNoAnswer},
        {false, 5 * 60 + 10, false, kOcspVerdictGood},
        {true, 5 * 60 + 10, true, kOcspVerdictGood},
        {true, 60 * 60 + 10, true, kOcspVerdictNoAnswer},
        {false, -30, true, kOcspVerdictGood},  // thisUpdate after the evidence time
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.seconds) + " s" + (r.nextUpdate ? ", nextUpdate" : "") +
                     (r.sameTimes ? "" : ", other times"));
        const Trovane::PKI::OCSP::Client::CResponse& response =
            r.nextUpdate ? withNext : withoutNext;
        Trovane::CDateTime at = response.get_SRThisUpdate(0) +
                                Trovane::CDateTimeSpan::FromMicroseconds(r.seconds * 1000000LL);
        FILETIME evidence = at.getFileTime();
        FILETIME verification =
            r.sameTimes ? evidence
                        : (at + Trovane::CDateTimeSpan::FromMicroseconds(1000000)).getFileTime();
        unsigned int verdict = 99;
        EXPECT_EQ(check.verifyCertificateInOcspResponse(signer.get(), inter.get(), response,
                                                        verification, evidence, verdict, true),
                  S_OK);
        EXPECT_EQ(verdict, r.verdict);
    }
}

// The caller's extra OCSP addresses: asked in their order after the certificate's own addresses
// failed, until one gives a verdict; a revocation ends the walk.
TEST(OcspCheck, ExtraAddressesAfterTheCertificatesOwn) {
    Initial initial("root-rsa", {"inter-rsa"});
    CInitialValidation source(nullptr, initial.others, nullptr, &initial.crls, nullptr,
                              &initial.roots, 0);
    CCadesInitialChainValidation factory(nullptr, nullptr, 0, false, 0, nullptr);
    CCadesInitialChainValidation::COcspValidationProcessBuilder builder(&factory);
    const std::string base = trv_test::peer_url("base");
    // signer-rsa's serial under inter-rsa, with an own address that answers 500.
    Cert signer = capi_test::cert("signer-rsa");
    std::string serial;
    for (DWORD i = signer->pCertInfo->SerialNumber.cbData; i-- > 0;) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", signer->pCertInfo->SerialNumber.pbData[i]);
        serial += hex;
    }
    const std::string file = trv_test::home() + "/own-address-fails";
    {
        std::FILE* ext = std::fopen((file + ".ext").c_str(), "w");
        ASSERT_NE(ext, nullptr);
        std::fprintf(ext, "authorityInfoAccess = OCSP;URI:%s/bad/http-500/ocsp/inter-rsa\n",
                     base.c_str());
        std::fclose(ext);
    }
    ASSERT_TRUE(
        openssl("req -new -key signer-rsa.key.pem -subj /CN=Extra -out '" + file + ".csr'"));
    ASSERT_TRUE(openssl("x509 -req -in '" + file +
                        ".csr' -CA inter-rsa.pem -CAkey inter-rsa.key.pem -set_serial 0x" + serial +
                        " -days 30 -extfile '" + file + ".ext' -outform DER -out '" + file +
                        ".der'"));
    Bytes der = msg_test::read_file(file + ".der");
    Cert cert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                           static_cast<DWORD>(der.size())));
    ASSERT_NE(cert, nullptr);
    Cert inter = capi_test::cert("inter-rsa");
    const std::wstring good = capi_test::widen((base + "/ocsp/inter-rsa").c_str());
    const std::wstring failing = capi_test::widen((base + "/bad/http-404/ocsp/inter-rsa").c_str());
    const std::wstring revoked = capi_test::widen((base + "/bad/revoked/ocsp/inter-rsa").c_str());
    const struct {
        const char* name;
        std::vector<const wchar_t*> extra;
        HRESULT result;
    } rows[] = {
        {"none", {}, OCSP_E_HTTP_STATUS},
        {"good", {good.c_str()}, S_OK},
        {"failing, good", {failing.c_str(), good.c_str()}, S_OK},
        {"failing", {failing.c_str()}, OCSP_E_HTTP_STATUS},
        {"revoked, good", {revoked.c_str(), good.c_str()}, CERT_E_REVOKED},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<const wchar_t*> extra = r.extra;
        COcspCheck check(source, *initial.evidence, builder, nullptr, 0, false, false,
                         static_cast<unsigned int>(extra.size()),
                         extra.empty() ? nullptr : extra.data(), false);
        CERT_CHAIN_ELEMENT element{};
        element.cbSize = sizeof element;
        element.pCertContext = cert.get();
        EXPECT_EQ(check.checkRevocation(&element, inter.get(), Now(), Now()), r.result);
    }
}

// A responder that refused the connection is given no request while its back-off lasts, at its
// certificate's address or at one the caller gives: the check answers with the code of the first
// refusal (which leaves the status to the CRLs), no request made for it.
TEST(OcspCheck, BackedOffResponderIsAnsweredAlikeWithoutARequest) {
    trv_test::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    const std::string dead = refusing.origin();
    const std::string file = trv_test::home() + "/responder-down";
    {
        std::FILE* ext = std::fopen((file + ".ext").c_str(), "w");
        ASSERT_NE(ext, nullptr);
        std::fprintf(ext, "authorityInfoAccess = OCSP;URI:%s/ocsp/inter-rsa\n", dead.c_str());
        std::fclose(ext);
    }
    ASSERT_TRUE(openssl("req -new -key signer-rsa.key.pem -subj /CN=Down -out '" + file + ".csr'"));
    ASSERT_TRUE(openssl("x509 -req -in '" + file +
                        ".csr' -CA inter-rsa.pem -CAkey inter-rsa.key.pem -set_serial 0x5D0A"
                        " -days 30 -extfile '" +
                        file + ".ext' -outform DER -out '" + file + ".der'"));
    Bytes der = msg_test::read_file(file + ".der");
    Cert cert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                           static_cast<DWORD>(der.size())));
    ASSERT_NE(cert, nullptr);
    Cert inter = capi_test::cert("inter-rsa");
    Initial initial("root-rsa", {"inter-rsa"});
    CInitialValidation source(nullptr, initial.others, nullptr, &initial.crls, nullptr,
                              &initial.roots, 0);
    CCadesInitialChainValidation factory(nullptr, nullptr, 0, false, 0, nullptr);
    CCadesInitialChainValidation::COcspValidationProcessBuilder builder(&factory);
    const std::wstring given = capi_test::widen((dead + "/given").c_str());
    const wchar_t* extra[] = {given.c_str()};
    const struct {
        const char* name;
        uint64_t encoded;
    } rows[] = {{"refused", 1}, {"backed off", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        COcspCheck check(source, *initial.evidence, builder, nullptr, 0, false, false, 1, extra,
                         false);
        CERT_CHAIN_ELEMENT element{};
        element.cbSize = sizeof element;
        element.pCertContext = cert.get();
        const uint64_t before = trv::work::Read(trv::work::Event::kOcspRequestsEncoded);
        EXPECT_EQ(check.checkRevocation(&element, inter.get(), Now(), Now()), OCSP_E_HTTP_STATUS);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kOcspRequestsEncoded) - before, r.encoded);
    }
}

// The time synchronisation of fresh responses: a responder whose answer was produced up to a
// minute before the time-stamp's time is asked again after the gap; more than a minute behind it
// is out of sync (0xC2110130), as is one produced after that time with an older thisUpdate,
// unless thisUpdate is within the second a responder writing whole seconds may lag by.
TEST(OcspCheck, TimeSynchronisationWithTheStamp) {
    Initial initial("root-rsa", {"inter-rsa"});
    CInitialValidation source(nullptr, initial.others, nullptr, &initial.crls, nullptr,
                              &initial.roots, 0);
    CCadesInitialChainValidation factory(nullptr, nullptr, 0, false, 0, nullptr);
    CCadesInitialChainValidation::COcspValidationProcessBuilder builder(&factory);
    COcspCheck check(source, *initial.evidence, builder, nullptr, 0, false, true, 0, nullptr,
                     false);
    Cert signer = capi_test::cert("signer-rsa");
    Cert inter = capi_test::cert("inter-rsa");
    std::string base = trv_test::peer_url("base");
    auto requestTo = [&](const std::string& path) {
        Trovane::PKI::OCSP::Client::CRequest r(signer.get(), inter.get());
        std::string url = base + path;
        std::wstring wide(url.begin(), url.end());
        r.put_OCSPAddress(wide.c_str());
        r.put_DisableProducedAtCheck(true);
        return r;
    };
    struct Row {
        const char* path;                // the answer judged
        int64_t stampAfterThisUpdateMs;  // milliseconds
        const char* repeatPath;          // where the repeated requests go
        long result;
    } rows[] = {
        {"/ocsp/inter-rsa", 61000, "/ocsp/inter-rsa", OCSP_E_TIME_OUT_OF_SYNC},
        // One second behind: asked again once the gap has passed, and the new answer is taken.
        {"/ocsp/inter-rsa", 1000, "/ocsp/inter-rsa", S_OK},
        // The repeated answer refused: its code.
        {"/ocsp/inter-rsa", 1000, "/bad/http-500/ocsp/inter-rsa", OCSP_E_HTTP_STATUS},
        // producedAt five seconds after thisUpdate: a thisUpdate two seconds before the stamp
        // came from elsewhere; half a second before it is the responder's whole second.
        {"/bad/produced-later/ocsp/inter-rsa", 2000, "/ocsp/inter-rsa", OCSP_E_TIME_OUT_OF_SYNC},
        {"/bad/produced-later/ocsp/inter-rsa", 500, "/ocsp/inter-rsa", S_OK},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.path) + " +" + std::to_string(r.stampAfterThisUpdateMs));
        Trovane::PKI::OCSP::Client::CRequest request = requestTo(r.path);
        std::unique_ptr<Trovane::PKI::OCSP::Client::CRequest> repeat(
            new Trovane::PKI::OCSP::Client::CRequest(requestTo(r.repeatPath)));
        Trovane::PKI::OCSP::Client::CResponse response = request.Send(false);
        if (std::string(r.repeatPath) != r.path) {
            request.put_OCSPAddress(repeat->get_OCSPAddress());
        }
        Trovane::CDateTime stamp =
            response.get_SRThisUpdate(0) +
            Trovane::CDateTimeSpan::FromMicroseconds(r.stampAfterThisUpdateMs * 1000);
        COcspCheck::COcspTimeSyncHandler handler(check, request, repeat, signer.get(), inter.get(),
                                                 stamp.getFileTime(), Now(), true);
        EXPECT_EQ(handler.OnResponse(response), r.result);
        EXPECT_EQ(handler.accepted() != nullptr, r.result == S_OK);
    }
}

TEST(OcspCheck, CycleBreakerAndSelfIssued) {
    Trovane::PKI::ContextCertListStorer holder;
    Cert signer = capi_test::cert("signer-rsa");
    {
        Trovane::PKI::CertCycleBreaker outer(&holder);
        EXPECT_TRUE(outer.PushCertEnsureNotCycle(signer.get()));
        EXPECT_EQ(holder.get_CurrentCertList().size(), 1u);
        Trovane::PKI::CertCycleBreaker inner(&holder);
        EXPECT_FALSE(inner.PushCertEnsureNotCycle(signer.get()));
        ATL::CStringA hex;
        EXPECT_EQ(ATL2::HexEncode(inner.thumbprint(), hex), S_OK);
        EXPECT_EQ(hex.GetLength(), 40);
        EXPECT_EQ(ATL2::HexEncode(inner.thumbprint(), hex), E_FAIL);  // out not empty
    }
    EXPECT_TRUE(holder.get_CurrentCertList().empty());

    // A certificate given as its own issuer is not asked about.
    Initial initial("root-rsa", {"inter-rsa"});
    CInitialValidation source(nullptr, initial.others, nullptr, &initial.crls, nullptr,
                              &initial.roots, 0);
    CCadesInitialChainValidation factory(nullptr, nullptr, 0, false, 0, nullptr);
    CCadesInitialChainValidation::COcspValidationProcessBuilder builder(&factory);
    COcspCheck check(source, *initial.evidence, builder, nullptr, 0, false, true, 0, nullptr,
                     false);
    Cert root = capi_test::cert("root-rsa");
    CERT_CHAIN_ELEMENT element{};
    element.cbSize = sizeof element;
    element.pCertContext = root.get();
    EXPECT_EQ(check.checkRevocation(&element, root.get(), Now(), Now()), S_OK);
    EXPECT_TRUE(initial.evidence->data().ocspResponses().empty());
}

}  // namespace

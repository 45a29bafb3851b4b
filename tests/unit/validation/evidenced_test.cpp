// Validation against the evidence embedded in a signature: a CMS signature of the test PKI gets
// the references and values an initial validation collected, the extraction reads them back,
// and the evidenced validation gives the same verdict offline; a missing reference or value
// makes it fail.
#include "validation/evidence.h"
#include "atl/atlexcept.h"
#include "common/signing_cert_id.h"
#include "validation/crl_check.h"
#include "validation/evidenced.h"
#include "validation/extraction.h"
#include "validation/initial.h"
#include "validation/process.h"
#include "validation/revocation.h"

#include <gtest/gtest.h>

#include <functional>

#include "../capi_msg/msg_util.h"
#include "../chain/chain_util.h"

using namespace chain_test;
using Trovane::CBlob;
using namespace Trovane::PKI::CAdES;

namespace {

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

// A signature of signer-rsa with a signing-certificate-v2 attribute and the given evidence.
msg_test::Msg signature(const Evidence& e) {
    msg_test::Signer signer(msg_test::kSigners[3]);
    CBlob certDer(signer.cert->pbCertEncoded, signer.cert->cbCertEncoded);
    CBlob signingCert = CadesUtils::CreateAttribute(certDer, kSha256);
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
    attrs.push_back(attribute(0x18, rev.encode()));
    for (Bytes& a : attrs) {
        CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA p{sizeof p, 0, {static_cast<DWORD>(a.size()), a.data()}};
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
        process.chainObservers().push_back(new CTrustPointEkuVerification(policy.signerTrustPoints));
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
    ATL2::CCRLContext interCrl(capi_test::crl("inter-rsa").release());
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

TEST(EvidencedValidation, ExtractionRefusesAttributesTwice) {
    Evidence e = collect("signer-rsa", "root-rsa", "inter-rsa");
    msg_test::Msg m = signature(e);
    Bytes again = attribute(0x16, e.revRefs.encode());
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA p{sizeof p, 0, {static_cast<DWORD>(again.size()), again.data()}};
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

}  // namespace

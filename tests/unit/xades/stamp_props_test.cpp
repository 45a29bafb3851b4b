// The time-stamp properties around signatures the library made: the writers build the authority's
// chain with the certificates the signature already carries, write the revocation references in
// the order the evidence was collected, and fail before anything is sent when a covered element
// cannot be canonicalised; the certificates of time-stamp tokens nested in a signature time-stamp
// are read back with the others. Tokens are taken apart with OpenSSL, not with the library.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "asn1rt/asn1rt.h"
#include "capi_cert_util.h"
#include "ocsp/ocsp_client.h"
#include "pki_paths.h"
#include "prov_test_util.h"
#include "trovane_validation.h"
#include "trovane_xades.h"
#include "util/owner.h"
#include "validation/evidence/evidence.h"
#include "xades/sign/xades_props.h"
#include "xades/sign/xades_timestamp.h"
#include "xades/xml/xml_document.h"
#include "xades_test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

const capi_test::KeyCase& kSigner = capi_test::kKeyCases[0];  // signer-gost2012-256
const char kDigestOid[] = "1.2.643.7.1.1.2.2";                // GOST R 34.11-2012 256
const char kCertRefsOid[] = "1.2.840.113549.1.9.16.2.21";
const char kRevRefsOid[] = "1.2.840.113549.1.9.16.2.22";
const char kCertValuesOid[] = "1.2.840.113549.1.9.16.2.23";
const char kStampOid[] = "1.2.840.113549.1.9.16.2.14";

std::string tsa_url(const char* family, const char* misbehaviour = nullptr) {
    if (misbehaviour == nullptr) {
        return trv_test::peer_url(std::string("tsa-") + family);
    }
    return trv_test::peer_url("base") + "/bad/" + misbehaviour + "/tsa/" + family;
}

// Both roots trusted in this test's home, nothing else: no intermediate in any system store.
void trust_roots() {
    ASSERT_EQ(LoadXMLLibs(), S_OK);
    ASSERT_TRUE(TrvRegisterChainPolicies());
    capi_test::add_to_store(L"Root", "root-gost");
    capi_test::add_to_store(L"Root", "root-rsa");
}

// An enveloped signature of kSigner, time-stamped by the authority at url for XAdES-T.
std::string sign(DWORD type, const std::string& url = std::string()) {
    capi_test::import_key(kSigner);
    capi_test::Cert cert = capi_test::cert(kSigner.cert);
    capi_test::link_key(cert.get(), kSigner);
    std::wstring wurl(url.begin(), url.end());
    CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = wurl.c_str();
    XADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType = XML_XADES_SIGNATURE_TYPE_ENVELOPED | type;
    para.pSignerCert = cert.get();
    para.pTspConnectionPara = url.empty() ? nullptr : &service;
    XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
    const std::string doc = "<Root><A>payload</A></Root>";
    PCRYPT_DATA_BLOB out = nullptr;
    EXPECT_TRUE(XadesSign(&message, nullptr, FALSE, reinterpret_cast<const BYTE*>(doc.data()),
                          static_cast<DWORD>(doc.size()), &out))
        << std::hex << CSP_GetLastError();
    std::string text = out != nullptr
                           ? std::string(reinterpret_cast<char*>(out->pbData), out->cbData)
                           : std::string();
    XadesFreeBlob(out);
    return text;
}

xmlNodePtr child(xmlNodePtr parent, const char* name) {
    for (xmlNodePtr c = parent != nullptr ? parent->children : nullptr; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, BAD_CAST name)) {
            return c;
        }
    }
    return nullptr;
}

xmlNodePtr last_element(xmlNodePtr parent) {
    xmlNodePtr last = nullptr;
    for (xmlNodePtr c = parent->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            last = c;
        }
    }
    return last;
}

// A signed document opened for the writers: its signature, SignatureValue and
// UnsignedSignatureProperties (made when the signature has none yet).
struct Signed {
    explicit Signed(const std::string& text) {
        EXPECT_EQ(doc.Import(ATL::CStringA(text.c_str())), S_OK);
        signature = child(xmlDocGetRootElement(doc.GetHandle()), "Signature");
        signatureValue = xmlSecFindChild(signature, xmlSecNodeSignatureValue, xmlSecDSigNs);
        xmlNodePtr qp = child(child(signature, "Object"), "QualifyingProperties");
        xmlNodePtr up = child(qp, "UnsignedProperties");
        if (up == nullptr) {
            up = XadesAddChild(qp, "UnsignedProperties", "");
        }
        usp = child(up, "UnsignedSignatureProperties");
        if (usp == nullptr) {
            usp = XadesAddChild(up, "UnsignedSignatureProperties", "");
        }
        EXPECT_NE(signatureValue, nullptr);
        EXPECT_NE(usp, nullptr);
    }
    CXMLDocPtrEx doc;
    xmlNodePtr signature = nullptr;
    xmlNodePtr signatureValue = nullptr;
    xmlNodePtr usp = nullptr;
};

// One signing's evidence: the collector with the store and responses it shares.
struct Evidence {
    Evidence() : evidence(kDigestOid, store, responses) {}
    ATL2::CCertStore store = open();
    std::list<Trovane::PKI::OCSP::Client::CResponse> responses;
    CInitialEvidence evidence;

private:
    static ATL2::CCertStore open() {
        ATL2::CCertStore s;
        EXPECT_EQ(s.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        return s;
    }
};

enum class Writer { kSignatureTimeStamp, kSigAndRefsTimeStamp };

// Runs a writer as the enhancement does; the exception's code, or S_OK.
HRESULT write(Writer writer, Signed& s, std::list<xmlNodePtr> covered, const std::string& url,
              HCERTSTORE additional, Evidence* shared = nullptr) {
    std::wstring wurl(url.begin(), url.end());
    CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = wurl.c_str();
    Evidence own;
    Evidence& e = shared != nullptr ? *shared : own;
    try {
        if (writer == Writer::kSignatureTimeStamp) {
            Trovane::PKI::TSP::Client::CStamp stamp;
            return MakeXAdES_T(s.signature, s.usp, s.doc, covered, kDigestOid, &service, nullptr,
                               additional, nullptr, &e.evidence, e.store, e.responses, stamp, 1,
                               false, 0);
        }
        MakeXAdES_X_Long_Type_1(s.signature, s.usp, s.doc, covered, kDigestOid, &service, nullptr,
                                additional, nullptr, false, 0, e.store, e.responses);
        return S_OK;
    } catch (const ATL::CAtlException& x) {
        return x.m_hr;
    }
}

std::string text_of(xmlNodePtr n) {
    xmlChar* c = n != nullptr ? xmlNodeGetContent(n) : nullptr;
    std::string s = c != nullptr ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return s;
}

Bytes base64_decoded(const std::string& text) {
    DWORD n = 0;
    CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                         nullptr, &n, nullptr, nullptr);
    Bytes out(n);
    EXPECT_TRUE(CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                     CRYPT_STRING_BASE64, out.data(), &n, nullptr, nullptr));
    out.resize(n);
    return out;
}

// The token a time-stamp property carries.
Bytes token_of(xmlNodePtr property) {
    return base64_decoded(text_of(child(property, "EncapsulatedTimeStamp")));
}

using Cms = Trovane::unique_c_ptr<CMS_ContentInfo, CMS_ContentInfo_free>;

Cms parse(const Bytes& der) {
    const unsigned char* p = der.data();
    Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_NE(cms, nullptr);
    return cms;
}

Bytes encode(CMS_ContentInfo* cms) {
    unsigned char* out = nullptr;
    int n = i2d_CMS_ContentInfo(cms, &out);
    Bytes b(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return b;
}

CMS_SignerInfo* signer0(CMS_ContentInfo* cms) {
    STACK_OF(CMS_SignerInfo)* signers = cms != nullptr ? CMS_get0_SignerInfos(cms) : nullptr;
    return signers != nullptr && sk_CMS_SignerInfo_num(signers) > 0
               ? sk_CMS_SignerInfo_value(signers, 0)
               : nullptr;
}

// The elements of the SEQUENCE OF that is the one value of a token's unsigned attribute, each as
// its DER.
std::vector<Bytes> attribute_items(const Bytes& token, const char* oid) {
    std::vector<Bytes> items;
    Cms cms = parse(token);
    CMS_SignerInfo* si = signer0(cms.get());
    ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
    int at = si != nullptr ? CMS_unsigned_get_attr_by_OBJ(si, obj, -1) : -1;
    ASN1_OBJECT_free(obj);
    EXPECT_GE(at, 0) << oid;
    if (at < 0) {
        return items;
    }
    X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, at);
    EXPECT_EQ(X509_ATTRIBUTE_count(attr), 1) << oid;
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
    EXPECT_EQ(ASN1_TYPE_get(value), V_ASN1_SEQUENCE) << oid;
    const unsigned char* p = value->value.sequence->data;
    const unsigned char* end = p + value->value.sequence->length;
    long length = 0;
    int tag = 0, cls = 0;
    // Into the outer SEQUENCE, then over its elements.
    EXPECT_EQ(ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80, 0);
    while (p < end) {
        const unsigned char* start = p;
        if (ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80) {
            ADD_FAILURE() << "bad DER in " << oid;
            break;
        }
        p += length;
        items.emplace_back(start, p);
    }
    return items;
}

// The writers build the authority's chain in a store that also holds the certificates the signature
// carries: an authority that sends only its own certificate is validated through the intermediate
// that the evidence of the signature's earlier time-stamp holds, as through one the caller gives.
// The signature without that time-stamp and a caller without that intermediate: no chain.
TEST(XadesStampProps, AuthorityChainFromTheSignaturesOwnCertificates) {
    trust_roots();
    // A XAdES-T signature from the authority that sends its chain with the token (the evidence
    // that the token carries holds inter-gost), and one without time-stamp.
    const std::string stamped = sign(XADES_T, tsa_url("gost"));
    const std::string bare = sign(XADES_BES);
    ASSERT_FALSE(stamped.empty());
    ASSERT_FALSE(bare.empty());
    capi_test::Store intermediate = capi_test::memory_store();
    ASSERT_TRUE(CertAddCertificateContextToStore(
        intermediate.get(), capi_test::cert("inter-gost").get(), CERT_STORE_ADD_ALWAYS, nullptr));
    struct Row {
        const char* name;
        Writer writer;
        const std::string& signature;
        HCERTSTORE additional;
        bool builds;
    };
    const Row rows[] = {
        {"signature time-stamp, intermediate in the signature", Writer::kSignatureTimeStamp,
         stamped, nullptr, true},
        {"signature time-stamp, intermediate from the caller", Writer::kSignatureTimeStamp, bare,
         intermediate.get(), true},
        {"signature time-stamp, intermediate nowhere", Writer::kSignatureTimeStamp, bare, nullptr,
         false},
        {"sig-and-refs time-stamp, intermediate in the signature", Writer::kSigAndRefsTimeStamp,
         stamped, nullptr, true},
        {"sig-and-refs time-stamp, intermediate from the caller", Writer::kSigAndRefsTimeStamp,
         bare, intermediate.get(), true},
        {"sig-and-refs time-stamp, intermediate nowhere", Writer::kSigAndRefsTimeStamp, bare,
         nullptr, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Signed s(r.signature);
        HRESULT hr =
            write(r.writer, s, {s.signatureValue}, tsa_url("gost", "tsa-no-chain"), r.additional);
        xmlNodePtr written = last_element(s.usp);
        ASSERT_NE(written, nullptr);
        EXPECT_STREQ(reinterpret_cast<const char*>(written->name),
                     r.writer == Writer::kSignatureTimeStamp ? "SignatureTimeStamp"
                                                             : "SigAndRefsTimeStampV2");
        if (r.builds) {
            EXPECT_EQ(hr, S_OK) << std::hex << hr;
            if (hr == S_OK) {
                Cms token = parse(token_of(written));
                EXPECT_NE(signer0(token.get()), nullptr);
            }
        } else {
            EXPECT_EQ(hr, CERT_E_CHAINING) << std::hex << hr;
        }
    }
}

// Two signature time-stamps from two authorities, one signing's evidence: the second token's
// revocation references hold one entry for every certificate collected so far, the first
// authority's entries first and unchanged, as the first token wrote them; its certificate
// references lack only its own authority.
TEST(XadesStampProps, RevocationReferencesInTheOrderOfCollection) {
    trust_roots();
    Signed s(sign(XADES_BES));
    Evidence evidence;
    ASSERT_EQ(write(Writer::kSignatureTimeStamp, s, {s.signatureValue}, tsa_url("rsa"), nullptr,
                    &evidence),
              S_OK);
    const Bytes first = token_of(last_element(s.usp));
    ASSERT_EQ(write(Writer::kSignatureTimeStamp, s, {s.signatureValue}, tsa_url("gost"), nullptr,
                    &evidence),
              S_OK);
    const Bytes second = token_of(last_element(s.usp));

    const std::vector<Bytes> firstCerts = attribute_items(first, kCertRefsOid);
    const std::vector<Bytes> firstRevs = attribute_items(first, kRevRefsOid);
    const std::vector<Bytes> secondCerts = attribute_items(second, kCertRefsOid);
    const std::vector<Bytes> secondRevs = attribute_items(second, kRevRefsOid);
    // The RSA authority's chain, then the GOST one's.
    ASSERT_FALSE(firstRevs.empty());
    EXPECT_EQ(firstCerts.size(), firstRevs.size() - 1);
    ASSERT_GT(secondRevs.size(), firstRevs.size());
    EXPECT_EQ(secondCerts.size(), secondRevs.size() - 1);
    for (size_t i = 0; i < firstRevs.size(); ++i) {
        EXPECT_EQ(secondRevs[i], firstRevs[i]) << "revocation reference " << i;
    }
    // The first authority is no end certificate of the second token: its reference stays first,
    // the rest of the first token's references follow.
    ASSERT_GE(secondCerts.size(), firstCerts.size() + 1);
    EXPECT_TRUE(std::equal(firstCerts.begin(), firstCerts.end(), secondCerts.begin() + 1));
}

// A covered element that cannot be canonicalised (a relative namespace name) fails the writer
// with its own trace line before any request: the property stays, without token.
TEST(XadesStampProps, UncanonicalisableCoveredElementFailsBeforeTheRequest) {
    ASSERT_EQ(LoadXMLLibs(), S_OK);
    const std::string bare = sign(XADES_BES);
    ASSERT_FALSE(bare.empty());
    struct Row {
        Writer writer;
        const char* property;
        std::vector<std::string> lines;  // in this order
        const char* notTraced;
    };
    const Row rows[] = {
        {Writer::kSignatureTimeStamp,
         "SignatureTimeStamp",
         {"MakeXAdES_T() making signature-timestamp...\n",
          "MakeXAdES_T() can't canonicalize node \"SignatureValue\"\n"},
         "MakeXAdES_T() getting signature-timestamp...\n"},
        {Writer::kSigAndRefsTimeStamp,
         "SigAndRefsTimeStampV2",
         {"MakeXAdES_X_Long_Type_1() adding sig-and-refs timestamp...\n",
          "MakeXAdES_X_Long_Type_1() can't canonicalize node \"SignatureValue\"\n"},
         "MakeXAdES_X_Long_Type_1() getting sig-and-refs timestamp...\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.property);
        Signed s(bare);
        xmlNodePtr odd =
            xmlNewChild(xmlDocGetRootElement(s.doc.GetHandle()), nullptr, BAD_CAST "Odd", nullptr);
        ASSERT_NE(xmlNewNs(odd, BAD_CAST "relative/name", BAD_CAST "r"), nullptr);
        xades_test::trace_on();
        // Nothing listens there: a request would fail otherwise.
        HRESULT hr = write(r.writer, s, {s.signatureValue, odd}, "http://127.0.0.1:1/tsa", nullptr);
        xades_test::trace_off();
        EXPECT_EQ(hr, E_INVALIDARG) << std::hex << hr;
        const std::string trace = xades_test::trace();
        size_t at = 0;
        for (const std::string& line : r.lines) {
            at = trace.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "in\n" << trace;
        }
        EXPECT_FALSE(xades_test::contains(trace, r.notTraced)) << trace;
        xmlNodePtr written = last_element(s.usp);
        ASSERT_NE(written, nullptr);
        EXPECT_STREQ(reinterpret_cast<const char*>(written->name), r.property);
        EXPECT_NE(child(written, "CanonicalizationMethod"), nullptr);
        EXPECT_EQ(text_of(child(written, "EncapsulatedTimeStamp")), "");
    }
}

// The certificates a signature carries, read back: KeyInfo's, those of the signature time-stamp's
// own evidence and those of a time-stamp token nested in that token's unsigned attributes (here
// another authority's, with its own evidence).
TEST(XadesStampProps, CertificatesOfNestedTimeStampTokensAreRead) {
    trust_roots();
    const std::string gost = sign(XADES_T, tsa_url("gost"));
    const std::string rsa = sign(XADES_T, tsa_url("rsa"));
    ASSERT_FALSE(gost.empty());
    ASSERT_FALSE(rsa.empty());
    Signed outerDoc(gost);
    Signed innerDoc(rsa);
    xmlNodePtr outerProperty = child(outerDoc.usp, "SignatureTimeStamp");
    const Bytes outer = token_of(outerProperty);
    const Bytes inner = token_of(child(innerDoc.usp, "SignatureTimeStamp"));

    // The RSA authority's token as a signature time-stamp of the GOST authority's token.
    Cms cms = parse(outer);
    CMS_SignerInfo* si = signer0(cms.get());
    ASSERT_NE(si, nullptr);
    ASN1_OBJECT* obj = OBJ_txt2obj(kStampOid, 1);
    ASSERT_EQ(CMS_unsigned_add1_attr_by_OBJ(si, obj, V_ASN1_SEQUENCE, inner.data(),
                                            static_cast<int>(inner.size())),
              1);
    ASN1_OBJECT_free(obj);
    const Bytes nested = encode(cms.get());
    ASSERT_FALSE(nested.empty());
    xmlNodePtr encapsulated = child(outerProperty, "EncapsulatedTimeStamp");
    const std::string b64 = xades_test::base64(std::string(nested.begin(), nested.end()));
    xmlNodeSetContent(encapsulated, BAD_CAST b64.c_str());
    const std::string withNested = xades_test::text_of(outerDoc.doc);

    auto values = [](const std::string& doc) {
        std::vector<Bytes> out;
        PCRYPT_SEQUENCE_OF_ANY array = nullptr;
        EXPECT_TRUE(XadesGetCertificateValues(nullptr, reinterpret_cast<const BYTE*>(doc.data()),
                                              static_cast<DWORD>(doc.size()), &array))
            << std::hex << CSP_GetLastError();
        for (DWORD i = 0; array != nullptr && i < array->cValue; ++i) {
            out.emplace_back(array->rgValue[i].pbData,
                             array->rgValue[i].pbData + array->rgValue[i].cbData);
        }
        XadesFreeBlobArray(array);
        return out;
    };
    capi_test::Cert signerCert = capi_test::cert(kSigner.cert);
    std::vector<Bytes> expected = {
        Bytes(signerCert->pbCertEncoded, signerCert->pbCertEncoded + signerCert->cbCertEncoded)};
    for (const Bytes& c : attribute_items(outer, kCertValuesOid)) {
        expected.push_back(c);
    }
    EXPECT_EQ(values(gost), expected) << "without the nested token";
    const std::vector<Bytes> innerValues = attribute_items(inner, kCertValuesOid);
    ASSERT_FALSE(innerValues.empty());
    expected.insert(expected.end(), innerValues.begin(), innerValues.end());
    EXPECT_EQ(values(withNested), expected);
    // The nested authority's own certificate is among them.
    capi_test::Cert tsaRsa = capi_test::cert("tsa-rsa");
    const Bytes tsaRsaDer(tsaRsa->pbCertEncoded, tsaRsa->pbCertEncoded + tsaRsa->cbCertEncoded);
    EXPECT_NE(std::find(expected.begin(), expected.end(), tsaRsaDer), expected.end());
}

}  // namespace

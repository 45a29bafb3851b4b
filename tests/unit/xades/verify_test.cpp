// XadesVerify over RSA signatures made by an independent implementation (the xmlsec1 tool): plain
// XML-Signatures and XAdES-BES, each checked against the test PKI and its local revocation peers,
// and the table of tampered, wrapped, substituted and hostile documents that must fail at the
// right stage.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <openssl/sha.h>

#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "asn1/signing_cert_id.h"
#include "asn1rt/asn1rt.h"
#include "capi/cert/cert_impl.h"
#include "capi/cert/store_impl.h"
#include "capi_cert_util.h"
#include "net_test_util.h"
#include "ocsp/policy.h"
#include "ocsp_test_util.h"
#include "pki_paths.h"
#include "prov_test_util.h"
#include "stamp_test_util.h"
#include "support/work.h"
#include "trovane_xades.h"
#include "xades/verify/verify_one.h"
#include "xades/verify/verify_streamed.h"
#include "xades/xades_methods.h"

namespace {

using capi_test::add_to_store;
using capi_test::trust_rsa_hierarchy;

using Bytes = std::vector<unsigned char>;
using prov_test::path;
using prov_test::run;

const char kDsigNs[] = "http://www.w3.org/2000/09/xmldsig#";

std::string read_text(const std::string& file) {
    Bytes b = prov_test::read_file(file);
    return std::string(b.begin(), b.end());
}

std::string base64(const Bytes& data) {
    DWORD n = 0;
    CryptBinaryToStringA(data.data(), static_cast<DWORD>(data.size()),
                         CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, nullptr, &n);
    std::string s(n, '\0');
    CryptBinaryToStringA(data.data(), static_cast<DWORD>(data.size()),
                         CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF, &s[0], &n);
    s.resize(n);
    return s;
}

// The IssuerSerial (RFC 5035) of a certificate, built from its DER fields.
Bytes issuer_serial(PCCERT_CONTEXT c) {
    Bytes issuer(c->pCertInfo->Issuer.pbData,
                 c->pCertInfo->Issuer.pbData + c->pCertInfo->Issuer.cbData);
    Bytes serial(c->pCertInfo->SerialNumber.pbData,
                 c->pCertInfo->SerialNumber.pbData + c->pCertInfo->SerialNumber.cbData);
    serial = prov_test::reversed(serial);
    if (serial.empty() || (serial[0] & 0x80) != 0) {
        serial.insert(serial.begin(), 0);
    }
    Bytes directoryName, names, body, out;
    prov_test::der_append(directoryName, 0xA4, issuer);
    prov_test::der_append(names, 0x30, directoryName);
    body = names;
    prov_test::der_append(body, 0x02, serial);
    prov_test::der_append(out, 0x30, body);
    return out;
}

bool SameDer(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a != nullptr && b != nullptr && a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

std::string cert_digest(const char* name) {
    capi_test::Cert c = capi_test::cert(name);
    Bytes h(SHA256_DIGEST_LENGTH);
    SHA256(c->pbCertEncoded, c->cbCertEncoded, h.data());
    return base64(h);
}

// Signs a template with the xmlsec1 tool and the RSA key of a test-PKI end entity (options: more
// of the tool's options, such as the signature to sign).
std::string xmlsec1_sign(const std::string& tmpl, const char* signer,
                         const std::string& options = "") {
    prov_test::write_file(path("tmpl.xml"), Bytes(tmpl.begin(), tmpl.end()));
    std::string key = trv_test::pki_file(std::string(signer) + ".key.pem");
    std::string cert = trv_test::pki_file(std::string(signer) + ".pem");
    int rc = run("xmlsec1 --sign --privkey-pem " + key + "," + cert +
                 " --id-attr:Id Data --id-attr:ID Item"
                 " --id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties " +
                 options + " --output " + path("signed.xml") + " " + path("tmpl.xml"));
    EXPECT_EQ(rc, 0) << read_text(path("cmd.log"));
    return read_text(path("signed.xml"));
}

const char kSignedInfoHead[] =
    "<SignedInfo><CanonicalizationMethod Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#'/>"
    "<SignatureMethod Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/>";

std::string reference(const std::string& uri, const std::string& transforms = "",
                      const std::string& type = "") {
    return "<Reference URI='" + uri + "'" + (type.empty() ? "" : " Type='" + type + "'") + ">" +
           (transforms.empty() ? "" : "<Transforms>" + transforms + "</Transforms>") +
           "<DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><DigestValue/>"
           "</Reference>";
}

const char kEnveloped[] =
    "<Transform Algorithm='http://www.w3.org/2000/09/xmldsig#enveloped-signature'/>";

// A plain XML-Signature over the whole document and over its element "d1".
std::string dsig_template(const std::string& extraReferences = "") {
    return std::string("<Doc><Data Id='d1'>payload</Data><Signature xmlns='") + kDsigNs + "'>" +
           kSignedInfoHead + reference("", kEnveloped) + reference("#d1") + extraReferences +
           "</SignedInfo><SignatureValue/><KeyInfo><X509Data><X509Certificate/></X509Data>"
           "</KeyInfo></Signature></Doc>";
}

// A XAdES-BES signature whose SigningCertificateV2 names the certificate named (normally the
// signer's own), with the signing time given.
std::string bes_template(const char* referenced, const std::string& signingTime,
                         const std::string& extraObject = "") {
    capi_test::Cert c = capi_test::cert(referenced);
    std::string props =
        "<Object><xades:QualifyingProperties xmlns:xades='http://uri.etsi.org/01903/v1.3.2#' "
        "Target='#S1'><xades:SignedProperties Id='SP1'><xades:SignedSignatureProperties>"
        "<xades:SigningTime>" +
        signingTime +
        "</xades:SigningTime><xades:SigningCertificateV2>"
        "<xades:Cert><xades:CertDigest><DigestMethod "
        "Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><DigestValue>" +
        cert_digest(referenced) + "</DigestValue></xades:CertDigest><xades:IssuerSerialV2>" +
        base64(issuer_serial(c.get())) +
        "</xades:IssuerSerialV2></xades:Cert></xades:SigningCertificateV2>"
        "</xades:SignedSignatureProperties></xades:SignedProperties>"
        "</xades:QualifyingProperties></Object>";
    return std::string("<Doc><Data>payload</Data><Signature Id='S1' xmlns='") + kDsigNs + "'>" +
           kSignedInfoHead + reference("", kEnveloped) +
           reference("#SP1", "<Transform Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#'/>",
                     "http://uri.etsi.org/01903#SignedProperties") +
           "</SignedInfo><SignatureValue/><KeyInfo><X509Data><X509Certificate/></X509Data>"
           "</KeyInfo>" +
           props + extraObject + "</Signature></Doc>";
}

std::string now_text() {
    time_t t = time(nullptr);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", gmtime(&t));
    return buf;
}

struct Outcome {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD count = 0;
    DWORD status = 0;
    DWORD type = 0;
    bool signer = false;
    bool signingTime = false;
};

Outcome verify(const std::string& doc) {
    Outcome o;
    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    CSP_SetLastError(0);
    o.ok = XadesVerify(nullptr, nullptr, reinterpret_cast<const BYTE*>(doc.data()),
                       static_cast<DWORD>(doc.size()), &info);
    o.error = CSP_GetLastError();
    if (info != nullptr) {
        o.count = info->cVerificationInfo;
        if (info->cVerificationInfo > 0) {
            o.status = info->rgVerificationInfo[0].dwStatus;
            o.type = info->rgVerificationInfo[0].dwXadesType;
            o.signer = info->rgVerificationInfo[0].pSignerCert != nullptr;
            o.signingTime = info->rgVerificationInfo[0].pSigningTime != nullptr;
        }
        EXPECT_TRUE(XadesFreeVerificationInfoArray(info));
    }
    return o;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    size_t p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) {
        s.replace(p, from.size(), to);
    }
    return s;
}

// An enveloped XAdES-T of a test-PKI RSA signer, made by this library's signing with the local
// time-stamping authority tsa-rsa.
std::string xades_t_of(const char* signer) {
    const capi_test::KeyCase key{signer, PROV_RSA_AES,
                                 L"Microsoft Enhanced RSA and AES Cryptographic Provider",
                                 CALG_SHA_256};
    capi_test::import_key(key);
    capi_test::Cert cert = capi_test::cert(signer);
    capi_test::link_key(cert.get(), key);
    const std::string tsa = trv_test::peer_url("tsa-rsa");
    const std::wstring tsaUri(tsa.begin(), tsa.end());
    CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = tsaUri.c_str();
    XADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType = XML_XADES_SIGNATURE_TYPE_ENVELOPED | XADES_T;
    para.pSignerCert = cert.get();
    para.pTspConnectionPara = &service;
    para.szDigestMethod = XadesMethods::kDigestSha256;
    para.szSignatureMethod = XadesMethods::kSignatureRsaSha256;
    XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
    const std::string doc = "<Root><Data>payload</Data></Root>";
    PCRYPT_DATA_BLOB signedT = nullptr;
    EXPECT_TRUE(XadesSign(&message, nullptr, FALSE, reinterpret_cast<const BYTE*>(doc.data()),
                          (DWORD)doc.size(), &signedT))
        << std::hex << CSP_GetLastError();
    if (signedT == nullptr) {
        return std::string();
    }
    const std::string out(reinterpret_cast<char*>(signedT->pbData), signedT->cbData);
    XadesFreeBlob(signedT);
    return out;
}

TEST(XadesVerify, XmlSignatureOfAnIndependentSigner) {
    trust_rsa_hierarchy();
    std::string signed_ = xmlsec1_sign(dsig_template(), "signer-rsa");
    Outcome o = verify(signed_);
    EXPECT_TRUE(o.ok) << std::hex << o.error << " status " << o.status;
    EXPECT_EQ(o.count, 1u);
    EXPECT_EQ(o.status, 0u);
    EXPECT_EQ(o.type, (DWORD)XADES_XMLDSIG);
    EXPECT_TRUE(o.signer);

    // Base64 of the document is the document.
    Bytes raw(signed_.begin(), signed_.end());
    Outcome b = verify(base64(raw));
    EXPECT_TRUE(b.ok) << std::hex << b.error;

    std::string value = signed_.substr(signed_.find("<SignatureValue>") + 16, 8);
    std::string flipped = value;
    flipped[2] = flipped[2] == 'A' ? 'B' : 'A';
    std::string duplicated = replaced(signed_, "<Data Id=\"d1\">payload</Data>",
                                      "<Data Id=\"d1\">payload</Data><Data Id=\"d1\">other</Data>");
    std::string moved = replaced(replaced(signed_, "<Data Id=\"d1\">payload</Data>", ""), "</Doc>",
                                 "<Wrap><Data Id=\"d1\">payload</Data></Wrap></Doc>");
    struct Case {
        const char* name;
        std::string doc;
        DWORD status;
    };
    const Case cases[] = {
        {"content changed", replaced(signed_, ">payload<", ">payloaX<"), 8},
        {"signature value changed",
         replaced(signed_, "<SignatureValue>" + value, "<SignatureValue>" + flipped), 8},
        {"signed element duplicated", duplicated, 8},
        {"signed element moved", moved, 8},
    };
    for (const Case& c : cases) {
        Outcome t = verify(c.doc);
        EXPECT_FALSE(t.ok) << c.name;
        EXPECT_EQ(t.status, c.status) << c.name;
        EXPECT_TRUE(FAILED(static_cast<HRESULT>(t.error))) << c.name << " " << std::hex << t.error;
    }
}

// Revocation values a XAdES-BES carries without references are the presenter's to fill: the CA's
// CRL from before the revocation (thisUpdate 2025-01-01, current till 2045) does not outweigh the
// responder that says "revoked", nor the responder's revoked answer carried beside it, nor, with
// the responder denied, the CA's newer CRL at its distribution point.
TEST(XadesVerify, CarriedOldCrlDoesNotOutweighARevocation) {
    trust_rsa_hierarchy();
    ASSERT_TRUE(IsLegacyPolicyReading());  // the OCSP policy is read per request
    const std::string crlValue = "<xades:CRLValues><xades:EncapsulatedCRLValue>" +
                                 base64(capi_test::pki("inter-rsa-base.crl")) +
                                 "</xades:EncapsulatedCRLValue></xades:CRLValues>";
    const std::string ocspValue =
        "<xades:OCSPValues><xades:EncapsulatedOCSPValue>" +
        base64(ocsp_test::bytes(ocsp_test::responder_answer("revoked-rsa"))) +
        "</xades:EncapsulatedOCSPValue></xades:OCSPValues>";
    // The values after what the unsigned signature properties hold (a BES has none: they are
    // added), in the prefix the document gives the XAdES namespace.
    auto carrying = [](const std::string& doc, const std::string& values) {
        const size_t close = doc.find("UnsignedSignatureProperties>");
        if (close == std::string::npos) {
            return replaced(doc, "</xades:SignedProperties>",
                            "</xades:SignedProperties><xades:UnsignedProperties>"
                            "<xades:UnsignedSignatureProperties><xades:RevocationValues>" +
                                values +
                                "</xades:RevocationValues></xades:UnsignedSignatureProperties>"
                                "</xades:UnsignedProperties>");
        }
        const size_t open = doc.rfind('<', close);
        const std::string prefix = doc.substr(open + 1, close - open - 1);
        const size_t end = doc.find("</" + prefix + "UnsignedSignatureProperties>");
        std::string out = doc;
        std::string withPrefix = values;
        for (size_t p = 0; (p = withPrefix.find("xades:", p)) != std::string::npos;) {
            withPrefix.replace(p, 6, prefix);
            p += prefix.size();
        }
        out.insert(end, "<" + prefix + "RevocationValues>" + withPrefix + "</" + prefix +
                            "RevocationValues>");
        return out;
    };
    const std::string time = now_text();
    // A XAdES-T of the revoked signer, made by this library's signing.
    const std::string revokedT = xades_t_of("revoked-rsa");
    struct Form {
        const char* name;
        std::string doc;
    } forms[] = {{"BES", xmlsec1_sign(bes_template("revoked-rsa", time), "revoked-rsa")},
                 {"T", revokedT}};
    for (const Form& f : forms) {
        for (bool answerCarried : {false, true}) {
            for (bool responderDenied : {false, true}) {
                SCOPED_TRACE(std::string(f.name) + (answerCarried ? ", answer carried" : "") +
                             (responderDenied ? ", responder denied" : ""));
                std::optional<ocsp_test::ScopedPolicy> deny;
                if (responderDenied) {
                    deny.emplace(ocsp_test::ScopedPolicy::list(
                        "DeniedOCSPs", trv_test::peer_url("ocsp-inter-rsa")));
                }
                Outcome o = verify(carrying(f.doc, crlValue + (answerCarried ? ocspValue : "")));
                EXPECT_FALSE(o.ok);
                EXPECT_EQ(o.status, 6u);
                EXPECT_EQ(o.error, (DWORD)CERT_E_REVOKED) << std::hex << o.error;
            }
        }
    }
    // The same values beside a good signer's signature verify.
    const std::string good = xmlsec1_sign(bes_template("signer-rsa", time), "signer-rsa");
    Outcome o = verify(carrying(good, crlValue));
    EXPECT_TRUE(o.ok) << std::hex << o.error << " status " << o.status;
}

// A time-stamping authority's chain obeys the signer's rule: a CRL its CA issued before the
// authority's revocation, carried in the token of the signature time-stamp, does not vouch for the
// authority while its responder says "revoked". A CRL of the CA issued after the stamp answers for
// a good authority with its responder denied.
TEST(XadesVerify, CarriedOldCrlDoesNotVouchForARevokedAuthority) {
    trust_rsa_hierarchy();
    ASSERT_TRUE(IsLegacyPolicyReading());  // the OCSP policy is read per request
    const std::string t = xades_t_of("signer-rsa");
    // The signature with its token replaced by another over the same imprint.
    const size_t tag = t.find("EncapsulatedTimeStamp");
    ASSERT_NE(tag, std::string::npos);
    const size_t start = t.find('>', tag) + 1, end = t.find('<', start);
    const std::string text = t.substr(start, end - start);
    DWORD n = 0;
    ASSERT_TRUE(CryptStringToBinaryA(text.c_str(), (DWORD)text.size(), CRYPT_STRING_BASE64, nullptr,
                                     &n, nullptr, nullptr));
    Bytes token(n);
    ASSERT_TRUE(CryptStringToBinaryA(text.c_str(), (DWORD)text.size(), CRYPT_STRING_BASE64,
                                     token.data(), &n, nullptr, nullptr));
    auto withToken = [&](const Bytes& other) {
        return t.substr(0, start) + base64(other) + t.substr(end);
    };
    const Bytes oldCrl = capi_test::pki("inter-rsa-base.crl");
    const Bytes revoked = stamp_test::restamped(token, "tsa-revoked-rsa");
    for (const Bytes& carried : {revoked, stamp_test::with_crl(revoked, oldCrl)}) {
        Outcome o = verify(withToken(carried));
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.error, (DWORD)CERT_E_REVOKED) << std::hex << o.error;
    }
    // Control: the good authority's token with its CA's CRL issued after the stamp.
    const Bytes freshCrl =
        net_test::issue_crl("inter-rsa", "after-stamp", Trovane::CDateTime::Now(), "");
    ocsp_test::ScopedPolicy deny =
        ocsp_test::ScopedPolicy::list("DeniedOCSPs", trv_test::peer_url("ocsp-inter-rsa"));
    Outcome good = verify(withToken(stamp_test::with_crl(token, freshCrl)));
    EXPECT_TRUE(good.ok) << std::hex << good.error << " status " << good.status;
}

TEST(XadesVerify, UntrustedOrRevokedSignerOfAnXmlSignatureFails) {
    // The whole chain known, its root not trusted: the chain ends in an untrusted root.
    add_to_store(L"CA", "inter-rsa");
    add_to_store(L"CA", "root-rsa");
    std::string untrusted = xmlsec1_sign(dsig_template(), "signer-rsa");
    Outcome u = verify(untrusted);
    EXPECT_FALSE(u.ok);
    EXPECT_NE(u.status & CERT_TRUST_IS_UNTRUSTED_ROOT, 0u) << std::hex << u.status;
    EXPECT_EQ(u.error, (DWORD)CERT_E_UNTRUSTEDROOT) << std::hex << u.error;
    EXPECT_TRUE(u.signer);

    trust_rsa_hierarchy();
    Outcome r = verify(xmlsec1_sign(dsig_template(), "revoked-rsa"));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.status & CERT_TRUST_IS_REVOKED, 0u) << std::hex << r.status;
    EXPECT_EQ(r.error, (DWORD)CRYPT_E_REVOKED) << std::hex << r.error;
}

// References that would read a local file, reach the network or run a style sheet: the
// signatures are valid as the signing tool made them, and fail here without leaving the document.
TEST(XadesVerify, NothingOutsideTheDocumentIsRead) {
    trust_rsa_hierarchy();
    std::string file = xmlsec1_sign(dsig_template(reference("file:///etc/hostname")), "signer-rsa");
    std::string xslt = xmlsec1_sign(
        dsig_template(reference(
            "#d1",
            "<Transform Algorithm='http://www.w3.org/TR/1999/REC-xslt-19991116'>"
            "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
            "<xsl:template match='/'>x</xsl:template></xsl:stylesheet></Transform>")),
        "signer-rsa");
    // Not signable without fetching; its digest is empty, and it must fail before any fetch.
    std::string http = replaced(xmlsec1_sign(dsig_template(), "signer-rsa"), "URI=\"#d1\"",
                                "URI=\"http://127.0.0.1:9/data.xml\"");
    for (const std::string& doc : {file, xslt, http}) {
        Outcome o = verify(doc);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.status, 8u);
    }
}

// With the local responders answering, each certificate's status is asked once in a call, though
// the delegated responder's own chain passes through the intermediate the signer's chain checks;
// a revoked signer is still found revoked. Counted in this process: the peers also serve other
// runs of these tests side by side.
TEST(XadesVerify, EachStatusFetchedOnceWithRespondersAnswering) {
    add_to_store(L"Root", "root-esc");
    add_to_store(L"CA", "inter-esc");
    std::string signed_ = xmlsec1_sign(bes_template("signer-esc", now_text()), "signer-esc");
    const uint64_t before = trv::work::Read(trv::work::Event::kOcspRequestsEncoded);
    Outcome o = verify(signed_);
    const uint64_t requests = trv::work::Read(trv::work::Event::kOcspRequestsEncoded) - before;
    EXPECT_TRUE(o.ok) << std::hex << o.error << " status " << o.status;
    EXPECT_EQ(o.type, (DWORD)XADES_BES);
    EXPECT_EQ(o.status, 0u);
    // The signer's status at its CA's responder, the intermediate's at the root: once each.
    EXPECT_EQ(requests, 2u);

    trust_rsa_hierarchy();
    Outcome r = verify(xmlsec1_sign(bes_template("revoked-rsa", now_text()), "revoked-rsa"));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.status & CERT_TRUST_IS_REVOKED, 0u) << std::hex << r.status;
    EXPECT_EQ(r.error, (DWORD)CERT_E_REVOKED) << std::hex << r.error;
}

TEST(XadesVerify, XadesBesOfAnIndependentSigner) {
    trust_rsa_hierarchy();
    std::string time = now_text();
    std::string signed_ = xmlsec1_sign(bes_template("signer-rsa", time), "signer-rsa");
    Outcome o = verify(signed_);
    EXPECT_TRUE(o.ok) << std::hex << o.error << " status " << o.status;
    EXPECT_EQ(o.type, (DWORD)XADES_BES);
    EXPECT_EQ(o.status, 0u);
    EXPECT_TRUE(o.signer);
    EXPECT_TRUE(o.signingTime);

    // An entry whose dwSize the caller lowered still has every member released.
    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    ASSERT_TRUE(XadesVerify(nullptr, nullptr, reinterpret_cast<const BYTE*>(signed_.data()),
                            static_cast<DWORD>(signed_.size()), &info));
    info->rgVerificationInfo[0].dwSize = 24;
    EXPECT_TRUE(XadesFreeVerificationInfoArray(info));

    const std::string forgedObject =
        "<Object><xades:QualifyingProperties xmlns:xades='http://uri.etsi.org/01903/v1.3.2#' "
        "Target='#S1'><xades:SignedProperties Id='SP2'><xades:SignedSignatureProperties>"
        "<xades:SigningTime>2030-01-01T00:00:00Z</xades:SigningTime>"
        "</xades:SignedSignatureProperties></xades:SignedProperties>"
        "</xades:QualifyingProperties></Object>";
    // The signer (the certificate whose key verified the value) and the signing time are in the
    // result once they are known, also when a later stage fails.
    struct Case {
        const char* name;
        std::string doc;
        DWORD status;
        DWORD error;  // 0: any failure code
        bool signer;
        bool signingTime;
    };
    const Case cases[] = {
        {"content changed", replaced(signed_, ">payload<", ">payloaX<"), 8, 0, false, false},
        {"signed properties changed", replaced(signed_, time, "2030-01-01T00:00:00Z"), 8, 0, false,
         false},
        {"a second, forged property set",
         replaced(signed_, "</Signature>", forgedObject + "</Signature>"), 12, 0, false, false},
        // The signer's key signs, but the signed reference names another certificate.
        {"signer substituted", xmlsec1_sign(bes_template("tsa-rsa", time), "signer-rsa"), 12, 0,
         true, false},
        // A signing time outside the signer's validity is told as CAdES tells it.
        {"signing time before the certificate",
         xmlsec1_sign(bes_template("signer-rsa", "2001-01-01T00:00:00Z"), "signer-rsa"), 12,
         (DWORD)CERT_E_EXPIRED, true, true},
        {"expired signer", xmlsec1_sign(bes_template("expired-rsa", time), "expired-rsa"), 12,
         (DWORD)CERT_E_EXPIRED, true, true},
        {"malformed signing time",
         xmlsec1_sign(bes_template("signer-rsa", "2024-13-45T99:00:00Z"), "signer-rsa"), 12, 0,
         true, false},
        {"revoked signer", xmlsec1_sign(bes_template("revoked-rsa", time), "revoked-rsa"), 6, 0,
         true, true},
    };
    for (const Case& c : cases) {
        Outcome t = verify(c.doc);
        EXPECT_FALSE(t.ok) << c.name;
        EXPECT_EQ(t.status, c.status) << c.name;
        EXPECT_EQ(t.signer, c.signer) << c.name;
        EXPECT_EQ(t.signingTime, c.signingTime) << c.name;
        EXPECT_TRUE(FAILED(static_cast<HRESULT>(t.error))) << c.name << " " << std::hex << t.error;
        if (c.error != 0) {
            EXPECT_EQ(t.error, c.error) << c.name << " " << std::hex << t.error;
        }
    }
}

// "#x" naming an element whose attribute ID is x but was never declared an identifier resolves
// only when the caller asks for the lenient resolution.
TEST(XadesVerify, LenientIdentifiersOnlyWhenAsked) {
    trust_rsa_hierarchy();
    std::string tmpl = std::string("<Doc><Item ID='i1'>payload</Item><Signature xmlns='") +
                       kDsigNs + "'>" + kSignedInfoHead + reference("#i1") +
                       "</SignedInfo><SignatureValue/><KeyInfo><X509Data><X509Certificate/>"
                       "</X509Data></KeyInfo></Signature></Doc>";
    std::string signed_ = xmlsec1_sign(tmpl, "signer-rsa");
    for (DWORD flags : {0u, (DWORD)XADES_FLAG_LENIENT_ID_REFERENCES}) {
        XADES_VERIFICATION_PARA para{};
        para.dwSize = sizeof para;
        para.dwFlags = flags;
        XADES_VERIFY_MESSAGE_PARA message{sizeof message, &para};
        PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
        BOOL ok = XadesVerify(&message, nullptr, reinterpret_cast<const BYTE*>(signed_.data()),
                              static_cast<DWORD>(signed_.size()), &info);
        EXPECT_EQ(ok, flags != 0 ? TRUE : FALSE) << std::hex << CSP_GetLastError();
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->rgVerificationInfo[0].dwStatus, flags != 0 ? 0u : 8u);
        XadesFreeVerificationInfoArray(info);
    }
}

Bytes sha256_of(const Bytes& data) {
    Bytes h(SHA256_DIGEST_LENGTH);
    SHA256(data.data(), data.size(), h.data());
    return h;
}

// The evidence of a long-form signature: every certificate and CRL reference must resolve to a
// value the signature carries; taking one value away fails the extraction.
TEST(XadesEvidence, EveryReferenceResolvesToACarriedValue) {
    capi_test::Cert signer = capi_test::cert("signer-rsa");
    capi_test::Cert inter = capi_test::cert("inter-rsa");
    Bytes interDer(inter->pbCertEncoded, inter->pbCertEncoded + inter->cbCertEncoded);
    Bytes crl = capi_test::pki("inter-rsa.crl");
    const std::string sha256 =
        "<DigestMethod xmlns='http://www.w3.org/2000/09/xmldsig#' "
        "Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/>";
    auto digest = [](const Bytes& b) {
        return "<DigestValue xmlns='http://www.w3.org/2000/09/xmldsig#'>" + base64(sha256_of(b)) +
               "</DigestValue>";
    };
    const std::string certValue =
        "<x:EncapsulatedX509Certificate>" + base64(interDer) + "</x:EncapsulatedX509Certificate>";
    const std::string crlValue = "<x:CRLValues><x:EncapsulatedCRLValue>" + base64(crl) +
                                 "</x:EncapsulatedCRLValue></x:CRLValues>";
    auto properties = [&](const std::string& certs, const std::string& crls) {
        return "<x:UnsignedSignatureProperties xmlns:x='http://uri.etsi.org/01903/v1.3.2#'>"
               "<x:CompleteCertificateRefsV2><x:CertRefs><x:Cert><x:CertDigest>" +
               sha256 + digest(interDer) + "</x:CertDigest><x:IssuerSerialV2>" +
               base64(issuer_serial(inter.get())) +
               "</x:IssuerSerialV2></x:Cert></x:CertRefs></x:CompleteCertificateRefsV2>"
               "<x:CompleteRevocationRefs><x:CRLRefs><x:CRLRef><x:DigestAlgAndValue>" +
               sha256 + digest(crl) +
               "</x:DigestAlgAndValue></x:CRLRef></x:CRLRefs>"
               "</x:CompleteRevocationRefs><x:CertificateValues>" +
               certs + "</x:CertificateValues><x:RevocationValues>" + crls +
               "</x:RevocationValues>"
               "</x:UnsignedSignatureProperties>";
    };
    struct Case {
        const char* name;
        std::string xml;
        HRESULT expected;
    };
    const Case cases[] = {
        {"every value carried", properties(certValue, crlValue), S_OK},
        {"certificate value removed", properties("", crlValue), (HRESULT)0x80070490},
        {"CRL value removed", properties(certValue, ""), (HRESULT)0x80070490},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xmlDocPtr doc = xmlReadMemory(c.xml.data(), static_cast<int>(c.xml.size()), nullptr,
                                      nullptr, XML_PARSE_NONET);
        ASSERT_NE(doc, nullptr);
        xmlNode* usp = xmlDocGetRootElement(doc);
        std::list<xmlNode*> certRefsNodes, revRefsNodes, certValuesNodes, revValuesNodes;
        for (xmlNode* n = usp->children; n != nullptr; n = n->next) {
            std::string name = reinterpret_cast<const char*>(n->name);
            (name == "CompleteCertificateRefsV2" ? certRefsNodes
             : name == "CompleteRevocationRefs"  ? revRefsNodes
             : name == "CertificateValues"       ? certValuesNodes
                                                 : revValuesNodes)
                .push_back(n);
        }
        Trovane::ASN1::COtherCertID signerId = Trovane::ASN1::OtherCertIDFromCertificate(
            Trovane::CBlob(signer->pbCertEncoded, signer->cbCertEncoded),
            Trovane::ASN1::CAlgorithmIdentifierEx(Trovane::ASN1::kSha256Oid), true);
        ATL2::CCertContext known(CertDuplicateCertificateContext(signer.get()));
        unsigned int stage = 0;
        SignaturePolicy policy(0x5D);
        Trovane::PKI::CAdES::CCompleteCertificateRefs certRefs;
        Trovane::PKI::CAdES::CCompleteRevocationRefs revRefs;
        Trovane::ASN1::CCertificateValues certValues;
        Trovane::PKI::CAdES::CRevocationValues revValues;
        HRESULT hr = S_OK;
        try {
            std::unique_ptr<ReferencedValidationData> data = ExtractReferencedValidationDataXades(
                signerId, known, nullptr, certRefsNodes, revRefsNodes, certValuesNodes,
                revValuesNodes, stage, nullptr, &policy, &certRefs, &revRefs, &certValues,
                &revValues);
            EXPECT_TRUE(SameDer(data->signerCert, signer.get()));
            size_t referenced = 0;
            for (PCCERT_CONTEXT e = nullptr;
                 (e = CertEnumCertificatesInStore(data->referencedCerts, e)) != nullptr;) {
                ++referenced;
            }
            EXPECT_EQ(referenced,
                      3u);  // the signer twice (its own and the first reference), the CA
            EXPECT_EQ(stage, 4u);
        } catch (const ATL::CAtlException& e) {
            hr = e.m_hr;
        }
        EXPECT_EQ(hr, c.expected) << std::hex << hr;
        xmlFreeDoc(doc);
    }
}

// The reading functions over a signature of an independent signer.
TEST(XadesVerify, ReadingFunctions) {
    std::string bes = xmlsec1_sign(bes_template("signer-rsa", now_text()), "signer-rsa");
    std::string dsig = xmlsec1_sign(dsig_template(), "signer-rsa");
    capi_test::Cert signer = capi_test::cert("signer-rsa");
    const BYTE* b = reinterpret_cast<const BYTE*>(bes.data());
    DWORD bn = static_cast<DWORD>(bes.size());

    PCRYPT_DATA_BLOB id = nullptr;
    ASSERT_TRUE(XadesGetSigningCertId(nullptr, b, bn, &id)) << std::hex << CSP_GetLastError();
    ASSERT_NE(id, nullptr);
    ASSERT_GE(id->cbData, sizeof(CERT_ID));
    const CERT_ID* certId = reinterpret_cast<const CERT_ID*>(id->pbData);
    EXPECT_EQ(certId->dwIdChoice, (DWORD)CERT_ID_ISSUER_SERIAL_NUMBER);
    // The identifier names the signer: issuer and serial as CryptoAPI holds them, inside the blob.
    EXPECT_EQ(capi_test::blob_bytes(certId->IssuerSerialNumber.Issuer),
              capi_test::blob_bytes(signer->pCertInfo->Issuer));
    EXPECT_EQ(capi_test::blob_bytes(certId->IssuerSerialNumber.SerialNumber),
              capi_test::blob_bytes(signer->pCertInfo->SerialNumber));
    EXPECT_GE(certId->IssuerSerialNumber.Issuer.pbData, id->pbData);
    EXPECT_LE(certId->IssuerSerialNumber.SerialNumber.pbData +
                  certId->IssuerSerialNumber.SerialNumber.cbData,
              id->pbData + id->cbData);
    EXPECT_TRUE(XadesFreeBlob(id));

    EXPECT_EQ(XadesGetSigningCertIdHashAlg(nullptr, b, bn), (DWORD)CALG_SHA_256);
    // No reference, and an RSA key has no digest of its own here.
    EXPECT_EQ(XadesGetSigningCertIdHashAlg(nullptr, reinterpret_cast<const BYTE*>(dsig.data()),
                                           static_cast<DWORD>(dsig.size())),
              0u);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)NTE_BAD_ALGID);

    PCRYPT_SEQUENCE_OF_ANY values = nullptr;
    ASSERT_TRUE(XadesGetCertificateValues(nullptr, b, bn, &values));
    ASSERT_EQ(values->cValue, 1u);
    EXPECT_EQ(capi_test::blob_bytes(values->rgValue[0]),
              Bytes(signer->pbCertEncoded, signer->pbCertEncoded + signer->cbCertEncoded));
    EXPECT_TRUE(XadesFreeBlobArray(values));

    BOOL isBes = FALSE;
    EXPECT_TRUE(XadesIsTypeEncoded(nullptr, b, bn, XADES_BES, &isBes));
    EXPECT_TRUE(isBes);
    EXPECT_EQ(XadesGetSignerCount(nullptr, b, bn), 1u);
}

// A signature time-stamp from the local time-stamping authority over the given bytes, as the
// EncapsulatedTimeStamp text.
std::string stamp_over(const std::string& data) {
    prov_test::write_file(path("stamped.bin"), Bytes(data.begin(), data.end()));
    std::string conf = "OPENSSL_CONF=" + trv_test::pki_file("openssl.cnf") + " ";
    EXPECT_EQ(run(conf + "openssl ts -query -data " + path("stamped.bin") + " -sha256 -cert -out " +
                  path("req.tsq") + " && curl -sf --data-binary @" + path("req.tsq") +
                  " -H 'Content-Type: application/timestamp-query' " +
                  trv_test::peer_url("tsa-rsa") + " -o " + path("resp.tsr")),
              0)
        << read_text(path("cmd.log"));
    return base64(prov_test::read_file(path("resp.tsr")));
}

// The XAdES-T form of a XAdES-BES: a SignatureTimeStamp over the exclusive canonical form of its
// SignatureValue (or over other bytes, when given).
std::string with_signature_timestamp(const std::string& bes, const std::string& other = "") {
    size_t a = bes.find("<SignatureValue>") + 16;
    size_t b = bes.find("</SignatureValue>");
    std::string canonical = std::string("<SignatureValue xmlns=\"") + kDsigNs + "\">" +
                            bes.substr(a, b - a) + "</SignatureValue>";
    std::string token = stamp_over(other.empty() ? canonical : other);
    return replaced(
        bes, "</xades:SignedProperties>",
        "</xades:SignedProperties><xades:UnsignedProperties>"
        "<xades:UnsignedSignatureProperties><xades:SignatureTimeStamp>"
        "<CanonicalizationMethod Algorithm=\"http://www.w3.org/2001/10/xml-exc-c14n#\"/>"
        "<xades:EncapsulatedTimeStamp>" +
            token +
            "</xades:EncapsulatedTimeStamp></xades:SignatureTimeStamp>"
            "</xades:UnsignedSignatureProperties></xades:UnsignedProperties>");
}

TEST(XadesVerify, XadesTOfAnIndependentSigner) {
    trust_rsa_hierarchy();
    std::string bes = xmlsec1_sign(bes_template("signer-rsa", now_text()), "signer-rsa");
    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    std::string t = with_signature_timestamp(bes);
    const uint64_t refused = trv::work::Read(trv::work::Event::kRefusedContextFrees);
    const uint64_t stamps = trv::work::Read(trv::work::Event::kSystemStoreStamps);
    BOOL ok = XadesVerify(nullptr, nullptr, reinterpret_cast<const BYTE*>(t.data()),
                          static_cast<DWORD>(t.size()), &info);
    // Each system store it reads is checked on disk once for the whole verification, however many
    // signatures, stamps and chains it judges (48 checks when every open and build made its own).
    EXPECT_LE(trv::work::Read(trv::work::Event::kSystemStoreStamps) - stamps, 8u);
    EXPECT_TRUE(ok) << std::hex << CSP_GetLastError();
    // The authority's context stays the time-stamp's: the verification frees only its own.
    EXPECT_EQ(trv::work::Read(trv::work::Event::kRefusedContextFrees), refused);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->cVerificationInfo, 1u);
    const XADES_VERIFICATION_INFO& e = info->rgVerificationInfo[0];
    EXPECT_EQ(e.dwXadesType, (DWORD)XADES_T);
    EXPECT_EQ(e.dwStatus, 0u);
    ASSERT_NE(e.pSignatureTimeStampTime, nullptr);
    ASSERT_NE(e.pSigningTime, nullptr);
    // The stamp was made after the signing time, within the test's run.
    EXPECT_GE(CSP_CompareFileTime(e.pSignatureTimeStampTime, e.pSigningTime), 0);
    EXPECT_EQ(e.pSigAndRefsTimeStampTime, nullptr);
    XadesFreeVerificationInfoArray(info);

    Outcome other = verify(with_signature_timestamp(bes, "other data"));
    EXPECT_FALSE(other.ok);
    EXPECT_EQ(other.status, 3u);
    EXPECT_EQ(other.type, (DWORD)XADES_T);
}

TEST(XadesVerify, ResultArrayAndArguments) {
    const char noSignature[] = "<Doc/>";
    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    EXPECT_FALSE(XadesVerify(nullptr, nullptr, reinterpret_cast<const BYTE*>(noSignature),
                             sizeof noSignature - 1, &info));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dwSize, 16u);
    EXPECT_EQ(info->cVerificationInfo, 0u);
    EXPECT_TRUE(XadesFreeVerificationInfoArray(info));
    EXPECT_TRUE(XadesFreeVerificationInfoArray(nullptr));

    // Parameters refused before the document is read; the result pointer is left alone.
    struct Case {
        DWORD messageSize;
        DWORD type;
    };
    const Case cases[] = {{8, 0}, {16, XADES_A}, {16, 0x30000 | 0x5D3}};
    for (const Case& c : cases) {
        XADES_VERIFICATION_PARA para{};
        para.dwSize = sizeof para;
        para.dwSignatureType = c.type;
        XADES_VERIFY_MESSAGE_PARA message{c.messageSize, &para};
        PXADES_VERIFICATION_INFO_ARRAY canary =
            reinterpret_cast<PXADES_VERIFICATION_INFO_ARRAY>(&message);
        PXADES_VERIFICATION_INFO_ARRAY out = canary;
        EXPECT_FALSE(XadesVerify(&message, nullptr, reinterpret_cast<const BYTE*>(noSignature),
                                 sizeof noSignature - 1, &out));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
        EXPECT_EQ(out, canary);
    }
    EXPECT_FALSE(XadesVerify(nullptr, nullptr, nullptr, 0, &info));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    EXPECT_EQ(info, nullptr);

    // An element that is not a signature gets its entry and fails without a signer.
    const char notSignature[] = "<Doc><a/></Doc>";
    info = nullptr;
    EXPECT_FALSE(XadesVerify(nullptr, "//a", reinterpret_cast<const BYTE*>(notSignature),
                             sizeof notSignature - 1, &info));
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->cVerificationInfo, 1u);
    EXPECT_EQ(info->rgVerificationInfo[0].dwStatus, 2u);
    XadesFreeVerificationInfoArray(info);

    // Entity expansion and external entities are refused, nothing expanded.
    const std::string hostile[] = {
        "<?xml version='1.0'?><!DOCTYPE d [<!ENTITY a 'aaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;'>]>"
        "<d>&b;</d>",
        "<?xml version='1.0'?><!DOCTYPE d [<!ENTITY x SYSTEM 'file:///etc/hostname'>]><d>&x;</d>",
    };
    for (const std::string& doc : hostile) {
        info = nullptr;
        EXPECT_FALSE(XadesVerify(nullptr, nullptr, reinterpret_cast<const BYTE*>(doc.data()),
                                 static_cast<DWORD>(doc.size()), &info));
        EXPECT_EQ(CSP_GetLastError(), 0x800705B9u);
        EXPECT_EQ(info, nullptr);
    }
}

// ---- the document read as a stream ----------------------------------------------------------

const char kExclusive[] = "<Transform Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#'/>";

// A plain XML-Signature as the last child of the root of <Doc>, over the references given.
std::string enveloped_dsig(const std::string& content, const std::string& references,
                           const std::string& object = "", const std::string& root = "<Doc>",
                           const std::string& signatureId = "") {
    return root + content + "<Signature xmlns='" + kDsigNs + "'" +
           (signatureId.empty() ? "" : " Id='" + signatureId + "'") + ">" + kSignedInfoHead +
           references +
           "</SignedInfo><SignatureValue/><KeyInfo><X509Data><X509Certificate/></X509Data>"
           "</KeyInfo>" +
           object + "</Signature></Doc>";
}

unsigned long streamed_verifications() {
    return GetXadesVerifyReadingCounts().streamed;
}

// xmlsec1's verdict on the document (the signature given by Id, else the first).
bool xmlsec1_verifies(const std::string& doc, const std::string& signatureId = "") {
    prov_test::write_file(path("check.xml"), Bytes(doc.begin(), doc.end()));
    return run("xmlsec1 --verify --trusted-pem " + trv_test::pki_file("root-rsa.pem") +
               " --untrusted-pem " + trv_test::pki_file("inter-rsa.pem") +
               " --id-attr:Id Data --id-attr:Id Doc --id-attr:Id " + kDsigNs +
               ":Signature --id-attr:Id http://uri.etsi.org/01903/v1.3.2#:SignedProperties " +
               (signatureId.empty() ? "" : "--node-id " + signatureId + " ") + path("check.xml")) ==
           0;
}

// A document is read as a stream only where every dereference of its signatures finds in the
// skeleton what it finds in the tree; everywhere else it is read whole, with the tree's verdict.
// (Every verdict here is also compared with the tree's by the program's environment.) What passes
// passes xmlsec1 too; content changed after signing fails either way.
TEST(XadesVerify, ReadAsAStreamOnlyWhereExact) {
    trust_rsa_hierarchy();
    const std::string exact = reference("", std::string(kEnveloped) + kExclusive);
    const std::string xpath =
        std::string(
            "<Transform Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'>"
            "<XPath xmlns:ds='") +
        kDsigNs + "'>not(ancestor-or-self::ds:Signature)</XPath></Transform>" + kExclusive;
    struct Row {
        const char* name;
        std::string tmpl;
        bool streamed;
    };
    const Row rows[] = {
        {"the whole document, exclusive canonicalisation",
         enveloped_dsig("<Data>payload</Data>", exact), true},
        {"XAdES-BES",
         replaced(bes_template("signer-rsa", now_text()), reference("", kEnveloped), exact), true},
        {"the whole document and a signed object",
         enveloped_dsig("<Data>payload</Data>", exact + reference("#obj"),
                        "<Object Id='obj'>o</Object>"),
         true},
        {"an identifier on the root no reference names",
         enveloped_dsig("<Data>payload</Data>", exact, "", "<Doc Id='r'>"), true},
        {"inclusive canonicalisation after the enveloped transform",
         enveloped_dsig("<Data>payload</Data>", reference("", kEnveloped)), false},
        {"a Reference to an element of the content", dsig_template(), false},
        {"a Reference to the root",
         enveloped_dsig("<Data>payload</Data>",
                        reference("#r", std::string(kEnveloped) + kExclusive), "", "<Doc Id='r'>"),
         false},
        {"the whole document by XPointer",
         enveloped_dsig("<Data>payload</Data>",
                        reference("#xpointer(/)", std::string(kEnveloped) + kExclusive)),
         false},
        {"an XPath transform", enveloped_dsig("<Data>payload</Data>", reference("", xpath)), false},
        {"an identifier in the content", enveloped_dsig("<Data Id='d'>payload</Data>", exact),
         true},
        {"xml:id in the content", enveloped_dsig("<Data xml:id='d'>payload</Data>", exact), true},
        {"identifiers in the content beside a signed object",
         enveloped_dsig("<Data Id='d'>payload</Data><F id='d'/><E w:Id='e' xmlns:w='urn:w'/>",
                        exact + reference("#obj"), "<Object Id='obj'>o</Object>"),
         true},
        {"a signature deeper in the content",
         replaced(replaced(enveloped_dsig("<Data>payload</Data>", exact), "<Doc>", "<Doc><W>"),
                  "</Doc>", "</W></Doc>"),
         false},
        {"a DOCTYPE", "<!DOCTYPE Doc>" + enveloped_dsig("<Data>payload</Data>", exact), false},
        {"another encoding",
         "<?xml version='1.0' encoding='ISO-8859-1'?>" +
             enveloped_dsig("<Data>payload</Data>", exact),
         false},
        {"a URI elsewhere in the signature",
         enveloped_dsig("<Data>payload</Data>", exact, "<Object><M URI=''/></Object>"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string signed_ = xmlsec1_sign(row.tmpl, "signer-rsa", "--id-attr:Id Doc");
        ASSERT_TRUE(xmlsec1_verifies(signed_));
        unsigned long before = streamed_verifications();
        Outcome o = verify(signed_);
        EXPECT_EQ(streamed_verifications() - before, row.streamed ? 1u : 0u);
        EXPECT_TRUE(o.ok) << std::hex << o.error << " status " << o.status;
        EXPECT_EQ(o.status, 0u);

        const std::string changed = replaced(signed_, ">payload<", ">payloaX<");
        EXPECT_FALSE(xmlsec1_verifies(changed));
        before = streamed_verifications();
        Outcome c = verify(changed);
        EXPECT_EQ(streamed_verifications() - before, row.streamed ? 1u : 0u);
        EXPECT_FALSE(c.ok);
        EXPECT_EQ(c.status, 8u);
    }
}

// A name a signature resolves that the content carries too leaves the document to the tree, which
// sees both carriers and refuses the signature; read as a stream the skeleton would see only one.
TEST(XadesVerify, NameTheContentCarriesIsReadWhole) {
    trust_rsa_hierarchy();
    const std::string exact = reference("", std::string(kEnveloped) + kExclusive);
    const std::string signed_ =
        xmlsec1_sign(enveloped_dsig("<Data>payload</Data>", exact + reference("#obj"),
                                    "<Object Id='obj'>o</Object>"),
                     "signer-rsa");
    ASSERT_TRUE(verify(signed_).ok);
    for (const std::string carrier : {"Id", "id", "xml:id"}) {
        SCOPED_TRACE(carrier);
        const std::string forged = replaced(signed_, "<Data>", "<Data " + carrier + "=\"obj\">");
        unsigned long before = streamed_verifications();
        Outcome o = verify(forged);
        EXPECT_EQ(streamed_verifications() - before, 0u);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.status, 8u);
        EXPECT_EQ(o.error, static_cast<DWORD>(NTE_BAD_SIGNATURE));
    }
}

// Two signatures as children of the root, each over the whole document: the second covers the
// first, the first (signed before the second existed) no longer verifies. Read as a stream each
// digests the document less its own signature, as the tree and xmlsec1 do.
TEST(XadesVerify, TwoSignaturesOfTheRootReadAsAStream) {
    trust_rsa_hierarchy();
    const std::string exact = reference("", std::string(kEnveloped) + kExclusive);
    const std::string first = xmlsec1_sign(
        enveloped_dsig("<Data>payload</Data>", exact, "", "<Doc>", "S1"), "signer-rsa");
    const std::string second = enveloped_dsig("", exact, "", "", "S2");
    const std::string both = xmlsec1_sign(
        replaced(first, "</Doc>", second.substr(0, second.size() - 6) + "</Doc>"), "signer-rsa",
        "--node-id S2 --id-attr:Id " + std::string(kDsigNs) + ":Signature");
    EXPECT_FALSE(xmlsec1_verifies(both, "S1"));
    EXPECT_TRUE(xmlsec1_verifies(both, "S2"));
    const std::string value = both.substr(both.find("<SignatureValue>") + 16, 8);
    std::string flipped = value;
    flipped[2] = flipped[2] == 'A' ? 'B' : 'A';
    struct Row {
        const char* name;
        std::string doc;
        DWORD second;
    };
    const Row rows[] = {
        {"as signed", both, 0},
        {"the first signature's value changed",
         replaced(both, "<SignatureValue>" + value, "<SignatureValue>" + flipped), 8},
        {"the content changed", replaced(both, ">payload<", ">payloaX<"), 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
        unsigned long before = streamed_verifications();
        EXPECT_FALSE(XadesVerify(nullptr, nullptr, reinterpret_cast<const BYTE*>(row.doc.data()),
                                 static_cast<DWORD>(row.doc.size()), &info));
        EXPECT_EQ(streamed_verifications() - before, 1u);
        ASSERT_NE(info, nullptr);
        ASSERT_EQ(info->cVerificationInfo, 2u);
        EXPECT_EQ(info->rgVerificationInfo[0].dwStatus, 8u);
        EXPECT_EQ(info->rgVerificationInfo[1].dwStatus, row.second);
        XadesFreeVerificationInfoArray(info);
    }
}

}  // namespace

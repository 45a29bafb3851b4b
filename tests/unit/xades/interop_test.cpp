// XML signatures of an independent producer (the xmlsec1 tool, OpenSSL backend, signing templates
// written here) verified by XadesVerify: one table over forms, canonicalisations, transforms,
// reference styles, signature methods and KeyInfo shapes; XAdES-BES written the ways other
// producers write it; hostile documents that must fail with a clear code; and the other way round,
// the library's signatures verified by xmlsec1.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "asn1rt/asn1rt.h"
#include "capi_cert_util.h"
#include "der_edit.h"
#include "ocsp/policy.h"
#include "ocsp_test_util.h"
#include "pki_paths.h"
#include "prov_test_util.h"
#include "test_home.h"
#include "trovane_xades.h"
#include "tsp/client.h"
#include "xades/xades_methods.h"
#include "xades/xml/xml_c14n.h"
#include "xades/xml/xml_libs.h"
#include "xades_test_util.h"

namespace {

using capi_test::add_to_store;
using capi_test::trust_rsa_hierarchy;

using Bytes = std::vector<unsigned char>;
using prov_test::path;
using prov_test::run;

// The OCSP policy is read per request in this program, so that a test may deny a responder
// (and take the CRL path) for one signature.
void readOcspPolicyPerRequest() {
    support_registry_set_bool(ocsp_test::policy_path("LegacyPolicyReading").c_str(), 1);
}
const bool kOcspPolicyPerRequest = trv_test::each_home(&readOcspPolicyPerRequest);

const char kDs[] = "http://www.w3.org/2000/09/xmldsig#";
const char kXades132[] = "http://uri.etsi.org/01903/v1.3.2#";
const char kXades141[] = "http://uri.etsi.org/01903/v1.4.1#";

const char kC14n10[] = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
const char kC14n10C[] = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments";
const char kC14n11[] = "http://www.w3.org/2006/12/xml-c14n11";
const char kC14n11C[] = "http://www.w3.org/2006/12/xml-c14n11#WithComments";
const char kExc[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char kExcC[] = "http://www.w3.org/2001/10/xml-exc-c14n#WithComments";

const char kRsaSha1[] = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
const char kRsaSha256[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
const char kRsaSha512[] = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha512";
const char kSha1[] = "http://www.w3.org/2000/09/xmldsig#sha1";
const char kSha256[] = "http://www.w3.org/2001/04/xmlenc#sha256";
const char kSha512[] = "http://www.w3.org/2001/04/xmlenc#sha512";

const char kSignedPropertiesType[] = "http://uri.etsi.org/01903#SignedProperties";

std::string read_text(const std::string& file) {
    Bytes b = prov_test::read_file(file);
    return std::string(b.begin(), b.end());
}

std::string replaced_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) {
        s.replace(p, from.size(), to);
    }
    return s;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    size_t p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) {
        s.replace(p, from.size(), to);
    }
    return s;
}

// ---- templates ----------------------------------------------------------------------------------
// Written with the "ds:" prefix; a signature in the default namespace drops it.

std::string unprefixed(std::string s) {
    s = replaced_all(s, "<ds:", "<");
    s = replaced_all(s, "</ds:", "</");
    return replaced_all(s, "xmlns:ds=", "xmlns=");
}

std::string transform(const std::string& algorithm, const std::string& body = "") {
    return "<ds:Transform Algorithm='" + algorithm + "'" +
           (body.empty() ? "/>" : ">" + body + "</ds:Transform>");
}

const std::string kEnveloped = transform("http://www.w3.org/2000/09/xmldsig#enveloped-signature");

std::string reference(const std::string& uri, const std::string& transforms = "",
                      const std::string& digest = kSha256, const std::string& attrs = "") {
    return "<ds:Reference URI=\"" + uri + "\"" + attrs + ">" +
           (transforms.empty() ? "" : "<ds:Transforms>" + transforms + "</ds:Transforms>") +
           "<ds:DigestMethod Algorithm='" + digest + "'/><ds:DigestValue/></ds:Reference>";
}

const std::string kX509Data =
    "<ds:KeyInfo><ds:X509Data><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>";

struct Sig {
    Sig(std::string refs) : references(std::move(refs)) {}  // NOLINT: rows build it from a string
    std::string references;
    std::string c14n = kExc;
    std::string method = kRsaSha256;
    std::string keyInfo = kX509Data;
    std::string objects;
    std::string attrs;
};

std::string signature(const Sig& s) {
    return std::string("<ds:Signature xmlns:ds='") + kDs + "'" + s.attrs +
           "><ds:SignedInfo><ds:CanonicalizationMethod Algorithm='" + s.c14n +
           "'/><ds:SignatureMethod Algorithm='" + s.method + "'/>" + s.references +
           "</ds:SignedInfo><ds:SignatureValue/>" + s.keyInfo + s.objects + "</ds:Signature>";
}

// A document with comments, namespaces and an attribute in a namespace, so that every
// canonicalisation gives its own bytes.
std::string enveloped(const std::string& sig) {
    return "<Doc xmlns:a='urn:a' xmlns:unused='urn:u'><!-- head --><Data Id='d1' a:x='1'>payload"
           "<!-- inner --><a:b/></Data><Text Id='t1'>cGF5bG9hZA==</Text>" +
           sig + "</Doc>";
}

// ---- the signing tool ---------------------------------------------------------------------------

// Signs a template with xmlsec1 and the RSA key of a test-PKI end entity; with chain, the
// intermediate and root certificates go into the key's certificate list too.
std::string xmlsec1_sign(const std::string& tmpl, const char* signer = "signer-rsa",
                         bool chain = false) {
    prov_test::write_file(path("tmpl.xml"), Bytes(tmpl.begin(), tmpl.end()));
    std::string key = trv_test::pki_file(std::string(signer) + ".key.pem");
    std::string certs = trv_test::pki_file(std::string(signer) + ".pem");
    if (chain) {
        certs +=
            "," + trv_test::pki_file("inter-rsa.pem") + "," + trv_test::pki_file("root-rsa.pem");
    }
    std::string ids;
    for (const char* attr : {"Id", "ID", "id"}) {
        for (const std::string& element : {std::string("Data"), std::string("Text"),
                                           std::string(kXades132) + ":SignedProperties",
                                           std::string(kXades141) + ":SignedProperties"}) {
            ids += std::string(" --id-attr:") + attr + " " + element;
        }
    }
    int rc = run("xmlsec1 --sign --privkey-pem " + key + "," + certs + ids + " --output " +
                 path("signed.xml") + " " + path("tmpl.xml"));
    EXPECT_EQ(rc, 0) << read_text(path("cmd.log")) << "\n" << tmpl;
    return rc == 0 ? read_text(path("signed.xml")) : std::string();
}

// ---- verification -------------------------------------------------------------------------------

struct Outcome {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD count = 0;
    DWORD status = 0;
    DWORD type = 0;
    bool signer = false;
};

Outcome verify(const std::string& doc, DWORD flags = 0, HCERTSTORE additional = nullptr) {
    XADES_VERIFICATION_PARA para{};
    para.dwSize = sizeof para;
    para.dwFlags = flags;
    para.hAdditionalStore = additional;
    XADES_VERIFY_MESSAGE_PARA message{sizeof message, &para};
    Outcome o;
    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    CSP_SetLastError(0);
    o.ok = XadesVerify(&message, nullptr, reinterpret_cast<const BYTE*>(doc.data()),
                       static_cast<DWORD>(doc.size()), &info);
    o.error = o.ok ? 0 : CSP_GetLastError();
    if (info != nullptr) {
        o.count = info->cVerificationInfo;
        if (info->cVerificationInfo > 0) {
            o.status = info->rgVerificationInfo[0].dwStatus;
            o.type = info->rgVerificationInfo[0].dwXadesType;
            o.signer = info->rgVerificationInfo[0].pSignerCert != nullptr;
        }
        EXPECT_TRUE(XadesFreeVerificationInfoArray(info));
    }
    return o;
}

std::string describe(const Outcome& o) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "ok %d error 0x%08x status %u type 0x%x count %u signer %d",
                  o.ok, o.error, o.status, o.type, o.count, o.signer ? 1 : 0);
    return buf;
}

// The signed content changed: every payload of the templates reads "payload", as text or Base64.
std::string tampered(const std::string& doc) {
    return replaced_all(replaced_all(doc, "payload", "paXload"), "cGF5bG9hZA==", "cGF5bG9hZQ==");
}

// ---- XML-Signatures of xmlsec1 ------------------------------------------------------------------

struct DsigRow {
    const char* name;
    std::string tmpl;
    bool chain;
    DWORD flags = 0;
};

std::vector<DsigRow> dsig_rows() {
    const std::string whole = reference("", kEnveloped);
    const std::string data = reference("#d1");
    auto env = [](Sig s) { return enveloped(signature(s)); };
    std::vector<DsigRow> rows;
    static std::vector<std::string> names;  // the texts the rows' names point into
    names.clear();
    names.reserve(64);
    // Forms.
    rows.push_back({"enveloped, whole document", env({whole}), false});
    rows.push_back({"enveloped, default namespace", unprefixed(env({whole + data})), false});
    rows.push_back({"detached, sibling element by Id", env({data}), false});
    for (const char* attr : {"ID", "id"}) {
        names.push_back(std::string("detached, sibling element by ") + attr + ", lenient");
        rows.push_back({names.back().c_str(),
                        replaced(env({data}), "<Data Id=", std::string("<Data ") + attr + "="),
                        false, XADES_FLAG_LENIENT_ID_REFERENCES});
    }
    {
        Sig s{reference("#obj")};
        s.objects = "<ds:Object Id='obj'><Payload xmlns='urn:p'>payload</Payload></ds:Object>";
        rows.push_back({"enveloping, ds:Object by Id", signature(s), false});
        rows.push_back({"enveloping, default namespace", unprefixed(signature(s)), false});
        Sig b64{reference("#obj", transform("http://www.w3.org/2000/09/xmldsig#base64"))};
        b64.objects = "<ds:Object Id='obj'>cGF5bG9hZA==</ds:Object>";
        rows.push_back({"enveloping, base64 object", signature(b64), false});
    }
    // Canonicalisations of SignedInfo and of the references, with and without comments.
    const std::pair<const char*, const char*> c14ns[] = {
        {"c14n 1.0", kC14n10}, {"c14n 1.0 with comments", kC14n10C},
        {"c14n 1.1", kC14n11}, {"c14n 1.1 with comments", kC14n11C},
        {"exclusive", kExc},   {"exclusive with comments", kExcC},
    };
    for (const auto& c : c14ns) {
        Sig s{reference("", kEnveloped + transform(c.second)) +
              reference("#d1", transform(c.second))};
        s.c14n = c.second;
        names.push_back(std::string(c.first) + ", SignedInfo and references");
        rows.push_back({names.back().c_str(), env(s), false});
    }
    // Transforms and references.
    rows.push_back({"base64 transform over an element",
                    env({reference("#t1", transform("http://www.w3.org/2000/09/xmldsig#base64"))}),
                    false});
    rows.push_back(
        {"XPath transform",
         env({reference("", transform("http://www.w3.org/TR/1999/REC-xpath-19991116",
                                      std::string("<ds:XPath xmlns:s='") + kDs +
                                          "'>not(ancestor-or-self::s:Signature)</ds:XPath>"))}),
         false});
    rows.push_back(
        {"XPath Filter 2.0 transform",
         env({reference("", transform("http://www.w3.org/2002/06/xmldsig-filter2",
                                      std::string("<f:XPath xmlns:f='http://www.w3.org/2002/06/"
                                                  "xmldsig-filter2' xmlns:s='") +
                                          kDs + "' Filter='subtract'>//s:Signature</f:XPath>"))}),
         false});
    rows.push_back({"#xpointer(/) with enveloped transform",
                    env({reference("#xpointer(/)", kEnveloped)}), false});
    rows.push_back({"#xpointer(id('d1'))", env({reference("#xpointer(id('d1'))")}), false});
    // Signature and digest methods.
    {
        Sig s{reference("", kEnveloped, kSha1) + reference("#d1", "", kSha1)};
        s.method = kRsaSha1;
        rows.push_back({"RSA-SHA1, SHA-1 digests", env(s), false});
        s = Sig{reference("", kEnveloped, kSha512) + reference("#d1", "", kSha512)};
        s.method = kRsaSha512;
        rows.push_back({"RSA-SHA512, SHA-512 digests", env(s), false});
    }
    // KeyInfo shapes that still carry the signer's certificate.
    rows.push_back({"X509Data with the whole chain", env({whole}), true});
    rows.push_back({"X509Data with the whole chain, root first", env({whole}), true});
    {
        Sig s{whole};
        s.keyInfo =
            "<ds:KeyInfo><ds:KeyName>signer</ds:KeyName><ds:KeyValue/><ds:X509Data>"
            "<ds:X509IssuerSerial/><ds:X509Certificate/></ds:X509Data></ds:KeyInfo>";
        rows.push_back({"KeyName and KeyValue before X509Data", env(s), false});
        rows.push_back({"KeyName and KeyValue before X509Data, whole chain", env(s), true});
    }
    return rows;
}

// The X509Certificate elements of a signed document in reverse order.
std::string root_first(const std::string& doc) {
    const std::string open = "<ds:X509Certificate>", close = "</ds:X509Certificate>";
    size_t begin = doc.find(open), end = doc.rfind(close);
    EXPECT_NE(begin, std::string::npos);
    std::vector<std::string> certs;
    for (size_t p = begin; p != std::string::npos && p < end; p = doc.find(open, p + 1)) {
        certs.push_back(doc.substr(p, doc.find(close, p) + close.size() - p));
    }
    EXPECT_EQ(certs.size(), 3u);
    std::string reversed;
    for (auto it = certs.rbegin(); it != certs.rend(); ++it) {
        reversed += *it;
    }
    return doc.substr(0, begin) + reversed + doc.substr(end + close.size());
}

TEST(XadesInterop, XmlSignaturesOfXmlsec1) {
    trust_rsa_hierarchy();
    for (const DsigRow& r : dsig_rows()) {
        SCOPED_TRACE(r.name);
        std::string doc = xmlsec1_sign(r.tmpl, "signer-rsa", r.chain);
        if (doc.empty()) {
            continue;
        }
        if (std::string(r.name).find("root first") != std::string::npos) {
            // KeyInfo is not signed: a producer may list the chain in any order.
            doc = root_first(doc);
        }
        Outcome o = verify(doc, r.flags);
        EXPECT_TRUE(o.ok) << describe(o) << "\n" << doc;
        EXPECT_EQ(o.status, 0u);
        EXPECT_EQ(o.type, (DWORD)XADES_XMLDSIG);
        EXPECT_TRUE(o.signer);
        // The same bytes with the content changed must fail at the signature.
        Outcome bad = verify(tampered(doc), r.flags);
        EXPECT_FALSE(bad.ok) << describe(bad);
        EXPECT_EQ(bad.status, 8u) << describe(bad);
        EXPECT_EQ(bad.error, (DWORD)NTE_BAD_SIGNATURE) << describe(bad);
    }
}

// A signature that carries no certificate of its signer (a KeyValue only, or no KeyInfo) names no
// chain to validate: refused before any digest as a missing element, whatever the caller's store
// holds, never accepted on the bare key.
TEST(XadesInterop, SignaturesWithoutACertificate) {
    trust_rsa_hierarchy();
    const std::string whole = reference("", kEnveloped);
    Sig keyValue{whole};
    keyValue.keyInfo = "<ds:KeyInfo><ds:KeyValue/></ds:KeyInfo>";
    Sig none{whole};
    none.keyInfo = "";
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(store, nullptr);
    capi_test::Cert signer = capi_test::cert("signer-rsa");
    ASSERT_TRUE(
        CertAddCertificateContextToStore(store, signer.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    for (const Sig& s : {keyValue, none}) {
        std::string doc = xmlsec1_sign(enveloped(signature(s)));
        ASSERT_FALSE(doc.empty());
        for (HCERTSTORE additional : {static_cast<HCERTSTORE>(nullptr), store}) {
            Outcome o = verify(doc, 0, additional);
            EXPECT_FALSE(o.ok) << describe(o);
            EXPECT_EQ(o.error, 0x800705BAu) << describe(o);
            EXPECT_EQ(o.status, 2u) << describe(o);
            EXPECT_FALSE(o.signer);
        }
    }
    CertCloseStore(store, 0);
}

// ---- XAdES-BES of xmlsec1 -----------------------------------------------------------------------

// The openssl command line's view of the signer's certificate: digests, RFC 4514 issuer, decimal
// serial, as another producer would write them.
std::string openssl_out(const std::string& args) {
    EXPECT_EQ(run("openssl " + args + " > " + path("openssl.out") + " 2>/dev/null; true"), 0);
    std::string s = read_text(path("openssl.out"));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

std::string cert_digest(const char* cert, const char* digest) {
    return openssl_out(std::string("x509 -in ") + trv_test::pki_file(std::string(cert) + ".pem") +
                       " -outform DER | openssl dgst -" + digest + " -binary | openssl base64 -A");
}

std::string decimal_serial(const char* cert) {
    std::string hex = openssl_out(std::string("x509 -noout -serial -in ") +
                                  trv_test::pki_file(std::string(cert) + ".pem"));
    hex = hex.substr(hex.find('=') + 1);
    std::vector<int> digits(1, 0);  // little-endian decimal digits
    for (char h : hex) {
        int carry = std::stoi(std::string(1, h), nullptr, 16);
        for (int& d : digits) {
            int v = d * 16 + carry;
            d = v % 10;
            carry = v / 10;
        }
        for (; carry > 0; carry /= 10) {
            digits.push_back(carry % 10);
        }
    }
    std::string out;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        out += static_cast<char>('0' + *it);
    }
    return out;
}

std::string now_text() {
    time_t t = time(nullptr);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", gmtime(&t));
    return buf;
}

struct Bes {
    std::string ns = kXades132;
    std::string prefix = "xades";  // empty: the default namespace
    std::string idAttr = "Id";
    std::string certRef = "v2";  // "v1 sha1", "v1 sha256", "v2", "v2 issuerserial"
    bool dataObjectProperties = false;
    bool pretty = false;
    bool dsDefault = false;  // the signature's own elements in the default namespace
    std::string extraNs;
    std::string propertiesTransforms = transform(kExc);  // of the SignedProperties reference
    // The X509IssuerName text made of openssl's RFC 2253 text.
    std::function<std::string(const std::string&)> issuerText;
};

// The Base64 of the DER IssuerSerial (RFC 5035: the issuer as a directoryName, the serial) of
// a certificate, made of the certificate's own fields.
std::string issuer_serial_v2(const char* cert) {
    Bytes der = prov_test::read_file(trv_test::pki_file(std::string(cert) + ".der"));
    std::vector<Bytes> tbs = der_edit::elements(der_edit::elements(der).at(0));
    size_t at = tbs.at(0)[0] == 0xA0 ? 1 : 0;  // version, then serialNumber, signature, issuer
    Bytes issuerSerial = der_edit::constructed(
        0x30,
        {der_edit::constructed(0x30, {der_edit::constructed(0xA4, {tbs.at(at + 2)})}), tbs.at(at)});
    std::string path_ = path("issuer-serial.der");
    prov_test::write_file(path_, issuerSerial);
    return openssl_out("base64 -A -in " + path_);
}

std::string bes_template(const Bes& b, const char* cert = "signer-rsa") {
    const std::string p = b.prefix.empty() ? "" : b.prefix + ":";
    const std::string nsDecl =
        b.prefix.empty() ? " xmlns='" + b.ns + "'" : " xmlns:" + b.prefix + "='" + b.ns + "'";
    std::string certRef;
    if (b.certRef == "v2" || b.certRef == "v2 issuerserial") {
        certRef = "<P:SigningCertificateV2><P:Cert><P:CertDigest><ds:DigestMethod Algorithm='" +
                  std::string(kSha256) + "'/><ds:DigestValue>" + cert_digest(cert, "sha256") +
                  "</ds:DigestValue></P:CertDigest>" +
                  (b.certRef == "v2"
                       ? ""
                       : "<P:IssuerSerialV2>" + issuer_serial_v2(cert) + "</P:IssuerSerialV2>") +
                  "</P:Cert></P:SigningCertificateV2>";
    } else {
        bool sha1 = b.certRef == "v1 sha1";
        std::string issuer = openssl_out(std::string("x509 -noout -issuer -nameopt RFC2253 -in ") +
                                         trv_test::pki_file(std::string(cert) + ".pem"));
        issuer = issuer.substr(issuer.find('=') + 1);
        if (b.issuerText) {
            issuer = b.issuerText(issuer);
        }
        certRef = "<P:SigningCertificate><P:Cert><P:CertDigest><ds:DigestMethod Algorithm='" +
                  std::string(sha1 ? kSha1 : kSha256) + "'/><ds:DigestValue>" +
                  cert_digest(cert, sha1 ? "sha1" : "sha256") +
                  "</ds:DigestValue></P:CertDigest><P:IssuerSerial><ds:X509IssuerName>" + issuer +
                  "</ds:X509IssuerName><ds:X509SerialNumber>" + decimal_serial(cert) +
                  "</ds:X509SerialNumber></P:IssuerSerial></P:Cert></P:SigningCertificate>";
    }
    std::string dataObject =
        b.dataObjectProperties
            ? "<P:SignedDataObjectProperties><P:DataObjectFormat ObjectReference='#r1'>"
              "<P:Description>the payload</P:Description><P:MimeType>text/xml</P:MimeType>"
              "</P:DataObjectFormat></P:SignedDataObjectProperties>"
            : "";
    std::string props = "<ds:Object><P:QualifyingProperties" + nsDecl + b.extraNs +
                        " Target='#S1'><P:SignedProperties " + b.idAttr +
                        "='SP1'><P:SignedSignatureProperties><P:SigningTime>" + now_text() +
                        "</P:SigningTime>" + certRef + "</P:SignedSignatureProperties>" +
                        dataObject + "</P:SignedProperties></P:QualifyingProperties></ds:Object>";
    props = replaced_all(props, "P:", p);
    Sig s{reference("", kEnveloped, kSha256, " Id='r1'") +
          reference("#SP1", b.propertiesTransforms, kSha256,
                    std::string(" Type='") + kSignedPropertiesType + "'")};
    s.objects = props;
    s.attrs = " Id='S1'";
    std::string doc = "<Doc><Data>payload</Data>" + signature(s) + "</Doc>";
    if (b.dsDefault) {
        doc = unprefixed(doc);
    }
    if (b.pretty) {
        doc = replaced_all(doc, "><", ">\n    <");
    }
    return doc;
}

struct BesRow {
    const char* name;
    Bes bes;
    DWORD flags;
};

TEST(XadesInterop, XadesBesOfXmlsec1) {
    trust_rsa_hierarchy();
    capi_test::Cert signer = capi_test::cert("signer-rsa");
    std::vector<BesRow> rows;
    Bes b;
    rows.push_back({"SigningCertificateV2", b, 0});
    b.certRef = "v2 issuerserial";
    rows.push_back({"SigningCertificateV2 with IssuerSerialV2 (EN 319 132-1)", b, 0});
    b.certRef = "v1 sha1";
    rows.push_back({"SigningCertificate, SHA-1", b, 0});
    b.certRef = "v1 sha256";
    rows.push_back({"SigningCertificate, SHA-256", b, 0});
    b = Bes();
    b.dataObjectProperties = true;
    rows.push_back({"SignedDataObjectProperties", b, 0});
    b = Bes();
    b.prefix = "";
    rows.push_back({"properties in the default namespace", b, 0});
    b.prefix = "xd";
    rows.push_back({"properties with prefix xd", b, 0});
    b = Bes();
    b.dsDefault = true;
    rows.push_back({"signature in the default namespace", b, 0});
    b = Bes();
    b.pretty = true;
    b.certRef = "v1 sha256";
    b.dataObjectProperties = true;
    rows.push_back({"pretty-printed", b, 0});
    b = Bes();
    b.extraNs = std::string(" xmlns:xades141='") + kXades141 + "'";
    rows.push_back({"1.4.1 namespace declared beside 1.3.2", b, 0});
    b = Bes();
    b.propertiesTransforms = "";
    rows.push_back({"SignedProperties by inclusive c14n 1.0, no Transforms", b, 0});
    b.propertiesTransforms = transform(kC14n11);
    rows.push_back({"SignedProperties by c14n 1.1", b, 0});
    b = Bes();
    b.idAttr = "ID";
    rows.push_back({"SignedProperties ID, lenient", b, XADES_FLAG_LENIENT_ID_REFERENCES});
    b.idAttr = "id";
    rows.push_back({"SignedProperties id, lenient", b, XADES_FLAG_LENIENT_ID_REFERENCES});
    for (const BesRow& r : rows) {
        SCOPED_TRACE(r.name);
        std::string doc = xmlsec1_sign(bes_template(r.bes));
        if (doc.empty()) {
            continue;
        }
        Outcome o = verify(doc, r.flags);
        EXPECT_TRUE(o.ok) << describe(o) << "\n" << doc;
        EXPECT_EQ(o.status, 0u);
        EXPECT_EQ(o.type, (DWORD)XADES_BES);
        EXPECT_TRUE(o.signer);
        if (r.bes.certRef != "v2") {
            // The reader hands out the issuer the text names as the certificate encodes it.
            PCRYPT_DATA_BLOB id = nullptr;
            ASSERT_TRUE(XadesGetSigningCertId(nullptr, reinterpret_cast<const BYTE*>(doc.data()),
                                              static_cast<DWORD>(doc.size()), &id))
                << std::hex << CSP_GetLastError();
            const CERT_ID* certId = reinterpret_cast<const CERT_ID*>(id->pbData);
            EXPECT_EQ(capi_test::blob_bytes(certId->IssuerSerialNumber.Issuer),
                      capi_test::blob_bytes(signer->pCertInfo->Issuer));
            EXPECT_EQ(capi_test::blob_bytes(certId->IssuerSerialNumber.SerialNumber),
                      capi_test::blob_bytes(signer->pCertInfo->SerialNumber));
            EXPECT_TRUE(XadesFreeBlob(id));
        }
        Outcome bad = verify(tampered(doc), r.flags);
        EXPECT_FALSE(bad.ok) << describe(bad);
        EXPECT_EQ(bad.status, 8u) << describe(bad);
    }
}

// Large flat documents as producers sign them: 20,000 siblings under the root with the usual
// enveloped XPath expression, and the Base64 of 20,000 text nodes chosen by XPath. Each verifies,
// and fails at the signature once its content changes.
TEST(XadesInterop, FlatDocumentsWithXPathOfXmlsec1) {
    trust_rsa_hierarchy();
    const std::string xpath = "http://www.w3.org/TR/1999/REC-xpath-19991116";
    std::string siblings;
    std::string lines;
    for (int i = 0; i < 10000; ++i) {
        siblings += "<v>" + std::to_string(i) + "</v>\n";
        lines += "<l>cGF5</l><l>bG9h</l>";
    }
    const struct {
        const char* name;
        std::string body;
        std::string transforms;
    } rows[] = {
        {"enveloped XPath expression", "payload" + siblings,
         transform(xpath, std::string("<ds:XPath xmlns:s='") + kDs +
                              "'>not(ancestor-or-self::s:Signature)</ds:XPath>")},
        {"Base64 of the text XPath chose", "<b>" + lines + "</b>",
         transform(xpath, "<ds:XPath>self::text()[parent::l]</ds:XPath>") +
             transform("http://www.w3.org/2000/09/xmldsig#base64")},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string doc =
            xmlsec1_sign("<Doc>" + r.body + signature({reference("", r.transforms)}) + "</Doc>");
        ASSERT_FALSE(doc.empty());
        Outcome o = verify(doc);
        EXPECT_TRUE(o.ok) << describe(o);
        EXPECT_EQ(o.status, 0u);
        // "payload" in Base64 is "cGF5" "bG9h" "ZA==": the tampered text decodes to other octets.
        Outcome bad = verify(
            replaced_all(replaced_all(doc, "payload", "paXload"), "<l>bG9h</l>", "<l>bG9i</l>"));
        EXPECT_FALSE(bad.ok) << describe(bad);
        EXPECT_EQ(bad.status, 8u) << describe(bad);
        EXPECT_EQ(bad.error, (DWORD)NTE_BAD_SIGNATURE) << describe(bad);
    }
}

// Valid signatures of the independent producer turned hostile: an element wrapped in beside the
// signed one under its identifier, or references moved out of the document. Each fails at the
// signature stage with a code of its own.
TEST(XadesInterop, HostileVariantsFail) {
    trust_rsa_hierarchy();
    const std::string dsig = xmlsec1_sign(enveloped(signature({reference("#d1")})));
    const std::string bes = xmlsec1_sign(bes_template(Bes()));
    ASSERT_FALSE(dsig.empty());
    ASSERT_FALSE(bes.empty());
    const std::string original = "<Data Id=\"d1\" a:x=\"1\">";
    const std::string signedData = original + "payload<!-- inner --><a:b/></Data>";
    struct Case {
        const char* name;
        std::string doc;
        DWORD flags;
        HRESULT error;
    };
    // The signature-stage code of a reference whose target is not in the document.
    const HRESULT kMissingElement = static_cast<HRESULT>(0x800705BA);
    const Case cases[] = {
        {"wrapped: a forged element first under the signed Id",
         replaced(dsig, original, "<Data Id=\"d1\">forged</Data>" + original), 0,
         NTE_BAD_SIGNATURE},
        {"wrapped: the signed element moved into an Object, a forged one in its place",
         replaced(replaced(dsig, "</ds:Signature>",
                           "<ds:Object>" + signedData + "</ds:Object></ds:Signature>"),
                  signedData, "<Data Id=\"d1\">forged</Data>"),
         0, NTE_BAD_SIGNATURE},
        {"wrapped under another spelling of the identifier, lenient",
         replaced(dsig, original, "<Data id=\"d1\">forged</Data>" + original),
         XADES_FLAG_LENIENT_ID_REFERENCES, NTE_BAD_SIGNATURE},
        {"wrapped signed properties: a second element with their Id",
         replaced(bes, "<Data>", "<Data Id=\"SP1\">"), 0, NTE_BAD_SIGNATURE},
        {"reference to an element the document lacks",
         replaced(dsig, "URI=\"#d1\"", "URI=\"#elsewhere\""), 0, kMissingElement},
        {"reference through XPointer to an element the document lacks",
         replaced(dsig, "URI=\"#d1\"", "URI=\"#xpointer(id('elsewhere'))\""), 0, kMissingElement},
        {"reference into another document", replaced(dsig, "URI=\"#d1\"", "URI=\"other.xml#d1\""),
         0, kMissingElement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = verify(c.doc, c.flags);
        EXPECT_FALSE(o.ok) << describe(o);
        EXPECT_EQ(o.status, 8u) << describe(o);
        EXPECT_EQ(o.error, static_cast<DWORD>(c.error)) << describe(o);
    }
}

// The other way round: the library's detached signatures (a template beside the signed element)
// verified by xmlsec1, plain and XAdES-BES; enveloped and enveloping ones are checked by the
// signing tests.
TEST(XadesInterop, DetachedSignaturesOfTheLibraryVerifiedByXmlsec1) {
    const capi_test::KeyCase& rsa = capi_test::kKeyCases[2];
    capi_test::import_key(rsa);
    capi_test::Cert cert = capi_test::cert(rsa.cert);
    capi_test::link_key(cert.get(), rsa);
    const std::string document =
        std::string("<Root><Data Id='data'>payload</Data><Signature xmlns='") + kDs +
        "'><SignedInfo><CanonicalizationMethod Algorithm='" + kExc +
        "'/><SignatureMethod Algorithm='" + kRsaSha256 +
        "'/><Reference URI='#data'>"
        "<DigestMethod Algorithm='" +
        kSha256 +
        "'/><DigestValue/></Reference></SignedInfo>"
        "<SignatureValue/><KeyInfo/></Signature></Root>";
    for (DWORD type : {(DWORD)XADES_XMLDSIG, (DWORD)XADES_BES}) {
        SCOPED_TRACE(type);
        XADES_EXTRA_PARA extra{sizeof extra, XADES_FLAG_LENIENT_ID_REFERENCES};
        XADES_SIGN_PARA para{};
        para.dwSize = sizeof para;
        para.dwSignatureType = XML_XADES_SIGNATURE_TYPE_TEMPLATE | type;
        para.pSignerCert = cert.get();
        para.szDigestMethod = XadesMethods::kDigestSha256;
        para.szSignatureMethod = XadesMethods::kSignatureRsaSha256;
        para.pExtraPara = &extra;
        XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
        PCRYPT_DATA_BLOB out = nullptr;
        ASSERT_TRUE(XadesSign(&message, nullptr, TRUE,
                              reinterpret_cast<const BYTE*>(document.data()),
                              static_cast<DWORD>(document.size()), &out))
            << std::hex << CSP_GetLastError();
        std::string signed_(reinterpret_cast<const char*>(out->pbData), out->cbData);
        XadesFreeBlob(out);
        for (const std::string& doc : {signed_, replaced(signed_, "payload", "paXload")}) {
            prov_test::write_file(path("ours.xml"), Bytes(doc.begin(), doc.end()));
            int rc = run("xmlsec1 --verify --trusted-pem " + trv_test::pki_file("root-rsa.pem") +
                         " --untrusted-pem " + trv_test::pki_file("inter-rsa.pem") +
                         " --id-attr:Id Data --id-attr:Id " + kXades132 + ":SignedProperties " +
                         path("ours.xml"));
            EXPECT_EQ(rc == 0, doc == signed_) << read_text(path("cmd.log")) << "\n" << doc;
        }
        // Without the lenient resolution the template's "#data" names nothing the signer
        // resolves (an Id outside the signature), and nothing is signed.
        para.pExtraPara = nullptr;
        out = nullptr;
        EXPECT_FALSE(XadesSign(&message, nullptr, TRUE,
                               reinterpret_cast<const BYTE*>(document.data()),
                               static_cast<DWORD>(document.size()), &out));
        EXPECT_EQ(out, nullptr);
    }
}

// The document with its Signature elements taken out, as libxml2 writes it: what a signature
// leaves of the document around it.
std::string without_signatures(const std::string& text) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  XML_PARSE_NONET);
    if (doc == nullptr) {
        return "(not well-formed)";
    }
    std::vector<xmlNodePtr> signatures;
    for (xmlNodePtr n = xmlDocGetRootElement(doc); n != nullptr;) {
        if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST "Signature") &&
            n->ns != nullptr && xmlStrEqual(n->ns->href, BAD_CAST kDs)) {
            signatures.push_back(n);
        } else if (n->type == XML_ELEMENT_NODE && n->children != nullptr) {
            n = n->children;
            continue;
        }
        while (n != nullptr && n->next == nullptr) {
            n = n->parent;
            if (n != nullptr && n->type == XML_DOCUMENT_NODE) {
                n = nullptr;
            }
        }
        n = n != nullptr ? n->next : nullptr;
    }
    for (xmlNodePtr n : signatures) {
        xmlUnlinkNode(n);
        xmlFreeNode(n);
    }
    xmlChar* out = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &out, &size);
    std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(size));
    xmlFree(out);
    xmlFreeDoc(doc);
    return result;
}

// A signature deep in a document, with siblings before and after it at every level, nodes around
// the root, and namespaces and xml: attributes on its ancestors that the canonical forms of
// SignedInfo and SignedProperties inherit: every canonicalisation method of SignedInfo, a
// reference outside the signature and the enveloped document. xmlsec1 verifies each, and the
// document around the signature comes out as it went in.
TEST(XadesInterop, SignaturesDeepInADocumentVerifiedByXmlsec1) {
    const capi_test::KeyCase& rsa = capi_test::kKeyCases[2];
    capi_test::import_key(rsa);
    capi_test::Cert cert = capi_test::cert(rsa.cert);
    capi_test::link_key(cert.get(), rsa);
    struct Row {
        const char* c14n;
        std::string reference;
        DWORD type;
    };
    const Row rows[] = {
        {kC14n10, reference("#data"), XADES_BES},
        {kC14n10C, reference("#data"), XADES_BES},
        {kC14n11, reference("#data"), XADES_BES},
        {kC14n11C, reference("", kEnveloped), XADES_BES},
        {kExc, reference("", kEnveloped + transform(kExc)), XADES_BES},
        {kExcC, reference("#data", transform(kC14n10)), XADES_BES},
        {kC14n10, reference("", kEnveloped), XADES_XMLDSIG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.c14n) + " " + row.reference);
        const std::string signature =
            unprefixed(std::string("<ds:Signature xmlns:ds='") + kDs +
                       "'><ds:SignedInfo><ds:CanonicalizationMethod Algorithm='" + row.c14n +
                       "'/><ds:SignatureMethod Algorithm='" + kRsaSha256 + "'/>" + row.reference +
                       "</ds:SignedInfo><ds:SignatureValue/><ds:KeyInfo/></ds:Signature>");
        const std::string document =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- before the root -->\n"
            "<?app step=\"1\"?>\n<p:Root xmlns:p=\"urn:example:p\" xmlns=\"urn:example:d\" "
            "xml:lang=\"ru\">\n <Head>h</Head>\n <p:Body xmlns:q=\"urn:example:q\" "
            "xml:space=\"preserve\">\n  <q:Data Id=\"data\">payload</q:Data>\n  <Mid a=\"1\">"
            "<!-- first --><Before/>" +
            signature +
            "<After>a</After>\n  </Mid>\n  <Tail/>\n </p:Body>\n <!-- last -->\n</p:Root>\n"
            "<!-- after the root -->";
        XADES_EXTRA_PARA extra{sizeof extra, XADES_FLAG_LENIENT_ID_REFERENCES};
        XADES_SIGN_PARA para{};
        para.dwSize = sizeof para;
        para.dwSignatureType = XML_XADES_SIGNATURE_TYPE_TEMPLATE | row.type;
        para.pSignerCert = cert.get();
        para.szDigestMethod = XadesMethods::kDigestSha256;
        para.szSignatureMethod = XadesMethods::kSignatureRsaSha256;
        para.pExtraPara = &extra;
        XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
        PCRYPT_DATA_BLOB out = nullptr;
        ASSERT_TRUE(XadesSign(&message, nullptr, FALSE,
                              reinterpret_cast<const BYTE*>(document.data()),
                              static_cast<DWORD>(document.size()), &out))
            << std::hex << CSP_GetLastError();
        const std::string signed_(reinterpret_cast<const char*>(out->pbData), out->cbData);
        XadesFreeBlob(out);
        EXPECT_EQ(without_signatures(signed_), without_signatures(document));
        prov_test::write_file(path("ours.xml"), Bytes(signed_.begin(), signed_.end()));
        int rc = run("xmlsec1 --verify --trusted-pem " + trv_test::pki_file("root-rsa.pem") +
                     " --untrusted-pem " + trv_test::pki_file("inter-rsa.pem") +
                     " --id-attr:Id urn:example:q:Data --id-attr:Id " + kXades132 +
                     ":SignedProperties " + path("ours.xml"));
        EXPECT_EQ(rc, 0) << read_text(path("cmd.log")) << "\n" << signed_;
    }
}

// Enveloped XAdES-BES over documents of every shape the stream reads (namespaces on the way down,
// escapes, CDATA, nodes around the root, deep nesting, a large flat body) and over text it leaves
// to the tree (a DOCTYPE, another encoding): each verified by XadesVerify and by xmlsec1, the
// document around the signature as it went in. Text that cannot be signed fails as it always did.
TEST(XadesInterop, EnvelopedSignaturesOverDocumentsOfEveryShape) {
    trust_rsa_hierarchy();
    const capi_test::KeyCase& rsa = capi_test::kKeyCases[2];
    capi_test::import_key(rsa);
    capi_test::Cert cert = capi_test::cert(rsa.cert);
    capi_test::link_key(cert.get(), rsa);
    std::string deep = "<x:e xmlns:x='urn:x'>";
    for (int i = 0; i < 100; ++i) {
        deep += i % 2 == 0 ? "<e a='" + std::to_string(i) + "'>t" : "<x:e xmlns='urn:d'>";
    }
    for (int i = 99; i >= 0; --i) {
        deep += i % 2 == 0 ? "</e>" : "</x:e>";
    }
    deep += "</x:e>";
    std::string flat = "<Doc>";
    for (int i = 0; i < 20000; ++i) {
        flat += "<Item n=\"" + std::to_string(i) + "\">payload &amp; more</Item>\n";
    }
    flat += "</Doc>";
    const std::string signable[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- head -->\n<?app x?>\n"
        "<p:Root xmlns:p='urn:p' xmlns='urn:d' xml:lang='en' b='2' a='1'>"
        "<Item xmlns='' p:x='&lt;&amp;&#9;&#13;'>a &amp; b &gt; c&#13;</Item>"
        "<![CDATA[raw <text> & more]]><?in y?><!-- inner -->"
        "<p:Deep xmlns:q='urn:q'><q:Leaf/><Empty></Empty></p:Deep>\xC3\xA9\xE4\xB8\xAD</p:Root>\n"
        "<!-- tail --><?after z?>",
        "<R>only text</R>",
        "<R/>",
        deep,
        flat,
        "<!DOCTYPE R [<!ELEMENT R ANY>]>\n<R><S>with a document type</S></R>",
        "<?xml version='1.0' encoding='ISO-8859-1'?>\n<R a='\xE9'>\xE9t\xE9</R>",
    };
    auto sign = [&](const std::string& document, DWORD* error) {
        XADES_SIGN_PARA para{};
        para.dwSize = sizeof para;
        para.dwSignatureType = XML_XADES_SIGNATURE_TYPE_ENVELOPED | XADES_BES;
        para.pSignerCert = cert.get();
        para.szDigestMethod = XadesMethods::kDigestSha256;
        para.szSignatureMethod = XadesMethods::kSignatureRsaSha256;
        XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
        PCRYPT_DATA_BLOB out = nullptr;
        CSP_SetLastError(0);
        BOOL ok =
            XadesSign(&message, nullptr, FALSE, reinterpret_cast<const BYTE*>(document.data()),
                      static_cast<DWORD>(document.size()), &out);
        *error = ok ? 0 : CSP_GetLastError();
        std::string text = ok ? std::string(reinterpret_cast<const char*>(out->pbData), out->cbData)
                              : std::string();
        if (ok) {
            XadesFreeBlob(out);
        }
        return text;
    };
    for (const std::string& document : signable) {
        SCOPED_TRACE(document.substr(0, 200));
        DWORD error = 0;
        const std::string signed_ = sign(document, &error);
        ASSERT_FALSE(signed_.empty()) << std::hex << error;
        EXPECT_EQ(without_signatures(signed_), without_signatures(document));
        Outcome o = verify(signed_);
        EXPECT_TRUE(o.ok) << describe(o);
        EXPECT_EQ(o.type, (DWORD)XADES_BES);
        Outcome bad = verify(replaced_all(signed_, "</R>", "x</R>"));
        if (signed_.find("</R>") != std::string::npos) {
            EXPECT_FALSE(bad.ok) << describe(bad);
        }
        prov_test::write_file(path("ours.xml"), Bytes(signed_.begin(), signed_.end()));
        int rc = run("xmlsec1 --verify --trusted-pem " + trv_test::pki_file("root-rsa.pem") +
                     " --untrusted-pem " + trv_test::pki_file("inter-rsa.pem") + " --id-attr:Id " +
                     kXades132 + ":SignedProperties " + path("ours.xml"));
        EXPECT_EQ(rc, 0) << read_text(path("cmd.log"));
    }
    struct Refused {
        std::string document;
        DWORD error;
    };
    const Refused refused[] = {
        {"<R xmlns:p='relative'><p:S/></R>", (DWORD)XML_E_MISSING},
        {"<R><S></R>", (DWORD)XML_E_PARSE},
        {"<R>&undeclared;</R>", (DWORD)XML_E_PARSE},
        {"<R/><S/>", (DWORD)XML_E_PARSE},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.document);
        DWORD error = 0;
        EXPECT_EQ(sign(r.document, &error), "");
        EXPECT_EQ(error, r.error) << std::hex << error;
    }
}

// ---- issuer names as producers write them -------------------------------------------------------

std::string hex_of(const Bytes& b) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// "#" and the hexadecimal encoding of text as a string of this tag.
std::string hex_value(unsigned char tag, const std::string& text) {
    Bytes v{tag, static_cast<unsigned char>(text.size())};
    v.insert(v.end(), text.begin(), text.end());
    return "#" + hex_of(v);
}

// The RFC 2253 text of the signer-ps issuer: CN=...,O=Trovane Test\, Printable,C=RU.
const char kPsCa[] = "Trovane Test Printable CA";

struct IssuerRow {
    const char* name;
    std::function<std::string(const std::string&)> text;
};

// X509IssuerName of SigningCertificate in the forms RFC 4514 and its predecessors allow, for a CA
// whose names are PrintableString and hold an escaped comma: each names the signer's issuer.
TEST(XadesInterop, X509IssuerNameAsProducersWriteIt) {
    add_to_store(L"Root", "root-ps");
    add_to_store(L"CA", "inter-ps");
    capi_test::Cert signer = capi_test::cert("signer-ps");
    const std::string cn = std::string("CN=") + kPsCa;
    const IssuerRow rows[] = {
        {"RFC 2253 as openssl writes it, escaped comma", nullptr},
        {"value as #hex of its PrintableString",
         [&](const std::string& t) { return replaced(t, cn, "CN=" + hex_value(0x13, kPsCa)); }},
        {"value as #hex of a UTF8String",
         [&](const std::string& t) {
             return replaced(t, cn, "2.5.4.3=" + hex_value(0x0C, kPsCa));
         }},
        {"\\XX pairs for blanks and the comma",
         [&](const std::string& t) {
             return replaced(replaced_all(t, " ", "\\20"), "\\,", "\\2C");
         }},
        {"blanks and line breaks around the separators",
         [&](const std::string& t) {
             return "\n    " + replaced_all(replaced(t, ",C=", ",\n    C = "), ",O=", " ,\n O=") +
                    "\n  ";
         }},
        {"encoded order, as the library writes names",
         [&](const std::string&) { return std::string("C=RU,O=Trovane Test\\, Printable,") + cn; }},
        {"semicolons, lower-case and OID. types, quoted value",
         [&](const std::string&) {
             return std::string("cn=") + kPsCa + "; o=\"Trovane Test, Printable\"; OID.2.5.4.6=RU";
         }},
    };
    for (const IssuerRow& r : rows) {
        SCOPED_TRACE(r.name);
        Bes b;
        b.certRef = "v1 sha256";
        b.issuerText = r.text;
        std::string doc = xmlsec1_sign(bes_template(b, "signer-ps"), "signer-ps");
        ASSERT_FALSE(doc.empty());
        Outcome o = verify(doc);
        EXPECT_TRUE(o.ok) << describe(o) << "\n" << doc;
        EXPECT_EQ(o.status, 0u);
        EXPECT_EQ(o.type, (DWORD)XADES_BES);
        PCRYPT_DATA_BLOB id = nullptr;
        ASSERT_TRUE(XadesGetSigningCertId(nullptr, reinterpret_cast<const BYTE*>(doc.data()),
                                          static_cast<DWORD>(doc.size()), &id))
            << std::hex << CSP_GetLastError();
        const CERT_ID* certId = reinterpret_cast<const CERT_ID*>(id->pbData);
        EXPECT_EQ(capi_test::blob_bytes(certId->IssuerSerialNumber.Issuer),
                  capi_test::blob_bytes(signer->pCertInfo->Issuer));
        EXPECT_TRUE(XadesFreeBlob(id));
    }
    // A name of another CA is no match, whatever its form.
    Bes other;
    other.certRef = "v1 sha256";
    other.issuerText = [&](const std::string& t) { return replaced(t, kPsCa, "Another CA"); };
    Outcome o = verify(xmlsec1_sign(bes_template(other, "signer-ps"), "signer-ps"));
    EXPECT_FALSE(o.ok) << describe(o);
    EXPECT_EQ(o.error, static_cast<DWORD>(E_INVALIDARG)) << describe(o);
}

std::string reversed_rdns(const std::string& text);

// Markup characters of a text as XML writes them in element content.
std::string xml_text(const std::string& text) {
    return replaced_all(replaced_all(replaced_all(text, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
}

// The X509IssuerName text xmlsec1 writes into the KeyInfo of its own signature for this signer.
std::string xmlsec1_issuer_name(const char* signer) {
    Sig s{reference("", kEnveloped)};
    // xmlsec1 fills an X509IssuerSerial when it stands alone in the template's X509Data.
    s.keyInfo = "<ds:KeyInfo><ds:X509Data><ds:X509IssuerSerial/></ds:X509Data></ds:KeyInfo>";
    std::string doc = xmlsec1_sign(enveloped(signature(s)), signer);
    const std::string open = "<ds:X509IssuerName>", close = "</ds:X509IssuerName>";
    size_t from = doc.find(open);
    EXPECT_NE(from, std::string::npos) << doc;
    if (from == std::string::npos) {
        return "";
    }
    from += open.size();
    return doc.substr(from, doc.find(close, from) - from);  // as it stands in the XML
}

// The same for a CA whose names hold every character RFC 4514 escapes (a leading "#", a quote,
// "<", ">", ";", a backslash, "+" and ",") and a Cyrillic value: openssl's RFC 2253 text with
// that value as \XX pairs or as it is, xmlsec1's own text, and the RDNs in encoded order.
TEST(XadesInterop, X509IssuerNameWithEscapes) {
    add_to_store(L"Root", "root-esc");
    add_to_store(L"CA", "inter-esc");
    capi_test::Cert signer = capi_test::cert("signer-esc");
    const std::string utf8 = [] {
        std::string t = openssl_out("x509 -noout -issuer -nameopt RFC2253,-esc_msb -in " +
                                    trv_test::pki_file("signer-esc.pem"));
        return t.substr(t.find('=') + 1);
    }();
    const std::string byXmlsec1 = xmlsec1_issuer_name("signer-esc");
    ASSERT_FALSE(byXmlsec1.empty());
    const IssuerRow rows[] = {
        {"openssl RFC 2253, UTF-8 as \\XX pairs", [](const std::string& t) { return xml_text(t); }},
        {"openssl RFC 2253, UTF-8 as it is", [&](const std::string&) { return xml_text(utf8); }},
        {"as xmlsec1 writes it", [&](const std::string&) { return byXmlsec1; }},
        {"encoded order", [&](const std::string&) { return xml_text(reversed_rdns(utf8)); }},
    };
    for (const IssuerRow& r : rows) {
        SCOPED_TRACE(r.name);
        Bes b;
        b.certRef = "v1 sha256";
        b.issuerText = r.text;
        std::string doc = xmlsec1_sign(bes_template(b, "signer-esc"), "signer-esc");
        ASSERT_FALSE(doc.empty());
        Outcome o = verify(doc);
        EXPECT_TRUE(o.ok) << describe(o) << "\n" << doc;
        EXPECT_EQ(o.status, 0u) << describe(o);
        EXPECT_EQ(o.type, (DWORD)XADES_BES);
        PCRYPT_DATA_BLOB id = nullptr;
        ASSERT_TRUE(XadesGetSigningCertId(nullptr, reinterpret_cast<const BYTE*>(doc.data()),
                                          static_cast<DWORD>(doc.size()), &id))
            << std::hex << CSP_GetLastError();
        const CERT_ID* certId = reinterpret_cast<const CERT_ID*>(id->pbData);
        EXPECT_EQ(capi_test::blob_bytes(certId->IssuerSerialNumber.Issuer),
                  capi_test::blob_bytes(signer->pCertInfo->Issuer));
        EXPECT_TRUE(XadesFreeBlob(id));
    }
    // A name one character shorter is another CA's: no match.
    Bes other;
    other.certRef = "v1 sha256";
    other.issuerText = [&](const std::string&) {
        return xml_text(replaced(utf8, "OU=\\#lead", "OU=\\#lea"));
    };
    Outcome o = verify(xmlsec1_sign(bes_template(other, "signer-esc"), "signer-esc"));
    EXPECT_FALSE(o.ok) << describe(o);
    EXPECT_EQ(o.error, static_cast<DWORD>(E_INVALIDARG)) << describe(o);
}

// ---- XAdES-X Long Type 1 as other producers write it --------------------------------------------

const capi_test::KeyCase kPrintableSigner = {
    "signer-ps", PROV_RSA_AES, L"Microsoft Enhanced RSA and AES Cryptographic Provider",
    CALG_SHA_256};

// A signature of the form given (X Long Type 1 unless told), time-stamped by the RSA authority.
std::string sign_x_long(const capi_test::KeyCase& k, const char* intermediate,
                        DWORD form = XADES_X_LONG_TYPE_1) {
    capi_test::import_key(k);
    capi_test::Cert cert = capi_test::cert(k.cert);
    capi_test::link_key(cert.get(), k);
    capi_test::Store extra = capi_test::memory_store();
    EXPECT_TRUE(CertAddCertificateContextToStore(extra.get(), capi_test::cert(intermediate).get(),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    XADES_SIGN_PARA para{};
    para.dwSize = sizeof para;
    para.dwSignatureType = form | XML_XADES_SIGNATURE_TYPE_ENVELOPED;
    para.pSignerCert = cert.get();
    para.hAdditionalStore = extra.get();
    para.szDigestMethod = XadesMethods::kDigestSha256;
    para.szSignatureMethod = XadesMethods::kSignatureRsaSha256;
    std::string u = trv_test::peer_url("tsa-rsa");
    std::wstring url(u.begin(), u.end());
    CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = url.c_str();
    para.pTspConnectionPara = &service;
    XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
    const std::string document = "<Order Id='o1'><Item n='1'>Tea</Item></Order>";
    PCRYPT_DATA_BLOB out = nullptr;
    EXPECT_TRUE(XadesSign(&message, nullptr, FALSE, reinterpret_cast<const BYTE*>(document.data()),
                          static_cast<DWORD>(document.size()), &out))
        << std::hex << CSP_GetLastError();
    if (out == nullptr) {
        return "";
    }
    std::string signed_(reinterpret_cast<const char*>(out->pbData), out->cbData);
    XadesFreeBlob(out);
    return signed_;
}

// The texts of every element of this (unprefixed) name.
std::vector<std::string> texts_of(const std::string& doc, const std::string& name) {
    std::vector<std::string> out;
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    for (size_t p = doc.find(open); p != std::string::npos; p = doc.find(open, p + 1)) {
        size_t from = p + open.size();
        out.push_back(doc.substr(from, doc.find(close, from) - from));
    }
    return out;
}

// doc with the text of every element of this name replaced by what change makes of it.
std::string with_texts(std::string doc, const std::string& name,
                       const std::function<std::string(const std::string&)>& change) {
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    for (size_t p = doc.find(open); p != std::string::npos; p = doc.find(open, p + 1)) {
        size_t from = p + open.size();
        size_t to = doc.find(close, from);
        std::string next = change(doc.substr(from, to - from));
        doc.replace(from, to - from, next);
    }
    return doc;
}

// doc without every element of this name that stands inside an element of the name within.
std::string without_elements(std::string doc, const std::string& name, const std::string& within) {
    const std::string open = "<" + within + ">", close = "</" + within + ">";
    for (size_t p = doc.find(open); p != std::string::npos; p = doc.find(open, p + 1)) {
        size_t end = doc.find(close, p);
        size_t b = doc.find("<" + name, p);
        if (b == std::string::npos || b > end) {
            continue;
        }
        size_t e = doc.find("</" + name + ">", b);
        size_t selfClose = doc.find("/>", b);
        size_t gt = doc.find('>', b);
        if (selfClose != std::string::npos && selfClose + 1 == gt) {
            e = gt + 1;
        } else {
            e += name.size() + 3;
        }
        doc.erase(b, e - b);
    }
    return doc;
}

using xades_test::from_base64;
using xades_test::to_base64;

// The element children of node, depth first, whose local name is name.
void find_all(xmlNodePtr node, const char* name, std::vector<xmlNodePtr>& out) {
    for (xmlNodePtr n = node; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0) {
            out.push_back(n);
        }
        find_all(n->children, name, out);
    }
}

std::string canonical(xmlNodePtr node, xmlDocPtr doc, const char* method) {
    ATL::CStringA text;
    EXPECT_TRUE(CanonicalizeXmlNode(node, doc, BAD_CAST method, text)) << node->name;
    return std::string(text.GetString(), static_cast<size_t>(text.GetLength()));
}

// The canonical method a time-stamp property names; Canonical XML 1.0 when it names none.
std::string stamp_method(xmlNodePtr stamp) {
    for (xmlNodePtr n = stamp->children; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE &&
            xmlStrcmp(n->name, BAD_CAST "CanonicalizationMethod") == 0) {
            xmlChar* a = xmlGetProp(n, BAD_CAST "Algorithm");
            std::string m = reinterpret_cast<const char*>(a);
            xmlFree(a);
            return m;
        }
    }
    return kC14n10;
}

// A new token of the local authority over the concatenated canonical forms of what the
// sig-and-refs time-stamp covers (the signature value, the signature time-stamps and both
// reference properties), put in place of the old one: the stamp a producer of the edited
// references would have got.
std::string restamped(const std::string& doc) {
    xmlDocPtr x = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, 0);
    EXPECT_NE(x, nullptr);
    if (x == nullptr) {
        return doc;
    }
    std::vector<xmlNodePtr> stamps;
    find_all(xmlDocGetRootElement(x), "SigAndRefsTimeStampV2", stamps);
    EXPECT_EQ(stamps.size(), 1u);
    std::string method = stamps.empty() ? kExc : stamp_method(stamps[0]);
    std::string data;
    for (const char* name : {"SignatureValue", "SignatureTimeStamp", "CompleteCertificateRefsV2",
                             "CompleteCertificateRefs", "CompleteRevocationRefs"}) {
        std::vector<xmlNodePtr> nodes;
        find_all(xmlDocGetRootElement(x), name, nodes);
        for (xmlNodePtr n : nodes) {
            data += canonical(n, x, method.c_str());
        }
    }
    xmlFreeDoc(x);
    Trovane::PKI::TSP::Client::CRequest request;
    request.put_DataHashAlg("2.16.840.1.101.3.4.2.1");
    request.AddData(reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<unsigned long>(data.size()));
    request.put_CertReq(true);
    std::string u = trv_test::peer_url("tsa-rsa");
    std::wstring url(u.begin(), u.end());
    request.put_TSAAddress(url.c_str());
    const Trovane::PKI::TSP::Client::CStamp& stamp = request.Send(false);
    unsigned long size = 0;
    stamp.Export(nullptr, &size);
    Bytes token(size);
    stamp.Export(token.data(), &size);
    token.resize(size);
    // The token's element, with or without a prefix.
    size_t at = doc.find("SigAndRefsTimeStampV2");
    size_t from = doc.find('>', doc.find("EncapsulatedTimeStamp", at)) + 1;
    size_t to = doc.rfind("</", doc.find("EncapsulatedTimeStamp>", from));
    std::string out = doc;
    out.replace(from, to - from, to_base64(token));
    return out;
}

// The BasicOCSPResponse inside an OCSPResponse: responseBytes [0] { type, OCTET STRING }.
Bytes basic_of(const Bytes& ocspResponse) {
    std::vector<Bytes> parts = der_edit::elements(ocspResponse);
    Bytes octets = der_edit::elements(der_edit::elements(parts.at(1)).at(0)).at(1);
    ASN1TagInfo t{};
    EXPECT_EQ(rtReadTLV(octets.data(), octets.size(), &t), 0);
    return Bytes(octets.begin() + static_cast<long>(t.headerLength), octets.end());
}

// A name text "a,b,c" (escaped commas kept) with its RDNs in reverse order.
std::string reversed_rdns(const std::string& text) {
    std::vector<std::string> rdns(1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            rdns.back() += text.substr(i, 2);
            ++i;
        } else if (text[i] == ',') {
            rdns.emplace_back();
        } else {
            rdns.back() += text[i];
        }
    }
    std::string out;
    for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
        out += (out.empty() ? "" : ",") + *it;
    }
    return out;
}

// The RFC 2253 text and decimal serial of an encoded IssuerSerial, as openssl prints them.
std::pair<std::string, std::string> issuer_serial_text(const Bytes& issuerSerial) {
    std::vector<Bytes> parts = der_edit::elements(issuerSerial);
    Bytes directoryName = der_edit::elements(parts.at(0)).at(0);  // [4] EXPLICIT Name
    Bytes name = der_edit::elements(directoryName).at(0);
    const unsigned char* p = name.data();
    X509_name_st* x = d2i_X509_NAME(nullptr, &p, static_cast<long>(name.size()));
    EXPECT_NE(x, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, x, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    X509_NAME_free(x);
    const unsigned char* q = parts.at(1).data();
    ASN1_INTEGER* i = d2i_ASN1_INTEGER(nullptr, &q, static_cast<long>(parts.at(1).size()));
    BIGNUM* bn = ASN1_INTEGER_to_BN(i, nullptr);
    char* dec = BN_bn2dec(bn);
    std::string serial(dec);
    OPENSSL_free(dec);
    BN_free(bn);
    ASN1_INTEGER_free(i);
    return {text, serial};
}

// CompleteCertificateRefsV2 written in the first form: CompleteCertificateRefs with IssuerSerial of
// X509IssuerName (RFC 2253 text) and X509SerialNumber.
std::string first_form_cert_refs(std::string doc) {
    doc = replaced_all(doc, "CompleteCertificateRefsV2>", "CompleteCertificateRefs>");
    const std::string open = "<IssuerSerialV2>", close = "</IssuerSerialV2>";
    for (size_t p = doc.find(open); p != std::string::npos; p = doc.find(open, p)) {
        size_t to = doc.find(close, p);
        auto is =
            issuer_serial_text(from_base64(doc.substr(p + open.size(), to - p - open.size())));
        std::string first = std::string("<IssuerSerial><ds:X509IssuerName xmlns:ds='") + kDs +
                            "'>" + xml_text(replaced_all(is.first, "\\,", "\\2c")) +
                            "</ds:X509IssuerName><ds:X509SerialNumber xmlns:ds='" + kDs + "'>" +
                            is.second + "</ds:X509SerialNumber></IssuerSerial>";
        doc.replace(p, to + close.size() - p, first);
    }
    return doc;
}

// doc with the (unprefixed) element of this name moved into the XAdES 1.4.1 namespace; with
// content, the unprefixed elements it holds too.
std::string in_xades141(const std::string& doc, const std::string& name, bool content) {
    size_t b = doc.find("<" + name);
    size_t e = doc.find("</" + name + ">", b);
    EXPECT_TRUE(b != std::string::npos && e != std::string::npos) << name;
    if (b == std::string::npos || e == std::string::npos) {
        return doc;
    }
    e += name.size() + 3;
    std::string element = doc.substr(b, e - b);
    if (content) {
        static const std::regex kUnprefixed("<(/?)([A-Za-z][A-Za-z0-9]*)([ />])");
        element = std::regex_replace(element, kUnprefixed, "<$1x141:$2$3");
    } else {
        element =
            "<x141:" + element.substr(1, element.size() - name.size() - 4) + "</x141:" + name + ">";
    }
    element.insert(6 + name.size(), std::string(" xmlns:x141='") + kXades141 + "'");
    return doc.substr(0, b) + element + doc.substr(e);
}

// X Long Type 1 laid out as EN 319 132-1 lays it out: the V2 reference property and the
// sig-and-refs time-stamp in the XAdES 1.4.1 namespace, with or without what they hold.
std::string en319132_x_long(const std::string& d, bool content) {
    return in_xades141(in_xades141(d, "CompleteCertificateRefsV2", content),
                       "SigAndRefsTimeStampV2", content);
}

struct LongRow {
    const char* name;
    std::function<std::string(const std::string&)> edit;
    bool refsChanged;      // the sig-and-refs time-stamp is made again
    bool crlOnly = false;  // edits CRL references only
};

// XAdES-X Long Type 1 of the library under a CA whose names are PrintableString (and hold a
// comma), then the same evidence as other producers write it: names in RFC 4514 order or with
// its escapes, the first form of the certificate references, references without their optional
// parts, time-stamps without a canonicalisation method, and OCSP values as the previous version
// wrote them. Each verifies to stage 0 from the evidence it carries.
// An OCSPResponse (successful, id-pkix-ocsp-basic) around a BasicOCSPResponse.
Bytes ocsp_response_of(const Bytes& basic) {
    const Bytes status = {0x0A, 0x01, 0x00};
    const Bytes basicType = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01, 0x01};
    return der_edit::constructed(
        0x30, {status, der_edit::constructed(
                           0xA0, {der_edit::constructed(
                                     0x30, {basicType, der_edit::constructed(0x04, {basic})})})});
}

// The BasicOCSPResponse with its responder's certificate (the one of these its byName
// responder id names) in its certs field, as responders send it; the signature does not cover
// that field.
Bytes with_responder_certificate(const Bytes& basic, const std::vector<std::string>& candidates) {
    std::vector<Bytes> parts = der_edit::elements(basic);
    std::vector<Bytes> tbs = der_edit::elements(parts.at(0));
    const Bytes& responderId = tbs.at(tbs.at(0)[0] == 0xA0 ? 1 : 0);
    EXPECT_EQ(responderId[0], 0xA1);  // byName, as the local responders answer
    const Bytes name = der_edit::elements(responderId).at(0);
    for (const std::string& c : candidates) {
        capi_test::Cert cert = capi_test::cert(c);
        if (capi_test::blob_bytes(cert->pCertInfo->Subject) == name) {
            parts.resize(3);
            Bytes der(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
            parts.push_back(der_edit::constructed(0xA0, {der_edit::constructed(0x30, {der})}));
            return der_edit::constructed(0x30, parts);
        }
    }
    ADD_FAILURE() << "no responder certificate among the candidates";
    return basic;
}

// The digest of bytes by an XML digest method URI.
Bytes digest_by_uri(const std::string& uri, const Bytes& data) {
    const EVP_MD* md = uri == kSha1                                             ? EVP_sha1()
                       : uri == kSha256                                         ? EVP_sha256()
                       : uri == kSha512                                         ? EVP_sha512()
                       : uri == "http://www.w3.org/2001/04/xmldsig-more#sha384" ? EVP_sha384()
                                                                                : nullptr;
    EXPECT_NE(md, nullptr) << uri;
    if (md == nullptr) {
        return Bytes();
    }
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr), 1);
    out.resize(n);
    return out;
}

// The OCSP values as a responder sends them (its certificate inside), their references' digests
// over the OCSPResponse (whole) or over the BasicOCSPResponse.
std::string responses_with_certificates(const std::string& d, const std::string& family,
                                        bool whole) {
    size_t refs = d.find("<OCSPRef>");
    EXPECT_NE(refs, std::string::npos);
    const std::string attr = "Algorithm=\"";
    size_t a = d.find(attr, refs) + attr.size();
    const std::string uri = d.substr(a, d.find('"', a) - a);
    std::string out = d;
    for (const std::string& t : texts_of(d, "EncapsulatedOCSPValue")) {
        const Bytes basic = basic_of(from_base64(t));
        const Bytes sent = with_responder_certificate(basic, {"ocsp-" + family, "root-" + family});
        const Bytes response = ocsp_response_of(sent);
        out = replaced(out, t, to_base64(response));
        out = replaced(out, ">" + to_base64(digest_by_uri(uri, basic)) + "<",
                       ">" + to_base64(digest_by_uri(uri, whole ? response : sent)) + "<");
    }
    return out;
}

// The contents of every element of this name, as XML text (references resolved).
std::vector<std::string> contents_of(const std::string& doc, const char* name) {
    std::vector<std::string> out;
    xmlDocPtr x = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, 0);
    EXPECT_NE(x, nullptr);
    if (x == nullptr) {
        return out;
    }
    std::vector<xmlNodePtr> nodes;
    find_all(xmlDocGetRootElement(x), name, nodes);
    for (xmlNodePtr n : nodes) {
        xmlChar* text = xmlNodeGetContent(n);
        out.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
        xmlFree(text);
    }
    xmlFreeDoc(x);
    return out;
}

// The forms of one X Long Type 1 of the library: byCrl, its intermediate is proved by its root's
// CRL (CRL references and values); otherwise by its root's own OCSP answer (no CRL at all).
void x_long_forms(const std::string& own, const std::string& family, bool byCrl) {
    const std::string root = "root-" + family, inter = "inter-" + family;
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(texts_of(own, "EncapsulatedOCSPValue").empty()) << own;
    EXPECT_EQ(texts_of(own, "EncapsulatedCRLValue").empty(), !byCrl) << own;

    // The OCSP values are complete OCSPResponses: openssl reads them.
    for (const std::string& value : texts_of(own, "EncapsulatedOCSPValue")) {
        Bytes der = from_base64(value);
        prov_test::write_file(path("value.ocsp"), der);
        EXPECT_EQ(run("openssl ocsp -respin " + path("value.ocsp") + " -noverify -resp_text"), 0)
            << read_text(path("cmd.log"));
        EXPECT_NE(read_text(path("cmd.log")).find("OCSP Response Status: successful"),
                  std::string::npos)
            << read_text(path("cmd.log"));
    }

    // The signature verifies for xmlsec1 too.
    prov_test::write_file(path("own-xl.xml"), Bytes(own.begin(), own.end()));
    EXPECT_EQ(run("xmlsec1 --verify --trusted-pem " + trv_test::pki_file(root + ".pem") +
                  " --untrusted-pem " + trv_test::pki_file(inter + ".pem") + " --id-attr:Id " +
                  kXades132 + ":SignedProperties " + path("own-xl.xml")),
              0)
        << read_text(path("cmd.log"));
    // CRL issuer and responder names are written as RFC 4514 writes them (most specific RDN
    // first, UTF-8 as it is): each is the subject of a CA or responder of the test PKI as openssl
    // prints it.
    std::vector<std::string> subjects;
    for (const std::string& c : {root, inter, "ocsp-" + family}) {
        std::string text = openssl_out("x509 -noout -subject -nameopt RFC2253,-esc_msb -in " +
                                       trv_test::pki_file(c + ".pem"));
        subjects.push_back(text.substr(text.find('=') + 1));
    }
    // Where every CA of the chain answers by OCSP (the intermediate in its root's own answer),
    // there is no CRL issuer to name.
    for (const char* element : {"Issuer", "ByName"}) {
        const std::vector<std::string> texts = contents_of(own, element);
        if (std::string(element) == "Issuer" && !byCrl) {
            EXPECT_TRUE(texts.empty()) << own;
        } else {
            ASSERT_FALSE(texts.empty()) << element;
        }
        for (std::string text : texts) {
            text = replaced_all(text, "\\=", "=");  // RFC 4514 lets "=" be escaped or not
            EXPECT_NE(std::find(subjects.begin(), subjects.end(), text), subjects.end())
                << element << ": " << text;
        }
    }

    auto bare_values = [](const std::string& d) {
        return with_texts(d, "EncapsulatedOCSPValue",
                          [](const std::string& t) { return to_base64(basic_of(from_base64(t))); });
    };
    auto encoded_order = [](const std::string& d) {
        return with_texts(with_texts(d, "Issuer", reversed_rdns), "ByName", reversed_rdns);
    };
    std::vector<LongRow> rows = {
        {"as the library writes it", nullptr, false},
        {"OCSP values as bare BasicOCSPResponses, as earlier versions wrote them", bare_values,
         false},
        {"CRL issuer and responder names in encoded order, as earlier versions wrote them",
         encoded_order, true},
        {"both, as versions before OCSPResponse values wrote them",
         [&](const std::string& d) { return encoded_order(bare_values(d)); }, true},
        {"certificate references in the first form, X509IssuerName text", first_form_cert_refs,
         true},
        {"certificate references without issuer-serial",
         [](const std::string& d) { return without_elements(d, "IssuerSerialV2", "Cert"); }, true},
        {"OCSP references without DigestAlgAndValue",
         [](const std::string& d) { return without_elements(d, "DigestAlgAndValue", "OCSPRef"); },
         true},
        {"CRL references without CRLIdentifier",
         [](const std::string& d) { return without_elements(d, "CRLIdentifier", "CRLRef"); }, true,
         true},
        {"CRL identifiers without Number",
         [](const std::string& d) { return without_elements(d, "Number", "CRLIdentifier"); }, true,
         true},
        {"time-stamps without CanonicalizationMethod",
         [](const std::string& d) {
             return without_elements(
                 without_elements(d, "ds:CanonicalizationMethod", "SignatureTimeStamp"),
                 "ds:CanonicalizationMethod", "SigAndRefsTimeStampV2");
         },
         true},
        {"sig-and-refs time-stamp in the XAdES 1.4.1 namespace, as EN 319 132-1 writes it",
         [](const std::string& d) {
             return replaced(replaced(d, "<SigAndRefsTimeStampV2",
                                      std::string("<x141:SigAndRefsTimeStampV2 xmlns:x141='") +
                                          kXades141 + "'"),
                             "</SigAndRefsTimeStampV2>", "</x141:SigAndRefsTimeStampV2>");
         },
         false},
        {"certificate references and sig-and-refs time-stamp in the XAdES 1.4.1 namespace, as "
         "EN 319 132-1 writes them",
         [](const std::string& d) { return en319132_x_long(d, false); }, true},
        {"the same with what they hold in the 1.4.1 namespace",
         [](const std::string& d) { return en319132_x_long(d, true); }, true},
        {"OCSP values with the responder's certificate, references over the OCSPResponse",
         [&](const std::string& d) { return responses_with_certificates(d, family, true); }, true},
        {"OCSP values with the responder's certificate, references over the BasicOCSPResponse",
         [&](const std::string& d) { return responses_with_certificates(d, family, false); }, true},
    };
    if (family == "ps") {
        rows.push_back(  // the edit knows this hierarchy's names
            {"names with #hex values, \\XX pairs, blanks and line breaks",
             [](const std::string& d) {
                 auto change = [](const std::string& t) {
                     std::string r = replaced(t, "O=Trovane Test\\, Printable",
                                              "O = Trovane\\20Test\\2C Printable ");
                     return "\n   " + replaced(r, "C=RU", "C=" + hex_value(0x13, "RU")) + "\n";
                 };
                 return with_texts(with_texts(d, "Issuer", change), "ByName", change);
             },
             true});
    }
    // The edits apply to the unsigned properties only.
    const size_t unsignedAt = own.find("<UnsignedProperties");
    ASSERT_NE(unsignedAt, std::string::npos);
    for (const LongRow& r : rows) {
        SCOPED_TRACE(r.name);
        std::string doc = own;
        if (r.edit) {
            doc = own.substr(0, unsignedAt) + r.edit(own.substr(unsignedAt));
        }
        if (r.crlOnly && !byCrl) {
            EXPECT_EQ(doc, own) << "a CRL reference where the root answered by OCSP";
            continue;
        }
        if (r.refsChanged) {
            ASSERT_NE(doc, own);
            doc = restamped(doc);
        }
        Outcome o = verify(doc);
        EXPECT_TRUE(o.ok) << describe(o) << "\n" << doc;
        EXPECT_EQ(o.status, 0u) << describe(o);
        EXPECT_EQ(o.type, (DWORD)XADES_X_LONG_TYPE_1) << describe(o);
    }
}

// The library's X Long Type 1 of a test hierarchy's signer in both shapes: the intermediate proved
// by its root's own OCSP answer, and by its root's CRL (that responder denied by the OCSP policy).
void x_long_as_producers_write_it(const std::string& family) {
    ASSERT_TRUE(IsLegacyPolicyReading());
    const std::string root = "root-" + family, inter = "inter-" + family;
    const std::string signerName = "signer-" + family;
    const capi_test::KeyCase signer = {signerName.c_str(), kPrintableSigner.provType,
                                       kPrintableSigner.provName, kPrintableSigner.hashAlg};
    add_to_store(L"Root", root.c_str());
    add_to_store(L"Root", "root-rsa");
    add_to_store(L"CA", "inter-rsa");
    for (bool byCrl : {false, true}) {
        SCOPED_TRACE(byCrl ? "intermediate by its root's CRL" : "intermediate by its root's OCSP");
        std::string own;
        {
            std::optional<ocsp_test::ScopedPolicy> deny;
            if (byCrl) {
                deny.emplace(ocsp_test::ScopedPolicy::list("DeniedOCSPs",
                                                           trv_test::peer_url("ocsp-" + root)));
            }
            own = sign_x_long(signer, inter.c_str());
        }
        x_long_forms(own, family, byCrl);
    }
}

TEST(XadesInterop, XLongType1AsProducersWriteIt) {
    x_long_as_producers_write_it("ps");
}

// The same under a CA whose names hold every character RFC 4514 escapes and a Cyrillic value:
// the names the library writes read back, and so do those of the other producers' forms.
TEST(XadesInterop, XLongType1WithEscapedNames) {
    x_long_as_producers_write_it("esc");
}

// The shapes of long-term evidence that EN 319 132-1 and its baseline profiles write, made from
// the library's own X Long Type 1: the references and sig-and-refs time-stamp in the 1.4.1
// namespace (X Long Type 1), and a XAdES-T that carries CertificateValues and RevocationValues but
// no references (the values are its evidence). Each verifies online and again with no network at
// all (a child process in a network namespace of its own).
TEST(XadesInterop, LongTermShapesVerifyOffline) {
    add_to_store(L"Root", "root-rsa");
    add_to_store(L"CA", "inter-rsa");
    const capi_test::KeyCase signer = {"signer-rsa", kPrintableSigner.provType,
                                       kPrintableSigner.provName, kPrintableSigner.hashAlg};
    const std::string own = sign_x_long(signer, "inter-rsa");
    ASSERT_FALSE(own.empty());
    const size_t unsignedAt = own.find("<UnsignedProperties");
    ASSERT_NE(unsignedAt, std::string::npos);
    auto values_only = [](std::string d) {
        for (const char* name :
             {"CompleteCertificateRefsV2", "CompleteRevocationRefs", "SigAndRefsTimeStampV2"}) {
            size_t b = d.find(std::string("<") + name);
            size_t e = d.find(std::string("</") + name + ">", b);
            EXPECT_TRUE(b != std::string::npos && e != std::string::npos) << name;
            if (b != std::string::npos && e != std::string::npos) {
                d.erase(b, e + std::strlen(name) + 3 - b);
            }
        }
        return d;
    };
    struct Shape {
        const char* name;
        std::string doc;
        DWORD type;
    };
    const std::vector<Shape> shapes = {
        {"X Long Type 1 as the library writes it", own, XADES_X_LONG_TYPE_1},
        {"X Long Type 1 as EN 319 132-1 writes it",
         restamped(own.substr(0, unsignedAt) + en319132_x_long(own.substr(unsignedAt), true)),
         XADES_X_LONG_TYPE_1},
        {"XAdES-T with values and no references",
         own.substr(0, unsignedAt) + values_only(own.substr(unsignedAt)), XADES_T},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        Outcome o = verify(s.doc);
        EXPECT_TRUE(o.ok) << describe(o);
        EXPECT_EQ(o.status, 0u) << describe(o);
        EXPECT_EQ(o.type, s.type) << describe(o);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            _exit(77);
        }
        int failed = 0;
        for (size_t i = 0; i < shapes.size(); ++i) {
            Outcome o = verify(shapes[i].doc);
            if (!o.ok || o.status != 0 || o.type != shapes[i].type) {
                failed |= 1 << i;
                std::fprintf(stderr, "offline, %s: %s\n", shapes[i].name, describe(o).c_str());
            }
        }
        _exit(failed);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no network namespace for this user";
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
        EXPECT_EQ(WEXITSTATUS(status) & (1 << i), 0) << "offline: " << shapes[i].name;
    }
}

// A SignatureTimeStamp whose token names the authority by subjectKeyIdentifier (sid [0]), as
// other authorities write it: the TSTInfo of the library's own token signed again by openssl
// with -keyid (the authority's certificate and an ESS signing-certificate attribute with it).
// The XAdES-T verifies like one whose token names the authority by issuer and serial number.
TEST(XadesInterop, SignatureTimeStampNamingItsSignerByKeyIdentifier) {
    trust_rsa_hierarchy();
    const capi_test::KeyCase signer = {"signer-rsa", kPrintableSigner.provType,
                                       kPrintableSigner.provName, kPrintableSigner.hashAlg};
    const std::string own = sign_x_long(signer, "inter-rsa", XADES_T);
    ASSERT_FALSE(own.empty());
    const size_t from = own.find('>', own.find("<EncapsulatedTimeStamp")) + 1;
    const size_t to = own.find("</EncapsulatedTimeStamp>", from);
    ASSERT_NE(to, std::string::npos);
    const Bytes token = from_base64(own.substr(from, to - from));
    // The TSTInfo, as the token's eContent.
    const unsigned char* p = token.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(token.size()));
    ASSERT_NE(cms, nullptr);
    ASN1_OCTET_STRING** content = CMS_get0_content(cms);
    ASSERT_TRUE(content != nullptr && *content != nullptr);
    const Bytes tstInfo(ASN1_STRING_get0_data(*content),
                        ASN1_STRING_get0_data(*content) + ASN1_STRING_length(*content));
    CMS_ContentInfo_free(cms);
    {
        std::ofstream out(path("tstinfo.der"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(tstInfo.data()),
                  static_cast<std::streamsize>(tstInfo.size()));
    }
    ASSERT_EQ(
        run("openssl cms -sign -binary -nodetach -cades -keyid -nosmimecap -md sha256 "
            "-econtent_type 1.2.840.113549.1.9.16.1.4 -signer " +
            trv_test::pki_file("tsa-rsa.pem") + " -inkey " + trv_test::pki_file("tsa-rsa.key.pem") +
            " -in " + path("tstinfo.der") + " -outform DER -out " + path("keyid-token.der")),
        0);
    const std::string keyIdToken = read_text(path("keyid-token.der"));
    ASSERT_FALSE(keyIdToken.empty());
    // The SignerInfo names its signer by [0] subjectKeyIdentifier: version 3.
    ASSERT_EQ(run("openssl cms -cmsout -print -inform DER -in " + path("keyid-token.der") +
                  " | grep -q 'd.subjectKeyIdentifier'"),
              0);
    const std::string doc = own.substr(0, from) +
                            to_base64(Bytes(keyIdToken.begin(), keyIdToken.end())) + own.substr(to);
    Outcome o = verify(doc);
    EXPECT_TRUE(o.ok) << describe(o);
    EXPECT_EQ(o.status, 0u) << describe(o);
    EXPECT_EQ(o.type, static_cast<DWORD>(XADES_T)) << describe(o);
}

// ---- algorithms the library does not implement ------------------------------------------------

// Refused as unsupported (NTE_BAD_ALGID) where the algorithm is met, never as a bad signature
// value or a missing element: an ECDSA signer (when its key is taken), RSASSA-PSS and SHA-3
// methods (at the signature), a SHA-3 signing-certificate digest (at the reference check).
TEST(XadesInterop, UnsupportedAlgorithmsAreRefusedAsSuch) {
    trust_rsa_hierarchy();
    const std::string ec = path("signer-ec");
    ASSERT_EQ(run("openssl ecparam -name prime256v1 -genkey -noout -out " + ec + ".key.pem"), 0);
    ASSERT_EQ(
        run("openssl req -new -key " + ec + ".key.pem -subj /CN=ec-signer -out " + ec + ".csr"), 0);
    ASSERT_EQ(
        run("openssl x509 -req -in " + ec + ".csr -CA " + trv_test::pki_file("inter-rsa.pem") +
            " -CAkey " + trv_test::pki_file("inter-rsa.key.pem") +
            " -set_serial 0x3002 -days 3650 -out " + ec + ".pem"),
        0);
    Sig ecdsa{reference("", kEnveloped)};
    ecdsa.method = "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256";
    std::string tmpl = enveloped(signature(ecdsa));
    prov_test::write_file(path("tmpl.xml"), Bytes(tmpl.begin(), tmpl.end()));
    ASSERT_EQ(run("xmlsec1 --sign --privkey-pem " + ec + ".key.pem," + ec + ".pem --output " +
                  path("signed.xml") + " " + path("tmpl.xml")),
              0)
        << read_text(path("cmd.log"));
    const std::string ecdsaDoc = read_text(path("signed.xml"));
    const std::string rsaDoc = xmlsec1_sign(enveloped(signature({reference("", kEnveloped)})));
    ASSERT_FALSE(rsaDoc.empty());
    Bes sha3;
    std::string sha3Digest = openssl_out("x509 -in " + trv_test::pki_file("signer-rsa.pem") +
                                         " -outform DER | openssl dgst -sha3-256 -binary | "
                                         "openssl base64 -A");
    std::string besTmpl = replaced(
        replaced(bes_template(sha3), cert_digest("signer-rsa", "sha256"), sha3Digest),
        std::string("<ds:DigestMethod Algorithm='") + kSha256 + "'/><ds:DigestValue>" + sha3Digest,
        "<ds:DigestMethod Algorithm='http://www.w3.org/2007/05/xmldsig-more#sha3-256'/>"
        "<ds:DigestValue>" +
            sha3Digest);
    const std::string sha3Bes = xmlsec1_sign(besTmpl);
    ASSERT_FALSE(sha3Bes.empty());
    struct Case {
        const char* name;
        std::string doc;
        DWORD status;
    };
    const Case cases[] = {
        {"ECDSA signer", ecdsaDoc, 2},
        {"RSASSA-PSS signature method",
         replaced(rsaDoc, kRsaSha256, "http://www.w3.org/2007/05/xmldsig-more#sha256-rsa-MGF1"), 8},
        {"SHA3-256 reference digest",
         replaced(rsaDoc, kSha256, "http://www.w3.org/2007/05/xmldsig-more#sha3-256"), 8},
        {"SHA3-256 signing-certificate digest", sha3Bes, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = verify(c.doc);
        EXPECT_FALSE(o.ok) << describe(o);
        EXPECT_EQ(o.error, static_cast<DWORD>(NTE_BAD_ALGID)) << describe(o);
        EXPECT_EQ(o.status, c.status) << describe(o);
    }
}

}  // namespace

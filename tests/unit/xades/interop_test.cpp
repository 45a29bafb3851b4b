// XML signatures of an independent producer (the xmlsec1 tool, OpenSSL backend, signing templates
// written here) verified by XadesVerify: one table over forms, canonicalisations, transforms,
// reference styles, signature methods and KeyInfo shapes; XAdES-BES written the ways other
// producers write it; hostile documents that must fail with a clear code; and the other way round,
// the library's signatures verified by xmlsec1.
#include <gtest/gtest.h>

#include "asn1rt/asn1rt.h"  // OpenSSL before the CryptoAPI names

#include <string>
#include <utility>
#include <vector>

#include "../capi_prov/prov_test_util.h"
#include "capi_cert_util.h"
#include "pki_paths.h"
#include "trovane_xades.h"
#include "xades/xades_methods.h"

namespace {

using capi_test::add_to_store;
using capi_test::trust_rsa_hierarchy;

using Bytes = std::vector<unsigned char>;
using prov_test::path;
using prov_test::run;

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
        certs += "," + trv_test::pki_file("inter-rsa.pem") + "," + trv_test::pki_file("root-rsa.pem");
    }
    std::string ids;
    for (const char* attr : {"Id", "ID", "id"}) {
        for (const std::string& element :
             {std::string("Data"), std::string("Text"), std::string(kXades132) + ":SignedProperties",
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
        {"c14n 1.0", kC14n10},      {"c14n 1.0 with comments", kC14n10C},
        {"c14n 1.1", kC14n11},      {"c14n 1.1 with comments", kC14n11C},
        {"exclusive", kExc},        {"exclusive with comments", kExcC},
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
        s.keyInfo = "<ds:KeyInfo><ds:KeyName>signer</ds:KeyName><ds:KeyValue/><ds:X509Data>"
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
    ASSERT_TRUE(CertAddCertificateContextToStore(store, signer.get(), CERT_STORE_ADD_ALWAYS,
                                                 nullptr));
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
    std::string certRef = "v2";    // "v1 sha1", "v1 sha256", "v2"
    bool dataObjectProperties = false;
    bool pretty = false;
    bool dsDefault = false;        // the signature's own elements in the default namespace
    std::string extraNs;
    std::string propertiesTransforms = transform(kExc);  // of the SignedProperties reference
};

std::string bes_template(const Bes& b, const char* cert = "signer-rsa") {
    const std::string p = b.prefix.empty() ? "" : b.prefix + ":";
    const std::string nsDecl = b.prefix.empty() ? " xmlns='" + b.ns + "'"
                                                : " xmlns:" + b.prefix + "='" + b.ns + "'";
    std::string certRef;
    if (b.certRef == "v2") {
        certRef = "<P:SigningCertificateV2><P:Cert><P:CertDigest><ds:DigestMethod Algorithm='" +
                  std::string(kSha256) + "'/><ds:DigestValue>" + cert_digest(cert, "sha256") +
                  "</ds:DigestValue></P:CertDigest></P:Cert></P:SigningCertificateV2>";
    } else {
        bool sha1 = b.certRef == "v1 sha1";
        std::string issuer = openssl_out(std::string("x509 -noout -issuer -nameopt RFC2253 -in ") +
                                         trv_test::pki_file(std::string(cert) + ".pem"));
        issuer = issuer.substr(issuer.find('=') + 1);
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
         replaced(replaced(dsig, "</ds:Signature>", "<ds:Object>" + signedData +
                                                        "</ds:Object></ds:Signature>"),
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
         replaced(dsig, "URI=\"#d1\"", "URI=\"#xpointer(id('elsewhere'))\""), 0,
         kMissingElement},
        {"reference into another document",
         replaced(dsig, "URI=\"#d1\"", "URI=\"other.xml#d1\""), 0, kMissingElement},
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
        "'/><SignatureMethod Algorithm='" + kRsaSha256 + "'/><Reference URI='#data'>"
        "<DigestMethod Algorithm='" + kSha256 + "'/><DigestValue/></Reference></SignedInfo>"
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
    }
}

}  // namespace

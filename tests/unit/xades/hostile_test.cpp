// Hostile documents, each beside a control that differs from it only in the point under test and
// succeeds: same-document references of every form the library takes with a forged element under
// the signed identifier, a second SignedProperties, an X Long Type 1 signature whose properties
// name another signer than the key that signed, unsigned decoy properties beside a XAdES-BES whose
// own no longer claim it, style sheets in reference and cipher-reference transforms, a key value
// or a foreign key transport in an encrypted document. Every hostile document fails at its stage
// with its code, and none makes the library connect anywhere: a local listener counts the
// connections to the address a document names, and the network layer's own record shows every
// exchange the library made going to the loopback interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xmlsec/keyinfo.h>
#include <xmlsec/keys.h>
#include <xmlsec/xmltree.h>

#include <list>
#include <string>
#include <vector>

#include "asn1/signing_cert_id.h"
#include "asn1rt/asn1rt.h"
#include "capi_cert_util.h"
#include "ocsp/ocsp_client.h"
#include "pki_paths.h"
#include "prov_test_util.h"
#include "trovane_xades.h"
#include "trovane_xmlsec_mscrypto.h"
#include "validation/evidence/evidence.h"
#include "xades/props/props_walk.h"
#include "xades/sign/xades_para.h"
#include "xades/sign/xades_props.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_encctx.h"
#include "xades/xml/xml_key.h"
#include "xades_test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;
using prov_test::path;
using prov_test::run;

const char kDs[] = "http://www.w3.org/2000/09/xmldsig#";
const char kXades[] = "http://uri.etsi.org/01903/v1.3.2#";
const char kSha256Oid[] = "2.16.840.1.101.3.4.2.1";

std::string read_text(const std::string& file) {
    Bytes b = prov_test::read_file(file);
    return std::string(b.begin(), b.end());
}

std::string b64(const Bytes& data) {
    return xades_test::base64(std::string(data.begin(), data.end()));
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
    size_t p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) {
        s.replace(p, from.size(), to);
    }
    return s;
}

std::string now_text() {
    time_t t = time(nullptr);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", gmtime(&t));
    return buf;
}

// A TCP listener on the loopback interface: whatever the library would fetch from its URL shows up
// as a connection waiting to be accepted.
class Listener {
public:
    Listener() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        EXPECT_EQ(bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(m_fd, 16), 0);
        EXPECT_EQ(getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
        m_port = ntohs(a.sin_port);
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~Listener() { close(m_fd); }
    std::string url(const std::string& file) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/" + file;
    }
    // The number of connections made since the last call.
    int connections() {
        int n = 0;
        for (int c; (c = accept(m_fd, nullptr, nullptr)) >= 0; ++n) {
            close(c);
        }
        return n;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// The record that the library's network layer keeps of every exchange it makes (its "net" trace).
// With the listener it shows that nothing leaves the machine: the listener catches a fetch of an
// address a document names, whoever makes it; this record, every exchange the library makes.
class NetworkRecord {
public:
    NetworkRecord() {
        std::remove(file().c_str());
        EXPECT_EQ(support_registry_set_long("\\config\\trace\\net\\Level", 0x7F), 0);
        EXPECT_EQ(support_registry_set_string("\\config\\trace\\net\\File", "net-trace.log"), 0);
    }
    ~NetworkRecord() { support_registry_delete_value("\\config\\trace\\net\\Level"); }
    // Checks that every exchange so far reached the loopback interface (the local peers and
    // listener); returns how many there were.
    size_t expect_loopback_only() const {
        const std::string text = read_text(file());
        size_t exchanges = 0;
        for (size_t at = 0; (at = text.find(": curl ", at)) != std::string::npos; ++at) {
            size_t line = text.rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            const std::string entry = text.substr(line, at - line);
            ++exchanges;
            EXPECT_TRUE(entry.find(" http://127.0.0.1:") != std::string::npos ||
                        entry.find(" https://127.0.0.1:") != std::string::npos)
                << entry;
        }
        EXPECT_EQ(text.find("not tried"), std::string::npos) << text;
        return exchanges;
    }

private:
    static std::string file() { return trv_test::home() + "/net-trace.log"; }
};

// ---- signatures ---------------------------------------------------------------------------------

// Signs a template with the xmlsec1 tool and the RSA key of a test-PKI end entity.
std::string xmlsec1_sign(const std::string& tmpl, const char* signer = "signer-rsa") {
    prov_test::write_file(path("hostile-tmpl.xml"), Bytes(tmpl.begin(), tmpl.end()));
    std::string key = trv_test::pki_file(std::string(signer) + ".key.pem");
    std::string cert = trv_test::pki_file(std::string(signer) + ".pem");
    int rc = run("xmlsec1 --sign --privkey-pem " + key + "," + cert +
                 " --id-attr:Id Data --id-attr:Id " + kXades + ":SignedProperties" + " --output " +
                 path("hostile-signed.xml") + " " + path("hostile-tmpl.xml"));
    EXPECT_EQ(rc, 0) << read_text(path("cmd.log"));
    return rc == 0 ? read_text(path("hostile-signed.xml")) : std::string();
}

std::string reference(const std::string& uri, const std::string& transforms = "",
                      const std::string& type = "") {
    return "<Reference URI=\"" + uri + "\"" + (type.empty() ? "" : " Type='" + type + "'") + ">" +
           (transforms.empty() ? "" : "<Transforms>" + transforms + "</Transforms>") +
           "<DigestMethod Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><DigestValue/>"
           "</Reference>";
}

std::string transform(const std::string& algorithm, const std::string& content = "") {
    return "<Transform Algorithm='" + algorithm + "'>" + content + "</Transform>";
}

// An XPath Filter 2.0 transform that keeps the element of identifier d1 only.
std::string filter2_d1() {
    return transform("http://www.w3.org/2002/06/xmldsig-filter2",
                     "<XPath xmlns='http://www.w3.org/2002/06/xmldsig-filter2' "
                     "Filter='intersect'>id('d1')</XPath>");
}

const char kEnveloped[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
const char kExcC14n[] = "http://www.w3.org/2001/10/xml-exc-c14n#";
const char kXslt[] = "http://www.w3.org/TR/1999/REC-xslt-19991116";

std::string signature(const std::string& references, const std::string& objects = "",
                      const std::string& id = "") {
    return std::string("<Signature xmlns='") + kDs + "'" + (id.empty() ? "" : " Id='" + id + "'") +
           "><SignedInfo><CanonicalizationMethod Algorithm='" + kExcC14n +
           "'/><SignatureMethod Algorithm='http://www.w3.org/2001/04/xmldsig-more#rsa-sha256'/>" +
           references +
           "</SignedInfo><SignatureValue/><KeyInfo><X509Data><X509Certificate/>"
           "</X509Data></KeyInfo>" +
           objects + "</Signature>";
}

std::string cert_digest(PCCERT_CONTEXT c) {
    Bytes h(SHA256_DIGEST_LENGTH);
    SHA256(c->pbCertEncoded, c->cbCertEncoded, h.data());
    return b64(h);
}

// The IssuerSerial (RFC 5035) of a certificate, from its DER fields.
Bytes issuer_serial(PCCERT_CONTEXT c) {
    Bytes issuer(c->pCertInfo->Issuer.pbData,
                 c->pCertInfo->Issuer.pbData + c->pCertInfo->Issuer.cbData);
    Bytes serial = prov_test::reversed(
        Bytes(c->pCertInfo->SerialNumber.pbData,
              c->pCertInfo->SerialNumber.pbData + c->pCertInfo->SerialNumber.cbData));
    if (serial.empty() || (serial[0] & 0x80) != 0) {
        serial.insert(serial.begin(), 0);
    }
    Bytes directoryName, names, out;
    prov_test::der_append(directoryName, 0xA4, issuer);
    prov_test::der_append(names, 0x30, directoryName);
    prov_test::der_append(names, 0x02, serial);
    prov_test::der_append(out, 0x30, names);
    return out;
}

const char kSignedPropertiesFormat[] = "http://uri.etsi.org/01903#SignedProperties";

// The QualifyingProperties of signature S1 whose SignedProperties (Id SP1) name the certificate;
// without SigningTime when signingTime is empty.
std::string qualifying_properties(const char* named, const std::string& signingTime,
                                  const std::string& extraSigned = "") {
    capi_test::Cert c = capi_test::cert(named);
    return std::string("<Object><xades:QualifyingProperties xmlns:xades='") + kXades +
           "' Target='#S1'><xades:SignedProperties Id='SP1'><xades:SignedSignatureProperties>" +
           (signingTime.empty() ? ""
                                : "<xades:SigningTime>" + signingTime + "</xades:SigningTime>") +
           "<xades:SigningCertificateV2>"
           "<xades:Cert><xades:CertDigest><DigestMethod "
           "Algorithm='http://www.w3.org/2001/04/xmlenc#sha256'/><DigestValue>" +
           cert_digest(c.get()) + "</DigestValue></xades:CertDigest><xades:IssuerSerialV2>" +
           b64(issuer_serial(c.get())) +
           "</xades:IssuerSerialV2></xades:Cert></xades:SigningCertificateV2>"
           "</xades:SignedSignatureProperties></xades:SignedProperties>" +
           extraSigned + "</xades:QualifyingProperties></Object>";
}

// A XAdES-BES template over the document's Data element, its SignedProperties referenced by uri.
std::string bes_template(const char* named, const std::string& signedPropertiesUri = "#SP1",
                         const std::string& signingTime = now_text()) {
    return "<Doc><Data>payload</Data>" +
           signature(
               reference("", transform(kEnveloped)) +
                   reference(signedPropertiesUri, transform(kExcC14n), kSignedPropertiesFormat),
               qualifying_properties(named, signingTime), "S1") +
           "</Doc>";
}

struct Outcome {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD status = 99;
    DWORD type = 0;
};

std::string describe(const Outcome& o) {
    char buf[96];
    snprintf(buf, sizeof buf, "ok %d error 0x%08x status %u type 0x%x", o.ok,
             static_cast<unsigned>(o.error), static_cast<unsigned>(o.status),
             static_cast<unsigned>(o.type));
    return buf;
}

Outcome verify(const std::string& doc) {
    Outcome o;
    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    CSP_SetLastError(0);
    o.ok = XadesVerify(nullptr, nullptr, reinterpret_cast<const BYTE*>(doc.data()),
                       static_cast<DWORD>(doc.size()), &info);
    o.error = CSP_GetLastError();
    if (info != nullptr && info->cVerificationInfo == 1) {
        o.status = info->rgVerificationInfo[0].dwStatus;
        o.type = info->rgVerificationInfo[0].dwXadesType;
    }
    XadesFreeVerificationInfoArray(info);
    return o;
}

struct Row {
    std::string name;
    std::string control;  // succeeds
    std::string hostile;  // fails with status and error
    DWORD status;
    HRESULT error;
};

// online: the controls' signers are checked with the local peers; otherwise from the evidence
// the signatures carry, and nothing is asked.
void check_rows(const std::vector<Row>& rows, Listener& listener, bool online = true) {
    NetworkRecord record;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_FALSE(r.control.empty());
        ASSERT_FALSE(r.hostile.empty());
        Outcome c = verify(r.control);
        EXPECT_TRUE(c.ok) << "control: " << describe(c);
        EXPECT_EQ(c.status, 0u) << "control: " << describe(c);
        Outcome h = verify(r.hostile);
        EXPECT_FALSE(h.ok) << describe(h);
        EXPECT_EQ(h.status, r.status) << describe(h);
        EXPECT_EQ(h.error, static_cast<DWORD>(r.error)) << describe(h);
        EXPECT_EQ(listener.connections(), 0);
    }
    // The controls' signers are checked online, with the local peers: the record is live.
    if (online) {
        EXPECT_GT(record.expect_loopback_only(), 0u);
    } else {
        EXPECT_EQ(record.expect_loopback_only(), 0u);
    }
}

// A second Data element under the signed identifier, after the signed one: a reader taking "the
// element d1" may take it, while the digest covers the first.
std::string wrapped(const std::string& signed_) {
    return replaced(signed_, "<Data Id=\"d1\">payload</Data>",
                    "<Data Id=\"d1\">payload</Data><Data Id=\"d1\">forged</Data>");
}

TEST(XadesHostile, ReferenceFormsWrapped) {
    capi_test::trust_rsa_hierarchy();
    Listener listener;
    std::vector<Row> rows;
    for (const std::string uri : {"#d1", "#xpointer(id('d1'))", "#xpointer(id(&quot;d1&quot;))"}) {
        std::string signed_ = xmlsec1_sign("<Doc><Data Id='d1'>payload</Data>" +
                                           signature(reference(uri)) + "</Doc>");
        rows.push_back({"data by " + uri, signed_, wrapped(signed_), 8, NTE_BAD_SIGNATURE});
    }
    // The whole document, named by XPointer: a second element changes the digest itself.
    {
        std::string signed_ =
            xmlsec1_sign("<Doc><Data Id='d1'>payload</Data>" +
                         signature(reference("#xpointer(/)", transform(kEnveloped))) + "</Doc>");
        rows.push_back(
            {"whole document by #xpointer(/)", signed_, wrapped(signed_), 8, NTE_BAD_SIGNATURE});
    }
    // The SignedProperties of a XAdES-BES signature by each form, a forged element under their
    // identifier beside them.
    for (const std::string uri : {"#SP1", "#xpointer(id('SP1'))"}) {
        std::string signed_ = xmlsec1_sign(bes_template("signer-rsa", uri));
        rows.push_back({"signed properties by " + uri, signed_,
                        replaced(signed_, "<Data>", "<Data Id=\"SP1\">"), 8, NTE_BAD_SIGNATURE});
    }
    // An XPointer expression other than the two forms: what it selects cannot be told apart from a
    // forged copy, and it is not taken (the control is the same element by id()).
    {
        std::string control = xmlsec1_sign("<Doc><Data Id='d1'>payload</Data>" +
                                           signature(reference("#xpointer(id('d1'))")) + "</Doc>");
        std::string other = xmlsec1_sign("<Doc><Data Id='d1'>payload</Data>" +
                                         signature(reference("#xpointer(/Doc/Data)")) + "</Doc>");
        rows.push_back({"another XPointer expression", control, other, 8, NTE_BAD_SIGNATURE});
    }
    // The same signature pointing outside the document: to the listener, and to an address of
    // another machine (TEST-NET-1, RFC 5737), which the network record would show.
    {
        std::string signed_ = xmlsec1_sign("<Doc><Data Id='d1'>payload</Data>" +
                                           signature(reference("#d1")) + "</Doc>");
        rows.push_back({"reference to a URL", signed_,
                        replaced(signed_, "URI=\"#d1\"", "URI=\"" + listener.url("d1") + "\""), 8,
                        static_cast<HRESULT>(0x800705BA)});
        rows.push_back({"reference to another machine", signed_,
                        replaced(signed_, "URI=\"#d1\"", "URI=\"http://192.0.2.1/d1\""), 8,
                        static_cast<HRESULT>(0x800705BA)});
    }
    check_rows(rows, listener);
}

// A reference to the whole document whose XPath or XPath Filter 2.0 transform picks the signed
// element out by its identifier (id(), a computed id(), an Id test, a step from here()): a forged
// element carrying that identifier, in whichever identifier attribute, fails the signature as the
// reference forms do, while the same signature without it verifies. The digest alone would not:
// each expression still selects the signed element.
TEST(XadesHostile, TransformsSelectingByIdentifierWrapped) {
    capi_test::trust_rsa_hierarchy();
    Listener listener;
    const char kXPath[] = "http://www.w3.org/TR/1999/REC-xpath-19991116";
    const char kFilter2[] = "http://www.w3.org/2002/06/xmldsig-filter2";
    auto xpath = [&](const std::string& selected) {
        return transform(kXPath, std::string("<XPath xmlns:dsig='") + kDs +
                                     "'>count(ancestor-or-self::node() | " + selected +
                                     ") = count(ancestor-or-self::node())</XPath>");
    };
    auto filter2 = [&](const std::string& expression) {
        return transform(kFilter2, std::string("<XPath xmlns='") + kFilter2 +
                                       "' Filter='intersect'>" + expression + "</XPath>");
    };
    const struct {
        const char* name;
        std::string transforms;
    } selections[] = {
        {"XPath id()", xpath("id('d1')")},
        {"XPath step from here()", xpath("(here()/ancestor::dsig:Signature[1]/../*[@Id='d1'])[1]")},
        {"XPath Filter 2.0 id()", filter2("id('d1')")},
        {"XPath Filter 2.0 computed id()", filter2("id(concat('d', '1'))")},
        {"XPath Filter 2.0 first Id test", filter2("(//*[@Id='d1'])[1]")},
    };
    const char* const forgedCarriers[] = {
        "Id='d1'",
        "ID='d1'",
        "id='d1'",
        "xml:id='d1'",
        ("wsu:Id='d1' xmlns:wsu='http://docs.oasis-open.org/wss/2004/01/"
         "oasis-200401-wss-wssecurity-utility-1.0.xsd'"),
    };
    std::vector<Row> rows;
    for (const auto& selection : selections) {
        std::string signed_ =
            xmlsec1_sign("<Doc><Data Id='d1'>payload</Data>" +
                         signature(reference("", selection.transforms)) + "</Doc>");
        for (const char* carrier : forgedCarriers) {
            rows.push_back({std::string(selection.name) + ", forged " + carrier, signed_,
                            replaced(signed_, "<Data Id=\"d1\">payload</Data>",
                                     "<Data Id=\"d1\">payload</Data><Data " + std::string(carrier) +
                                         ">forged</Data>"),
                            8, NTE_BAD_SIGNATURE});
        }
    }
    // Two elements that share an identifier the signature never names: once a transform could
    // compute any name, the document is refused all the same.
    {
        std::string signed_ =
            xmlsec1_sign("<Doc><Data Id='d1'>payload</Data><Note Id='n1'/>" +
                         signature(reference("", filter2("id(concat('d', '1'))"))) + "</Doc>");
        rows.push_back(
            {"another identifier duplicated, a computed id()", signed_,
             replaced(signed_, "<Note Id=\"n1\"/>", "<Note Id=\"n1\"/><Note Id=\"n1\"/>"), 8,
             NTE_BAD_SIGNATURE});
    }
    check_rows(rows, listener);
}

// An attribute the document's DTD declares an ID names its element as Id does: a forged second
// carrier of the signed value (which libxml2 leaves unmarked, the first keeping the value) fails
// the signature through each selection by identifier.
TEST(XadesHostile, IdentifierDeclaredInTheDtdCarriedTwice) {
    capi_test::trust_rsa_hierarchy();
    Listener listener;
    const std::string dtd = "<!DOCTYPE Doc [<!ATTLIST Data ref ID #IMPLIED>]>";
    const std::string filter2 = filter2_d1();
    const struct {
        const char* name;
        std::string reference;
    } selections[] = {
        {"#d1", reference("#d1")},
        {"#xpointer(id('d1'))", reference("#xpointer(id('d1'))")},
        {"XPath Filter 2.0 id('d1')", reference("", filter2)},
    };
    std::vector<Row> rows;
    for (const auto& selection : selections) {
        std::string signed_ = xmlsec1_sign(dtd + "<Doc><Data ref='d1'>payload</Data>" +
                                           signature(selection.reference) + "</Doc>");
        rows.push_back({selection.name, signed_,
                        replaced(signed_, "<Data ref=\"d1\">payload</Data>",
                                 "<Data ref=\"d1\">payload</Data><Data ref=\"d1\">forged</Data>"),
                        8, NTE_BAD_SIGNATURE});
    }
    check_rows(rows, listener);
}

// Values nothing in the signature resolves may repeat: two unrelated elements sharing one leave a
// signature by another name, by an id() of another literal, or over the whole document alone.
TEST(XadesHostile, IdentifiersNothingResolvesMayRepeat) {
    capi_test::trust_rsa_hierarchy();
    const char kXPath[] = "http://www.w3.org/TR/1999/REC-xpath-19991116";
    const std::string plainXPath =
        transform(kXPath, std::string("<XPath xmlns:dsig='") + kDs +
                              "'>not(ancestor-or-self::dsig:Signature)</XPath>");
    const std::string filter2 = filter2_d1();
    const std::string shared = "<P id='p1'/><P id='p1'/><Note Id='n1'/><Note Id='n1'/>";
    const struct {
        const char* name;
        std::string doc;
    } rows[] = {
        {"#d1",
         "<Doc><Data Id='d1'>payload</Data>" + shared + signature(reference("#d1")) + "</Doc>"},
        {"#xpointer(id('d1'))", "<Doc><Data Id='d1'>payload</Data>" + shared +
                                    signature(reference("#xpointer(id('d1'))")) + "</Doc>"},
        {"enveloped XPath",
         "<Doc><Data>payload</Data>" + shared + signature(reference("", plainXPath)) + "</Doc>"},
        {"XPath Filter 2.0 id('d1')", "<Doc><Data Id='d1'>payload</Data>" + shared +
                                          signature(reference("", filter2)) + "</Doc>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string signed_ = xmlsec1_sign(row.doc);
        ASSERT_FALSE(signed_.empty());
        Outcome o = verify(signed_);
        EXPECT_TRUE(o.ok) << describe(o);
        EXPECT_EQ(o.status, 0u) << describe(o);
        // Changed content still fails: the repetition opened nothing.
        Outcome c = verify(replaced(signed_, ">payload<", ">payloaX<"));
        EXPECT_FALSE(c.ok) << describe(c);
        EXPECT_EQ(c.status, 8u) << describe(c);
    }
}

// Signed Manifests (named by SignedInfo, through their Object, or by another signed Manifest) whose
// References name the Data element outside the Signature: xmlsec1 verifies each control with every
// Manifest Reference good, and so does the library. Changed content under a Manifest Reference
// fails at the signature as under a Reference of SignedInfo (the Manifest's digest values are
// signed, so it is signed content changed), where xmlsec1 reports the Reference and passes the
// signature; a second carrier of the name the Manifest resolves fails as for SignedInfo.
TEST(XadesHostile, SignedManifestReferences) {
    capi_test::trust_rsa_hierarchy();
    Listener listener;
    const std::string manifestType = std::string(kDs) + "Manifest";
    auto manifest = [](const std::string& id, const std::string& references) {
        return "<Manifest" + (id.empty() ? "" : " Id='" + id + "'") + ">" + references +
               "</Manifest>";
    };
    const std::string filter2 = filter2_d1();
    const struct {
        const char* name;
        std::string signedInfo;
        std::string objects;
        int manifestReferences;
    } shapes[] = {
        {"Manifest by its Id, #d1", reference("#m1", "", manifestType),
         "<Object>" + manifest("m1", reference("#d1")) + "</Object>", 1},
        {"Manifest through its Object, #xpointer(id('d1'))", reference("#o1"),
         "<Object Id='o1'>" + manifest("", reference("#xpointer(id('d1'))")) + "</Object>", 1},
        {"Manifest named by a signed Manifest, #d1", reference("#m1", "", manifestType),
         "<Object>" + manifest("m2", reference("#d1")) + "</Object><Object>" +
             manifest("m1", reference("#m2", "", manifestType)) + "</Object>",
         2},
        {"Manifest whose XPath Filter 2.0 takes id('d1')", reference("#m1", "", manifestType),
         "<Object>" + manifest("m1", reference("", filter2)) + "</Object>", 1},
    };
    std::vector<Row> rows;
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string signed_ =
            xmlsec1_sign("<Doc><Data Id='d1'>payload</Data>" +
                         signature(shape.signedInfo, shape.objects) + "</Doc>");
        ASSERT_FALSE(signed_.empty());
        // The independent verifier's view: every Reference good, those of the Manifests too.
        prov_test::write_file(path("hostile-manifest.xml"), Bytes(signed_.begin(), signed_.end()));
        EXPECT_EQ(run("xmlsec1 --verify --trusted-pem " + trv_test::pki_file("root-rsa.pem") +
                      " --untrusted-pem " + trv_test::pki_file("inter-rsa.pem") +
                      " --id-attr:Id Data " + path("hostile-manifest.xml")),
                  0);
        const std::string all = std::to_string(shape.manifestReferences);
        EXPECT_NE(
            read_text(path("cmd.log")).find("Manifests References (ok/all): " + all + "/" + all),
            std::string::npos)
            << read_text(path("cmd.log"));
        rows.push_back({std::string(shape.name) + ", content changed", signed_,
                        replaced(signed_, ">payload<", ">payloaX<"), 8, NTE_BAD_SIGNATURE});
        rows.push_back({std::string(shape.name) + ", Data carried twice", signed_, wrapped(signed_),
                        8, NTE_BAD_SIGNATURE});
    }
    check_rows(rows, listener);
}

// The signer's certificate is looked for in the signature's own KeyInfo only: a signature whose
// KeyInfo stands after it (beside it, or in the content that follows) names no signer and fails
// as a signature without a certificate does, although the certificate there would verify it.
TEST(XadesHostile, KeyInfoSearchStaysInItsSignature) {
    capi_test::trust_rsa_hierarchy();
    Listener listener;
    const std::string control =
        xmlsec1_sign("<Doc><Data Id='d1'>payload</Data>" + signature(reference("#d1")) + "</Doc>");
    ASSERT_FALSE(control.empty());
    const size_t b = control.find("<KeyInfo>");
    const size_t e = control.find("</KeyInfo>") + strlen("</KeyInfo>");
    ASSERT_TRUE(b != std::string::npos && e > b);
    const std::string keyInfo =
        "<KeyInfo xmlns='" + std::string(kDs) + "'>" + control.substr(b + 9, e - b - 9);
    const std::string without = control.substr(0, b) + control.substr(e);
    std::vector<Row> rows = {
        {"KeyInfo beside the Signature", control,
         replaced(without, "</Signature>", "</Signature>" + keyInfo), 2,
         static_cast<HRESULT>(0x800705BA)},
        {"KeyInfo in the content after the Signature", control,
         replaced(without, "</Signature>", "</Signature><Next>" + keyInfo + "</Next>"), 2,
         static_cast<HRESULT>(0x800705BA)},
    };
    check_rows(rows, listener);
}

// Style sheets in a Reference's transforms are never run; the same reference with a permitted
// transform verifies.
TEST(XadesHostile, StyleSheetInReferenceTransforms) {
    capi_test::trust_rsa_hierarchy();
    Listener listener;
    const std::string sheet =
        "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
        "<xsl:output method='text'/><xsl:template match='/'><xsl:value-of select='.'/>"
        "</xsl:template></xsl:stylesheet>";
    auto doc = [](const std::string& transforms) {
        return xmlsec1_sign("<Doc><Data Id='d1'>payload</Data>" +
                            signature(reference("#d1", transforms)) + "</Doc>");
    };
    std::vector<Row> rows = {
        {"XSLT after the canonicalisation", doc(transform(kExcC14n)),
         doc(transform(kExcC14n) + transform(kXslt, sheet)), 8, static_cast<HRESULT>(0x800705BA)},
    };
    check_rows(rows, listener);
}

TEST(XadesHostile, OneSignedPropertiesOnly) {
    capi_test::trust_rsa_hierarchy();
    Listener listener;
    const std::string forgedSigned =
        "<xades:SignedProperties Id='SP2'><xades:SignedSignatureProperties><xades:SigningTime>"
        "2030-01-01T00:00:00Z</xades:SigningTime></xades:SignedSignatureProperties>"
        "</xades:SignedProperties>";
    std::string control = xmlsec1_sign(bes_template("signer-rsa"));
    std::vector<Row> rows = {
        {"a second SignedProperties", control,
         replaced(control, "</xades:SignedProperties>", "</xades:SignedProperties>" + forgedSigned),
         12, E_INVALIDARG},
        {"a second SignedSignatureProperties", control,
         replaced(control, "</xades:SignedSignatureProperties>",
                  "</xades:SignedSignatureProperties><xades:SignedSignatureProperties/>"),
         8, NTE_BAD_SIGNATURE},
        {"a second UnsignedProperties", control,
         replaced(control, "</xades:SignedProperties>",
                  "</xades:SignedProperties><xades:UnsignedProperties/>"
                  "<xades:UnsignedProperties/>"),
         12, E_INVALIDARG},
    };
    check_rows(rows, listener);
    Outcome c = verify(control);
    EXPECT_EQ(c.type, (DWORD)XADES_BES);
}

// SigningTime is optional: a XAdES-BES without it is still XAdES, and its SigningCertificateV2 must
// name the certificate whose key signed, as with a SigningTime. Signed by signer-rsa's key, the
// properties naming another certificate fail at the signed-property check either way.
TEST(XadesHostile, SigningCertificateNamingAnotherSigner) {
    capi_test::trust_rsa_hierarchy();
    Listener listener;
    std::vector<Row> rows;
    for (const std::string& signingTime : {now_text(), std::string()}) {
        const std::string with = signingTime.empty() ? "without SigningTime" : "with SigningTime";
        rows.push_back({"XAdES-BES " + with,
                        xmlsec1_sign(bes_template("signer-rsa", "#SP1", signingTime)),
                        xmlsec1_sign(bes_template("signer-gost2012-256", "#SP1", signingTime)), 12,
                        E_INVALIDARG});
    }
    check_rows(rows, listener);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(verify(r.control).type, (DWORD)XADES_BES);
        EXPECT_EQ(verify(r.hostile).type, (DWORD)XADES_BES);
    }
}

// The Signature's Id and the properties' Target are outside what is signed: an edit of either
// leaves signed properties that name another certificate, which must still fail the signature
// rather than let it pass as a plain XML-Signature.
TEST(XadesHostile, UnsignedEditsKeepTheSignatureXades) {
    capi_test::trust_rsa_hierarchy();
    Listener listener;
    const std::string control = xmlsec1_sign(bes_template("signer-rsa"));
    const std::string naming = xmlsec1_sign(bes_template("signer-gost2012-256"));
    std::vector<Row> rows = {
        {"Id removed", control, replaced(naming, " Id=\"S1\"", ""), 12, E_INVALIDARG},
        {"Id changed", control, replaced(naming, " Id=\"S1\"", " Id=\"S2\""), 12, E_INVALIDARG},
        {"Target changed", control, replaced(naming, "Target=\"#S1\"", "Target=\"#S9\""), 12,
         E_INVALIDARG},
        {"Target removed", control, replaced(naming, " Target=\"#S1\"", ""), 12, E_INVALIDARG},
    };
    check_rows(rows, listener);
}

// How a decoy takes the signature's claim from the signed properties: their Target or the
// Signature's Id edited, or nothing edited (the decoy beside properties that still claim it).
enum class Claim { kTargetEdited, kIdEdited, kUnedited };

// The signed document with an unsigned decoy: a second Object, before or after the one holding the
// signed QualifyingProperties, whose QualifyingProperties target the signature and hold
// SignedProperties that are empty or carry a SigningTime only. Edited with libxml2, as a forger
// would, outside what SignedInfo digests.
std::string with_decoy(const std::string& signed_, Claim claim, bool before, bool empty) {
    xmlDocPtr doc = xmlReadMemory(signed_.data(), static_cast<int>(signed_.size()), nullptr,
                                  nullptr, XML_PARSE_NONET);
    EXPECT_NE(doc, nullptr);
    if (doc == nullptr) {
        return "";
    }
    xmlNodePtr sig = xmlSecFindChild(xmlDocGetRootElement(doc), BAD_CAST "Signature", BAD_CAST kDs);
    xmlNodePtr object = nullptr;
    xmlNodePtr qp = nullptr;
    for (xmlNodePtr o = sig != nullptr ? sig->children : nullptr; o != nullptr && qp == nullptr;
         o = o->next) {
        qp = xmlSecFindChild(o, BAD_CAST "QualifyingProperties", BAD_CAST kXades);
        object = o;
    }
    std::string target = "#S1";
    if (claim == Claim::kTargetEdited && qp != nullptr) {
        xmlSetProp(qp, BAD_CAST "Target", BAD_CAST "#S9");
    } else if (claim == Claim::kIdEdited && sig != nullptr) {
        xmlSetProp(sig, BAD_CAST "Id", BAD_CAST "S2");
        target = "#S2";
    }
    // Without the signed QualifyingProperties (a plain XML-Signature) the decoy goes last.
    if (qp == nullptr && sig != nullptr) {
        object = xmlGetLastChild(sig);
        before = false;
    }
    std::string text;
    if (object != nullptr) {
        xmlNodePtr decoy = xmlNewNode(xmlSearchNsByHref(doc, sig, BAD_CAST kDs), BAD_CAST "Object");
        xmlNodePtr props = xmlNewChild(decoy, nullptr, BAD_CAST "QualifyingProperties", nullptr);
        xmlNsPtr ns = xmlNewNs(props, BAD_CAST kXades, BAD_CAST "xades");
        xmlSetNs(props, ns);
        xmlSetProp(props, BAD_CAST "Target", BAD_CAST target.c_str());
        xmlNodePtr signedProps = xmlNewChild(props, ns, BAD_CAST "SignedProperties", nullptr);
        if (!empty) {
            xmlNewChild(xmlNewChild(signedProps, ns, BAD_CAST "SignedSignatureProperties", nullptr),
                        ns, BAD_CAST "SigningTime", BAD_CAST now_text().c_str());
        }
        if (before) {
            xmlAddPrevSibling(object, decoy);
        } else {
            xmlAddNextSibling(object, decoy);
        }
        xmlChar* out = nullptr;
        int size = 0;
        xmlDocDumpMemory(doc, &out, &size);
        text.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(size));
        xmlFree(out);
    }
    EXPECT_FALSE(text.empty());
    xmlFreeDoc(doc);
    return text;
}

// Unsigned decoys do not turn a XAdES-BES into a plain XML-Signature. Signed by the library from a
// template with signer-rsa's key, its SigningCertificateV2 naming signer-gost2012-256 and its
// SignedProperties digested through a Reference typed as such or by their identifier alone: with
// their claim on the signature taken away and a decoy's SignedProperties naming no certificate,
// every such signature is refused at the requirements stage, as the undisguised one is. A genuine
// signature, a plain one and a plain one with the decoy beside it still verify in their forms.
TEST(XadesHostile, UnsignedDecoyPropertiesKeepTheSignatureXades) {
    capi_test::trust_rsa_hierarchy();
    const capi_test::KeyCase& rsa = capi_test::kKeyCases[2];
    capi_test::import_key(rsa);
    capi_test::Cert cert = capi_test::cert(rsa.cert);
    capi_test::link_key(cert.get(), rsa);
    auto sign = [&](const std::string& references, const std::string& objects) {
        xades_test::Outcome o = xades_test::sign_template(
            cert.get(),
            "<Doc><Data>payload</Data>" +
                signature(reference("", transform(kEnveloped)) + references, objects, "S1") +
                "</Doc>");
        EXPECT_TRUE(o.ok) << std::hex << o.error;
        return o.text;
    };
    auto bes = [&](const char* named, bool typed) {
        return sign(reference("#SP1", transform(kExcC14n), typed ? kSignedPropertiesFormat : ""),
                    qualifying_properties(named, now_text()));
    };
    const std::string plain = sign("", "");
    const struct {
        const char* name;
        std::string doc;
        DWORD type;
    } controls[] = {
        {"genuine XAdES-BES", bes("signer-rsa", true), XADES_BES},
        {"plain XML-Signature", plain, XADES_XMLDSIG},
        {"plain XML-Signature, decoy beside it", with_decoy(plain, Claim::kUnedited, false, false),
         XADES_XMLDSIG},
    };
    for (const auto& c : controls) {
        SCOPED_TRACE(c.name);
        Outcome o = verify(c.doc);
        EXPECT_TRUE(o.ok) << describe(o);
        EXPECT_EQ(o.status, 0u) << describe(o);
        EXPECT_EQ(o.type, c.type) << describe(o);
    }
    for (bool typed : {true, false}) {
        const std::string naming = bes("signer-gost2012-256", typed);
        for (Claim claim : {Claim::kTargetEdited, Claim::kIdEdited}) {
            for (bool before : {true, false}) {
                for (bool empty : {true, false}) {
                    SCOPED_TRACE(std::string(typed ? "typed" : "untyped") + " Reference, " +
                                 (claim == Claim::kIdEdited ? "Id" : "Target") + " edited, decoy " +
                                 (before ? "before" : "after") + ", " +
                                 (empty ? "empty" : "SigningTime only"));
                    Outcome o = verify(with_decoy(naming, claim, before, empty));
                    EXPECT_FALSE(o.ok) << describe(o);
                    EXPECT_EQ(o.status, 12u) << describe(o);
                    EXPECT_EQ(o.error, static_cast<DWORD>(E_INVALIDARG)) << describe(o);
                }
            }
        }
        // Undisguised, the same signature fails there too.
        Outcome o = verify(naming);
        EXPECT_FALSE(o.ok) << describe(o);
        EXPECT_EQ(o.status, 12u) << describe(o);
        EXPECT_EQ(o.error, static_cast<DWORD>(E_INVALIDARG)) << describe(o);
    }
}

// The attacker's X Long Type 1: xmlsec1 signs with signer-rsa's key SignedProperties naming
// `named`, and the library's own writer adds the time-stamps and `named`'s references and values
// (its chain validated with the local services), the named certificate also put among the values.
// Named signer-rsa itself it is a genuine signature.
std::string x_long_signed_by_rsa_naming(const char* named, const char* tsa) {
    std::string signed_ =
        xmlsec1_sign("<Doc><Data>payload</Data>" +
                     signature(reference("", transform(kEnveloped)) +
                                   reference("#SP1", transform(kExcC14n), kSignedPropertiesFormat),
                               qualifying_properties(named, now_text()), "S1") +
                     "</Doc>");
    if (signed_.empty()) {
        return "";
    }
    CXMLDocPtrEx doc;
    EXPECT_EQ(doc.Import(ATL::CStringA(signed_.c_str())), S_OK);
    xmlNodePtr sig = nullptr;
    for (xmlNodePtr n = xmlDocGetRootElement(doc.GetHandle())->children; n != nullptr;
         n = n->next) {
        if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST "Signature")) {
            sig = n;
        }
    }
    EXPECT_NE(sig, nullptr);
    xmlNodePtr qp = nullptr;
    for (xmlNodePtr o = sig->children; o != nullptr && qp == nullptr; o = o->next) {
        if (o->type == XML_ELEMENT_NODE && xmlStrEqual(o->name, BAD_CAST "Object")) {
            for (xmlNodePtr q = o->children; q != nullptr; q = q->next) {
                if (q->type == XML_ELEMENT_NODE &&
                    xmlStrEqual(q->name, BAD_CAST "QualifyingProperties")) {
                    qp = q;
                }
            }
        }
    }
    EXPECT_NE(qp, nullptr);

    capi_test::Cert namedCert = capi_test::cert(named);
    ATL2::CCertContext signer;
    signer.AttachCopy(namedCert.get());
    Trovane::ASN1::COtherCertID id = Trovane::ASN1::OtherCertIDFromCertificate(
        Trovane::CBlob(namedCert->pbCertEncoded, namedCert->cbCertEncoded),
        Trovane::ASN1::CAlgorithmIdentifierEx(kSha256Oid), true);
    ATL2::CCertStore evidenceStore;
    EXPECT_EQ(evidenceStore.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    std::list<Trovane::PKI::OCSP::Client::CResponse> responses;
    CInitialEvidence evidence(kSha256Oid, evidenceStore, responses);
    std::string u = trv_test::peer_url(tsa);
    std::wstring url(u.begin(), u.end());
    CADES_SERVICE_CONNECTION_PARA tspService{};
    tspService.dwSize = 24;
    tspService.wszUri = url.c_str();
    _XADES_SIGN_SERVICE_PARA_INT service;
    service.pOcspResponses = &responses;
    service.pEvidenceStore = &evidenceStore;
    service.pEvidence = &evidence;
    service.digestOid = kSha256Oid;
    service.pTspServicePara = &tspService;
    _XADES_SIGN_PARA_INT para;
    para.dwXadesType = XADES_X_LONG_TYPE_1;
    para.pSignerCert = &signer;
    para.pSigningCertId = &id;
    para.digestOid = kSha256Oid;
    para.pServicePara = &service;
    HRESULT hr = E_FAIL;
    try {
        hr = AddUnsignedAttributes(doc, sig, &para, qp);
    } catch (const ATL::CAtlException& e) {
        hr = e.m_hr;
    }
    EXPECT_EQ(hr, S_OK) << std::hex << hr;
    // The values are covered by no time-stamp: the named certificate is put among them too, so
    // that the evidence finds it whoever signed.
    std::string text = xades_test::text_of(doc);
    size_t values = text.find("CertificateValues>");
    size_t open = values == std::string::npos ? values : text.rfind('<', values);
    EXPECT_NE(open, std::string::npos);
    if (open != std::string::npos) {
        std::string prefix = text.substr(open + 1, values - open - 1);
        text.insert(values + strlen("CertificateValues>"),
                    "<" + prefix + "EncapsulatedX509Certificate>" +
                        b64(Bytes(namedCert->pbCertEncoded,
                                  namedCert->pbCertEncoded + namedCert->cbCertEncoded)) +
                        "</" + prefix + "EncapsulatedX509Certificate>");
    }
    return text;
}

// The attacker's key in KeyInfo, the victim's certificate and evidence in the values: the
// signature is refused at the signed-property check, while the same construction naming the key's
// own certificate verifies as X Long Type 1.
TEST(XadesHostile, XLongType1SignerSubstituted) {
    capi_test::trust_rsa_hierarchy();
    capi_test::add_to_store(L"Root", "root-gost");
    capi_test::add_to_store(L"CA", "inter-gost");
    Listener listener;
    std::vector<Row> rows = {
        {"X Long Type 1 naming another signer",
         x_long_signed_by_rsa_naming("signer-rsa", "tsa-rsa"),
         x_long_signed_by_rsa_naming("signer-gost2012-256", "tsa-rsa"), 12, E_INVALIDARG},
    };
    // An X Long Type 1 carries every status its chain needs (the intermediate's in the root's own
    // OCSP answer): it is verified from them alone.
    check_rows(rows, listener, false);
    EXPECT_EQ(verify(rows[0].control).type, (DWORD)XADES_X_LONG_TYPE_1);
    EXPECT_EQ(verify(rows[0].hostile).type, (DWORD)XADES_X_LONG_TYPE_1);
}

// ---- decryption
// -----------------------------------------------------------------------------------

struct Decrypted {
    BOOL ok = FALSE;
    DWORD error = 0;
    std::string text;
};

Decrypted decrypt(const std::string& doc) {
    CRYPT_DECRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    PCRYPT_DATA_BLOB out = nullptr;
    Decrypted d;
    CSP_SetLastError(0);
    d.ok = CryptDecryptXml(&para, reinterpret_cast<const BYTE*>(doc.data()),
                           static_cast<DWORD>(doc.size()), &out);
    d.error = CSP_GetLastError();
    if (out != nullptr) {
        d.text.assign(reinterpret_cast<const char*>(out->pbData), out->cbData);
        XadesFreeBlob(out);
    }
    return d;
}

// The encrypted document with its cipher text moved into an element Stash beside EncryptedData,
// and the EncryptedData reading it through a same-document CipherReference with the transforms.
std::string cipher_by_reference(const std::string& encrypted, const std::string& transforms) {
    size_t value = encrypted.rfind("<CipherValue>");
    size_t valueEnd = encrypted.rfind("</CipherValue>");
    size_t data = encrypted.rfind("<CipherData>");
    size_t dataEnd = encrypted.rfind("</CipherData>") + strlen("</CipherData>");
    size_t root = encrypted.find("<EncryptedData");
    EXPECT_TRUE(value != std::string::npos && valueEnd != std::string::npos &&
                root != std::string::npos && data < value);
    std::string cipher = encrypted.substr(value + 13, valueEnd - value - 13);
    std::string body = encrypted.substr(root, data - root) +
                       "<CipherData><CipherReference URI=\"\"><Transforms>" + transforms +
                       "</Transforms></CipherReference></CipherData>" + encrypted.substr(dataEnd);
    return "<Doc>" + body + "<Stash>" + cipher + "</Stash></Doc>";
}

// A style sheet in a CipherReference's transforms never runs: with it the document does not
// open, while the same document selecting the cipher text with an XPath filter does.
TEST(XadesHostile, StyleSheetInCipherReference) {
    Listener listener;
    NetworkRecord record;
    std::string encrypted =
        xades_test::encrypt_for_recipient("<Secret>GOST protected text</Secret>");
    ASSERT_FALSE(encrypted.empty());
    const std::string base64 = std::string("<ds:Transform xmlns:ds='") + kDs +
                               "' Algorithm='http://www.w3.org/2000/09/xmldsig#base64'/>";
    const std::string xpath = std::string("<ds:Transform xmlns:ds='") + kDs +
                              "' Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'>"
                              "<ds:XPath>self::text()[parent::Stash]</ds:XPath></ds:Transform>";
    auto sheet = [&](const std::string& extra) {
        return std::string("<ds:Transform xmlns:ds='") + kDs + "' Algorithm='" + kXslt +
               "'><xsl:stylesheet version='1.0' "
               "xmlns:xsl='http://www.w3.org/1999/XSL/Transform'><xsl:output method='text'/>"
               "<xsl:template match='/'>" +
               extra +
               "<xsl:value-of select='//Stash'/></xsl:template></xsl:stylesheet></ds:Transform>";
    };
    Decrypted control = decrypt(cipher_by_reference(encrypted, xpath + base64));
    EXPECT_TRUE(control.ok) << std::hex << control.error;
    EXPECT_NE(control.text.find("<Secret>GOST protected text</Secret>"), std::string::npos)
        << control.text;
    const std::string hostile[] = {
        cipher_by_reference(encrypted, sheet("") + base64),
        cipher_by_reference(
            encrypted,
            sheet("<xsl:value-of select=\"document('" + listener.url("x.xml") + "')\"/>") + base64),
    };
    for (const std::string& doc : hostile) {
        Decrypted d = decrypt(doc);
        EXPECT_FALSE(d.ok) << doc;
        EXPECT_EQ(d.error, 0x800705BAu);
        EXPECT_TRUE(d.text.empty());
        EXPECT_EQ(listener.connections(), 0);
    }
    // Decryption needs no network at all.
    EXPECT_EQ(record.expect_loopback_only(), 0u);
}

// ---- keys that the document brings --------------------------------------------------------------

Bytes aes_cbc(const Bytes& key, const Bytes& iv, const std::string& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(iv);
    out.resize(iv.size() + plain.size() + 16);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data() + iv.size(), &n,
                                reinterpret_cast<const unsigned char*>(plain.data()),
                                static_cast<int>(plain.size())),
              1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + iv.size() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(iv.size() + n + m);
    return out;
}

// RFC 3394 key wrap.
Bytes aes_wrap(const Bytes& kek, const Bytes& key) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    Bytes out(key.size() + 8);
    int n = 0, m = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_wrap(), nullptr, kek.data(), nullptr), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, key.data(), static_cast<int>(key.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 1);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(n + m);
    return out;
}

// Gives the context a named AES key, as a host would through its keys manager.
void add_named_aes_key(CEncXmlCtx& ctx, const char* name, const Bytes& bytes) {
    xmlSecKeyPtr key = xmlSecKeyCreate();
    xmlSecKeyInfoCtxPtr info = xmlSecKeyInfoCtxCreate(nullptr);
    ASSERT_NE(key, nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(xmlSecKeyDataBinRead(xmlSecMSCryptoKeyDataAesGetKlass(), key, bytes.data(),
                                   static_cast<xmlSecSize>(bytes.size()), info),
              0);
    EXPECT_EQ(xmlSecKeySetName(key, BAD_CAST name), 0);
    CXMLSecKeyPtrEx wrapper;
    wrapper.AttachWeak(key);
    EXPECT_EQ(ctx.AddRecipientKey(wrapper), S_OK);
    xmlSecKeyInfoCtxDestroy(info);
    xmlSecKeyDestroy(key);
}

// Decryption as the exported function does it, the context also holding one named AES key of the
// host's.
HRESULT decrypt_with_host_key(const std::string& text, const char* name, const Bytes& key,
                              std::string& out) {
    CEncXmlDoc doc;
    HRESULT hr = doc.Import(ATL::CStringA(text.c_str()));
    CEncXmlCtx ctx;
    if (SUCCEEDED(hr))
        hr = ctx.Create();
    if (SUCCEEDED(hr))
        hr = ctx.AddKeysStores(0, nullptr);
    add_named_aes_key(ctx, name, key);
    if (SUCCEEDED(hr))
        hr = ctx.Decrypt(doc);
    if (SUCCEEDED(hr))
        out = xades_test::text_of(doc);
    return hr;
}

// The content key must come from the host: the document that names the host's content key opens;
// with the host holding only a key-encryption key, neither the content key carried in the
// document as a key value nor the content key wrapped for the host's key by a transport other than
// the GOST ones opens it.
TEST(XadesHostile, KeysTheDocumentBrings) {
    NetworkRecord record;
    const Bytes contentKey(16, 0x5A), kek(32, 0xC3), iv(16, 0x11);
    const std::string cipher = b64(aes_cbc(contentKey, iv, "<Secret>AES text</Secret>"));
    auto document = [&](const std::string& keyInfo) {
        return std::string(
                   "<Doc><EncryptedData xmlns='http://www.w3.org/2001/04/xmlenc#' "
                   "Type='http://www.w3.org/2001/04/xmlenc#Element'><EncryptionMethod "
                   "Algorithm='http://www.w3.org/2001/04/xmlenc#aes128-cbc'/>"
                   "<KeyInfo xmlns='") +
               kDs + "'>" + keyInfo + "</KeyInfo><CipherData><CipherValue>" + cipher +
               "</CipherValue></CipherData></EncryptedData></Doc>";
    };
    std::string plain;
    ASSERT_EQ(decrypt_with_host_key(document("<KeyName>content-key</KeyName>"), "content-key",
                                    contentKey, plain),
              S_OK);
    EXPECT_NE(plain.find("<Secret>AES text</Secret>"), std::string::npos) << plain;
    const std::string hostile[] = {
        document("<KeyValue><AESKeyValue xmlns='http://www.aleksey.com/xmlsec/2002'>" +
                 b64(contentKey) + "</AESKeyValue></KeyValue>"),
        document("<EncryptedKey xmlns='http://www.w3.org/2001/04/xmlenc#'><EncryptionMethod "
                 "Algorithm='http://www.w3.org/2001/04/xmlenc#kw-aes256'/><KeyInfo xmlns='" +
                 std::string(kDs) + "'><KeyName>kek</KeyName></KeyInfo><CipherData><CipherValue>" +
                 b64(aes_wrap(kek, contentKey)) + "</CipherValue></CipherData></EncryptedKey>"),
    };
    for (const std::string& doc : hostile) {
        std::string out;
        EXPECT_EQ(decrypt_with_host_key(doc, "kek", kek, out), XML_E_MISSING) << doc;
        EXPECT_EQ(out.find("AES text"), std::string::npos);
    }
    EXPECT_EQ(record.expect_loopback_only(), 0u);
}

}  // namespace

namespace {

// No signature or several where one is needed: FALSE (or 0) with a last error that says which.
TEST(XadesReading, NoneOrSeveralSignaturesSelectedSayWhy) {
    const std::string one = std::string("<Signature xmlns='") + kDs + "'/>";
    const std::string none = "<Doc/>";
    const std::string two = "<Doc>" + one + one + "</Doc>";
    auto bytes = [](const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); };
    auto size = [](const std::string& s) { return static_cast<DWORD>(s.size()); };
    struct Call {
        const char* name;
        bool (*run)(const BYTE*, DWORD);
    };
    const Call calls[] = {
        {"XadesIsTypeEncoded",
         [](const BYTE* b, DWORD n) {
             BOOL result = FALSE;
             return XadesIsTypeEncoded(nullptr, b, n, XADES_BES, &result) != FALSE;
         }},
        {"XadesGetSigningCertId",
         [](const BYTE* b, DWORD n) {
             PCRYPT_DATA_BLOB id = nullptr;
             bool ok = XadesGetSigningCertId(nullptr, b, n, &id) != FALSE;
             if (id != nullptr) {
                 XadesFreeBlob(id);
             }
             return ok;
         }},
        {"XadesGetSigningCertIdHashAlg",
         [](const BYTE* b, DWORD n) { return XadesGetSigningCertIdHashAlg(nullptr, b, n) != 0; }},
        {"XadesGetCertificateValues",
         [](const BYTE* b, DWORD n) {
             PCRYPT_SEQUENCE_OF_ANY values = nullptr;
             bool ok = XadesGetCertificateValues(nullptr, b, n, &values) != FALSE;
             if (values != nullptr) {
                 XadesFreeBlobArray(values);
             }
             return ok;
         }},
    };
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        CSP_SetLastError(0);
        EXPECT_FALSE(c.run(bytes(none), size(none)));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
        CSP_SetLastError(0);
        EXPECT_FALSE(c.run(bytes(two), size(two)));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)E_INVALIDARG);
    }
    // XadesVerify with nothing selected: the empty result array is the caller's, and the failure
    // says why.
    PXADES_VERIFICATION_INFO_ARRAY info = nullptr;
    CSP_SetLastError(0);
    EXPECT_FALSE(XadesVerify(nullptr, nullptr, bytes(none), size(none), &info));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->cVerificationInfo, 0u);
    EXPECT_TRUE(XadesFreeVerificationInfoArray(info));
}

}  // namespace

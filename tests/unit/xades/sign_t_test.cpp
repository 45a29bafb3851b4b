// XAdES-T from the local time-stamping authorities: the unsigned properties of the form, and the
// token checked by openssl against an independent exclusive canonical form of SignatureValue
// (libxml2's own canonicaliser): imprint, signature and the authority's chain.
#include <gtest/gtest.h>
// OpenSSL's headers before the CryptoAPI ones (X509_NAME).
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <string>
#include <vector>

#include "asn1rt/asn1rt.h"
#include "capi_cert_util.h"
#include "pki_paths.h"
#include "prov_test_util.h"
#include "trovane_validation.h"
#include "trovane_xades.h"
#include "xades/xades_methods.h"
#include "xades/xml/xml_libs.h"
#include "xades_test_util.h"

namespace {

struct TsaCase {
    capi_test::KeyCase signer;
    const char* tsa;    // peer name and certificate file
    const char* chain;  // CA file of the authority's chain
    // Only tested for being empty: any text here makes the test run openssl with the test PKI's
    // openssl.cnf, whose path is put together there. Empty leaves openssl its default
    // configuration.
    const char* openssl;
};

const TsaCase kCases[] = {
    {capi_test::kKeyCases[0], "tsa-gost", "chain-gost.pem", "OPENSSL_CONF="},
    {capi_test::kKeyCases[2], "tsa-rsa", "chain-rsa.pem", ""},
};

// Decodes in two calls: the first has no buffer and only asks for the size, the second fills a
// string of that size. Undecodable text fails the test but still returns a string, so callers
// check the result for being empty.
std::string Base64Decode(const std::string& text) {
    ATL::CStringA bytes;
    DWORD size = 0;
    CryptStringToBinaryA(text.c_str(), (DWORD)text.size(), CRYPT_STRING_BASE64, nullptr, &size,
                         nullptr, nullptr);
    std::string out(size, '\0');
    EXPECT_TRUE(CryptStringToBinaryA(text.c_str(), (DWORD)text.size(), CRYPT_STRING_BASE64,
                                     reinterpret_cast<BYTE*>(&out[0]), &size, nullptr, nullptr));
    // The second call writes back the count of bytes it really produced; the string is cut to it
    // so that no padding zeros reach the token file.
    out.resize(size);
    return out;
}

// Checks that the token written to token.der carries its authority chain's evidence in its
// unsigned attributes (references and values of certificates and revocation), and whether its
// SignedData still holds certificates. conf: the environment openssl runs with.
void ExpectEvidenceInToken(const std::string& conf, bool certificatesKept) {
    // conf is glued directly in front of the command, so it must be empty or end with a space. The
    // token comes from the fixed name token.der, which the caller has to write first. A failure
    // here ends only this helper, not the calling test.
    ASSERT_EQ(prov_test::run(conf + "openssl cms -cmsout -print -inform DER -in " +
                             prov_test::path("token.der")),
              0);
    // The printed structure is taken from cmd.log, so it is read before another command runs.
    prov_test::Bytes printed = prov_test::read_file(prov_test::path("cmd.log"));
    std::string dump(printed.begin(), printed.end());
    // The parentheses belong to openssl's print format and make the match exact: "16.2.21)" cannot
    // be found inside a longer identifier such as 16.2.210.
    for (const char* oid : {"(1.2.840.113549.1.9.16.2.21)", "(1.2.840.113549.1.9.16.2.22)",
                            "(1.2.840.113549.1.9.16.2.23)", "(1.2.840.113549.1.9.16.2.24)"}) {
        EXPECT_NE(dump.find(oid), std::string::npos) << oid;
    }
    // The label is matched together with the word below it, since other optional fields can be
    // absent too. Finding the text means no certificates: with certificatesKept false it must be
    // there, with true it must not.
    EXPECT_EQ(dump.find("certificates:\n      <ABSENT>") == std::string::npos, certificatesKept)
        << dump;
}

// Returns the text of the first node that matches, or an empty string when nothing matches or the
// expression fails. The nodes handed out still belong to doc and are valid only until it is freed.
std::string Eval(xmlDocPtr doc, const char* expr, std::vector<xmlNodePtr>* nodes = nullptr) {
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathRegisterNs(ctx, BAD_CAST "ds", BAD_CAST "http://www.w3.org/2000/09/xmldsig#");
    xmlXPathRegisterNs(ctx, BAD_CAST "xa", BAD_CAST "http://uri.etsi.org/01903/v1.3.2#");
    xmlXPathObjectPtr r = xmlXPathEvalExpression(BAD_CAST expr, ctx);
    std::string text;
    if (r != nullptr && r->nodesetval != nullptr && r->nodesetval->nodeNr > 0) {
        xmlChar* c = xmlNodeGetContent(r->nodesetval->nodeTab[0]);
        text = c ? reinterpret_cast<const char*>(c) : "";
        xmlFree(c);
        // Reached only when something matched: without a match the caller's vector keeps what it
        // held, so callers pass an empty one and check its size.
        if (nodes != nullptr) {
            nodes->assign(r->nodesetval->nodeTab, r->nodesetval->nodeTab + r->nodesetval->nodeNr);
        }
    }
    // Releases the result and its node list but not the elements, which are part of the document's
    // tree.
    xmlXPathFreeObject(r);
    xmlXPathFreeContext(ctx);
    return text;
}

// libxml2's exclusive canonical form of the first SignatureValue with its subtree.
std::string ExclusiveC14nOfSignatureValue(xmlDocPtr doc) {
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    xmlXPathRegisterNs(ctx, BAD_CAST "ds", BAD_CAST "http://www.w3.org/2000/09/xmldsig#");
    // "//." brings in elements and text but neither attributes nor namespace nodes, hence the
    // other two terms. A canonical form over a node set writes only the namespace declarations
    // that are in the set, so without the last term the digest would differ.
    xmlXPathObjectPtr r = xmlXPathEvalExpression(
        BAD_CAST "(//. | //@* | //namespace::*)[ancestor-or-self::ds:SignatureValue]", ctx);
    xmlChar* out = nullptr;
    // No inclusive prefixes and no comments, to match the plain exclusive algorithm that the
    // property names. A negative length signals failure and becomes an empty string, which the
    // caller refuses.
    int n = xmlC14NDocDumpMemory(doc, r->nodesetval, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &out);
    std::string text = n > 0 ? std::string(reinterpret_cast<char*>(out), n) : "";
    xmlFree(out);
    xmlXPathFreeObject(r);
    xmlXPathFreeContext(ctx);
    return text;
}

// Both roots of the test PKI trusted in this program's home, the system's chain policies in place.
void TrustTestRoots() {
    // A failed ASSERT leaves only this helper; the calling test goes on and fails later, where a
    // chain is needed.
    ASSERT_TRUE(TrvRegisterChainPolicies());
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    ASSERT_NE(store, nullptr);
    for (const char* root : {"root-gost", "root-rsa"}) {
        // Replacing an existing entry lets several tests of one program call this in turn. The
        // store takes its own copy, so the temporary certificate may go at the end of the
        // statement.
        EXPECT_TRUE(CertAddCertificateContextToStore(store, capi_test::cert(root).get(),
                                                     CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    }
    CertCloseStore(store, 0);
}

// For each authority the document is signed, the token and the SignatureValue are taken from the
// parsed result, and openssl judges one against the other. A last run over changed data must fail,
// which shows that the success before it depended on the data.
TEST(XadesSignT, SignatureTimeStampOverTheCanonicalSignatureValue) {
    ASSERT_EQ(LoadXMLLibs(), S_OK);
    TrustTestRoots();
    for (const TsaCase& c : kCases) {
        SCOPED_TRACE(c.tsa);
        capi_test::import_key(c.signer);
        capi_test::Cert cert = capi_test::cert(c.signer.cert);
        // The signing parameters carry only the certificate, so the imported key has to be
        // reachable through it.
        capi_test::link_key(cert.get(), c.signer);
        std::string url = trv_test::peer_url(c.tsa);
        ASSERT_FALSE(url.empty());
        // Widened byte by byte, which suits a plain ASCII address. service only points into this
        // string, so it must live until XadesSign has returned.
        std::wstring wurl(url.begin(), url.end());
        CADES_SERVICE_CONNECTION_PARA service{};
        service.dwSize = sizeof service;
        service.wszUri = wurl.c_str();
        XADES_SIGN_PARA para{};
        para.dwSize = sizeof para;
        para.dwSignatureType = XML_XADES_SIGNATURE_TYPE_ENVELOPED | XADES_T;
        para.pSignerCert = cert.get();
        para.pTspConnectionPara = &service;
        // The RSA signer has its digest and signature methods named; the GOST signer leaves both
        // null and must still be signed.
        if (c.signer.provType == PROV_RSA_AES) {
            para.szDigestMethod = XadesMethods::kDigestSha256;
            para.szSignatureMethod = XadesMethods::kSignatureRsaSha256;
        }
        XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
        // A comment before the root element and names outside ASCII, so that the signer has to
        // cope with more than a bare root. The length passed counts UTF-8 bytes, not characters.
        const std::string doc = "<!-- leading --><Root><Ä>ünïcode</Ä></Root>";
        PCRYPT_DATA_BLOB out = nullptr;
        ASSERT_TRUE(XadesSign(&message, nullptr, FALSE, reinterpret_cast<const BYTE*>(doc.data()),
                              (DWORD)doc.size(), &out))
            << std::hex << CSP_GetLastError();
        // The result belongs to the library: it is copied here before XadesFreeBlob releases it.
        std::string text(reinterpret_cast<char*>(out->pbData), out->cbData);
        XadesFreeBlob(out);
        xmlDocPtr signedDoc = xmlReadMemory(text.data(), (int)text.size(), nullptr, nullptr, 0);
        ASSERT_NE(signedDoc, nullptr);

        // Exactly the signature time-stamp below the unsigned signature properties.
        std::vector<xmlNodePtr> stamps, children;
        const char* usp =
            "//ds:Signature/ds:Object/xa:QualifyingProperties/xa:UnsignedProperties/"
            "xa:UnsignedSignatureProperties";
        Eval(signedDoc, (std::string(usp) + "/*").c_str(), &children);
        ASSERT_EQ(children.size(), 1u);
        EXPECT_STREQ(reinterpret_cast<const char*>(children[0]->name), "SignatureTimeStamp");
        // The test computes exactly this form on its own side; with another algorithm named here
        // the comparison by openssl would mean nothing.
        EXPECT_EQ(Eval(signedDoc, (std::string(usp) +
                                   "/xa:SignatureTimeStamp/ds:CanonicalizationMethod/@Algorithm")
                                      .c_str()),
                  "http://www.w3.org/2001/10/xml-exc-c14n#");
        std::string token = Base64Decode(
            Eval(signedDoc,
                 (std::string(usp) + "/xa:SignatureTimeStamp/xa:EncapsulatedTimeStamp").c_str()));
        ASSERT_FALSE(token.empty());
        std::string c14n = ExclusiveC14nOfSignatureValue(signedDoc);
        ASSERT_FALSE(c14n.empty());
        // children points into this tree and must not be used from here on; token and c14n are
        // copies.
        xmlFreeDoc(signedDoc);

        // ExpectEvidenceInToken reads the token under this same name, so the file must stay as it
        // is until that call.
        prov_test::write_file(prov_test::path("token.der"),
                              prov_test::Bytes(token.begin(), token.end()));
        prov_test::write_file(prov_test::path("c14n.bin"),
                              prov_test::Bytes(c14n.begin(), c14n.end()));
        std::string conf = std::string(c.openssl).empty()
                               ? ""
                               : "OPENSSL_CONF=" + trv_test::pki_file("openssl.cnf") + " ";
        // openssl hashes the canonical form itself and compares it with the token's imprint.
        std::string verify =
            conf + "openssl ts -verify -token_in -in " + prov_test::path("token.der") + " -data " +
            prov_test::path("c14n.bin") + " -CAfile " + trv_test::pki_file(c.chain) +
            " -untrusted " + trv_test::pki_file(std::string(c.tsa) + ".pem");
        // The token has lost its own certificates, so the authority's is supplied with -untrusted;
        // without it openssl could not find the signer of the token.
        EXPECT_EQ(prov_test::run(verify), 0) << verify;
        // The authority chain's evidence travels in the token's unsigned attributes, its
        // certificates and CRLs no longer in the SignedData.
        ExpectEvidenceInToken(conf, false);
        // One added space is enough to change the digest. The file is overwritten under the same
        // name, so the unchanged command now sees the altered data.
        std::string tampered = c14n + " ";
        prov_test::write_file(prov_test::path("c14n.bin"),
                              prov_test::Bytes(tampered.begin(), tampered.end()));
        EXPECT_NE(prov_test::run(verify), 0);
    }
}

}  // namespace

namespace {

// A form that cannot be made is a failure, never a signature of a lesser form.
TEST(XadesSignT, FormsThatCannotBeMadeFail) {
    ASSERT_EQ(LoadXMLLibs(), S_OK);
    // A signer that the other tests sign with successfully, so what is missing here is the
    // time-stamp and not the key.
    capi_test::KeyCase k = capi_test::kKeyCases[0];
    capi_test::import_key(k);
    capi_test::Cert cert = capi_test::cert(k.cert);
    capi_test::link_key(cert.get(), k);
    // Nothing listens on this local port, so the request fails without any outside network.
    std::wstring refused = L"http://127.0.0.1:1/tsa";
    CADES_SERVICE_CONNECTION_PARA service{};
    service.dwSize = sizeof service;
    service.wszUri = refused.c_str();
    // A null service stands for a caller who names no authority at all; the other rows name one
    // that cannot be reached.
    struct Row {
        DWORD type;
        PCADES_SERVICE_CONNECTION_PARA service;
    };
    for (const Row& r : {Row{XADES_T, nullptr}, Row{XADES_T, &service},
                         Row{XADES_X_LONG_TYPE_1, nullptr}, Row{XADES_DEFAULT, &service}}) {
        XADES_SIGN_PARA para{};
        para.dwSize = sizeof para;
        para.dwSignatureType = r.type;
        para.pSignerCert = cert.get();
        para.pTspConnectionPara = r.service;
        XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
        const char doc[] = "<Root/>";
        PCRYPT_DATA_BLOB out = nullptr;
        // Reset before each call, as the check below asks only for some error and a leftover one
        // would satisfy it.
        CSP_SetLastError(0);
        EXPECT_FALSE(XadesSign(&message, nullptr, FALSE, reinterpret_cast<const BYTE*>(doc),
                               sizeof doc - 1, &out))
            << std::hex << r.type;
        EXPECT_NE(CSP_GetLastError(), 0u);
        // No blob may appear beside the failure: a caller could take it for a signature of the
        // form asked for.
        EXPECT_EQ(out, nullptr);
    }
}

}  // namespace

namespace {

TEST(XadesSignXLong, ReferencesValuesAndTheirTimeStamp) {
    ASSERT_EQ(LoadXMLLibs(), S_OK);
    TrustTestRoots();
    // The three type words must give the same set of unsigned properties: the default form is held
    // to the list of the long form, and the last adds the OCSP policy flag and an enveloping
    // layout.
    for (DWORD typeWord : {(DWORD)XADES_X_LONG_TYPE_1, (DWORD)XADES_DEFAULT,
                           (DWORD)(XADES_X_LONG_TYPE_1 | XADES_USE_OCSP_AUTHORIZED_POLICY |
                                   XML_XADES_SIGNATURE_TYPE_ENVELOPING)}) {
        SCOPED_TRACE(typeWord);
        const TsaCase& c = kCases[0];
        capi_test::import_key(c.signer);
        capi_test::Cert cert = capi_test::cert(c.signer.cert);
        capi_test::link_key(cert.get(), c.signer);
        std::string url = trv_test::peer_url(c.tsa);
        std::wstring wurl(url.begin(), url.end());
        CADES_SERVICE_CONNECTION_PARA service{};
        service.dwSize = sizeof service;
        service.wszUri = wurl.c_str();
        XADES_SIGN_PARA para{};
        para.dwSize = sizeof para;
        para.dwSignatureType = typeWord;
        para.pSignerCert = cert.get();
        para.pTspConnectionPara = &service;
        // The signer's intermediate comes with the call.
        capi_test::Store extra = capi_test::memory_store();
        // TrustTestRoots installs the roots alone, so this store supplies the link between the
        // signer and root-gost. para borrows the handle, and the store therefore has to outlive
        // the signing call.
        ASSERT_TRUE(CertAddCertificateContextToStore(
            extra.get(), capi_test::cert("inter-gost").get(), CERT_STORE_ADD_ALWAYS, nullptr));
        para.hAdditionalStore = extra.get();
        XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
        const std::string doc = "<Root xmlns=\"urn:example\"><A>O=A&amp;B</A></Root>";
        PCRYPT_DATA_BLOB out = nullptr;
        ASSERT_TRUE(XadesSign(&message, nullptr, FALSE, reinterpret_cast<const BYTE*>(doc.data()),
                              (DWORD)doc.size(), &out))
            << std::hex << CSP_GetLastError();
        std::string text(reinterpret_cast<char*>(out->pbData), out->cbData);
        XadesFreeBlob(out);
        xmlDocPtr signedDoc = xmlReadMemory(text.data(), (int)text.size(), nullptr, nullptr, 0);
        ASSERT_NE(signedDoc, nullptr);
        // The leading "//" finds the signature at whatever depth the layout puts it, inside the
        // document or around it.
        const std::string usp =
            "//ds:Signature/ds:Object/xa:QualifyingProperties/"
            "xa:UnsignedProperties/xa:UnsignedSignatureProperties";
        std::vector<xmlNodePtr> children;
        Eval(signedDoc, (usp + "/*").c_str(), &children);
        std::vector<std::string> names;
        for (xmlNodePtr n : children) {
            names.push_back(reinterpret_cast<const char*>(n->name));
        }
        const std::vector<std::string> expected = {
            "SignatureTimeStamp", "CompleteCertificateRefsV2", "CompleteRevocationRefs",
            "CertificateValues",  "RevocationValues",          "SigAndRefsTimeStampV2"};
        // Comparing the whole lists fixes the order as well as the names, so a missing, extra or
        // misplaced property fails.
        EXPECT_EQ(names, expected);
        // The references name the CA certificates (the signer's own is left out) and the evidence.
        std::vector<xmlNodePtr> certRefs, certValues, revRefs;
        Eval(signedDoc, (usp + "/xa:CompleteCertificateRefsV2/xa:CertRefs/xa:Cert").c_str(),
             &certRefs);
        Eval(signedDoc, (usp + "/xa:CertificateValues/xa:EncapsulatedX509Certificate").c_str(),
             &certValues);
        // Either kind of reference counts, because the evidence may be CRLs or OCSP responses
        // depending on the type word; the check below asks only that there is some.
        Eval(
            signedDoc,
            (usp + "/xa:CompleteRevocationRefs/*[self::xa:CRLRefs or self::xa:OCSPRefs]/*").c_str(),
            &revRefs);
        // Each certificate referred to must also be carried by value, so the two counts agree.
        EXPECT_EQ(certRefs.size(), certValues.size());
        std::vector<std::string> values;
        for (xmlNodePtr n : certValues) {
            xmlChar* v = xmlNodeGetContent(n);
            values.push_back(reinterpret_cast<const char*>(v));
            xmlFree(v);
        }
        // Compares the encoded text rather than the bytes: a value matches only if it is written
        // just as Base64Line writes it, without line breaks of another kind.
        auto holds = [&](const char* name) {
            prov_test::Bytes der = trv_test::pki_bytes(std::string(name) + ".der");
            std::string b64 = XadesMethods::Base64Line(der.data(), (DWORD)der.size()).GetString();
            return std::find(values.begin(), values.end(), b64) != values.end();
        };
        EXPECT_TRUE(holds("inter-gost"));
        EXPECT_TRUE(holds("root-gost"));
        EXPECT_FALSE(holds(c.signer.cert));
        EXPECT_FALSE(revRefs.empty());
        std::string token = Base64Decode(
            Eval(signedDoc, (usp + "/xa:SigAndRefsTimeStampV2/xa:EncapsulatedTimeStamp").c_str()));
        // The order of this list is part of the check, since the digest runs over the pieces one
        // after another. CertificateValues and RevocationValues are left out: the stamp covers the
        // references, not the values.
        std::string covered = xades_test::exclusive_c14n(
            signedDoc, {"ds:SignatureValue", "xa:SignatureTimeStamp",
                        "xa:CompleteCertificateRefsV2", "xa:CompleteRevocationRefs"});
        // The node vectors above point into this tree and end with it; names, values, token and
        // covered are copies.
        xmlFreeDoc(signedDoc);
        prov_test::write_file(prov_test::path("token.der"),
                              prov_test::Bytes(token.begin(), token.end()));
        prov_test::write_file(prov_test::path("covered.bin"),
                              prov_test::Bytes(covered.begin(), covered.end()));
        // No -untrusted here, unlike the signature time-stamp test: this token still holds its
        // certificates, so openssl finds the authority's in it.
        std::string verify = "OPENSSL_CONF=" + trv_test::pki_file("openssl.cnf") +
                             " openssl ts -verify -token_in -in " + prov_test::path("token.der") +
                             " -data " + prov_test::path("covered.bin") + " -CAfile " +
                             trv_test::pki_file(c.chain);
        EXPECT_EQ(prov_test::run(verify), 0) << verify;
        // The authority chain's evidence, gathered after the stamp, travels in the token's
        // unsigned attributes; the token's own certificates stay beside it.
        ExpectEvidenceInToken("OPENSSL_CONF=" + trv_test::pki_file("openssl.cnf") + " ", true);
    }
}

// With the chain check asked for, an expired signer is refused before anything is signed, though
// the chain policies are installed and both roots trusted; a valid signer of the same hierarchy
// signs.
TEST(XadesSign, ChainCheckRefusesAnExpiredSigner) {
    ASSERT_EQ(LoadXMLLibs(), S_OK);
    TrustTestRoots();
    // The check builds the chain from the system stores only.
    HCERTSTORE cas =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA");
    ASSERT_NE(cas, nullptr);
    // This entry goes into a system store and so outlasts the test's own handles; replacing an
    // existing one keeps a repeated run from failing.
    EXPECT_TRUE(CertAddCertificateContextToStore(cas, capi_test::cert("inter-gost").get(),
                                                 CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
    CertCloseStore(cas, 0);
    // Both rows run with identical parameters, so the certificate alone decides between signing
    // and refusal.
    struct Row {
        capi_test::KeyCase signer;
        DWORD error;  // 0: signed
    };
    const Row rows[] = {
        {capi_test::kKeyCases[0], 0},
        {{"expired-gost", PROV_GOST_2012_256, nullptr, CALG_GR3411_2012_256},
         DWORD(CERT_E_EXPIRED)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.signer.cert);
        capi_test::import_key(r.signer);
        capi_test::Cert cert = capi_test::cert(r.signer.cert);
        capi_test::link_key(cert.get(), r.signer);
        // The full size is given, so that the flags member counts as present.
        XADES_EXTRA_PARA extra{sizeof extra, XADES_FLAG_CHECK_CHAIN_NOW};
        XADES_SIGN_PARA para{};
        para.dwSize = sizeof para;
        // The basic form needs no time-stamp, so no authority has to be reachable and none can
        // cause the failure.
        para.dwSignatureType = XML_XADES_SIGNATURE_TYPE_ENVELOPED | XADES_BES;
        para.pSignerCert = cert.get();
        para.pExtraPara = &extra;
        XADES_SIGN_MESSAGE_PARA message{sizeof message, &para};
        const std::string doc = "<Root><A>1</A></Root>";
        PCRYPT_DATA_BLOB out = nullptr;
        CSP_SetLastError(0);
        BOOL ok = XadesSign(&message, nullptr, FALSE, reinterpret_cast<const BYTE*>(doc.data()),
                            (DWORD)doc.size(), &out);
        EXPECT_EQ(ok, r.error == 0) << std::hex << CSP_GetLastError();
        if (ok) {
            XadesFreeBlob(out);
        } else {
            // The exact code matters: a missing intermediate or an untrusted root would also
            // refuse the signer, but with another error.
            EXPECT_EQ(CSP_GetLastError(), r.error) << std::hex << CSP_GetLastError();
            EXPECT_EQ(out, nullptr);
        }
    }
}

}  // namespace

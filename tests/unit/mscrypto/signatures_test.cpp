// Signature transforms in whole XML signatures: RSA against the xmlsec1 command line both ways,
// GOST R 34.10 checked with the openssl command line (gost engine) over the canonical SignedInfo
// and each reference's canonical bytes; tampered documents and wrong keys.
#include <xmlsec/base64.h>
#include <xmlsec/templates.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include "mscrypto_test_util.h"

using namespace mscrypto_test;
using capi_test::KeyCase;

namespace {

// The Cyrillic letters put multi-byte UTF-8 through canonicalization and digesting, and tamper()
// relies on the word Hello. A hex escape in C++ runs on as long as hex digits follow, so a letter
// from A to F placed directly after the last escape would become part of it; the exclamation mark
// ends it.
const char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<Envelope xmlns=\"urn:trovane:test\"><Data Id=\"d1\">Hello, \xD0\x9C\xD0\xB8\xD1\x80!</Data>"
    "</Envelope>\n";

Doc make_template(xmlSecTransformId digest, xmlSecTransformId signature) {
    // The qualified name is needed: this function hides the shared one of the same name, so an
    // unqualified call with four arguments would not compile.
    return mscrypto_test::make_template(kDocument, digest, signature, false);
}

// Signs the template with the key; keeps the canonical SignedInfo and reference bytes when asked.
Dsig sign(xmlDocPtr doc, Key key) {
    Dsig ctx(xmlSecDSigCtxCreate(nullptr));
    // The flags must be set before signing, since the bytes are captured while they pass through
    // the transforms. Without them there is no pre-sign or pre-digest buffer for
    // GostCheckedWithOpenssl to hand to openssl.
    ctx->flags = XMLSEC_DSIG_FLAGS_STORE_SIGNATURE | XMLSEC_DSIG_FLAGS_STORE_SIGNEDINFO_REFERENCES;
    ctx->signKey = key.release();  // owned by the context now
    // Signing fills the digest and signature values into the caller's document, so the signed text
    // is read from doc afterwards while the context serves only for its buffers.
    EXPECT_EQ(xmlSecDSigCtxSign(ctx.get(), signature_node(doc)), 0);
    return ctx;
}

// -1 on error, else whether the signature verified.
int verify(const std::string& text, PCCERT_CONTEXT cert) {
    // Working from the serialized text and a fresh context means the check sees what a receiver
    // would see, with nothing carried over from the signing context.
    Doc doc = parse(text);
    if (!doc) {
        return -1;
    }
    Dsig ctx(xmlSecDSigCtxCreate(nullptr));
    ctx->signKey = key_from_cert(cert, xmlSecKeyDataTypePublic).release();
    // A negative result means the processing itself failed. A signature that was processed but
    // does not match returns 0 here and is told apart by the status below, so tests can expect 0
    // for a bad signature and -1 for an error.
    if (ctx->signKey == nullptr || xmlSecDSigCtxVerify(ctx.get(), signature_node(doc.get())) < 0) {
        return -1;
    }
    return ctx->status == xmlSecDSigStatusSucceeded ? 1 : 0;
}

Bytes base64_of_node(xmlDocPtr doc, const xmlChar* name) {
    xmlNodePtr n = xmlSecFindNode(xmlDocGetRootElement(doc), name, xmlSecDSigNs);
    EXPECT_NE(n, nullptr);
    xmlChar* content = xmlNodeGetContent(n);
    // The text length is always enough room, as base64 turns four characters into at most three
    // bytes: 88 characters give no more than 66. The buffer is cut to the written size below, or
    // to nothing when decoding fails.
    Bytes out(xmlStrlen(content));
    xmlSecSize written = 0;
    int rc = xmlSecBase64Decode_ex(content, out.data(), (xmlSecSize)out.size(), &written);
    xmlFree(content);
    out.resize(rc < 0 ? 0 : written);
    return out;
}

void write_bytes(const std::string& file, const Bytes& b) {
    write_file(file, std::string(b.begin(), b.end()));
}

Bytes buffer_bytes(xmlSecBufferPtr b) {
    EXPECT_NE(b, nullptr);
    return b == nullptr
               ? Bytes()
               : Bytes(xmlSecBufferGetData(b), xmlSecBufferGetData(b) + xmlSecBufferGetSize(b));
}

std::string tamper(std::string text) {
    // Hello becomes Jello, which keeps the length and leaves the XML well formed. Only the signed
    // content changes, so it is the reference digest that no longer matches while SignedInfo stays
    // as signed. The text passed in must contain Hello.
    size_t at = text.find("Hello");
    text[at] = 'J';
    return text;
}

struct RsaCase {
    xmlSecTransformId (*digest)(void);
    xmlSecTransformId (*signature)(void);
};
const RsaCase kRsaCases[] = {
    {xmlSecMSCryptoTransformSha1GetKlass, xmlSecMSCryptoTransformRsaSha1GetKlass},
    {xmlSecMSCryptoTransformSha256GetKlass, xmlSecMSCryptoTransformRsaSha256GetKlass},
    {xmlSecMSCryptoTransformSha512GetKlass, xmlSecMSCryptoTransformRsaSha512GetKlass},
};

// The key cases are chosen by position, here and for the GOST keys below, so reordering kKeyCases
// would silently pair these transforms with other keys.
const KeyCase kRsa = capi_test::kKeyCases[2];

TEST(MSCryptoSignature, RsaSignedHereVerifiesWithXmlsec1) {
    capi_test::Cert cert = signer(kRsa);
    std::string pem = trv_test::pki_file("signer-rsa.pem");
    for (const RsaCase& c : kRsaCases) {
        SCOPED_TRACE(reinterpret_cast<const char*>(c.signature()->name));
        Doc doc = make_template(c.digest(), c.signature());
        Dsig ctx = sign(doc.get(), key_from_cert(cert.get(), xmlSecKeyDataTypePrivate |
                                                                 xmlSecKeyDataTypePublic));
        std::string text = doc_text(doc.get());
        EXPECT_EQ(verify(text, cert.get()), 1);
        write_file(path("ours.xml"), text);
        EXPECT_EQ(run("xmlsec1 --verify --pubkey-cert-pem " + pem + " " + path("ours.xml")), 0)
            << log_text();
        // The altered copy must fail under the same command, which shows that the zero exit code
        // above stands for a verified signature and not merely for a run that finished.
        write_file(path("ours-bad.xml"), tamper(text));
        EXPECT_NE(run("xmlsec1 --verify --pubkey-cert-pem " + pem + " " + path("ours-bad.xml")), 0);
    }
}

TEST(MSCryptoSignature, RsaSignedByXmlsec1VerifiesHere) {
    capi_test::Cert cert = capi_test::cert("signer-rsa");
    std::string key = trv_test::pki_file("signer-rsa.key.pem");
    for (const RsaCase& c : kRsaCases) {
        SCOPED_TRACE(reinterpret_cast<const char*>(c.signature()->name));
        Doc tmpl = make_template(c.digest(), c.signature());
        write_file(path("tmpl.xml"), doc_text(tmpl.get()));
        ASSERT_EQ(run("xmlsec1 --sign --privkey-pem " + key + " --output " + path("theirs.xml") +
                      " " + path("tmpl.xml")),
                  0)
            << log_text();
        Bytes signed_doc = read_file(path("theirs.xml"));
        std::string text(signed_doc.begin(), signed_doc.end());
        EXPECT_EQ(verify(text, cert.get()), 1);
        EXPECT_EQ(verify(tamper(text), cert.get()), 0);  // a digest that fails is a verdict
        // A signature value made by another key does not verify.
        capi_test::Cert other = capi_test::cert("kx-rsa");
        EXPECT_EQ(verify(text, other.get()), 0);
    }
}

struct GostCase {
    KeyCase key;
    xmlSecTransformId (*digest)(void);
    xmlSecTransformId (*signature)(void);
    const char* openssl;  // digest option of openssl dgst
};

const KeyCase kGost2001 = capi_test::kKeyCases[1];
const KeyCase kGost256 = capi_test::kKeyCases[0];
const KeyCase kGost512 = {"signer-gost2012-512", PROV_GOST_2012_512, nullptr, CALG_GR3411_2012_512};

// The first two rows use the same key and openssl digest and differ only in their transform
// klasses, so both pairs must produce values that one and the same openssl check accepts.
const GostCase kGostCases[] = {
    {kGost2001, xmlSecMSCryptoTransformGostR3411_94GetKlass,
     xmlSecMSCryptoTransformGost2001GostR3411_94GetKlass, "-md_gost94"},
    {kGost2001, xmlSecMSCryptoTransformGostR3411_94TRVXMLSecGetKlass,
     xmlSecMSCryptoTransformGost2001GostR3411_94TRVXMLSecGetKlass, "-md_gost94"},
    {kGost256, xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass,
     xmlSecMSCryptoTransformGost2012GostR3411_256TRVXMLSecGetKlass, "-md_gost12_256"},
    {kGost512, xmlSecMSCryptoTransformGostR3411_2012_512TRVXMLSecGetKlass,
     xmlSecMSCryptoTransformGost2012GostR3411_512TRVXMLSecGetKlass, "-md_gost12_512"},
};

TEST(MSCryptoSignature, GostCheckedWithOpenssl) {
    for (const GostCase& c : kGostCases) {
        SCOPED_TRACE(reinterpret_cast<const char*>(c.signature()->name));
        capi_test::Cert cert = signer(c.key);
        Doc doc = make_template(c.digest(), c.signature());
        Dsig ctx = sign(doc.get(), key_from_cert(cert.get(), xmlSecKeyDataTypePrivate |
                                                                 xmlSecKeyDataTypePublic));
        std::string text = doc_text(doc.get());
        EXPECT_EQ(verify(text, cert.get()), 1);
        EXPECT_EQ(verify(tamper(text), cert.get()), 0);

        // SignatureValue over the canonical SignedInfo, with the certificate's public key.
        std::string pem = trv_test::pki_file(std::string(c.key.cert) + ".pem");
        // The dgst command verifies with a public key file and not with a certificate, so the key
        // is extracted first.
        ASSERT_EQ(
            run("openssl x509 -engine gost -in " + pem + " -pubkey -noout -out " + path("pub.pem")),
            0)
            << log_text();
        write_bytes(path("signedinfo.bin"), buffer_bytes(xmlSecDSigCtxGetPreSignBuffer(ctx.get())));
        // The decoded value is written exactly as it stands in the document, so the byte order the
        // transform puts into SignatureValue has to be the one openssl reads.
        write_bytes(path("sig.bin"), base64_of_node(doc.get(), xmlSecNodeSignatureValue));
        EXPECT_EQ(
            run(std::string("openssl dgst -engine gost ") + c.openssl + " -verify " +
                path("pub.pem") + " -signature " + path("sig.bin") + " " + path("signedinfo.bin")),
            0)
            << log_text();

        // DigestValue over the reference's canonical bytes.
        auto* ref = static_cast<xmlSecDSigReferenceCtxPtr>(
            xmlSecPtrListGetItem(&ctx->signedInfoReferences, 0));
        ASSERT_NE(ref, nullptr);
        write_bytes(path("ref.bin"), buffer_bytes(xmlSecDSigReferenceCtxGetPreDigestBuffer(ref)));
        // With -binary the file holds the raw digest. Without it openssl writes hex text, which
        // could never equal the decoded DigestValue below.
        ASSERT_EQ(run(std::string("openssl dgst -engine gost ") + c.openssl + " -binary -out " +
                      path("ref.dgst") + " " + path("ref.bin")),
                  0);
        EXPECT_EQ(base64_of_node(doc.get(), xmlSecNodeDigestValue), read_file(path("ref.dgst")));
    }
}

TEST(MSCryptoSignature, KeyOfAnotherAlgorithmIsRefused) {
    capi_test::Cert rsa = signer(kRsa);
    Doc doc = make_template(xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass(),
                            xmlSecMSCryptoTransformGost2012GostR3411_256TRVXMLSecGetKlass());
    Dsig ctx(xmlSecDSigCtxCreate(nullptr));
    ctx->signKey =
        key_from_cert(rsa.get(), xmlSecKeyDataTypePrivate | xmlSecKeyDataTypePublic).release();
    // Signing is called directly because the sign() helper expects success. The mismatch must
    // surface as an error from signing.
    EXPECT_LT(xmlSecDSigCtxSign(ctx.get(), signature_node(doc.get())), 0);
}

TEST(MSCryptoSignature, SignatureValueOfWrongSizeOrContent) {
    capi_test::Cert cert = signer(kGost256);
    Doc doc = make_template(xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass(),
                            xmlSecMSCryptoTransformGost2012GostR3411_256TRVXMLSecGetKlass());
    Dsig ctx = sign(doc.get(),
                    key_from_cert(cert.get(), xmlSecKeyDataTypePrivate | xmlSecKeyDataTypePublic));
    std::string text = doc_text(doc.get());
    size_t at = text.find("<SignatureValue>") + strlen("<SignatureValue>");
    std::string flipped = text;
    // The replacement always differs from the old character and is itself valid base64, so the
    // value keeps its length and decodes. The outcome is therefore a failed verification, 0, and
    // not an error.
    flipped[at + 3] = flipped[at + 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(verify(flipped, cert.get()), 0);
    std::string cut = text;
    cut.replace(at, 8, "");  // 6 bytes shorter
    // A value of the wrong length may be reported as an error or as a failed verification; both
    // are accepted, and only success is not.
    EXPECT_NE(verify(cut, cert.get()), 1);
}

}  // namespace

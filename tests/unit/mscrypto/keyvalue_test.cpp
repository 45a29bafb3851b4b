// RSA and DSA key values in KeyInfo: documents signed here with a KeyValue verify with xmlsec1
// (which reads only the KeyValue), documents xmlsec1 signed verify here from their KeyValue; bad
// key values are refused.
#include <xmlsec/keyinfo.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include "mscrypto_test_util.h"
#include "util/owner.h"

using namespace mscrypto_test;

namespace {

const char kDocument[] =
    "<?xml version=\"1.0\"?>\n<Envelope "
    "xmlns=\"urn:trovane:test\"><Data>payload</Data></Envelope>\n";

Doc make_template(xmlSecTransformId digest, xmlSecTransformId signature) {
    return mscrypto_test::make_template(kDocument, digest, signature, true);
}

using Mngr = Trovane::unique_c_ptr<xmlSecKeysMngr, xmlSecKeysMngrDestroy>;

// A keys manager with no keys: the key can only come from the document's KeyValue.
Mngr empty_manager() {
    Mngr m(xmlSecKeysMngrCreate());
    xmlSecKeyStorePtr store = xmlSecKeyStoreCreate(xmlSecSimpleKeysStoreId);
    EXPECT_EQ(xmlSecKeysMngrAdoptKeysStore(m.get(), store), 0);
    m->getKey = xmlSecKeysMngrGetKey;
    return m;
}

// -1 on error, else whether the document verified with the key of its KeyValue.
int verify_from_key_value(const std::string& text) {
    Doc doc = parse(text);
    Mngr mngr = empty_manager();
    Dsig ctx(xmlSecDSigCtxCreate(mngr.get()));
    if (!doc || xmlSecDSigCtxVerify(ctx.get(), signature_node(doc.get())) < 0) {
        return -1;
    }
    return ctx->status == xmlSecDSigStatusSucceeded ? 1 : 0;
}

TEST(MSCryptoKeyValue, RsaFromCertificateReadByXmlsec1) {
    capi_test::Cert cert = signer(capi_test::kKeyCases[2]);
    Doc doc = make_template(xmlSecMSCryptoTransformSha256GetKlass(),
                            xmlSecMSCryptoTransformRsaSha256GetKlass());
    Dsig ctx(xmlSecDSigCtxCreate(nullptr));
    ctx->signKey =
        key_from_cert(cert.get(), xmlSecKeyDataTypePrivate | xmlSecKeyDataTypePublic).release();
    ASSERT_EQ(xmlSecDSigCtxSign(ctx.get(), signature_node(doc.get())), 0);
    std::string text = doc_text(doc.get());
    // Only public values are written; exponent 65537 as its three significant bytes.
    size_t exponent = text.find("<Exponent>");
    ASSERT_NE(exponent, std::string::npos);
    EXPECT_EQ(text.find("AQAB", exponent), text.find_first_not_of("\r\n", exponent + 10)) << text;
    EXPECT_EQ(text.find("PrivateExponent"), std::string::npos);
    write_file(path("rsa-kv.xml"), text);
    EXPECT_EQ(run("xmlsec1 --verify " + path("rsa-kv.xml")), 0) << log_text();
    EXPECT_EQ(verify_from_key_value(text), 1);
}

TEST(MSCryptoKeyValue, GeneratedDsaBothWays) {
    // Signed here with a generated DSA key, verified by xmlsec1 from the DSAKeyValue.
    Key key(xmlSecKeyGenerate(xmlSecMSCryptoKeyDataDsaGetKlass(), 1024, xmlSecKeyDataTypePrivate));
    ASSERT_TRUE(key);
    Doc doc = make_template(xmlSecMSCryptoTransformSha1GetKlass(),
                            xmlSecMSCryptoTransformDsaSha1GetKlass());
    Dsig ctx(xmlSecDSigCtxCreate(nullptr));
    ctx->signKey = key.release();
    ASSERT_EQ(xmlSecDSigCtxSign(ctx.get(), signature_node(doc.get())), 0);
    std::string text = doc_text(doc.get());
    write_file(path("dsa-kv.xml"), text);
    EXPECT_EQ(run("xmlsec1 --verify " + path("dsa-kv.xml")), 0) << log_text();
    EXPECT_EQ(verify_from_key_value(text), 1);

    // Signed by xmlsec1 with a key of openssl's, verified here from the DSAKeyValue.
    ASSERT_EQ(run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 "
                  "-pkeyopt dsa_paramgen_q_bits:160 -out " +
                  path("dsa.param") + " && openssl genpkey -paramfile " + path("dsa.param") +
                  " -out " + path("dsa.pem")),
              0)
        << log_text();
    Doc tmpl = make_template(xmlSecMSCryptoTransformSha1GetKlass(),
                             xmlSecMSCryptoTransformDsaSha1GetKlass());
    write_file(path("dsa-tmpl.xml"), doc_text(tmpl.get()));
    ASSERT_EQ(run("xmlsec1 --sign --privkey-pem " + path("dsa.pem") + " --output " +
                  path("dsa-theirs.xml") + " " + path("dsa-tmpl.xml")),
              0)
        << log_text();
    Bytes theirs = read_file(path("dsa-theirs.xml"));
    std::string their_text(theirs.begin(), theirs.end());
    EXPECT_EQ(verify_from_key_value(their_text), 1);
    size_t at = their_text.find("payload");
    their_text[at] = 'P';
    EXPECT_EQ(verify_from_key_value(their_text), 0);
}

TEST(MSCryptoKeyValue, RsaSignedByXmlsec1ReadHere) {
    Doc tmpl = make_template(xmlSecMSCryptoTransformSha1GetKlass(),
                             xmlSecMSCryptoTransformRsaSha1GetKlass());
    write_file(path("rsa-tmpl.xml"), doc_text(tmpl.get()));
    ASSERT_EQ(run("xmlsec1 --sign --privkey-pem " + trv_test::pki_file("kx-rsa.key.pem") +
                  " --output " + path("rsa-theirs.xml") + " " + path("rsa-tmpl.xml")),
              0)
        << log_text();
    Bytes theirs = read_file(path("rsa-theirs.xml"));
    EXPECT_EQ(verify_from_key_value(std::string(theirs.begin(), theirs.end())), 1);
}

// Reads one key value element with the class's reader.
int read_key_value(xmlSecKeyDataId id, const std::string& xml) {
    Doc doc = parse(xml);
    if (!doc) {
        return -2;
    }
    Key key(xmlSecKeyCreate());
    xmlSecKeyInfoCtx ctx;
    xmlSecKeyInfoCtxInitialize(&ctx, nullptr);
    int rc = xmlSecKeyDataXmlRead(id, key.get(), xmlDocGetRootElement(doc.get()), &ctx);
    if (rc == 0 && (xmlSecKeyGetValue(key.get()) == nullptr ||
                    xmlSecKeyGetType(key.get()) != xmlSecKeyDataTypePublic)) {
        rc = -3;
    }
    xmlSecKeyInfoCtxFinalize(&ctx);
    return rc;
}

TEST(MSCryptoKeyValue, BadKeyValuesAreRefused) {
    const std::string ds = "xmlns=\"http://www.w3.org/2000/09/xmldsig#\"";
    const std::string own = "xmlns:x=\"http://www.aleksey.com/xmlsec/2002\"";
    // A 1024-bit modulus (any bytes serve: the blob is only imported, not used).
    const std::string modulus = "wA" + std::string(166, 'A') + "AAE=";
    const std::string p = "wA" + std::string(166, 'B') + "AAE=";
    struct Case {
        xmlSecKeyDataId (*klass)(void);
        std::string xml;
        int rc;
    };
    const Case cases[] = {
        {xmlSecMSCryptoKeyDataRsaGetKlass,
         "<RSAKeyValue " + ds + " " + own + "><Modulus>" + modulus +
             "</Modulus><Exponent>AQAB</Exponent><x:PrivateExponent>AQ==</x:PrivateExponent>"
             "</RSAKeyValue>",
         0},
        {xmlSecMSCryptoKeyDataRsaGetKlass,  // a five-byte exponent
         "<RSAKeyValue " + ds + "><Modulus>" + modulus +
             "</Modulus><Exponent>AQIDBAU=</Exponent></RSAKeyValue>",
         -1},
        {xmlSecMSCryptoKeyDataRsaGetKlass,  // the exponent missing
         "<RSAKeyValue " + ds + "><Modulus>" + modulus + "</Modulus></RSAKeyValue>", -1},
        {xmlSecMSCryptoKeyDataDsaGetKlass,  // an element after PgenCounter
         "<DSAKeyValue " + ds + "><P>" + p +
             "</P><Q>AQ==</Q><G>Ag==</G><Y>Aw==</Y>"
             "<Seed>AQ==</Seed><PgenCounter>AQ==</PgenCounter><Extra/></DSAKeyValue>",
         -1},
        {xmlSecMSCryptoKeyDataDsaGetKlass,  // an empty G
         "<DSAKeyValue " + ds + "><P>" + p + "</P><Q>AQ==</Q><G></G><Y>Aw==</Y></DSAKeyValue>", -1},
        {xmlSecMSCryptoKeyDataDsaGetKlass,  // a Q of 21 bytes
         "<DSAKeyValue " + ds + "><P>" + p +
             "</P><Q>AQIDBAUGBwgJCgsMDQ4PEBESExQV</Q><G>Ag==</G><Y>Aw==</Y></DSAKeyValue>",
         -1},
        {xmlSecMSCryptoKeyDataDsaGetKlass,  // a Y longer than P
         "<DSAKeyValue " + ds + "><P>AQI=</P><Q>AQ==</Q><G>Ag==</G><Y>AQIDBA==</Y></DSAKeyValue>",
         -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_key_value(c.klass(), c.xml), c.rc) << c.xml;
    }
}

}  // namespace

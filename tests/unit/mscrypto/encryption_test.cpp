// XML Encryption through the backend: AES and Triple DES CBC content ciphers under RSA key
// transport (PKCS #1 v1.5 and OAEP), checked against xmlsec1 both ways, and the failures that
// must stay clean: a wrong recipient key, damaged padding, short input, bad OAEP parameters.
#include <xmlsec/keysmngr.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmlenc.h>

#include "mscrypto_test_util.h"

using namespace mscrypto_test;

namespace {

// Encrypts a small document under an RSA recipient key and decrypts it again, with this backend
// and the xmlsec1 tool taking turns on each side, then alters the results to see decryption refuse
// them. Each row of the case table picks the content cipher, the key transport and the session
// key, and the helpers build a template from it that encryption fills in. The tests look for
// pieces of the plain text in the decrypted document, and take an empty string as a failed
// decryption. The last test covers the symmetric key data on its own, without any document.
const char kDocument[] =
    "<Doc><Secret>the plain text of the test, longer than a block</Secret></Doc>";

// Both halves of the key pair are asked for, because the same manager serves encryption, which
// wraps with the public key, and decryption, which needs the private one.
Mngr manager_with(const capi_test::KeyCase& k) {
    capi_test::Cert cert = signer(k);
    return manager_holding(
        key_from_cert(cert.get(), xmlSecKeyDataTypePrivate | xmlSecKeyDataTypePublic));
}

// The name is also the stem of the PEM files given to xmlsec1, so both sides work with the same
// recipient.
const capi_test::KeyCase kKx = {
    "kx-rsa", PROV_RSA_AES, L"Microsoft Enhanced RSA and AES Cryptographic Provider", CALG_SHA_256};

// The session key is described twice: keyData and bits generate it here, while sessionKey asks
// xmlsec1 for the same kind. The two must agree within a row. Triple DES counts 192 bits, three
// keys of eight octets.
struct Case {
    xmlSecTransformId (*cipher)(void);
    xmlSecTransformId (*transport)(void);
    const char* sessionKey;  // xmlsec1's --session-key name
    xmlSecKeyDataId (*keyData)(void);
    xmlSecSize bits;
};
// Both transports are covered by two ciphers each. The OAEP test takes the row at index 1, so that
// row has to stay an OAEP one.
const Case kCases[] = {
    {xmlSecMSCryptoTransformAes128CbcGetKlass, xmlSecMSCryptoTransformRsaPkcs1GetKlass, "aes-128",
     xmlSecMSCryptoKeyDataAesGetKlass, 128},
    {xmlSecMSCryptoTransformAes192CbcGetKlass, xmlSecMSCryptoTransformRsaOaepGetKlass, "aes-192",
     xmlSecMSCryptoKeyDataAesGetKlass, 192},
    {xmlSecMSCryptoTransformAes256CbcGetKlass, xmlSecMSCryptoTransformRsaOaepGetKlass, "aes-256",
     xmlSecMSCryptoKeyDataAesGetKlass, 256},
    {xmlSecMSCryptoTransformDes3CbcGetKlass, xmlSecMSCryptoTransformRsaPkcs1GetKlass, "des-192",
     xmlSecMSCryptoKeyDataDesGetKlass, 192},
};

// An EncryptedData template in doc for a whole element, its key in an EncryptedKey.
xmlNodePtr enc_template_in(xmlDocPtr doc, const Case& c) {
    // The new node belongs to doc but is not linked into its tree, so the caller has to link it or
    // free it.
    xmlNodePtr enc =
        xmlSecTmplEncDataCreate(doc, c.cipher(), nullptr, xmlSecTypeEncElement, nullptr, nullptr);
    // Encryption writes its result into an existing CipherValue, so an empty one is put in here
    // for the content and below for the wrapped key.
    xmlSecTmplEncDataEnsureCipherValue(enc);
    xmlNodePtr keyInfo = xmlSecTmplEncDataEnsureKeyInfo(enc, nullptr);
    xmlNodePtr encKey =
        xmlSecTmplKeyInfoAddEncryptedKey(keyInfo, c.transport(), nullptr, nullptr, nullptr);
    xmlSecTmplEncDataEnsureCipherValue(encKey);
    return enc;
}

// The same template as a document of its own.
Doc make_enc_template(const Case& c) {
    Doc doc(xmlNewDoc(BAD_CAST "1.0"));
    // As the root element the template is owned by the document and goes away with it.
    xmlDocSetRootElement(doc.get(), enc_template_in(doc.get(), c));
    return doc;
}

std::string encrypt_here(const Case& c, xmlSecKeysMngrPtr mngr) {
    Doc data = parse(kDocument);
    xmlNodePtr tmpl = enc_template_in(data.get(), c);
    Enc ctx(xmlSecEncCtxCreate(mngr));
    // The session key is made fresh for each call and belongs to the context, which destroys it.
    // The recipient's key is not set here; it comes from the manager when the EncryptedKey is
    // written.
    ctx->encKey = xmlSecKeyGenerate(c.keyData(), c.bits, xmlSecKeyDataTypeSession);
    EXPECT_NE(ctx->encKey, nullptr);
    int res = xmlSecEncCtxXmlEncrypt(ctx.get(), tmpl, xmlDocGetRootElement(data.get()));
    EXPECT_EQ(res, 0);
    // On success the template has taken the place of the root element and the document owns it. On
    // failure it is still unlinked, so it is freed here.
    if (res < 0) {
        xmlFreeNode(tmpl);
    }
    return doc_text(data.get());
}

TEST(MSCryptoEncryption, EncryptedHereDecryptsWithXmlsec1) {
    Mngr mngr = manager_with(kKx);
    const std::string key = trv_test::pki_file("kx-rsa.key.pem");
    for (const Case& c : kCases) {
        SCOPED_TRACE(reinterpret_cast<const char*>(c.cipher()->name));
        std::string text = encrypt_here(c, mngr.get());
        ASSERT_NE(text.find("EncryptedKey"), std::string::npos);
        EXPECT_EQ(text.find("the plain text"), std::string::npos);
        // The text is decrypted here first, so that a failure of xmlsec1 below points at a
        // difference between the two and not at a broken document.
        EXPECT_NE(decrypt_doc(text, mngr.get()).find("the plain text of the test"),
                  std::string::npos);
        write_file(path("enc-ours.xml"), text);
        ASSERT_EQ(run("xmlsec1 --decrypt --privkey-pem " + key + " --output " +
                      path("enc-ours-plain.xml") + " " + path("enc-ours.xml")),
                  0)
            << log_text();
        Bytes plain = read_file(path("enc-ours-plain.xml"));
        EXPECT_NE(std::string(plain.begin(), plain.end()).find("the plain text of the test"),
                  std::string::npos);
    }
}

TEST(MSCryptoEncryption, EncryptedByXmlsec1DecryptsHere) {
    Mngr mngr = manager_with(kKx);
    const std::string pem = trv_test::pki_file("kx-rsa.pem");
    write_file(path("enc-data.xml"), kDocument);
    for (const Case& c : kCases) {
        SCOPED_TRACE(reinterpret_cast<const char*>(c.cipher()->name));
        // Only the template is made here. The tool generates the session key itself and wraps it
        // with the public key of the certificate, so the manager is used for decryption alone.
        Doc tmpl = make_enc_template(c);
        write_file(path("enc-tmpl.xml"), doc_text(tmpl.get()));
        ASSERT_EQ(run("xmlsec1 --encrypt --pubkey-cert-pem " + pem + " --session-key " +
                      c.sessionKey + " --xml-data " + path("enc-data.xml") + " --output " +
                      path("enc-theirs.xml") + " " + path("enc-tmpl.xml")),
                  0)
            << log_text();
        Bytes theirs = read_file(path("enc-theirs.xml"));
        std::string text(theirs.begin(), theirs.end());
        EXPECT_NE(decrypt_doc(text, mngr.get()).find("the plain text of the test"),
                  std::string::npos)
            << text;
    }
}

// A document for another recipient, or one whose cipher text was damaged, fails cleanly.
TEST(MSCryptoEncryption, WrongKeyAndDamagedCipherTextFailCleanly) {
    Mngr mine = manager_with(kKx);
    Mngr other = manager_with(capi_test::kKeyCases[2]);  // signer-rsa
    for (const Case& c : kCases) {
        SCOPED_TRACE(reinterpret_cast<const char*>(c.cipher()->name));
        std::string text = encrypt_here(c, mine.get());
        EXPECT_EQ(decrypt_doc(text, other.get()), "");

        // The EncryptedData's CipherValue is the last one; flip bits in its last block.
        size_t end = text.rfind("</CipherValue>");
        ASSERT_NE(end, std::string::npos);
        std::string damaged = text;
        // Six characters from the end is ahead of any '=' padding. The letter becomes A, or B if
        // it was A already, so the text does change.
        damaged[end - 6] = damaged[end - 6] == 'A' ? 'B' : 'A';
        std::string res = decrypt_doc(damaged, mine.get());
        // An empty result is not demanded. CBC has no integrity check, and a garbled last block
        // may by chance end in an octet that passes as a padding length, so the test only rules
        // out the full original ending.
        EXPECT_EQ(res.find("the plain text of the test, longer than a block</Secret>"),
                  std::string::npos);
        // Cipher text cut to less than the IV, and to a length that is not whole blocks.
        size_t start = text.rfind("<CipherValue>") + 13;
        // The first value decodes to three octets, less than the 8 octet IV of Triple DES or the
        // 16 octet one of AES.
        for (const char* value : {"AAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
            // Both offsets come from the undamaged text, so the cut value is the only thing wrong
            // with this document.
            std::string cut = text.substr(0, start) + value + text.substr(end);
            EXPECT_EQ(decrypt_doc(cut, mine.get()), "");
        }
    }
}

TEST(MSCryptoEncryption, OaepParametersTravelAndOtherDigestsAreRefused) {
    Mngr mngr = manager_with(kKx);
    const Case c = kCases[1];
    // This document has no OAEP parameters. It is kept for the digest checks at the end of the
    // test.
    std::string text = encrypt_here(c, mngr.get());
    // OAEPparams written by xmlsec1 and read here are the same bytes in both directions.
    Doc data = parse(kDocument);
    xmlNodePtr tmpl = enc_template_in(data.get(), c);
    // The search goes through the EncryptedKey first, because the EncryptedData has an
    // EncryptionMethod of its own, for the content cipher.
    xmlNodePtr encKey = xmlSecFindNode(tmpl, xmlSecNodeEncryptedKey, xmlSecEncNs);
    xmlNodePtr oaepMethod = xmlSecFindChild(encKey, xmlSecNodeEncryptionMethod, xmlSecEncNs);
    ASSERT_NE(oaepMethod, nullptr);
    // The parameters have to be in the template before encryption, since they go into the wrapping
    // of the key.
    xmlNodePtr params = xmlSecAddChild(oaepMethod, xmlSecNodeRsaOAEPparams, xmlSecEncNs);
    xmlNodeSetContent(params, BAD_CAST "AQID");  // 01 02 03
    Enc ctx(xmlSecEncCtxCreate(mngr.get()));
    ctx->encKey = xmlSecKeyGenerate(c.keyData(), c.bits, xmlSecKeyDataTypeSession);
    ASSERT_EQ(xmlSecEncCtxXmlEncrypt(ctx.get(), tmpl, xmlDocGetRootElement(data.get())), 0);
    std::string withParams = doc_text(data.get());
    EXPECT_NE(decrypt_doc(withParams, mngr.get()).find("the plain text"), std::string::npos);
    write_file(path("oaep-ours.xml"), withParams);
    EXPECT_EQ(run("xmlsec1 --decrypt --privkey-pem " + trv_test::pki_file("kx-rsa.key.pem") + " " +
                  path("oaep-ours.xml")),
              0)
        << log_text();
    // Other parameters on decryption do not unwrap the key.
    std::string otherParams = withParams;
    // The first match is the parameters element, as it stands ahead of both cipher values. AQIE
    // decodes to 01 02 04, one octet away from what the key was wrapped with.
    size_t at = otherParams.find("AQID");
    ASSERT_NE(at, std::string::npos);
    otherParams.replace(at, 4, "AQIE");
    EXPECT_EQ(decrypt_doc(otherParams, mngr.get()), "");
    // The OAEP digest is SHA-1 only. The SHA-1 case also shows that the parameters of the
    // decryptions above do not stay on the recipient's key.
    auto with_digest = [&text](const char* uri) {
        std::string t = text;
        // The closing slash is part of the match: without parameters the method element is empty,
        // and it is opened here to take a DigestMethod child.
        const std::string method = "rsa-oaep-mgf1p\"/>";
        size_t at = t.find(method);
        EXPECT_NE(at, std::string::npos);
        if (at == std::string::npos) {
            return t;
        }
        t.replace(at, method.size(),
                  std::string("rsa-oaep-mgf1p\"><DigestMethod xmlns=\"http://www.w3.org/2000/09/"
                              "xmldsig#\" Algorithm=\"") +
                      uri + "\"/></EncryptionMethod>");
        return t;
    };
    EXPECT_EQ(decrypt_doc(with_digest("http://www.w3.org/2001/04/xmlenc#sha256"), mngr.get()), "");
    EXPECT_NE(decrypt_doc(with_digest("http://www.w3.org/2000/09/xmldsig#sha1"), mngr.get())
                  .find("the plain text"),
              std::string::npos);
}

TEST(MSCryptoEncryption, SymmetricKeyData) {
    struct Gen {
        xmlSecKeyDataId (*klass)(void);
        xmlSecSize bits;
        xmlSecSize bytes;
    };
    // The 129 bit row shows the rounding: a size that is not whole octets goes up to the next one,
    // here 17.
    for (const Gen& g : {Gen{xmlSecMSCryptoKeyDataAesGetKlass, 129, 17},
                         Gen{xmlSecMSCryptoKeyDataDesGetKlass, 192, 24},
                         Gen{xmlSecMSCryptoKeyDataHmacGetKlass, 256, 32}}) {
        xmlSecKeyDataPtr d = xmlSecKeyDataCreate(g.klass());
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(xmlSecKeyDataGetType(d), (xmlSecKeyDataType)xmlSecKeyDataTypeUnknown);
        // A size of zero is refused, and the same object can still be generated into afterwards.
        EXPECT_EQ(xmlSecKeyDataGenerate(d, 0, xmlSecKeyDataTypeSession), -1);
        ASSERT_EQ(xmlSecKeyDataGenerate(d, g.bits, xmlSecKeyDataTypeSession), 0);
        EXPECT_EQ(xmlSecBufferGetSize(xmlSecKeyDataBinaryValueGetBuffer(d)), g.bytes);
        EXPECT_EQ(xmlSecKeyDataGetType(d), (xmlSecKeyDataType)xmlSecKeyDataTypeSymmetric);
        xmlSecKeyDataPtr dup = xmlSecKeyDataDuplicate(d);
        ASSERT_NE(dup, nullptr);
        // The size is counted from the octets held, so the 129 bit request reports 136. The check
        // on the copy also shows that duplication carries the value along.
        EXPECT_EQ(xmlSecKeyDataGetSize(dup), 8 * g.bytes);
        xmlSecKeyDataDestroy(dup);
        xmlSecKeyDataDestroy(d);
    }
    // A key shorter than the cipher's is refused; a longer one is used by its first bytes.
    for (xmlSecSize bytes : {31u, 33u}) {
        SCOPED_TRACE(bytes);
        Key key(xmlSecKeyCreate());
        xmlSecKeyDataPtr value = xmlSecKeyDataCreate(xmlSecMSCryptoKeyDataAesGetKlass());
        Bytes raw(bytes, 0x5a);
        ASSERT_EQ(xmlSecMSCryptoKeyDataAesSet(value, raw.data(), bytes), 0);
        // From here the key owns the value and releases it.
        ASSERT_EQ(xmlSecKeySetValue(key.get(), value), 0);
        xmlSecTransformPtr t = xmlSecTransformCreate(xmlSecMSCryptoTransformAes256CbcGetKlass());
        ASSERT_NE(t, nullptr);
        t->operation = xmlSecTransformOperationEncrypt;
        // AES-256 needs 32 octets, so 31 is refused and 33 accepted.
        EXPECT_EQ(xmlSecTransformSetKey(t, key.get()), bytes == 33u ? 0 : -1);
        xmlSecTransformDestroy(t);
    }
}

}  // namespace

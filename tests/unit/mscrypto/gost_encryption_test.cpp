// GOST XML encryption: GOST 28147-89 content under GOST key transport to 2001, 2012-256 and
// 2012-512 recipients, and the hostile documents whose EncryptedKey hands the GOST 28147 key data
// bytes that no GOST key transport of this process produced.
#include <xmlsec/base64.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmlenc.h>

#include "mscrypto_test_util.h"

using namespace mscrypto_test;

namespace {

// Encrypts a document with a GOST 28147 session key wrapped for each of three recipient kinds, and
// checks that the right recipient opens it and another does not. It then builds documents by hand
// in which an RSA EncryptedKey delivers chosen bytes to the GOST key data, and expects decryption
// to give nothing. The last test works on the key data directly and shows the rule behind this:
// its binary form is a short token, and the token written there is refused when read back. An
// empty string from decryption counts as failure throughout.
const char kDocument[] = "<Doc><Secret>GOST protected text, several blocks long</Secret></Doc>";

// The private part opens the EncryptedKey and the public part wraps for it, so one manager does
// for both directions.
Mngr manager_with(const capi_test::KeyCase& k) {
    capi_test::Cert cert = signer(k);
    return manager_holding(
        key_from_cert(cert.get(), xmlSecKeyDataTypePrivate | xmlSecKeyDataTypePublic));
}

struct Recipient {
    capi_test::KeyCase key;
    xmlSecTransformId (*transport)(void);
};
// Each transport must match the algorithm of the key beside it. The round trip also takes the next
// row as the wrong recipient, so neighbouring rows have to hold different keys.
const Recipient kRecipients[] = {
    {{"kx-gost2001", PROV_GOST_2001_DH, nullptr, CALG_GR3411},
     xmlSecMSCryptoTransformGostTransport2001GetKlass},
    {{"kx-gost2012-256", PROV_GOST_2012_256, nullptr, CALG_GR3411_2012_256},
     xmlSecMSCryptoTransformGostTransport2012_256GetKlass},
    {{"kx-gost2012-512", PROV_GOST_2012_512, nullptr, CALG_GR3411_2012_512},
     xmlSecMSCryptoTransformGostTransport2012_512GetKlass},
};

std::string encrypt_here(xmlSecTransformId transport, xmlSecKeysMngrPtr mngr) {
    Doc data = parse(kDocument);
    xmlNodePtr tmpl =
        xmlSecTmplEncDataCreate(data.get(), xmlSecMSCryptoTransformGost28147TRVXMLSecGetKlass(),
                                nullptr, xmlSecTypeEncElement, nullptr, nullptr);
    xmlSecTmplEncDataEnsureCipherValue(tmpl);
    xmlNodePtr encKey = xmlSecTmplKeyInfoAddEncryptedKey(
        xmlSecTmplEncDataEnsureKeyInfo(tmpl, nullptr), transport, nullptr, nullptr, nullptr);
    xmlSecTmplEncDataEnsureCipherValue(encKey);
    Enc ctx(xmlSecEncCtxCreate(mngr));
    // The size is given as 0 because this key data has one fixed length; the last test reads it
    // back as 256 bits.
    ctx->encKey =
        xmlSecKeyGenerate(xmlSecMSCryptoKeyDataGost28147GetKlass(), 0, xmlSecKeyDataTypeSession);
    EXPECT_NE(ctx->encKey, nullptr);
    int res = xmlSecEncCtxXmlEncrypt(ctx.get(), tmpl, xmlDocGetRootElement(data.get()));
    EXPECT_EQ(res, 0);
    // After a failure the template is not part of the document and has to be freed separately.
    // After success it has replaced the root element and is freed with the document.
    if (res < 0) {
        xmlFreeNode(tmpl);
    }
    return doc_text(data.get());
}

TEST(MSCryptoGostEncryption, RoundTripForEachRecipientKind) {
    for (const Recipient& r : kRecipients) {
        SCOPED_TRACE(r.key.cert);
        Mngr mngr = manager_with(r.key);
        std::string text = encrypt_here(r.transport(), mngr.get());
        // The transport's identifier in the output shows that the key was wrapped by the transport
        // asked for.
        EXPECT_NE(text.find(reinterpret_cast<const char*>(r.transport()->href)), std::string::npos);
        EXPECT_EQ(text.find("GOST protected"), std::string::npos);
        EXPECT_NE(decrypt_doc(text, mngr.get()).find("GOST protected text, several blocks long"),
                  std::string::npos);
        // The EncryptedKey is the recipient's: another GOST key does not open it.
        const Recipient& other = kRecipients[(&r - kRecipients + 1) % 3];
        Mngr wrong = manager_with(other.key);
        EXPECT_EQ(decrypt_doc(text, wrong.get()), "");
    }
}

// A document that carries the GOST 28147 key as bytes through an EncryptedKey that the user's
// RSA key opens (rsa-1_5): the key data refuses them, whatever they are.
TEST(MSCryptoGostEncryption, KeyBytesFromOutsideAreRefused) {
    // The manager holds an RSA key so that the unwrapping itself can succeed and the chosen bytes
    // get as far as the GOST key data.
    Mngr mngr =
        manager_with({"kx-rsa", PROV_RSA_AES,
                      L"Microsoft Enhanced RSA and AES Cryptographic Provider", CALG_SHA_256});

    // Handles of this process as they would lie in memory, and a token-shaped guess.
    Bytes handles(16, 0);
    for (size_t i = 0; i < 16; ++i) {
        // Octet 0 is 1, octet 8 is 2 and the rest are zero: two eight octet little-endian
        // integers, 1 and 2.
        handles[i] = static_cast<unsigned char>(i < 8 ? (i == 0 ? 1 : 0) : (i == 8 ? 2 : 0));
    }
    // This has 16 octets, the length that the last test sees for a token written by the key data.
    Bytes token = {'T', 'R', 'V', 'K', 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    // The 32 octet entry has the length of a plain 256 bit key, so even bytes that would fit as a
    // key have to be refused.
    for (const Bytes& secret : {handles, token, Bytes(104, 0x41), Bytes(32, 0x42)}) {
        SCOPED_TRACE(secret.size());
        write_file(path("secret.bin"), std::string(secret.begin(), secret.end()));
        // The padding mode has to match the rsa-1_5 method named in the document below, or the RSA
        // step would fail before the key data sees the bytes.
        ASSERT_EQ(
            run("openssl x509 -in " + trv_test::pki_file("kx-rsa.pem") + " -pubkey -noout -out " +
                path("kx-pub.pem") + " && openssl pkeyutl -encrypt -pubin -inkey " +
                path("kx-pub.pem") + " -pkeyopt rsa_padding_mode:pkcs1 -in " + path("secret.bin") +
                " -out " + path("secret.enc")),
            0)
            << log_text();
        Bytes enc = read_file(path("secret.enc"));
        // A line length of 0 keeps the Base64 text on one line. The string is allocated by the
        // library and is freed once it has been copied into the document.
        xmlChar* b64 = xmlSecBase64Encode(enc.data(), (xmlSecSize)enc.size(), 0);
        std::string doc =
            "<Doc><EncryptedData xmlns='http://www.w3.org/2001/04/xmlenc#' "
            "Type='http://www.w3.org/2001/04/xmlenc#Element'>"
            "<EncryptionMethod Algorithm='urn:ietf:params:xml:ns:trvxmlsec:algorithms:gost28147'/>"
            "<KeyInfo xmlns='http://www.w3.org/2000/09/xmldsig#'>"
            "<EncryptedKey xmlns='http://www.w3.org/2001/04/xmlenc#'>"
            "<EncryptionMethod Algorithm='http://www.w3.org/2001/04/xmlenc#rsa-1_5'/>"
            "<CipherData><CipherValue>" +
            std::string(reinterpret_cast<char*>(b64)) +
            "</CipherValue></CipherData></EncryptedKey></KeyInfo>"
            "<CipherData><CipherValue>AAAAAAAAAAAAAAAAAAAAAA==</CipherValue></CipherData>"
            "</EncryptedData></Doc>";
        xmlFree(b64);
        EXPECT_EQ(decrypt_doc(doc, mngr.get()), "");
    }
}

TEST(MSCryptoGostEncryption, SessionKeyData) {
    xmlSecKeyDataPtr d = xmlSecKeyDataCreate(xmlSecMSCryptoKeyDataGost28147GetKlass());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(xmlSecKeyDataGetType(d), (xmlSecKeyDataType)xmlSecKeyDataTypeUnknown);
    ASSERT_EQ(xmlSecKeyDataGenerate(d, 0, xmlSecKeyDataTypeSession), 0);
    EXPECT_EQ(xmlSecKeyDataGetType(d), (xmlSecKeyDataType)xmlSecKeyDataTypeSymmetric);
    EXPECT_EQ(xmlSecKeyDataGetSize(d), 256u);
    // A second generate fails, so a key in use is not replaced under its owner.
    EXPECT_EQ(xmlSecKeyDataGenerate(d, 0, xmlSecKeyDataTypeSession), -1);  // holds a key already

    // Its binary form is an opaque token, never the key's handles or structure.
    Key key(xmlSecKeyCreate());
    // The key takes over the data here, so it is not destroyed separately.
    ASSERT_EQ(xmlSecKeySetValue(key.get(), d), 0);
    xmlSecKeyInfoCtx ctx;
    ASSERT_EQ(xmlSecKeyInfoCtxInitialize(&ctx, nullptr), 0);
    // The requested key type decides whether the binary write gives anything out; the public case
    // further down gets nothing.
    ctx.keyReq.keyType = xmlSecKeyDataTypeSymmetric;
    xmlSecByte* buf = nullptr;
    xmlSecSize size = 0;
    ASSERT_EQ(xmlSecKeyDataBinWrite(xmlSecMSCryptoKeyDataGost28147GetKlass(), key.get(), &buf,
                                    &size, &ctx),
              0);
    // The raw key would take 32 octets, so 16 shows that something else was written.
    ASSERT_EQ(size, 16u);
    // A content-encryption token is not a session key to read.
    Key other(xmlSecKeyCreate());
    EXPECT_EQ(xmlSecKeyDataBinRead(xmlSecMSCryptoKeyDataGost28147GetKlass(), other.get(), buf, size,
                                   &ctx),
              -1);
    // The refused read leaves the receiving key without a value, not with a half-filled one.
    EXPECT_EQ(xmlSecKeyGetValue(other.get()), nullptr);
    xmlFree(buf);
    ctx.keyReq.keyType = xmlSecKeyDataTypePublic;
    // The pointer is cleared after the free so that the check below can tell that the write left
    // it alone. Asking for the public part of a symmetric key is a success with no output, not an
    // error.
    buf = nullptr;
    EXPECT_EQ(xmlSecKeyDataBinWrite(xmlSecMSCryptoKeyDataGost28147GetKlass(), key.get(), &buf,
                                    &size, &ctx),
              0);
    EXPECT_EQ(buf, nullptr);
    xmlSecKeyInfoCtxFinalize(&ctx);
}

}  // namespace

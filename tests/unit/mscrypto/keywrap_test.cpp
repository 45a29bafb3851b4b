// Key wrap: the RFC 3394 test vector, AES and Triple DES wrapped session keys in documents that
// xmlsec1 decrypts and writes, and unwrapping that refuses a damaged wrap or bytes for a GOST key.
#include <xmlsec/base64.h>
#include <xmlsec/keysmngr.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmlenc.h>

#include <cstring>

#include "mscrypto_test_util.h"

using namespace mscrypto_test;

namespace {

// Runs key wrapping at two levels. The lower one passes raw bytes through a single wrap transform,
// with run_wrap turning a failure into an empty result. The upper one encrypts documents: a
// session key encrypts the content, a key-encryption key (KEK) wraps the session key into an
// EncryptedKey, and a manager holding just the KEK must be enough to decrypt. KEKs are runs of
// counting bytes, so they are the same on each run and can be written to a file for xmlsec1.
Bytes counting(size_t n, unsigned char start = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<unsigned char>(start + i);
    }
    return b;
}

// Fills the binary buffer of a key data object, so it suits classes that keep their key as plain
// bytes, as AES and DES do here. The buffer takes a copy of the bytes, and the key becomes the
// owner of the value once it is set.
Key sym_key(xmlSecKeyDataId id, const Bytes& bytes) {
    Key key(xmlSecKeyCreate());
    xmlSecKeyDataPtr value = xmlSecKeyDataCreate(id);
    EXPECT_EQ(xmlSecBufferSetData(xmlSecKeyDataBinaryValueGetBuffer(value), bytes.data(),
                                  (xmlSecSize)bytes.size()),
              0);
    EXPECT_EQ(xmlSecKeySetValue(key.get(), value), 0);
    return key;
}

// Runs one wrap or unwrap; returns the output, empty after a failure.
Bytes run_wrap(xmlSecTransformId id, const Bytes& kek, xmlSecKeyDataId kekId, bool encrypt,
               const Bytes& in) {
    xmlSecTransformCtx ctx;
    EXPECT_EQ(xmlSecTransformCtxInitialize(&ctx), 0);
    // The context owns the appended transform, and finalizing the context destroys it.
    xmlSecTransformPtr t = xmlSecTransformCtxCreateAndAppend(&ctx, id);
    Bytes out;
    if (t != nullptr) {
        // A new transform has no operation yet. It is set before the key and the data so that both
        // are handled for the right direction.
        t->operation = encrypt ? xmlSecTransformOperationEncrypt : xmlSecTransformOperationDecrypt;
        Key key = sym_key(kekId, kek);
        if (xmlSecTransformSetKey(t, key.get()) == 0 &&
            xmlSecTransformCtxBinaryExecute(&ctx, in.data(), (xmlSecSize)in.size()) == 0 &&
            ctx.result != nullptr) {
            // The result buffer belongs to the context, so its bytes are copied out before the
            // context is finalized.
            out.assign(xmlSecBufferGetData(ctx.result),
                       xmlSecBufferGetData(ctx.result) + xmlSecBufferGetSize(ctx.result));
        }
    }
    // Failures above fall through to this point instead of returning early, so the context is
    // finalized on each path.
    xmlSecTransformCtxFinalize(&ctx);
    return out;
}

TEST(MSCryptoKeyWrap, AesWrapTestVectorAndDamage) {
    // RFC 3394 section 4.1: 128-bit key data with a 128-bit KEK.
    const Bytes kek = counting(16);
    const Bytes data = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                        0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // The wrap is 8 bytes longer than its input, 24 for 16: the extra block carries the integrity
    // check value.
    const Bytes wrapped = {0x1F, 0xA6, 0x8B, 0x0A, 0x81, 0x12, 0xB4, 0x47, 0xAE, 0xF3, 0x4B, 0xD8,
                           0xFB, 0x5A, 0x7B, 0x82, 0x9D, 0x3E, 0x86, 0x23, 0x71, 0xD2, 0xCF, 0xE5};
    xmlSecTransformId kw128 = xmlSecMSCryptoTransformKWAes128GetKlass();
    xmlSecKeyDataId aes = xmlSecMSCryptoKeyDataAesGetKlass();
    EXPECT_EQ(run_wrap(kw128, kek, aes, true, data), wrapped);
    EXPECT_EQ(run_wrap(kw128, kek, aes, false, wrapped), data);
    Bytes damaged = wrapped;
    // One flipped bit is enough: it upsets the check value recovered by the unwrap, so no key
    // bytes may come out.
    damaged[10] ^= 1;
    EXPECT_TRUE(run_wrap(kw128, kek, aes, false, damaged).empty());
    // Cutting 8 bytes leaves 16, still a multiple of 8, so a check for whole blocks alone would
    // not catch it.
    EXPECT_TRUE(
        run_wrap(kw128, kek, aes, false, Bytes(wrapped.begin(), wrapped.end() - 8)).empty());
    EXPECT_TRUE(run_wrap(kw128, kek, aes, true, Bytes(12, 1)).empty());  // not whole blocks

    // Triple DES: a wrap unwraps, a damaged one fails its checksum.
    const Bytes kek3 = counting(24, 0x40);
    xmlSecTransformId kw3 = xmlSecMSCryptoTransformKWDes3GetKlass();
    xmlSecKeyDataId des = xmlSecMSCryptoKeyDataDesGetKlass();
    Bytes key24 = counting(24, 0x80);
    Bytes w = run_wrap(kw3, kek3, des, true, key24);
    // 40 bytes are an 8-byte IV, the 24-byte key and an 8-byte checksum. The IV is random, so the
    // output is tested by unwrapping it and not against a fixed value.
    ASSERT_EQ(w.size(), 40u);
    EXPECT_EQ(run_wrap(kw3, kek3, des, false, w), key24);
    w[20] ^= 0x80;
    EXPECT_TRUE(run_wrap(kw3, kek3, des, false, w).empty());
}

// One pairing of a KEK with a session key. The wrap, kekData, kekBytes and option fields describe
// the KEK, the rest the session key. sessionBits and sessionName must name the same size, such as
// 256 and aes-256, because one drives key generation here and the other drives it in xmlsec1.
struct Case {
    xmlSecTransformId (*wrap)(void);
    xmlSecKeyDataId (*kekData)(void);
    size_t kekBytes;
    const char* option;  // xmlsec1's key file option
    xmlSecTransformId (*cipher)(void);
    xmlSecKeyDataId (*sessionData)(void);
    xmlSecSize sessionBits;
    const char* sessionName;
};
const Case kCases[] = {
    {xmlSecMSCryptoTransformKWAes128GetKlass, xmlSecMSCryptoKeyDataAesGetKlass, 16, "--aeskey",
     xmlSecMSCryptoTransformAes128CbcGetKlass, xmlSecMSCryptoKeyDataAesGetKlass, 128, "aes-128"},
    {xmlSecMSCryptoTransformKWAes192GetKlass, xmlSecMSCryptoKeyDataAesGetKlass, 24, "--aeskey",
     xmlSecMSCryptoTransformAes256CbcGetKlass, xmlSecMSCryptoKeyDataAesGetKlass, 256, "aes-256"},
    {xmlSecMSCryptoTransformKWAes256GetKlass, xmlSecMSCryptoKeyDataAesGetKlass, 32, "--aeskey",
     xmlSecMSCryptoTransformAes128CbcGetKlass, xmlSecMSCryptoKeyDataAesGetKlass, 128, "aes-128"},
    {xmlSecMSCryptoTransformKWDes3GetKlass, xmlSecMSCryptoKeyDataDesGetKlass, 24, "--deskey",
     xmlSecMSCryptoTransformDes3CbcGetKlass, xmlSecMSCryptoKeyDataDesGetKlass, 192, "des-192"},
};

// The manager gets the KEK but not the session key, so decryption has to go through the
// EncryptedKey.
Mngr manager_with(const Case& c, const Bytes& kek) {
    return manager_holding(sym_key(c.kekData(), kek));
}

// Builds EncryptedData whose KeyInfo holds an EncryptedKey, each with an empty CipherValue to be
// filled during encryption. The node is made for doc but not linked into its tree; the caller or
// the encryption puts it there.
xmlNodePtr enc_template_in(xmlDocPtr doc, const Case& c) {
    xmlNodePtr enc =
        xmlSecTmplEncDataCreate(doc, c.cipher(), nullptr, xmlSecTypeEncElement, nullptr, nullptr);
    xmlSecTmplEncDataEnsureCipherValue(enc);
    xmlNodePtr encKey = xmlSecTmplKeyInfoAddEncryptedKey(
        xmlSecTmplEncDataEnsureKeyInfo(enc, nullptr), c.wrap(), nullptr, nullptr, nullptr);
    xmlSecTmplEncDataEnsureCipherValue(encKey);
    return enc;
}

TEST(MSCryptoKeyWrap, WrappedKeysBetweenBothImplementations) {
    const char kDocument[] = "<Doc><Secret>wrapped session key text</Secret></Doc>";
    write_file(path("kw-data.xml"), kDocument);
    for (const Case& c : kCases) {
        SCOPED_TRACE(reinterpret_cast<const char*>(c.wrap()->name));
        Bytes kek = counting(c.kekBytes, 0x21);
        write_file(path("kek.bin"), std::string(kek.begin(), kek.end()));
        Mngr mngr = manager_with(c, kek);

        Doc data = parse(kDocument);
        xmlNodePtr tmpl = enc_template_in(data.get(), c);
        Enc ctx(xmlSecEncCtxCreate(mngr.get()));
        // The context takes ownership of this key. It is random and is kept nowhere else, so a
        // reader can get it back just by unwrapping.
        ctx->encKey = xmlSecKeyGenerate(c.sessionData(), c.sessionBits, xmlSecKeyDataTypeSession);
        // With the Element type the template takes the place of the encrypted root element, so the
        // changed document itself is the result.
        ASSERT_EQ(xmlSecEncCtxXmlEncrypt(ctx.get(), tmpl, xmlDocGetRootElement(data.get())), 0);
        std::string ours = doc_text(data.get());
        EXPECT_NE(decrypt_doc(ours, mngr.get()).find("wrapped session key text"),
                  std::string::npos);
        write_file(path("kw-ours.xml"), ours);
        ASSERT_EQ(run(std::string("xmlsec1 --decrypt ") + c.option + " " + path("kek.bin") +
                      " --output " + path("kw-plain.xml") + " " + path("kw-ours.xml")),
                  0)
            << log_text();
        Bytes plain = read_file(path("kw-plain.xml"));
        EXPECT_NE(std::string(plain.begin(), plain.end()).find("wrapped session key text"),
                  std::string::npos);

        Doc t(xmlNewDoc(BAD_CAST "1.0"));
        // For xmlsec1 the template is a document of its own, and the plaintext comes from a
        // separate file.
        xmlDocSetRootElement(t.get(), enc_template_in(t.get(), c));
        write_file(path("kw-tmpl.xml"), doc_text(t.get()));
        ASSERT_EQ(run(std::string("xmlsec1 --encrypt ") + c.option + " " + path("kek.bin") +
                      " --session-key " + c.sessionName + " --xml-data " + path("kw-data.xml") +
                      " --output " + path("kw-theirs.xml") + " " + path("kw-tmpl.xml")),
                  0)
            << log_text();
        Bytes theirs = read_file(path("kw-theirs.xml"));
        EXPECT_NE(decrypt_doc(std::string(theirs.begin(), theirs.end()), mngr.get())
                      .find("wrapped session key text"),
                  std::string::npos);
    }
}

// A key-wrap EncryptedKey never hands document bytes to the GOST 28147 key data: a document the
// backend made (AES-128-CBC under kw-aes128) decrypts, and the same document naming GOST 28147 as
// its cipher, with handle-like, token-shaped or key-sized bytes wrapped under the same KEK, fails.
TEST(MSCryptoKeyWrap, WrappedBytesNeverBecomeAGostKey) {
    const Case& c = kCases[0];
    const Bytes kek = counting(16, 0x21);
    Mngr mngr = manager_with(c, kek);
    Doc data = parse("<Doc><Secret>not for a GOST key</Secret></Doc>");
    xmlNodePtr tmpl = enc_template_in(data.get(), c);
    Enc ctx(xmlSecEncCtxCreate(mngr.get()));
    ctx->encKey = xmlSecKeyGenerate(c.sessionData(), c.sessionBits, xmlSecKeyDataTypeSession);
    ASSERT_EQ(xmlSecEncCtxXmlEncrypt(ctx.get(), tmpl, xmlDocGetRootElement(data.get())), 0);
    const std::string made = doc_text(data.get());
    // Proves that the untouched document decrypts, so a failure further down comes from the
    // replaced algorithm and key bytes.
    ASSERT_NE(decrypt_doc(made, mngr.get()).find("not for a GOST key"), std::string::npos);

    const std::string aes = "http://www.w3.org/2001/04/xmlenc#aes128-cbc";
    const std::string gost = "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gost28147";
    Bytes handles(16, 0);
    handles[0] = 1;
    handles[8] = 2;
    const Bytes token = {'T', 'R', 'V', 'K', 2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    // The lengths 16, 16, 32 and 104 are multiples of 8, so the AES wrap accepts each of them and
    // the refusal has to come later, on decryption.
    for (const Bytes& secret : {handles, token, Bytes(32, 0x42), Bytes(104, 0x41)}) {
        SCOPED_TRACE(secret.size());
        Bytes wrapped = run_wrap(c.wrap(), kek, c.kekData(), true, secret);
        ASSERT_FALSE(wrapped.empty());
        // A column width of 0 gives base64 without line breaks. The string is allocated by the
        // library and is freed below with xmlFree.
        xmlChar* b64 = xmlSecBase64Encode(wrapped.data(), (xmlSecSize)wrapped.size(), 0);
        std::string doc = made;
        // The content cipher is the one replaced; the wrap algorithm has another URI and stays, so
        // the KEK can still unwrap the bytes.
        size_t method = doc.find(aes);
        ASSERT_NE(method, std::string::npos);
        doc.replace(method, aes.size(), gost);
        // Searching from the EncryptedKey onwards finds the CipherValue of the wrapped key and not
        // that of the encrypted content.
        size_t key = doc.find("<EncryptedKey");
        size_t open = doc.find("<CipherValue>", key);
        size_t close = doc.find("</CipherValue>", open);
        ASSERT_TRUE(key != std::string::npos && open != std::string::npos &&
                    close != std::string::npos);
        // Steps past the opening tag, so that the text between the tags is replaced and the tags
        // stay.
        open += std::strlen("<CipherValue>");
        doc.replace(open, close - open, reinterpret_cast<const char*>(b64));
        xmlFree(b64);
        EXPECT_EQ(decrypt_doc(doc, mngr.get()), "");
    }
}

}  // namespace

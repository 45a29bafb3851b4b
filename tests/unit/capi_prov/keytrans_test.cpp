// GOST key transport of the provider runtime: round trips between containers and a CMS
// EnvelopedData made by openssl decrypted through RNetMsgDllImportKeyTrans.
#include <cstdlib>
#include <cstring>

#include "prov_test_util.h"
#include "provider/rnetmsg.h"

using namespace prov_test;

namespace {

// Streamed after the calls most likely to fail, so a failed assertion prints the runtime's own
// error code in hex.
DWORD err() {
    return CSP_GetLastError();
}

// Handed to the runtime as pfnAlloc. Buffers it returns through this callback belong to the test,
// which gives them back through test_free; WINAPI keeps the calling convention the callback
// pointers expect.
void* WINAPI test_alloc(size_t n) {
    return std::malloc(n);
}
void WINAPI test_free(void* p) {
    std::free(p);
}

// The container name doubles as the test name suffix, so it has to be unique among the cases and
// made of letters, digits or underscores.
struct Recipient {
    DWORD type;
    const char* container;
};

class CapiKeyTrans : public ::testing::TestWithParam<Recipient> {};

TEST_P(CapiKeyTrans, RoundTripsBetweenContainers) {
    const Recipient& r = GetParam();
    HCRYPTPROV recip = 0;
    // CRYPT_NEWKEYSET fails if the container already exists, so the three cases use three
    // different names.
    ASSERT_TRUE(CryptAcquireContextA(&recip, r.container, nullptr, r.type, CRYPT_NEWKEYSET));
    HCRYPTKEY pair = 0;
    ASSERT_TRUE(CryptGenKey(recip, AT_KEYEXCHANGE, 0, &pair));
    Bytes info_buf = export_public_key_info(recip, AT_KEYEXCHANGE);
    // A view into info_buf, not a copy: the buffer must stay alive and keep its size until the
    // last use of spki.
    auto* spki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info_buf.data());

    // Sender: a type-80 verify context holds the session key whatever the recipient's type.
    HCRYPTPROV sender = 0;
    ASSERT_TRUE(
        CryptAcquireContextA(&sender, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    CMSG_CONTENT_ENCRYPT_INFO cei{};
    cei.cbSize = sizeof(cei);
    cei.hCryptProv = sender;
    cei.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(szOID_GOST_28147_89);
    cei.pfnAlloc = test_alloc;
    cei.pfnFree = test_free;
    ASSERT_TRUE(RNetMsgDllGenContentEncryptKey(&cei, 0, nullptr)) << std::hex << err();
    ASSERT_NE(cei.hContentEncryptKey, 0u);
    // 23 bytes is a SEQUENCE header (2), an OCTET STRING with the 8-byte IV (10) and a parameter
    // set OID with 9 content bytes (11), the same layout as the literal used for the recipient
    // below.
    EXPECT_EQ(cei.ContentEncryptionAlgorithm.Parameters.cbData, 23u);
    // The flag says that Parameters.pbData was allocated and is the caller's to free, which the
    // end of the test does.
    EXPECT_TRUE(cei.dwFlags & CMSG_CONTENT_ENCRYPT_FREE_PARA_FLAG);
    // Mode and padding are settings of the key handle and do not travel with the transported key,
    // so the same two variables are applied again to the imported session key.
    DWORD mode = CRYPT_MODE_CBC;
    DWORD padding = ISO10126_PADDING;
    ASSERT_TRUE(
        CryptSetKeyParam(cei.hContentEncryptKey, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0));
    ASSERT_TRUE(
        CryptSetKeyParam(cei.hContentEncryptKey, KP_PADDING, reinterpret_cast<BYTE*>(&padding), 0));
    // The IV is fetched from the generated key because the recipient is later given different
    // algorithm parameters and needs the real one to decrypt the first block.
    Bytes iv(8);
    DWORD cb = 8;
    ASSERT_TRUE(CryptGetKeyParam(cei.hContentEncryptKey, KP_IV, iv.data(), &cb, 0));
    const std::string msg = "Key transport content, not a multiple of eight";
    Bytes ct(msg.begin(), msg.end());
    // CBC with padding outputs whole blocks, so the buffer needs room to grow: the 46 message
    // bytes become 48. The call takes n as the data length and returns the padded length in it.
    ct.resize(64);
    DWORD n = static_cast<DWORD>(msg.size());
    ASSERT_TRUE(CryptEncrypt(cei.hContentEncryptKey, 0, TRUE, 0, ct.data(), &n, 64));
    ct.resize(n);

    CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO enc{};
    enc.cbSize = sizeof(enc);
    // The key encryption algorithm is the recipient's own public key algorithm with its
    // parameters, while the provider handle is the sender's; the recipient's private key plays no
    // part in the export.
    enc.KeyEncryptionAlgorithm = spki->Algorithm;
    enc.RecipientPublicKey = spki->PublicKey;
    enc.hCryptProv = sender;
    CMSG_KEY_TRANS_ENCRYPT_INFO out{};
    out.cbSize = sizeof(out);
    out.KeyEncryptionAlgorithm = spki->Algorithm;
    ASSERT_TRUE(RNetMsgDllExportKeyTrans(&cei, &enc, &out, 0, nullptr)) << std::hex << err();
    // Fatal on purpose: the first byte is read next, and the damage step indexes 20 bytes back
    // from the end.
    ASSERT_GT(out.EncryptedKey.cbData, 100u);
    EXPECT_EQ(out.EncryptedKey.pbData[0], 0x30);  // a DER GostR3410-KeyTransport

    // Recipient: the content algorithm names parameter set Z and an IV of its own choice.
    Bytes params = from_hex("30150408a1a2a3a4a5a6a7a806092a8503070102050101");
    // The blob borrows the bytes of params. They read as 30 15 (21 bytes follow), 04 08 with the
    // IV a1 to a8, then 06 09 with the parameter set OID.
    CRYPT_ALGORITHM_IDENTIFIER content{const_cast<LPSTR>(szOID_GOST_28147_89),
                                       {static_cast<DWORD>(params.size()), params.data()}};
    CMSG_KEY_TRANS_RECIPIENT_INFO ri{};
    ri.KeyEncryptionAlgorithm = spki->Algorithm;
    // This copies the pointer and length, not the bytes. ri therefore sees the later change to
    // out.EncryptedKey, and the buffer may be freed only after the last import.
    ri.EncryptedKey = out.EncryptedKey;
    CMSG_CTRL_KEY_TRANS_DECRYPT_PARA para{};
    para.cbSize = sizeof(para);
    para.hCryptProv = recip;
    para.dwKeySpec = AT_KEYEXCHANGE;
    para.pKeyTrans = &ri;
    HCRYPTKEY session = 0;
    ASSERT_TRUE(RNetMsgDllImportKeyTrans(&content, &para, 0, nullptr, &session))
        << std::hex << err();
    ASSERT_TRUE(CryptSetKeyParam(session, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0));
    ASSERT_TRUE(CryptSetKeyParam(session, KP_PADDING, reinterpret_cast<BYTE*>(&padding), 0));
    // Replaces the IV a1 to a8 named in the content algorithm with the one used for encryption. In
    // CBC a wrong IV would spoil the first 8 bytes of the text.
    ASSERT_TRUE(CryptSetKeyParam(session, KP_IV, iv.data(), 0));
    // In and out again: 48 ciphertext bytes go in, and 46 come back once the padding is removed,
    // so the comparison takes the first n bytes and not the whole buffer.
    n = static_cast<DWORD>(ct.size());
    ASSERT_TRUE(CryptDecrypt(session, 0, TRUE, 0, ct.data(), &n)) << std::hex << err();
    EXPECT_EQ(std::string(ct.begin(), ct.begin() + n), msg);

    // A damaged transport is refused.
    out.EncryptedKey.pbData[out.EncryptedKey.cbData - 20] ^= 1;
    HCRYPTKEY bad = 0;
    // para still leads through ri to the buffer changed above, so the same call that succeeded
    // before now sees one flipped bit and nothing has to be rebuilt.
    EXPECT_FALSE(RNetMsgDllImportKeyTrans(&content, &para, 0, nullptr, &bad));

    test_free(out.EncryptedKey.pbData);
    test_free(cei.ContentEncryptionAlgorithm.Parameters.pbData);
    // Keys go before the contexts they were made in, since releasing a context invalidates its key
    // handles.
    CryptDestroyKey(session);
    CryptDestroyKey(cei.hContentEncryptKey);
    CryptDestroyKey(pair);
    CryptReleaseContext(sender, 0);
    CryptReleaseContext(recip, 0);
}

INSTANTIATE_TEST_SUITE_P(All, CapiKeyTrans,
                         ::testing::Values(Recipient{PROV_GOST_2001_DH, "kt2001"},
                                           Recipient{PROV_GOST_2012_256, "kt256"},
                                           Recipient{PROV_GOST_2012_512, "kt512"}),
                         [](const ::testing::TestParamInfo<Recipient>& i) {
                             return std::string(i.param.container);
                         });

// Finds the element with the given tag among the children of [p, end).
bool child(const BYTE*& p, const BYTE* end, BYTE want, const BYTE*& c, size_t& n) {
    // p is a reference and ends just past the match, so a second call continues with the later
    // siblings. Elements passed over are consumed, which means that callers must ask for tags in
    // the order they are encoded.
    BYTE tag = 0;
    while (p < end) {
        // der_read moves p past the whole element and sets c and n to its content, so the loop
        // steps over siblings and never into them. Malformed input and a missing tag both give
        // false.
        if (!der_read(p, end, tag, c, n)) {
            return false;
        }
        if (tag == want) {
            return true;
        }
    }
    return false;
}

// The strings are pasted into openssl command lines, and type must name a provider that can hold a
// key of that algorithm.
struct CmsCase {
    const char* name;
    const char* algorithm;  // openssl genpkey -algorithm
    const char* md;         // certificate signature digest
    DWORD type;
};

class CapiKeyTransCms : public ::testing::TestWithParam<CmsCase> {
protected:
    // Runs before each test and leaves three files: r.pem, the private key; r.der, a self-signed
    // certificate for the DER reader; r.crt, the same certificate in PEM for openssl cms. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override {
        const CmsCase& c = GetParam();
        ASSERT_EQ(run(std::string("openssl genpkey -engine gost -algorithm ") + c.algorithm +
                      " -pkeyopt paramset:A -out " + path("r.pem")),
                  0);
        ASSERT_EQ(
            run("openssl req -engine gost -x509 -new -key " + path("r.pem") +
                " -subj /CN=recipient -days 2 -" + c.md + " -outform DER -out " + path("r.der")),
            0);
        ASSERT_EQ(run("openssl x509 -inform DER -in " + path("r.der") + " -out " + path("r.crt")),
                  0);
    }
    const std::string m_msg = "Content enveloped for a GOST recipient, some bytes long.";
};

// openssl envelopes, the runtime imports the transported key and decrypts.
TEST_P(CapiKeyTransCms, DecryptsOpensslEnvelopedData) {
    write_file(path("m"), Bytes(m_msg.begin(), m_msg.end()));
    // -binary stops openssl from converting line endings, so the decrypted bytes can be compared
    // with m_msg directly.
    ASSERT_EQ(run("openssl cms -engine gost -encrypt -binary -gost89 -in " + path("m") +
                  " -outform DER -out " + path("env.der") + " " + path("r.crt")),
              0);
    // The container gets the private key whose certificate openssl encrypts to. It must exist
    // before the context is acquired below, which opens it without CRYPT_NEWKEYSET.
    ASSERT_TRUE(trv_import_pkcs8_container("cmsrecip", AT_KEYEXCHANGE, path("r.pem").c_str(),
                                           nullptr, nullptr, 0));
    Bytes env = read_file(path("env.der"));
    const BYTE* end = env.data() + env.size();
    const BYTE* p = env.data();
    const BYTE* c = nullptr;
    size_t n = 0;
    BYTE tag = 0;
    ASSERT_TRUE(der_read(p, end, tag, c, n));  // ContentInfo
    // Descending a level always takes this form: p and end are narrowed to the content just read,
    // so later reads cannot run past the enclosing element.
    p = c;
    end = c + n;
    // Skips the content type OID. The [0] tag is explicit, so a complete SEQUENCE sits inside it
    // and needs one more read.
    ASSERT_TRUE(child(p, end, 0xA0, c, n));  // [0]
    p = c;
    end = c + n;
    ASSERT_TRUE(der_read(p, end, tag, c, n));  // EnvelopedData
    p = c;
    end = c + n;
    ASSERT_TRUE(child(p, end, 0x31, c, n));  // recipientInfos
    // child left p just behind the SET, where the search for EncryptedContentInfo resumes; the
    // recipient is walked with q instead.
    const BYTE* after_recips = p;
    const BYTE* q = c;
    const BYTE* qend = c + n;
    ASSERT_TRUE(der_read(q, qend, tag, c, n));  // KeyTransRecipientInfo
    q = c;
    qend = c + n;
    // Passes over the version, the recipient identifier and the key encryption algorithm. An OCTET
    // STRING nested inside one of those is not matched, because child compares tags at one level.
    ASSERT_TRUE(child(q, qend, 0x04, c, n));  // encryptedKey
    Bytes wrapped(c, c + n);
    p = after_recips;
    ASSERT_TRUE(child(p, end, 0x30, c, n));  // EncryptedContentInfo
    q = c;
    qend = c + n;
    ASSERT_TRUE(child(q, qend, 0x30, c, n));  // contentEncryptionAlgorithm
    const BYTE* a = c;
    const BYTE* aend = c + n;
    ASSERT_TRUE(der_read(a, aend, tag, c, n));  // OID
    // Reading the OID moved a behind it, so this copies the rest of the algorithm with tag and
    // length included, the complete encoding that a Parameters blob carries.
    Bytes params(a, aend);
    // 0x80 is the implicit, primitive form of [0]: its content is the ciphertext itself, with no
    // inner OCTET STRING header.
    ASSERT_TRUE(child(q, qend, 0x80, c, n));  // encryptedContent
    Bytes ct(c, c + n);

    HCRYPTPROV recip = 0;
    ASSERT_TRUE(CryptAcquireContextA(&recip, "cmsrecip", nullptr, GetParam().type, 0));
    CRYPT_ALGORITHM_IDENTIFIER content{const_cast<LPSTR>(szOID_GOST_28147_89),
                                       {static_cast<DWORD>(params.size()), params.data()}};
    CMSG_KEY_TRANS_RECIPIENT_INFO ri{};
    // KeyEncryptionAlgorithm stays zeroed here, unlike in the round trip, so the import has to
    // manage with the transport bytes alone.
    ri.EncryptedKey = {static_cast<DWORD>(wrapped.size()), wrapped.data()};
    CMSG_CTRL_KEY_TRANS_DECRYPT_PARA para{};
    para.cbSize = sizeof(para);
    para.hCryptProv = recip;
    para.dwKeySpec = AT_KEYEXCHANGE;
    para.pKeyTrans = &ri;
    HCRYPTKEY session = 0;
    // No IV or mode is set on the session key afterwards, so what the import takes from content
    // must be enough to decrypt.
    ASSERT_TRUE(RNetMsgDllImportKeyTrans(&content, &para, 0, nullptr, &session))
        << std::hex << err();
    DWORD len = static_cast<DWORD>(ct.size());
    ASSERT_TRUE(CryptDecrypt(session, 0, TRUE, 0, ct.data(), &len));  // CFB, the key's IV
    EXPECT_EQ(std::string(ct.begin(), ct.begin() + len), m_msg);
    CryptDestroyKey(session);
    CryptReleaseContext(recip, 0);
}

// The runtime makes the key and its transport; openssl cms decrypts the EnvelopedData built
// from them, so the transport is the standard structure.
TEST_P(CapiKeyTransCms, OpensslDecryptsExportedKey) {
    Bytes cert = read_file(path("r.der"));
    // Certificate -> TBSCertificate -> [0] version, serialNumber, signature, issuer.
    const BYTE* p = cert.data();
    const BYTE* end = cert.data() + cert.size();
    const BYTE* c = nullptr;
    size_t n = 0;
    BYTE tag = 0;
    ASSERT_TRUE(der_read(p, end, tag, c, n));
    p = c;
    end = c + n;
    ASSERT_TRUE(der_read(p, end, tag, c, n));  // tbs
    p = c;
    end = c + n;
    // The reads go by position, not by tag, and count on the version being present. A version 1
    // certificate omits it, and the fields after it would then be taken one place off.
    ASSERT_TRUE(der_read(p, end, tag, c, n));  // version
    // Remembering p before the read and copying up to p after it keeps the tag and length, so the
    // serial and the issuer below can be put into the new message unchanged.
    const BYTE* serial_at = p;
    ASSERT_TRUE(der_read(p, end, tag, c, n));  // serial
    Bytes serial(serial_at, p);
    ASSERT_TRUE(der_read(p, end, tag, c, n));  // signature algorithm
    const BYTE* issuer_at = p;
    ASSERT_TRUE(der_read(p, end, tag, c, n));  // issuer
    Bytes issuer(issuer_at, p);
    // Two steps, because x509 -pubkey writes PEM while SpkiParts is given DER.
    ASSERT_EQ(run("openssl x509 -engine gost -in " + path("r.crt") + " -pubkey -noout -out " +
                  path("r.pub")),
              0);
    ASSERT_EQ(run("openssl pkey -engine gost -pubin -in " + path("r.pub") + " -outform DER -out " +
                  path("r.spki")),
              0);
    SpkiParts spki(read_file(path("r.spki")));

    HCRYPTPROV sender = 0;
    ASSERT_TRUE(
        CryptAcquireContextA(&sender, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    CMSG_CONTENT_ENCRYPT_INFO cei{};
    cei.cbSize = sizeof(cei);
    cei.hCryptProv = sender;
    cei.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(szOID_GOST_28147_89);
    cei.pfnAlloc = test_alloc;
    cei.pfnFree = test_free;
    ASSERT_TRUE(RNetMsgDllGenContentEncryptKey(&cei, 0, nullptr));
    Bytes ct(m_msg.begin(), m_msg.end());
    DWORD len = static_cast<DWORD>(ct.size());
    // The buffer length equals the data length, so the output has no room to grow: 56 bytes in, 56
    // out. It relies on the generated key's default mode, as neither mode nor padding is set.
    ASSERT_TRUE(CryptEncrypt(cei.hContentEncryptKey, 0, TRUE, 0, ct.data(), &len, len));
    CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO enc{};
    enc.cbSize = sizeof(enc);
    enc.KeyEncryptionAlgorithm = spki.info.Algorithm;
    enc.RecipientPublicKey = {spki.info.PublicKey.cbData, spki.info.PublicKey.pbData, 0};
    CMSG_KEY_TRANS_ENCRYPT_INFO out{};
    out.cbSize = sizeof(out);
    ASSERT_TRUE(RNetMsgDllExportKeyTrans(&cei, &enc, &out, 0, nullptr)) << std::hex << err();

    // ContentInfo { envelopedData, [0] EnvelopedData { 0, { ktri }, encryptedContentInfo } }
    Bytes alg;
    der_append(alg, 0x06, oid_content(spki.oid));
    // The parameters are already a complete DER element and are appended as they are; der_append
    // would wrap them in a second header.
    alg.insert(alg.end(), spki.params.begin(), spki.params.end());
    // INTEGER 0, the version for a recipient identified by issuer and serial number.
    Bytes ktri = {0x02, 0x01, 0x00};
    Bytes ias = issuer;
    // Issuer comes first here, the reverse of their order in the certificate.
    ias.insert(ias.end(), serial.begin(), serial.end());
    der_append(ktri, 0x30, ias);
    der_append(ktri, 0x30, alg);
    der_append(ktri, 0x04,
               Bytes(out.EncryptedKey.pbData, out.EncryptedKey.pbData + out.EncryptedKey.cbData));
    Bytes ktri_seq;
    der_append(ktri_seq, 0x30, ktri);
    Bytes content_alg;
    der_append(content_alg, 0x06, oid_content(szOID_GOST_28147_89));
    // A reference into cei, not a copy: its pbData is also the pointer freed at the end of the
    // test.
    const CRYPT_OBJID_BLOB& prm = cei.ContentEncryptionAlgorithm.Parameters;
    content_alg.insert(content_alg.end(), prm.pbData, prm.pbData + prm.cbData);
    Bytes eci;
    der_append(eci, 0x06, oid_content("1.2.840.113549.1.7.1"));
    der_append(eci, 0x30, content_alg);
    der_append(eci, 0x80, ct);
    Bytes ed = {0x02, 0x01, 0x00};
    der_append(ed, 0x31, ktri_seq);
    der_append(ed, 0x30, eci);
    Bytes ed_seq;
    der_append(ed_seq, 0x30, ed);
    Bytes ci;
    der_append(ci, 0x06, oid_content("1.2.840.113549.1.7.3"));
    // The explicit [0] encloses the complete SEQUENCE, hence ed_seq and not the bare fields in ed.
    der_append(ci, 0xA0, ed_seq);
    Bytes whole;
    der_append(whole, 0x30, ci);
    write_file(path("ours.der"), whole);
    // -recip makes openssl look for the recipient entry with this certificate's issuer and serial,
    // which is why those were copied byte for byte.
    EXPECT_EQ(
        run("openssl cms -engine gost -decrypt -binary -inform DER -in " + path("ours.der") +
            " -inkey " + path("r.pem") + " -recip " + path("r.crt") + " -out " + path("ours.txt")),
        0);
    Bytes got = read_file(path("ours.txt"));
    EXPECT_EQ(std::string(got.begin(), got.end()), m_msg);

    test_free(out.EncryptedKey.pbData);
    test_free(prm.pbData);
    CryptDestroyKey(cei.hContentEncryptKey);
    CryptReleaseContext(sender, 0);
}

// The first field becomes the test name. The digest follows the key algorithm, and the number is
// the provider type that opens the imported container.
INSTANTIATE_TEST_SUITE_P(
    All, CapiKeyTransCms,
    ::testing::Values(CmsCase{"gost2001", "gost2001", "md_gost94", 75},
                      CmsCase{"gost2012_256", "gost2012_256", "md_gost12_256", 80},
                      CmsCase{"gost2012_512", "gost2012_512", "md_gost12_512", 81}),
    [](const ::testing::TestParamInfo<CmsCase>& i) { return std::string(i.param.name); });

// Asks for a provider by hash and key algorithm, then reads PP_PROVTYPE back to see which one
// came. A nonzero handle is owned by the caller, so it is released before h is reused.
TEST(CapiDefaultProv, FindsProviderForAlgorithms) {
    // With 0 as the second algorithm, the hash alone decides the provider.
    HCRYPTPROV h = TRVCAPI_I_CryptGetDefaultCryptProv(CALG_GR3411, 0);
    ASSERT_NE(h, 0u);
    DWORD type = 0;
    DWORD cb = sizeof(type);
    ASSERT_TRUE(CryptGetProvParam(h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &cb, 0));
    EXPECT_EQ(type, (DWORD)PROV_GOST_2001_DH);
    CryptReleaseContext(h, 0);
    h = TRVCAPI_I_CryptGetDefaultCryptProv(CALG_GR3411_2012_512, CALG_GR3410_12_512);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(CryptGetProvParam(h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &cb, 0));
    EXPECT_EQ(type, (DWORD)PROV_GOST_2012_512);
    CryptReleaseContext(h, 0);
    h = TRVCAPI_I_CryptGetDefaultCryptProv(CALG_SHA_256, CALG_RSA_SIGN);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(CryptGetProvParam(h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &cb, 0));
    EXPECT_EQ(type, (DWORD)PROV_RSA_AES);
    CryptReleaseContext(h, 0);
    // An algorithm that no provider serves gives a zero handle, so there is nothing to release.
    EXPECT_EQ(TRVCAPI_I_CryptGetDefaultCryptProv(0x1234, 0), 0u);
}

}  // namespace

// GOST key transport of the provider runtime: round trips between containers and a CMS
// EnvelopedData made by openssl decrypted through RNetMsgDllImportKeyTrans.
#include <cstdlib>
#include <cstring>

#include "prov_test_util.h"
#include "provider/rnetmsg.h"

using namespace prov_test;

namespace {

DWORD err() {
    return CSP_GetLastError();
}

void* WINAPI test_alloc(size_t n) {
    return std::malloc(n);
}
void WINAPI test_free(void* p) {
    std::free(p);
}

struct Recipient {
    DWORD type;
    const char* container;
};

class CapiKeyTrans : public ::testing::TestWithParam<Recipient> {};

TEST_P(CapiKeyTrans, RoundTripsBetweenContainers) {
    const Recipient& r = GetParam();
    HCRYPTPROV recip = 0;
    ASSERT_TRUE(CryptAcquireContextA(&recip, r.container, nullptr, r.type, CRYPT_NEWKEYSET));
    HCRYPTKEY pair = 0;
    ASSERT_TRUE(CryptGenKey(recip, AT_KEYEXCHANGE, 0, &pair));
    Bytes info_buf = export_public_key_info(recip, AT_KEYEXCHANGE);
    auto* spki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(info_buf.data());

    // Sender: a type-80 verify context holds the session key whatever the recipient's type.
    HCRYPTPROV sender = 0;
    ASSERT_TRUE(
        CryptAcquireContextA(&sender, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    CMSG_CONTENT_ENCRYPT_INFO cei{};
    cei.cbSize = sizeof(cei);
    cei.hCryptProv = sender;
    cei.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(szOID_CP_GOST_28147);
    cei.pfnAlloc = test_alloc;
    cei.pfnFree = test_free;
    ASSERT_TRUE(RNetMsgDllGenContentEncryptKey(&cei, 0, nullptr)) << std::hex << err();
    ASSERT_NE(cei.hContentEncryptKey, 0u);
    EXPECT_EQ(cei.ContentEncryptionAlgorithm.Parameters.cbData, 23u);
    EXPECT_TRUE(cei.dwFlags & CMSG_CONTENT_ENCRYPT_FREE_PARA_FLAG);
    DWORD mode = CRYPT_MODE_CBC;
    DWORD padding = ISO10126_PADDING;
    ASSERT_TRUE(
        CryptSetKeyParam(cei.hContentEncryptKey, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0));
    ASSERT_TRUE(
        CryptSetKeyParam(cei.hContentEncryptKey, KP_PADDING, reinterpret_cast<BYTE*>(&padding), 0));
    Bytes iv(8);
    DWORD cb = 8;
    ASSERT_TRUE(CryptGetKeyParam(cei.hContentEncryptKey, KP_IV, iv.data(), &cb, 0));
    const std::string msg = "Key transport content, not a multiple of eight";
    Bytes ct(msg.begin(), msg.end());
    ct.resize(64);
    DWORD n = static_cast<DWORD>(msg.size());
    ASSERT_TRUE(CryptEncrypt(cei.hContentEncryptKey, 0, TRUE, 0, ct.data(), &n, 64));
    ct.resize(n);

    CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO enc{};
    enc.cbSize = sizeof(enc);
    enc.KeyEncryptionAlgorithm = spki->Algorithm;
    enc.RecipientPublicKey = spki->PublicKey;
    enc.hCryptProv = sender;
    CMSG_KEY_TRANS_ENCRYPT_INFO out{};
    out.cbSize = sizeof(out);
    out.KeyEncryptionAlgorithm = spki->Algorithm;
    ASSERT_TRUE(RNetMsgDllExportKeyTrans(&cei, &enc, &out, 0, nullptr)) << std::hex << err();
    ASSERT_GT(out.EncryptedKey.cbData, 100u);
    EXPECT_EQ(out.EncryptedKey.pbData[0], 0x30);  // a DER GostR3410-KeyTransport

    // Recipient: the content algorithm names parameter set Z and an IV of its own choice.
    Bytes params = from_hex("30150408a1a2a3a4a5a6a7a806092a8503070102050101");
    CRYPT_ALGORITHM_IDENTIFIER content{const_cast<LPSTR>(szOID_CP_GOST_28147),
                                       {static_cast<DWORD>(params.size()), params.data()}};
    CMSG_KEY_TRANS_RECIPIENT_INFO ri{};
    ri.KeyEncryptionAlgorithm = spki->Algorithm;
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
    ASSERT_TRUE(CryptSetKeyParam(session, KP_IV, iv.data(), 0));
    n = static_cast<DWORD>(ct.size());
    ASSERT_TRUE(CryptDecrypt(session, 0, TRUE, 0, ct.data(), &n)) << std::hex << err();
    EXPECT_EQ(std::string(ct.begin(), ct.begin() + n), msg);

    // A damaged transport is refused.
    out.EncryptedKey.pbData[out.EncryptedKey.cbData - 20] ^= 1;
    HCRYPTKEY bad = 0;
    EXPECT_FALSE(RNetMsgDllImportKeyTrans(&content, &para, 0, nullptr, &bad));

    test_free(out.EncryptedKey.pbData);
    test_free(cei.ContentEncryptionAlgorithm.Parameters.pbData);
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
    BYTE tag = 0;
    while (p < end) {
        if (!der_read(p, end, tag, c, n)) {
            return false;
        }
        if (tag == want) {
            return true;
        }
    }
    return false;
}

TEST(CapiKeyTransCms, DecryptsOpensslEnvelopedData) {
    ASSERT_EQ(run("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " +
                  path("r.pem")),
              0);
    ASSERT_EQ(run("openssl req -engine gost -x509 -new -key " + path("r.pem") +
                  " -subj /CN=recipient -days 2 -md_gost12_256 -out " + path("r.crt")),
              0);
    const std::string msg = "Content enveloped by openssl for a GOST recipient.";
    write_file(path("m"), Bytes(msg.begin(), msg.end()));
    ASSERT_EQ(run("openssl cms -engine gost -encrypt -binary -gost89 -in " + path("m") +
                  " -outform DER -out " + path("env.der") + " " + path("r.crt")),
              0);
    ASSERT_TRUE(trv_import_pkcs8_container("cmsrecip", AT_KEYEXCHANGE, path("r.pem").c_str(),
                                           nullptr, nullptr, 0));
    Bytes env = read_file(path("env.der"));
    const BYTE* end = env.data() + env.size();
    const BYTE* p = env.data();
    const BYTE* c = nullptr;
    size_t n = 0;
    BYTE tag = 0;
    ASSERT_TRUE(der_read(p, end, tag, c, n));  // ContentInfo
    p = c;
    end = c + n;
    ASSERT_TRUE(child(p, end, 0xA0, c, n));  // [0]
    p = c;
    end = c + n;
    ASSERT_TRUE(der_read(p, end, tag, c, n));  // EnvelopedData
    p = c;
    end = c + n;
    ASSERT_TRUE(child(p, end, 0x31, c, n));  // recipientInfos
    const BYTE* after_recips = p;
    const BYTE* q = c;
    const BYTE* qend = c + n;
    ASSERT_TRUE(der_read(q, qend, tag, c, n));  // KeyTransRecipientInfo
    q = c;
    qend = c + n;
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
    Bytes params(a, aend);
    ASSERT_TRUE(child(q, qend, 0x80, c, n));  // encryptedContent
    Bytes ct(c, c + n);

    HCRYPTPROV recip = 0;
    ASSERT_TRUE(CryptAcquireContextA(&recip, "cmsrecip", nullptr, PROV_GOST_2012_256, 0));
    CRYPT_ALGORITHM_IDENTIFIER content{const_cast<LPSTR>(szOID_CP_GOST_28147),
                                       {static_cast<DWORD>(params.size()), params.data()}};
    CMSG_KEY_TRANS_RECIPIENT_INFO ri{};
    ri.EncryptedKey = {static_cast<DWORD>(wrapped.size()), wrapped.data()};
    CMSG_CTRL_KEY_TRANS_DECRYPT_PARA para{};
    para.cbSize = sizeof(para);
    para.hCryptProv = recip;
    para.dwKeySpec = AT_KEYEXCHANGE;
    para.pKeyTrans = &ri;
    HCRYPTKEY session = 0;
    ASSERT_TRUE(RNetMsgDllImportKeyTrans(&content, &para, 0, nullptr, &session))
        << std::hex << err();
    DWORD len = static_cast<DWORD>(ct.size());
    ASSERT_TRUE(CryptDecrypt(session, 0, TRUE, 0, ct.data(), &len));  // CFB, the key's IV
    EXPECT_EQ(std::string(ct.begin(), ct.begin() + len), msg);
    CryptDestroyKey(session);
    CryptReleaseContext(recip, 0);
}

TEST(CapiDefaultProv, FindsProviderForAlgorithms) {
    HCRYPTPROV h = TRVCAPI_I_CryptGetDefaultCryptProv(CALG_GR3411, 0);
    ASSERT_NE(h, 0u);
    DWORD type = 0;
    DWORD cb = sizeof(type);
    ASSERT_TRUE(CryptGetProvParam(h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &cb, 0));
    EXPECT_TRUE(type == 75 || type == 80 || type == 81);
    CryptReleaseContext(h, 0);
    h = TRVCAPI_I_CryptGetDefaultCryptProv(CALG_SHA_256, CALG_RSA_SIGN);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(CryptGetProvParam(h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &cb, 0));
    EXPECT_EQ(type, (DWORD)PROV_RSA_AES);
    CryptReleaseContext(h, 0);
    EXPECT_EQ(TRVCAPI_I_CryptGetDefaultCryptProv(0x1234, 0), 0u);
}

}  // namespace

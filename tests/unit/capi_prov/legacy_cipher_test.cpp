// OpenSSL's legacy ciphers (single DES, RC2) come from a library context of the platform's own:
// the default context stays as OpenSSL makes it for the host. CTest runs each test in a process of
// its own, so what the test sees first is the default context before the platform loaded.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "prov_test_util.h"

using namespace prov_test;

namespace {

bool fetchable_by_default(const char* name) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_free(c);
    ERR_clear_error();
    return c != nullptr;
}

TEST(LegacyCiphers, DefaultContextUnchangedAndCiphersAgreeWithOpenssl) {
    const char* const kProbes[] = {"RC2-CBC", "DES-ECB", "DES-CBC"};
    std::vector<bool> before;
    for (const char* name : kProbes) {
        before.push_back(fetchable_by_default(name));
    }
    const int legacyBefore = OSSL_PROVIDER_available(nullptr, "legacy");

    struct Case {
        ALG_ID alg;
        DWORD mode;
        const char* key;
        const char* openssl;  // openssl enc cipher option
    } cases[] = {
        {CALG_DES, CRYPT_MODE_ECB, "0123456789abcdef", "-des-ecb"},
        {CALG_DES, CRYPT_MODE_CBC, "0123456789abcdef", "-des-cbc"},
        {CALG_RC2, CRYPT_MODE_CBC, "00112233445566778899aabbccddeeff", "-rc2-cbc"},
        {CALG_RC2, CRYPT_MODE_ECB, "00112233445566778899aabbccddeeff", "-rc2-ecb"},
    };
    const Bytes iv = from_hex("1122334455667788");
    Bytes data(64);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<BYTE>(i * 7);
    }
    write_file(path("legacy-plain"), data);
    Ctx a(PROV_RSA_AES);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.openssl);
        Bytes secret = from_hex(k.key);
        Bytes blob = {PLAINTEXTKEYBLOB,
                      2,
                      0,
                      0,
                      static_cast<BYTE>(k.alg & 0xFF),
                      static_cast<BYTE>(k.alg >> 8),
                      0,
                      0,
                      static_cast<BYTE>(secret.size()),
                      0,
                      0,
                      0};
        blob.insert(blob.end(), secret.begin(), secret.end());
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptImportKey(a.h, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key))
            << std::hex << CSP_GetLastError();
        ASSERT_TRUE(CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&k.mode), 0));
        ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));
        Bytes ct = data;
        DWORD n = static_cast<DWORD>(ct.size());
        // Not final: whole blocks without the provider's padding, as openssl enc -nopad.
        ASSERT_TRUE(CryptEncrypt(key, 0, FALSE, 0, ct.data(), &n, n))
            << std::hex << CSP_GetLastError();
        CryptDestroyKey(key);
        std::string ivOption = k.mode == CRYPT_MODE_CBC ? " -iv " + to_hex(iv) : "";
        ASSERT_EQ(run(std::string("openssl enc -provider legacy -provider default ") + k.openssl +
                      " -nopad -K " + k.key + ivOption + " -in " + path("legacy-plain") + " -out " +
                      path("legacy-ct")),
                  0);
        EXPECT_EQ(ct, read_file(path("legacy-ct")));
    }

    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(fetchable_by_default(kProbes[i]), before[i]) << kProbes[i];
    }
    EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "legacy"), legacyBefore);
}

}  // namespace

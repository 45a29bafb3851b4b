// Certificate properties: size query then data, ERROR_MORE_DATA, deletion, enumeration, the key
// provider structure, hash properties computed on demand, sharing between contexts of a store.
#include <openssl/evp.h>

#include <cstring>
#include <thread>

#include "capi_cert_util.h"

using namespace capi_test;

namespace {

// Asks for the size first and then for the data. An empty result stands both for a property that
// is absent and for one stored with zero bytes, so a test that must tell them apart has to look at
// the call's own return value or last error.
Bytes get_prop(PCCERT_CONTEXT c, DWORD id) {
    DWORD n = 0;
    if (!CertGetCertificateContextProperty(c, id, nullptr, &n)) {
        return Bytes();
    }
    Bytes out(n);
    EXPECT_TRUE(CertGetCertificateContextProperty(c, id, out.data(), &n));
    out.resize(n);
    return out;
}

TEST(CertProperties, BlobPropertiesTable) {
    Cert c = cert("signer-rsa");
    ASSERT_NE(c, nullptr);
    const std::wstring friendly = L"Подпись";
    // The range runs one character past size(), so the terminating null belongs to the stored
    // value: seven letters and the null, at four bytes per wchar_t on Linux, make 32 bytes.
    Bytes friendlyBytes((const BYTE*)friendly.c_str(),
                        (const BYTE*)(friendly.c_str() + friendly.size() + 1));
    struct Case {
        DWORD id;
        Bytes value;
    } cases[] = {{CERT_FRIENDLY_NAME_PROP_ID, friendlyBytes},
                 {CERT_CA_OCSP_AUTHORITY_INFO_ACCESS_PROP_ID, Bytes{0x30, 0x00}},
                 {CERT_DESCRIPTION_PROP_ID, Bytes{'d'}},
                 {CERT_FIRST_USER_PROP_ID, Bytes(300, 0x5A)},
                 {CERT_ENHKEY_USAGE_PROP_ID, Bytes()}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        DWORD n = 0;
        // All rows share one certificate, so an id may appear in the table once: a repeated id
        // would find the earlier row's value here and fail.
        EXPECT_FALSE(CertGetCertificateContextProperty(c.get(), k.id, nullptr, &n));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
        // The row with no bytes still passes the address of a blob, with a length of 0. That
        // stores an empty value, whereas a null blob pointer deletes the property, as at the end
        // of this test.
        CRYPT_DATA_BLOB blob{(DWORD)k.value.size(), (BYTE*)k.value.data()};
        ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), k.id, 0, &blob));
        ASSERT_TRUE(CertGetCertificateContextProperty(c.get(), k.id, nullptr, &n));
        EXPECT_EQ(n, k.value.size());
        // A zero-length value has no buffer that is too small, and n - 1 would wrap around to the
        // largest DWORD.
        if (n > 0) {
            Bytes small(n);
            // One byte short of the value: for the 300-byte row m goes in as 299, and the refused
            // call must set it to 300.
            DWORD m = n - 1;
            EXPECT_FALSE(CertGetCertificateContextProperty(c.get(), k.id, small.data(), &m));
            EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_MORE_DATA);
            EXPECT_EQ(m, n);
        }
        EXPECT_EQ(get_prop(c.get(), k.id), k.value);
    }
    // Enumeration walks the ids in increasing order.
    std::vector<DWORD> ids;
    // Id 0 both starts the walk and ends it; each step passes the id returned by the one before.
    for (DWORD id = CertEnumCertificateContextProperties(c.get(), 0); id != 0;
         id = CertEnumCertificateContextProperties(c.get(), id)) {
        ids.push_back(id);
    }
    // The rows were set in another order, friendly name first and enhanced key usage last, so this
    // sequence cannot be mere order of insertion.
    EXPECT_EQ(ids,
              (std::vector<DWORD>{
                  CERT_ENHKEY_USAGE_PROP_ID, CERT_FRIENDLY_NAME_PROP_ID, CERT_DESCRIPTION_PROP_ID,
                  CERT_CA_OCSP_AUTHORITY_INFO_ACCESS_PROP_ID, CERT_FIRST_USER_PROP_ID}));
    // NULL deletes.
    ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, nullptr));
    DWORD n = 0;
    EXPECT_FALSE(
        CertGetCertificateContextProperty(c.get(), CERT_FRIENDLY_NAME_PROP_ID, nullptr, &n));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
}

TEST(CertProperties, KeyProvInfoRoundTrip) {
    Cert c = cert("signer-gost2012-256");
    ASSERT_NE(c, nullptr);
    BYTE pin[] = {1, 2, 3};
    CRYPT_KEY_PROV_PARAM param{0x21, pin, 3, 0};
    CRYPT_KEY_PROV_INFO info{(LPWSTR)L"container-Ж", nullptr, 80, 0x20, 1, &param, AT_KEYEXCHANGE};
    ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    // A first guess that is too small gets ERROR_MORE_DATA and the size (the 512-byte pattern).
    DWORD n = 8;
    BYTE tiny[8];
    // Eight bytes cannot hold even the fixed structure, whose two string pointers alone take 16 on
    // a 64-bit build.
    EXPECT_FALSE(CertGetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, tiny, &n));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_MORE_DATA);
    // n now carries the full size written by the refused call, so no separate query with a null
    // buffer is needed.
    Bytes buf(n);
    ASSERT_TRUE(
        CertGetCertificateContextProperty(c.get(), CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &n));
    // The strings and parameters are reached through pointers into buf, so got is usable only
    // while buf lives and is not resized.
    auto* got = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
    EXPECT_STREQ(got->pwszContainerName, L"container-Ж");
    EXPECT_EQ(got->pwszProvName, nullptr);
    EXPECT_EQ(got->dwProvType, 80u);
    EXPECT_EQ(got->dwFlags, 0x20u);
    EXPECT_EQ(got->dwKeySpec, (DWORD)AT_KEYEXCHANGE);
    ASSERT_EQ(got->cProvParam, 1u);
    EXPECT_EQ(got->rgProvParam[0].dwParam, 0x21u);
    EXPECT_EQ(Bytes(got->rgProvParam[0].pbData, got->rgProvParam[0].pbData + 3),
              Bytes(pin, pin + 3));
    // Self-contained: every pointer lies inside the returned block.
    auto inside = [&](const void* p) { return p >= buf.data() && p < buf.data() + buf.size(); };
    // The provider name is left out of these checks because it is null and so points into no
    // block.
    EXPECT_TRUE(inside(got->pwszContainerName));
    EXPECT_TRUE(inside(got->rgProvParam));
    EXPECT_TRUE(inside(got->rgProvParam[0].pbData));
}

TEST(CertProperties, ComputedHashesAndKeyIdentifier) {
    Cert c = cert("signer-gost2012-256");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(get_prop(c.get(), CERT_SHA1_HASH_PROP_ID), sha1_of(c.get()));
    Bytes md5(16);
    DWORD n = 16;
    // The return value is not looked at: had the call written nothing, md5 would keep its zeros
    // and the comparison below would fail.
    CryptHashCertificate(0, CALG_MD5, 0, c->pbCertEncoded, c->cbCertEncoded, md5.data(), &n);
    EXPECT_EQ(get_prop(c.get(), CERT_MD5_HASH_PROP_ID), md5);
    // The key identifier is the subject key identifier extension's value.
    Bytes ski = ski_of(c.get());
    // Without this check two empty results would compare equal, since get_prop also returns
    // nothing for a missing property.
    EXPECT_EQ(ski.size(), 20u);
    EXPECT_EQ(get_prop(c.get(), CERT_KEY_IDENTIFIER_PROP_ID), ski);
}

// The SHA-1 of a certificate or CRL is computed when first asked for and kept: threads asking at
// once (the property, a find by hash, adding the same CRL) all see OpenSSL's digest, and the
// store keeps one copy of the CRL.
TEST(CertProperties, Sha1OnDemandFromManyThreads) {
    Bytes der = pki("signer-gost2012-256.der");
    Bytes expect(20);
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(der.data(), der.size(), expect.data(), &len, EVP_sha1(), nullptr), 1);
    Bytes crlDer = pki("inter-gost.crl");
    Store store = memory_store();
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), kEnc, der.data(), (DWORD)der.size(),
                                                 CERT_STORE_ADD_NEW, &added));
    // The test asks for no hash of this context before the threads start, so their requests can
    // meet at the first computation.
    Cert c(added);
    Crl crl(CertCreateCRLContext(kEnc, crlDer.data(), (DWORD)crlDer.size()));
    ASSERT_NE(crl, nullptr);
    struct Seen {
        bool found = false, crlAdded = false, hash = false;
    };
    // Sized before any thread starts, because each thread keeps a reference to its own element;
    // growing the vector later would leave those references dangling.
    std::vector<Seen> seen(8);
    std::vector<std::thread> threads;
    for (Seen& mine : seen) {
        threads.emplace_back([&] {
            CRYPT_HASH_BLOB hash{20, expect.data()};
            PCCERT_CONTEXT found = CertFindCertificateInStore(store.get(), kEnc, 0,
                                                              CERT_FIND_SHA1_HASH, &hash, nullptr);
            // The null test comes first so that a failed find is recorded as false instead of
            // being dereferenced.
            mine.found = found != nullptr &&
                         CertCompareCertificate(kEnc, found->pCertInfo, c->pCertInfo) != FALSE;
            CertFreeCertificateContext(found);
            // With this disposition an add that meets the CRL already there still succeeds, so all
            // eight threads expect success while the store ends with a single copy.
            mine.crlAdded = CertAddCRLContextToStore(store.get(), crl.get(),
                                                     CERT_STORE_ADD_USE_EXISTING, nullptr) != FALSE;
            mine.hash = get_prop(c.get(), CERT_SHA1_HASH_PROP_ID) == expect;
        });
    }
    // The results are read only after every thread has been joined, so the plain bool fields need
    // no lock.
    for (std::thread& t : threads) {
        t.join();
    }
    for (const Seen& one : seen) {
        EXPECT_TRUE(one.found && one.crlAdded && one.hash) << one.found << one.crlAdded << one.hash;
    }
    PCCRL_CONTEXT first = CertEnumCRLsInStore(store.get(), nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CertEnumCRLsInStore(store.get(), first), nullptr);  // frees first
}

TEST(CertProperties, SharedByContextsOfTheSameStoreElement) {
    Store store = memory_store();
    Cert c = cert("signer-rsa");
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), c.get(), CERT_STORE_ADD_NEW, &added));
    Cert inStore(added);
    EXPECT_EQ(inStore->hCertStore, store.get());
    BYTE v = 7;
    CRYPT_DATA_BLOB blob{1, &v};
    ASSERT_TRUE(
        CertSetCertificateContextProperty(inStore.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
    // The store holds one element, so a fresh enumeration must return the one that inStore refers
    // to, here through a context obtained separately.
    Cert found(CertEnumCertificatesInStore(store.get(), nullptr));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(get_prop(found.get(), CERT_FRIENDLY_NAME_PROP_ID), Bytes{7});
    // The context that was added is separate: the store took a copy of its properties.
    EXPECT_TRUE(get_prop(c.get(), CERT_FRIENDLY_NAME_PROP_ID).empty());
}

}  // namespace

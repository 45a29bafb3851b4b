// Stores: add dispositions, find types, collection order, enumeration with the previous context
// released, deletion, and the system stores of the platform home (names, flags, bad files, and
// persistence into a new process).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "capi_cert_util.h"
#include "support/support.h"
#include "test_home.h"

using namespace capi_test;

namespace {

DWORD count_certs(HCERTSTORE s) {
    DWORD n = 0;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(s, c)) {
        ++n;
    }
    return n;
}

std::vector<std::string> subjects_in_order(HCERTSTORE s) {
    std::vector<std::string> out;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(s, c)) {
        char buf[256];
        CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
        out.push_back(buf);
    }
    return out;
}

void set_blob(PCCERT_CONTEXT c, DWORD id, BYTE v) {
    CRYPT_DATA_BLOB b{1, &v};
    ASSERT_TRUE(CertSetCertificateContextProperty(c, id, 0, &b));
}

int get_blob(PCCERT_CONTEXT c, DWORD id) {
    BYTE v = 0;
    DWORD n = 1;
    return CertGetCertificateContextProperty(c, id, &v, &n) ? v : -1;
}

const DWORD kX = CERT_FIRST_USER_PROP_ID, kY = CERT_FIRST_USER_PROP_ID + 1,
            kZ = CERT_FIRST_USER_PROP_ID + 2;

TEST(CertStore, AddDispositionsTable) {
    struct Case {
        DWORD disposition;
        bool ok;
        HRESULT error;
        DWORD count;
        int x, y, z;  // properties of the first element afterwards (-1: absent)
    } cases[] = {
        {CERT_STORE_ADD_NEW, false, CRYPT_E_EXISTS, 1, 1, -1, 9},
        {CERT_STORE_ADD_USE_EXISTING, true, 0, 1, 2, 3, 9},
        {CERT_STORE_ADD_REPLACE_EXISTING, true, 0, 1, 2, 3, -1},
        {CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, true, 0, 1, 2, 3, 9},
        {CERT_STORE_ADD_ALWAYS, true, 0, 2, 1, -1, 9},
        {CERT_STORE_ADD_NEWER, false, CRYPT_E_EXISTS, 1, 1, -1, 9},
        {99, false, E_INVALIDARG, 1, 1, -1, 9},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.disposition);
        Store store = memory_store();
        Cert first = cert("signer-rsa");
        set_blob(first.get(), kX, 1);
        set_blob(first.get(), kZ, 9);
        ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), first.get(), CERT_STORE_ADD_NEW,
                                                     nullptr));
        Cert second = cert("signer-rsa");
        set_blob(second.get(), kX, 2);
        set_blob(second.get(), kY, 3);
        PCCERT_CONTEXT out = nullptr;
        BOOL ok = CertAddCertificateContextToStore(store.get(), second.get(), k.disposition, &out);
        EXPECT_EQ(ok != FALSE, k.ok);
        if (ok) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(out->hCertStore, store.get());
            CertFreeCertificateContext(out);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(CSP_GetLastError(),
                      k.error == E_INVALIDARG ? (DWORD)ERROR_INVALID_PARAMETER : (DWORD)k.error);
        }
        EXPECT_EQ(count_certs(store.get()), k.count);
        Cert e(CertEnumCertificatesInStore(store.get(), nullptr));
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(get_blob(e.get(), kX), k.x);
        EXPECT_EQ(get_blob(e.get(), kY), k.y);
        EXPECT_EQ(get_blob(e.get(), kZ), k.z);
    }
}

TEST(CertStore, AddEncodedAndCrls) {
    Store store = memory_store();
    Bytes der = pki("signer-gost2001.der");
    PCCERT_CONTEXT c = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store.get(), kEnc, der.data(), (DWORD)der.size(),
                                                 CERT_STORE_ADD_ALWAYS, &c));
    Cert held(c);
    EXPECT_EQ(Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded), der);
    Bytes bad(der.begin(), der.end() - 1);
    EXPECT_FALSE(CertAddEncodedCertificateToStore(store.get(), kEnc, bad.data(), (DWORD)bad.size(),
                                                  CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_NE(CSP_GetLastError(), 0u);

    Crl gost = crl("inter-gost");
    Crl rsa = crl("inter-rsa");
    ASSERT_TRUE(CertAddCRLContextToStore(store.get(), gost.get(), CERT_STORE_ADD_NEW, nullptr));
    ASSERT_TRUE(CertAddCRLContextToStore(store.get(), rsa.get(), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_FALSE(CertAddCRLContextToStore(store.get(), rsa.get(), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_EXISTS);
    int n = 0;
    for (PCCRL_CONTEXT p = CertEnumCRLsInStore(store.get(), nullptr); p != nullptr;
         p = CertEnumCRLsInStore(store.get(), p)) {
        ++n;
    }
    EXPECT_EQ(n, 2);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
    // CRLs issued by a certificate, and an existing CRL.
    Cert interRsa = cert("inter-rsa");
    PCCRL_CONTEXT found =
        CertFindCRLInStore(store.get(), kEnc, 0, CRL_FIND_ISSUED_BY, interRsa.get(), nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->cbCrlEncoded, rsa->cbCrlEncoded);
    EXPECT_EQ(CertFindCRLInStore(store.get(), kEnc, 0, CRL_FIND_ISSUED_BY, interRsa.get(), found),
              nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
    Crl existing(CertFindCRLInStore(store.get(), kEnc, 0, CRL_FIND_EXISTING, gost.get(), nullptr));
    ASSERT_NE(existing, nullptr);
    EXPECT_EQ(existing->cbCrlEncoded, gost->cbCrlEncoded);
}

class FindTypes : public ::testing::Test {
protected:
    void SetUp() override {
        m_store = memory_store();
        for (const char* n : {"root-gost", "inter-gost", "signer-gost2001", "signer-gost2012-256",
                              "signer-rsa", "inter-rsa"}) {
            Cert c = cert(n);
            ASSERT_TRUE(CertAddCertificateContextToStore(m_store.get(), c.get(), CERT_STORE_ADD_NEW,
                                                         nullptr));
            m_certs[n] = std::move(c);
        }
    }

    // Every match of a find, by simple display name.
    std::vector<std::string> find_all(DWORD type, const void* para) {
        std::vector<std::string> out;
        for (PCCERT_CONTEXT c =
                 CertFindCertificateInStore(m_store.get(), kEnc, 0, type, para, nullptr);
             c != nullptr; c = CertFindCertificateInStore(m_store.get(), kEnc, 0, type, para, c)) {
            char buf[256];
            CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
            out.push_back(buf);
        }
        EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND);
        return out;
    }

    Store m_store;
    std::map<std::string, Cert> m_certs;
};

TEST_F(FindTypes, Table) {
    const CERT_INFO* signer = m_certs["signer-gost2012-256"]->pCertInfo;
    Bytes hash = sha1_of(m_certs["signer-rsa"].get());
    CRYPT_HASH_BLOB hashBlob{20, hash.data()};
    Bytes keyId = ski_of(m_certs["signer-gost2012-256"].get());
    CRYPT_HASH_BLOB keyIdBlob{(DWORD)keyId.size(), keyId.data()};
    CERT_ID byIssuerSerial{};
    byIssuerSerial.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    byIssuerSerial.IssuerSerialNumber.Issuer = signer->Issuer;
    byIssuerSerial.IssuerSerialNumber.SerialNumber = signer->SerialNumber;
    CERT_ID byKeyId{};
    byKeyId.dwIdChoice = CERT_ID_KEY_IDENTIFIER;
    byKeyId.KeyId = keyIdBlob;
    CERT_ID bySha1{};
    bySha1.dwIdChoice = CERT_ID_SHA1_HASH;
    bySha1.HashId = hashBlob;
    Bytes missingHash(20, 0);
    CRYPT_HASH_BLOB missing{20, missingHash.data()};
    const std::string kGost256 = "Signer GOST 2012-256";
    const std::string kGost01 = "Signer GOST 2001";
    struct Case {
        const char* name;
        DWORD type;
        const void* para;
        std::vector<std::string> expect;
    } cases[] = {
        {"sha1", CERT_FIND_SHA1_HASH, &hashBlob, {"Signer RSA 2048"}},
        {"sha1 missing", CERT_FIND_SHA1_HASH, &missing, {}},
        {"subject name",
         CERT_FIND_SUBJECT_NAME,
         &m_certs["inter-gost"]->pCertInfo->Subject,
         {"Trovane Test GOST CA"}},
        {"issuer name", CERT_FIND_ISSUER_NAME, &signer->Issuer, {kGost01, kGost256}},
        {"subject str A", CERT_FIND_SUBJECT_STR_A, "2012-256", {kGost256}},
        {"subject str A any case",
         CERT_FIND_SUBJECT_STR_A,
         "TROVANE TEST GOST",
         {"Trovane Test GOST Root", "Trovane Test GOST CA"}},
        {"subject str W Cyrillic", CERT_FIND_SUBJECT_STR_W, L"ПОДПИСЬ", {kGost256}},
        {"key identifier", CERT_FIND_KEY_IDENTIFIER, &keyIdBlob, {kGost256}},
        {"cert id issuer serial", CERT_FIND_CERT_ID, &byIssuerSerial, {kGost256}},
        {"cert id key id", CERT_FIND_CERT_ID, &byKeyId, {kGost256}},
        {"cert id sha1", CERT_FIND_CERT_ID, &bySha1, {"Signer RSA 2048"}},
        {"subject cert", CERT_FIND_SUBJECT_CERT, signer, {kGost256}},
        {"existing", CERT_FIND_EXISTING, m_certs["inter-rsa"].get(), {"Trovane Test RSA CA"}},
        {"any",
         CERT_FIND_ANY,
         nullptr,
         {"Trovane Test GOST Root", "Trovane Test GOST CA", kGost01, kGost256, "Signer RSA 2048",
          "Trovane Test RSA CA"}},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(find_all(k.type, k.para), k.expect) << k.name;
    }
    // A bad find type or a missing parameter is an argument error, not "not found".
    EXPECT_EQ(CertFindCertificateInStore(m_store.get(), kEnc, 0, 0x12345, &hashBlob, nullptr),
              nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(
        CertFindCertificateInStore(m_store.get(), kEnc, 0, CERT_FIND_SHA1_HASH, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST_F(FindTypes, PreviousContextIsReleasedByTheCall) {
    PCCERT_CONTEXT first = CertEnumCertificatesInStore(m_store.get(), nullptr);
    ASSERT_NE(first, nullptr);
    PCCERT_CONTEXT extra = CertDuplicateCertificateContext(first);
    PCCERT_CONTEXT second = CertEnumCertificatesInStore(m_store.get(), first);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(CertFreeCertificateContext(extra));   // the duplicate's reference
    EXPECT_FALSE(CertFreeCertificateContext(first));  // already released by the enumeration
    CertFreeCertificateContext(second);
}

TEST_F(FindTypes, DeleteAndStoreLifetime) {
    HCERTSTORE h = m_store.get();
    Cert rsa(CertFindCertificateInStore(h, kEnc, 0, CERT_FIND_SUBJECT_STR_A, "RSA 2048", nullptr));
    ASSERT_NE(rsa, nullptr);
    PCCERT_CONTEXT keep = CertDuplicateCertificateContext(rsa.get());
    ASSERT_TRUE(CertDeleteCertificateFromStore(rsa.release()));  // frees that reference
    EXPECT_EQ(count_certs(h), 5u);
    EXPECT_EQ(CertFindCertificateInStore(h, kEnc, 0, CERT_FIND_SUBJECT_STR_A, "RSA 2048", nullptr),
              nullptr);
    // A context out keeps the store alive after its handle is closed.
    m_store.reset();
    EXPECT_EQ(keep->hCertStore, h);
    EXPECT_EQ(count_certs(keep->hCertStore), 5u);
    EXPECT_TRUE(CertFreeCertificateContext(keep));
    // Now the store is gone: its handle is refused.
    EXPECT_EQ(CertEnumCertificatesInStore(h, nullptr), nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CertCloseStore(h, 0));
}

// A close beyond the opens must not drop the reference a context (or a collection) holds: the
// store would be freed under them.
TEST_F(FindTypes, OverCloseIsRefusedWhileContextsHoldTheStore) {
    HCERTSTORE h = m_store.release();
    HCERTSTORE dup = CertDuplicateStore(h);
    ASSERT_EQ(dup, h);
    Cert c(CertEnumCertificatesInStore(h, nullptr));
    ASSERT_NE(c, nullptr);
    HCERTSTORE coll = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertAddStoreToCollection(coll, h, 0, 0));
    EXPECT_TRUE(CertCloseStore(h, 0));
    EXPECT_TRUE(CertCloseStore(dup, 0));
    EXPECT_FALSE(CertCloseStore(h, 0));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CertCloseStore(h, 0));
    // The context and the collection still reach the store, and a context's store handle can be
    // duplicated again and closed once.
    EXPECT_EQ(count_certs(c->hCertStore), 6u);
    EXPECT_EQ(count_certs(coll), 6u);
    HCERTSTORE again = CertDuplicateStore(c->hCertStore);
    ASSERT_EQ(again, h);
    EXPECT_TRUE(CertCloseStore(again, 0));
    EXPECT_FALSE(CertCloseStore(again, 0));
    c.reset();
    EXPECT_EQ(count_certs(coll), 6u);
    EXPECT_TRUE(CertCloseStore(coll, 0));
    EXPECT_EQ(CertEnumCertificatesInStore(h, nullptr), nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST(CertStore, StoreReachedTwiceThroughCollectionsIsWalkedOnce) {
    // One memory store held by a collection directly and through an inner collection: every
    // certificate comes once and the walk ends.
    Store a = memory_store();
    for (const char* name : {"root-rsa", "inter-rsa"}) {
        Cert x = cert(name);
        ASSERT_TRUE(CertAddCertificateContextToStore(a.get(), x.get(), CERT_STORE_ADD_NEW, nullptr));
    }
    Store inner(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    ASSERT_TRUE(CertAddStoreToCollection(inner.get(), a.get(), 0, 0));
    Store outer(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    ASSERT_TRUE(CertAddStoreToCollection(outer.get(), inner.get(), 0, 0));
    ASSERT_TRUE(CertAddStoreToCollection(outer.get(), a.get(), 0, 0));
    EXPECT_EQ(subjects_in_order(outer.get()),
              (std::vector<std::string>{"Trovane Test RSA Root", "Trovane Test RSA CA"}));
}

TEST(CertStore, CollectionOrderTable) {
    // Members: A (root-gost, inter-gost), B (signer-rsa), C (inter-rsa).
    struct Case {
        DWORD prioA, prioB, prioC;
        std::vector<std::string> expect;
    } cases[] = {
        {0,
         0,
         0,
         {"Trovane Test GOST Root", "Trovane Test GOST CA", "Signer RSA 2048",
          "Trovane Test RSA CA"}},
        {0,
         2,
         0,
         {"Signer RSA 2048", "Trovane Test GOST Root", "Trovane Test GOST CA",
          "Trovane Test RSA CA"}},
        {1,
         2,
         3,
         {"Trovane Test RSA CA", "Signer RSA 2048", "Trovane Test GOST Root",
          "Trovane Test GOST CA"}},
    };
    for (const Case& k : cases) {
        Store a = memory_store(), b = memory_store(), c = memory_store();
        for (auto [store, name] : {std::pair<HCERTSTORE, const char*>{a.get(), "root-gost"},
                                   {a.get(), "inter-gost"},
                                   {b.get(), "signer-rsa"},
                                   {c.get(), "inter-rsa"}}) {
            Cert x = cert(name);
            ASSERT_TRUE(
                CertAddCertificateContextToStore(store, x.get(), CERT_STORE_ADD_NEW, nullptr));
        }
        Store coll(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
        ASSERT_TRUE(CertAddStoreToCollection(coll.get(), a.get(), 0, k.prioA));
        ASSERT_TRUE(CertAddStoreToCollection(coll.get(), b.get(),
                                             CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG, k.prioB));
        ASSERT_TRUE(CertAddStoreToCollection(coll.get(), c.get(), 0, k.prioC));
        // The collection keeps its members: the callers' handles may go.
        a.reset();
        c.reset();
        EXPECT_EQ(subjects_in_order(coll.get()), k.expect);
        // Additions go to the member that takes them.
        Cert extra = cert("signer-gost2001");
        PCCERT_CONTEXT added = nullptr;
        ASSERT_TRUE(
            CertAddCertificateContextToStore(coll.get(), extra.get(), CERT_STORE_ADD_NEW, &added));
        EXPECT_EQ(added->hCertStore, b.get());
        CertFreeCertificateContext(added);
        EXPECT_EQ(count_certs(b.get()), 2u);
    }
    // A collection cannot contain itself.
    Store coll(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    EXPECT_FALSE(CertAddStoreToCollection(coll.get(), coll.get(), 0, 0));
}

HCERTSTORE open_system(const wchar_t* name, DWORD flags) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name);
}

TEST(SystemStore, NamesAreCaseInsensitiveAndChecked) {
    Store my(open_system(L"My", CERT_SYSTEM_STORE_CURRENT_USER));
    ASSERT_NE(my, nullptr);
    Cert c = cert("signer-rsa");
    ASSERT_TRUE(CertAddCertificateContextToStore(my.get(), c.get(), CERT_STORE_ADD_NEW, nullptr));
    Store upper(CertOpenSystemStoreA(0, "MY"));
    ASSERT_NE(upper, nullptr);
    EXPECT_EQ(count_certs(upper.get()), 1u);
    // LocalMachine is another place.
    Store lm(open_system(L"my", CERT_SYSTEM_STORE_LOCAL_MACHINE));
    ASSERT_NE(lm, nullptr);
    EXPECT_EQ(count_certs(lm.get()), 0u);
    for (const wchar_t* bad : {L"../My", L"a/b", L"", L"..", L".hidden", L"x\\y", L"My\n"}) {
        EXPECT_EQ(open_system(bad, CERT_SYSTEM_STORE_CURRENT_USER), nullptr);
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, 0x00030000, L"My"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(trv_test::home() + "/stores/My"));
}

TEST(SystemStore, FlagsReadOnlyAndOpenExisting) {
    // Predefined stores exist even before anything was stored in them.
    Store ro(open_system(L"AddressBook", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG |
                                             CERT_STORE_OPEN_EXISTING_FLAG));
    ASSERT_NE(ro, nullptr);
    Cert c = cert("signer-rsa");
    EXPECT_FALSE(CertAddCertificateContextToStore(ro.get(), c.get(), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_EQ(
        open_system(L"NoSuchStore", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG),
        nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    Store made(open_system(L"NoSuchStore", CERT_SYSTEM_STORE_CURRENT_USER));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(
        open_system(L"nosuchstore", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_CREATE_NEW_FLAG),
        nullptr);
}

TEST(SystemStore, UnreadableFilesAreSkipped) {
    std::string dir = trv_test::home() + "/stores/CurrentUser/ca";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/0000.cer") << "<not a certificate>";
    Bytes der = pki("inter-gost.der");
    std::ofstream(dir + "/1111.cer", std::ios::binary).write((const char*)der.data(), der.size());
    std::ofstream(dir + "/1111.prop") << "\x01";  // truncated properties
    Bytes crlDer = pki("inter-gost.crl");
    std::ofstream(dir + "/2222.crl", std::ios::binary)
        .write((const char*)crlDer.data(), crlDer.size());
    std::filesystem::create_directory(dir + "/3333.cer");  // not a file at all
    // With the area's trace on, each skipped file leaves a line.
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\capi\\Level", 0x7F), 0);
    testing::internal::CaptureStderr();
    Store ca(open_system(L"CA", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG));
    std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_NE(ca, nullptr);
    EXPECT_NE(trace.find("0000.cer"), std::string::npos) << trace;
    EXPECT_NE(trace.find("1111.prop"), std::string::npos) << trace;
    EXPECT_EQ(count_certs(ca.get()), 1u);
    Crl found(CertEnumCRLsInStore(ca.get(), nullptr));
    EXPECT_NE(found, nullptr);
}

// The parent stores certificates with their key-provider property, then runs this program again
// (SystemStoreChild) over the same home; the child must find them and writes a marker.
TEST(SystemStore, CertificatesAndPropertiesPersistIntoANewProcess) {
    Store my(CertOpenSystemStoreW(0, L"My"));
    ASSERT_NE(my, nullptr);
    for (const KeyCase& k : kKeyCases) {
        import_key(k);
        Cert c = cert(k.cert);
        PCCERT_CONTEXT added = nullptr;
        ASSERT_TRUE(
            CertAddCertificateContextToStore(my.get(), c.get(), CERT_STORE_ADD_NEW, &added));
        // Set on the store's context: written through to the store file.
        link_key(added, k);
        CertFreeCertificateContext(added);
    }
    Store root(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root"));
    Cert r = cert("root-gost");
    ASSERT_TRUE(CertAddCertificateContextToStore(root.get(), r.get(), CERT_STORE_ADD_NEW, nullptr));
    Crl rc = crl("root-gost");
    ASSERT_TRUE(CertAddCRLContextToStore(root.get(), rc.get(), CERT_STORE_ADD_NEW, nullptr));

    std::string marker = trv_test::home() + "/child-ok";
    std::string cmd = "TRV_PARENT_HOME='" + trv_test::home() + "' /proc/" +
                      std::to_string(getpid()) + "/exe --gtest_filter=SystemStoreChild.* > '" +
                      trv_test::home() + "/child.log' 2>&1";
    int rc2 = std::system(cmd.c_str());
    std::ifstream log(trv_test::home() + "/child.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc2, 0) << text;
    EXPECT_TRUE(std::filesystem::exists(marker)) << text;
}

TEST(SystemStoreChild, FindsWhatTheParentStored) {
    const char* parent = getenv("TRV_PARENT_HOME");
    if (parent == nullptr) {
        GTEST_SKIP() << "runs only as the child of CertificatesAndPropertiesPersistIntoANewProcess";
    }
    setenv("TROVANE_HOME", parent, 1);
    Store my(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                           CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"MY"));
    ASSERT_NE(my, nullptr);
    EXPECT_EQ(count_certs(my.get()), 3u);
    for (const KeyCase& k : kKeyCases) {
        const char* name = k.cert;
        Cert c = cert(name);
        Cert found(
            CertFindCertificateInStore(my.get(), kEnc, 0, CERT_FIND_EXISTING, c.get(), nullptr));
        ASSERT_NE(found, nullptr) << name;
        // The private key is reachable from the stored certificate, and from a fresh context of
        // the same certificate through "My".
        sign_and_verify(found.get(), k,
                        CRYPT_ACQUIRE_USE_PROV_INFO_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG);
        sign_and_verify(c.get(), k, CRYPT_ACQUIRE_USE_PROV_INFO_FLAG | CRYPT_ACQUIRE_SILENT_FLAG);
        DWORD n = 0;
        ASSERT_TRUE(CertGetCertificateContextProperty(found.get(), CERT_KEY_PROV_INFO_PROP_ID,
                                                      nullptr, &n));
        Bytes buf(n);
        ASSERT_TRUE(CertGetCertificateContextProperty(found.get(), CERT_KEY_PROV_INFO_PROP_ID,
                                                      buf.data(), &n));
        auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
        std::wstring container(name, name + strlen(name));
        EXPECT_EQ(std::wstring(info->pwszContainerName), container);
        EXPECT_EQ(info->dwProvType, k.provType);
    }
    Store root(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                             CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"root"));
    EXPECT_EQ(count_certs(root.get()), 1u);
    Crl crl(CertEnumCRLsInStore(root.get(), nullptr));
    EXPECT_NE(crl, nullptr);
    if (!HasFailure()) {
        std::ofstream(std::string(parent) + "/child-ok") << "ok";
    }
}

}  // namespace

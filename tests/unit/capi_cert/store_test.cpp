// Stores: add dispositions, find types, collection order, enumeration with the previous context
// released, deletion, stale and forged store handles, flags, adds and finds from several threads,
// and the system stores of the platform home (names, flags, bad files, reopening after changes
// from other handles and processes, and persistence into a new process).
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "bounded_run.h"
#include "capi/cert/store_impl.h"
#include "capi_cert_util.h"
#include "der_edit.h"
#include "support/call_stores.h"
#include "support/support.h"
#include "support/work.h"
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

int get_blob(PCCERT_CONTEXT c, DWORD id);
HCERTSTORE open_system(const wchar_t* name, DWORD flags);

// With xProp, each subject is followed by the value of that property where set.
std::vector<std::string> subjects_in_order(HCERTSTORE s, DWORD xProp = 0) {
    std::vector<std::string> out;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(s, c)) {
        char buf[256];
        CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
        int x = xProp != 0 ? get_blob(c, xProp) : -1;
        out.push_back(std::string(buf) + (x >= 0 ? " x=" + std::to_string(x) : ""));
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

// What a reopened store holds: its subjects with the kX property where set, sorted.
std::vector<std::string> subjects_and_x(HCERTSTORE s) {
    std::vector<std::string> out = subjects_in_order(s, kX);
    std::sort(out.begin(), out.end());
    return out;
}

// The bytes of a file (empty when it cannot be read).
Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// While this lives, files written a moment ago count as long unchanged: a closed store read
// meanwhile may serve its next open, as it would if its files were an hour old.
struct SettledStamps {
    SettledStamps() { trv::capi::shift_stamp_clock(3600LL * 1000000000); }
    ~SettledStamps() { trv::capi::shift_stamp_clock(0); }
    SettledStamps(const SettledStamps&) = delete;
    SettledStamps& operator=(const SettledStamps&) = delete;
};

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

// An addition to a memory store finds an element already there through the store's index, and
// ALWAYS looks for none: adding n elements costs comparisons in proportion to n, whatever the
// disposition, and the index follows additions, replacements and deletions.
TEST(CertStore, AdditionsCompareInProportionToTheElementsAdded) {
    const Bytes base = pki("signer-rsa.der");
    // Distinct certificates: the same one under other serial numbers (the signatures are not
    // looked at by a store).
    auto distinct = [&](size_t n) {
        std::vector<Cert> out;
        for (size_t k = 0; k < n; ++k) {
            Bytes serial{0x02, 0x03, 0x10, (unsigned char)(k >> 8), (unsigned char)k};
            Bytes der = der_edit::with_tbs_element(base, 1, serial);
            out.emplace_back(CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size()));
            EXPECT_NE(out.back(), nullptr);
        }
        return out;
    };
    struct Case {
        DWORD disposition;
        bool againOk;      // adding each element a second time succeeds
        DWORD afterAgain;  // elements held then, per element added
    } cases[] = {
        {CERT_STORE_ADD_ALWAYS, true, 2},       {CERT_STORE_ADD_NEW, false, 1},
        {CERT_STORE_ADD_USE_EXISTING, true, 1}, {CERT_STORE_ADD_REPLACE_EXISTING, true, 1},
        {CERT_STORE_ADD_NEWER, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disposition);
        std::vector<uint64_t> work;
        for (size_t n : {200, 400}) {
            SCOPED_TRACE(n);
            std::vector<Cert> certs = distinct(n);
            Store store = memory_store();
            uint64_t before = trv::work::Read(trv::work::Event::kStoreAddComparisons);
            for (const Cert& e : certs) {
                ASSERT_TRUE(
                    CertAddCertificateContextToStore(store.get(), e.get(), c.disposition, nullptr));
            }
            for (const Cert& e : certs) {
                EXPECT_EQ(CertAddCertificateContextToStore(store.get(), e.get(), c.disposition,
                                                           nullptr) != FALSE,
                          c.againOk);
            }
            work.push_back(trv::work::Read(trv::work::Event::kStoreAddComparisons) - before);
            // A store of a few elements is scanned before it keeps an index: a few dozen
            // comparisons more in all, however many elements are added.
            EXPECT_LE(work.back(), 2 * n + 32);
            EXPECT_EQ(count_certs(store.get()), c.afterAgain * n);
            // A deleted element is no longer found: ADD_NEW takes it again, once.
            Cert found(CertFindCertificateInStore(store.get(), kEnc, 0, CERT_FIND_EXISTING,
                                                  certs[n / 2].get(), nullptr));
            ASSERT_NE(found, nullptr);
            EXPECT_TRUE(CertDeleteCertificateFromStore(found.release()));
            bool gone = c.afterAgain == 1;
            EXPECT_EQ(CertAddCertificateContextToStore(store.get(), certs[n / 2].get(),
                                                       CERT_STORE_ADD_NEW, nullptr) != FALSE,
                      gone);
            EXPECT_FALSE(CertAddCertificateContextToStore(store.get(), certs[n / 2].get(),
                                                          CERT_STORE_ADD_NEW, nullptr));
        }
        EXPECT_LE(work[1], 2 * work[0] + 4);
    }
}

// An element already there that the disposition keeps is refused alike by the four adds, in a
// memory store, a system store and a collection (which adds to its first member): FALSE,
// CRYPT_E_EXISTS, no context handed out, the store unchanged.
TEST(CertStore, EveryAddRefusesAnElementAlreadyThereAlike) {
    const Bytes certDer = pki("signer-rsa.der");
    const Bytes crlDer = pki("inter-rsa.crl");
    Cert c = cert("signer-rsa");
    Crl l = crl("inter-rsa");
    using Add = std::function<BOOL(HCERTSTORE, DWORD, const void**)>;
    struct Kind {
        const char* name;
        Add add;
        bool isCrl;
    } kinds[] = {
        {"certificate context",
         [&](HCERTSTORE s, DWORD d, const void** out) {
             return CertAddCertificateContextToStore(s, c.get(), d,
                                                     reinterpret_cast<PCCERT_CONTEXT*>(out));
         },
         false},
        {"encoded certificate",
         [&](HCERTSTORE s, DWORD d, const void** out) {
             return CertAddEncodedCertificateToStore(s, kEnc, certDer.data(), (DWORD)certDer.size(),
                                                     d, reinterpret_cast<PCCERT_CONTEXT*>(out));
         },
         false},
        {"CRL context",
         [&](HCERTSTORE s, DWORD d, const void** out) {
             return CertAddCRLContextToStore(s, l.get(), d, reinterpret_cast<PCCRL_CONTEXT*>(out));
         },
         true},
        {"encoded CRL",
         [&](HCERTSTORE s, DWORD d, const void** out) {
             return CertAddEncodedCRLToStore(s, kEnc, crlDer.data(), (DWORD)crlDer.size(), d,
                                             reinterpret_cast<PCCRL_CONTEXT*>(out));
         },
         true},
    };
    auto count = [](HCERTSTORE s, bool isCrl) {
        DWORD n = 0;
        if (!isCrl) {
            return count_certs(s);
        }
        for (PCCRL_CONTEXT p = CertEnumCRLsInStore(s, nullptr); p != nullptr;
             p = CertEnumCRLsInStore(s, p)) {
            ++n;
        }
        return n;
    };
    struct Where {
        const char* name;
        std::function<Store()> open;
    } wheres[] = {
        {"memory", [] { return memory_store(); }},
        {"system", [] { return Store(open_system(L"Trust", CERT_SYSTEM_STORE_CURRENT_USER)); }},
        {"collection",
         [] {
             Store coll(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
             Store member = memory_store();
             EXPECT_TRUE(CertAddStoreToCollection(coll.get(), member.get(),
                                                  CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG, 0));
             return coll;
         }},
    };
    for (const Where& w : wheres) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE(std::string(w.name) + ", " + k.name);
            Store store = w.open();
            ASSERT_NE(store, nullptr);
            ASSERT_TRUE(k.add(store.get(), CERT_STORE_ADD_NEW, nullptr))
                << std::hex << CSP_GetLastError();
            for (DWORD d : {(DWORD)CERT_STORE_ADD_NEW, (DWORD)CERT_STORE_ADD_NEWER,
                            (DWORD)CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES}) {
                SCOPED_TRACE(d);
                const void* out = &d;  // not null: the failure must clear it
                CSP_SetLastError(0);
                EXPECT_FALSE(k.add(store.get(), d, &out));
                EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_EXISTS);
                EXPECT_EQ(out, nullptr);
                EXPECT_EQ(count(store.get(), k.isCrl), 1u);
            }
            // The refusal leaves the store usable: an add that may take the element still does,
            // and the element goes again (a system store keeps it for the next row otherwise).
            const void* held = nullptr;
            ASSERT_TRUE(k.add(store.get(), CERT_STORE_ADD_USE_EXISTING, &held));
            EXPECT_EQ(count(store.get(), k.isCrl), 1u);
            EXPECT_TRUE(k.isCrl
                            ? CertDeleteCRLFromStore(static_cast<PCCRL_CONTEXT>(held))
                            : CertDeleteCertificateFromStore(static_cast<PCCERT_CONTEXT>(held)));
            EXPECT_EQ(count(store.get(), k.isCrl), 0u);
        }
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
        ASSERT_TRUE(
            CertAddCertificateContextToStore(a.get(), x.get(), CERT_STORE_ADD_NEW, nullptr));
    }
    Store inner(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    ASSERT_TRUE(CertAddStoreToCollection(inner.get(), a.get(), 0, 0));
    Store outer(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    ASSERT_TRUE(CertAddStoreToCollection(outer.get(), inner.get(), 0, 0));
    ASSERT_TRUE(CertAddStoreToCollection(outer.get(), a.get(), 0, 0));
    EXPECT_EQ(subjects_in_order(outer.get()),
              (std::vector<std::string>{"Trovane Test RSA Root", "Trovane Test RSA CA"}));
}

// The chain engine asks whether a store holds a certificate without taking a context: the answer
// is CERT_FIND_EXISTING's, through collections, by the exact bytes (a certificate of the same
// subject and key but other bytes is not held), and a stale handle fails as there.
TEST(CertStore, HoldsCertAnswersAsFindExisting) {
    Store a = memory_store();
    Cert root = cert("root-rsa");
    ASSERT_TRUE(CertAddCertificateContextToStore(a.get(), root.get(), CERT_STORE_ADD_NEW, nullptr));
    Store inner(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    ASSERT_TRUE(CertAddStoreToCollection(inner.get(), a.get(), 0, 0));
    Store outer(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    ASSERT_TRUE(CertAddStoreToCollection(outer.get(), inner.get(), 0, 0));
    Store empty(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    std::vector<BYTE> other(root->pbCertEncoded, root->pbCertEncoded + root->cbCertEncoded);
    other.back() ^= 1;  // the signature's last bit: the same name and key, other bytes
    Cert changed(
        CertCreateCertificateContext(X509_ASN_ENCODING, other.data(), (DWORD)other.size()));
    ASSERT_TRUE(changed);
    Cert inter = cert("inter-rsa");
    for (HCERTSTORE s : {a.get(), inner.get(), outer.get(), empty.get()}) {
        for (PCCERT_CONTEXT c : {root.get(), changed.get(), inter.get()}) {
            PCCERT_CONTEXT found =
                CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, c, nullptr);
            EXPECT_EQ(trv::capi::store_holds_cert(s, c), found != nullptr);
            EXPECT_EQ(found != nullptr, c == root.get() && s != empty.get());
            CertFreeCertificateContext(found);
        }
    }
    HCERTSTORE stale = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_TRUE(CertCloseStore(stale, 0));
    EXPECT_ANY_THROW(trv::capi::store_holds_cert(stale, root.get()));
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

// Members are kept in the order finds walk them (priority, higher first, then order of adding),
// however the priorities come; finds and enumerations through nested collections copy no member
// list.
TEST(CertStore, CollectionsKeepTheirMembersInWalkOrder) {
    const char* names[] = {"root-gost", "inter-gost", "signer-rsa", "inter-rsa", "root-rsa"};
    const char* subjects[] = {"Trovane Test GOST Root", "Trovane Test GOST CA", "Signer RSA 2048",
                              "Trovane Test RSA CA", "Trovane Test RSA Root"};
    struct Case {
        DWORD prio[5];
        int expect[5];  // indexes into names, in walk order
    } cases[] = {
        {{1, 3, 2, 3, 1}, {1, 3, 2, 0, 4}}, {{0, 0, 0, 0, 0}, {0, 1, 2, 3, 4}},
        {{5, 4, 3, 2, 1}, {0, 1, 2, 3, 4}}, {{1, 2, 3, 4, 5}, {4, 3, 2, 1, 0}},
        {{2, 2, 7, 2, 7}, {2, 4, 0, 1, 3}},
    };
    for (const Case& k : cases) {
        std::vector<Store> members;
        Store inner(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
        Store outer(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
        ASSERT_TRUE(CertAddStoreToCollection(outer.get(), inner.get(), 0, 0));
        std::vector<std::string> expect;
        for (int i = 0; i < 5; ++i) {
            members.push_back(memory_store());
            Cert x = cert(names[i]);
            ASSERT_TRUE(CertAddCertificateContextToStore(members.back().get(), x.get(),
                                                         CERT_STORE_ADD_NEW, nullptr));
            ASSERT_TRUE(CertAddStoreToCollection(inner.get(), members.back().get(), 0, k.prio[i]));
            expect.push_back(subjects[k.expect[i]]);
        }
        const uint64_t copies = trv::work::Read(trv::work::Event::kStoreMemberCopies);
        EXPECT_EQ(subjects_in_order(inner.get()), expect);
        EXPECT_EQ(subjects_in_order(outer.get()), expect);
        Cert signer = cert("signer-rsa");
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(outer.get(), X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME,
                                       &signer->pCertInfo->Subject, nullptr);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->hCertStore, members[2].get());
        CertFreeCertificateContext(found);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kStoreMemberCopies), copies);
    }
}

// Collections joined into each other never form a cycle, whether the additions come one after
// another or from several threads at once, and a collection that left every other one joins again
// as before. Collections that no collection holds take the short way, without the lock of all
// additions: the threads below race exactly those.
TEST(CertStore, CollectionsNeverFormACycle) {
    auto collection = [] {
        return Store(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    };
    {
        Store a = collection(), b = collection(), c = collection();
        ASSERT_TRUE(CertAddStoreToCollection(b.get(), a.get(), 0, 0));
        ASSERT_TRUE(CertAddStoreToCollection(c.get(), b.get(), 0, 0));
        EXPECT_FALSE(CertAddStoreToCollection(a.get(), c.get(), 0, 0));
        EXPECT_FALSE(CertAddStoreToCollection(a.get(), b.get(), 0, 0));
        EXPECT_FALSE(CertAddStoreToCollection(b.get(), b.get(), 0, 0));
        // Once b left c, c may join b, and then b no longer joins c.
        CertRemoveStoreFromCollection(c.get(), b.get());
        EXPECT_TRUE(CertAddStoreToCollection(b.get(), c.get(), 0, 0));
        EXPECT_FALSE(CertAddStoreToCollection(c.get(), b.get(), 0, 0));
        EXPECT_TRUE(CertAddStoreToCollection(c.get(), a.get(), 0, 0));  // b holds a twice: no cycle
    }
    {
        // A chain deeper than is checked is refused as a cycle would be.
        std::vector<Store> chain;
        chain.push_back(collection());
        bool refused = false;
        for (int i = 0; i < 24 && !refused; ++i) {
            Store next = collection();
            refused = !CertAddStoreToCollection(next.get(), chain.back().get(), 0, 0);
            chain.push_back(std::move(next));
        }
        EXPECT_TRUE(refused);
    }
    // Rings of two and three collections, each addition from its own thread at once: at least
    // one addition of each ring is refused, and a ring of two keeps exactly one.
    for (int ring : {2, 3}) {
        for (int round = 0; round < 150; ++round) {
            std::vector<Store> colls;
            for (int i = 0; i < ring; ++i) {
                colls.push_back(collection());
            }
            std::atomic<int> ready{0}, joined{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < ring; ++i) {
                threads.emplace_back([&, i] {
                    ++ready;
                    while (ready.load() < ring) {
                    }
                    if (CertAddStoreToCollection(colls[i].get(), colls[(i + 1) % ring].get(), 0,
                                                 0)) {
                        ++joined;
                    }
                });
            }
            for (std::thread& t : threads) {
                t.join();
            }
            ASSERT_LT(joined.load(), ring) << "ring of " << ring << ", round " << round;
            ASSERT_GE(joined.load(), ring - 1) << "ring of " << ring << ", round " << round;
        }
    }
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

// The folders a store is kept in are the user's alone, as every folder of the home.
TEST(SystemStore, FoldersAreMadePrivate) {
    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        Store s(open_system(L"Root", location));
        ASSERT_NE(s, nullptr);
    }
    const std::string stores = trv_test::home() + "/stores";
    for (const std::string& d : {stores, stores + "/CurrentUser", stores + "/CurrentUser/root",
                                 stores + "/LocalMachine", stores + "/LocalMachine/root"}) {
        struct stat st {};
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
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

// Files that are not what their names say are skipped, each with a trace line, and none can hold
// the call: a named pipe (as a certificate and as properties), a link to a certificate elsewhere,
// a file over the size bound, a directory, bytes that are no certificate.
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
    ASSERT_EQ(mkfifo((dir + "/4444.cer").c_str(), 0600), 0);
    ASSERT_EQ(symlink(trv_test::pki_file("signer-rsa.der").c_str(), (dir + "/5555.cer").c_str()),
              0);
    std::ofstream(dir + "/6666.crl", std::ios::binary)
        .write((const char*)crlDer.data(), crlDer.size());
    ASSERT_EQ(truncate((dir + "/6666.crl").c_str(), (64 << 20) + 1), 0);
    Bytes root = pki("root-gost.der");
    std::ofstream(dir + "/8888.cer", std::ios::binary).write((const char*)root.data(), root.size());
    ASSERT_EQ(mkfifo((dir + "/8888.prop").c_str(), 0600), 0);
    // With the area's trace on, each skipped file leaves a line.
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\capi\\Level", 0x7F), 0);
    testing::internal::CaptureStderr();
    HCERTSTORE opened = nullptr;
    bool returned = trv_test::returns_within(
        [&] {
            opened = open_system(L"CA", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG);
        },
        {dir + "/4444.cer", dir + "/8888.prop"});
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(returned) << "opening the store waited on a named pipe";
    Store ca(opened);
    ASSERT_NE(ca, nullptr);
    for (const char* skipped :
         {"0000.cer", "1111.prop", "4444.cer", "5555.cer", "6666.crl", "8888.prop"}) {
        EXPECT_NE(trace.find(skipped), std::string::npos) << skipped << "\n" << trace;
    }
    EXPECT_EQ(subjects_in_order(ca.get()),
              (std::vector<std::string>{"Trovane Test GOST CA", "Trovane Test GOST Root"}));
    int crls = 0;
    for (PCCRL_CONTEXT c = CertEnumCRLsInStore(ca.get(), nullptr); c != nullptr;
         c = CertEnumCRLsInStore(ca.get(), c)) {
        ++crls;
    }
    EXPECT_EQ(crls, 1);
}

// A properties file that is there but cannot be read, or that another user may write, holds what
// the store cannot know (the key link, say): every way of not reading it loads the certificate
// without properties and leaves the file as it was, and no later write of the certificate's
// properties replaces it.
TEST(SystemStore, UnreadablePropertiesAreNeverWrittenOver) {
    namespace fs = std::filesystem;
    struct Case {
        const wchar_t* store;
        // Puts something that cannot be read at prop; the real file, with its bytes, is at kept.
        std::function<void(const std::string& prop, const std::string& kept)> make;
    };
    const Case cases[] = {
        {L"unread-dir",
         [](const std::string& prop, const std::string&) { fs::create_directory(prop); }},
        {L"unread-fifo", [](const std::string& prop,
                            const std::string&) { ASSERT_EQ(mkfifo(prop.c_str(), 0600), 0); }},
        {L"unread-link",
         [](const std::string& prop, const std::string& kept) {
             ASSERT_EQ(symlink(kept.c_str(), prop.c_str()), 0);
         }},
        // Opening a socket fails (ENXIO) even for root: a read error of its own.
        {L"unread-socket",
         [](const std::string& prop, const std::string&) {
             ASSERT_EQ(mknod(prop.c_str(), S_IFSOCK | 0600, 0), 0);
         }},
        {L"unread-large",
         [](const std::string& prop, const std::string& kept) {
             fs::copy_file(kept, prop);
             ASSERT_EQ(truncate(prop.c_str(), (64 << 20) + 1), 0);
         }},
        // Its very bytes, where another user may write them.
        {L"unread-others-may-write",
         [](const std::string& prop, const std::string& kept) {
             fs::copy_file(kept, prop);
             ASSERT_EQ(chmod(prop.c_str(), 0666), 0);
         }},
        {L"unread-other-owner",
         [](const std::string& prop, const std::string& kept) {
             fs::copy_file(kept, prop);
             // Only root gives a file away; a file its group may write otherwise.
             ASSERT_EQ(
                 geteuid() == 0 ? chown(prop.c_str(), 4242, (gid_t)-1) : chmod(prop.c_str(), 0620),
                 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fs::path(c.store).string());
        const std::string dir =
            trv_test::home() + "/stores/CurrentUser/" + fs::path(c.store).string();
        {
            Store s(open_system(c.store, CERT_SYSTEM_STORE_CURRENT_USER));
            ASSERT_NE(s, nullptr);
            Cert rsa = cert("signer-rsa");
            PCCERT_CONTEXT added = nullptr;
            ASSERT_TRUE(
                CertAddCertificateContextToStore(s.get(), rsa.get(), CERT_STORE_ADD_NEW, &added));
            set_blob(added, kX, 5);
            CertFreeCertificateContext(added);
        }
        std::string prop;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() == ".prop") {
                prop = e.path().string();
            }
        }
        ASSERT_FALSE(prop.empty());
        const std::string kept = trv_test::home() + "/kept-" + fs::path(prop).filename().string();
        fs::rename(prop, kept);
        Bytes before = file_bytes(kept);
        c.make(prop, kept);
        struct stat st0;
        ASSERT_EQ(lstat(prop.c_str(), &st0), 0);

        Store s(open_system(c.store, CERT_SYSTEM_STORE_CURRENT_USER));
        ASSERT_NE(s, nullptr);
        PCCERT_CONTEXT in = CertEnumCertificatesInStore(s.get(), nullptr);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(get_blob(in, kX), -1);
        BYTE v = 7;
        CRYPT_DATA_BLOB b{1, &v};
        CSP_SetLastError(0);
        EXPECT_FALSE(CertSetCertificateContextProperty(in, kY, 0, &b));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_FILE_ERROR);
        EXPECT_FALSE(CertSetCertificateContextProperty(in, kX, 0, nullptr));
        EXPECT_EQ(get_blob(in, kY), -1);
        // Asked to, a value is kept in memory alone.
        EXPECT_TRUE(CertSetCertificateContextProperty(
            in, kY, CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG, &b));
        EXPECT_EQ(get_blob(in, kY), 7);
        CertFreeCertificateContext(in);
        // Additions that would write the certificate's properties are refused; one that adds
        // nothing to the element there writes nothing.
        Cert plain = cert("signer-rsa");
        EXPECT_TRUE(CertAddCertificateContextToStore(s.get(), plain.get(),
                                                     CERT_STORE_ADD_USE_EXISTING, nullptr));
        Cert withProp = cert("signer-rsa");
        ASSERT_TRUE(CertSetCertificateContextProperty(withProp.get(), kZ, 0, &b));
        for (DWORD disposition :
             {(DWORD)CERT_STORE_ADD_USE_EXISTING, (DWORD)CERT_STORE_ADD_REPLACE_EXISTING,
              (DWORD)CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES,
              (DWORD)CERT_STORE_ADD_ALWAYS}) {
            CSP_SetLastError(0);
            EXPECT_FALSE(
                CertAddCertificateContextToStore(s.get(), withProp.get(), disposition, nullptr))
                << disposition;
            EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_FILE_ERROR) << disposition;
        }
        EXPECT_EQ(count_certs(s.get()), 1u);

        struct stat st1;
        ASSERT_EQ(lstat(prop.c_str(), &st1), 0);
        EXPECT_EQ(st1.st_ino, st0.st_ino);
        EXPECT_EQ(st1.st_mode & S_IFMT, st0.st_mode & S_IFMT);
        EXPECT_EQ(st1.st_size, st0.st_size);
        EXPECT_EQ(file_bytes(kept), before);
        // Readable again, the properties are back.
        s.reset();
        fs::remove(prop);
        fs::rename(kept, prop);
        Store again(
            open_system(c.store, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG));
        PCCERT_CONTEXT back = CertEnumCertificatesInStore(again.get(), nullptr);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(get_blob(back, kX), 5);
        CertFreeCertificateContext(back);
    }
}

bool add_cert_to(const std::wstring& name, const char* pkiName) {
    Store s(open_system(name.c_str(), CERT_SYSTEM_STORE_CURRENT_USER));
    Cert c = cert(pkiName);
    return s != nullptr &&
           CertAddCertificateContextToStore(s.get(), c.get(), CERT_STORE_ADD_NEW, nullptr);
}

// A store's folder, its files and the folders of the home above it supply nothing while another
// local user may write them (a write bit for the group or others, an owner neither this user nor
// root), with a trace line naming the store's folder or the file: each change of mode or owner is
// seen by the next open, whether the store's content was still held or kept closed, and though
// the store's own folder and files stay as they were read (settled stamps). Put right, the
// certificate is found again.
TEST(SystemStore, FoldersAndFilesOthersMayWriteSupplyNothing) {
    SettledStamps settled;
    const DWORD ro = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG;
    const std::string storesDir = trv_test::home() + "/stores";
    const std::string location = storesDir + "/CurrentUser";
    const std::string dir = location + "/guarded";
    ASSERT_TRUE(add_cert_to(L"Guarded", "root-gost"));
    std::string file;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".cer") {
            file = e.path().string();
        }
    }
    ASSERT_FALSE(file.empty());
    const uid_t me = geteuid();
    const uid_t other = capi_test::kOtherUser;
    // Rows without a trace line: the certificate is found.
    const capi_test::ModeCase cases[] = {
        {"folder of mode 0755", dir, 0755, me, nullptr},
        {"folder others may write", dir, 0777, me, "store folder "},
        {"folder its group may write", dir, 0770, me, "store folder "},
        {"folder of another user", dir, 0700, other, "store folder "},
        {"file of mode 0644", file, 0644, me, nullptr},
        {"file its group may write", file, 0660, me, "store file "},
        {"file of another user", file, 0600, other, "store file "},
        {"location folder of mode 0755", location, 0755, me, nullptr},
        {"location folder its group may write", location, 0770, me, "store folder "},
        {"location folder others may write, sticky", location, 01777, me, "store folder "},
        {"location folder of another user", location, 0700, other, "store folder "},
        {"stores folder others may write", storesDir, 0757, me, "store folder "},
        {"stores folder of another user", storesDir, 0755, other, "store folder "},
    };
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\capi\\Level", 0x7F), 0);
    for (bool held : {false, true}) {
        for (const capi_test::ModeCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (held ? ", held" : ", closed"));
            if (c.owner != me && me != 0) {
                continue;  // only root gives a file to another owner
            }
            Store before(open_system(L"Guarded", ro));
            ASSERT_EQ(count_certs(before.get()), 1u);
            if (!held) {
                before.reset();
            }
            ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
            ASSERT_EQ(chown(c.path.c_str(), c.owner, (gid_t)-1), 0);
            testing::internal::CaptureStderr();
            Store after(open_system(L"Guarded", ro));
            const std::string trace = testing::internal::GetCapturedStderr();
            ASSERT_NE(after, nullptr);
            EXPECT_EQ(count_certs(after.get()), c.trace == nullptr ? 1u : 0u);
            if (c.trace != nullptr) {
                // The store's folder is named, whichever folder let others in.
                EXPECT_TRUE(says_why_unread(trace, c.trace + (&c.path == &file ? file : dir),
                                            c.owner != me));
            }
            after.reset();
            before.reset();
            ASSERT_EQ(chown(c.path.c_str(), me, (gid_t)-1), 0);
            ASSERT_EQ(chmod(c.path.c_str(), &c.path == &file ? 0600 : 0700), 0);
            Store again(open_system(L"Guarded", ro));
            EXPECT_EQ(count_certs(again.get()), 1u) << "not found again once put right";
        }
    }
    support_registry_delete_value("\\config\\trace\\capi\\Level");
}

// A closed system store may be kept for its next open while its directory stays as it was read;
// every way the directory can change between two opens shows at the reopen. The files count as
// long unchanged (SettledStamps), so that the first reading is one that may be kept (files
// changed just before they are read are read again).
TEST(SystemStore, ReopenShowsWhatChangedMeanwhile) {
    const std::string kRoot = "Trovane Test GOST Root", kCa = "Trovane Test GOST CA";
    SettledStamps settled;
    struct Case {
        const char* what;
        bool absent;  // the store's directory does not exist at the first open
        std::function<void(const std::wstring& name, const std::string& dir)> change;
        std::vector<std::string> after;
    } cases[] = {
        {"nothing", false, [](const std::wstring&, const std::string&) {}, {kRoot + " x=1"}},
        {"added through another handle",
         false,
         [](const std::wstring& name, const std::string&) {
             EXPECT_TRUE(add_cert_to(name, "inter-gost"));
         },
         {kCa, kRoot + " x=1"}},
        {"property set through another handle",
         false,
         [](const std::wstring& name, const std::string&) {
             Store s(open_system(name.c_str(), CERT_SYSTEM_STORE_CURRENT_USER));
             Cert c(CertEnumCertificatesInStore(s.get(), nullptr));
             ASSERT_NE(c, nullptr);
             set_blob(c.get(), kX, 2);
         },
         {kRoot + " x=2"}},
        {"property set in memory alone through another handle",
         false,
         [](const std::wstring& name, const std::string&) {
             Store s(open_system(name.c_str(), CERT_SYSTEM_STORE_CURRENT_USER));
             Cert c(CertEnumCertificatesInStore(s.get(), nullptr));
             ASSERT_NE(c, nullptr);
             BYTE v = 3;
             CRYPT_DATA_BLOB b{1, &v};
             EXPECT_TRUE(CertSetCertificateContextProperty(
                 c.get(), kX, CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG, &b));
         },
         {kRoot + " x=1"}},
        {"deleted through another handle",
         false,
         [](const std::wstring& name, const std::string&) {
             Store s(open_system(name.c_str(), CERT_SYSTEM_STORE_CURRENT_USER));
             PCCERT_CONTEXT c = CertEnumCertificatesInStore(s.get(), nullptr);
             ASSERT_NE(c, nullptr);
             EXPECT_TRUE(CertDeleteCertificateFromStore(c));
         },
         {}},
        {"added by another process",
         false,
         [](const std::wstring& name, const std::string&) {
             pid_t pid = fork();
             ASSERT_GE(pid, 0);
             if (pid == 0) {
                 _exit(add_cert_to(name, "inter-gost") ? 0 : 1);
             }
             int status = -1;
             ASSERT_EQ(waitpid(pid, &status, 0), pid);
             EXPECT_EQ(status, 0);
         },
         {kCa, kRoot + " x=1"}},
        {"file copied in under a new name",
         false,
         [](const std::wstring&, const std::string& dir) {
             std::filesystem::copy_file(trv_test::pki_file("inter-gost.der"), dir + "/copy.cer");
         },
         {kCa, kRoot + " x=1"}},
        {"file removed",
         false,
         [](const std::wstring&, const std::string& dir) {
             for (const auto& e : std::filesystem::directory_iterator(dir)) {
                 if (e.path().extension() == ".cer") {
                     std::filesystem::remove(e.path());
                 }
             }
         },
         {}},
        {"directory replaced",
         false,
         [](const std::wstring&, const std::string& dir) {
             std::filesystem::remove_all(dir);
             std::filesystem::create_directory(dir);
             std::filesystem::copy_file(trv_test::pki_file("inter-gost.der"), dir + "/ca.cer");
         },
         {kCa}},
        {"directory made after an open found none",
         true,
         [](const std::wstring&, const std::string& dir) {
             std::filesystem::create_directories(dir);
             std::filesystem::copy_file(trv_test::pki_file("root-gost.der"), dir + "/root.cer");
         },
         {kRoot}},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string lower = "reopen-" + std::to_string(n++);
        std::wstring name(lower.begin(), lower.end());
        std::string dir = trv_test::home() + "/stores/CurrentUser/" + lower;
        std::vector<std::string> before;
        if (!k.absent) {
            ASSERT_TRUE(add_cert_to(name, "root-gost"));
            Store s(open_system(name.c_str(), CERT_SYSTEM_STORE_CURRENT_USER));
            Cert c(CertEnumCertificatesInStore(s.get(), nullptr));
            ASSERT_NE(c, nullptr);
            set_blob(c.get(), kX, 1);
            timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
            before = {kRoot + " x=1"};
        }
        const DWORD ro = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG;
        {
            Store first(open_system(name.c_str(), ro));
            ASSERT_NE(first, nullptr);
            EXPECT_EQ(subjects_and_x(first.get()), before);
        }
        k.change(name, dir);
        Store again(open_system(name.c_str(), ro));
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(subjects_and_x(again.get()), k.after);
    }
}

// While anything holds a system store (an open handle, a context from it, a collection of it),
// every open that finds its directory as it was read shares that content: an addition through a
// handle opened later, after another addition through this process, is seen through the holder.
// A file put into the directory by anyone else is seen by the next open, while the holder keeps
// what it read; once nothing holds it, the next open reads the directory as it is.
TEST(SystemStore, OpensShareTheContentOfAHeldStore) {
    const std::string kRoot = "Trovane Test GOST Root", kCa = "Trovane Test GOST CA";
    const DWORD ro = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG;
    struct Holder {
        const char* what;
        std::function<HCERTSTORE(HCERTSTORE opened)> hold;  // what to look through afterwards
        std::function<void()> release;
    };
    PCCERT_CONTEXT context = nullptr;
    HCERTSTORE collection = nullptr;
    Holder holders[] = {
        {"an open handle", [](HCERTSTORE h) { return h; }, [] {}},
        {"a context from it",
         [&](HCERTSTORE h) {
             context = CertEnumCertificatesInStore(h, nullptr);
             HCERTSTORE through = CertDuplicateStore(context->hCertStore);
             CertCloseStore(h, 0);
             return through;
         },
         [&] { CertFreeCertificateContext(context); }},
        {"a collection of it",
         [&](HCERTSTORE h) {
             collection = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
             EXPECT_TRUE(CertAddStoreToCollection(collection, h, 0, 0));
             CertCloseStore(h, 0);
             return CertDuplicateStore(collection);
         },
         [&] { CertCloseStore(collection, 0); }},
    };
    auto addTo = [](HCERTSTORE s, const char* pkiName) {
        Cert c = cert(pkiName);
        EXPECT_TRUE(CertAddCertificateContextToStore(s, c.get(), CERT_STORE_ADD_NEW, nullptr));
    };
    int n = 0;
    for (const Holder& k : holders) {
        SCOPED_TRACE(k.what);
        std::string lower = "held-" + std::to_string(n++);
        std::wstring name(lower.begin(), lower.end());
        std::string dir = trv_test::home() + "/stores/CurrentUser/" + lower;
        ASSERT_TRUE(add_cert_to(name, "root-gost"));
        HCERTSTORE opened = open_system(name.c_str(), ro);
        ASSERT_NE(opened, nullptr);
        Store through(k.hold(opened));
        {
            Store first(open_system(name.c_str(), CERT_SYSTEM_STORE_CURRENT_USER));
            addTo(first.get(), "signer-rsa");
            Store second(open_system(name.c_str(), CERT_SYSTEM_STORE_CURRENT_USER));
            addTo(second.get(), "inter-rsa");
        }
        EXPECT_EQ(count_certs(through.get()), 3u);
        std::filesystem::copy_file(trv_test::pki_file("inter-gost.der"), dir + "/copied.cer");
        {
            Store readOnly(open_system(name.c_str(), ro));
            std::vector<std::string> now = subjects_and_x(readOnly.get());
            EXPECT_EQ(now.size(), 4u);
            EXPECT_NE(std::find(now.begin(), now.end(), kCa), now.end());
        }
        EXPECT_EQ(count_certs(through.get()), 3u);
        through.reset();
        k.release();
        Store after(open_system(name.c_str(), ro));
        std::vector<std::string> now = subjects_and_x(after.get());
        EXPECT_EQ(now.size(), 4u);
        EXPECT_NE(std::find(now.begin(), now.end(), kCa), now.end());
    }
}

// Waits until the file-system clock has moved past the change time of a file, so that a rewrite
// of it shows in its times.
void after_tick_of(const std::string& file) {
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    for (timespec now{};
         clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
         (now.tv_sec < before.st_ctim.tv_sec ||
          (now.tv_sec == before.st_ctim.tv_sec && now.tv_nsec <= before.st_ctim.tv_nsec));) {
        usleep(1000);
    }
}

// A certificate file rewritten in place (same name and inode) by another tool, to the same size
// (one octet of its signature changed) or to another certificate, is read at the next open,
// whether the store's content was still held or kept closed.
TEST(SystemStore, FileRewrittenInPlaceIsReadAtTheNextOpen) {
    SettledStamps settled;
    const DWORD ro = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG;
    const Bytes root = file_bytes(trv_test::pki_file("root-gost.der"));
    Bytes flipped = root;
    flipped.back() ^= 0x5A;
    const Bytes other = file_bytes(trv_test::pki_file("inter-gost.der"));
    struct Case {
        const char* what;
        bool held;
        const Bytes* written;
    } cases[] = {
        {"same size, held", true, &flipped},
        {"same size, closed", false, &flipped},
        {"another certificate, held", true, &other},
        {"another certificate, closed", false, &other},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::string lower = "rewritten-" + std::to_string(n++);
        std::wstring name(lower.begin(), lower.end());
        std::string dir = trv_test::home() + "/stores/CurrentUser/" + lower;
        ASSERT_TRUE(add_cert_to(name, "root-gost"));
        // Set back as well, so that a stamp of the directory alone would call it unchanged.
        timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
        std::string file;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.path().extension() == ".cer") {
                file = e.path().string();
            }
        }
        ASSERT_FALSE(file.empty());
        Store first(open_system(name.c_str(), ro));
        ASSERT_EQ(count_certs(first.get()), 1u);
        if (!k.held) {
            first.reset();
        }
        struct stat before;
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        // A rewrite within the tick of the file-system clock that wrote the file may leave its
        // times as they were: the limit of any stamp, out of this test's scope.
        after_tick_of(file);
        int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, k.written->data(), k.written->size()), (ssize_t)k.written->size());
        close(fd);
        struct stat after;
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino);
        Store again(open_system(name.c_str(), ro));
        Cert read(CertEnumCertificatesInStore(again.get(), nullptr));
        ASSERT_NE(read, nullptr);
        EXPECT_TRUE(Bytes(read->pbCertEncoded, read->pbCertEncoded + read->cbCertEncoded) ==
                    *k.written);
    }
}

// Files put into a store's directory under names of their own (an administrator's root.cer) are
// the elements' files: a deletion removes them, so that a deleted root does not come back at the
// next open, and properties set on such an element are read back with it. Two files of the same
// certificate are two elements, and a deletion of either removes both files.
TEST(SystemStore, ElementsReadFromFilesOfOtherNamesKeepThoseFiles) {
    const std::string kRoot = "Trovane Test GOST Root", kCa = "Trovane Test GOST CA";
    const std::string lower = "named-files";
    const std::wstring name(lower.begin(), lower.end());
    const std::string dir = trv_test::home() + "/stores/CurrentUser/" + lower;
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(trv_test::pki_file("root-gost.der"), dir + "/root.cer");
    std::filesystem::copy_file(trv_test::pki_file("inter-gost.der"), dir + "/ca.cer");
    std::filesystem::copy_file(trv_test::pki_file("inter-gost.der"), dir + "/ca-copy.cer");
    const DWORD rw = CERT_SYSTEM_STORE_CURRENT_USER;
    // Finds the first element with that subject in a fresh open, changes it, and closes the store.
    auto with = [&](const std::string& subject, const std::function<void(PCCERT_CONTEXT)>& f) {
        Store s(open_system(name.c_str(), rw));
        ASSERT_NE(s, nullptr);
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s.get(), nullptr); c != nullptr;
             c = CertEnumCertificatesInStore(s.get(), c)) {
            char buf[256];
            CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
            if (subject == buf) {
                f(c);  // takes the context
                return;
            }
        }
        ADD_FAILURE() << subject << " not found";
    };
    auto reopened = [&] {
        Store s(open_system(name.c_str(), rw | CERT_STORE_READONLY_FLAG));
        return s ? subjects_and_x(s.get()) : std::vector<std::string>{"no store"};
    };
    auto cer_files = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.path().extension() == ".cer" || e.path().extension() == ".prop") {
                out.push_back(e.path().filename().string());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    };

    with(kRoot, [](PCCERT_CONTEXT c) {
        set_blob(c, kX, 7);
        CertFreeCertificateContext(c);
    });
    EXPECT_EQ(reopened(), (std::vector<std::string>{kCa, kCa, kRoot + " x=7"}));
    EXPECT_EQ(cer_files(),
              (std::vector<std::string>{"ca-copy.cer", "ca.cer", "root.cer", "root.prop"}));

    with(kRoot, [](PCCERT_CONTEXT c) { EXPECT_TRUE(CertDeleteCertificateFromStore(c)); });
    EXPECT_EQ(reopened(), (std::vector<std::string>{kCa, kCa}));
    with(kCa, [](PCCERT_CONTEXT c) { EXPECT_TRUE(CertDeleteCertificateFromStore(c)); });
    EXPECT_EQ(reopened(), (std::vector<std::string>{}));
    EXPECT_EQ(cer_files(), (std::vector<std::string>{}));
}

// The certificates of a store, by their bytes, sorted.
std::vector<Bytes> cert_bytes(HCERTSTORE s) {
    std::vector<Bytes> out;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(s, c)) {
        out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string cer_file_of(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".cer") {
            return e.path().string();
        }
    }
    return std::string();
}

// Waits for the file-system clock to move, so that what follows shares one of its ticks.
void at_tick_start() {
    timespec was{}, now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &was);
    do {
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
    } while (now.tv_sec == was.tv_sec && now.tv_nsec == was.tv_nsec);
}

void write_in_place(const std::string& file, const Bytes& data) {
    int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
}

// Every kind of change to a store's files, its directory or a directory above it is seen by the
// next open however recently the files were written, whether the content read before is still
// held or closed (and kept), and whether the files count as old ones or as just written. The
// changes follow each other without waiting for a tick of the file-system clock: rewrites in
// place to the same size within one tick leave a file's times as they were, which only the
// kernel's watch of the file sees.
TEST(SystemStore, EveryChangeIsSeenByTheNextOpenHoweverRecent) {
    namespace fs = std::filesystem;
    const DWORD ro = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG;
    const Bytes root = file_bytes(trv_test::pki_file("root-gost.der"));
    const Bytes ca = file_bytes(trv_test::pki_file("inter-gost.der"));
    Bytes flipped = root;
    flipped.back() ^= 0x5A;
    const std::string ownHome = trv_test::home() + "/watched-home";
    struct Case {
        const char* what;
        bool absent;   // the directory does not exist at the first open
        bool ownHome;  // the store lives under a home of its own (ownHome)
        // Each change in turn, each followed by an open that must show the bytes it gives.
        std::vector<std::pair<std::function<void(const std::string& dir)>, std::vector<Bytes>>>
            steps;
    } cases[] = {
        {"rewritten in place three times within a tick",
         false,
         false,
         {{[&](const std::string& dir) {
               at_tick_start();
               write_in_place(cer_file_of(dir), root);
           },
           {root}},
          {[&](const std::string& dir) { write_in_place(cer_file_of(dir), flipped); }, {flipped}},
          {[&](const std::string& dir) { write_in_place(cer_file_of(dir), root); }, {root}},
          {[&](const std::string& dir) { write_in_place(cer_file_of(dir), flipped); }, {flipped}}}},
        {"written through a link from elsewhere",
         false,
         false,
         {{[&](const std::string& dir) {
               std::string link = dir + ".link";
               fs::create_hard_link(cer_file_of(dir), link);
               write_in_place(link, flipped);
               fs::remove(link);
           },
           {flipped}}}},
        {"renamed over",
         false,
         false,
         {{[&](const std::string& dir) {
               std::string tmp = dir + "/.tmp";
               std::ofstream(tmp, std::ios::binary)
                   .write(reinterpret_cast<const char*>(flipped.data()),
                          static_cast<std::streamsize>(flipped.size()));
               fs::rename(tmp, cer_file_of(dir));
           },
           {flipped}}}},
        {"added, then removed",
         false,
         false,
         {{[&](const std::string& dir) {
               fs::copy_file(trv_test::pki_file("inter-gost.der"), dir + "/added.cer");
           },
           {ca, root}},
          {[&](const std::string& dir) { fs::remove(dir + "/added.cer"); }, {root}}}},
        {"directory replaced, then removed",
         false,
         false,
         {{[&](const std::string& dir) {
               fs::rename(dir, dir + ".away");
               fs::create_directory(dir);
               fs::copy_file(trv_test::pki_file("inter-gost.der"), dir + "/ca.cer");
           },
           {ca}},
          {[&](const std::string& dir) { fs::remove_all(dir); }, {}}}},
        {"absent directory made",
         true,
         false,
         {{[&](const std::string& dir) {
               fs::create_directories(dir);
               fs::copy_file(trv_test::pki_file("root-gost.der"), dir + "/root.cer");
           },
           {root}}}},
        {"directories above replaced",
         false,
         true,
         {{[&](const std::string&) { fs::rename(ownHome + "/stores", ownHome + "/stores.away"); },
           {}},
          {[&](const std::string& dir) {
               fs::create_directories(dir);
               fs::copy_file(trv_test::pki_file("inter-gost.der"), dir + "/ca.cer");
           },
           {ca}},
          {[&](const std::string&) {
               fs::rename(ownHome, ownHome + ".away");
               fs::create_directories(ownHome + "/stores/CurrentUser");
               fs::rename(ownHome + ".away/stores.away/CurrentUser/w-6",
                          ownHome + "/stores/CurrentUser/w-6");
           },
           {root}}}},
    };
    const char* savedEnv = getenv("TROVANE_HOME");
    const std::string saved = savedEnv != nullptr ? savedEnv : "";
    int n = 0;
    for (const Case& k : cases) {
        for (bool settledClock : {false, true}) {
            for (bool keepHeld : {false, true}) {
                SCOPED_TRACE(std::string(k.what) + (settledClock ? ", files count as old" : "") +
                             (keepHeld ? ", held" : ", closed"));
                std::unique_ptr<SettledStamps> settled;
                if (settledClock) {
                    settled = std::make_unique<SettledStamps>();
                }
                std::string lower = "w-" + std::to_string(n++);
                std::string base = trv_test::home();
                if (k.ownHome) {
                    std::error_code ec;
                    fs::remove_all(ownHome, ec);
                    fs::remove_all(ownHome + ".away", ec);
                    fs::create_directories(ownHome);
                    setenv("TROVANE_HOME", ownHome.c_str(), 1);
                    base = ownHome;
                    lower = "w-6";
                }
                std::wstring name(lower.begin(), lower.end());
                std::string dir = base + "/stores/CurrentUser/" + lower;
                std::vector<Bytes> before;
                if (!k.absent) {
                    ASSERT_TRUE(add_cert_to(name, "root-gost"));
                    before = {root};
                }
                Store held(open_system(name.c_str(), ro));
                ASSERT_NE(held, nullptr);
                EXPECT_TRUE(cert_bytes(held.get()) == before);
                for (const auto& [change, after] : k.steps) {
                    if (!keepHeld) {
                        held.reset();
                    }
                    change(dir);
                    Store again(open_system(name.c_str(), ro));
                    ASSERT_NE(again, nullptr);
                    std::vector<Bytes> expected = after;
                    std::sort(expected.begin(), expected.end());
                    EXPECT_TRUE(cert_bytes(again.get()) == expected);
                    held = std::move(again);
                }
                held.reset();
                if (k.ownHome) {
                    setenv("TROVANE_HOME", saved.c_str(), 1);
                }
            }
        }
    }
}

// A steady open of a kept store, there or not, written a moment ago or long ago, makes one
// system call (a poll of the kernel's queue of changes), whatever the number of its files; the
// opens of one call (CallStores) make one for all its stores. Where the kernel cannot watch the
// home, the stats of every file stay.
TEST(SystemStore, SteadyOpensMakeOneSystemCall) {
    const DWORD ro = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG;
    ASSERT_TRUE(add_cert_to(L"steady-two", "root-gost"));
    ASSERT_TRUE(add_cert_to(L"steady-two", "inter-gost"));
    ASSERT_TRUE(add_cert_to(L"steady-one", "root-rsa"));
    const wchar_t* names[] = {L"steady-two", L"steady-one", L"steady-none", L"steady-two"};
    struct statfs fs;
    ASSERT_EQ(statfs(trv_test::home().c_str(), &fs), 0);
    const unsigned long local[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
                                   TMPFS_MAGIC};
    if (std::find(std::begin(local), std::end(local), static_cast<unsigned long>(fs.f_type)) ==
        std::end(local)) {
        GTEST_SKIP() << "the kernel's watches do not cover the file system of " << trv_test::home();
    }
    for (const wchar_t* name : names) {
        Store s(open_system(name, ro));  // read and kept
    }
    // Other processes' entries in the directories above the home (/tmp) queue events the poll
    // reports and a read then drains: the fewest calls of a few tries is the open's own.
    auto fewestCalls = [](const std::function<void()>& open) {
        uint64_t fewest = UINT64_MAX;
        for (int attempt = 0; attempt < 5 && fewest > 1; ++attempt) {
            const uint64_t calls = trv::work::Read(trv::work::Event::kSystemStoreSyscalls);
            open();
            fewest =
                std::min(fewest, trv::work::Read(trv::work::Event::kSystemStoreSyscalls) - calls);
        }
        return fewest;
    };
    for (int round = 0; round < 3; ++round) {
        for (const wchar_t* name : names) {
            EXPECT_LE(fewestCalls([&] {
                          const uint64_t stamps =
                              trv::work::Read(trv::work::Event::kSystemStoreStamps);
                          Store s(open_system(name, ro));
                          ASSERT_NE(s, nullptr);
                          EXPECT_EQ(trv::work::Read(trv::work::Event::kSystemStoreStamps) - stamps,
                                    1u);  // checked, not read
                      }),
                      1u);
        }
        EXPECT_LE(fewestCalls([&] {
                      trv::CallStores call;
                      for (const wchar_t* name : names) {
                          Store s(open_system(name, ro));
                          EXPECT_EQ(count_certs(s.get()), name == names[0]   ? 2u
                                                          : name == names[1] ? 1u
                                                                             : 0u);
                      }
                  }),
                  1u);
    }
}

// A thread that starts after the stores were read and ends again (one of a pool, or one per
// request) leaves them steady: its open of a kept store and the next open on another thread make
// one system call each, as a thread that lives on does.
TEST(SystemStore, ThreadsThatComeAndGoLeaveOpensSteady) {
    const DWORD ro = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG;
    ASSERT_TRUE(add_cert_to(L"churn-one", "root-gost"));
    struct statfs fs;
    ASSERT_EQ(statfs(trv_test::home().c_str(), &fs), 0);
    const unsigned long local[] = {EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC,
                                   TMPFS_MAGIC};
    if (std::find(std::begin(local), std::end(local), static_cast<unsigned long>(fs.f_type)) ==
        std::end(local)) {
        GTEST_SKIP() << "the kernel's watches do not cover the file system of " << trv_test::home();
    }
    auto openCounted = [&] {
        const uint64_t calls = trv::work::Read(trv::work::Event::kSystemStoreSyscalls);
        Store s(open_system(L"churn-one", ro));
        EXPECT_EQ(count_certs(s.get()), 1u);
        return trv::work::Read(trv::work::Event::kSystemStoreSyscalls) - calls;
    };
    auto onNewThread = [&] {
        uint64_t calls = 0;
        std::thread([&] { calls = openCounted(); }).join();
        return calls;
    };
    openCounted();  // read and kept
    onNewThread();  // a thread has ended: there is a descriptor to hand on
    openCounted();
    // Other processes' entries above the home queue events that a poll reports and a read then
    // drains: the fewest calls of a few tries are the opens' own.
    uint64_t fewestThread = UINT64_MAX, fewestAfter = UINT64_MAX;
    for (int attempt = 0; attempt < 5 && (fewestThread > 1 || fewestAfter > 1); ++attempt) {
        fewestThread = std::min(fewestThread, onNewThread());
        fewestAfter = std::min(fewestAfter, openCounted());
    }
    EXPECT_LE(fewestThread, 1u);
    EXPECT_LE(fewestAfter, 1u);
}

// Within a call (CallStores), the later read-only opens of a system store share the first one's
// content and take no stamp of their own, even when the directory changed meanwhile, nested calls
// included; once the call is over, the next open sees every such change, whether the call's
// content stays held by a handle opened within it or not. The files count as long unchanged, so
// that a held content is checked the short way (the files by name in the directory it holds).
TEST(SystemStore, ACallSharesItsFirstOpenAndTheNextOpenAfterItSeesChanges) {
    SettledStamps settled;
    const std::string kRoot = "Trovane Test GOST Root", kCa = "Trovane Test GOST CA";
    const DWORD ro = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG;
    const Bytes other = file_bytes(trv_test::pki_file("inter-gost.der"));
    namespace fs = std::filesystem;
    auto cerFile = [](const std::string& dir) {
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() == ".cer") {
                return e.path().string();
            }
        }
        return std::string();
    };
    struct Case {
        const char* what;
        bool absent;  // the directory does not exist at the call's first open
        std::function<void(const std::string& dir)> change;
        std::vector<std::string> after;
    } cases[] = {
        {"root removed", false, [&](const std::string& dir) { fs::remove(cerFile(dir)); }, {}},
        {"root added",
         false,
         [](const std::string& dir) {
             fs::copy_file(trv_test::pki_file("inter-gost.der"), dir + "/added.cer");
         },
         {kCa, kRoot}},
        {"root rewritten in place",
         false,
         [&](const std::string& dir) {
             std::string file = cerFile(dir);
             after_tick_of(file);
             int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(write(fd, other.data(), other.size()), (ssize_t)other.size());
             close(fd);
         },
         {kCa}},
        {"directory renamed away, another in its place",
         false,
         [](const std::string& dir) {
             fs::rename(dir, dir + ".away");
             fs::create_directory(dir);
             fs::copy_file(trv_test::pki_file("inter-gost.der"), dir + "/ca.cer");
         },
         {kCa}},
        {"directory renamed away and back",
         false,
         [](const std::string& dir) {
             fs::rename(dir, dir + ".away");
             fs::rename(dir + ".away", dir);
         },
         {kRoot}},
        {"directory removed", false, [](const std::string& dir) { fs::remove_all(dir); }, {}},
        {"absent directory created",
         true,
         [](const std::string& dir) {
             fs::create_directories(dir);
             fs::copy_file(trv_test::pki_file("root-gost.der"), dir + "/root.cer");
         },
         {kRoot}},
    };
    int n = 0;
    for (const Case& k : cases) {
        for (bool keepHeld : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (keepHeld ? ", held after the call" : ""));
            std::string lower = "call-" + std::to_string(n++);
            std::wstring name(lower.begin(), lower.end());
            std::string dir = trv_test::home() + "/stores/CurrentUser/" + lower;
            std::vector<std::string> before;
            if (!k.absent) {
                ASSERT_TRUE(add_cert_to(name, "root-gost"));
                before = {kRoot};
            }
            Store held;
            {
                trv::CallStores call;
                Store first(open_system(name.c_str(), ro));
                ASSERT_NE(first, nullptr);
                EXPECT_EQ(subjects_in_order(first.get()), before);
                k.change(dir);
                const uint64_t stamps = trv::work::Read(trv::work::Event::kSystemStoreStamps);
                {
                    trv::CallStores nested;
                    // The directory is there for the call exactly when its first open found it.
                    Store existing(open_system(name.c_str(), ro | CERT_STORE_OPEN_EXISTING_FLAG));
                    EXPECT_EQ(existing == nullptr, k.absent);
                    Store again(open_system(name.c_str(), ro | CERT_STORE_SHARE_CONTEXT_FLAG));
                    ASSERT_NE(again, nullptr);
                    EXPECT_EQ(subjects_in_order(again.get()), before);
                }
                first.reset();
                Store third(open_system(name.c_str(), ro));
                EXPECT_EQ(subjects_in_order(third.get()), before);
                EXPECT_TRUE(trv::capi::system_store_current(third.get()));
                EXPECT_EQ(trv::work::Read(trv::work::Event::kSystemStoreStamps), stamps);
                if (keepHeld) {
                    held = std::move(third);
                }
            }
            Store after(open_system(name.c_str(), ro));
            ASSERT_NE(after, nullptr);
            std::vector<std::string> now = subjects_in_order(after.get());
            std::sort(now.begin(), now.end());
            EXPECT_EQ(now, k.after);
            if (held != nullptr) {
                EXPECT_EQ(subjects_in_order(held.get()), before);
                EXPECT_EQ(trv::capi::system_store_current(held.get()), k.after == before);
            }
            std::error_code ec;
            fs::remove_all(dir + ".away", ec);
        }
    }
}

// Within a call, a later open finds the call's open of the same store whatever letter case or
// character type (A or W) names it, and never one of the same name at the other location; an
// open that asks for an existing store fails there as at the call's first open of it.
TEST(SystemStore, ACallSharesOpensByStoreNotBySpelling) {
    const DWORD ro = CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG;
    ASSERT_TRUE(add_cert_to(L"call-spelled", "root-gost"));
    trv::CallStores call;
    Store first(open_system(L"call-spelled", CERT_SYSTEM_STORE_CURRENT_USER | ro));
    ASSERT_NE(first, nullptr);
    // The other location holds no such store, before and after the first one's open.
    for (int round = 0; round < 2; ++round) {
        Store machine(open_system(L"call-spelled", CERT_SYSTEM_STORE_LOCAL_MACHINE | ro));
        EXPECT_EQ(machine, nullptr);
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    }
    const struct {
        bool wide;
        const char* name;
        DWORD location;
    } spellings[] = {
        {true, "CALL-Spelled", 0},
        {true, "call-spelled", CERT_SYSTEM_STORE_CURRENT_USER},
        {false, "Call-Spelled", CERT_SYSTEM_STORE_CURRENT_USER},
        {true, "CALL-SPELLED", CERT_SYSTEM_STORE_CURRENT_USER},
    };
    for (const auto& sp : spellings) {
        SCOPED_TRACE(sp.name);
        std::string narrow = sp.name;
        std::wstring wide(narrow.begin(), narrow.end());
        Store s(
            sp.wide
                ? CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, sp.location | ro, wide.c_str())
                : CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, sp.location | ro, narrow.c_str()));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(subjects_in_order(s.get()), std::vector<std::string>{"Trovane Test GOST Root"});
        EXPECT_TRUE(trv::capi::system_store_held_by_call(s.get()));
    }
    // A store without a directory opens empty, and not when it must exist, by any spelling.
    const DWORD user = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG;
    Store absent(open_system(L"call-never-made", user));
    ASSERT_NE(absent, nullptr);
    for (const wchar_t* name : {L"call-never-made", L"Call-Never-Made", L"CALL-never-made"}) {
        Store existing(open_system(name, user | CERT_STORE_OPEN_EXISTING_FLAG));
        EXPECT_EQ(existing, nullptr);
        Store any(open_system(name, user));
        ASSERT_NE(any, nullptr);
        EXPECT_EQ(count_certs(any.get()), 0u);
    }
}

// Opening stores by names of their own (one per tenant, say) costs the same whatever number of
// names was opened before: the work an open does beside its own store, counted in slots of
// other stores visited, is as small after 20,000 names as after 1,000.
// A thread's opens of one store under one home work its directory out once; a change of
// TROVANE_HOME, or of HOME where TROVANE_HOME is unset or empty, is seen by the very next open
// outside a call.
TEST(SystemStore, OpensWorkTheDirectoryOutOnceAndSeeAChangedHome) {
    const std::string mine = trv_test::home();
    const std::string other = mine + "/other-home";
    const std::string viaHome = mine + "/user";  // HOME: the platform home is its .trovane
    const char* oldHome = getenv("HOME");
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    const DWORD rw = CERT_SYSTEM_STORE_CURRENT_USER;
    const DWORD ro = rw | CERT_STORE_READONLY_FLAG;
    struct Home {
        const char* what;
        std::string trovane;  // empty: set empty
        std::string home;
        DWORD certs;  // what the store holds there
    } homes[] = {
        {"the test's home", mine, savedHome, 0},
        {"another home", other, savedHome, 1},
        {"HOME's, TROVANE_HOME empty", "", viaHome, 2},
    };
    // Each home's store gets its own number of certificates.
    for (const Home& h : homes) {
        setenv("TROVANE_HOME", h.trovane.c_str(), 1);
        setenv("HOME", h.home.c_str(), 1);
        Store s(open_system(L"Home-Check", rw));
        ASSERT_NE(s, nullptr) << h.what;
        const char* names[] = {"root-rsa", "inter-rsa"};
        for (DWORD i = 0; i < h.certs; ++i) {
            Cert c = cert(names[i]);
            ASSERT_TRUE(
                CertAddCertificateContextToStore(s.get(), c.get(), CERT_STORE_ADD_NEW, nullptr));
        }
    }
    for (int round = 0; round < 2; ++round) {
        for (const Home& h : homes) {
            SCOPED_TRACE(std::string(h.what) + ", round " + std::to_string(round));
            setenv("TROVANE_HOME", h.trovane.c_str(), 1);
            setenv("HOME", h.home.c_str(), 1);
            const uint64_t worked = trv::work::Read(trv::work::Event::kSystemStoreHomePaths);
            for (int i = 0; i < 5; ++i) {
                Store s(open_system(L"Home-Check", ro));
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(count_certs(s.get()), h.certs);
            }
            EXPECT_LE(trv::work::Read(trv::work::Event::kSystemStoreHomePaths) - worked, 1u);
        }
    }
    setenv("HOME", savedHome.c_str(), 1);
    // A call's shared opens keep the home its first open found, by any spelling of the name; an
    // open for writing within it, and every open after it, sees the home as it is now.
    {
        setenv("TROVANE_HOME", other.c_str(), 1);
        trv::CallStores call;
        Store first(open_system(L"Home-Check", ro));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(count_certs(first.get()), 1u);
        setenv("TROVANE_HOME", mine.c_str(), 1);
        for (const wchar_t* name : {L"Home-Check", L"HOME-CHECK"}) {
            Store again(open_system(name, ro));
            ASSERT_NE(again, nullptr);
            EXPECT_EQ(count_certs(again.get()), 1u);
        }
        Store writable(open_system(L"Home-Check", rw));
        ASSERT_NE(writable, nullptr);
        EXPECT_EQ(count_certs(writable.get()), 0u);
    }
    Store after(open_system(L"Home-Check", ro));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(count_certs(after.get()), 0u);
    setenv("TROVANE_HOME", mine.c_str(), 1);
}

TEST(SystemStore, OpenCostDoesNotGrowWithTheNamesOpenedBefore) {
    const DWORD ro = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG;
    int next = 0;
    // The most slots one open visited, over n opens of names never opened before.
    auto mostPerOpen = [&](int n) {
        uint64_t most = 0;
        for (int i = 0; i < n; ++i, ++next) {
            std::wstring name = L"tenant-" + std::to_wstring(next);
            uint64_t before = trv::work::Read(trv::work::Event::kSystemSlotsScanned);
            Store s(open_system(name.c_str(), ro));
            EXPECT_NE(s, nullptr);
            most = std::max(most, trv::work::Read(trv::work::Event::kSystemSlotsScanned) - before);
        }
        return most;
    };
    uint64_t after1000 = mostPerOpen(1000);
    uint64_t after20000 = mostPerOpen(19000);
    EXPECT_LE(after20000, after1000);
    EXPECT_LE(after1000, 16u);
}

// Store handles are never reused: a handle closed for good stays refused after another store is
// opened (which may well land at the same address), and values that were never handles are
// refused without being followed.
TEST(StoreHandles, StaleAndForgedHandlesAreRefused) {
    HCERTSTORE a = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(CertCloseStore(a, 0));
    HCERTSTORE b = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(b, nullptr);
    Cert c = cert("signer-rsa");
    ASSERT_TRUE(CertAddCertificateContextToStore(b, c.get(), CERT_STORE_ADD_NEW, nullptr));
    EXPECT_FALSE(CertCloseStore(a, 0));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(count_certs(b), 1u);

    int local = 0;
    std::vector<HCERTSTORE> bad = {a, (HCERTSTORE)1, (HCERTSTORE)&local, (HCERTSTORE)c.get()};
    for (HCERTSTORE h : bad) {
        SCOPED_TRACE(h);
        EXPECT_EQ(CertEnumCertificatesInStore(h, nullptr), nullptr);
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_EQ(CertDuplicateStore(h), nullptr);
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CertAddCertificateContextToStore(h, c.get(), CERT_STORE_ADD_ALWAYS, nullptr));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CertAddStoreToCollection(h, b, 0, 0));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CertCloseStore(h, 0));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(count_certs(b), 1u);
    EXPECT_TRUE(CertCloseStore(b, 0));
}

// Flag bits a function does not know are refused, and the call then changes nothing: a close
// with an unknown bit leaves the store open. The flag words the system passes are taken.
TEST(StoreFlags, UnknownBitsAreRefusedAndChangeNothing) {
    Store store = memory_store();
    Cert signer = cert("signer-rsa");
    ASSERT_TRUE(
        CertAddCertificateContextToStore(store.get(), signer.get(), CERT_STORE_ADD_NEW, nullptr));
    Crl crlRsa = crl("inter-rsa");
    ASSERT_TRUE(CertAddCRLContextToStore(store.get(), crlRsa.get(), CERT_STORE_ADD_NEW, nullptr));
    Cert issuer = cert("inter-rsa");
    HCERTSTORE h = store.get();
    Bytes hash = sha1_of(signer.get());
    CRYPT_HASH_BLOB hashBlob{20, hash.data()};
    CRYPT_DATA_BLOB value{1, hash.data()};
    auto opened = [](HCERTSTORE s) {
        CertCloseStore(s, 0);
        return s != nullptr;
    };
    struct Case {
        const char* name;
        std::function<bool()> call;
    } refused[] = {
        {"close 0x4", [&] { return CertCloseStore(h, 0x4) != FALSE; }},
        {"find certificate, flag 1",
         [&] {
             return CertFindCertificateInStore(h, kEnc, 1, CERT_FIND_SHA1_HASH, &hashBlob,
                                               nullptr) != nullptr;
         }},
        {"find CRL any, flag 1",
         [&] { return CertFindCRLInStore(h, kEnc, 1, CRL_FIND_ANY, nullptr, nullptr) != nullptr; }},
        {"find CRL issued by, flag 0x10",
         [&] {
             return CertFindCRLInStore(h, kEnc, 0x10, CRL_FIND_ISSUED_BY, issuer.get(), nullptr) !=
                    nullptr;
         }},
        {"find CRL issued by, signature flag without an issuer",
         [&] {
             return CertFindCRLInStore(h, kEnc, CRL_FIND_ISSUED_BY_SIGNATURE_FLAG,
                                       CRL_FIND_ISSUED_BY, nullptr, nullptr) != nullptr;
         }},
        {"find CRL existing, flag 1",
         [&] {
             return CertFindCRLInStore(h, kEnc, 1, CRL_FIND_EXISTING, crlRsa.get(), nullptr) !=
                    nullptr;
         }},
        {"open memory, physical-store flag 0x100",
         [&] { return opened(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0x100, nullptr)); }},
        {"open memory, system-store location",
         [&] {
             return opened(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER, nullptr));
         }},
        {"open system, bit 0x20000000",
         [&] {
             return opened(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                         CERT_SYSTEM_STORE_CURRENT_USER | 0x20000000, L"My"));
         }},
        {"add to collection, update flag 2",
         [&] {
             Store coll(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
             return CertAddStoreToCollection(coll.get(), h, 2, 0) != FALSE;
         }},
        {"set property, flag 1",
         [&] {
             return CertSetCertificateContextProperty(signer.get(), CERT_FIRST_USER_PROP_ID, 1,
                                                      &value) != FALSE;
         }},
    };
    for (const Case& k : refused) {
        CSP_SetLastError(0);
        EXPECT_FALSE(k.call()) << k.name;
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER) << k.name;
    }
    EXPECT_EQ(count_certs(h), 1u);
    DWORD n = 0;
    EXPECT_FALSE(
        CertGetCertificateContextProperty(signer.get(), CERT_FIRST_USER_PROP_ID, nullptr, &n));

    for (DWORD flags : {0x18000u, 0x1C000u, 0x1C004u, 0x28080u}) {
        EXPECT_TRUE(opened(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEnc, 0, flags, L"My")))
            << std::hex << flags << " " << CSP_GetLastError();
    }
    EXPECT_TRUE(
        opened(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr)));
    // FORCE closes as a plain close: a context still out stays valid.
    HCERTSTORE forced = CertDuplicateStore(h);
    Cert out(CertEnumCertificatesInStore(forced, nullptr));
    ASSERT_NE(out, nullptr);
    store.reset();
    EXPECT_TRUE(CertCloseStore(forced, CERT_CLOSE_STORE_FORCE_FLAG));
    EXPECT_EQ(count_certs(out->hCertStore), 1u);
}

// CERT_CLOSE_STORE_CHECK_FLAG reports a store that contexts still hold; the handle is closed all
// the same, and the contexts stay valid.
TEST(StoreFlags, CloseCheckReportsContextsStillOut) {
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    Cert c = cert("signer-rsa");
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddCertificateContextToStore(h, c.get(), CERT_STORE_ADD_NEW, &added));
    Cert held(added);
    EXPECT_FALSE(CertCloseStore(h, CERT_CLOSE_STORE_CHECK_FLAG));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_PENDING_CLOSE);
    EXPECT_FALSE(CertCloseStore(h, 0));
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(count_certs(held->hCertStore), 1u);
    held.reset();
    HCERTSTORE quiet = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    EXPECT_TRUE(CertCloseStore(quiet, CERT_CLOSE_STORE_CHECK_FLAG));
}

// The flags of CRL_FIND_ISSUED_BY each drop the CRLs they are about: one with a broken signature
// (SIGNATURE), one whose authority key identifier names another key (AKI), base CRLs (DELTA).
TEST(StoreFlags, CrlIssuedByFlagsTable) {
    Store store = memory_store();
    Bytes good = pki("inter-rsa.crl");
    Bytes badSignature = good;
    badSignature.back() ^= 0x01;
    Bytes badAki = good;
    Bytes keyId = ski_of(cert("inter-rsa").get());
    ASSERT_FALSE(keyId.empty());
    auto at = std::search(badAki.begin(), badAki.end(), keyId.begin(), keyId.end());
    ASSERT_NE(at, badAki.end()) << "the CRL names its issuer's key identifier";
    *at ^= 0x01;
    Bytes gost = pki("inter-gost.crl");
    for (const Bytes* b : {&good, &badSignature, &badAki, &gost}) {
        ASSERT_TRUE(CertAddEncodedCRLToStore(store.get(), kEnc, b->data(), (DWORD)b->size(),
                                             CERT_STORE_ADD_ALWAYS, nullptr))
            << std::hex << CSP_GetLastError();
    }
    struct Case {
        const char* issuer;
        DWORD flags;
        int found;
    } cases[] = {
        {"inter-rsa", 0, 3},
        {"inter-rsa", CRL_FIND_ISSUED_BY_SIGNATURE_FLAG, 1},
        {"inter-rsa", CRL_FIND_ISSUED_BY_AKI_FLAG, 2},
        {"inter-rsa", CRL_FIND_ISSUED_BY_AKI_FLAG | CRL_FIND_ISSUED_BY_SIGNATURE_FLAG, 1},
        {"inter-rsa", CRL_FIND_ISSUED_BY_BASE_FLAG, 3},
        {"inter-rsa", CRL_FIND_ISSUED_BY_DELTA_FLAG, 0},
        {"inter-gost", CRL_FIND_ISSUED_BY_SIGNATURE_FLAG | CRL_FIND_ISSUED_BY_AKI_FLAG, 1},
        {"root-gost", CRL_FIND_ISSUED_BY_SIGNATURE_FLAG, 0},
    };
    for (const Case& k : cases) {
        Cert issuer = cert(k.issuer);
        int found = 0;
        for (PCCRL_CONTEXT c = CertFindCRLInStore(store.get(), kEnc, k.flags, CRL_FIND_ISSUED_BY,
                                                  issuer.get(), nullptr);
             c != nullptr; c = CertFindCRLInStore(store.get(), kEnc, k.flags, CRL_FIND_ISSUED_BY,
                                                  issuer.get(), c)) {
            ++found;
        }
        EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_NOT_FOUND) << k.issuer << " " << k.flags;
        EXPECT_EQ(found, k.found) << k.issuer << " " << k.flags;
    }
}

// Threads enumerate through nested collections while others join stores to them, take stores out
// of them and free the handles of removed ones: a walk holds each collection's lock while it visits
// its members, so this checks that no walk waits on another forever, that every enumeration ends,
// that every join succeeds, and (under the sanitizers) that no store goes while walked. A store
// taken out and joined again at another priority between two steps of an enumeration may be walked
// again by it, so the count of one enumeration is bounded loosely, not by what the collections
// hold.
TEST(StoreConcurrency, WalksBesideMembershipChanges) {
    const char* names[] = {"root-gost", "inter-gost", "signer-rsa", "inter-rsa"};
    std::vector<Store> leaves;
    for (const char* n : names) {
        leaves.push_back(memory_store());
        Cert x = cert(n);
        ASSERT_TRUE(CertAddCertificateContextToStore(leaves.back().get(), x.get(),
                                                     CERT_STORE_ADD_NEW, nullptr));
    }
    Store outer(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    Store inner(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    ASSERT_TRUE(CertAddStoreToCollection(outer.get(), inner.get(), 0, 1));
    ASSERT_TRUE(CertAddStoreToCollection(outer.get(), leaves[0].get(), 0, 0));
    ASSERT_TRUE(CertAddStoreToCollection(inner.get(), leaves[1].get(), 0, 0));
    std::atomic<int> overlong{0};
    std::atomic<int> refusedJoins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                DWORD n = count_certs(i % 2 == 0 ? outer.get() : inner.get());
                if (n > 16 * std::size(names)) {
                    ++overlong;
                }
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                Store extra = memory_store();
                Cert x = cert(names[(i + t) % std::size(names)]);
                CertAddCertificateContextToStore(extra.get(), x.get(), CERT_STORE_ADD_NEW, nullptr);
                HCERTSTORE coll = (i + t) % 2 == 0 ? inner.get() : outer.get();
                if (!CertAddStoreToCollection(coll, extra.get(), 0, i % 3)) {
                    ++refusedJoins;
                }
                const HCERTSTORE joined = extra.get();
                extra.reset();  // the collection holds it now
                CertRemoveStoreFromCollection(coll, leaves[2 + t].get());
                CertAddStoreToCollection(coll, leaves[2 + t].get(), 0, i % 2);
                CertRemoveStoreFromCollection(coll, joined);  // and it goes
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(overlong.load(), 0);
    EXPECT_EQ(refusedJoins.load(), 0);
}

// Several threads add to, delete from and set properties in two system stores while others find
// through a collection of both. Afterwards each store holds every certificate once, and what a
// fresh load from disk gives equals what memory held: writes reached the disk in the order they
// reached memory. Run under the sanitizers, this checks the locking; it measures no time.
TEST(StoreConcurrency, WritersAndFindersAcrossTwoStores) {
    const char* names[] = {"root-gost", "inter-gost", "signer-gost2001", "signer-rsa", "inter-rsa"};
    std::vector<Cert> certs;
    for (const char* n : names) {
        certs.push_back(cert(n));
    }
    const wchar_t* storeNames[] = {L"Concurrent-A", L"Concurrent-B"};
    std::vector<Store> stores;
    Store coll(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    for (const wchar_t* n : storeNames) {
        stores.emplace_back(open_system(n, CERT_SYSTEM_STORE_CURRENT_USER));
        ASSERT_NE(stores.back(), nullptr);
        ASSERT_TRUE(CertAddStoreToCollection(coll.get(), stores.back().get(), 0, 0));
    }
    const int kRounds = 20;
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w) {
        threads.emplace_back([&, w] {
            HCERTSTORE s = stores[w % 2].get();
            for (int r = 0; r < kRounds; ++r) {
                for (const Cert& c : certs) {
                    PCCERT_CONTEXT added = nullptr;
                    ASSERT_TRUE(CertAddCertificateContextToStore(
                        s, c.get(), CERT_STORE_ADD_USE_EXISTING, &added))
                        << std::hex << CSP_GetLastError();
                    set_blob(added, kX, static_cast<BYTE>(w * kRounds + r));
                    if (r % 4 == w % 4) {
                        EXPECT_TRUE(CertDeleteCertificateFromStore(added));
                        ASSERT_TRUE(CertAddCertificateContextToStore(
                            s, c.get(), CERT_STORE_ADD_USE_EXISTING, &added));
                        set_blob(added, kY, static_cast<BYTE>(r));
                    }
                    CertFreeCertificateContext(added);
                }
            }
        });
    }
    for (int f = 0; f < 4; ++f) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds * 2; ++r) {
                for (PCCERT_CONTEXT c = CertFindCertificateInStore(
                         coll.get(), kEnc, 0, CERT_FIND_SUBJECT_STR_A, "Trovane", nullptr);
                     c != nullptr;
                     c = CertFindCertificateInStore(coll.get(), kEnc, 0, CERT_FIND_SUBJECT_STR_A,
                                                    "Trovane", c)) {
                    EXPECT_NE(c->cbCertEncoded, 0u);
                    get_blob(c, kX);
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    coll.reset();
    std::vector<std::vector<std::pair<int, int>>> inMemory(2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(count_certs(stores[i].get()), certs.size());
        for (const Cert& c : certs) {
            Cert found(CertFindCertificateInStore(stores[i].get(), kEnc, 0, CERT_FIND_EXISTING,
                                                  c.get(), nullptr));
            ASSERT_NE(found, nullptr);
            inMemory[i].emplace_back(get_blob(found.get(), kX), get_blob(found.get(), kY));
        }
    }
    stores.clear();  // the last handles: the next open reads the files again
    for (int i = 0; i < 2; ++i) {
        Store again(open_system(storeNames[i], CERT_SYSTEM_STORE_CURRENT_USER));
        EXPECT_EQ(count_certs(again.get()), certs.size());
        for (size_t k = 0; k < certs.size(); ++k) {
            Cert found(CertFindCertificateInStore(again.get(), kEnc, 0, CERT_FIND_EXISTING,
                                                  certs[k].get(), nullptr));
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(std::make_pair(get_blob(found.get(), kX), get_blob(found.get(), kY)),
                      inMemory[i][k])
                << names[k];
        }
    }
}

// Threads open and close two system stores over and over: one unchanged since long before (its
// content is kept between opens and taken up again), one a writer adds to through handles of its
// own. Every open sees the unchanged store whole and never fewer certificates in the other than
// an earlier open of the same thread saw; the last open sees every addition.
TEST(StoreConcurrency, OpenersBesideAWriter) {
    const char* names[] = {"inter-gost", "signer-gost2001", "signer-rsa", "inter-rsa"};
    ASSERT_TRUE(add_cert_to(L"Churn-Still", "root-gost"));
    std::string still = trv_test::home() + "/stores/CurrentUser/churn-still";
    timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, still.c_str(), old, 0), 0);
    const DWORD ro = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            DWORD seen = 0;
            while (!done) {
                Store a(open_system(L"Churn-Still", ro));
                EXPECT_EQ(count_certs(a.get()), 1u);
                Store b(open_system(L"Churn-Written", ro));
                DWORD n = count_certs(b.get());
                EXPECT_GE(n, seen);
                seen = n;
            }
        });
    }
    for (const char* n : names) {
        EXPECT_TRUE(add_cert_to(L"Churn-Written", n)) << n;
    }
    done = true;
    for (std::thread& t : threads) {
        t.join();
    }
    Store b(open_system(L"Churn-Written", ro));
    EXPECT_EQ(count_certs(b.get()), 4u);
}

// Threads open and close more system stores than are kept once closed, each unchanged since long
// before, so contents are kept, taken up again and dropped for others all the while. Every open
// sees its store's own certificate; afterwards a file copied into each directory shows at the
// next open, whether or not its content was still kept.
TEST(StoreConcurrency, MoreClosedStoresThanAreKept) {
    const char* names[] = {"root-gost", "inter-gost", "signer-gost2001", "signer-rsa", "inter-rsa"};
    SettledStamps settled;
    const int kStores = 20;
    auto storeName = [](int i) { return L"Many-" + std::to_wstring(i); };
    auto dirOf = [](int i) {
        return trv_test::home() + "/stores/CurrentUser/many-" + std::to_string(i);
    };
    std::vector<std::string> subjects;
    for (int i = 0; i < kStores; ++i) {
        ASSERT_TRUE(add_cert_to(storeName(i), names[i % 5]));
        timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, dirOf(i).c_str(), old, 0), 0);
        Store s(open_system(storeName(i).c_str(), CERT_SYSTEM_STORE_CURRENT_USER));
        subjects.push_back(subjects_in_order(s.get()).at(0));
    }
    const DWORD ro = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < 10; ++r) {
                for (int k = 0; k < kStores; ++k) {
                    int i = (k * (t + 1) + r) % kStores;
                    Store s(open_system(storeName(i).c_str(), ro));
                    EXPECT_EQ(subjects_in_order(s.get()), std::vector<std::string>{subjects[i]});
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kStores; ++i) {
        std::filesystem::copy_file(trv_test::pki_file(std::string(names[(i + 1) % 5]) + ".der"),
                                   dirOf(i) + "/copied.cer");
        Store s(open_system(storeName(i).c_str(), ro));
        EXPECT_EQ(count_certs(s.get()), 2u) << i;
    }
}

// Runs this program again over this test's home (named to the child by the environment variable
// homeVar) with the tests of the suite alone; they write child-ok into the home when they pass.
// Runs this program's suite in a new process (through wrapper, a command that runs the rest of
// its line, when given), with homeVar naming this test's home.
void expect_child_passes(const std::string& homeVar, const std::string& suite,
                         const std::string& wrapper = "") {
    std::string cmd = homeVar + "='" + trv_test::home() + "' " + wrapper + " /proc/" +
                      std::to_string(getpid()) + "/exe --gtest_filter=" + suite + ".* > '" +
                      trv_test::home() + "/child.log' 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream log(trv_test::home() + "/child.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << text;
    EXPECT_TRUE(std::filesystem::exists(trv_test::home() + "/child-ok")) << text;
}

// Whether a chain of the certificate alone ends in a root the default engine trusts.
bool trusted_root(PCCERT_CONTEXT c) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, c, nullptr, nullptr, &para, 0, nullptr, &chain)) {
        ADD_FAILURE() << std::hex << CSP_GetLastError();
        return false;
    }
    bool trusted = (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) == 0;
    CertFreeCertificateChain(chain);
    return trusted;
}

// The files of a store's directory with the extension holding exactly these bytes.
std::vector<std::string> files_holding(const std::string& dir, const std::string& ext,
                                       const Bytes& bytes) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ext && file_bytes(e.path().string()) == bytes) {
            out.push_back(e.path().filename().string());
        }
    }
    return out;
}

// A root deleted through the API is gone for good: its copies under other file names (one read
// with the store, one put there while the store was open) go with it, and so does a CRL's copy.
// This process's next open lists none of them, and neither does a new process
// (SystemStoreDeletedChild), where the root is no longer trusted; the root kept beside it is.
TEST(SystemStore, ADeletedCertificateStaysDeletedInANewProcess) {
    const std::string dir = trv_test::home() + "/stores/LocalMachine/root";
    const Bytes gone = file_bytes(trv_test::pki_file("root-gost.der"));
    const Bytes goneCrl = file_bytes(trv_test::pki_file("root-gost.crl"));
    ASSERT_FALSE(goneCrl.empty());
    {
        Store root(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root"));
        ASSERT_NE(root, nullptr);
        for (const char* name : {"root-gost", "root-rsa"}) {
            ASSERT_TRUE(CertAddCertificateContextToStore(root.get(), cert(name).get(),
                                                         CERT_STORE_ADD_NEW, nullptr));
        }
        ASSERT_TRUE(CertAddCRLContextToStore(root.get(), crl("root-gost").get(), CERT_STORE_ADD_NEW,
                                             nullptr));
    }
    std::filesystem::copy_file(trv_test::pki_file("root-gost.der"), dir + "/admin-root.cer");
    std::filesystem::copy_file(trv_test::pki_file("root-gost.crl"), dir + "/admin.crl");
    Store root(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(count_certs(root.get()), 3u);
    std::filesystem::copy_file(trv_test::pki_file("root-gost.der"), dir + "/late.cer");
    std::filesystem::copy_file(trv_test::pki_file("root-gost.crl"), dir + "/late.crl");

    PCCERT_CONTEXT found = CertFindCertificateInStore(root.get(), kEnc, 0, CERT_FIND_EXISTING,
                                                      cert("root-gost").get(), nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(CertDeleteCertificateFromStore(found));
    PCCRL_CONTEXT foundCrl = CertEnumCRLsInStore(root.get(), nullptr);
    ASSERT_NE(foundCrl, nullptr);
    EXPECT_TRUE(CertDeleteCRLFromStore(foundCrl));
    // Gone from the open store as well: no copy of the same bytes stays listed.
    EXPECT_EQ(count_certs(root.get()), 1u);
    EXPECT_EQ(CertEnumCRLsInStore(root.get(), nullptr), nullptr);
    EXPECT_EQ(files_holding(dir, ".cer", gone), std::vector<std::string>{});
    EXPECT_EQ(files_holding(dir, ".crl", goneCrl), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(dir + "/admin-root.prop"));
    {
        Store again(CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                  CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG,
                                  "Root"));
        EXPECT_EQ(count_certs(again.get()), 1u);
    }

    expect_child_passes("TRV_DELETED_HOME", "SystemStoreDeletedChild");
}

// A mount over a store's directory, or over a directory above it, changes what the store's path
// leads to and queues no event: the next open reads the mounted directory, and the store's own
// again once it is unmounted, however recently its files were written (the kernel's watches, not
// their times, prove them). The child mounts in a mount namespace of its own.
TEST(SystemStore, AMountAlongTheStorePathIsSeenByTheNextOpen) {
    const char* kWrapper = "unshare -m --propagation private";
    if (std::system((std::string(kWrapper) + " true > /dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    ASSERT_TRUE(add_cert_to(L"mounted", "root-gost"));
    expect_child_passes("TRV_MOUNT_HOME", "SystemStoreMountChild", kWrapper);
}

TEST(SystemStoreMountChild, SeesEachMountAtTheNextOpen) {
    const char* parent = getenv("TRV_MOUNT_HOME");
    if (parent == nullptr) {
        GTEST_SKIP() << "runs only as the child of AMountAlongTheStorePathIsSeenByTheNextOpen";
    }
    setenv("TROVANE_HOME", parent, 1);
    const std::string users = std::string(parent) + "/stores/CurrentUser";
    auto certs = [] {
        Store s(open_system(L"mounted", CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG));
        return s != nullptr ? count_certs(s.get()) : 99u;
    };
    for (const std::string& at : {users + "/mounted", users}) {
        SCOPED_TRACE(at);
        ASSERT_EQ(certs(), 1u);
        ASSERT_EQ(certs(), 1u);  // the kept content, proved by the watches
        ASSERT_EQ(mount("none", at.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
        EXPECT_EQ(certs(), 0u);
        EXPECT_EQ(certs(), 0u);
        ASSERT_EQ(umount(at.c_str()), 0) << strerror(errno);
        EXPECT_EQ(certs(), 1u);
    }
    if (!HasFailure()) {
        std::ofstream(std::string(parent) + "/child-ok") << "ok";
    }
}

TEST(SystemStoreDeletedChild, FindsNoneOfTheDeletedRoot) {
    const char* parent = getenv("TRV_DELETED_HOME");
    if (parent == nullptr) {
        GTEST_SKIP() << "runs only as the child of ADeletedCertificateStaysDeletedInANewProcess";
    }
    setenv("TROVANE_HOME", parent, 1);
    Store root(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                             CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"root"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(subjects_in_order(root.get()), std::vector<std::string>{"Trovane Test RSA Root"});
    EXPECT_EQ(CertEnumCRLsInStore(root.get(), nullptr), nullptr);
    EXPECT_FALSE(trusted_root(cert("root-gost").get()));
    EXPECT_TRUE(trusted_root(cert("root-rsa").get()));
    if (!HasFailure()) {
        std::ofstream(std::string(parent) + "/child-ok") << "ok";
    }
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

    expect_child_passes("TRV_PARENT_HOME", "SystemStoreChild");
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

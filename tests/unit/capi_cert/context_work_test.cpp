// The work of contexts handed out by stores: a context found or enumerated takes no allocation
// (its slot in the pool of contexts is one a context freed before left), nor does one made of no
// store from bytes parsed before, and the pool still tells live contexts from freed ones through
// many contexts made and freed in any order.
// A find in one memory store lists no stores to walk; one through a collection lists its members.
// Additions to memory stores and to collections take what the element or member needs, no more;
// a store of a few elements keeps no index.
// The program counts operator new calls while a measurement runs.
#include <algorithm>
#include <random>

#include "capi/cert/store_impl.h"
#include "capi_cert_util.h"
#include "counting_heap.h"
#include "support/work.h"

namespace {

using capi_test::Cert;
using capi_test::kEnc;

const char* const kNames[] = {"root-rsa",  "inter-rsa",  "signer-rsa",      "ocsp-rsa",
                              "root-gost", "inter-gost", "signer-gost2001", "tsa-rsa"};

TEST(StoreContextWork, EnumerationAndFindTakeNoAllocationPerContext) {
    capi_test::Store store = capi_test::memory_store();
    std::vector<Cert> certs;
    for (const char* name : kNames) {
        certs.push_back(capi_test::cert(name));
        ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), certs.back().get(),
                                                     CERT_STORE_ADD_ALWAYS, nullptr));
    }
    auto enumerate = [&] {
        int n = 0;
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.get(), nullptr); c != nullptr;
             c = CertEnumCertificatesInStore(store.get(), c)) {
            ++n;
        }
        return n;
    };
    {
        // The pool reaches a size it keeps.
        std::vector<PCCERT_CONTEXT> many;
        for (int i = 0; i < 4096; ++i) {
            many.push_back(CertEnumCertificatesInStore(store.get(), nullptr));
        }
        for (PCCERT_CONTEXT c : many) {
            CertFreeCertificateContext(c);
        }
    }
    EXPECT_EQ(enumerate(), 8);
    int seen = 0;
    const uint64_t slots = trv::work::Read(trv::work::Event::kContextSlotsMade);
    const long long enumerating = heap::allocations([&] {
        for (int i = 0; i < 4; ++i) {
            seen += enumerate();
        }
    });
    EXPECT_EQ(seen, 32);
    EXPECT_EQ(enumerating, 0);

    CRYPT_HASH_BLOB hash{20, nullptr};
    capi_test::Bytes sha1 = capi_test::sha1_of(certs[5].get());
    hash.pbData = sha1.data();
    const long long finding = heap::allocations([&] {
        for (int i = 0; i < 8; ++i) {
            PCCERT_CONTEXT c = CertFindCertificateInStore(store.get(), kEnc, 0, CERT_FIND_SHA1_HASH,
                                                          &hash, nullptr);
            EXPECT_NE(c, nullptr);
            CertFreeCertificateContext(c);
        }
    });
    EXPECT_EQ(finding, 0);

    // A context of no store made from bytes parsed before: its properties are in its slot.
    const long long creating = heap::allocations([&] {
        for (const Cert& c : certs) {
            PCCERT_CONTEXT made =
                CertCreateCertificateContext(kEnc, c.get()->pbCertEncoded, c.get()->cbCertEncoded);
            EXPECT_NE(made, nullptr);
            CertFreeCertificateContext(made);
        }
    });
    EXPECT_EQ(creating, 0);
    // Each context took a slot an earlier one left.
    EXPECT_EQ(trv::work::Read(trv::work::Event::kContextSlotsMade), slots);
}

TEST(StoreContextWork, OnlyCollectionsListStoresToWalk) {
    capi_test::Store a = capi_test::memory_store(), b = capi_test::memory_store();
    capi_test::Store coll(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    std::vector<Cert> certs;
    for (int i = 0; i < 4; ++i) {
        certs.push_back(capi_test::cert(kNames[i]));
        ASSERT_TRUE(CertAddCertificateContextToStore(i < 2 ? a.get() : b.get(), certs.back().get(),
                                                     CERT_STORE_ADD_ALWAYS, nullptr));
    }
    ASSERT_TRUE(CertAddStoreToCollection(coll.get(), a.get(), 0, 0));
    ASSERT_TRUE(CertAddStoreToCollection(coll.get(), b.get(), 0, 0));
    struct Case {
        HCERTSTORE store;
        int found;
        uint64_t listed;  // per find
    } cases[] = {{a.get(), 2, 0}, {b.get(), 2, 0}, {coll.get(), 4, 2}};
    for (const Case& c : cases) {
        const uint64_t before = trv::work::Read(trv::work::Event::kStoreWalkSegments);
        int n = 0;
        int finds = 0;
        for (PCCERT_CONTEXT x = nullptr;;) {
            x = CertFindCertificateInStore(c.store, kEnc, 0, CERT_FIND_ANY, nullptr, x);
            ++finds;
            if (x == nullptr) {
                break;
            }
            ++n;
        }
        EXPECT_EQ(n, c.found);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kStoreWalkSegments) - before, c.listed * finds);
    }
    // A context of another store does not resume a walk of this one.
    PCCERT_CONTEXT fromB = CertEnumCertificatesInStore(b.get(), nullptr);
    ASSERT_NE(fromB, nullptr);
    EXPECT_EQ(CertEnumCertificatesInStore(a.get(), fromB), nullptr);
    EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

// A find reads under a lock only the lists that hold something: the empty ones of a collection's
// memory stores (a store of CRLs alone, when certificates are sought) are passed, and what is
// added to them later is found all the same.
TEST(StoreContextWork, FindsPassEmptyListsWithoutTheirLock) {
    capi_test::Store empty = capi_test::memory_store(), held = capi_test::memory_store();
    capi_test::Store coll(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    ASSERT_TRUE(CertAddStoreToCollection(coll.get(), empty.get(), 0, 1));
    ASSERT_TRUE(CertAddStoreToCollection(coll.get(), held.get(), 0, 0));
    std::vector<Cert> certs;
    for (int i = 0; i < 2; ++i) {
        certs.push_back(capi_test::cert(kNames[i]));
    }
    ASSERT_TRUE(CertAddCertificateContextToStore(held.get(), certs[0].get(), CERT_STORE_ADD_ALWAYS,
                                                 nullptr));
    auto count = [&](uint64_t* locked) {
        const uint64_t before = trv::work::Read(trv::work::Event::kStoreListsLocked);
        int n = 0;
        for (PCCERT_CONTEXT x = nullptr;
             (x = CertFindCertificateInStore(coll.get(), kEnc, 0, CERT_FIND_ANY, nullptr, x));) {
            ++n;
        }
        *locked = trv::work::Read(trv::work::Event::kStoreListsLocked) - before;
        return n;
    };
    uint64_t locked = 0;
    EXPECT_EQ(count(&locked), 1);
    EXPECT_EQ(locked, 2u);  // the first find and the one after it, in the store that holds one
    ASSERT_TRUE(CertAddCertificateContextToStore(empty.get(), certs[1].get(), CERT_STORE_ADD_ALWAYS,
                                                 nullptr));
    EXPECT_EQ(count(&locked), 2);
    PCCERT_CONTEXT gone = CertEnumCertificatesInStore(empty.get(), nullptr);
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(CertDeleteCertificateFromStore(gone));
    EXPECT_EQ(count(&locked), 1);
    EXPECT_EQ(locked, 2u);
}

// An addition that finds the element there already reads none of the new context's properties.
TEST(StoreContextWork, RefusedAdditionCopiesNoProperties) {
    capi_test::Store store = capi_test::memory_store();
    Cert c = capi_test::cert(kNames[0]);
    for (DWORD id : {CERT_FRIENDLY_NAME_PROP_ID, CERT_DESCRIPTION_PROP_ID}) {
        BYTE value[] = {'a', 0, 0, 0};
        CRYPT_DATA_BLOB blob{sizeof value, value};
        ASSERT_TRUE(CertSetCertificateContextProperty(c.get(), id, 0, &blob));
    }
    ASSERT_TRUE(
        CertAddCertificateContextToStore(store.get(), c.get(), CERT_STORE_ADD_NEW, nullptr));
    const long long refused = heap::allocations([&] {
        EXPECT_FALSE(
            CertAddCertificateContextToStore(store.get(), c.get(), CERT_STORE_ADD_NEW, nullptr));
    });
    EXPECT_EQ(CSP_GetLastError(), (DWORD)CRYPT_E_EXISTS);
    EXPECT_EQ(refused, 0);
}

TEST(StoreContextWork, AdditionsTakeNoAllocationBeyondTheirOwn) {
    std::vector<Cert> certs;
    for (const char* name : kNames) {
        certs.push_back(capi_test::cert(name));
    }
    capi_test::Store warm = capi_test::memory_store();
    ASSERT_TRUE(
        CertAddCertificateContextToStore(warm.get(), certs[0].get(), CERT_STORE_ADD_NEW, nullptr));
    // Eight additions: each its properties and its entry of the SHA-1 index; the store's list,
    // its index and the index's buckets once or twice.
    capi_test::Store store = capi_test::memory_store();
    const long long adding = heap::allocations([&] {
        for (const Cert& c : certs) {
            EXPECT_TRUE(CertAddCertificateContextToStore(store.get(), c.get(), CERT_STORE_ADD_NEW,
                                                         nullptr));
        }
    });
    EXPECT_LE(adding, 2 * 8 + 6) << adding;

    // Seven additions to a store of a few elements, scanned rather than indexed: the properties
    // of four at a time, and the store's list once.
    capi_test::Store small = capi_test::memory_store();
    const long long addingFew = heap::allocations([&] {
        for (size_t i = 0; i < 7; ++i) {
            EXPECT_TRUE(CertAddCertificateContextToStore(small.get(), certs[i].get(),
                                                         CERT_STORE_ADD_NEW, nullptr));
        }
    });
    EXPECT_EQ(addingFew, 2 + 1);

    // Three stores into a collection, and that collection into another (checked for a cycle).
    capi_test::Store a = capi_test::memory_store(), b = capi_test::memory_store(),
                     c = capi_test::memory_store();
    capi_test::Store inner(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    capi_test::Store outer(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    const long long joining = heap::allocations([&] {
        EXPECT_TRUE(CertAddStoreToCollection(inner.get(), a.get(), 0, 0));
        EXPECT_TRUE(CertAddStoreToCollection(inner.get(), b.get(), 0, 1));
        EXPECT_TRUE(CertAddStoreToCollection(inner.get(), c.get(), 0, 0));
        EXPECT_TRUE(CertAddStoreToCollection(outer.get(), inner.get(), 0, 0));
    });
    EXPECT_EQ(joining, 2);  // one list of members per collection
}

// Elements whose properties were made together each keep their own, through deletions, the
// store's close and the contexts that outlive it.
TEST(StoreContextWork, PropertiesMadeTogetherStayEachElementsOwn) {
    std::vector<Cert> certs;
    for (size_t i = 0; i < 6; ++i) {
        certs.push_back(capi_test::cert(kNames[i]));
    }
    capi_test::Store store = capi_test::memory_store();
    std::vector<PCCERT_CONTEXT> added;
    for (size_t i = 0; i < certs.size(); ++i) {
        PCCERT_CONTEXT c = nullptr;
        ASSERT_TRUE(
            CertAddCertificateContextToStore(store.get(), certs[i].get(), CERT_STORE_ADD_NEW, &c));
        BYTE value[] = {static_cast<BYTE>('a' + i), 0, 0, 0};
        CRYPT_DATA_BLOB blob{sizeof value, value};
        ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob));
        added.push_back(c);
    }
    auto name_of = [](PCCERT_CONTEXT c) {
        BYTE value[4] = {};
        DWORD n = sizeof value;
        EXPECT_TRUE(CertGetCertificateContextProperty(c, CERT_FRIENDLY_NAME_PROP_ID, value, &n));
        return value[0];
    };
    // Deleting one element leaves the others' values as set (the deletion frees its context).
    ASSERT_TRUE(CertDeleteCertificateFromStore(CertDuplicateCertificateContext(added[1])));
    store.reset();
    for (size_t i = 0; i < added.size(); ++i) {
        EXPECT_EQ(name_of(added[i]), 'a' + i) << i;
        EXPECT_TRUE(CertFreeCertificateContext(added[i]));
    }
}

TEST(StoreContextWork, PoolTellsLiveFromFreedInAnyOrder) {
    capi_test::Store store = capi_test::memory_store();
    Cert first = capi_test::cert(kNames[0]);
    ASSERT_TRUE(
        CertAddCertificateContextToStore(store.get(), first.get(), CERT_STORE_ADD_ALWAYS, nullptr));
    // Thousands of contexts of one element: the pool grows by several chunks, and frees in a
    // shuffled order leave freed slots among live ones.
    std::vector<PCCERT_CONTEXT> contexts;
    for (int i = 0; i < 3000; ++i) {
        contexts.push_back(CertEnumCertificatesInStore(store.get(), nullptr));
        ASSERT_NE(contexts.back(), nullptr);
    }
    std::mt19937 rng(7);
    std::shuffle(contexts.begin(), contexts.end(), rng);
    for (size_t i = 0; i < contexts.size(); ++i) {
        if (i % 2 == 0) {
            ASSERT_TRUE(CertFreeCertificateContext(contexts[i]));
        }
    }
    for (size_t i = 0; i < contexts.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 0) {
            // Freed, and no context made since: a free of it is refused (looked up, not followed).
            EXPECT_FALSE(CertFreeCertificateContext(contexts[i]));
        } else {
            DWORD n = 0;
            EXPECT_TRUE(CertGetCertificateContextProperty(contexts[i], CERT_SHA1_HASH_PROP_ID,
                                                          nullptr, &n));
            EXPECT_EQ(n, 20u);
            PCCERT_CONTEXT again = CertDuplicateCertificateContext(contexts[i]);
            EXPECT_EQ(again, contexts[i]);
            EXPECT_TRUE(CertFreeCertificateContext(again));
        }
    }
    // Pointers into a live context's slot other than its start are refused, as are the ends of
    // the pool's chunks: only a slot's context is ever a context.
    const BYTE* live = reinterpret_cast<const BYTE*>(contexts[1]);
    for (ptrdiff_t off : {-64, -8, -1, 1, 8, 64}) {
        SCOPED_TRACE(off);
        const auto* inside = reinterpret_cast<PCCERT_CONTEXT>(live + off);
        EXPECT_EQ(CertDuplicateCertificateContext(inside), nullptr);
        EXPECT_FALSE(CertFreeCertificateContext(inside));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    for (size_t i = 1; i < contexts.size(); i += 2) {
        ASSERT_TRUE(CertFreeCertificateContext(contexts[i]));
        EXPECT_FALSE(CertFreeCertificateContext(contexts[i]));
        EXPECT_EQ(CSP_GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
}

}  // namespace

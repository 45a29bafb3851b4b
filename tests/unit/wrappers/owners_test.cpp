// Owners of certificate contexts, CRL contexts and stores: references taken and given back,
// sharing of stores, collections, the certificate search and the store-independent copy.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capi_cert_util.h"
#include "common/atl2.h"
#include "counting_heap.h"

using capi_test::Bytes;
using capi_test::kEnc;

namespace {

// Frees the context until the platform refuses and tells how many references there were. Handles
// are checked by the platform, so the refused call touches nothing.
template <class Ctx, class FreeFn>
int drain(Ctx p, FreeFn free) {
    // The cap of 100 stops the loop if the platform never refuses the handle, so a result of 100
    // means "at least 100" and not an exact count.
    int n = 0;
    while (n < 100 && free(p)) {
        ++n;
    }
    return n;
}
int drain_cert(PCCERT_CONTEXT p) {
    return drain(p, CertFreeCertificateContext);
}
int drain_crl(PCCRL_CONTEXT p) {
    return drain(p, CertFreeCRLContext);
}
int drain_store(HCERTSTORE h) {
    // CertCloseStore takes a flags argument, so the lambda adapts it to the one-argument call in
    // drain. With flags 0 each call gives back a single reference and does not force the store
    // shut.
    return drain(h, [](HCERTSTORE s) { return CertCloseStore(s, 0); });
}

// The caller owns the one reference of the returned context. The platform keeps its own copy of
// the encoding, so der may go out of scope here. A null result means the bytes could not be
// parsed, hence the callers' null checks.
PCCERT_CONTEXT new_cert(const char* name) {
    Bytes der = capi_test::pki(std::string(name) + ".der");
    return CertCreateCertificateContext(kEnc, der.data(), (DWORD)der.size());
}

PCCRL_CONTEXT new_crl(const char* name) {
    Bytes der = capi_test::pki(std::string(name) + ".crl");
    return CertCreateCRLContext(kEnc, der.data(), (DWORD)der.size());
}

// Copies, assignments (self, other, move) and releases of one context owner; afterwards the test's
// own reference must be the only one left.
template <class Owner, class Raw, class Dup>
void exercise_owner(Raw p, Dup dup) {
    {
        // Reference count through this block, starting from 1 for the caller: a makes 2, b 3, c 4.
        // The assignments, the moves and the Detach/Attach pair keep it at 4, Free drops it to 3,
        // AttachCopy restores 4 and e makes 5. When the scope ends a, b, c and e each give one
        // back, d being empty by then, and 1 is left.
        Owner a(dup(p));
        Owner b(a);
        EXPECT_EQ(b.GetHandle(), p);
        Owner c;
        EXPECT_TRUE(c.IsEmpty());
        c = a;
        c = b;
        // Going through a reference keeps the self-assignment from being visible in the expression
        // itself. It must leave the count as it was, or the caller's final drain differs from 1.
        Owner& self = c;
        c = self;
        EXPECT_EQ(c.GetHandle(), p);
        // A move hands the reference over without taking a new one. The source has to end up
        // empty, or both destructors would free the same reference.
        Owner d(std::move(b));
        EXPECT_TRUE(b.IsEmpty());
        b = std::move(d);
        EXPECT_EQ(b.GetHandle(), p);
        a.Free();
        EXPECT_TRUE(a.IsEmpty());
        // AttachCopy adds a reference, so p stays the caller's. Detach then passes that added
        // reference to out without freeing it, and Attach takes it back without adding another.
        // Swapping Attach and AttachCopy here would unbalance the count.
        a.AttachCopy(p);
        Raw out = a.Detach();
        EXPECT_EQ(out, p);
        a.Attach(out);
        Owner e;
        e = Owner(dup(p));
    }
}

}  // namespace

TEST(CertOwners, CopiesAndAssignmentsGiveEveryReferenceBack) {
    PCCERT_CONTEXT cert = new_cert("signer-gost2001");
    ASSERT_NE(cert, nullptr);
    exercise_owner<ATL2::CCertContext>(cert, CertDuplicateCertificateContext);
    // The context was created with one reference, which the owners never took over. A result of 0
    // would mean that an owner freed too much, 2 or more that one leaked.
    EXPECT_EQ(drain_cert(cert), 1);

    PCCRL_CONTEXT crl = new_crl("inter-rsa");
    ASSERT_NE(crl, nullptr);
    exercise_owner<ATL2::CCRLContext>(crl, CertDuplicateCRLContext);
    EXPECT_EQ(drain_crl(crl), 1);
}

TEST(StoreOwner, CopiesShareTheStoreWhichClosesOnceWithTheLastCopy) {
    ATL2::CCertStore first;
    ASSERT_EQ(first.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr), S_OK);
    HCERTSTORE h = first.GetHandle();
    // Duplicating a store returns the same handle with one more reference. The probe outlives the
    // owners, so the references they leave behind can still be counted at the end of the test.
    HCERTSTORE probe = CertDuplicateStore(h);
    ASSERT_EQ(probe, h);
    {
        ATL2::CCertStore second(first);
        ATL2::CCertStore third;
        third = second;
        first.Destroy();
        EXPECT_TRUE(first.IsEmpty());
        second.Destroy();
        // The store is still open for the last copy.
        Bytes der = capi_test::pki("signer-rsa.der");
        EXPECT_TRUE(CertAddEncodedCertificateToStore(third, kEnc, der.data(), (DWORD)der.size(),
                                                     CERT_STORE_ADD_ALWAYS, nullptr));
        EXPECT_EQ(third.GetHandle(), h);
    }
    EXPECT_EQ(drain_store(probe), 1);
}

// Copies of one store made and dropped on several threads at once: the shared count is atomic,
// and the store still closes exactly once.
TEST(StoreOwner, CopiesOnSeveralThreads) {
    // Each thread starts with a captured copy of this owner, made on the main thread before the
    // new thread runs, so no thread ever reads the variable store itself. That is what allows it
    // to be destroyed below while the threads are still working.
    ATL2::CCertStore store;
    ASSERT_EQ(store.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    HCERTSTORE probe = CertDuplicateStore(store);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([copy = store]() {
                for (int i = 0; i < 2000; ++i) {
                    // The captured copy is const inside the lambda, so each round copies from it
                    // and never changes it. One round raises the shared count by two and lowers it
                    // by two, through Destroy for a and the destructor for b.
                    ATL2::CCertStore a(copy);
                    ATL2::CCertStore b;
                    b = a;
                    a.Destroy();
                }
            });
        }
        store.Destroy();
        // Joining must come before the drain, since the count means something only after the
        // threads have dropped their copies. Destroying a thread that is still joinable would also
        // end the process.
        for (std::thread& t : threads) {
            t.join();
        }
    }
    EXPECT_EQ(drain_store(probe), 1);
}

TEST(StoreOwner, AttachWeakTakesItsOwnReferenceAndRefusesASecondStore) {
    HCERTSTORE mine = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    HCERTSTORE other = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(mine, nullptr);
    {
        ATL2::CCertStore weak;
        // The test keeps the reference it got from CertOpenStore, and weak adds a second one. Once
        // weak is gone, exactly one must remain.
        ASSERT_EQ(weak.AttachWeak(mine), S_OK);
        EXPECT_EQ(weak.GetHandle(), mine);
        // The refused call must neither replace the held store nor keep a reference on the new
        // one. The drains of both handles after the block check this.
        EXPECT_EQ(weak.AttachWeak(other), E_FAIL);
        EXPECT_EQ(weak.GetHandle(), mine);
    }
    EXPECT_EQ(drain_store(mine), 1);
    EXPECT_EQ(drain_store(other), 1);

    // Constructing from a handle and Attach take the caller's reference over.
    HCERTSTORE owned = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // The probe has to be taken before holder is built, because from then on the original
    // reference belongs to holder. Three references exist inside the block: probe, holder and
    // again. Two go with the scope.
    HCERTSTORE probe = CertDuplicateStore(owned);
    {
        ATL2::CCertStore holder(owned);
        ATL2::CCertStore again;
        ASSERT_EQ(again.Attach(CertDuplicateStore(owned)), S_OK);
        EXPECT_EQ(again.GetHandle(), owned);
    }
    EXPECT_EQ(drain_store(probe), 1);

    // A handle that is no store: the platform's error, the object stays empty.
    ATL2::CCertStore weak;
    // The address of a local variable serves as a handle that is certainly not a store, and the
    // platform recognises that when asked to duplicate it.
    int notAStore = 0;
    EXPECT_EQ(weak.AttachWeak(&notAStore), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(weak.IsEmpty());
}

TEST(StoreOwner, CollectionKeepsItsMembersOpen) {
    ATL2::CCertStore member;
    ASSERT_EQ(member.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    Bytes der = capi_test::pki("signer-gost2012-256.der");
    ASSERT_TRUE(CertAddEncodedCertificateToStore(member, kEnc, der.data(), (DWORD)der.size(),
                                                 CERT_STORE_ADD_ALWAYS, nullptr));
    HCERTSTORE probe = CertDuplicateStore(member);

    // An empty collection object adds nothing and takes no reference.
    ATL2::CCertStore none;
    EXPECT_EQ(none.AddStoreToCollection(member, 0, 0), E_FAIL);
    EXPECT_EQ(none.AddStoreToCollection(ATL2::CCertStore(), 0, 0), E_FAIL);

    {
        ATL2::CCertStore collection;
        ASSERT_EQ(collection.Open(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr), S_OK);
        EXPECT_EQ(collection.AddStoreToCollection(ATL2::CCertStore(), 0, 0), E_FAIL);
        // A memory store is no collection: the platform refuses and nothing is kept.
        EXPECT_TRUE(FAILED(member.AddStoreToCollection(collection, 0, 0)));
        ASSERT_EQ(collection.AddStoreToCollection(member, 0, 0), S_OK);
        // From here on the test's member object no longer keeps the store open. The search below
        // succeeds only if the collection holds a reference of its own, and only if copy keeps the
        // collection alive after the original owner is destroyed.
        member.Destroy();

        ATL2::CCertStore copy(collection);
        collection.Destroy();
        // The found context lives in the inner block so that it is released before the probe is
        // drained; a context still held could keep its store referenced.
        ATL2::CCertContext cert;
        EXPECT_EQ(copy.FindCertificate(cert, CERT_FIND_ANY, nullptr), S_OK);
        EXPECT_FALSE(cert.IsEmpty());
    }
    // Collection and owners gone: only the test's reference is left.
    EXPECT_EQ(drain_store(probe), 1);
}

// A copy of a collection shares its members with the store: copying and dropping one allocates
// nothing, however many members it has, and the members stay open for the last copy.
TEST(StoreOwner, CopiesOfACollectionAllocateNothing) {
    Bytes der = capi_test::pki("signer-gost2012-256.der");
    ATL2::CCertStore collection;
    ASSERT_EQ(collection.Open(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr), S_OK);
    HCERTSTORE probe = nullptr;
    for (int i = 0; i < 4; ++i) {
        ATL2::CCertStore member;
        ASSERT_EQ(member.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
        // Only the fourth member holds a certificate, so the search at the end has to get as far
        // as the last member added. The probe watches that same member for leaks.
        if (i == 3) {
            ASSERT_TRUE(CertAddEncodedCertificateToStore(
                member, kEnc, der.data(), (DWORD)der.size(), CERT_STORE_ADD_ALWAYS, nullptr));
            probe = CertDuplicateStore(member);
        }
        ASSERT_EQ(collection.AddStoreToCollection(member, 0, 0), S_OK);
    }
    // The vector and its 100 empty owners are built before counting starts, so their memory does
    // not show up in the result. Inside the lambda each element is assigned once and copied once,
    // which makes 200 copies of the collection.
    std::vector<ATL2::CCertStore> copies(100);
    const long long news = heap::thread_allocations([&] {
        for (ATL2::CCertStore& copy : copies) {
            copy = collection;
            ATL2::CCertStore again(copy);
        }
    });
    EXPECT_EQ(news, 0);
    // This copy must be taken before the vector is cleared. After the next two lines it is the
    // sole owner of the collection.
    ATL2::CCertStore last = copies.back();
    copies.clear();
    collection.Destroy();
    {
        ATL2::CCertContext cert;
        EXPECT_EQ(last.FindCertificate(cert, CERT_FIND_ANY, nullptr), S_OK);
    }
    // last sits in the outer scope, so it is destroyed by hand; otherwise its collection would
    // still hold the member during the drain.
    last.Destroy();
    EXPECT_EQ(drain_store(probe), 1);
}

// Adding members through the owner costs what the platform's collection takes (its list of
// members, once): the owner keeps no list of its own, the platform holds the members.
TEST(StoreOwner, AddingMembersTakesOnlyThePlatformsWork) {
    ATL2::CCertStore collection;
    ASSERT_EQ(collection.Open(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr), S_OK);
    // The member stores are opened outside the measured lambda, so only the three additions are
    // counted. The expected total is one allocation for all three, not one per member.
    std::vector<ATL2::CCertStore> members(3);
    for (ATL2::CCertStore& m : members) {
        ASSERT_EQ(m.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    }
    const long long news = heap::thread_allocations([&] {
        for (const ATL2::CCertStore& m : members) {
            EXPECT_EQ(collection.AddStoreToCollection(m, 0, 0), S_OK);
        }
    });
    EXPECT_EQ(news, 1);
}

TEST(StoreOwner, FindCertificateWalksEveryMatchThenReportsNotFound) {
    ATL2::CCertStore store;
    ASSERT_EQ(store.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    const char* names[] = {"signer-gost2001", "signer-rsa", "signer-gost2012-256",
                           "signer-gost2012-512", "root-gost"};
    for (const char* n : names) {
        Bytes der = capi_test::pki(std::string(n) + ".der");
        ASSERT_TRUE(CertAddEncodedCertificateToStore(store, kEnc, der.data(), (DWORD)der.size(),
                                                     CERT_STORE_ADD_ALWAYS, nullptr));
    }
    capi_test::Cert issuer = capi_test::cert("inter-gost");
    ASSERT_NE(issuer, nullptr);

    // This one object is both result and cursor: each call continues after the certificate it
    // holds and replaces it with the next match. Emptying or reassigning it inside the loop would
    // restart the walk.
    ATL2::CCertContext cert;
    std::vector<Bytes> found;
    HRESULT hr = S_OK;
    while ((hr = store.FindCertificate(cert, CERT_FIND_ISSUER_NAME, &issuer->pCertInfo->Subject)) ==
           S_OK) {
        ASSERT_FALSE(cert.IsEmpty());
        found.push_back(capi_test::blob_bytes(cert->pCertInfo->Subject));
        // The store holds five certificates, so reaching ten means that the walk is not advancing.
        // The check turns an endless loop into a failure.
        ASSERT_LT(found.size(), 10u);
    }
    EXPECT_EQ(hr, CRYPT_E_NOT_FOUND);
    // The failed search leaves the cursor empty, which is why the next call with the same object
    // begins from the start of the store.
    EXPECT_TRUE(cert.IsEmpty());
    EXPECT_EQ(found.size(), 3u);

    // A fresh walk starts over; an empty store object finds nothing.
    EXPECT_EQ(store.FindCertificate(cert, CERT_FIND_ANY, nullptr), S_OK);
    ATL2::CCertStore empty;
    ATL2::CCertContext other;
    EXPECT_EQ(empty.FindCertificate(other, CERT_FIND_ANY, nullptr), E_FAIL);
}

TEST(CertOwners, DetachFromStoreKeepsThePropertiesAndLeavesTheStore) {
    ATL2::CCertStore store;
    ASSERT_EQ(store.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr), S_OK);
    Bytes der = capi_test::pki("signer-gost2012-256.der");
    PCCERT_CONTEXT added = nullptr;
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store, kEnc, der.data(), (DWORD)der.size(),
                                                 CERT_STORE_ADD_ALWAYS, &added));
    // The add call returned a new reference in added, and the owner takes it over, so the test
    // must not free it.
    ATL2::CCertContext cert(added);

    std::wstring container = L"detach-test-container";
    std::wstring provider = L"Some Provider";
    CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), PROV_GOST_2012_256, 0, 0,
                             nullptr,          AT_SIGNATURE};
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    DWORD spec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_SPEC_PROP_ID, 0, &spec));
    const wchar_t friendly[] = L"Подписант";
    // The size is in bytes and includes the terminating zero character, since sizeof covers the
    // whole array.
    CRYPT_DATA_BLOB fn{sizeof friendly, (BYTE*)friendly};
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, 0, &fn));
    BYTE aia[] = {0x30, 0x00};
    CRYPT_DATA_BLOB aiaBlob{sizeof aia, aia};
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_CA_OCSP_AUTHORITY_INFO_ACCESS_PROP_ID,
                                                  0, &aiaBlob));
    BYTE user[600];
    for (size_t i = 0; i < sizeof user; ++i) {
        // The cast wraps at 256, so the value has zero bytes at offsets 0, 256 and 512. A
        // comparison that stopped at the first zero would see nothing of it.
        user[i] = (BYTE)i;
    }
    CRYPT_DATA_BLOB userBlob{sizeof user, user};
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_FIRST_USER_PROP_ID + 1, 0, &userBlob));
    ATL::CStringA sha1;
    ASSERT_EQ(cert.GetProperty(CERT_SHA1_HASH_PROP_ID, sha1), S_OK);  // now kept, and skipped

    // DetachFromStore replaces the context inside cert. This copy keeps the original one, still in
    // the store, as the reference for the comparison below.
    ATL2::CCertContext before(cert);
    ASSERT_EQ(cert.DetachFromStore(), S_OK);
    EXPECT_NE(cert.GetHandle(), before.GetHandle());
    EXPECT_EQ(cert->hCertStore, nullptr);
    EXPECT_EQ(Bytes(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded), der);

    int compared = 0;
    // Enumeration starts from id 0 and returns 0 after the last property, so each returned id is
    // fed back in to get the next.
    for (DWORD id = CertEnumCertificateContextProperties(before, 0); id != 0;
         id = CertEnumCertificateContextProperties(before, id)) {
        ATL::CStringA a, b;
        ASSERT_EQ(before.GetProperty(id, a), S_OK) << id;
        ASSERT_EQ(cert.GetProperty(id, b), S_OK) << id;
        // This record contains pointers to its own strings, and they differ between two buffers
        // even when the content is the same. It is therefore compared field by field and not as
        // raw bytes.
        if (id == CERT_KEY_PROV_INFO_PROP_ID) {
            auto* pa = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(a.GetString());
            auto* pb = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(b.GetString());
            EXPECT_EQ(std::wstring(pb->pwszContainerName), container);
            EXPECT_EQ(std::wstring(pb->pwszProvName), provider);
            EXPECT_EQ(pb->dwProvType, pa->dwProvType);
            EXPECT_EQ(pb->dwKeySpec, pa->dwKeySpec);
        } else {
            EXPECT_EQ(std::string(a.GetString(), a.GetLength()),
                      std::string(b.GetString(), b.GetLength()))
                << id;
        }
        ++compared;
    }
    // Five properties were set above and the SHA-1 hash was added by reading it, which gives six.
    // Without this lower bound an enumeration that returned nothing would pass the loop unnoticed.
    EXPECT_GE(compared, 6);
    ATL::CStringA specBytes;
    ASSERT_EQ(cert.GetProperty(CERT_KEY_SPEC_PROP_ID, specBytes), S_OK);
    ASSERT_EQ(specBytes.GetLength(), 4);
    EXPECT_EQ(*reinterpret_cast<const DWORD*>(specBytes.GetString()), (DWORD)AT_SIGNATURE);

    // The copy has no store; its properties are its own.
    CRYPT_DATA_BLOB other{2, aia};
    // Writing two bytes to the detached copy must not reach the original, whose friendly name
    // keeps its full length below.
    ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_FRIENDLY_NAME_PROP_ID, 0, &other));
    ATL::CStringA still;
    ASSERT_EQ(before.GetProperty(CERT_FRIENDLY_NAME_PROP_ID, still), S_OK);
    EXPECT_EQ(still.GetLength(), (int)sizeof friendly);

    ATL2::CCertContext empty;
    EXPECT_EQ(empty.DetachFromStore(), E_FAIL);
}

TEST(CertOwners, PropertyReadersFillBuffersAndLeaveThemAloneOnFailure) {
    ATL2::CCertContext cert(new_cert("signer-rsa"));
    ASSERT_FALSE(cert.IsEmpty());

    ATL::CStringA hash("kept");
    ASSERT_EQ(cert.GetProperty(CERT_SHA1_HASH_PROP_ID, hash), S_OK);
    EXPECT_EQ(Bytes(hash.GetString(), hash.GetString() + hash.GetLength()),
              capi_test::sha1_of(cert));
    // The reader leaves a terminating zero behind the data that is not counted in the length.
    EXPECT_EQ(hash.GetString()[hash.GetLength()], '\0');

    // The same buffer goes through both failing readers before it is checked, so neither may clear
    // or resize it on the way to its error.
    ATL::CStringA untouched("kept");
    EXPECT_EQ(cert.GetProperty(CERT_FRIENDLY_NAME_PROP_ID, untouched), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(cert.GetKeyProvInfo(untouched), CRYPT_E_NOT_FOUND);
    EXPECT_EQ(std::string(untouched.GetString()), "kept");

    ATL2::CCertContext empty;
    EXPECT_EQ(empty.GetProperty(CERT_SHA1_HASH_PROP_ID, untouched), E_FAIL);
    EXPECT_EQ(empty.GetKeyProvInfo(untouched), E_FAIL);
}

// A key-provider record larger than the first guess of 512 bytes is read after one retry.
TEST(CertOwners, KeyProvInfoBeyondTheFirstGuess) {
    ATL2::CCertContext cert(new_cert("signer-gost2001"));
    ASSERT_FALSE(cert.IsEmpty());
    // Ten characters keep the record within the first guess. Three hundred take at least 600 bytes
    // for the name alone, so the record cannot fit in 512 and the second read is needed.
    for (size_t length : {10u, 300u}) {
        std::wstring container(length, L'к');
        CRYPT_KEY_PROV_INFO info{container.data(), nullptr,       PROV_GOST_2001_DH, 0, 0,
                                 nullptr,          AT_KEYEXCHANGE};
        // Setting the property again replaces the record of the previous round, so one certificate
        // serves both lengths.
        ASSERT_TRUE(CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
        ATL::CStringA buffer;
        ASSERT_EQ(cert.GetKeyProvInfo(buffer), S_OK);
        if (length == 300) {
            EXPECT_GT(buffer.GetLength(), 512);
        }
        // The structure is read in place, so it is valid only while buffer lives and is not
        // changed.
        auto* read = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.GetString());
        EXPECT_EQ(std::wstring(read->pwszContainerName), container);
        EXPECT_EQ(read->dwProvType, (DWORD)PROV_GOST_2001_DH);
        EXPECT_EQ(read->dwKeySpec, (DWORD)AT_KEYEXCHANGE);
        // The record's strings lie inside the buffer.
        const char* begin = buffer.GetString();
        const char* name = reinterpret_cast<const char*>(read->pwszContainerName);
        EXPECT_TRUE(name >= begin && name < begin + buffer.GetLength());
    }
}

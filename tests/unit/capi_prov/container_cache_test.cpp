// Key containers read once: the public half kept beside each key answers CryptExportPublicKeyInfo
// without the private key, and a parsed key serves every context that loads the same file until
// the file changes. Keys of the test PKI; openssl is the independent reader of the key files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "capi/csp/prov_container.h"
#include "capi/csp/prov_internal.h"
#include "pki_paths.h"
#include "prov_test_util.h"
#include "support/work.h"

using namespace prov_test;

namespace {

// Signature contexts kept in the keys' pools now (they go with their keys). What left is read
// first: a context counted out was counted in before, so the difference never falls below zero
// while other threads move contexts.
uint64_t pooled_sign_contexts() {
    const uint64_t out = trv::work::Read(trv::work::Event::kSignContextsUnpooled);
    return trv::work::Read(trv::work::Event::kSignContextsPooled) - out;
}

DWORD err() {
    return CSP_GetLastError();
}

struct KeyRow {
    const char* pki;  // key of the test PKI
    DWORD type;
    ALG_ID hash;
};
const KeyRow kRows[] = {
    {"signer-rsa", PROV_RSA_AES, CALG_SHA_256},
    {"signer-gost2001", PROV_GOST_2001_DH, CALG_GR3411},
    {"signer-gost2012-256", PROV_GOST_2012_256, CALG_GR3411_2012_256},
    {"signer-gost2012-512", PROV_GOST_2012_512, CALG_GR3411_2012_512},
};

std::string key_file(const std::string& pki) {
    return trv_test::pki_file(pki + ".key.pem");
}

std::string openssl(const std::string& args) {
    return "OPENSSL_CONF=" + trv_test::pki_file("openssl.cnf") + " openssl " + args;
}

// The public key of a PKI key file as openssl writes it (DER SubjectPublicKeyInfo).
Bytes openssl_public_der(const std::string& pki) {
    std::string out = path("pub.der");
    EXPECT_EQ(run(openssl("pkey -in " + key_file(pki) + " -pubout -outform DER -out " + out)), 0);
    return read_file(out);
}

// A PKI key as a bare PKCS #8 PEM file, as containers have always stored keys in the clear.
Bytes pkcs8_pem(const std::string& pki) {
    std::string out = path("key.pem");
    EXPECT_EQ(run(openssl("pkey -in " + key_file(pki) + " -out " + out)), 0);
    return read_file(out);
}

std::string container_path(const std::string& name) {
    std::string dir = path("keys/user/");
    for (unsigned char c : name) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", c);
        dir += hex;
    }
    return dir;
}

struct Context {
    HCRYPTPROV h = 0;
    Context(const char* container, DWORD type) {
        EXPECT_TRUE(CryptAcquireContextA(&h, container, nullptr, type, 0)) << std::hex << err();
    }
    ~Context() {
        if (h != 0) {
            CryptReleaseContext(h, 0);
        }
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

// CryptExportPublicKeyInfo of the context's exchange key as DER.
Bytes exported(HCRYPTPROV h) {
    Bytes buf = export_public_key_info(h, AT_KEYEXCHANGE);
    if (buf.size() < sizeof(CERT_PUBLIC_KEY_INFO)) {
        return Bytes();
    }
    return spki_der(*reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(buf.data()));
}

// Signs with the context's exchange key and checks the signature under public (DER SPKI) in an
// ephemeral context: true when it verifies.
bool signs_for(HCRYPTPROV h, const KeyRow& row, const Bytes& public_der) {
    const std::string data = "signed by the container";
    HCRYPTHASH hash = 0;
    if (!CryptCreateHash(h, row.hash, 0, 0, &hash)) {
        return false;
    }
    CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), (DWORD)data.size(), 0);
    DWORD n = 0;
    Bytes sig;
    bool ok = CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &n) != FALSE;
    sig.resize(n);
    ok = ok && CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, sig.data(), &n) != FALSE;
    CryptDestroyHash(hash);
    if (!ok) {
        return false;
    }
    Ctx verify(row.type);
    SpkiParts parts(public_der);
    HCRYPTKEY pub = 0;
    HCRYPTHASH check = 0;
    ok = CryptImportPublicKeyInfo(verify.h, X509_ASN_ENCODING, &parts.info, &pub) &&
         CryptCreateHash(verify.h, row.hash, 0, 0, &check) &&
         CryptHashData(check, reinterpret_cast<const BYTE*>(data.data()), (DWORD)data.size(), 0) &&
         CryptVerifySignatureA(check, sig.data(), n, pub, nullptr, 0);
    CryptDestroyHash(check);
    CryptDestroyKey(pub);
    return ok;
}

void import(const char* container, const std::string& pki, const char* pin = nullptr) {
    ASSERT_TRUE(trv_import_pkcs8_container(container, AT_KEYEXCHANGE, key_file(pki).c_str(),
                                           nullptr, pin, 0))
        << pki << " " << std::hex << err();
}

// A fresh context gives the public key from the half kept beside the key, without parsing the
// private key, in the same bytes as from the loaded key pair and as openssl reads the key file.
TEST(CapiContainerKeys, PublicHalfExportsWithoutParsingThePrivateKey) {
    for (const KeyRow& row : kRows) {
        SCOPED_TRACE(row.pki);
        import(row.pki, row.pki);
        const Bytes expected = openssl_public_der(row.pki);
        ASSERT_FALSE(expected.empty());
        Context ctx(row.pki, row.type);
        const uint64_t before = trv::work::Read(trv::work::Event::kContainerKeyParses);
        EXPECT_EQ(exported(ctx.h), expected);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kContainerKeyParses), before);
        // The same bytes once the context holds the pair.
        HCRYPTKEY key = 0;
        ASSERT_TRUE(CryptGetUserKey(ctx.h, AT_KEYEXCHANGE, &key)) << std::hex << err();
        CryptDestroyKey(key);
        EXPECT_EQ(exported(ctx.h), expected);
        EXPECT_TRUE(signs_for(ctx.h, row, expected));
    }
}

// Containers written before the public half was kept (the key file alone) still export, sign
// and verify; the first reader adds the half (the key file's SHA-256, then the SPKI), and a half
// left beside a key that was replaced without it is not taken for the new key's.
TEST(CapiContainerKeys, ContainersWithoutAPublicHalfStillWork) {
    ASSERT_EQ(mkdir(path("keys").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("keys/user").c_str(), 0700), 0);
    for (const KeyRow& row : kRows) {
        SCOPED_TRACE(row.pki);
        const std::string dir = container_path(row.pki);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        write_file(dir + "/exchange.key", pkcs8_pem(row.pki));
        ASSERT_EQ(chmod((dir + "/exchange.key").c_str(), 0600), 0);
        const Bytes expected = openssl_public_der(row.pki);
        {
            Context ctx(row.pki, row.type);
            EXPECT_EQ(exported(ctx.h), expected);
            EXPECT_TRUE(signs_for(ctx.h, row, expected));
        }
        Bytes half = read_file(dir + "/exchange.pub");
        ASSERT_GT(half.size(), 32u);
        EXPECT_EQ(Bytes(half.begin() + 32, half.end()), expected);
        ASSERT_EQ(run(openssl("dgst -sha256 -binary -out " + path("key.sha") + " " + dir +
                              "/exchange.key")),
                  0);
        EXPECT_EQ(Bytes(half.begin(), half.begin() + 32), read_file(path("key.sha")));
    }

    // Another key put over the RSA one by a writer that keeps no public half.
    const KeyRow& rsa = kRows[0];
    const std::string dir = container_path(rsa.pki);
    write_file(dir + "/replacement", pkcs8_pem("kx-rsa"));
    ASSERT_EQ(std::rename((dir + "/replacement").c_str(), (dir + "/exchange.key").c_str()), 0);
    Context ctx(rsa.pki, rsa.type);
    const Bytes replaced = openssl_public_der("kx-rsa");
    EXPECT_EQ(exported(ctx.h), replaced);
    EXPECT_TRUE(signs_for(ctx.h, rsa, replaced));
}

// A key file changed after a context parsed it is parsed again for the next context, whether it
// was replaced by another file, or rewritten in place to another size, or to the same size.
TEST(CapiContainerKeys, AChangedKeyFileIsParsedAgain) {
    const KeyRow& row = kRows[0];
    const Bytes first = pkcs8_pem("signer-rsa");
    const Bytes second = pkcs8_pem("kx-rsa");
    const Bytes first_public = openssl_public_der("signer-rsa");
    const Bytes second_public = openssl_public_der("kx-rsa");
    // The same PEM padded at its end (after the END line) to another length, as PEM allows.
    auto padded = [](Bytes pem, size_t size) {
        pem.resize(std::max(size, pem.size()), '\n');
        return pem;
    };
    auto rewrite_in_place = [](const std::string& file, const Bytes& data) {
        int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
        close(fd);
    };
    struct Case {
        const char* how;
        std::function<void(const std::string& file)> change;
    } cases[] = {
        {"replaced by another file",
         [&](const std::string& file) {
             write_file(file + ".new", second);
             ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
         }},
        {"rewritten in place to another size",
         [&](const std::string& file) {
             rewrite_in_place(file, padded(second, first.size() + 7));
         }},
        {"rewritten in place to the same size",
         [&](const std::string& file) {
             const size_t size = std::max(first.size(), second.size());
             write_file(file, padded(first, size));  // the size the context parsed
             HCRYPTPROV h = 0;
             ASSERT_TRUE(CryptAcquireContextA(&h, "changing", nullptr, row.type, 0));
             HCRYPTKEY key = 0;
             ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &key)) << std::hex << err();
             CryptDestroyKey(key);
             CryptReleaseContext(h, 0);
             rewrite_in_place(file, padded(second, size));
             // Its modification time set to another one, as a copy that keeps times would.
             const timespec times[2] = {{978307200, 0}, {978307200, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        import("changing", "signer-rsa");
        const std::string file = container_path("changing") + "/exchange.key";
        {
            Context ctx("changing", row.type);
            HCRYPTKEY key = 0;
            ASSERT_TRUE(CryptGetUserKey(ctx.h, AT_KEYEXCHANGE, &key)) << std::hex << err();
            CryptDestroyKey(key);
            EXPECT_TRUE(signs_for(ctx.h, row, first_public));
        }
        c.change(file);
        const uint64_t before = trv::work::Read(trv::work::Event::kContainerKeyParses);
        {
            Context ctx("changing", row.type);
            EXPECT_EQ(exported(ctx.h), second_public);
            EXPECT_TRUE(signs_for(ctx.h, row, second_public));
        }
        EXPECT_EQ(trv::work::Read(trv::work::Event::kContainerKeyParses), before + 1);
        HCRYPTPROV gone = 0;
        ASSERT_TRUE(CryptAcquireContextA(&gone, "changing", nullptr, row.type, CRYPT_DELETEKEYSET));
    }
}

// A thread that signed with a container's key signs with the new key once the file is replaced,
// and with the key imported anew once the container is deleted and made again, as a thread that
// never used the key does; another container's key beside it stays its own throughout.
TEST(CapiContainerKeys, AThreadThatSignedSeesTheKeyChange) {
    // The key first in the container, the one that replaces it, and one of another container
    // beside it. GOST keys sign through contexts kept for the parsed key, RSA keys through
    // copies kept per thread: neither may outlive a change of the file.
    struct Row {
        const KeyRow& key;
        const char* second;
        const char* beside;
        std::string swapped, other;
    };
    const Row rows[] = {
        {kRows[0], "kx-rsa", "tls-rsa", "swapped", "beside"},
        {kRows[2], "kx-gost2012-256", "tsa-gost", "swapped-gost", "beside-gost"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key.pki);
        const KeyRow& row = r.key;
        const Bytes first_public = openssl_public_der(row.pki);
        const Bytes second_public = openssl_public_der(r.second);
        const Bytes beside_public = openssl_public_der(r.beside);
        const Bytes second = pkcs8_pem(r.second);
        import(r.swapped.c_str(), row.pki);
        import(r.other.c_str(), r.beside);
        const std::string file = container_path(r.swapped) + "/exchange.key";
        auto signs_with = [&](const Bytes& expected) {
            bool ok = true;
            for (int i = 0; i < 2; ++i) {
                Context ctx(r.swapped.c_str(), row.type);
                Context other(r.other.c_str(), row.type);
                ok = ok && exported(ctx.h) == expected && signs_for(ctx.h, row, expected) &&
                     signs_for(other.h, row, beside_public);
            }
            return ok;
        };
        // Steps the main thread runs between the worker's signatures, and the public key the
        // worker must sign with after each.
        struct Step {
            const char* what;
            std::function<void()> change;
            const Bytes* expected;
        };
        const Step steps[] = {
            {"first use", [] {}, &first_public},
            {"file replaced",
             [&] {
                 write_file(file + ".new", second);
                 ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
             },
             &second_public},
            {"container deleted and made again",
             [&] {
                 HCRYPTPROV gone = 0;
                 ASSERT_TRUE(CryptAcquireContextA(&gone, r.swapped.c_str(), nullptr, row.type,
                                                  CRYPT_DELETEKEYSET));
                 import(r.swapped.c_str(), row.pki);
             },
             &first_public},
        };
        std::vector<std::promise<void>> go(std::size(steps));
        std::vector<std::promise<bool>> done(std::size(steps));
        std::thread worker([&] {
            for (size_t i = 0; i < std::size(steps); ++i) {
                go[i].get_future().wait();
                done[i].set_value(signs_with(*steps[i].expected));
            }
        });
        for (size_t i = 0; i < std::size(steps); ++i) {
            SCOPED_TRACE(steps[i].what);
            steps[i].change();
            go[i].set_value();
            EXPECT_TRUE(done[i].get_future().get());
            EXPECT_TRUE(signs_with(*steps[i].expected));  // and on this thread
        }
        worker.join();
    }
}

// The signature contexts kept for a GOST key go with the key: once the last context that holds a
// PIN-protected key is released, or a container in the clear is deleted, none is left, and the
// key cannot be reached again without its PIN or its container.
TEST(CapiContainerKeys, KeptSigningContextsGoWithTheirKey) {
    const KeyRow& row = kRows[2];
    const Bytes expected = openssl_public_der(row.pki);
    const BYTE* right = reinterpret_cast<const BYTE*>("2468");
    struct Case {
        const char* container;
        const char* pin;
    };
    for (const Case& c : {Case{"kept-clear", nullptr}, Case{"kept-pin", "2468"}}) {
        SCOPED_TRACE(c.container);
        import(c.container, row.pki, c.pin);
        const uint64_t before = pooled_sign_contexts();
        std::atomic<int> failures{0};
        {
            std::vector<std::unique_ptr<Context>> held;
            std::mutex held_lock;
            std::vector<std::thread> threads;
            for (int t = 0; t < 3; ++t) {
                threads.emplace_back([&] {
                    auto ctx = std::make_unique<Context>(c.container, row.type);
                    if (c.pin != nullptr &&
                        !CryptSetProvParam(ctx->h, PP_SIGNATURE_PIN, right, 0)) {
                        ++failures;
                    }
                    for (int i = 0; i < 3; ++i) {
                        if (!signs_for(ctx->h, row, expected)) {
                            ++failures;
                        }
                    }
                    std::lock_guard<std::mutex> lock(held_lock);
                    held.push_back(std::move(ctx));
                });
            }
            for (auto& t : threads) {
                t.join();
            }
            EXPECT_EQ(failures.load(), 0);
            EXPECT_GT(pooled_sign_contexts(), before);
        }
        HCRYPTKEY key = 0;
        if (c.pin == nullptr) {
            HCRYPTPROV gone = 0;
            ASSERT_TRUE(
                CryptAcquireContextA(&gone, c.container, nullptr, row.type, CRYPT_DELETEKEYSET));
            EXPECT_EQ(pooled_sign_contexts(), before);
            HCRYPTPROV again = 0;
            EXPECT_FALSE(CryptAcquireContextA(&again, c.container, nullptr, row.type, 0));
            EXPECT_EQ(err(), (DWORD)NTE_BAD_KEYSET);
        } else {
            EXPECT_EQ(pooled_sign_contexts(), before);
            Context none(c.container, row.type);
            HCRYPTHASH hash = 0;
            ASSERT_TRUE(CryptCreateHash(none.h, row.hash, 0, 0, &hash));
            DWORD n = 0;
            EXPECT_FALSE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &n));
            EXPECT_EQ(err(), (DWORD)SCARD_W_WRONG_CHV);
            CryptDestroyHash(hash);
            EXPECT_FALSE(CryptGetUserKey(none.h, AT_KEYEXCHANGE, &key));
        }
    }
}

// GOST public keys are decoded once and shared with the contexts kept for them, by their whole
// SubjectPublicKeyInfo: each signature verifies under its own key only, on threads at once.
TEST(CapiContainerKeys, SharedPublicKeysNeverStandInForOthers) {
    const KeyRow& row = kRows[2];
    const char* names[] = {row.pki, "kx-gost2012-256"};
    std::vector<Bytes> publics;
    for (const char* name : names) {
        import(name, name);
        publics.push_back(openssl_public_der(name));
    }
    publics.push_back(
        openssl_public_der("tsa-gost"));  // a key of the same curve that signs nothing
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                for (size_t s = 0; s < std::size(names); ++s) {
                    Context ctx(names[(s + t) % 2], row.type);
                    for (size_t p = 0; p < publics.size(); ++p) {
                        if (signs_for(ctx.h, row, publics[p]) != (p == (s + t) % 2)) {
                            ++failures;
                        }
                    }
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// A PIN-protected key opened by one context serves another only for the same PIN: without it
// or with a wrong one the key stays shut; with it, the key is not decrypted again. Once no
// context holds it, the decrypted key is gone and the next context decrypts the file anew. The
// public half needs no PIN.
TEST(CapiContainerKeys, APinProtectedKeyServesOnlyItsPin) {
    const KeyRow& row = kRows[2];
    import("pinned", row.pki, "4321");
    const Bytes expected = openssl_public_der(row.pki);
    const BYTE* right = reinterpret_cast<const BYTE*>("4321");
    const BYTE* wrong = reinterpret_cast<const BYTE*>("1234");
    HCRYPTKEY key = 0;
    uint64_t before = trv::work::Read(trv::work::Event::kContainerKeyParses);
    auto first = std::make_unique<Context>("pinned", row.type);
    ASSERT_TRUE(CryptSetProvParam(first->h, PP_SIGNATURE_PIN, right, 0)) << std::hex << err();
    ASSERT_TRUE(signs_for(first->h, row, expected));
    EXPECT_EQ(trv::work::Read(trv::work::Event::kContainerKeyParses),
              before + 1);  // decrypted once, by the PIN check

    {
        Context none("pinned", row.type);
        EXPECT_FALSE(CryptGetUserKey(none.h, AT_KEYEXCHANGE, &key));
        EXPECT_EQ(err(), (DWORD)SCARD_W_WRONG_CHV);
        HCRYPTHASH hash = 0;
        ASSERT_TRUE(CryptCreateHash(none.h, row.hash, 0, 0, &hash));
        DWORD n = 0;
        EXPECT_FALSE(CryptSignHashA(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &n));
        EXPECT_EQ(err(), (DWORD)SCARD_W_WRONG_CHV);
        CryptDestroyHash(hash);
        EXPECT_EQ(exported(none.h), expected);
    }
    {
        Context bad("pinned", row.type);
        EXPECT_FALSE(CryptSetProvParam(bad.h, PP_SIGNATURE_PIN, wrong, 0));
        EXPECT_EQ(err(), (DWORD)SCARD_W_WRONG_CHV);
        EXPECT_FALSE(CryptGetUserKey(bad.h, AT_KEYEXCHANGE, &key));
        EXPECT_EQ(err(), (DWORD)SCARD_W_WRONG_CHV);
    }
    before = trv::work::Read(trv::work::Event::kContainerKeyParses);
    {
        Context again("pinned", row.type);
        ASSERT_TRUE(CryptSetProvParam(again.h, PP_SIGNATURE_PIN, right, 0));
        EXPECT_TRUE(signs_for(again.h, row, expected));
    }
    EXPECT_EQ(trv::work::Read(trv::work::Event::kContainerKeyParses), before);

    first.reset();
    before = trv::work::Read(trv::work::Event::kContainerKeyParses);
    {
        Context later("pinned", row.type);
        ASSERT_TRUE(CryptSetProvParam(later.h, PP_SIGNATURE_PIN, right, 0));
        EXPECT_TRUE(signs_for(later.h, row, expected));
    }
    EXPECT_EQ(trv::work::Read(trv::work::Event::kContainerKeyParses), before + 1);
}

// Contexts acquired, used and released on several threads at once, as signing does for every
// signature: each signs and verifies, and a key in the clear is parsed once for all of them.
TEST(CapiContainerKeys, ContextsOnManyThreadsShareOneParse) {
    for (const KeyRow& row : {kRows[0], kRows[2]}) {
        SCOPED_TRACE(row.pki);
        import(row.pki, row.pki);
        const Bytes expected = openssl_public_der(row.pki);
        {
            Context warm(row.pki, row.type);
            ASSERT_TRUE(signs_for(warm.h, row, expected));
        }
        const uint64_t before = trv::work::Read(trv::work::Event::kContainerKeyParses);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 6; ++i) {
                    HCRYPTPROV h = 0;
                    if (!CryptAcquireContextA(&h, row.pki, nullptr, row.type, 0)) {
                        ++failures;
                        continue;
                    }
                    if (exported(h) != expected || !signs_for(h, row, expected)) {
                        ++failures;
                    }
                    CryptReleaseContext(h, 0);
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kContainerKeyParses), before);
    }
}

}  // namespace

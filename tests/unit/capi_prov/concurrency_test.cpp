// Handles and shared contexts under concurrent use: many threads hashing and signing through one
// provider context while others destroy and re-create handles and key pairs; handles destroyed
// twice, stale and forged; one hash and one key used from several threads. Run under the
// sanitizer build, these catch use after free and lost updates; nothing here measures time.
#include <atomic>
#include <thread>
#include <vector>

#include "capi_cert_util.h"
#include "prov_test_util.h"

using namespace prov_test;

namespace {

DWORD err() {
    return CSP_GetLastError();
}

const Bytes kChunk(100, 0xA5);

// Runs body(i) on n threads at once and waits for them.
template <class F>
void on_threads(int n, F body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back(body, i);
    }
    for (auto& t : threads) {
        t.join();
    }
}

// A new hash of the context over kChunk, signed with its signature pair; the caller destroys h.
bool hash_and_sign(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH* h, BYTE (&sig)[512], DWORD* cb) {
    *cb = sizeof(sig);
    return CryptCreateHash(prov, alg, 0, 0, h) &&
           CryptHashData(*h, kChunk.data(), static_cast<DWORD>(kChunk.size()), 0) &&
           CryptSignHashA(*h, AT_SIGNATURE, nullptr, 0, sig, cb) && *cb != 0;
}

Bytes export_blob(HCRYPTKEY key, DWORD type) {
    DWORD cb = 0;
    EXPECT_TRUE(CryptExportKey(key, 0, type, 0, nullptr, &cb)) << std::hex << err();
    Bytes blob(cb);
    EXPECT_TRUE(CryptExportKey(key, 0, type, 0, blob.data(), &cb));
    blob.resize(cb);
    return blob;
}

struct SignerCase {
    const char* name;
    DWORD type;
    DWORD gen_flags;
    ALG_ID hash;
};

const SignerCase kSigners[] = {
    {"gost2012_256", PROV_GOST_2012_256, 0, CALG_GR3411_2012_256},
    {"rsa", PROV_RSA_AES, 1024u << 16, CALG_SHA_256},
};

class CapiShared : public ::testing::TestWithParam<SignerCase> {};

// Workers hash, sign and verify through one context and one public-key handle; meanwhile another
// thread destroys and re-imports that handle, hands out and destroys user keys, duplicates, hashes
// and contexts. A verification may meet a destroyed handle (NTE_BAD_KEY); anything else must
// succeed, and the key object of a verification under way stays alive.
TEST_P(CapiShared, HashSignVerifyWhileHandlesChurn) {
    const SignerCase& c = GetParam();
    Ctx ctx(c.type);
    HCRYPTKEY pair = 0;
    ASSERT_TRUE(CryptGenKey(ctx.h, AT_SIGNATURE, c.gen_flags, &pair)) << std::hex << err();
    const Bytes pub_blob = export_blob(pair, PUBLICKEYBLOB);
    auto import_pub = [&] {
        HCRYPTKEY k = 0;
        EXPECT_TRUE(
            CryptImportKey(ctx.h, pub_blob.data(), static_cast<DWORD>(pub_blob.size()), 0, 0, &k))
            << std::hex << err();
        return k;
    };
    std::atomic<HCRYPTKEY> pub{import_pub()};
    std::atomic<bool> stop{false};
    std::atomic<int> verified{0};
    std::atomic<int> failures{0};

    std::thread churn([&] {
        while (!stop) {
            HCRYPTKEY old = pub.exchange(import_pub());
            if (!CryptDestroyKey(old)) {
                ++failures;
            }
            HCRYPTKEY user = 0;
            HCRYPTKEY dup = 0;
            HCRYPTHASH h = 0;
            HCRYPTPROV other = 0;
            bool ok = CryptGetUserKey(ctx.h, AT_SIGNATURE, &user) &&
                      CryptDuplicateKey(user, nullptr, 0, &dup) && CryptDestroyKey(user) &&
                      CryptDestroyKey(dup) && CryptCreateHash(ctx.h, c.hash, 0, 0, &h) &&
                      CryptDestroyHash(h) &&
                      CryptAcquireContextA(&other, nullptr, nullptr, c.type, CRYPT_VERIFYCONTEXT) &&
                      CryptReleaseContext(other, 0);
            if (!ok) {
                ++failures;
            }
        }
    });
    on_threads(6, [&](int) {
        for (int i = 0; i < 15; ++i) {
            HCRYPTHASH h = 0;
            BYTE sig[512];
            DWORD cb = 0;
            if (!hash_and_sign(ctx.h, c.hash, &h, sig, &cb)) {
                ++failures;
                CryptDestroyHash(h);
                continue;
            }
            if (CryptVerifySignatureA(h, sig, cb, pub.load(), nullptr, 0)) {
                ++verified;
            } else if (err() != (DWORD)NTE_BAD_KEY) {
                ++failures;
            }
            if (!CryptDestroyHash(h)) {
                ++failures;
            }
        }
    });
    stop = true;
    churn.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(verified.load(), 0);
    EXPECT_TRUE(CryptDestroyKey(pub.load()));
    EXPECT_TRUE(CryptDestroyKey(pair));
}

// The context's signature key pair is replaced (CryptGenKey) while other threads sign with it:
// a signature under way keeps the pair it started with alive to its end.
TEST_P(CapiShared, KeyPairReplacedWhileSigning) {
    const SignerCase& c = GetParam();
    Ctx ctx(c.type);
    HCRYPTKEY first = 0;
    ASSERT_TRUE(CryptGenKey(ctx.h, AT_SIGNATURE, c.gen_flags, &first));
    ASSERT_TRUE(CryptDestroyKey(first));  // the context alone holds the pair now
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread regen([&] {
        for (int i = 0; i < 4 && !stop; ++i) {
            HCRYPTKEY k = 0;
            if (!CryptGenKey(ctx.h, AT_SIGNATURE, c.gen_flags, &k) || !CryptDestroyKey(k)) {
                ++failures;
            }
        }
    });
    on_threads(4, [&](int) {
        for (int i = 0; i < 10; ++i) {
            HCRYPTHASH h = 0;
            BYTE sig[512];
            DWORD cb = 0;
            if (!hash_and_sign(ctx.h, c.hash, &h, sig, &cb)) {
                ++failures;
            }
            CryptDestroyHash(h);
        }
    });
    stop = true;
    regen.join();
    EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(All, CapiShared, ::testing::ValuesIn(kSigners),
                         [](const ::testing::TestParamInfo<SignerCase>& i) {
                             return std::string(i.param.name);
                         });

// A handle destroyed twice, a stale handle whose slot was given to a new object, and values made
// from a live handle by changing its bits: all are refused with the code of the kind, and the
// live handle keeps working.
TEST(CapiHandles, DestroyedTwiceStaleAndForged) {
    Ctx ctx(PROV_RSA_AES);
    HCRYPTHASH stale = 0;
    ASSERT_TRUE(CryptCreateHash(ctx.h, CALG_SHA_256, 0, 0, &stale));
    EXPECT_TRUE(CryptDestroyHash(stale));
    EXPECT_FALSE(CryptDestroyHash(stale));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_HASH);
    HCRYPTHASH live = 0;
    ASSERT_TRUE(CryptCreateHash(ctx.h, CALG_SHA_256, 0, 0, &live));  // may take the freed slot
    EXPECT_NE(live, stale);
    const HCRYPTHASH forged[] = {stale,
                                 0,
                                 1,
                                 0xFFFFFFFFu,
                                 live ^ 1,
                                 live + (uintptr_t(1) << 20),
                                 live - (uintptr_t(1) << 20),
                                 ~uintptr_t(0),
                                 live | 0xFFFFF};
    for (HCRYPTHASH h : forged) {
        EXPECT_FALSE(CryptHashData(h, kChunk.data(), 1, 0)) << std::hex << h;
        EXPECT_EQ(err(), (DWORD)NTE_BAD_HASH) << std::hex << h;
        EXPECT_FALSE(CryptDestroyHash(h)) << std::hex << h;
    }
    EXPECT_TRUE(CryptHashData(live, kChunk.data(), 1, 0));

    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(ctx.h, CALG_AES_128, 0, &key));
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_FALSE(CryptDestroyKey(key));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_KEY);
    HCRYPTPROV other = 0;
    ASSERT_TRUE(CryptAcquireContextA(&other, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(CryptReleaseContext(other, 0));
    EXPECT_FALSE(CryptReleaseContext(other, 0));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_UID);
    EXPECT_TRUE(CryptDestroyHash(live));
}

// A hash names its context without owning it: after the context is released the hash still
// hashes and is destroyed, but no longer signs.
TEST(CapiHandles, HashOfAReleasedContext) {
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(
        CryptAcquireContextA(&prov, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY pair = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &pair));
    HCRYPTHASH h = 0;
    ASSERT_TRUE(CryptCreateHash(prov, CALG_GR3411_2012_256, 0, 0, &h));
    ASSERT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_TRUE(CryptHashData(h, kChunk.data(), static_cast<DWORD>(kChunk.size()), 0));
    BYTE sig[512];
    DWORD cb = sizeof(sig);
    EXPECT_FALSE(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig, &cb));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_UID);
    EXPECT_EQ(hash_value(h).size(), 32u);
    EXPECT_TRUE(CryptDestroyHash(h));
    EXPECT_TRUE(CryptDestroyKey(pair));
}

// Many threads destroy one handle at once: exactly one succeeds.
TEST(CapiHandles, ConcurrentDestroyOfOneHandle) {
    Ctx ctx(PROV_RSA_AES);
    for (int round = 0; round < 50; ++round) {
        HCRYPTHASH h = 0;
        ASSERT_TRUE(CryptCreateHash(ctx.h, CALG_SHA_256, 0, 0, &h));
        std::atomic<int> destroyed{0};
        std::atomic<int> refused{0};
        on_threads(4, [&](int) {
            if (CryptDestroyHash(h)) {
                ++destroyed;
            } else if (err() == (DWORD)NTE_BAD_HASH) {
                ++refused;
            }
        });
        ASSERT_EQ(destroyed.load(), 1);
        ASSERT_EQ(refused.load(), 3);
    }
}

// Threads feed one hash the same chunk at once: no update is lost or torn, so the value is that of
// the chunk repeated as often as all threads fed it.
TEST(CapiHandles, OneHashFromSeveralThreads) {
    Ctx ctx(PROV_GOST_2012_256);
    const int threads = 4;
    const int rounds = 2000;
    HCRYPTHASH shared = 0;
    ASSERT_TRUE(CryptCreateHash(ctx.h, CALG_GR3411_2012_256, 0, 0, &shared));
    std::atomic<int> failures{0};
    on_threads(threads, [&](int t) {
        for (int i = 0; i < rounds; ++i) {
            DWORD alg = 0;
            DWORD cb = sizeof(alg);
            bool ok = CryptHashData(shared, kChunk.data(), static_cast<DWORD>(kChunk.size()), 0) &&
                      (t != 0 || (CryptGetHashParam(shared, HP_ALGID, reinterpret_cast<BYTE*>(&alg),
                                                    &cb, 0) &&
                                  alg == CALG_GR3411_2012_256));
            if (!ok) {
                ++failures;
            }
        }
    });
    EXPECT_EQ(failures.load(), 0);
    std::string all;
    for (int i = 0; i < threads * rounds; ++i) {
        all.append(kChunk.begin(), kChunk.end());
    }
    EXPECT_EQ(hash_value(shared), digest(ctx.h, CALG_GR3411_2012_256, all));
    EXPECT_TRUE(CryptDestroyHash(shared));
}

// One AES key encrypts whole messages on several threads while another thread sets its
// parameters (to the values they have): every thread gets the ciphertext of a single thread, so
// no cipher state is shared between calls.
TEST(CapiHandles, OneKeyEncryptsOnSeveralThreads) {
    Ctx ctx(PROV_RSA_AES);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(ctx.h, CALG_AES_256, 0, &key));
    const BYTE iv[16] = {1, 2, 3};
    ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv, 0));
    auto encrypt = [&](Bytes* out) {
        Bytes buf(kChunk.begin(), kChunk.end());
        buf.resize(kChunk.size() + 16);
        DWORD n = static_cast<DWORD>(kChunk.size());
        bool ok = CryptEncrypt(key, 0, TRUE, 0, buf.data(), &n, static_cast<DWORD>(buf.size()));
        buf.resize(n);
        *out = buf;
        return ok;
    };
    Bytes expected;
    ASSERT_TRUE(encrypt(&expected));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread setter([&] {
        const DWORD padding = PKCS5_PADDING;
        while (!stop) {
            if (!CryptSetKeyParam(key, KP_IV, iv, 0) ||
                !CryptSetKeyParam(key, KP_PADDING, reinterpret_cast<const BYTE*>(&padding), 0)) {
                ++failures;
            }
        }
    });
    on_threads(4, [&](int) {
        for (int i = 0; i < 200; ++i) {
            Bytes got;
            if (!encrypt(&got) || got != expected) {
                ++failures;
            }
        }
    });
    stop = true;
    setter.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(CryptDestroyKey(key));
}

}  // namespace

// The first GOST keys a process reads, of every kind and parameter set in the test PKI, read on
// many threads at once: each imports, and (under the sanitizer build, where each test is a process
// of its own) nothing the gost engine made for their curves is left behind at exit.
TEST(CapiHandles, FirstGostKeysReadOnManyThreadsAtOnce) {
    const char* const names[] = {"signer-gost2001", "signer-gost2012-256", "signer-gost2012-512",
                                 "kx-gost2001",     "kx-gost2012-256",     "kx-gost2012-512"};
    std::vector<capi_test::Cert> certs;
    for (const char* name : names) {
        certs.push_back(capi_test::cert(name));
        ASSERT_NE(certs.back(), nullptr);
    }
    Ctx ctx(PROV_GOST_2012_256);
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::atomic<int> failures{0};
    on_threads(kThreads, [&](int t) {
        for (--waiting; waiting.load() > 0;) {
        }
        for (size_t i = 0; i < certs.size(); ++i) {
            const capi_test::Cert& c = certs[(i + static_cast<size_t>(t)) % certs.size()];
            HCRYPTKEY key = 0;
            if (!CryptImportPublicKeyInfo(ctx.h, X509_ASN_ENCODING,
                                          &c->pCertInfo->SubjectPublicKeyInfo, &key)) {
                ++failures;
                continue;
            }
            CryptDestroyKey(key);
        }
    });
    EXPECT_EQ(failures.load(), 0);
}

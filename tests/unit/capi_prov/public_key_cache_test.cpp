// Public keys decoded once per process by the bytes of their SubjectPublicKeyInfo and then shared:
// every handle and verification made from the same bytes reads the one decoded key, other bytes
// never find it, bad bytes fail as they always did and leave nothing behind, and threads verify
// with one key at once. RSA and the three GOST R 34.10 key kinds.
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "capi/csp/prov_internal.h"
#include "prov_test_util.h"
#include "support/work.h"

using namespace prov_test;

namespace {

DWORD err() {
    return CSP_GetLastError();
}

struct Kind {
    const char* name;
    DWORD type;
    DWORD gen_flags;
    ALG_ID hash;
};
const Kind kKinds[] = {
    {"rsa", PROV_RSA_AES, 2048u << 16, CALG_SHA_256},
    {"gost2001", PROV_GOST_2001_DH, 0, CALG_GR3411},
    {"gost2012-256", PROV_GOST_2012_256, 0, CALG_GR3411_2012_256},
    {"gost2012-512", PROV_GOST_2012_512, 0, CALG_GR3411_2012_512},
};

// A new key pair in an ephemeral context, its SubjectPublicKeyInfo, and signatures made with it.
struct Signer {
    const Kind& kind;
    Ctx ctx;
    HCRYPTKEY key = 0;
    Bytes spki;

    explicit Signer(const Kind& k) : kind(k), ctx(k.type) {
        EXPECT_TRUE(CryptGenKey(ctx.h, AT_SIGNATURE, k.gen_flags, &key)) << std::hex << err();
        Bytes buf = export_public_key_info(ctx.h, AT_SIGNATURE);
        spki = spki_der(*reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(buf.data()));
    }
    ~Signer() { CryptDestroyKey(key); }

    Bytes sign(const std::string& data, ALG_ID alg = 0, DWORD flags = 0) const {
        HCRYPTHASH h = 0;
        EXPECT_TRUE(CryptCreateHash(ctx.h, alg != 0 ? alg : kind.hash, 0, 0, &h));
        EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()),
                                  static_cast<DWORD>(data.size()), 0));
        DWORD n = 0;
        EXPECT_TRUE(CryptSignHashA(h, AT_SIGNATURE, nullptr, flags, nullptr, &n));
        Bytes sig(n);
        EXPECT_TRUE(CryptSignHashA(h, AT_SIGNATURE, nullptr, flags, sig.data(), &n))
            << std::hex << err();
        CryptDestroyHash(h);
        return sig;
    }
};

// The verdict of a key handle on a signature: 1 good, 0 bad (NTE_BAD_SIGNATURE), -1 other error.
int verdict(HCRYPTPROV prov, HCRYPTKEY pub, ALG_ID alg, const std::string& data, const Bytes& sig,
            DWORD flags = 0) {
    HCRYPTHASH h = 0;
    if (!CryptCreateHash(prov, alg, 0, 0, &h)) {
        return -1;
    }
    CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()),
                  0);
    BOOL ok =
        CryptVerifySignatureA(h, sig.data(), static_cast<DWORD>(sig.size()), pub, nullptr, flags);
    DWORD e = err();
    CryptDestroyHash(h);
    return ok ? 1 : e == static_cast<DWORD>(NTE_BAD_SIGNATURE) ? 0 : -1;
}

HCRYPTKEY imported(HCRYPTPROV prov, CERT_PUBLIC_KEY_INFO info) {
    HCRYPTKEY pub = 0;
    EXPECT_TRUE(CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, &info, &pub))
        << std::hex << err();
    return pub;
}

trv::capi::pkey_ptr joined(const CERT_PUBLIC_KEY_INFO& info) {
    return trv::capi::join_public_key(info.Algorithm.pszObjId, info.Algorithm.Parameters.pbData,
                                      info.Algorithm.Parameters.cbData, info.PublicKey.pbData,
                                      info.PublicKey.cbData, info.PublicKey.cUnusedBits);
}

Bytes flipped_last(Bytes sig) {
    sig.back() ^= 0x01;
    return sig;
}

// The same bytes give the very key decoded the first time, to every handle: decoded once, and what
// one handle's parameters say (CryptSetKeyParam) leaves the other handles' verdicts alone.
TEST(CapiPublicKeys, TheSameBytesShareOneDecodedKey) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        Signer signer(kind);
        const std::string data = "signed once, verified by many handles";
        const Bytes sig = signer.sign(data);
        SpkiParts parts(signer.spki);

        const uint64_t before = trv::work::Read(trv::work::Event::kPublicKeyDecodes);
        trv::capi::pkey_ptr first = joined(parts.info);
        trv::capi::pkey_ptr again = joined(parts.info);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(again.get(), first.get());

        Ctx a(kind.type);
        Ctx b(kind.type);
        HCRYPTKEY one = imported(a.h, parts.info);
        HCRYPTKEY two = imported(b.h, parts.info);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kPublicKeyDecodes), before + 1);

        const DWORD permissions = CRYPT_READ;
        EXPECT_TRUE(
            CryptSetKeyParam(one, KP_PERMISSIONS, reinterpret_cast<const BYTE*>(&permissions), 0));
        if (kind.type == PROV_RSA_AES) {
            BYTE label[] = "label";
            CRYPT_DATA_BLOB blob{sizeof(label), label};
            EXPECT_TRUE(CryptSetKeyParam(one, KP_OAEP_PARAMS, reinterpret_cast<BYTE*>(&blob), 0));
        }
        // The first verification prepares what the others copy (a GOST key keeps its context).
        const uint64_t prepared = trv::work::Read(trv::work::Event::kVerifyContextsPrepared);
        for (HCRYPTKEY pub : {one, two}) {
            EXPECT_EQ(verdict(a.h, pub, kind.hash, data, sig), 1);
            EXPECT_EQ(verdict(b.h, pub, kind.hash, data, flipped_last(sig)), 0);
            EXPECT_EQ(verdict(a.h, pub, kind.hash, data + ".", sig), 0);
        }
        EXPECT_EQ(trv::work::Read(trv::work::Event::kVerifyContextsPrepared), prepared + 1);
        CryptDestroyKey(one);
        EXPECT_EQ(verdict(b.h, two, kind.hash, data, sig), 1);  // the other handle's key lives on
        CryptDestroyKey(two);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kPublicKeyDecodes), before + 1);
    }
}

// An RSA key verifies with several digests, with and without the hash OID: what is prepared for
// one never serves another, whichever comes first.
TEST(CapiPublicKeys, PreparedVerificationsKeepTheirDigest) {
    Signer signer(kKinds[0]);
    SpkiParts parts(signer.spki);
    const std::string data = "one message, several digests";
    struct Form {
        ALG_ID alg;
        DWORD flags;
    };
    const Form forms[] = {{CALG_SHA_256, 0},
                          {CALG_SHA1, 0},
                          {CALG_SHA_256, CRYPT_NOHASHOID},
                          {CALG_SHA_512, 0},
                          {CALG_SHA1, CRYPT_NOHASHOID}};
    std::vector<Bytes> sigs;
    for (const Form& f : forms) {
        sigs.push_back(signer.sign(data, f.alg, f.flags));
    }
    for (int round = 0; round < 2; ++round) {
        Ctx ctx(PROV_RSA_AES);
        HCRYPTKEY pub = imported(ctx.h, parts.info);
        const uint64_t prepared = trv::work::Read(trv::work::Event::kVerifyContextsPrepared);
        for (size_t v = 0; v < std::size(forms); ++v) {
            for (size_t s = 0; s < sigs.size(); ++s) {
                SCOPED_TRACE(std::to_string(round) + ": verified as " + std::to_string(v) +
                             ", signed as " + std::to_string(s));
                EXPECT_EQ(verdict(ctx.h, pub, forms[v].alg, data, sigs[s], forms[v].flags),
                          v == s ? 1 : 0);
            }
        }
        // Prepared once per digest named in the signature and once for none, by the first round
        // only.
        EXPECT_EQ(trv::work::Read(trv::work::Event::kVerifyContextsPrepared),
                  prepared + (round == 0 ? 4 : 0));
        CryptDestroyKey(pub);
    }
}

// Bytes that differ anywhere are a key of their own, decoded from those bytes: a key never answers
// for another key, for the same key bits under other parameters, or for the same key written
// otherwise.
TEST(CapiPublicKeys, OtherBytesNeverFindAnotherKey) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        Signer signer(kind);
        Signer other(kind);
        const std::string data = "signed by the first key";
        const Bytes sig = signer.sign(data);
        SpkiParts parts(signer.spki);
        SpkiParts others(other.spki);
        Ctx ctx(kind.type);
        HCRYPTKEY own = imported(ctx.h, parts.info);
        ASSERT_EQ(verdict(ctx.h, own, kind.hash, data, sig), 1);

        uint64_t before = trv::work::Read(trv::work::Event::kPublicKeyDecodes);
        HCRYPTKEY wrong = imported(ctx.h, others.info);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kPublicKeyDecodes), before + 1);
        EXPECT_EQ(verdict(ctx.h, wrong, kind.hash, data, sig), 0);
        CryptDestroyKey(wrong);

        // The same key bits under other parameters: RSA's NULL parameters left out (the same key,
        // written otherwise), a GOST key's parameter set changed to its neighbour.
        Bytes params = parts.params;
        CERT_PUBLIC_KEY_INFO changed = parts.info;
        if (kind.type == PROV_RSA_AES) {
            ASSERT_EQ(params, (Bytes{0x05, 0x00}));
            changed.Algorithm.Parameters = {0, nullptr};
        } else {
            // SEQUENCE { OBJECT IDENTIFIER parameter set, ... }: the last arc of the set.
            ASSERT_GT(params.size(), 4u);
            ASSERT_EQ(params[2], 0x06);
            params[3 + params[3]] ^= 0x03;
            changed.Algorithm.Parameters = {static_cast<DWORD>(params.size()), params.data()};
        }
        before = trv::work::Read(trv::work::Event::kPublicKeyDecodes);
        HCRYPTKEY moved = 0;
        BOOL ok = CryptImportPublicKeyInfo(ctx.h, X509_ASN_ENCODING, &changed, &moved);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kPublicKeyDecodes), before + 1);
        if (kind.type == PROV_RSA_AES) {
            ASSERT_TRUE(ok);
            EXPECT_EQ(verdict(ctx.h, moved, kind.hash, data, sig), 1);
            EXPECT_NE(joined(changed).get(), joined(parts.info).get());
        } else if (ok) {
            // A point of one curve read on another: whatever it decodes to, not the signer's key.
            EXPECT_NE(verdict(ctx.h, moved, kind.hash, data, sig), 1);
        }
        CryptDestroyKey(moved);
        CryptDestroyKey(own);
    }
}

// A SubjectPublicKeyInfo that does not decode fails with the code it always had, each time, and
// leaves nothing kept: the next import of the same bytes tries them again.
TEST(CapiPublicKeys, BadKeysFailAsBeforeAndAreNotKept) {
    Signer rsa(kKinds[0]);
    Signer gost(kKinds[2]);
    SpkiParts rsa_parts(rsa.spki);
    SpkiParts gost_parts(gost.spki);
    Bytes rsa_short(rsa_parts.bits.begin(), rsa_parts.bits.begin() + 40);
    Bytes gost_short(gost_parts.bits.begin(), gost_parts.bits.end() - 1);
    Bytes not_der{0xFF, 0xFF, 0xFF};
    Bytes bad_params{0x30, 0x03, 0x06, 0x01, 0x00};
    struct Case {
        const char* what;
        const SpkiParts& base;
        const Bytes* bits;    // the key bits in place of the base's, when given
        const Bytes* params;  // the parameters in place of the base's, when given
        DWORD unused;
        HRESULT expected;
        bool decoded;  // reaches the decoder
    };
    const Case cases[] = {
        {"RSA key cut short", rsa_parts, &rsa_short, nullptr, 0, NTE_BAD_PUBLIC_KEY, true},
        {"RSA key not DER", rsa_parts, &not_der, nullptr, 0, NTE_BAD_PUBLIC_KEY, true},
        {"GOST point cut short", gost_parts, &gost_short, nullptr, 0, NTE_BAD_PUBLIC_KEY, true},
        {"GOST parameters not a set", gost_parts, nullptr, &bad_params, 0, NTE_BAD_PUBLIC_KEY,
         true},
        // Refused before decoding: the decoder drops the unused bits, so a key whose dropped bits
        // happen to be zero would otherwise import as the whole-octet key.
        {"unused bits in a GOST key", gost_parts, nullptr, nullptr, 7, NTE_BAD_PUBLIC_KEY, false},
        {"an unused bit in an RSA key", rsa_parts, nullptr, nullptr, 1, NTE_BAD_PUBLIC_KEY, false},
        {"eight unused bits", rsa_parts, nullptr, nullptr, 8, NTE_BAD_DATA, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CERT_PUBLIC_KEY_INFO info = c.base.info;
        if (c.bits != nullptr) {
            info.PublicKey = {static_cast<DWORD>(c.bits->size()), const_cast<BYTE*>(c.bits->data()),
                              0};
        }
        if (c.params != nullptr) {
            info.Algorithm.Parameters = {static_cast<DWORD>(c.params->size()),
                                         const_cast<BYTE*>(c.params->data())};
        }
        info.PublicKey.cUnusedBits = c.unused;
        Ctx ctx(PROV_RSA_AES);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const uint64_t before = trv::work::Read(trv::work::Event::kPublicKeyDecodes);
            HCRYPTKEY pub = 0;
            EXPECT_FALSE(CryptImportPublicKeyInfo(ctx.h, X509_ASN_ENCODING, &info, &pub));
            EXPECT_EQ(err(), static_cast<DWORD>(c.expected)) << std::hex << err();
            EXPECT_EQ(pub, 0u);
            EXPECT_EQ(trv::work::Read(trv::work::Event::kPublicKeyDecodes),
                      before + (c.decoded ? 1 : 0));
        }
    }
}

// Threads verify with one decoded key at once, through their own handles and through one handle
// they share: every verdict is right, and no thread decodes the key again.
TEST(CapiPublicKeys, ThreadsVerifyWithOneSharedKey) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        Signer signer(kind);
        std::vector<std::string> messages;
        std::vector<Bytes> sigs;
        for (int i = 0; i < 4; ++i) {
            messages.push_back("message " + std::to_string(i));
            sigs.push_back(signer.sign(messages.back()));
        }
        SpkiParts parts(signer.spki);
        Ctx shared_ctx(kind.type);
        HCRYPTKEY shared = imported(shared_ctx.h, parts.info);
        const uint64_t before = trv::work::Read(trv::work::Event::kPublicKeyDecodes);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                Ctx ctx(kind.type);
                HCRYPTKEY own = imported(ctx.h, parts.info);
                for (int round = 0; round < 6; ++round) {
                    for (size_t m = 0; m < messages.size(); ++m) {
                        HCRYPTKEY pub = (round + t) % 2 == 0 ? own : shared;
                        // A signature of another message is as bad as a broken one.
                        const Bytes& sig = sigs[(m + round) % sigs.size()];
                        int expected = (m + round) % sigs.size() == m ? 1 : 0;
                        if (verdict(ctx.h, pub, kind.hash, messages[m], sig) != expected ||
                            verdict(ctx.h, pub, kind.hash, messages[m], flipped_last(sigs[m])) !=
                                0) {
                            ++failures;
                        }
                    }
                }
                CryptDestroyKey(own);
            });
        }
        for (auto& t : threads) {
            t.join();
        }
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kPublicKeyDecodes), before);
        CryptDestroyKey(shared);
    }
}

}  // namespace

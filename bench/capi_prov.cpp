// The CryptoAPI providers beside raw OpenSSL EVP in one process, each row paired "ours"/"raw":
// hashing one small message per hash object, signing and verifying through one shared provider
// handle on 1 and 4 threads, and certificate creation. After the run a table gives ours/raw per
// pair; with --benchmark_repetitions, of the fastest repetition of each row, which a machine
// shared with other work disturbs least.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/openssl_init.h"
#include "bench_util.h"
#include "capi/cert.h"
#include "capi/csp/prov_internal.h"
#include "capi/prov.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Both sides hash these same bytes, so a signature made over them in set_up verifies in the ours
// rows and the raw rows alike. The vector is const, which lets the threads of a row read it
// without locking.
const Bytes kMessage(64, 0x5A);  // one small message

// Ends the process on a failed set-up step, so no row runs on half-built state. The provider's
// last error and the OpenSSL error queue are both printed because a step may fail in either layer.
void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "set-up failed: %s (last error 0x%08x)\n", what,
                     static_cast<unsigned>(CSP_GetLastError()));
        ERR_print_errors_fp(stderr);
        std::exit(1);
    }
}

// One provider context shared by every thread of a row, with one signature key pair.
struct Signer {
    Signer(const char* n, DWORD type, ALG_ID hash, ALG_ID gen, DWORD flags)
        : name(n), prov_type(type), hash_alg(hash), gen_alg(gen), gen_flags(flags) {}

    const char* name;
    DWORD prov_type;
    ALG_ID hash_alg;
    ALG_ID gen_alg;
    // For CryptGenKey the upper 16 bits give the key length in bits, and 0 there leaves the length
    // to the provider.
    DWORD gen_flags;
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    // Borrowed from the object behind key, so it is not freed here and is usable while that key
    // handle stays open.
    EVP_PKEY* pkey = nullptr;  // the same key for the raw rows
    // Null until set_up fills it in, after open().
    const EVP_MD* md = nullptr;
    bool rsa = false;
    Bytes signature;  // of kMessage, in the byte order of each side
    Bytes raw_signature;

    // Must run before the signer's rows or signatures are used. CRYPT_VERIFYCONTEXT gives a
    // context with no persistent key container, so a run leaves no stored key behind. The key is
    // generated in that same context, where CryptSignHashA later finds it by AT_SIGNATURE.
    void open() {
        require(CryptAcquireContextA(&prov, nullptr, nullptr, prov_type, CRYPT_VERIFYCONTEXT),
                "CryptAcquireContext");
        require(CryptGenKey(prov, gen_alg, gen_flags, &key), "CryptGenKey");
        pkey = trv::capi::get_key(key)->pkey.get();
        rsa = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA;
    }
};

Signer g_gost{"gost2012_256", PROV_GOST_2012_256, CALG_GR3411_2012_256, AT_SIGNATURE, 0};
// 2048u << 16 is 0x08000000: a 2048-bit length in the upper half and no option bits in the lower
// half.
Signer g_rsa{"rsa2048", PROV_RSA_AES, CALG_SHA_256, AT_SIGNATURE, 2048u << 16};

struct HashCase {
    const char* name;
    Signer* owner;  // whose shared provider context creates the hash objects
    ALG_ID alg;
    const EVP_MD* md;
};
// The digests of both cases start as null because they exist only once OpenSSL is initialised;
// set_up copies them from the signers.
HashCase g_sha256{"sha256", &g_rsa, CALG_SHA_256, nullptr};
HashCase g_gost_hash{"gost2012_256", &g_gost, CALG_GR3411_2012_256, nullptr};

// ---- ours -----------------------------------------------------------------------------------

HCRYPTHASH ours_hash(HCRYPTPROV prov, ALG_ID alg) {
    // Returns a hash object that has taken in kMessage but whose value has not been read yet;
    // reading the value or signing is left to the caller, who must also destroy the handle.
    HCRYPTHASH h = 0;
    if (!CryptCreateHash(prov, alg, 0, 0, &h) ||
        !CryptHashData(h, kMessage.data(), static_cast<DWORD>(kMessage.size()), 0)) {
        throw std::runtime_error("hash");
    }
    return h;
}

void BM_hash_ours(benchmark::State& state, HashCase* c) {
    unsigned char value[64];
    for (auto _ : state) {
        HCRYPTHASH h = ours_hash(c->owner->prov, c->alg);
        // Reset on each pass, because the call takes the buffer size in cb and writes the length
        // of the value back to it.
        DWORD cb = sizeof(value);
        bool ok = CryptGetHashParam(h, HP_HASHVAL, value, &cb, 0) != FALSE;
        // Destroyed before ok is tested, so the failure path does not leave the handle open
        // either.
        CryptDestroyHash(h);
        if (!ok) {
            state.SkipWithError("CryptGetHashParam");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
}

void BM_sign_ours(benchmark::State& state, Signer* s) {
    // Room for the largest signature used here: 2048-bit RSA gives 256 bytes.
    unsigned char sig[512];
    for (auto _ : state) {
        HCRYPTHASH h = ours_hash(s->prov, s->hash_alg);
        DWORD cb = sizeof(sig);
        bool ok = CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, sig, &cb) != FALSE;
        CryptDestroyHash(h);
        if (!ok) {
            state.SkipWithError("CryptSignHash");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
}

void BM_verify_ours(benchmark::State& state, Signer* s) {
    for (auto _ : state) {
        HCRYPTHASH h = ours_hash(s->prov, s->hash_alg);
        // The key pair's own handle serves as the public key, so no key import is timed. The
        // signature is the one set_up made in the provider's byte order.
        bool ok =
            CryptVerifySignatureA(h, s->signature.data(), static_cast<DWORD>(s->signature.size()),
                                  s->key, nullptr, 0) != FALSE;
        CryptDestroyHash(h);
        if (!ok) {
            state.SkipWithError("CryptVerifySignature");
            break;
        }
    }
}

// ---- raw EVP --------------------------------------------------------------------------------

// A digest of kMessage in a new context, as a caller of EVP hashes one message.
size_t raw_digest(const EVP_MD* md, unsigned char* out) {
    // A new context per call mirrors the new hash object per iteration on the other side. The out
    // buffer must hold the whole digest, and callers pass EVP_MAX_MD_SIZE bytes. EVP_MD_CTX_free
    // accepts null, so a failed allocation takes the same path as other failures.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned n = 0;
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, md, nullptr) == 1 &&
              EVP_DigestUpdate(ctx, kMessage.data(), kMessage.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, out, &n) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) {
        throw std::runtime_error("digest");
    }
    return n;
}

// Makes a context ready to sign or verify a finished digest; the caller frees it. RSA also needs
// the PKCS#1 padding and the digest type, since the digest's identifier is encoded into the padded
// block; without it the result would not match the provider's signature. Other keys skip both
// settings.
EVP_PKEY_CTX* raw_pkey_ctx(const Signer& s, bool sign) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(s.pkey, nullptr);
    bool ok = ctx != nullptr && (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) == 1 &&
              (!s.rsa || (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                          EVP_PKEY_CTX_set_signature_md(ctx, s.md) == 1));
    if (!ok) {
        EVP_PKEY_CTX_free(ctx);
        throw std::runtime_error("pkey ctx");
    }
    return ctx;
}

void BM_hash_raw(benchmark::State& state, HashCase* c) {
    unsigned char value[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        raw_digest(c->md, value);
        benchmark::DoNotOptimize(value);
    }
}

void BM_sign_raw(benchmark::State& state, Signer* s) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned char sig[512];
    for (auto _ : state) {
        size_t n = raw_digest(s->md, value);
        EVP_PKEY_CTX* ctx = raw_pkey_ctx(*s, true);
        // In: the capacity of sig; out: the length written. It therefore has to be set again for
        // each signature.
        size_t cb = sizeof(sig);
        bool ok = EVP_PKEY_sign(ctx, sig, &cb, value, n) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("EVP_PKEY_sign");
            break;
        }
        benchmark::DoNotOptimize(sig);
    }
}

void BM_verify_raw(benchmark::State& state, Signer* s) {
    unsigned char value[EVP_MAX_MD_SIZE];
    for (auto _ : state) {
        size_t n = raw_digest(s->md, value);
        EVP_PKEY_CTX* ctx = raw_pkey_ctx(*s, false);
        // Takes the reversed copy of the signature, since EVP expects the opposite byte order to
        // CryptoAPI.
        bool ok =
            EVP_PKEY_verify(ctx, s->raw_signature.data(), s->raw_signature.size(), value, n) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) {
            state.SkipWithError("EVP_PKEY_verify");
            break;
        }
    }
}

// ---- certificates ---------------------------------------------------------------------------

// A self-signed end-entity certificate of the key, with the extensions a signer's has.
Bytes make_certificate(EVP_PKEY* pkey, const EVP_MD* md, const char* cn) {
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    require(x != nullptr, "X509_new");
    // The encoded version counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(x.get()), 0x1234567890LL);
    X509_name_st* name = X509_get_subject_name(x.get());  // X509_NAME is a CryptoAPI constant
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("RU"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // Issuer equals subject because the certificate is signed with its own key.
    X509_set_issuer_name(x.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
    // Has to precede the extensions: the "hash" form of subjectKeyIdentifier is computed from the
    // public key already in the certificate.
    require(X509_set_pubkey(x.get(), pkey) == 1, "X509_set_pubkey");
    X509V3_CTX v3;
    // The context is an uninitialised local, so its configuration database pointer must be
    // cleared; the values below refer to no configuration sections.
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
    // The order matters: authorityKeyIdentifier "keyid" copies the issuer's subjectKeyIdentifier,
    // and the issuer is this same certificate, so that extension must already have been added.
    const char* exts[][2] = {
        {"basicConstraints", "critical,CA:FALSE"},
        {"keyUsage", "critical,digitalSignature,nonRepudiation"},
        {"extendedKeyUsage", "emailProtection"},
        {"subjectKeyIdentifier", "hash"},
        {"authorityKeyIdentifier", "keyid"},
        {"crlDistributionPoints", "URI:http://127.0.0.1/ca.crl"},
        {"authorityInfoAccess", "OCSP;URI:http://127.0.0.1/ocsp"},
    };
    for (const auto& e : exts) {
        X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &v3, e[0], e[1]);
        require(ext != nullptr && X509_add_ext(x.get(), ext, -1) == 1, e[0]);
        // X509_add_ext stores a copy, so the original is still ours to free.
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers the fields and extensions set above; a later
    // change would invalidate it. X509_sign returns the signature length, hence the test for a
    // positive value.
    require(X509_sign(x.get(), pkey, md) > 0, "X509_sign");
    int len = i2d_X509(x.get(), nullptr);
    Bytes der(static_cast<size_t>(len));
    // i2d_X509 advances the pointer it is given past the output, so it gets a copy rather than the
    // vector's own pointer.
    unsigned char* p = der.data();
    i2d_X509(x.get(), &p);
    return der;
}

Bytes g_cert_gost;
Bytes g_cert_rsa;

void BM_cert_ours(benchmark::State& state, const Bytes* der) {
    for (auto _ : state) {
        PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, der->data(),
                                                        static_cast<DWORD>(der->size()));
        if (c == nullptr) {
            state.SkipWithError("CertCreateCertificateContext");
            break;
        }
        CertFreeCertificateContext(c);
    }
}

void BM_cert_raw(benchmark::State& state, const Bytes* der) {
    for (auto _ : state) {
        // d2i_X509 moves p past the parsed bytes, so each iteration starts again from the
        // beginning of the DER.
        const unsigned char* p = der->data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
        if (x == nullptr) {
            state.SkipWithError("d2i_X509");
            break;
        }
        X509_free(x);
    }
}

// ---- set-up and the pair table --------------------------------------------------------------

void set_up() {
    // The order is fixed: OpenSSL first, then the provider keys, then the digests, and last the
    // signatures and certificates, which need both keys and digests.
    trv::openssl_init();
    g_gost.open();
    g_rsa.open();
    g_gost.md = EVP_get_digestbynid(NID_id_GostR3411_2012_256);
    // The raw rows use a digest fetched once, as a careful EVP caller does.
    static std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(
        EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
    // A borrowed pointer; the static owner above keeps the digest alive while the benchmarks run,
    // after set_up has returned.
    g_rsa.md = sha256.get();
    g_sha256.md = g_rsa.md;
    g_gost_hash.md = g_gost.md;
    require(g_gost.md != nullptr && g_rsa.md != nullptr, "digests");
    for (Signer* s : {&g_gost, &g_rsa}) {
        HCRYPTHASH h = ours_hash(s->prov, s->hash_alg);
        DWORD cb = 0;
        // With a null buffer the call just reports the size needed. The same hash object is then
        // signed, so this query must leave it usable.
        require(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, nullptr, &cb), "sign size");
        s->signature.resize(cb);
        require(CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, s->signature.data(), &cb), "sign");
        // The second call may report fewer bytes than the first, so the vector is cut to the
        // length really written.
        s->signature.resize(cb);
        CryptDestroyHash(h);
        // CryptoAPI signatures run in the opposite byte order to EVP ones. The whole buffer is
        // reversed: for 256 bytes, byte 0 becomes byte 255. With a signature made of two halves
        // this also swaps the halves.
        s->raw_signature.assign(s->signature.rbegin(), s->signature.rend());
    }
    g_cert_gost = make_certificate(g_gost.pkey, g_gost.md, "Bench GOST R 34.10-2012-256");
    g_cert_rsa = make_certificate(g_rsa.pkey, g_rsa.md, "Bench RSA-2048");
}

// Registers both sides once per thread count, one after the other, under names such as
// "hash/sha256/ours" and "hash/sha256/raw". PairReporter relies on these suffixes and on the
// statistic name "min". Both functions share the type F, so they must have the same signature.
// Wall-clock time is used so that rows with several threads are compared by elapsed time.
template <class F, class A>
void pair(const std::string& name, F ours, F raw, A arg, std::initializer_list<int> threads) {
    for (int t : threads) {
        for (auto [side, fn] : {std::make_pair("ours", ours), std::make_pair("raw", raw)}) {
            benchmark::RegisterBenchmark((name + "/" + side).c_str(), fn, arg)
                ->Threads(t)
                ->UseRealTime()
                ->ComputeStatistics("min", [](const std::vector<double>& v) {
                    return *std::min_element(v.begin(), v.end());
                });
        }
    }
}

// Prints the usual table, then ours/raw per pair of rows (by real time per iteration).
class PairReporter : public benchmark::ConsoleReporter {
public:
    // Collects one time per row name. The first plain run is stored, and the "min" aggregate,
    // present when there are repetitions, replaces it: runs of 120, 100 and 110 store 120 at
    // first, then 100. Failed runs are left out, so their pair may be missing from the table.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred) {
                continue;
            }
            bool fastest = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
            if (r.run_type == Run::RT_Iteration || fastest) {
                std::string name = r.run_name.str();
                if (fastest || m_times.count(name) == 0) {
                    m_times[name] = r.GetAdjustedRealTime();
                }
                // A name is added again for each repetition; Finalize filters the duplicates. The
                // list exists because the map would sort the rows by name instead of keeping run
                // order.
                m_order.push_back(name);
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-44s %12s %12s %7s\n", "pair", "ours", "raw", "ratio");
        std::map<std::string, bool> done;
        for (const auto& name : m_order) {
            size_t at = name.find("/ours");
            // Looking up done[name] inserts false for a new name, so its first occurrence passes
            // and later ones are skipped.
            if (at == std::string::npos || done[name]) {
                continue;
            }
            done[name] = true;
            // The 5 is the length of "/ours". For "sign/rsa2048/ours/real_time/threads:4" at is
            // 12, which gives the partner "sign/rsa2048/raw/real_time/threads:4" and the label
            // "sign/rsa2048/real_time/threads:4".
            std::string raw = name.substr(0, at) + "/raw" + name.substr(at + 5);
            // The raw row may be absent, for instance when a filter excluded it or it failed; then
            // there is no ratio to print.
            if (m_times.count(raw) == 0) {
                continue;
            }
            std::string row = name.substr(0, at) + name.substr(at + 5);
            // A ratio above 1 means ours is slower: 150 against 100 prints 1.50.
            std::printf("%-44s %12.0f %12.0f %7.2f\n", row.c_str(), m_times[name], m_times[raw],
                        m_times[name] / m_times[raw]);
        }
    }

private:
    std::map<std::string, double> m_times;
    std::vector<std::string> m_order;
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the library's own flags out of argv before the costly key generation starts.
    benchmark::Initialize(&argc, argv);
    // Must finish before the benchmarks run: the rows receive pointers to the global signers, hash
    // cases and certificates, and their threads read these without locking.
    set_up();
    for (HashCase* c : {&g_sha256, &g_gost_hash}) {
        pair(std::string("hash/") + c->name, BM_hash_ours, BM_hash_raw, c, {1, 4});
    }
    for (Signer* s : {&g_gost, &g_rsa}) {
        pair(std::string("sign/") + s->name, BM_sign_ours, BM_sign_raw, s, {1, 4});
        pair(std::string("verify/") + s->name, BM_verify_ours, BM_verify_raw, s, {1, 4});
    }
    pair("cert/gost2012_256", BM_cert_ours, BM_cert_raw, &g_cert_gost, {1});
    pair("cert/rsa2048", BM_cert_ours, BM_cert_raw, &g_cert_rsa, {1});
    trv_bench::FailureNoting<PairReporter> reporter;
    return trv_bench::run_benchmarks(reporter);
}

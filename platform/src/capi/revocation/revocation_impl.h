// What the CRL and OCSP parts of CertVerifyRevocation share: the verdict, the scope of one call,
// its time-out, times, and small helpers over the ASN.1 runtime and certificates.
// OpenSSL's headers and the type library before the CryptoAPI, whose X509_NAME is a macro.
// clang-format off
#include <openssl/evp.h>
#include <openssl/x509.h>
#include "asn1data/ocsp.h"
#include "capi/revocation.h"
// clang-format on

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capi/net.h"
#include "net/http.h"
#include "util/capi_owner.h"
#include "util/retrieval_span.h"

namespace trv {
namespace revocation {

using Bytes = std::vector<unsigned char>;
const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Clocks of issuers and of this host may differ a little.
const int64_t kSkew = 300;

using Crl = Trovane::crl_ptr;
using Cert = Trovane::cert_ptr;

enum class State { good, revoked, unknown };

struct Verdict {
    State state = State::good;
    DWORD reason = CRL_REASON_UNSPECIFIED;
    PCCRL_CONTEXT base = nullptr;  // borrowed from the candidates
    PCCRL_CONTEXT delta = nullptr;
    PCRL_ENTRY entry = nullptr;
    bool delta_entry = false;
    // Every CRL the verdict rests on (base and delta among them), borrowed like them.
    std::vector<PCCRL_CONTEXT> rests_on;
};

// ---- times ---------------------------------------------------------------------------------

int64_t seconds_of(const FILETIME& ft);
bool zero(const FILETIME& ft);

// "YYYYMMDDHHMMSS[.f]Z" -> seconds since the epoch.
std::optional<int64_t> generalized_time(const char* text);

// ---- time-outs -----------------------------------------------------------------------------

// The span of one call's URL retrievals (so CERT_VERIFY_REV_ACCUMULATIVE_TIMEOUT_FLAG asks for
// what is always done): the call's retrieval time-out, else the configured one.
class Budget : public Trovane::CRetrievalSpan {
public:
    explicit Budget(DWORD timeout_ms)
        : CRetrievalSpan(timeout_ms != 0 ? timeout_ms : trv::net::configured_timeout_ms()) {}
};

// The URLs worth asking, in order: http and https only (nothing else can be retrieved), each
// once, at most kMaxUrlsPerKind of them.
std::vector<std::string> fetchable(const std::vector<std::string>& urls);

// What one call judges by: the time asked for and the present, the time-out of its retrievals,
// the CRLs of its stores and the stores where the issuers of indirect CRLs may be found.
struct Scope {
    int64_t time = 0;
    int64_t now = 0;
    const Budget* budget = nullptr;
    bool cache_only = false;
    std::vector<HCERTSTORE> stores;
    std::vector<Crl> given;
    // The issuer of the certificate being judged and the certificates above it, up to its
    // anchor: signers of CRLs (a CA's other keys, indirect CRL issuers) must chain to one of them.
    // Found in the stores on first use unless the caller gave the chain.
    mutable std::vector<Cert> path;
    mutable bool path_known = false;
    // Where the path comes from when the caller knows it better than the stores do (the chain
    // of the issuer under the caller's trust anchors); asked on first use, nothing: the stores.
    std::function<std::vector<Cert>()> path_source;
    // Whether the CRLs of delegated signers may be retrieved at all (cache_only still applies).
    bool fetch = true;
};

// ---- small helpers over the ASN.1 runtime ---------------------------------------------------

struct Ctxt {
    ASN1CTXT c;
    Ctxt() {
        if (rtInitContext(&c) != 0) {
            throw std::bad_alloc();
        }
    }
};

template <class T>
bool decode(ASN1CTXT* ctxt, const ASN1_ITEM* item, const BYTE* data, size_t n, T& out) {
    return asn1rt::decodeItemBytes(ctxt, item, data, n, &out) >= 0;
}

bool same_oid(const ASN1OBJID& oid, const char* text);
Bytes sha1(const BYTE* data, size_t n);

// The magnitude of a big-integer text without leading zero octets, for comparisons.
Bytes magnitude(const char* text);

int compare_numbers(const Bytes& a, const Bytes& b);

// The big-endian serial of a certificate (CERT_INFO keeps it little-endian).
Bytes serial_of(const CERT_INFO& info);

const CERT_EXTENSION* find(const char* oid, DWORD n, CERT_EXTENSION* ext);

// True when the certificate's key usage, if it has one, allows the bit.
bool key_usage_allows(const CERT_INFO& info, uint32_t bit);

bool has_eku(const CERT_INFO& info, const char* oid);
bool signed_by(const BYTE* data, DWORD n, PCCERT_CONTEXT issuer);
// The same, a DSA key without parameters with those it inherits (RFC 3279 2.3.2) from the
// certificates above it, found among those known and in the stores.
bool signed_by_inheriting(const BYTE* data, DWORD n, PCCERT_CONTEXT signer,
                          const std::vector<HCERTSTORE>& stores, const std::vector<Cert>& known);

// The issuer of the certificate in the stores: of its issuer's name, and whose key signed it.
Cert find_issuer(PCCERT_CONTEXT cert, DWORD count, HCERTSTORE* stores);

// ---- CRLs (crl.cpp) -------------------------------------------------------------------------

// The verdict of the usable CRLs: in each scope the newest base CRL for every reason and the
// newest delta CRL on it; a revocation in any scope decides. CRLs of delegated signers count
// unless the certificate is itself a delegate being judged.
std::optional<Verdict> crl_verdict(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer,
                                   const std::vector<Crl>& crls, const Scope& scope,
                                   bool delegates = true);

void collect_crls(HCERTSTORE store, std::vector<Crl>& out);

void download_crls(const std::vector<std::string>& urls, const Budget& budget, bool cache_only,
                   std::vector<Crl>& out);

// Whether a certificate the issuer delegated to (an OCSP responder, the issuer of an indirect
// CRL) was not revoked at the time asked for, by the issuer's own CRLs (those given, then the
// delegate's distribution points). OCSP is not asked about its own responder.
bool delegate_not_revoked(PCCERT_CONTEXT delegate, PCCERT_CONTEXT issuer, const Scope& scope);

// ---- OCSP (ocsp.cpp) ------------------------------------------------------------------------

// Decides whether a delegated responder (without ocsp-nocheck) is not revoked.
using ResponderCheck = std::function<bool(PCCERT_CONTEXT)>;

// The verdict of the certificate's OCSP responders, asked in turn within the call's time-out.
std::optional<Verdict> ask_ocsp(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, const Budget& budget,
                                const ResponderCheck& responder_ok, int64_t time, int64_t now);

}  // namespace revocation
}  // namespace trv

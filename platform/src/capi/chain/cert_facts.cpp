// What the path builder reads from a certificate's own extensions and names, read once per
// certificate: the same roots, CAs and responders come back in every build of a verification.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "asn1data/pkix.h"
#include "base/bounded_cache.h"
#include "capi/cert/cert_impl.h"
#include "capi/chain/chain_impl.h"
#include "support/work.h"

namespace trv::chain {

namespace {

// The key identifier of the authority key identifier; empty when absent. Malformed: false.
bool read_authority_key_id(PCCERT_CONTEXT c, std::vector<BYTE>& id) {
    id.clear();
    const CERT_EXTENSION* ext = find_extension(c, szOID_AUTHORITY_KEY_IDENTIFIER2);
    if (ext == nullptr) {
        return true;
    }
    ASN1BERDecodeBuffer buf(ext->Value.pbData, ext->Value.cbData);
    asn1data::ASN1T_AuthorityKeyIdentifier aki{};
    asn1data::ASN1C_AuthorityKeyIdentifier control(buf, aki);
    if (control.Decode() != 0) {
        return false;
    }
    if (aki.keyIdentifier != nullptr && aki.keyIdentifier->data != nullptr) {
        id.assign(aki.keyIdentifier->data, aki.keyIdentifier->data + aki.keyIdentifier->numocts);
    }
    return true;
}

// Extensions the engine knows; an unknown one marked critical makes the certificate unusable.
bool known_extension(const char* oid) {
    static const char* const kKnown[] = {
        szOID_BASIC_CONSTRAINTS2,
        szOID_KEY_USAGE,
        szOID_ENHANCED_KEY_USAGE,
        szOID_SUBJECT_KEY_IDENTIFIER,
        szOID_AUTHORITY_KEY_IDENTIFIER2,
        szOID_CRL_DIST_POINTS,
        szOID_AUTHORITY_INFO_ACCESS,
        "2.5.29.17",             // subjectAltName
        "2.5.29.18",             // issuerAltName
        "2.5.29.32",             // certificatePolicies
        "2.5.29.30",             // nameConstraints
        "2.5.29.33",             // policyMappings
        "2.5.29.36",             // policyConstraints
        "2.5.29.54",             // inhibitAnyPolicy
        "2.5.29.16",             // privateKeyUsagePeriod: judged by its own chain policy
        "2.5.29.46",             // freshestCRL
        "2.5.29.9",              // subjectDirectoryAttributes
        "1.3.6.1.5.5.7.1.11",    // subjectInfoAccess
        "1.3.6.1.5.5.7.48.1.5",  // id-pkix-ocsp-nocheck
    };
    return std::any_of(std::begin(kKnown), std::end(kKnown),
                       [&](const char* k) { return strcmp(k, oid) == 0; });
}

// The key identifier a context of these bytes computes when asked for it. Taken from a context of
// its own, so that the caller's context gets no property it did not have.
std::vector<BYTE> computed_key_id(PCCERT_CONTEXT c) {
    std::vector<BYTE> id;
    PCCERT_CONTEXT own =
        CertCreateCertificateContext(c->dwCertEncodingType, c->pbCertEncoded, c->cbCertEncoded);
    DWORD n = 0;
    if (own != nullptr &&
        CertGetCertificateContextProperty(own, CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &n)) {
        id.resize(n);
        if (!CertGetCertificateContextProperty(own, CERT_KEY_IDENTIFIER_PROP_ID, id.data(), &n)) {
            id.clear();
        }
        id.resize(n);
    }
    CertFreeCertificateContext(own);
    return id;
}

std::shared_ptr<const CertFacts> read_facts(PCCERT_CONTEXT c) {
    trv::work::Count(trv::work::Event::kChainFactsRead);
    auto f = std::make_shared<CertFacts>();
    const CERT_INFO& info = *c->pCertInfo;
    f->self_issued = is_self_issued(c);
    f->key_id = computed_key_id(c);
    for (DWORD i = 0; i < info.cExtension; ++i) {
        const CERT_EXTENSION& ext = info.rgExtension[i];
        if (ext.pszObjId == nullptr || (ext.fCritical && !known_extension(ext.pszObjId))) {
            f->unsupported_critical = true;
        }
    }
    f->key_id_ok = read_authority_key_id(c, f->authority_key_id);
    f->basic_constraints_ok = read_basic_constraints(c, f->has_basic_constraints, f->constraints);
    std::vector<uint64_t> storage;
    if (const CERT_EXTENSION* ku = find_extension(c, szOID_KEY_USAGE)) {
        f->has_key_usage = true;
        f->key_usage_ok = decode_extension(*ku, X509_KEY_USAGE, storage);
        if (f->key_usage_ok) {
            const auto* bits = reinterpret_cast<const CRYPT_BIT_BLOB*>(storage.data());
            f->may_sign_certificates =
                bits->cbData != 0 && (bits->pbData[0] & CERT_KEY_CERT_SIGN_KEY_USAGE) != 0;
        }
    }
    if (const CERT_EXTENSION* eku = find_extension(c, szOID_ENHANCED_KEY_USAGE)) {
        f->has_usage = true;
        f->usage_ok = decode_extension(*eku, X509_ENHANCED_KEY_USAGE, storage);
        if (f->usage_ok) {
            const auto* u = reinterpret_cast<const CERT_ENHKEY_USAGE*>(storage.data());
            f->usage_count = u->cUsageIdentifier;
            for (DWORD i = 0; i < u->cUsageIdentifier; ++i) {
                if (u->rgpszUsageIdentifier[i] != nullptr) {
                    f->usage.emplace_back(u->rgpszUsageIdentifier[i]);
                }
            }
        }
    }
    f->policies = read_policies(c);
    return f;
}

// Facts by the certificate's SHA-1 thumbprint, each entry with what it was read from: a look-up
// compares the bytes (a collision finds nothing), at once where the certificate is the parse the
// entry keeps. At most 512 entries and 4 MiB of what they keep.
struct FactsEntry {
    std::shared_ptr<const trv::capi::ElementData> element;  // the parse read, when known
    std::vector<BYTE> encoded;                              // else a copy of the bytes read
    std::shared_ptr<const CertFacts> facts;

    bool holds(PCCERT_CONTEXT c) const {
        const BYTE* kept = element ? element->encoded.data() : encoded.data();
        const size_t n = element ? element->encoded.size() : encoded.size();
        // Both buffers live while compared: the same address is the same bytes.
        return n == c->cbCertEncoded &&
               (kept == c->pbCertEncoded || std::memcmp(kept, c->pbCertEncoded, n) == 0);
    }
};

// Keyed by the thumbprint itself: a look-up makes no key on the heap.
using Thumb = std::array<BYTE, 20>;
struct ThumbHash {
    size_t operator()(const Thumb& t) const {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(t.data()), t.size()));
    }
};
using FactsCache = ShardedBoundedCache<std::shared_ptr<const FactsEntry>, 16, Thumb, ThumbHash>;

FactsCache& facts_cache() {
    static auto* cache = [] {
        auto* c = new FactsCache(512);  // outlives exit
        c->set_max_bytes(size_t(4) << 20);
        return c;
    }();
    return *cache;
}

}  // namespace

namespace {

std::shared_ptr<const CertFacts> keyed_facts(
    PCCERT_CONTEXT c, const Thumb& thumb, const std::shared_ptr<trv::capi::ElementData>& parsed) {
    if (auto kept = facts_cache().find(thumb)) {
        const FactsEntry& e = **kept;
        if (e.holds(c)) {
            return e.facts;
        }
    }
    auto e = std::make_shared<FactsEntry>();
    if (parsed != nullptr && parsed->encoded.data() == c->pbCertEncoded) {
        e->element = parsed;
    } else {
        e->encoded.assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    }
    e->facts = read_facts(c);
    std::shared_ptr<const CertFacts> f = e->facts;
    // What the entry keeps alive: the parse, view and all, or the copy.
    const size_t bytes =
        e->element ? e->element->encoded.size() + e->element->blockBytes : e->encoded.size();
    facts_cache().put(thumb, std::move(e), bytes);
    return f;
}

}  // namespace

std::shared_ptr<const CertFacts> facts_of(PCCERT_CONTEXT c) {
    // A context of the platform's: its parse holds the true thumbprint, whatever property was set.
    if (trv::capi::is_live_cert(c)) {
        return facts_of(*trv::capi::cert_object(c));
    }
    std::array<BYTE, 20> thumb{};
    DWORD n = static_cast<DWORD>(thumb.size());
    if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, thumb.data(), &n) ||
        n != thumb.size()) {
        return read_facts(c);  // nothing to key it by: read, and keep nothing
    }
    return facts_of(c, thumb);
}

std::shared_ptr<const CertFacts> facts_of(PCCERT_CONTEXT c, const std::array<BYTE, 20>& thumb) {
    return keyed_facts(c, thumb, nullptr);
}

std::shared_ptr<const CertFacts> facts_of(const trv::capi::CertObject& o) {
    Thumb thumb;
    const BYTE* h = o.data->sha1();
    std::copy(h, h + thumb.size(), thumb.begin());
    return keyed_facts(&o.ctx, thumb, o.data);
}

}  // namespace trv::chain

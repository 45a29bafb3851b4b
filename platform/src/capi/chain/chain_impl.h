// Private model of the chain engine: engines, the certificate owners the builder works with, the
// chain objects handed out, and the seam to the revocation check.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/private.h"
#include "capi/wincrypt.h"
#include "util/owner.h"

struct asn1_object_st;  // OpenSSL's ASN1_OBJECT

namespace trv::capi {
struct ElementData;
template <class C>
struct ContextObject;
using CertObject = ContextObject<CERT_CONTEXT>;
}  // namespace trv::capi

namespace trv::chain {

inline BOOL close_store(HCERTSTORE h) {
    return CertCloseStore(h, 0);
}
// One platform reference to a certificate context or a store; copies take new references.
using CertRef = Trovane::ref_handle<PCCERT_CONTEXT, CertDuplicateCertificateContext,
                                    CertFreeCertificateContext>;
using StoreRef = Trovane::ref_handle<HCERTSTORE, CertDuplicateStore, close_store>;

// A duplicate of the caller's store; fails with the platform's error for a bad handle.
StoreRef duplicate_store(HCERTSTORE h);

// Verdicts of signature checks already made, for the exact bytes of the subject's and the
// issuer's encodings. A verdict is a fact of those bytes alone, so one cache serves every engine
// of the process (engines made for one validation each would otherwise never meet a verdict
// twice). Found by the two SHA-1 thumbprints the builder already holds, and kept with both
// encodings, compared on every hit: a thumbprint property set by hand, or a collision, finds
// nothing. Bounded in entries and bytes: when full it starts again empty.
class SignatureCache {
public:
    using Thumb = std::array<BYTE, 20>;
    using Element = std::shared_ptr<trv::capi::ElementData>;
    // The parsed certificates (their thumbprints those of their bytes): an entry keeps both, so
    // that a certificate parsed once (the parse cache's) is known again without reading its bytes.
    bool find(const Element& subject, const Thumb& subject_thumb, const Element& issuer,
              const Thumb& issuer_thumb, bool& verdict) const;
    void store(const Element& subject, const Thumb& subject_thumb, const Element& issuer,
               const Thumb& issuer_thumb, bool verdict);

private:
    using Key = std::array<BYTE, 40>;
    struct KeyHash {
        size_t operator()(const Key& k) const;
    };
    struct Entry {
        bool verdict = false;
        std::shared_ptr<const trv::capi::ElementData> subject;
        std::shared_ptr<const trv::capi::ElementData> issuer;
        size_t bytes = 0;  // what the two keep alive
    };
    static Key key_of(const Thumb& subject, const Thumb& issuer);
    static const size_t kMaxEntries = 2048;
    static const size_t kMaxBytes = size_t(8) << 20;
    mutable std::mutex m_mutex;
    std::unordered_map<Key, Entry, KeyHash> m_verdicts;
    size_t m_bytes = 0;
};
// The one cache of the process.
SignatureCache& signature_cache();

// The system stores engines build from, each opened on first need and kept open for the next
// build while every store of the set is what its directory holds now (a stamp of each directory
// at each build), else opened anew: a change made by another process is seen by the next build.
// Kept per home, so a process that moves its platform home gets that home's stores. Kept per
// engine: an engine's first build opens them, and so shares the opens of the library call it is
// made in (CallStores), whose later builds then check no directory again. An engine's first build
// takes the sets the thread's builds opened last when the call holds every store of them, rather
// than opening them again.
class SystemStores {
public:
    using Stores = std::vector<StoreRef>;
    // Root, or CA and My, of CERT_SYSTEM_STORE_CURRENT_USER or CERT_SYSTEM_STORE_LOCAL_MACHINE
    // under home (the platform home as the build found it). Never changed once made: a builder
    // keeps using them if the home moves.
    std::shared_ptr<const Stores> roots(DWORD location, const std::string& home) const {
        return of(location, true, home);
    }
    std::shared_ptr<const Stores> others(DWORD location, const std::string& home) const {
        return of(location, false, home);
    }

private:
    std::shared_ptr<const Stores> of(DWORD location, bool roots, const std::string& home) const;
    mutable std::shared_mutex m_mutex;  // shared to find, exclusive to open
    mutable std::string m_home;
    mutable std::map<std::pair<DWORD, bool>, std::shared_ptr<const Stores>> m_open;
};

// What an engine was made with. The default engines have no stores of their own.
struct Engine {
    bool local_machine = false;
    StoreRef restricted_root;
    StoreRef restricted_other;
    StoreRef exclusive_root;
    StoreRef exclusive_people;
    std::vector<StoreRef> additional;
    DWORD url_timeout = 0;  // milliseconds, 0: the default
    SystemStores system;
};

// The engine of a handle (the default engines for HCCE_CURRENT_USER and HCCE_LOCAL_MACHINE);
// fails with ERROR_INVALID_HANDLE for anything else.
std::shared_ptr<const Engine> engine_of(HCERTCHAINENGINE h);

// A chain's elements (or their pointers), sized once: those of a usual path in place, a longer
// path's on the heap. Zeroed as a vector's would be; they never move once sized.
template <class T, size_t InPlace>
class ElementArray {
public:
    ElementArray() = default;
    ElementArray(const ElementArray&) = delete;
    ElementArray& operator=(const ElementArray&) = delete;

    void resize(size_t n) {
        if (n > InPlace) {
            m_more.reset(new T[n]());
        }
        m_size = n;
    }
    size_t size() const { return m_size; }
    T* data() { return m_size > InPlace ? m_more.get() : m_inPlace; }
    const T* data() const { return m_size > InPlace ? m_more.get() : m_inPlace; }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }
    T* begin() { return data(); }
    T* end() { return data() + m_size; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + m_size; }

private:
    T m_inPlace[InPlace] = {};
    std::unique_ptr<T[]> m_more;
    size_t m_size = 0;
};

// The certificates of a usual path: end, intermediates, root.
constexpr size_t kUsualDepth = 4;
using ChainElements = ElementArray<CERT_CHAIN_ELEMENT, kUsualDepth>;

// Owner of everything a chain context points to; handed out as &ctx.
struct ChainObject {
    struct Usage {
        CERT_ENHKEY_USAGE usage{};
        std::vector<std::string> oids;
        std::vector<LPSTR> ptrs;
    };
    struct Revocation {
        CERT_REVOCATION_INFO info{};
        CERT_REVOCATION_CRL_INFO crl{};
    };

    CERT_CHAIN_CONTEXT ctx{};
    CERT_SIMPLE_CHAIN simple{};
    PCERT_SIMPLE_CHAIN simple_ptr = nullptr;
    ChainElements elements;
    ElementArray<PCERT_CHAIN_ELEMENT, kUsualDepth> element_ptrs;
    std::vector<std::unique_ptr<Usage>> usages;
    std::vector<std::unique_ptr<Revocation>> revocations;
    std::atomic<int> refs{1};

    ChainObject() = default;
    ChainObject(const ChainObject&) = delete;
    ChainObject& operator=(const ChainObject&) = delete;
    ~ChainObject();
};

// Registers a finished chain object and returns the context the caller gets.
PCCERT_CHAIN_CONTEXT publish_chain(std::unique_ptr<ChainObject> chain);

// Builds the chain (builder.cpp).
struct BuildRequest {
    const Engine* engine = nullptr;
    PCCERT_CONTEXT cert = nullptr;
    uint64_t time = 0;  // FILETIME as a number
    HCERTSTORE extra = nullptr;
    const CERT_USAGE_MATCH* usage = nullptr;     // null: no usage asked for
    const CERT_USAGE_MATCH* issuance = nullptr;  // null: no issuance policy asked for
    DWORD flags = 0;
    DWORD url_timeout = 0;
};
std::unique_ptr<ChainObject> build_chain(const BuildRequest& request);

// DSA keys that leave their parameters out (absent or NULL) take those of their issuer (RFC 3279
// 2.3.2): the parameters of a DSA certificate of c's issuer name in the sources whose key, with
// them, verifies c (inherited in turn). Empty when there is none. Used for CRL signatures too.
bool dsa_without_parameters(PCCERT_CONTEXT c);
std::vector<BYTE> inherited_dsa_parameters(PCCERT_CONTEXT c, HCERTSTORE sources, int depth = 0);

// The revocation check of one certificate (revocation_check.cpp).
struct RevocationVerdict {
    DWORD result = 0;                  // 0 or the error of the check
    DWORD trust_errors = 0;            // CERT_TRUST_* bits the result stands for
    PCCRL_CONTEXT base_crl = nullptr;  // references owned by the verdict's receiver
    PCCRL_CONTEXT delta_crl = nullptr;
    PCRL_ENTRY crl_entry = nullptr;
    BOOL delta_entry = FALSE;
};
struct RevocationRequest {
    PCCERT_CONTEXT cert = nullptr;
    PCCERT_CONTEXT issuer = nullptr;
    uint64_t time = 0;
    HCERTSTORE stores = nullptr;  // where CRLs and issuers may be found
    DWORD url_timeout = 0;        // the whole check's span
    bool cache_only = false;
};
RevocationVerdict check_revocation(const RevocationRequest& request);
// The trust bits a revocation result stands for.
DWORD revocation_trust_errors(DWORD result);

// Extensions (extensions.cpp).
const CERT_EXTENSION* find_extension(PCCERT_CONTEXT c, const char* oid);
// Decodes an extension value with CryptDecodeObjectEx into aligned storage; false when malformed.
bool decode_extension(const CERT_EXTENSION& ext, LPCSTR type, std::vector<uint64_t>& storage);
// The basic constraints of c (all zero when absent); false when the extension is malformed.
bool read_basic_constraints(PCCERT_CONTEXT c, bool& present, CERT_BASIC_CONSTRAINTS2_INFO& out);
// Whether subject and issuer of c are the same name under RFC 5280 7.1 (a self-issued
// certificate).
bool is_self_issued(PCCERT_CONTEXT c);

// The policy extensions of one certificate (certificatePolicies, policyMappings,
// policyConstraints, inhibitAnyPolicy), as the valid-policy tree takes them (policy_tree.cpp).
struct CertPolicies {
    bool present = false;
    bool has_any = false;
    std::vector<std::string> policies;  // without anyPolicy, in the order given
    std::vector<std::pair<std::string, std::string>> mappings;  // issuer domain, subject domain
    bool require_explicit = false;
    size_t require_explicit_skip = 0;
    bool inhibit_mapping = false;
    size_t inhibit_mapping_skip = 0;
    bool inhibit_any = false;
    size_t inhibit_any_skip = 0;
    DWORD errors = 0;
};
CertPolicies read_policies(PCCERT_CONTEXT c);

// What the builder and the path checks read from a certificate's own names and extensions: a
// fact of its bytes alone, so read once and shared by every build that meets the certificate.
struct CertFacts {
    bool self_issued = false;
    bool unsupported_critical = false;  // an unknown extension marked critical, or one without id
    bool key_id_ok = true;              // false: a malformed authority key identifier
    std::vector<BYTE> authority_key_id;
    // The key identifier property as computed from the bytes (the subject key identifier, else a
    // hash of the key); empty when it could not be computed.
    std::vector<BYTE> key_id;
    bool basic_constraints_ok = true;
    bool has_basic_constraints = false;
    CERT_BASIC_CONSTRAINTS2_INFO constraints{};
    bool has_key_usage = false;
    bool key_usage_ok = true;
    bool may_sign_certificates = false;  // keyCertSign asserted
    bool has_usage = false;              // extended key usage present
    bool usage_ok = true;
    std::vector<std::string> usage;
    DWORD usage_count = 0;  // identifiers as decoded (usage leaves out any without text)
    CertPolicies policies;
};
// The facts of c, from a bounded cache keyed by its thumbprint and checked against its bytes.
std::shared_ptr<const CertFacts> facts_of(PCCERT_CONTEXT c);
// The same, for a certificate whose thumbprint the caller has already read.
std::shared_ptr<const CertFacts> facts_of(PCCERT_CONTEXT c, const std::array<BYTE, 20>& thumb);
// The same for a context of the platform's, by its parse (whose thumbprint is of its bytes).
std::shared_ptr<const CertFacts> facts_of(const trv::capi::CertObject& o);
// The dotted text of an OpenSSL object identifier; empty when it has none.
std::string oid_text(const asn1_object_st* oid);
// Whether a CA with these constraints may issue a path with `below` intermediates under it.
inline bool may_issue(const CERT_BASIC_CONSTRAINTS2_INFO& bc, size_t below) {
    return bc.fCA && (!bc.fPathLenConstraint || below <= bc.dwPathLenConstraint);
}

// The error bits of element index of a path (0: the end, the last: its anchor) that its own
// extensions earn: unsupported critical or malformed extensions, an issuer that is no CA or whose
// path length is exceeded, an issuer's key usage without keyCertSign (builder.cpp).
DWORD extension_errors(const std::vector<std::shared_ptr<const CertFacts>>& path, size_t index);

// Name constraints (name_constraints.cpp): judges each element (0: the end) against the
// constraints of the CAs above it and adds the CERT_TRUST_* name-constraint bits.
void judge_name_constraints(ChainElements& elements);
// Certificate policies (policy_tree.cpp): the path's valid-policy tree, each element's issuance
// usage and, when one is asked for, whether the issuance policy is met; facts are those of each
// element, in order.
void judge_policies(ChainObject& chain, const CERT_USAGE_MATCH* issuance,
                    const std::vector<std::shared_ptr<const CertFacts>>& facts);

// The chain object behind a caller's pointer; fails with E_INVALIDARG for anything else.
void check_live_chain(PCCERT_CHAIN_CONTEXT p);

// Policies (policy.cpp).
BOOL verify_base_policy(PCCERT_CHAIN_CONTEXT chain, const CERT_CHAIN_POLICY_PARA* para,
                        CERT_CHAIN_POLICY_STATUS* status);
BOOL verify_basic_constraints_policy(PCCERT_CHAIN_CONTEXT chain, const CERT_CHAIN_POLICY_PARA* para,
                                     CERT_CHAIN_POLICY_STATUS* status);

inline uint64_t filetime_value(const FILETIME& t) {
    return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace trv::chain

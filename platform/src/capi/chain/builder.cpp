// The path builder: walks from the end certificate to an anchor over the stores of the engine and
// of the call, trying candidate issuers depth-first (anchors, then time-valid, then key-matched
// ones first) and keeping the best path seen; then judges each element of that path.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>

#include "asn1data/pkix.h"
#include "base/guarded.h"
#include "base/openssl_init.h"
#include "base/thread_memo.h"
#include "capi/cert/store_impl.h"
#include "capi/chain/chain_impl.h"
#include "capi/name/dn_compare.h"
#include "net/http.h"
#include "support/home.h"
#include "support/work.h"
#include "util/retrieval_span.h"

namespace trv::chain {

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Longer than any real hierarchy; a walk that goes on is stopped and reported partial.
const size_t kMaxDepth = 16;
// Candidate issuers whose signature the search may check for one chain: a store full of
// certificates with the same names must not make the walk explode.
const int kMaxEdges = 64;
// Issuers considered for one certificate, of all those with its issuer's name; key identifiers
// rank them before any signature is checked.
const size_t kMaxCandidates = 64;
const char kAnyUsage[] = "2.5.29.37.0";
// The stores a build's sources usually come to: the call's, the end certificate's, the engine's
// and the system stores of two locations.
const size_t kUsualSources = 12;

using Thumbprint = SignatureCache::Thumb;

// The SHA-1 of c's bytes as its element keeps it, not the property (which may be set by hand):
// the caches it keys compare the bytes anyway, and a true hash finds more.
Thumbprint thumbprint(const trv::capi::CertObject& c) {
    const BYTE* h = c.data->sha1();
    Thumbprint t{};
    std::copy(h, h + t.size(), t.begin());
    return t;
}

bool store_has(HCERTSTORE store, PCCERT_CONTEXT c) {
    // Asked for every root store at every node: no context is made for the answer.
    return trv::capi::store_holds_cert(store, c);
}

bool verify_signature(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer) {
    return CryptVerifyCertificateSignatureEx(
               0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
               const_cast<CERT_CONTEXT*>(subject), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
               const_cast<CERT_CONTEXT*>(issuer), 0, nullptr) != FALSE;
}

bool verify_with_key(PCCERT_CONTEXT subject, const CERT_PUBLIC_KEY_INFO& key) {
    return CryptVerifyCertificateSignatureEx(
               0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
               const_cast<CERT_CONTEXT*>(subject), CRYPT_VERIFY_CERT_SIGN_ISSUER_PUBKEY,
               const_cast<CERT_PUBLIC_KEY_INFO*>(&key), 0, nullptr) != FALSE;
}

const char kDsaKey[] = "1.2.840.10040.4.1";

}  // namespace

// A DSA key whose parameters are left out (absent or NULL): they are its issuer's (RFC 3279
// 2.3.2).
bool dsa_without_parameters(PCCERT_CONTEXT c) {
    const CRYPT_ALGORITHM_IDENTIFIER& alg = c->pCertInfo->SubjectPublicKeyInfo.Algorithm;
    const CRYPT_OBJID_BLOB& p = alg.Parameters;
    return alg.pszObjId != nullptr && strcmp(alg.pszObjId, kDsaKey) == 0 &&
           (p.cbData == 0 || (p.cbData == 2 && p.pbData[0] == 0x05 && p.pbData[1] == 0x00));
}

// The DSA parameters a key without its own inherits: those of a DSA issuer of its name whose key
// (with its parameters, inherited in turn) verifies it. Empty when there is none.
std::vector<BYTE> inherited_dsa_parameters(PCCERT_CONTEXT c, HCERTSTORE sources, int depth) {
    const int kMaxInheritance = 4;
    if (depth >= kMaxInheritance || sources == nullptr) {
        return {};
    }
    PCCERT_CONTEXT cand = nullptr;
    while ((cand = CertFindCertificateInStore(sources, kEncoding, 0, CERT_FIND_SUBJECT_NAME,
                                              &c->pCertInfo->Issuer, cand)) != nullptr) {
        const CERT_PUBLIC_KEY_INFO& spki = cand->pCertInfo->SubjectPublicKeyInfo;
        if (spki.Algorithm.pszObjId == nullptr || strcmp(spki.Algorithm.pszObjId, kDsaKey) != 0 ||
            cand == c) {
            continue;
        }
        std::vector<BYTE> params;
        if (dsa_without_parameters(cand)) {
            params = inherited_dsa_parameters(cand, sources, depth + 1);
        } else {
            params.assign(spki.Algorithm.Parameters.pbData,
                          spki.Algorithm.Parameters.pbData + spki.Algorithm.Parameters.cbData);
        }
        if (params.empty()) {
            continue;
        }
        CERT_PUBLIC_KEY_INFO key = spki;
        key.Algorithm.Parameters.cbData = static_cast<DWORD>(params.size());
        key.Algorithm.Parameters.pbData = params.data();
        if (verify_with_key(c, key)) {
            CertFreeCertificateContext(cand);
            return params;
        }
    }
    return {};
}

namespace {

// Whether the issuer's key signed the subject, a DSA key without parameters with those it
// inherits from the sources.
bool verify_inheriting(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer, HCERTSTORE sources) {
    if (!dsa_without_parameters(issuer)) {
        return verify_signature(subject, issuer);
    }
    std::vector<BYTE> params = inherited_dsa_parameters(issuer, sources, 0);
    if (params.empty()) {
        return false;
    }
    CERT_PUBLIC_KEY_INFO key = issuer->pCertInfo->SubjectPublicKeyInfo;
    key.Algorithm.Parameters.cbData = static_cast<DWORD>(params.size());
    key.Algorithm.Parameters.pbData = params.data();
    return verify_with_key(subject, key);
}

// Whether issuer's key (one with its parameters) signed subject, from the process's cache when it
// was asked before. A verdict that rests on inherited parameters depends on the sources, and is
// never asked for here. Only the key's own answer is kept: a check that failed for want of memory,
// in the provider, or on a key it could not read answers "no" for this build alone.
bool signed_by(const trv::capi::CertObject& subject, const Thumbprint& subject_id,
               const trv::capi::CertObject& issuer, const Thumbprint& issuer_id) {
    bool verdict = false;
    if (!signature_cache().find(subject.data, subject_id, issuer.data, issuer_id, verdict)) {
        trv::work::Count(trv::work::Event::kChainSignatureChecks);
        verdict = verify_signature(&subject.ctx, &issuer.ctx);
        if (verdict || CSP_GetLastError() == static_cast<DWORD>(NTE_BAD_SIGNATURE)) {
            signature_cache().store(subject.data, subject_id, issuer.data, issuer_id, verdict);
        }
    }
    return verdict;
}

bool same_encoding(PCCERT_CONTEXT a, const trv::capi::ElementData& b) {
    return a->cbCertEncoded == b.encoded.size() &&
           (a->pbCertEncoded == b.encoded.data() ||
            memcmp(a->pbCertEncoded, b.encoded.data(), a->cbCertEncoded) == 0);
}

// The memory and system stores a store comes to (itself, or a collection's members within
// members), each once, in the order a find through the store walks them.
void flatten(const trv::capi::StorePtr& s, std::vector<trv::capi::StorePtr>& out, int depth) {
    if (depth > 16) {
        return;
    }
    if (s->kind != trv::capi::StoreImpl::kCollection) {
        if (std::none_of(out.begin(), out.end(),
                         [&](const trv::capi::StorePtr& o) { return o == s; })) {
            out.push_back(s);
            trv::work::Count(trv::work::Event::kChainSourceStoresListed);
        }
        return;
    }
    std::lock_guard<std::mutex> lock(s->mutex);
    for (const trv::capi::Member& m : s->members) {
        flatten(m.store, out, depth + 1);
    }
}

bool time_valid(PCCERT_CONTEXT c, uint64_t time) {
    return filetime_value(c->pCertInfo->NotBefore) <= time &&
           time <= filetime_value(c->pCertInfo->NotAfter);
}

// Whether c's key identifier property is want. A value the context's element holds (set by hand,
// or computed before) stands; else the one computed from the bytes, read with the certificate's
// facts, is kept there as an ask of the property would keep it.
bool key_id_is(trv::capi::CertObject* o, const CertFacts& facts, const std::vector<BYTE>& want) {
    PCCERT_CONTEXT c = &o->ctx;
    if (!facts.key_id.empty()) {
        if (o->props) {
            std::lock_guard<std::mutex> lock(o->props->mutex);
            const auto& id =
                o->props->values.emplace(CERT_KEY_IDENTIFIER_PROP_ID, facts.key_id).first->second;
            return id.size() == want.size() && std::equal(id.begin(), id.end(), want.begin());
        }
    }
    trv::work::Count(trv::work::Event::kChainKeyIdsComputed);
    BYTE id[64];
    DWORD n = sizeof(id);
    return CertGetCertificateContextProperty(c, CERT_KEY_IDENTIFIER_PROP_ID, id, &n) &&
           n == want.size() && memcmp(id, want.data(), n) == 0;
}

// One certificate on a path and what is known of its link to the next one.
struct Node {
    CertRef cert;
    const trv::capi::CertObject* object = nullptr;  // cert's, alive while cert is
    Thumbprint id;
    std::shared_ptr<const CertFacts> facts;
    bool anchor = false;
    DWORD anchor_info = 0;
    bool self_issued = false;
    bool self_signature_ok = false;
    bool time_ok = false;
    DWORD issuer_match = 0;  // CERT_TRUST_HAS_*_MATCH_ISSUER of the link to the next node
    bool issuer_signature_ok = false;
};

enum class End { kAnchor, kSelfSigned, kPartial, kCyclic, kTooLong };

// The lists a build works in. A thread keeps one set between its builds, emptied but with its
// room, so that a build does not allocate each list again; a build within a build (a revocation
// check's) takes a set of its own.
struct BuildLists {
    std::vector<HCERTSTORE> source_handles;
    std::vector<trv::capi::StorePtr> leaves;
    std::vector<trv::capi::Entry> hits;
    std::vector<std::shared_ptr<const SystemStores::Stores>> roots;
    std::vector<std::shared_ptr<const SystemStores::Stores>> sets;
    std::vector<Node> path;
    std::vector<Node> best;
    std::vector<std::shared_ptr<const CertFacts>> facts;  // of the best path, for its judges
    // The issuer candidates of the node at each depth of the path the walk is at.
    std::vector<std::vector<Node>> candidates = std::vector<std::vector<Node>>(kMaxDepth);
    bool busy = false;

    // Lets go of every store and certificate the lists hold; a list grown past a usual build's
    // needs gives its room back.
    void clear() {
        const size_t kKeptRoom = 64;
        auto empty = [&](auto& list) {
            list.clear();
            if (list.capacity() > kKeptRoom) {
                std::remove_reference_t<decltype(list)>().swap(list);
            }
        };
        for (std::vector<Node>& list : candidates) {
            empty(list);
        }
        empty(facts);
        empty(best);
        empty(path);
        empty(sets);
        empty(roots);
        empty(hits);
        empty(leaves);
        empty(source_handles);
    }
};

// The thread's lists while they are free, else lists of the build's own; emptied at the end.
class BuildListsLease {
public:
    BuildListsLease() {
        BuildLists* kept = trv::ThreadMemo<BuildLists>::get();
        if (kept == nullptr || kept->busy) {
            m_own = std::make_unique<BuildLists>();
            kept = m_own.get();
        }
        m_lists = kept;
        m_lists->busy = true;
    }
    ~BuildListsLease() {
        m_lists->clear();
        m_lists->busy = false;
    }
    BuildListsLease(const BuildListsLease&) = delete;
    BuildListsLease& operator=(const BuildListsLease&) = delete;
    BuildLists& operator*() const { return *m_lists; }

private:
    std::unique_ptr<BuildLists> m_own;
    BuildLists* m_lists = nullptr;
};

class Builder {
public:
    explicit Builder(const BuildRequest& request)
        : m_request(request),
          m_engine(*request.engine),
          m_source_handles((*m_lists).source_handles),
          m_leaves((*m_lists).leaves),
          m_hits((*m_lists).hits),
          m_roots((*m_lists).roots),
          m_sets((*m_lists).sets),
          m_best((*m_lists).best) {
        trv::capi::CertObject* end = trv::capi::duplicate_cert(request.cert);  // throws if dead
        m_end = CertRef(&end->ctx);
        m_end_object = end;
        open_sources();
    }

    std::unique_ptr<ChainObject> run() {
        std::vector<Node>& path = (*m_lists).path;
        path.reserve(kUsualDepth);
        path.push_back(make_node(m_end, *m_end_object));
        if (m_engine.exclusive_people &&
            store_has(m_engine.exclusive_people.get(), m_request.cert)) {
            path[0].anchor = true;
            path[0].anchor_info = CERT_TRUST_IS_PEER_TRUSTED;
        }
        extend(path);
        return judge();
    }

private:
    void add_source(HCERTSTORE store) {
        if (store != nullptr) {
            trv::capi::with_store(store, [&](const trv::capi::StorePtr& s) {
                m_source_handles.push_back(store);
                flatten(s, m_leaves, 0);
            });
        }
    }

    // The sources as one collection, for the checks that take a store: made on the first ask.
    HCERTSTORE sources() {
        if (!m_sources) {
            m_sources = StoreRef(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
            if (!m_sources) {
                fail(E_OUTOFMEMORY);
            }
            for (HCERTSTORE h : m_source_handles) {
                if (!CertAddStoreToCollection(m_sources.get(), h, 0, 0)) {
                    fail(hresult_of_last_error());
                }
            }
        }
        return m_sources.get();
    }

    // Calls take(entry, store) with each certificate of the sources that match accepts, store by
    // store in the order a collection of them walks, until take answers true. Each store's list
    // is read under its shared lock, and take runs after it is let go.
    template <class Match, class Take>
    void scan_sources(Match&& match, Take&& take) {
        for (const trv::capi::StorePtr& s : m_leaves) {
            m_hits.clear();
            {
                trv::capi::StoreContent& content = *s->content;
                std::shared_lock<std::shared_mutex> lock(content.mutex);
                for (const trv::capi::Entry& e : trv::capi::entries(content, false)) {
                    if (match(e)) {
                        m_hits.push_back(e);
                    }
                }
            }
            for (trv::capi::Entry& e : m_hits) {
                if (take(std::move(e), s.get())) {
                    m_hits.clear();
                    return;
                }
            }
        }
        m_hits.clear();
    }

    void open_sources() {
        // Room for what a build usually comes to (the call's stores, the engine's, the two
        // locations' root and other sets), so that listing them does not grow each vector by steps.
        m_source_handles.reserve(kUsualSources);
        m_leaves.reserve(kUsualSources);
        m_roots.reserve(2);
        m_sets.reserve(4);
        // The current user's stores first, unless the build is the local machine's alone.
        const DWORD kLocations[] = {CERT_SYSTEM_STORE_CURRENT_USER,
                                    CERT_SYSTEM_STORE_LOCAL_MACHINE};
        const bool machineOnly =
            m_engine.local_machine || (m_request.flags & CERT_CHAIN_USE_LOCAL_MACHINE_STORE) != 0;
        const DWORD* const firstLocation = machineOnly ? kLocations + 1 : kLocations;
        add_source(m_request.extra);
        // The store the end certificate came from (a signed message's, say) holds its issuers
        // more often than any other.
        add_source(m_end.get()->hCertStore);
        for (const StoreRef& s : m_engine.additional) {
            add_source(s.get());
        }
        // Only the system stores the engine does not replace are opened.
        std::string home;
        if (!m_engine.exclusive_root || !m_engine.restricted_other) {
            home = trv::platform_home();
        }
        if (m_engine.exclusive_root) {
            add_source(m_engine.exclusive_root.get());
        } else {
            for (const DWORD* l = firstLocation; l != std::end(kLocations); ++l) {
                const DWORD location = *l;
                m_roots.push_back(m_engine.system.roots(location, home));
                m_sets.push_back(m_roots.back());
                for (const StoreRef& s : *m_roots.back()) {
                    add_source(s.get());
                }
            }
        }
        if (m_engine.restricted_other) {
            add_source(m_engine.restricted_other.get());
        } else {
            for (const DWORD* l = firstLocation; l != std::end(kLocations); ++l) {
                const DWORD location = *l;
                m_sets.push_back(m_engine.system.others(location, home));
                for (const StoreRef& s : *m_sets.back()) {
                    add_source(s.get());
                }
            }
        }
    }

    bool is_anchor(PCCERT_CONTEXT c, DWORD& info) const {
        auto holds = [&](HCERTSTORE s) {
            trv::work::Count(trv::work::Event::kChainAnchorLookups);
            return store_has(s, c);
        };
        if (m_engine.exclusive_root) {
            info = CERT_TRUST_IS_FROM_EXCLUSIVE_TRUST_STORE;
            return holds(m_engine.exclusive_root.get());
        }
        info = 0;
        // The restricted root store first: it is small, and most certificates of a path are in
        // no root store at all.
        if (m_engine.restricted_root && !holds(m_engine.restricted_root.get())) {
            return false;
        }
        return std::any_of(m_roots.begin(), m_roots.end(), [&](const auto& roots) {
            return std::any_of(roots->begin(), roots->end(),
                               [&](const StoreRef& r) { return holds(r.get()); });
        });
    }

    // A node of cert, whose object is o.
    Node make_node(CertRef cert, const trv::capi::CertObject& o) const {
        trv::work::Count(trv::work::Event::kChainNodesMade);
        Node n;
        n.id = thumbprint(o);
        n.anchor = is_anchor(cert.get(), n.anchor_info);
        n.facts = facts_of(o);
        n.self_issued = n.facts->self_issued;
        n.time_ok = time_valid(cert.get(), m_request.time);
        n.cert = std::move(cert);
        n.object = &o;
        return n;
    }

    // Adds c to the candidates unless it is one already or on the path (a cycle); true once no
    // more may be added.
    bool add_candidate(trv::capi::Entry e, trv::capi::StoreImpl* store,
                       const std::vector<Node>& path, const std::vector<BYTE>& key_id,
                       std::vector<Node>& found, bool& cycle) const {
        // The same certificate comes back from each store that holds a copy: known by its bytes
        // before a context is made for it or anything is read of it.
        auto same = [&](const Node& o) { return same_encoding(o.cert.get(), *e.data); };
        if (std::any_of(found.begin(), found.end(), same)) {
            return false;
        }
        if (std::any_of(path.begin(), path.end(), same)) {
            cycle = true;
            return false;
        }
        // The context a find of the store would hand out for this element.
        trv::capi::CertObject* o =
            trv::capi::new_cert_object(std::move(e.data), std::move(e.props), store, e.seq);
        Node n = make_node(CertRef(&o->ctx), *o);
        n.issuer_match = !key_id.empty() && key_id_is(o, *n.facts, key_id)
                             ? CERT_TRUST_HAS_KEY_MATCH_ISSUER
                             : CERT_TRUST_HAS_NAME_MATCH_ISSUER;
        found.push_back(std::move(n));
        return found.size() >= kMaxCandidates;
    }

    // Issuers whose subject is the subject's issuer name spelt otherwise (another string type,
    // case or white space: the same name under RFC 5280 7.1). Looked for only when no encoding
    // matches, as it means reading every certificate of the sources.
    void same_name_otherwise_encoded(const std::vector<Node>& path, const std::vector<BYTE>& key_id,
                                     std::vector<Node>& found, bool& cycle) {
        trv::capi::Dn wanted;
        if (!trv::capi::comparable_dn(path.back().cert.get()->pCertInfo->Issuer, wanted)) {
            return;
        }
        scan_sources(
            [&](const trv::capi::Entry& e) {
                trv::capi::Dn subject;
                return trv::capi::comparable_dn(
                           static_cast<const CERT_INFO*>(e.data->info)->Subject, subject) &&
                       subject == wanted;
            },
            [&](trv::capi::Entry e, trv::capi::StoreImpl* store) {
                return add_candidate(std::move(e), store, path, key_id, found, cycle);
            });
    }

    // Issuer candidates of the last node by name, best first, into found (emptied first); those
    // already on the path are left out (cycle tells whether there were any).
    void candidates(const std::vector<Node>& path, bool& cycle, std::vector<Node>& found) {
        const Node& subject = path.back();
        const std::vector<BYTE>& key_id = subject.facts->authority_key_id;
        found.clear();
        const CERT_NAME_BLOB& issuer = subject.cert.get()->pCertInfo->Issuer;
        // A store of many certificates is passed over by the keys of their subjects, each kept
        // beside the parse: its certificates' names are read only where the key is the same.
        const uint64_t issuerKey = trv::capi::name_key(issuer);
        scan_sources(
            [&](const trv::capi::Entry& e) {
                return (e.data->nameKey == 0 || e.data->nameKey == issuerKey) &&
                       trv::capi::same_name(static_cast<const CERT_INFO*>(e.data->info)->Subject,
                                            issuer);
            },
            [&](trv::capi::Entry e, trv::capi::StoreImpl* store) {
                return add_candidate(std::move(e), store, path, key_id, found, cycle);
            });
        if (found.empty() && !cycle) {
            same_name_otherwise_encoded(path, key_id, found, cycle);
        }
        if (found.size() < 2) {
            return;  // nothing to rank (and no buffer for the sort)
        }
        std::stable_sort(found.begin(), found.end(), [](const Node& a, const Node& b) {
            auto rank = [](const Node& n) {
                return (n.anchor ? 4 : 0) + (n.time_ok ? 2 : 0) +
                       (n.issuer_match == CERT_TRUST_HAS_KEY_MATCH_ISSUER ? 1 : 0);
            };
            return rank(a) > rank(b);
        });
    }

    void extend(std::vector<Node>& path) {
        Node& current = path.back();
        if (current.self_issued) {
            // Checked only where a path ends, so that it counts against the same budget.
            ++m_edges;
            current.self_signature_ok = signed_by(current, current);
        }
        if (current.anchor) {
            consider(path, End::kAnchor);
            return;
        }
        if (current.self_issued && current.self_signature_ok) {
            consider(path, End::kSelfSigned);
            return;
        }
        if (path.size() >= kMaxDepth) {
            consider(path, End::kTooLong);
            return;
        }
        // A self-issued certificate its own key did not sign is a CA's new key or name certified
        // by its old one: its issuer is looked for like any other's.
        bool cycle = false;
        std::vector<Node>& next = (*m_lists).candidates[path.size() - 1];
        candidates(path, cycle, next);
        if (next.empty()) {
            consider(path, current.self_issued ? End::kSelfSigned
                           : cycle             ? End::kCyclic
                                               : End::kPartial);
            return;
        }
        for (Node& n : next) {
            if (m_done || m_edges >= kMaxEdges) {
                break;
            }
            ++m_edges;
            path.back().issuer_match = n.issuer_match;
            path.back().issuer_signature_ok = signed_by(path.back(), n);
            path.push_back(std::move(n));
            extend(path);
            path.pop_back();
        }
        if (!m_done && m_best.empty()) {
            consider(path, End::kPartial);
        }
    }

    // Paths compare by: ends at an anchor, every signature valid, every time valid, length.
    static int score(const std::vector<Node>& path, End end) {
        bool signatures = true;
        bool times = true;
        for (size_t i = 0; i < path.size(); ++i) {
            signatures = signatures &&
                         (i + 1 == path.size() ? !path[i].self_issued || path[i].self_signature_ok
                                               : path[i].issuer_signature_ok);
            times = times && path[i].time_ok;
        }
        return (end == End::kAnchor ? 1 << 12 : 0) + (signatures ? 1 << 11 : 0) +
               (times ? 1 << 10 : 0) + (end == End::kSelfSigned ? 1 << 9 : 0) -
               static_cast<int>(path.size());
    }

    void consider(const std::vector<Node>& path, End end) {
        int s = score(path, end);
        if (m_best.empty() || s > m_best_score) {
            m_best_score = s;
            m_best_end = end;
            m_best.assign(path.begin(), path.end());
            const int perfect = (1 << 12) + (1 << 11) + (1 << 10);
            m_done = s >= perfect - static_cast<int>(kMaxDepth);
        }
    }

    std::unique_ptr<ChainObject> judge();
    void judge_revocation(ChainObject& chain);

    // Whether issuer's key signed subject; a DSA key without parameters takes them from the
    // sources.
    bool signed_by(const Node& subject, const Node& issuer) {
        if (dsa_without_parameters(issuer.cert.get())) {
            return verify_inheriting(subject.cert.get(), issuer.cert.get(), sources());
        }
        return trv::chain::signed_by(*subject.object, subject.id, *issuer.object, issuer.id);
    }

    const BuildRequest& m_request;
    const Engine& m_engine;
    // Emptied last, after every member that refers to its lists.
    BuildListsLease m_lists;
    CertRef m_end;
    trv::capi::CertObject* m_end_object = nullptr;  // m_end's, alive while m_end is
    // The stores of the sources as handed over, the memory and system stores they come to, and a
    // collection of them once a check asks for one.
    std::vector<HCERTSTORE>& m_source_handles;
    std::vector<trv::capi::StorePtr>& m_leaves;
    StoreRef m_sources;
    std::vector<trv::capi::Entry>& m_hits;  // of the store a scan is at
    std::vector<std::shared_ptr<const SystemStores::Stores>>& m_roots;
    // Every system store set the sources hold, so that their handles stay open for the build.
    std::vector<std::shared_ptr<const SystemStores::Stores>>& m_sets;
    std::vector<Node>& m_best;
    End m_best_end = End::kPartial;
    int m_best_score = 0;
    int m_edges = 0;
    bool m_done = false;
};

}  // namespace

DWORD extension_errors(const std::vector<std::shared_ptr<const CertFacts>>& path, size_t index) {
    const CertFacts& f = *path[index];
    DWORD errors = 0;
    if (f.unsupported_critical) {
        errors |= CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    }
    if (!f.key_id_ok) {
        errors |= CERT_TRUST_INVALID_EXTENSION;
    }
    // Basic constraints: every issuer must be a CA, and no more non-self-issued intermediates may
    // stand below it than its path length allows. Only the last element may lack the extension
    // (a version 1 root).
    if (!f.basic_constraints_ok) {
        errors |= CERT_TRUST_INVALID_EXTENSION;
    } else if (index > 0 && (f.has_basic_constraints || index + 1 < path.size())) {
        size_t below = 0;
        for (size_t j = 1; j < index; ++j) {
            below += path[j]->self_issued ? 0 : 1;
        }
        if (!may_issue(f.constraints, below)) {
            errors |= CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
        }
    }
    // Key usage: an issuer's key must be allowed to sign certificates.
    if (f.has_key_usage) {
        if (!f.key_usage_ok) {
            errors |= CERT_TRUST_INVALID_EXTENSION;
        } else if (index > 0 && !f.may_sign_certificates) {
            errors |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        }
    }
    if (f.has_usage && !f.usage_ok) {
        errors |= CERT_TRUST_INVALID_EXTENSION;
    }
    return errors;
}

namespace {

// Application usage: the intersection of the usages of an element and of all its issuers; a null
// set is "any" (no restriction), kept apart from "none" (an empty intersection).
using Usage = ChainObject::Usage;

bool usage_has(const Usage* set, const char* oid) {
    return set == nullptr || std::find(set->oids.begin(), set->oids.end(), oid) != set->oids.end();
}

// current restricted to given: current itself where given drops nothing of it, else a new set
// the chain owns. Elements below an issuer that restricts nothing share its set.
Usage* restrict_usage(ChainObject& chain, Usage* current, const std::vector<std::string>& given) {
    auto in_given = [&](const std::string& o) {
        return std::find(given.begin(), given.end(), o) != given.end();
    };
    if (std::find(given.begin(), given.end(), kAnyUsage) != given.end() ||
        (current != nullptr && std::all_of(current->oids.begin(), current->oids.end(), in_given))) {
        return current;
    }
    auto u = std::make_unique<Usage>();
    if (current == nullptr) {
        u->oids = given;
    } else {
        u->oids.reserve(current->oids.size());
        std::copy_if(current->oids.begin(), current->oids.end(), std::back_inserter(u->oids),
                     in_given);
    }
    u->ptrs.reserve(u->oids.size());
    for (std::string& o : u->oids) {
        u->ptrs.push_back(&o[0]);
    }
    u->usage.cUsageIdentifier = static_cast<DWORD>(u->ptrs.size());
    u->usage.rgpszUsageIdentifier = u->ptrs.empty() ? nullptr : u->ptrs.data();
    chain.usages.push_back(std::move(u));
    return chain.usages.back().get();
}

bool usage_satisfies(const Usage* set, const CERT_USAGE_MATCH& asked) {
    const CERT_ENHKEY_USAGE& u = asked.Usage;
    auto has_it = [&](LPSTR oid) { return usage_has(set, oid); };
    return asked.dwType == USAGE_MATCH_TYPE_AND
               ? std::all_of(u.rgpszUsageIdentifier, u.rgpszUsageIdentifier + u.cUsageIdentifier,
                             has_it)
               : std::any_of(u.rgpszUsageIdentifier, u.rgpszUsageIdentifier + u.cUsageIdentifier,
                             has_it);
}

std::unique_ptr<ChainObject> Builder::judge() {
    auto chain = std::make_unique<ChainObject>();
    const size_t n = m_best.size();
    chain->elements.resize(n);
    chain->element_ptrs.resize(n);
    if (n > 1) {
        // Room for the usual sets at once: an application usage restricted by an element or
        // two, and the issuance usages (an empty one shared by the elements with no policy).
        chain->usages.reserve(n + 1);
    }
    std::vector<std::shared_ptr<const CertFacts>>& facts = (*m_lists).facts;
    facts.reserve(m_best.size());
    for (const Node& node : m_best) {
        facts.push_back(node.facts);
    }
    Usage* usage = nullptr;  // of element k in the loop below, its issuers' above it
    for (size_t k = n; k-- > 0;) {
        const Node& node = m_best[k];
        CERT_CHAIN_ELEMENT& e = chain->elements[k];
        e.cbSize = sizeof(e);
        e.pCertContext = CertDuplicateCertificateContext(node.cert.get());
        DWORD& errors = e.TrustStatus.dwErrorStatus;
        DWORD& info = e.TrustStatus.dwInfoStatus;
        if (!node.time_ok) {
            errors |= CERT_TRUST_IS_NOT_TIME_VALID;
        }
        if (k + 1 < n) {
            info |= node.issuer_match;
            if (!node.issuer_signature_ok) {
                errors |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
            }
        } else {
            if (node.self_issued) {
                if (node.self_signature_ok) {
                    info |= CERT_TRUST_IS_SELF_SIGNED;
                } else if (!node.anchor) {
                    errors |= CERT_TRUST_IS_NOT_SIGNATURE_VALID;
                }
            }
            if (m_best_end == End::kAnchor) {
                info |= node.anchor_info;
            } else if (m_best_end == End::kSelfSigned) {
                errors |= CERT_TRUST_IS_UNTRUSTED_ROOT;
            } else if (m_best_end == End::kCyclic) {
                errors |= CERT_TRUST_IS_CYCLIC;
            }
        }
        errors |= extension_errors(facts, k);
        if (node.facts->has_usage && node.facts->usage_ok) {
            usage = restrict_usage(*chain, usage, node.facts->usage);
        }
        e.pApplicationUsage = usage != nullptr ? &usage->usage : nullptr;
    }
    if (m_request.usage != nullptr && !usage_satisfies(usage, *m_request.usage)) {
        chain->elements[0].TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    }
    judge_name_constraints(chain->elements);
    judge_policies(*chain, m_request.issuance, facts);
    for (size_t k = 0; k < n; ++k) {
        chain->element_ptrs[k] = &chain->elements[k];
    }
    judge_revocation(*chain);

    CERT_TRUST_STATUS total{};
    for (const CERT_CHAIN_ELEMENT& e : chain->elements) {
        total.dwErrorStatus |= e.TrustStatus.dwErrorStatus;
        total.dwInfoStatus |= e.TrustStatus.dwInfoStatus;
    }
    if (m_best_end == End::kPartial || m_best_end == End::kCyclic || m_best_end == End::kTooLong) {
        total.dwErrorStatus |= CERT_TRUST_IS_PARTIAL_CHAIN;
    }
    chain->simple.cbSize = sizeof(chain->simple);
    chain->simple.TrustStatus = total;
    chain->simple.cElement = static_cast<DWORD>(n);
    chain->simple.rgpElement = chain->element_ptrs.data();
    chain->simple_ptr = &chain->simple;
    chain->ctx.cbSize = sizeof(chain->ctx);
    chain->ctx.TrustStatus = total;
    chain->ctx.cChain = 1;
    chain->ctx.rgpChain = &chain->simple_ptr;
    return chain;
}

void Builder::judge_revocation(ChainObject& chain) {
    const DWORD flags = m_request.flags;
    const DWORD which =
        flags & (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
    if (which == 0) {
        return;
    }
    // One span, the retrieval time-out, covers the retrievals for every element (as
    // CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT asks; it is always so); once it is spent, the
    // rest are judged by what the stores and the URL cache hold.
    const Trovane::CRetrievalSpan span(
        m_request.url_timeout != 0 ? m_request.url_timeout : trv::net::configured_timeout_ms());
    const size_t n = m_best.size();
    // A chain that cannot become valid (no trusted root, or a link whose signature fails) goes
    // to no network either, as with CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY: its certificates,
    // and so their URLs, may come from anyone, and no answer would make it valid.
    bool trusted = m_best_end == End::kAnchor;
    for (size_t k = 0; trusted && k + 1 < n; ++k) {
        trusted = m_best[k].issuer_signature_ok;
    }
    size_t count = n;
    if (which & CERT_CHAIN_REVOCATION_CHECK_END_CERT) {
        count = 1;
    } else if ((which & CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT) &&
               m_best[n - 1].self_signature_ok) {
        count = n - 1;
    }
    for (size_t k = 0; k < count && k < n; ++k) {
        chain.revocations.push_back(std::make_unique<ChainObject::Revocation>());
        ChainObject::Revocation& r = *chain.revocations.back();
        RevocationVerdict verdict;
        const Node* issuer = k + 1 < n                     ? &m_best[k + 1]
                             : m_best[k].self_signature_ok ? &m_best[k]
                                                           : nullptr;
        if (issuer == nullptr) {
            // Without the issuer no CRL or OCSP answer can be checked.
            verdict.result = static_cast<DWORD>(CRYPT_E_NO_REVOCATION_CHECK);
            verdict.trust_errors = revocation_trust_errors(verdict.result);
        } else {
            RevocationRequest request;
            request.cert = m_best[k].cert.get();
            request.issuer = issuer->cert.get();
            request.time = m_request.time;
            request.stores = sources();
            const std::optional<DWORD> left = span.left();
            request.url_timeout = left.value_or(1);
            // The network turned off in the configuration counts as the cache-only flags.
            request.cache_only = !trusted || !left ||
                                 (flags & (CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY |
                                           CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL)) != 0 ||
                                 trv::net::configured_offline();
            verdict = check_revocation(request);
        }
        // The CRL references are the chain's from here on, also when the verdict has no CRL.
        r.crl.cbSize = sizeof(r.crl);
        r.crl.pBaseCrlContext = verdict.base_crl;
        r.crl.pDeltaCrlContext = verdict.delta_crl;
        r.crl.pCrlEntry = verdict.crl_entry;
        r.crl.fDeltaCrlEntry = verdict.delta_entry;
        r.info.cbSize = sizeof(r.info);
        r.info.dwRevocationResult = verdict.result;
        r.info.pCrlInfo = verdict.base_crl != nullptr ? &r.crl : nullptr;
        chain.elements[k].TrustStatus.dwErrorStatus |= verdict.trust_errors;
        chain.elements[k].pRevocationInfo = &r.info;
    }
}

}  // namespace

std::unique_ptr<ChainObject> build_chain(const BuildRequest& request) {
    return Builder(request).run();
}

}  // namespace trv::chain

// Certificate policies of a path: the valid-policy tree of RFC 5280 6.1 (certificatePolicies,
// anyPolicy, policyMappings, policyConstraints, inhibitAnyPolicy), built from the certificate
// below the top of the chain down to the end one, with any policy acceptable to begin with and
// neither an explicit policy, nor mapping or anyPolicy inhibition asked for. The issuance policy a
// caller asks for is then looked for among the policies the authorities left valid.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capi/chain/chain_impl.h"
#include "support/work.h"
#include "util/owner.h"

namespace trv::chain {

namespace {

const char kAnyPolicy[] = "2.5.29.32.0";
const char kCertificatePolicies[] = "2.5.29.32";
const char kPolicyMappings[] = "2.5.29.33";
const char kPolicyConstraints[] = "2.5.29.36";
const char kInhibitAnyPolicy[] = "2.5.29.54";
// Nodes one tree may hold: mappings and anyPolicy can make a tree grow with the product of the
// policies of its levels, and a path of hostile certificates must not make that unbounded.
const size_t kMaxNodes = 4096;

void free_mappings(POLICY_MAPPINGS* m) {
    sk_POLICY_MAPPING_pop_free(m, POLICY_MAPPING_free);
}
using MappingsPtr = std::unique_ptr<POLICY_MAPPINGS, Trovane::free_deleter<free_mappings>>;
using ConstraintsPtr =
    std::unique_ptr<POLICY_CONSTRAINTS, Trovane::free_deleter<POLICY_CONSTRAINTS_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Trovane::free_deleter<ASN1_INTEGER_free>>;

// A skip count of policyConstraints or inhibitAnyPolicy; false when negative or unreadable.
bool skip_count(const ASN1_INTEGER* v, size_t& out) {
    if (ASN1_STRING_type(v) == V_ASN1_NEG_INTEGER) {
        return false;
    }
    uint64_t u = 0;
    // Values past any real path length all mean "never".
    out = ASN1_INTEGER_get_uint64(&u, v) ? static_cast<size_t>(std::min<uint64_t>(u, INT_MAX))
                                         : static_cast<size_t>(INT_MAX);
    return true;
}

// An extension value decoded by its OpenSSL template; false when malformed or followed by more.
template <class T, class Free>
bool decode(const CERT_EXTENSION& ext, const ASN1_ITEM* item, std::unique_ptr<T, Free>& out) {
    const unsigned char* p = ext.Value.pbData;
    out.reset(reinterpret_cast<T*>(
        ASN1_item_d2i(nullptr, &p, static_cast<long>(ext.Value.cbData), item)));
    return out && p == ext.Value.pbData + ext.Value.cbData;
}

void free_sequence(ASN1_SEQUENCE_ANY* s) {
    sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free);
}
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, Trovane::free_deleter<free_sequence>>;

SequencePtr sequence_of_any(const unsigned char* data, long n) {
    const unsigned char* p = data;
    SequencePtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, n));
    return seq && p == data + n ? std::move(seq) : nullptr;
}

// The policy identifiers of certificatePolicies. The qualifiers only have to be a SEQUENCE: they
// are notes for people, and a form of theirs no reader here knows must not cost the policy.
bool policy_ids(const CERT_EXTENSION& ext, std::vector<std::string>& out) {
    SequencePtr infos = sequence_of_any(ext.Value.pbData, static_cast<long>(ext.Value.cbData));
    if (!infos) {
        return false;
    }
    for (int i = 0; i < sk_ASN1_TYPE_num(infos.get()); ++i) {
        const ASN1_TYPE* info = sk_ASN1_TYPE_value(infos.get(), i);
        if (info->type != V_ASN1_SEQUENCE) {
            return false;
        }
        const ASN1_STRING* der = info->value.sequence;
        SequencePtr fields = sequence_of_any(ASN1_STRING_get0_data(der), ASN1_STRING_length(der));
        const int count = fields ? sk_ASN1_TYPE_num(fields.get()) : 0;
        if (count < 1 || count > 2 || sk_ASN1_TYPE_value(fields.get(), 0)->type != V_ASN1_OBJECT ||
            (count == 2 && sk_ASN1_TYPE_value(fields.get(), 1)->type != V_ASN1_SEQUENCE)) {
            return false;
        }
        std::string oid = oid_text(sk_ASN1_TYPE_value(fields.get(), 0)->value.object);
        if (oid.empty()) {
            return false;
        }
        out.push_back(std::move(oid));
    }
    return true;
}

}  // namespace

CertPolicies read_policies(PCCERT_CONTEXT c) {
    trv::work::Count(trv::work::Event::kChainPoliciesRead);
    CertPolicies out;
    if (const CERT_EXTENSION* ext = find_extension(c, kCertificatePolicies)) {
        std::vector<std::string> oids;
        if (!policy_ids(*ext, oids)) {
            out.errors |= CERT_TRUST_INVALID_EXTENSION;
        } else {
            std::set<std::string> seen;
            out.present = true;
            for (const std::string& oid : oids) {
                if (!seen.insert(oid).second) {
                    // A policy given twice is not allowed (RFC 5280 4.2.1.4).
                    out.errors |= CERT_TRUST_INVALID_EXTENSION;
                } else if (oid == kAnyPolicy) {
                    out.has_any = true;
                } else {
                    out.policies.push_back(oid);
                }
            }
        }
    }
    if (const CERT_EXTENSION* ext = find_extension(c, kPolicyMappings)) {
        MappingsPtr pm;
        if (!decode(*ext, ASN1_ITEM_rptr(POLICY_MAPPINGS), pm) ||
            sk_POLICY_MAPPING_num(pm.get()) <= 0) {
            out.errors |= CERT_TRUST_INVALID_EXTENSION;
        } else {
            for (int i = 0; i < sk_POLICY_MAPPING_num(pm.get()); ++i) {
                const POLICY_MAPPING* m = sk_POLICY_MAPPING_value(pm.get(), i);
                out.mappings.emplace_back(oid_text(m->issuerDomainPolicy),
                                          oid_text(m->subjectDomainPolicy));
            }
        }
    }
    if (const CERT_EXTENSION* ext = find_extension(c, kPolicyConstraints)) {
        ConstraintsPtr pc;
        if (!decode(*ext, ASN1_ITEM_rptr(POLICY_CONSTRAINTS), pc) ||
            (pc->requireExplicitPolicy == nullptr && pc->inhibitPolicyMapping == nullptr)) {
            out.errors |= CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
        } else {
            bool ok = true;
            if (pc->requireExplicitPolicy != nullptr) {
                out.require_explicit = true;
                ok = skip_count(pc->requireExplicitPolicy, out.require_explicit_skip);
            }
            if (pc->inhibitPolicyMapping != nullptr) {
                out.inhibit_mapping = true;
                ok = skip_count(pc->inhibitPolicyMapping, out.inhibit_mapping_skip) && ok;
            }
            if (!ok) {
                out.require_explicit = out.inhibit_mapping = false;
                out.errors |= CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
            }
        }
    }
    if (const CERT_EXTENSION* ext = find_extension(c, kInhibitAnyPolicy)) {
        IntegerPtr skip;
        if (!decode(*ext, ASN1_ITEM_rptr(ASN1_INTEGER), skip) ||
            !skip_count(skip.get(), out.inhibit_any_skip)) {
            out.errors |= CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
        } else {
            out.inhibit_any = true;
        }
    }
    return out;
}

namespace {

struct Node {
    std::string policy;
    std::vector<std::string> expected;
    int parent = -1;
    size_t depth = 0;
    bool alive = true;
};

// Starts as the single anyPolicy node at depth 0; that node is made with the first level added,
// so that a path whose certificates assert no policy builds no tree at all.
class PolicyTree {
public:
    PolicyTree() = default;

    bool null() const { return m_null; }
    bool overflowed() const { return m_overflow; }

    void clear() { m_null = true; }

    // RFC 5280 6.1.3 (d): the level of certificate `depth` from the policies it asserts.
    void add_level(size_t depth, const CertPolicies& cp, bool any_allowed) {
        start();
        const std::vector<int> parents = at(depth - 1);
        for (const std::string& p : cp.policies) {
            bool matched = false;
            for (int i : parents) {
                const std::vector<std::string>& e = m_nodes[i].expected;
                if (std::find(e.begin(), e.end(), p) != e.end()) {
                    add(i, p, {p});
                    matched = true;
                }
            }
            if (!matched) {
                for (int i : parents) {
                    if (m_nodes[i].policy == kAnyPolicy) {
                        add(i, p, {p});
                    }
                }
            }
        }
        if (cp.has_any && any_allowed) {
            for (int i : parents) {
                const std::vector<std::string> expected = m_nodes[i].expected;
                for (const std::string& e : expected) {
                    if (!has_child(i, e)) {
                        add(i, e, {e});
                    }
                }
            }
        }
        prune(depth);
    }

    // RFC 5280 6.1.4 (b): the mappings of certificate `depth` for the level below it.
    void map(size_t depth, const CertPolicies& cp, bool mapping_allowed) {
        start();
        std::vector<std::string> issuers;
        for (const auto& m : cp.mappings) {
            if (std::find(issuers.begin(), issuers.end(), m.first) == issuers.end()) {
                issuers.push_back(m.first);
            }
        }
        for (const std::string& idp : issuers) {
            std::vector<std::string> subjects;
            for (const auto& m : cp.mappings) {
                if (m.first == idp &&
                    std::find(subjects.begin(), subjects.end(), m.second) == subjects.end()) {
                    subjects.push_back(m.second);
                }
            }
            const std::vector<int> level = at(depth);
            bool found = false;
            for (int i : level) {
                if (m_nodes[i].policy == idp) {
                    found = true;
                    if (mapping_allowed) {
                        m_nodes[i].expected = subjects;
                    } else {
                        m_nodes[i].alive = false;
                    }
                }
            }
            if (!found && mapping_allowed) {
                for (int i : level) {
                    if (m_nodes[i].policy == kAnyPolicy) {
                        add(m_nodes[i].parent, idp, subjects);
                        break;
                    }
                }
            }
        }
        if (!mapping_allowed) {
            prune(depth);
        }
    }

    // The policies valid at `depth` in the domain of the top of the chain: each node's highest
    // ancestor below an anyPolicy node. False when anyPolicy is among them (any policy is).
    bool valid_at(size_t depth, std::vector<std::string>& out) const {
        out.clear();
        if (m_null) {
            return true;
        }
        if (m_nodes.empty()) {
            return depth != 0;  // the anyPolicy node alone: any policy at its depth, none below
        }
        for (int i : at(depth)) {
            int top = i;
            while (m_nodes[top].parent >= 0 && m_nodes[m_nodes[top].parent].policy != kAnyPolicy) {
                top = m_nodes[top].parent;
            }
            if (m_nodes[top].policy == kAnyPolicy) {
                return false;
            }
            if (std::find(out.begin(), out.end(), m_nodes[top].policy) == out.end()) {
                out.push_back(m_nodes[top].policy);
            }
        }
        return true;
    }

private:
    void start() {
        if (m_nodes.empty()) {
            m_nodes.push_back(Node{kAnyPolicy, {kAnyPolicy}, -1, 0, true});
        }
    }

    std::vector<int> at(size_t depth) const {
        std::vector<int> out;
        if (m_null) {
            return out;
        }
        for (size_t i = 0; i < m_nodes.size(); ++i) {
            if (m_nodes[i].alive && m_nodes[i].depth == depth) {
                out.push_back(static_cast<int>(i));
            }
        }
        return out;
    }

    bool has_child(int parent, const std::string& policy) const {
        return std::any_of(m_nodes.begin(), m_nodes.end(), [&](const Node& n) {
            return n.alive && n.parent == parent && n.policy == policy;
        });
    }

    void add(int parent, const std::string& policy, std::vector<std::string> expected) {
        if (m_nodes.size() >= kMaxNodes) {
            m_overflow = true;
            return;
        }
        m_nodes.push_back(
            Node{policy, std::move(expected), parent, m_nodes[parent].depth + 1, true});
    }

    // Removes the nodes above `depth` left without children, then declares the tree null when
    // nothing is left at `depth`.
    void prune(size_t depth) {
        for (size_t d = depth; d-- > 0;) {
            for (int i : at(d)) {
                const bool childless =
                    std::none_of(m_nodes.begin(), m_nodes.end(),
                                 [&](const Node& n) { return n.alive && n.parent == i; });
                if (childless) {
                    m_nodes[i].alive = false;
                }
            }
        }
        // Children of removed nodes go with them.
        for (Node& n : m_nodes) {
            if (n.alive && n.parent >= 0 && !m_nodes[n.parent].alive) {
                n.alive = false;
            }
        }
        m_null = m_null || at(depth).empty();
    }

    std::vector<Node> m_nodes;
    bool m_null = false;
    bool m_overflow = false;
};

void decrement(size_t& v) {
    if (v != 0) {
        --v;
    }
}

bool satisfies(bool any, const std::vector<std::string>& valid, const CERT_USAGE_MATCH& asked,
               bool tree_null) {
    auto has = [&](LPSTR oid) {
        return !tree_null && (any || strcmp(oid, kAnyPolicy) == 0 ||
                              std::find(valid.begin(), valid.end(), oid) != valid.end());
    };
    const CERT_ENHKEY_USAGE& u = asked.Usage;
    return asked.dwType == USAGE_MATCH_TYPE_AND
               ? std::all_of(u.rgpszUsageIdentifier, u.rgpszUsageIdentifier + u.cUsageIdentifier,
                             has)
               : std::any_of(u.rgpszUsageIdentifier, u.rgpszUsageIdentifier + u.cUsageIdentifier,
                             has);
}

}  // namespace

void judge_policies(ChainObject& chain, const CERT_USAGE_MATCH* issuance,
                    const std::vector<std::shared_ptr<const CertFacts>>& facts) {
    ChainElements& elements = chain.elements;
    // The top of the chain stands where RFC 5280 puts the trust anchor: its own extensions are
    // not part of the path's policy processing.
    const size_t n = elements.size() - 1;
    size_t explicit_policy = n + 1;
    size_t policy_mapping = n + 1;
    size_t inhibit_any = n + 1;
    PolicyTree tree;
    bool failed = false;
    for (size_t i = 1; i <= n && !failed; ++i) {
        CERT_CHAIN_ELEMENT& e = elements[n - i];
        const CertFacts& f = *facts[n - i];
        const CertPolicies& cp = f.policies;
        e.TrustStatus.dwErrorStatus |= cp.errors;
        const bool self = f.self_issued;
        if (cp.present && !tree.null()) {
            tree.add_level(i, cp, inhibit_any > 0 || (i < n && self));
        } else {
            tree.clear();
        }
        if (tree.overflowed() || (explicit_policy == 0 && tree.null())) {
            // A policy is required from here on and none is left valid.
            e.TrustStatus.dwErrorStatus |= CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
            failed = true;
            break;
        }
        if (i < n) {
            auto any = [](const std::pair<std::string, std::string>& m) {
                return m.first == kAnyPolicy || m.second == kAnyPolicy;
            };
            if (std::any_of(cp.mappings.begin(), cp.mappings.end(), any)) {
                // anyPolicy may not be mapped to or from (RFC 5280 6.1.4 (a)).
                e.TrustStatus.dwErrorStatus |= CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
                failed = true;
            } else if (!cp.mappings.empty() && !tree.null()) {
                tree.map(i, cp, policy_mapping > 0);
            }
            if (!self) {
                decrement(explicit_policy);
                decrement(policy_mapping);
                decrement(inhibit_any);
            }
            if (cp.require_explicit) {
                explicit_policy = std::min(explicit_policy, cp.require_explicit_skip);
            }
            if (cp.inhibit_mapping) {
                policy_mapping = std::min(policy_mapping, cp.inhibit_mapping_skip);
            }
            if (cp.inhibit_any) {
                inhibit_any = std::min(inhibit_any, cp.inhibit_any_skip);
            }
        } else {
            decrement(explicit_policy);
            if (cp.require_explicit && cp.require_explicit_skip == 0) {
                explicit_policy = 0;
            }
        }
        if (tree.overflowed() || (i == n && explicit_policy == 0 && tree.null())) {
            e.TrustStatus.dwErrorStatus |= CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
            failed = true;
        }
    }
    if (failed) {
        tree.clear();
    }
    // Each element's issuance usage: the policies valid for the path down to it (null: any).
    // Elements for which none is valid share one empty set.
    ChainObject::Usage* none = nullptr;
    for (size_t i = 1; i <= n; ++i) {
        std::vector<std::string> valid;
        if (!tree.valid_at(i, valid)) {
            continue;
        }
        if (valid.empty()) {
            if (none == nullptr) {
                chain.usages.push_back(std::make_unique<ChainObject::Usage>());
                none = chain.usages.back().get();
            }
            elements[n - i].pIssuanceUsage = &none->usage;
            continue;
        }
        auto u = std::make_unique<ChainObject::Usage>();
        u->oids = valid;
        for (std::string& o : u->oids) {
            u->ptrs.push_back(&o[0]);
        }
        u->usage.cUsageIdentifier = static_cast<DWORD>(u->ptrs.size());
        u->usage.rgpszUsageIdentifier = u->ptrs.empty() ? nullptr : u->ptrs.data();
        elements[n - i].pIssuanceUsage = &u->usage;
        chain.usages.push_back(std::move(u));
    }
    if (n > 0 && !tree.null()) {
        elements[0].TrustStatus.dwInfoStatus |= CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY;
    }
    if (issuance != nullptr && issuance->Usage.cUsageIdentifier != 0) {
        std::vector<std::string> valid;
        const bool any = !tree.valid_at(n, valid);
        if (!satisfies(any, valid, *issuance, tree.null() && n > 0)) {
            elements[0].TrustStatus.dwErrorStatus |= CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY;
        }
    }
}

}  // namespace trv::chain

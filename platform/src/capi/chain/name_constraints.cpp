// Name constraints of a path (RFC 5280 4.2.1.10, 6.1.3 (b), 6.1.4 (g)): every certificate below a
// CA that carries them, other than a self-issued intermediate, must have its subject name, the
// e-mail addresses of its subject and its alternative names inside the CA's permitted subtrees of
// each form the CA constrains, and outside its excluded ones. Each CA's constraints are judged on
// their own, which is the same as intersecting the permitted and uniting the excluded subtrees.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "capi/chain/chain_impl.h"
#include "capi/name/dn_compare.h"
#include "util/owner.h"

namespace trv::chain {

namespace {

const char kNameConstraints[] = "2.5.29.30";
const char kSubjectAltName[] = "2.5.29.17";

const DWORD kNameErrors =
    CERT_TRUST_INVALID_NAME_CONSTRAINTS | CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT |
    CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT | CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT |
    CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;

// X509_NAME is a CryptoAPI structure type id here: OpenSSL's name is spelt by its struct tag.
using NameConstraintsPtr =
    std::unique_ptr<NAME_CONSTRAINTS, Trovane::free_deleter<NAME_CONSTRAINTS_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Trovane::free_deleter<GENERAL_NAMES_free>>;
using NamePtr = std::unique_ptr<X509_name_st, Trovane::free_deleter<X509_NAME_free>>;

using trv::capi::comparable_dn;
using trv::capi::Dn;

bool lower_equal(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool ends_with_lower(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && lower_equal(s.substr(s.size() - tail.size()), tail);
}

// A host inside a domain constraint: "example.com" holds itself and every host below it,
// ".example.com" only the hosts below it, "" every host.
bool dns_within(const std::string& host, const std::string& base) {
    if (base.empty()) {
        return true;
    }
    if (base[0] == '.') {
        return host.size() > base.size() && ends_with_lower(host, base);
    }
    return lower_equal(host, base) ||
           (host.size() > base.size() && host[host.size() - base.size() - 1] == '.' &&
            ends_with_lower(host, base));
}

// A host named by a URI or mail constraint: "host" holds that host alone, ".domain" the hosts
// below the domain.
bool host_within(const std::string& host, const std::string& base) {
    if (!base.empty() && base[0] == '.') {
        return host.size() > base.size() && ends_with_lower(host, base);
    }
    return lower_equal(host, base);
}

bool email_within(const std::string& mailbox, const std::string& base) {
    const size_t at = mailbox.rfind('@');
    const size_t base_at = base.rfind('@');
    if (base_at != std::string::npos) {
        // One mailbox: its local part as written, its host without regard to case.
        return mailbox.compare(0, at, base, 0, base_at) == 0 && at == base_at &&
               lower_equal(mailbox.substr(at + 1), base.substr(base_at + 1));
    }
    return host_within(mailbox.substr(at + 1), base);
}

// The host of a URI with an authority ("scheme://[user@]host[:port]/..."); false without one.
bool uri_host(const std::string& uri, std::string& host) {
    const size_t colon = uri.find(':');
    if (colon == std::string::npos || colon == 0 || uri.compare(colon, 3, "://") != 0) {
        return false;
    }
    const size_t start = colon + 3;
    const size_t end = uri.find_first_of("/?#", start);
    std::string authority = uri.substr(start, end == std::string::npos ? end : end - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        host = close == std::string::npos ? "" : authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return !host.empty();
}

std::string ia5(const ASN1_IA5STRING* s) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
}

std::vector<unsigned char> octets(const ASN1_OCTET_STRING* s) {
    const unsigned char* p = ASN1_STRING_get0_data(s);
    return std::vector<unsigned char>(p, p + ASN1_STRING_length(s));
}

// The name forms this engine judges; any other form is one it cannot.
bool judged_form(int form) {
    return form == GEN_EMAIL || form == GEN_DNS || form == GEN_DIRNAME || form == GEN_URI ||
           form == GEN_IPADD;
}

struct Subtree {
    int form = -1;
    std::string text;               // rfc822Name, dNSName, uniformResourceIdentifier
    std::vector<unsigned char> ip;  // address then mask, 8 or 32 octets
    Dn dn;                          // directoryName
};

// The constraints one CA imposes.
struct Constraints {
    bool present = false;
    bool critical = false;
    bool invalid = false;
    std::vector<Subtree> permitted;
    std::vector<Subtree> excluded;

    bool constrains(int form) const {
        auto of = [form](const Subtree& s) { return s.form == form; };
        return std::any_of(permitted.begin(), permitted.end(), of) ||
               std::any_of(excluded.begin(), excluded.end(), of);
    }
};

// A subtree's base; false when it is not a well-formed one of its form.
bool read_subtree(const GENERAL_SUBTREE* g, Subtree& out) {
    // RFC 5280 profiles minimum to zero and maximum to absent; other distances are not defined.
    if ((g->minimum != nullptr && ASN1_INTEGER_get(g->minimum) != 0) || g->maximum != nullptr) {
        return false;
    }
    const GENERAL_NAME* base = g->base;
    out.form = base->type;
    switch (base->type) {
        case GEN_EMAIL:
        case GEN_DNS:
        case GEN_URI:
            out.text = ia5(base->d.ia5);
            return out.text.find('\0') == std::string::npos;
        case GEN_IPADD:
            out.ip = octets(base->d.iPAddress);
            return out.ip.size() == 8 || out.ip.size() == 32;
        case GEN_DIRNAME:
            out.dn = comparable_dn(base->d.directoryName);
            return true;
        default:
            return true;
    }
}

Constraints read_constraints(PCCERT_CONTEXT c) {
    Constraints out;
    const CERT_EXTENSION* ext = find_extension(c, kNameConstraints);
    if (ext == nullptr) {
        return out;
    }
    out.present = true;
    out.critical = ext->fCritical != FALSE;
    const unsigned char* p = ext->Value.pbData;
    NameConstraintsPtr nc(reinterpret_cast<NAME_CONSTRAINTS*>(ASN1_item_d2i(
        nullptr, &p, static_cast<long>(ext->Value.cbData), ASN1_ITEM_rptr(NAME_CONSTRAINTS))));
    if (!nc || p != ext->Value.pbData + ext->Value.cbData) {
        out.invalid = true;
        return out;
    }
    // An extension with neither list says nothing and is not allowed (RFC 5280 4.2.1.10).
    out.invalid = sk_GENERAL_SUBTREE_num(nc->permittedSubtrees) <= 0 &&
                  sk_GENERAL_SUBTREE_num(nc->excludedSubtrees) <= 0;
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
        Subtree s;
        out.invalid |= !read_subtree(sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i), s);
        out.permitted.push_back(std::move(s));
    }
    for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->excludedSubtrees); ++i) {
        Subtree s;
        out.invalid |= !read_subtree(sk_GENERAL_SUBTREE_value(nc->excludedSubtrees, i), s);
        out.excluded.push_back(std::move(s));
    }
    return out;
}

// One name of a certificate, in the form a subtree of its form compares.
struct Name {
    int form = -1;
    bool defined = true;  // false: its syntax gives it no place in a subtree of its form
    std::string text;     // a mailbox, a DNS name, or the host of a URI
    std::vector<unsigned char> ip;
    Dn dn;
};

Name name_of(const GENERAL_NAME* g) {
    Name n;
    n.form = g->type;
    switch (g->type) {
        case GEN_EMAIL:
            n.text = ia5(g->d.ia5);
            n.defined = n.text.find('@') != std::string::npos && n.text.back() != '@' &&
                        n.text.find('\0') == std::string::npos;
            break;
        case GEN_DNS:
            n.text = ia5(g->d.ia5);
            n.defined = n.text.find('\0') == std::string::npos;
            break;
        case GEN_URI:
            n.defined = uri_host(ia5(g->d.ia5), n.text) && n.text.find('\0') == std::string::npos;
            break;
        case GEN_IPADD:
            n.ip = octets(g->d.iPAddress);
            n.defined = n.ip.size() == 4 || n.ip.size() == 16;
            break;
        case GEN_DIRNAME:
            n.dn = comparable_dn(g->d.directoryName);
            break;
        default:
            break;
    }
    return n;
}

bool within(const Name& n, const Subtree& s) {
    switch (n.form) {
        case GEN_EMAIL:
            return email_within(n.text, s.text);
        case GEN_DNS:
            return dns_within(n.text, s.text);
        case GEN_URI:
            return host_within(n.text, s.text);
        case GEN_IPADD: {
            if (s.ip.size() != 2 * n.ip.size()) {
                return false;  // IPv4 against IPv6 or the reverse
            }
            const size_t len = n.ip.size();
            for (size_t i = 0; i < len; ++i) {
                if ((n.ip[i] & s.ip[len + i]) != (s.ip[i] & s.ip[len + i])) {
                    return false;
                }
            }
            return true;
        }
        case GEN_DIRNAME:
            return s.dn.size() <= n.dn.size() && std::equal(s.dn.begin(), s.dn.end(), n.dn.begin());
        default:
            return false;
    }
}

// The trust bits one name earns against one CA's constraints.
DWORD judge_name(const Name& n, const Constraints& c) {
    if (!c.constrains(n.form)) {
        return 0;
    }
    if (!judged_form(n.form)) {
        // A form this engine cannot compare: a critical constraint on it is never passed over.
        return c.critical ? CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT : 0;
    }
    if (!n.defined) {
        return CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT;
    }
    auto holds = [&n](const Subtree& s) { return s.form == n.form && within(n, s); };
    if (std::any_of(c.excluded.begin(), c.excluded.end(), holds)) {
        return CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
    }
    auto of_form = [&n](const Subtree& s) { return s.form == n.form; };
    if (std::any_of(c.permitted.begin(), c.permitted.end(), of_form) &&
        !std::any_of(c.permitted.begin(), c.permitted.end(), holds)) {
        return CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
    }
    return 0;
}

// The names of a certificate that constraints apply to: its subject (when not empty), each
// emailAddress attribute of its subject, and its alternative names. False when they cannot be
// read.
bool names_of(PCCERT_CONTEXT c, std::vector<Name>& names) {
    const CERT_NAME_BLOB& subject = c->pCertInfo->Subject;
    const unsigned char* p = subject.pbData;
    NamePtr dn(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.cbData)));
    if (!dn) {
        return false;
    }
    if (X509_NAME_entry_count(dn.get()) > 0) {
        Name n;
        n.form = GEN_DIRNAME;
        n.dn = comparable_dn(dn.get());
        names.push_back(std::move(n));
    }
    for (int i = -1; (i = X509_NAME_get_index_by_NID(dn.get(), NID_pkcs9_emailAddress, i)) >= 0;) {
        const ASN1_STRING* v = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(dn.get(), i));
        Name n;
        n.form = GEN_EMAIL;
        n.text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                      static_cast<size_t>(ASN1_STRING_length(v)));
        n.defined = ASN1_STRING_type(v) == V_ASN1_IA5STRING &&
                    n.text.find('@') != std::string::npos && n.text.back() != '@';
        names.push_back(std::move(n));
    }
    const CERT_EXTENSION* ext = find_extension(c, kSubjectAltName);
    if (ext != nullptr) {
        p = ext->Value.pbData;
        GeneralNamesPtr alt(d2i_GENERAL_NAMES(nullptr, &p, static_cast<long>(ext->Value.cbData)));
        if (!alt || p != ext->Value.pbData + ext->Value.cbData) {
            return false;
        }
        for (int i = 0; i < sk_GENERAL_NAME_num(alt.get()); ++i) {
            names.push_back(name_of(sk_GENERAL_NAME_value(alt.get(), i)));
        }
    }
    return true;
}

}  // namespace

void judge_name_constraints(ChainElements& elements) {
    const size_t n = elements.size();
    // Most paths carry no name constraints: then nothing is read or allocated for them.
    auto constrained = [](const CERT_CHAIN_ELEMENT& e) {
        return find_extension(e.pCertContext, kNameConstraints) != nullptr;
    };
    if (n < 2 || std::none_of(elements.begin() + 1, elements.end(), constrained)) {
        return;
    }
    std::vector<Constraints> constraints(n);
    bool any = false;
    for (size_t k = 1; k < n; ++k) {
        constraints[k] = read_constraints(elements[k].pCertContext);
        if (constraints[k].invalid) {
            elements[k].TrustStatus.dwErrorStatus |= CERT_TRUST_INVALID_NAME_CONSTRAINTS;
        }
        any = any || constraints[k].present;
    }
    if (!any) {
        return;
    }
    for (size_t j = 0; j + 1 < n; ++j) {
        PCCERT_CONTEXT c = elements[j].pCertContext;
        if (j > 0 && facts_of(c)->self_issued) {
            continue;  // a CA's new key or name: RFC 5280 6.1.4 leaves it out
        }
        std::vector<Name> names;
        bool read = false;
        bool judged = false;
        DWORD errors = 0;
        for (size_t k = j + 1; k < n; ++k) {
            const Constraints& nc = constraints[k];
            if (!nc.present || nc.invalid) {
                continue;
            }
            if (!read) {
                read = true;
                if (!names_of(c, names)) {
                    elements[j].TrustStatus.dwErrorStatus |= CERT_TRUST_INVALID_EXTENSION;
                    break;
                }
            }
            judged = true;
            for (const Name& name : names) {
                errors |= judge_name(name, nc);
            }
        }
        elements[j].TrustStatus.dwErrorStatus |= errors;
        if (judged && !(elements[j].TrustStatus.dwErrorStatus & kNameErrors)) {
            elements[j].TrustStatus.dwInfoStatus |= CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS;
        }
    }
}

}  // namespace trv::chain

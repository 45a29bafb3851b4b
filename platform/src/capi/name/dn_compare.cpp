// Distinguished-name comparison (RFC 5280 7.1) over OpenSSL's name decoder.
// OpenSSL's headers before the CryptoAPI, whose X509_NAME is a macro.
// clang-format off
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include "capi/name/dn_compare.h"
// clang-format on

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "asn1rt/tlv.h"
#include "capi/chain/chain_impl.h"
#include "support/work.h"
#include "util/owner.h"

namespace trv::capi {

namespace {

using NamePtr = std::unique_ptr<X509_name_st, Trovane::free_deleter<X509_NAME_free>>;

std::string comparable_value(const ASN1_STRING* s) {
    const int type = ASN1_STRING_type(s);
    const bool text = type == V_ASN1_UTF8STRING || type == V_ASN1_PRINTABLESTRING ||
                      type == V_ASN1_T61STRING || type == V_ASN1_BMPSTRING ||
                      type == V_ASN1_UNIVERSALSTRING || type == V_ASN1_IA5STRING ||
                      type == V_ASN1_VISIBLESTRING;
    unsigned char* utf8 = nullptr;
    const int n = text ? ASN1_STRING_to_UTF8(&utf8, s) : -1;
    if (n < 0) {
        std::string raw = "b" + std::to_string(type) + ":";
        raw.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                   static_cast<size_t>(ASN1_STRING_length(s)));
        return raw;
    }
    std::string out = "s:";
    bool space = false;
    for (int i = 0; i < n; ++i) {
        const unsigned char ch = utf8[i];
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
            space = out.size() > 2;
            continue;
        }
        if (space) {
            out += ' ';
            space = false;
        }
        out += static_cast<char>(ch < 0x80 ? std::tolower(ch) : ch);
    }
    OPENSSL_free(utf8);
    return out;
}

// One DER element: tag, content, and where the next one starts; false when malformed.
struct Tlv {
    BYTE tag = 0;
    const BYTE* content = nullptr;
    size_t length = 0;
};

bool read_tlv(const BYTE*& p, const BYTE* end, Tlv& out) {
    ASN1TagInfo info{};
    if (end <= p || rtReadHeader(p, static_cast<size_t>(end - p), &info) != 0 || info.indefinite) {
        return false;
    }
    out.tag = p[0];
    out.content = p + info.headerLength;
    out.length = info.contentLength;
    p = out.content + out.length;
    return true;
}

// Where a plain form is written: a buffer of the name's length, which the form never exceeds
// (each attribute's headers outweigh the two bytes it adds); false once it would.
struct FormBuffer {
    char* at;
    char* end;
    bool put(char c) {
        if (at == end) {
            return false;
        }
        *at++ = c;
        return true;
    }
    bool put(const BYTE* p, size_t n) {
        if (static_cast<size_t>(end - at) < n) {
            return false;
        }
        memcpy(at, p, n);
        at += n;
        return true;
    }
};

// The comparable form of a name whose RDNs each hold one attribute with an ASCII value of
// UTF8String, PrintableString, IA5String or VisibleString (almost every name), read straight
// from its encoding; false for any other name, which OpenSSL's decoder then reads.
bool plain_form(const CERT_NAME_BLOB& name, FormBuffer& out) {
    const BYTE* p = name.pbData;
    const BYTE* end = p + name.cbData;
    Tlv seq;
    if (!read_tlv(p, end, seq) || seq.tag != 0x30 || p != end) {
        return false;
    }
    p = seq.content;
    end = seq.content + seq.length;
    while (p < end) {
        Tlv set, ava, oid, value;
        if (!read_tlv(p, end, set) || set.tag != 0x31) {
            return false;
        }
        const BYTE* q = set.content;
        const BYTE* set_end = set.content + set.length;
        if (!read_tlv(q, set_end, ava) || ava.tag != 0x30 || q != set_end) {
            return false;  // empty or multi-valued
        }
        q = ava.content;
        const BYTE* ava_end = ava.content + ava.length;
        if (!read_tlv(q, ava_end, oid) || oid.tag != 0x06 || !read_tlv(q, ava_end, value) ||
            q != ava_end) {
            return false;
        }
        if (value.tag != V_ASN1_UTF8STRING && value.tag != V_ASN1_PRINTABLESTRING &&
            value.tag != V_ASN1_IA5STRING && value.tag != V_ASN1_VISIBLESTRING) {
            return false;
        }
        if (oid.length > 0x7f) {
            return false;
        }
        // "/", the type's length and encoding, then the value, which holds no "/".
        if (!out.put('/') || !out.put(static_cast<char>(oid.length)) ||
            !out.put(oid.content, oid.length)) {
            return false;
        }
        bool space = false;
        bool any = false;
        for (size_t i = 0; i < value.length; ++i) {
            const BYTE ch = value.content[i];
            if (ch >= 0x80 || ch == 0 || ch == '/') {
                return false;  // not plain: the decoder's path judges it
            }
            if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
                space = any;
                continue;
            }
            if (space && !out.put(' ')) {
                return false;
            }
            space = false;
            // ASCII case only, whatever the process's locale.
            if (!out.put(static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch))) {
                return false;
            }
            any = true;
        }
    }
    return true;
}

// Room for the plain form of a name: on the stack for names of ordinary length.
class FormSpace {
public:
    explicit FormSpace(size_t n) : m_data(n <= sizeof m_local ? m_local : nullptr) {
        if (m_data == nullptr) {
            trv::work::Count(trv::work::Event::kNamesComparedOnHeap);
            m_heap.reset(new char[n]);
            m_data = m_heap.get();
        }
    }
    char* data() { return m_data; }

private:
    char m_local[512];
    std::unique_ptr<char[]> m_heap;
    char* m_data;
};

}  // namespace

Dn comparable_dn(const X509_name_st* name) {
    Dn dn;
    int current = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        if (X509_NAME_ENTRY_set(e) != current) {
            current = X509_NAME_ENTRY_set(e);
            dn.emplace_back();
        }
        std::string type = trv::chain::oid_text(X509_NAME_ENTRY_get_object(e));
        dn.back().emplace_back(type.empty() ? "?" : type,
                               comparable_value(X509_NAME_ENTRY_get_data(e)));
    }
    for (Rdn& r : dn) {
        std::sort(r.begin(), r.end());
    }
    return dn;
}

bool comparable_dn(const CERT_NAME_BLOB& name, Dn& out) {
    if (name.cbData == 0 || name.pbData == nullptr) {
        return false;
    }
    const unsigned char* p = name.pbData;
    NamePtr decoded(d2i_X509_NAME(nullptr, &p, static_cast<long>(name.cbData)));
    if (!decoded || p != name.pbData + name.cbData) {
        return false;
    }
    out = comparable_dn(decoded.get());
    return true;
}

bool same_dn(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b) {
    if ((a.cbData > 0 && a.pbData == nullptr) || (b.cbData > 0 && b.pbData == nullptr)) {
        return false;
    }
    if (a.cbData == b.cbData && (a.cbData == 0 || memcmp(a.pbData, b.pbData, a.cbData) == 0)) {
        return true;
    }
    // Most names are plain ASCII, one attribute per RDN: compared without decoding them, their
    // forms written where no allocation is needed.
    FormSpace sa(a.cbData), sb(b.cbData);
    FormBuffer fa{sa.data(), sa.data() + a.cbData}, fb{sb.data(), sb.data() + b.cbData};
    if (plain_form(a, fa) && plain_form(b, fb)) {
        return fa.at - sa.data() == fb.at - sb.data() &&
               memcmp(sa.data(), sb.data(), static_cast<size_t>(fa.at - sa.data())) == 0;
    }
    trv::work::Count(trv::work::Event::kNamesComparedOnHeap);  // the decoder's forms
    Dn da, db;
    return comparable_dn(a, da) && comparable_dn(b, db) && da == db;
}

}  // namespace trv::capi

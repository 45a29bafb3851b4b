// A decoder of the runtime's own templates for the forms real values take: definite lengths,
// one-octet tags, primitive strings. It follows OpenSSL's template decoder step by step (the same
// tag matching, OPTIONAL and CHOICE handling, nesting count and primitive content coders), so a
// value it reads is the one OpenSSL would build; anything else it leaves to OpenSSL's decoder.
#include <openssl/asn1t.h>
#include <openssl/safestack.h>

#include <cstring>

#include "asn1data/pkix.h"
#include "asn1rt/asn1rt.h"
#include "asn1rt/prim_desc.h"
#include "asn1rt/received.h"
#include "asn1rt/tmpl.h"

namespace asn1rt {
namespace {

// OpenSSL's decoder refuses items nested deeper than this.
constexpr int kMaxItemNesting = 30;

// Outcomes of a step, as OpenSSL's decoder returns them: read, absent (an OPTIONAL member whose
// tag is not there), or not handled here.
constexpr int kRead = 1;
constexpr int kAbsent = -1;
constexpr int kLeave = 0;

struct Header {
    int tagClass;
    int tag;
    bool constructed;
    size_t headerLength;
    size_t contentLength;
};

// The usual header (rtReadUsualHeader) without a long-form length of zero: OpenSSL refuses one that
// ends its window.
bool readHeader(const unsigned char* d, size_t avail, Header* h) {
    if (!rtReadUsualHeader(d, avail, false, &h->headerLength, &h->contentLength)) {
        return false;
    }
    h->tagClass = d[0] & 0xC0;
    h->tag = d[0] & 0x1F;
    h->constructed = (d[0] & 0x20) != 0;
    return true;
}

// OpenSSL's header check: the expected tag and class (none when exptag < 0), or absent for an
// OPTIONAL member.
int checkHeader(const unsigned char* p, long len, int exptag, int expclass, bool opt, Header* h) {
    if (len <= 0 || !readHeader(p, (size_t)len, h)) {
        return kLeave;
    }
    if (exptag >= 0 && (exptag != h->tag || expclass != h->tagClass)) {
        return opt ? kAbsent : kLeave;
    }
    return kRead;
}

unsigned char* fieldAt(ASN1_VALUE* base, const ASN1_TEMPLATE* tt) {
    return reinterpret_cast<unsigned char*>(base) + tt->offset;
}

int* selectorOf(ASN1_VALUE* v, const ASN1_ITEM* it) {
    return reinterpret_cast<int*>(reinterpret_cast<unsigned char*>(v) + it->utype);
}

class Direct {
public:
    explicit Direct(ASN1CTXT* ctxt) : m_ctxt(ctxt) {}
    const HeaderWalk& inner() const { return m_inner; }

    int item(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM* it, int tag,
             int aclass, bool opt, int depth);

private:
    // Every member of every structure passes through these two: made part of their callers
    // rather than two more calls per member.
    [[gnu::always_inline]] inline int templ(ASN1_VALUE** val, const unsigned char** in, long len,
                                            const ASN1_TEMPLATE* tt, bool opt, int depth);
    [[gnu::always_inline]] inline int untagged(ASN1_VALUE** val, const unsigned char** in, long len,
                                               const ASN1_TEMPLATE* tt, bool opt, int depth);
    int primitive(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM* it,
                  int tag, int aclass, bool opt);
    int sequence(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM* it,
                 int tag, int aclass, bool opt, int depth);
    int choice(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM* it, int tag,
               bool opt, int depth);
    bool newStructure(ASN1_VALUE** pval, const ASN1_ITEM* it) {
        return structureCallback(ASN1_OP_NEW_PRE, pval, it, nullptr) == 2;
    }

    ASN1CTXT* m_ctxt;
    HeaderWalk m_inner;  // what the contents of the open types hold
};

int Direct::item(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM* it,
                 int tag, int aclass, bool opt, int depth) {
    if (len <= 0 || ++depth > kMaxItemNesting) {
        return kLeave;
    }
    switch (it->itype) {
        case ASN1_ITYPE_PRIMITIVE:
            if (it->templates != nullptr) {
                if (tag != -1 || opt) {
                    return kLeave;
                }
                return templ(pval, in, len, it->templates, opt, depth);
            }
            return primitive(pval, in, len, it, tag, aclass, opt);
        case ASN1_ITYPE_EXTERN: {
            // The AlgorithmIdentifier that is there when its SEQUENCE starts with an OBJECT
            // IDENTIFIER (hooks.cpp); OpenSSL decodes it as an item of its own, counting anew.
            const ASN1_ITEM* target = resolveItem(it);
            if (target == it) {
                return kLeave;
            }
            const unsigned char* p = *in;
            ASN1TagInfo h;
            if (len >= 3 && p[0] == 0x30 && rtPeekHeader(p, (size_t)len, &h) == ASN_OK &&
                (long)h.headerLength < len && p[h.headerLength] == V_ASN1_OBJECT) {
                return item(pval, in, len, target, tag, aclass, opt, 0);
            }
            return opt ? kAbsent : kLeave;
        }
        case ASN1_ITYPE_CHOICE:
            return choice(pval, in, len, it, tag, opt, depth);
        case ASN1_ITYPE_SEQUENCE:
            return sequence(pval, in, len, it, tag, aclass, opt, depth);
        default:
            return kLeave;
    }
}

int Direct::templ(ASN1_VALUE** val, const unsigned char** in, long len, const ASN1_TEMPLATE* tt,
                  bool opt, int depth) {
    if ((tt->flags & ASN1_TFLG_EXPTAG) == 0) {
        return untagged(val, in, len, tt, opt, depth);
    }
    Header h;
    const unsigned char* p = *in;
    int r = checkHeader(p, len, tt->tag, (int)(tt->flags & ASN1_TFLG_TAG_CLASS), opt, &h);
    if (r != kRead) {
        return r;
    }
    if (!h.constructed) {
        return kLeave;
    }
    const unsigned char* q = p + h.headerLength;
    const unsigned char* end = q + h.contentLength;
    // Found: the inner value is no longer OPTIONAL, and fills the explicit tag exactly.
    if (untagged(val, &q, (long)h.contentLength, tt, false, depth) != kRead || q != end) {
        return kLeave;
    }
    *in = end;
    return kRead;
}

int Direct::untagged(ASN1_VALUE** val, const unsigned char** in, long len, const ASN1_TEMPLATE* tt,
                     bool opt, int depth) {
    const int flags = (int)tt->flags;
    const int aclass = flags & ASN1_TFLG_TAG_CLASS;
    ASN1_VALUE* embedded;
    if (flags & ASN1_TFLG_EMBED) {
        embedded = reinterpret_cast<ASN1_VALUE*>(val);
        val = &embedded;
    }
    const ASN1_ITEM* it = ASN1_ITEM_ptr(tt->item);
    if ((flags & ASN1_TFLG_SK_MASK) == 0) {
        if (flags & ASN1_TFLG_IMPTAG) {
            return item(val, in, len, it, (int)tt->tag, aclass, opt, depth);
        }
        return item(val, in, len, it, -1, 0, opt, depth);
    }
    int sktag = V_ASN1_SEQUENCE;
    int skclass = V_ASN1_UNIVERSAL;
    if (flags & ASN1_TFLG_IMPTAG) {
        sktag = (int)tt->tag;
        skclass = aclass;
    } else if (flags & ASN1_TFLG_SET_OF) {
        sktag = V_ASN1_SET;
    }
    Header h;
    const unsigned char* p = *in;
    int r = checkHeader(p, len, sktag, skclass, opt, &h);
    if (r != kRead) {
        return r;
    }
    if (!h.constructed || *val != nullptr) {
        return kLeave;
    }
    ASN1TSeqOfList sk = nullptr;
    if (rtSeqOfInit(m_ctxt, &sk) != ASN_OK) {
        return kLeave;
    }
    *val = reinterpret_cast<ASN1_VALUE*>(sk);
    const unsigned char* q = p + h.headerLength;
    const unsigned char* end = q + h.contentLength;
    while (q < end) {
        ASN1_VALUE* element = nullptr;
        if (item(&element, &q, (long)(end - q), it, -1, 0, false, depth) != kRead ||
            OPENSSL_sk_push(sk, element) <= 0) {
            return kLeave;
        }
    }
    *in = end;
    return kRead;
}

int Direct::primitive(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM* it,
                      int tag, int aclass, bool opt) {
    const auto* pf = static_cast<const ASN1_PRIMITIVE_FUNCS*>(it->funcs);
    if (pf == nullptr || pf->prim_c2i == nullptr || primDesc(it) == nullptr) {
        return kLeave;
    }
    Header h;
    int utype = it->utype;
    if (utype == V_ASN1_ANY) {
        // The type comes from the tag; an ANY is never tagged nor OPTIONAL but as a last member.
        if (tag >= 0 || opt || len <= 0 || !readHeader(*in, (size_t)len, &h)) {
            return kLeave;
        }
        utype = h.tagClass != V_ASN1_UNIVERSAL ? V_ASN1_OTHER : h.tag;
    }
    if (tag == -1) {
        tag = utype;
        aclass = V_ASN1_UNIVERSAL;
    }
    int r = checkHeader(*in, len, tag, aclass, opt, &h);
    if (r != kRead) {
        return r;
    }
    const unsigned char* content;
    size_t n;
    if (utype == V_ASN1_SEQUENCE || utype == V_ASN1_SET || utype == V_ASN1_OTHER) {
        // Kept as the whole encoding, header included.
        if (utype != V_ASN1_OTHER && !h.constructed) {
            return kLeave;
        }
        content = *in;
        n = h.headerLength + h.contentLength;
        if (h.constructed) {
            // Read by no template: its headers keep the runtime's rules all the same.
            HeaderWalk w = walkContentHeaders(content + h.headerLength, h.contentLength);
            if (w.status != ASN_OK) {
                return kLeave;
            }
            m_inner.indefinite = m_inner.indefinite || w.indefinite;
            m_inner.constructedString = m_inner.constructedString || w.constructedString;
        }
    } else {
        if (h.constructed) {
            return kLeave;  // a constructed string is BER, for OpenSSL to collect
        }
        content = *in + h.headerLength;
        n = h.contentLength;
    }
    char freeContent = 0;
    if (!pf->prim_c2i(pval, content, (int)n, utype, &freeContent, it)) {
        return kLeave;
    }
    *in += h.headerLength + h.contentLength;
    return kRead;
}

int Direct::sequence(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM* it,
                     int tag, int aclass, bool opt, int depth) {
    if (tag == -1) {
        tag = V_ASN1_SEQUENCE;
        aclass = V_ASN1_UNIVERSAL;
    }
    Header h;
    const unsigned char* p = *in;
    int r = checkHeader(p, len, tag, aclass, opt, &h);
    if (r != kRead) {
        return r;
    }
    if (!h.constructed || (*pval == nullptr && !newStructure(pval, it))) {
        return kLeave;
    }
    const unsigned char* q = p + h.headerLength;
    const unsigned char* end = q + h.contentLength;
    long i = 0;
    for (; i < it->tcount && q < end; ++i) {
        const ASN1_TEMPLATE* tt = it->templates + i;
        // OpenSSL takes the last member as present while content is left.
        const bool isopt = i != it->tcount - 1 && (tt->flags & ASN1_TFLG_OPTIONAL) != 0;
        auto* field = reinterpret_cast<ASN1_VALUE**>(fieldAt(*pval, tt));
        r = templ(field, &q, (long)(end - q), tt, isopt, depth);
        if (r == kLeave) {
            return kLeave;
        }
        // An absent member keeps what the new structure holds: its empty form.
    }
    if (q != end) {
        return kLeave;
    }
    for (; i < it->tcount; ++i) {
        if ((it->templates[i].flags & ASN1_TFLG_OPTIONAL) == 0) {
            return kLeave;
        }
    }
    if (const ItemHook* hook = itemHook(it)) {
        hook->normalize(*pval);
    }
    if (t_noting != nullptr) {
        ReceivedValues::note(it, p, (size_t)(end - p));
    }
    *in = end;
    return kRead;
}

int Direct::choice(ASN1_VALUE** pval, const unsigned char** in, long len, const ASN1_ITEM* it,
                   int tag, bool opt, int depth) {
    if (tag != -1) {
        return kLeave;
    }
    bool made = false;
    if (*pval != nullptr) {
        const int sel = *selectorOf(*pval, it);
        if (sel >= 0 && sel < it->tcount) {
            return kLeave;
        }
    } else if (!newStructure(pval, it)) {
        return kLeave;
    } else {
        made = true;
    }
    const unsigned char* p = *in;
    long i = 0;
    for (; i < it->tcount; ++i) {
        const ASN1_TEMPLATE* tt = it->templates + i;
        auto* field = reinterpret_cast<ASN1_VALUE**>(fieldAt(*pval, tt));
        const int r = templ(field, &p, len, tt, true, depth);
        if (r == kRead) {
            break;
        }
        if (r == kLeave) {
            return kLeave;
        }
    }
    if (i == it->tcount) {
        if (!opt) {
            return kLeave;
        }
        if (made) {
            *pval = nullptr;  // OpenSSL frees the structure it made for nothing
        }
        return kAbsent;
    }
    *selectorOf(*pval, it) = (int)i;
    if (t_noting != nullptr) {
        ReceivedValues::note(it, *in, (size_t)(p - *in));
    }
    *in = p;
    return kRead;
}

}  // namespace

bool decodeDirect(ASN1CTXT* ctxt, const ASN1_ITEM* it, const unsigned char* data, size_t len,
                  ASN1_VALUE** out, HeaderWalk* inner) {
    if (len == 0 || len > 0x7FFFFFFF) {
        return false;
    }
    Direct direct(ctxt);
    ASN1_VALUE* v = nullptr;
    const unsigned char* p = data;
    if (direct.item(&v, &p, (long)len, it, -1, 0, false, 0) != kRead || p != data + len) {
        return false;
    }
    *out = v;
    *inner = direct.inner();
    return true;
}

}  // namespace asn1rt

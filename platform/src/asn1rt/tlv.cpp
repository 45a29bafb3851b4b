// One TLV or header read from a buffer (BER, nesting bounded), or a header or primitive value
// written: the tag and length rules every reader and writer follows, in one place.
#include <openssl/asn1.h>
#include <openssl/err.h>

#include <cstring>
#include <vector>

#include "asn1rt/asn1rt.h"
#include "asn1rt/prim_desc.h"

namespace asn1rt {

namespace {

// The tag and length octets at data into h (all but totalLength); a definite content may run
// past len.
int readTagAndLength(const unsigned char* data, size_t len, ASN1TagInfo* h) {
    size_t i = 0;
    if (len < 2) {
        return ASN_E_ENDOFBUF;
    }
    h->tagClass = data[0] & 0xC0;
    h->constructed = (data[0] & 0x20) != 0;
    uint32_t tag = data[0] & 0x1F;
    ++i;
    if (tag == 0x1F) {
        tag = 0;
        int n = 0;
        do {
            if (i >= len) {
                return ASN_E_ENDOFBUF;
            }
            if (++n > 4 || (n == 1 && data[i] == 0x80)) {
                return ASN_E_BADVALUE;
            }
            tag = (tag << 7) | (data[i] & 0x7F);
        } while (data[i++] & 0x80);
        if (tag < 0x1F) {
            return ASN_E_BADVALUE;  // a number the short form holds is never written long
        }
    }
    if (h->tagClass == V_ASN1_UNIVERSAL && tag == 0) {
        return ASN_E_BADVALUE;  // end-of-contents closes a value; it is none itself
    }
    h->tag = (int)tag;
    if (i >= len) {
        return ASN_E_ENDOFBUF;
    }
    unsigned char l = data[i++];
    h->indefinite = false;
    if (l < 0x80) {
        h->contentLength = l;
    } else if (l == 0x80) {
        if (!h->constructed) {
            return ASN_E_INVLEN;
        }
        h->indefinite = true;
        h->contentLength = 0;
    } else {
        int n = l & 0x7F;
        if (n > 4) {
            return ASN_E_INVLEN;
        }
        size_t v = 0;
        for (int k = 0; k < n; ++k) {
            if (i >= len) {
                return ASN_E_ENDOFBUF;
            }
            v = (v << 8) | data[i++];
        }
        h->contentLength = v;
    }
    h->headerLength = i;
    return ASN_OK;
}

}  // namespace

// Whether data is exactly one value whose header OpenSSL's decoder reads on its own as well: a
// long-form length that ends the buffer is refused by it, so such a value, kept as it is, could
// not be decoded again once it is the last member of a definite-length parent.
bool isOneTLV(const unsigned char* data, size_t n) {
    ASN1TagInfo info;
    if (data == nullptr || n == 0 || n > 0x7FFFFFFF || rtReadTLV(data, n, &info) != 0 ||
        info.totalLength != n) {
        return false;
    }
    // A one-octet tag with a definite length followed by content OpenSSL reads like the runtime;
    // it differs on an empty content after a long-form length, on indefinite lengths and on
    // long-form tags, which it is asked about.
    if ((data[0] & 0x1F) != 0x1F && !info.indefinite &&
        (data[1] < 0x80 || info.contentLength > 0)) {
        return true;
    }
    const unsigned char* p = data;
    long len = 0;
    int tag = 0;
    int cls = 0;
    ERR_set_mark();
    int r = ASN1_get_object(&p, &len, &tag, &cls, (long)n);
    ERR_pop_to_mark();
    return (r & 0x80) == 0;
}

}  // namespace asn1rt

int rtReadTLV(const unsigned char* data, size_t len, ASN1TagInfo* info) {
    int st = rtReadHeader(data, len, info);
    if (st != ASN_OK || !info->indefinite) {
        return st;
    }
    // Indefinite length: walk the nested values without recursion until the matching
    // end-of-contents; nesting is bounded like the decoder's.
    size_t pos = info->headerLength;
    int depth = 1;
    while (depth > 0) {
        if (pos + 2 > len) {
            return ASN_E_ENDOFBUF;
        }
        if (data[pos] == 0 && data[pos + 1] == 0) {
            pos += 2;
            --depth;
            continue;
        }
        ASN1TagInfo h;
        st = rtReadHeader(data + pos, len - pos, &h);
        if (st != ASN_OK) {
            return st;
        }
        pos += h.headerLength;
        if (h.indefinite) {
            if (++depth > 30) {
                return ASN_E_TOODEEP;
            }
        } else {
            pos += h.contentLength;
        }
    }
    info->totalLength = pos;
    info->contentLength = pos - info->headerLength - 2;
    return ASN_OK;
}

namespace {

// rtPeekHeader, for the readers here to share without a call.
inline int peekHeader(const unsigned char* data, size_t len, ASN1TagInfo* info) {
    if (data == nullptr || info == nullptr) {
        return ASN_E_INVPARAM;
    }
    int st = asn1rt::readTagAndLength(data, len, info);
    if (st != ASN_OK) {
        return st;
    }
    info->totalLength = info->indefinite ? 0 : info->headerLength + info->contentLength;
    return ASN_OK;
}

}  // namespace

int rtPeekHeader(const unsigned char* data, size_t len, ASN1TagInfo* info) {
    return peekHeader(data, len, info);
}

int rtReadHeader(const unsigned char* data, size_t len, ASN1TagInfo* info) {
    // The usual header (one-octet tag, definite length) is read in place; any other form, and
    // every refusal with its status, by the full reader.
    size_t header = 0;
    size_t content = 0;
    if (data != nullptr && info != nullptr &&
        rtReadUsualHeader(data, len, true, &header, &content)) {
        info->tagClass = data[0] & 0xC0;
        info->tag = data[0] & 0x1F;
        info->constructed = (data[0] & 0x20) != 0;
        info->indefinite = false;
        info->headerLength = header;
        info->contentLength = content;
        info->totalLength = header + content;
        return ASN_OK;
    }
    int st = peekHeader(data, len, info);
    if (st != ASN_OK) {
        return st;
    }
    if (!info->indefinite && info->contentLength > len - info->headerLength) {
        return ASN_E_ENDOFBUF;
    }
    return ASN_OK;
}

int rtReadDerHeader(const unsigned char* data, size_t len, ASN1TagInfo* info) {
    int st = rtReadHeader(data, len, info);
    if (st != ASN_OK) {
        return st;
    }
    if (info->indefinite) {
        return ASN_E_INVLEN;
    }
    // The first length octet follows the tag octets, which rtReadHeader has checked.
    size_t at = 1;
    if ((data[0] & 0x1F) == 0x1F) {
        while (data[at] & 0x80) {
            ++at;
        }
        ++at;
    }
    if (info->headerLength - at != rtDerLengthSize(info->contentLength)) {
        return ASN_E_INVLEN;
    }
    return ASN_OK;
}

size_t rtDerLengthSize(size_t n) {
    size_t k = 1;
    if (n >= 0x80) {
        for (size_t v = n; v != 0; v >>= 8) {
            ++k;
        }
    }
    return k;
}

size_t rtWriteDerLength(size_t n, unsigned char* out) {
    if (n < 0x80) {
        out[0] = (unsigned char)n;
        return 1;
    }
    const size_t k = rtDerLengthSize(n) - 1;
    out[0] = (unsigned char)(0x80 | k);
    for (size_t i = 0; i < k; ++i) {
        out[1 + i] = (unsigned char)(n >> (8 * (k - 1 - i)));
    }
    return 1 + k;
}

size_t rtWriteDerHeader(unsigned char tag, size_t n, unsigned char* out) {
    out[0] = tag;
    return 1 + rtWriteDerLength(n, out + 1);
}

void rtAppendDerHeader(unsigned char tag, size_t n, std::vector<unsigned char>& out) {
    unsigned char header[kRtMaxDerHeader];
    out.insert(out.end(), header, header + rtWriteDerHeader(tag, n, header));
}

int rtWritePrimitiveTLV(int universalTag, const unsigned char* content, size_t n,
                        std::vector<unsigned char>* out) {
    if (out == nullptr || universalTag < 0 || (content == nullptr && n != 0) || n > 0x7FFFFFFF) {
        return ASN_E_INVPARAM;
    }
    out->clear();
    if (universalTag < 31) {
        out->push_back((unsigned char)universalTag);
    } else {
        out->push_back(0x1F);
        unsigned char tmp[5];
        int k = 0;
        uint32_t t = (uint32_t)universalTag;
        do {
            tmp[k++] = (unsigned char)(t & 0x7F);
            t >>= 7;
        } while (t != 0);
        while (k > 0) {
            --k;
            out->push_back((unsigned char)(tmp[k] | (k > 0 ? 0x80 : 0)));
        }
    }
    unsigned char length[kRtMaxDerHeader];
    out->insert(out->end(), length, length + rtWriteDerLength(n, length));
    out->insert(out->end(), content, content + n);
    return ASN_OK;
}

// Tags and lengths: the one reader and writer of them that the runtime and every caller use, so a
// length is written and read by one set of rules. Status codes are those of asn1rt/asn1rt.h.
#pragma once

#include <cstddef>
#include <vector>

struct ASN1TagInfo {
    int tagClass;  // V_ASN1_UNIVERSAL, V_ASN1_APPLICATION, V_ASN1_CONTEXT_SPECIFIC, ...
    int tag;       // tag number
    bool constructed;
    bool indefinite;       // BER indefinite length
    size_t headerLength;   // octets of tag and length
    size_t contentLength;  // octets of content (for indefinite: up to the end-of-contents)
    size_t totalLength;    // header + content (+ end-of-contents octets for indefinite)
};

// ---- reading ------------------------------------------------------------------------------------
// Reads one complete TLV at data (BER, nesting bounded). 0 or a negative status.
int rtReadTLV(const unsigned char* data, size_t len, ASN1TagInfo* info);

// Reads only the tag and length at data, with rtReadTLV's rules: a long-form tag of at most four
// octets for a number above 30, a length of at most four octets, an indefinite length only on a
// constructed value, a definite content that fits in len. The content is not walked; for an
// indefinite length contentLength and totalLength are 0. 0 or a negative status.
int rtReadHeader(const unsigned char* data, size_t len, ASN1TagInfo* info);

// rtReadHeader without its last rule: the content may run past len, for a look at a header and
// what follows it in a value held in part. ASN_E_ENDOFBUF only when the header itself is cut.
int rtPeekHeader(const unsigned char* data, size_t len, ASN1TagInfo* info);

// rtReadHeader refusing what DER never writes: an indefinite length (ASN_E_INVLEN) and a length
// not in its shortest form (ASN_E_INVLEN).
int rtReadDerHeader(const unsigned char* data, size_t len, ASN1TagInfo* info);

// The header almost every DER value has, read in place for a hot path that needs no status: a
// one-octet tag other than end-of-contents and a definite length of at most four octets whose
// content fits in avail. emptyLongForm: whether a long-form length of zero is taken (rtReadHeader
// takes it; OpenSSL's decoder refuses one that ends its window, so its stand-ins leave it to that
// decoder). False for every other header, which the full readers above judge.
inline bool rtReadUsualHeader(const unsigned char* d, size_t avail, bool emptyLongForm,
                              size_t* headerLength, size_t* contentLength) {
    if (avail < 2 || (d[0] & 0x1F) == 0x1F || (d[0] & 0xDF) == 0) {
        return false;
    }
    size_t n = d[1];
    size_t header = 2;
    if (n >= 0x80) {
        const size_t k = n & 0x7F;
        if (k == 0 || k > 4 || avail < 2 + k) {
            return false;
        }
        n = 0;
        for (size_t i = 0; i < k; ++i) {
            n = (n << 8) | d[2 + i];
        }
        if (n == 0 && !emptyLongForm) {
            return false;
        }
        header += k;
    }
    if (n > avail - header) {
        return false;
    }
    *headerLength = header;
    *contentLength = n;
    return true;
}

// ---- writing ------------------------------------------------------------------------------------
// Room for a one-octet tag and any DER length of a size_t.
constexpr size_t kRtMaxDerHeader = 2 + sizeof(size_t);

// Octets of the DER length of n: one below 0x80, else one more than the octets n needs.
size_t rtDerLengthSize(size_t n);

// Writes the DER length of n at out (room for rtDerLengthSize(n) octets); the octets written.
size_t rtWriteDerLength(size_t n, unsigned char* out);

// Writes a one-octet tag and the DER length of n at out (room for kRtMaxDerHeader octets); the
// octets written.
size_t rtWriteDerHeader(unsigned char tag, size_t n, unsigned char* out);

// Appends a one-octet tag and the DER length of n to out.
void rtAppendDerHeader(unsigned char tag, size_t n, std::vector<unsigned char>& out);

// Writes tag + length + content of one primitive value of the given universal tag.
int rtWritePrimitiveTLV(int universalTag, const unsigned char* content, size_t n,
                        std::vector<unsigned char>* out);

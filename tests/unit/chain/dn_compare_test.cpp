// Distinguished names compared as RFC 5280 7.1 asks, both for names read straight from their
// encoding (ASCII strings, one attribute per RDN) and for those the decoder reads.
#include "capi/name/dn_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/work.h"

namespace {

using Der = std::vector<BYTE>;

// Wraps content in a definite-length DER header, using the shortest length form that fits: one
// byte below 0x80, 0x81 and one byte below 0x100, otherwise 0x82 and two bytes, high byte first.
// Content must stay under 0x10000 bytes, as higher length bits would be lost. The 600-character
// value, 0x258 bytes, gets the length 82 02 58.
Der tlv(BYTE tag, const Der& content) {
    Der out{tag};
    if (content.size() < 0x80) {
        out.push_back(static_cast<BYTE>(content.size()));
    } else if (content.size() < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<BYTE>(content.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<BYTE>(content.size() >> 8));
        out.push_back(static_cast<BYTE>(content.size()));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Der cat(std::initializer_list<Der> parts) {
    Der out;
    for (const Der& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

const Der kCN = tlv(0x06, {0x55, 0x04, 0x03});
const Der kO = tlv(0x06, {0x55, 0x04, 0x0a});
const BYTE kUtf8 = 0x0c, kPrintable = 0x13, kBmp = 0x1e;

Der text(BYTE tag, const std::string& s) {
    Der bytes;
    for (char c : s) {
        // A BMPString holds two bytes per character, high byte first, so "CA" becomes 00 43 00 41.
        // The fixed zero limits the input to characters that fit in one byte.
        if (tag == kBmp) {
            bytes.push_back(0);
        }
        bytes.push_back(static_cast<BYTE>(c));
    }
    return tlv(tag, bytes);
}

Der ava(const Der& type, const Der& value) {
    return tlv(0x30, cat({type, value}));
}

// A name of the given RDNs, each the set of the given attributes in the order given.
Der name(std::initializer_list<std::vector<Der>> rdns) {
    Der seq;
    for (const std::vector<Der>& rdn : rdns) {
        Der set;
        for (const Der& a : rdn) {
            // The attributes are joined in the order given, not sorted as DER asks of a SET OF, so
            // {o, cn} and {cn, o} yield different bytes for the row on attribute order.
            set.insert(set.end(), a.begin(), a.end());
        }
        Der r = tlv(0x31, set);
        seq.insert(seq.end(), r.begin(), r.end());
    }
    return tlv(0x30, seq);
}

// Taken by value because the blobs need non-const pointers; the copies outlive both calls. True
// needs agreement in both directions, and a first answer of false skips the swapped call.
bool same(Der a, Der b) {
    CERT_NAME_BLOB ba{static_cast<DWORD>(a.size()), a.data()};
    CERT_NAME_BLOB bb{static_cast<DWORD>(b.size()), b.data()};
    return trv::capi::same_dn(ba, bb) && trv::capi::same_dn(bb, ba);
}

}  // namespace

// Rows whose names are both plain (ASCII strings, one attribute per RDN) are compared without
// memory from the heap; the others through the decoder.
TEST(DnCompare, EqualUnderRfc5280) {
    const Der o = ava(kO, text(kUtf8, "Trovane Path Test"));
    const Der cn = ava(kCN, text(kUtf8, "Name CA"));
    struct Row {
        const char* what;
        Der a, b;
        bool equal;
        // Whether the heap counter must stay still for this row.
        bool plain = true;
    };
    // The cut-short row announces five content bytes but supplies three. The 600-character row is
    // ASCII with one attribute per RDN, yet is still expected to move the counter.
    const Row rows[] = {
        {"string type, case, blanks", name({{o}, {cn}}),
         name({{ava(kO, text(kPrintable, "  TROVANE path   Test"))},
               {ava(kCN, text(kUtf8, "name ca "))}}),
         true},
        {"BMPString beside UTF8String", name({{o}, {cn}}),
         name({{ava(kO, text(kBmp, "trovane path test"))}, {cn}}), true, false},
        {"attributes of one RDN in another order", name({{o, cn}}), name({{cn, o}}), true, false},
        {"RDNs in another order", name({{o}, {cn}}), name({{cn}, {o}}), false},
        {"another value", name({{o}, {cn}}), name({{o}, {ava(kCN, text(kUtf8, "Name CB"))}}),
         false},
        {"another attribute type", name({{o}, {cn}}),
         name({{o}, {ava(kO, text(kUtf8, "Name CA"))}}), false},
        {"one RDN less", name({{o}, {cn}}), name({{cn}}), false},
        {"inner blanks are not dropped", name({{cn}}), name({{ava(kCN, text(kUtf8, "NameCA"))}}),
         false},
        {"empty names", name({}), name({}), true},
        {"empty and not", name({}), name({{cn}}), false},
        {"cut short", name({{o}, {cn}}), Der{0x30, 0x05, 0x31, 0x03, 0x30}, false, false},
        {"long names, the same", name({{o}, {ava(kCN, text(kUtf8, std::string(600, 'x')))}}),
         name({{o}, {ava(kCN, text(kUtf8, std::string(600, 'X')))}}), true, false},
        {"inner blanks collapse", name({{ava(kCN, text(kUtf8, "Name \t\r\n  CA"))}}),
         name({{ava(kCN, text(kUtf8, "name ca"))}}), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const uint64_t heap = trv::work::Read(trv::work::Event::kNamesComparedOnHeap);
        EXPECT_EQ(same(r.a, r.b), r.equal);
        // Only a change matters, not its size, since same() may compare once or twice. The earlier
        // reading has to precede that call.
        EXPECT_EQ(trv::work::Read(trv::work::Event::kNamesComparedOnHeap) == heap, r.plain);
    }
}

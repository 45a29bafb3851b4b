// Revocation references read in place, without the type library's tree, in the form evidence is
// written in (see ReadPlainRevocationRefs).
#include <cstring>
#include <memory>

#include "asn1/asn1_bridge.h"
#include "validation/evidence/cades_refs.h"
#include "validation/evidence/der_elements.h"

namespace Trovane {
namespace PKI {
namespace CAdES {

namespace {

// An OBJECT IDENTIFIER's content as a DER encoder writes it: one the runtime's decoder takes.
bool PlainOid(const BYTE* p, size_t n) {
    ASN1OBJID arcs;
    // Content over 32 octets is refused before the decoder runs.
    return n <= 32 && rtOidDecode(p, n, &arcs) == ASN_OK;
}

bool PrintableChar(BYTE c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr(" '()+,-./:=?", c) != nullptr;
}

// A Name of single-valued RDNs whose values are PrintableStrings, or UTF8Strings or IA5Strings of
// printable ASCII: what every reader of names reads alike, and is its own DER.
bool PlainName(const BYTE* p, const BYTE* end) {
    // An empty Name is refused here, because the loop below would run zero times and accept it.
    if (p == end) {
        return false;
    }
    while (p < end) {
        const BYTE *rdn, *atv, *oid, *value;
        size_t rdnSize, atvSize, oidSize, valueSize;
        // Only() on the content of the SET enforces the single value: a second attribute would
        // leave octets after the first SEQUENCE, and the Name is refused.
        if (!Take(p, end, 0x31, rdn, rdnSize) || !Only(rdn, rdn + rdnSize, 0x30, atv, atvSize)) {
            return false;
        }
        const BYTE* q = atv;
        const BYTE* atvEnd = atv + atvSize;
        if (!Take(q, atvEnd, 0x06, oid, oidSize) || !PlainOid(oid, oidSize) || q >= atvEnd) {
            return false;
        }
        const BYTE tag = *q;
        if ((tag != 0x13 && tag != 0x0c && tag != 0x16) ||
            !Only(q, atvEnd, tag, value, valueSize)) {
            return false;
        }
        for (size_t i = 0; i < valueSize; ++i) {
            // The conditional binds more loosely than ||, so both range tests belong to the
            // UTF8String and IA5String case. A UTF-8 letter outside ASCII starts with an octet
            // above 0x7e and so refuses the Name.
            if (tag == 0x13 ? !PrintableChar(value[i]) : value[i] < 0x20 || value[i] > 0x7e) {
                return false;
            }
        }
    }
    return true;
}

// Takes characters already known to be digits; at most four are passed here, so the int cannot
// overflow. For "2024" the value runs 2, 20, 202, 2024.
int Digits(const BYTE* p, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

// A GeneralizedTime "YYYYMMDDHHMMSSZ" naming a second that exists (no leap second).
bool PlainTime(const BYTE* p, size_t n, char (&text)[16]) {
    if (n != 15 || p[14] != 'Z') {
        return false;
    }
    for (size_t i = 0; i < 14; ++i) {
        if (p[i] < '0' || p[i] > '9') {
            return false;
        }
    }
    const int year = Digits(p, 4), month = Digits(p + 4, 2), day = Digits(p + 6, 2);
    // February has 29 here, and the leap test below takes that day away in common years: 19000229
    // is refused, as 1900 divides by 100 but not by 400, while 20000229 passes. The month is
    // checked before it indexes the table.
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
        (month == 2 && day == 29 && !leap) || Digits(p + 8, 2) > 23 || Digits(p + 10, 2) > 59 ||
        Digits(p + 12, 2) > 59) {
        return false;
    }
    std::memcpy(text, p, 15);
    text[15] = '\0';
    return true;
}

// The digest algorithms references are made with, by their OIDs' content octets.
struct KnownDigest {
    const char* text;
    // Number of octets of oid in use; the rest of the array is zero, so a comparison must stay
    // within size.
    BYTE size;
    BYTE oid[10];
};
// Each row's text and octets must name the same OID: the octets are matched against the input, and
// the text goes into the result. A digest missing here makes PlainHash() refuse the reference.
const KnownDigest kKnownDigests[] = {
    {szOID_OIWSEC_sha1, 5, {0x2b, 0x0e, 0x03, 0x02, 0x1a}},
    {"2.16.840.1.101.3.4.2.1", 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
    {"2.16.840.1.101.3.4.2.2", 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}},
    {"2.16.840.1.101.3.4.2.3", 9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}},
    {"1.2.643.7.1.1.2.2", 8, {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02}},
    {"1.2.643.7.1.1.2.3", 8, {0x2a, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x03}},
    {"1.2.643.2.2.9", 6, {0x2a, 0x85, 0x03, 0x02, 0x02, 0x09}},
};

// An OtherHash: the bare SHA-1 value, or a known digest without parameters and its value.
bool PlainHash(const BYTE* p, const BYTE* end, ASN1::COtherHash& out) {
    const BYTE *content, *alg, *oid, *value;
    size_t n, algSize, oidSize, valueSize;
    if (p < end && *p == 0x04) {
        if (!Only(p, end, 0x04, content, n) || n == 0) {
            return false;
        }
        out.put_sha1Hash(CBlob(content, n));
        return true;
    }
    if (!Only(p, end, 0x30, content, n)) {
        return false;
    }
    const BYTE* q = content;
    // Only() on the algorithm lets nothing follow the OID, so even a NULL parameter refuses the
    // hash. Take() has moved q, so the value must then fill the rest of the SEQUENCE.
    if (!Take(q, content + n, 0x30, alg, algSize) ||
        !Only(alg, alg + algSize, 0x06, oid, oidSize) ||
        !Only(q, content + n, 0x04, value, valueSize) || valueSize == 0) {
        return false;
    }
    for (const KnownDigest& known : kKnownDigests) {
        if (known.size == oidSize && std::memcmp(known.oid, oid, oidSize) == 0) {
            out.put_otherHash(ASN1::COtherHashAlgAndValue(CBlob(value, valueSize),
                                                          ASN1::CAlgorithmIdentifier(known.text)));
            return true;
        }
    }
    return false;
}

// One OcspResponsesID.
bool PlainOcspId(const BYTE* p, const BYTE* end, COcspResponsesID& out) {
    // The range is the content of the item's SEQUENCE, whose header the caller has already taken.
    // When the hash is refused, out already holds its identifier, so after a false result it must
    // be dropped.
    const BYTE *identifier, *choice, *inner, *time;
    size_t identifierSize, choiceSize, innerSize, timeSize;
    if (!Take(p, end, 0x30, identifier, identifierSize)) {
        return false;
    }
    const BYTE* q = identifier;
    const BYTE* identifierEnd = identifier + identifierSize;
    if (q >= identifierEnd) {
        return false;
    }
    COcspIdentifier ocspIdentifier;
    if (*q == 0xa1) {
        if (!Take(q, identifierEnd, 0xa1, choice, choiceSize) ||
            !Only(choice, choice + choiceSize, 0x30, inner, innerSize) ||
            !PlainName(inner, inner + innerSize)) {
            return false;
        }
        // A name is stored as the whole content of the tag, with the Name's own SEQUENCE header.
        ocspIdentifier.put_ocspResponderID(
            OCSP::CResponderID(OCSP::CResponderID::byName, CBlob(choice, choiceSize)));
    } else {
        if (!Take(q, identifierEnd, 0xa2, choice, choiceSize) ||
            !Only(choice, choice + choiceSize, 0x04, inner, innerSize) || innerSize == 0) {
            return false;
        }
        // Unlike a name, a key identifier is stored without its header: inner is the content of
        // the OCTET STRING.
        ocspIdentifier.put_ocspResponderID(
            OCSP::CResponderID(OCSP::CResponderID::byKey, CBlob(inner, innerSize)));
    }
    char text[16];
    if (!Only(q, identifierEnd, 0x18, time, timeSize) || !PlainTime(time, timeSize, text)) {
        return false;
    }
    CDateTime producedAt;
    ASN1::ASN1GeneralizedTime_traits::get(text, producedAt);
    ocspIdentifier.put_producedAt(producedAt);
    out.put_ocspIdentifier(std::move(ocspIdentifier));
    // The hash is optional: octets left after the identifier must be exactly one OtherHash, and
    // with none left the field stays unset.
    if (p < end) {
        std::unique_ptr<ASN1::COtherHash> hash(new ASN1::COtherHash);
        if (!PlainHash(p, end, *hash)) {
            return false;
        }
        out.put_ocspRepHash(std::move(hash));
    }
    return true;
}

}  // namespace

// False means only that the value is not in the plain form, not that it is malformed, and out is
// then unchanged.
bool ReadPlainRevocationRefs(const CBlob& encoded, CCompleteRevocationRefs& out) {
    const BYTE* p = encoded.pbData();
    const BYTE* end = p + encoded.cbData();
    const BYTE *refs, *ref, *ocsp, *list, *items, *item;
    size_t refsSize, refSize, ocspSize, listSize, itemsSize, itemSize;
    if (p == nullptr || !Only(p, end, 0x30, refs, refsSize) || refsSize == 0) {
        return false;
    }
    // Entries gather in a local list, swapped into out after the last one is read, so a refusal
    // halfway leaves no partial result.
    CCompleteRevocationRefs read;
    try {
        for (const BYTE* r = refs; r < refs + refsSize;) {
            if (!Take(r, refs + refsSize, 0x30, ref, refSize)) {
                return false;
            }
            // An entry is added even for an empty reference, so that positions keep matching the
            // order of the encoded list.
            read.emplace_back();
            if (refSize == 0) {
                continue;  // a certificate no revocation data was needed for
            }
            // OCSP identifiers only: CRL identifiers and other references go the whole way.
            if (!Only(ref, ref + refSize, 0xa1, ocsp, ocspSize) ||
                !Only(ocsp, ocsp + ocspSize, 0x30, list, listSize) ||
                !Only(list, list + listSize, 0x30, items, itemsSize) || itemsSize == 0) {
                return false;
            }
            std::unique_ptr<COcspListID> ids(new COcspListID);
            for (const BYTE* i = items; i < items + itemsSize;) {
                if (!Take(i, items + itemsSize, 0x30, item, itemSize)) {
                    return false;
                }
                ids->emplace_back();
                if (!PlainOcspId(item, item + itemSize, ids->back())) {
                    return false;
                }
            }
            read.back().put_ocspids(std::move(ids));
        }
    } catch (const ATL::CAtlException&) {
        return false;  // what the conversion refuses is the whole decoding's to report
    }
    out.swap(read);
    return true;
}

}  // namespace CAdES
}  // namespace PKI
}  // namespace Trovane

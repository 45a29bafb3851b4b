// Primitive traits of the coding bridge.
#include "asn1/asn1_bridge.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Trovane {
namespace ASN1 {

// Moves texts, octets, bits, OIDs, times, certificates and CRLs between value classes and the
// runtime's structures. On the way in, set and copy take what memory they need from the caller's
// context, mostly through dupBytes and dupText, so a filled structure must not outlive that
// context. On the way out, get hands back values of their own, with blobOf turning a pointer and
// count into a blob. Certificates and CRLs are not mapped field by field: they run through
// asn1DecodeT and asn1EncodeT, which call back into the copy functions here. Failures surface as
// ATL exceptions.
const unsigned char* dupBytes(ASN1CTXT* ctxt, const unsigned char* data, size_t n) {
    // A null pointer is accepted only with a zero count; a count without data is a broken
    // structure, not an empty value.
    if (data == nullptr && n != 0) {
        ATL::AtlThrow(kHrCoding);
    }
    unsigned char* p = rtMemHeapDup(ctxt, data, n);
    if (p == nullptr) {
        ATL::AtlThrow(kHrCtxtMemory);
    }
    return p;
}

const char* dupText(ASN1CTXT* ctxt, const char* text) {
    if (text == nullptr) {
        text = "";
    }
    // The terminator is copied too, so even an empty text asks for one byte.
    return reinterpret_cast<const char*>(
        dupBytes(ctxt, reinterpret_cast<const unsigned char*>(text), std::strlen(text) + 1));
}

namespace {

Trovane::CBlob blobOf(const unsigned char* data, size_t n) {
    if (data == nullptr && n != 0) {
        ATL::AtlThrow(kHrCoding);
    }
    // A zero count drops the pointer, so an empty field gives the same empty blob whether or not
    // its pointer was set.
    return Trovane::CBlob(n != 0 ? data : nullptr, n);
}

}  // namespace

// ---- IA5String ----------------------------------------------------------------------------------

void ASN1IA5String_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const char* in) {
    out = dupText(ctxt, in);
}

void ASN1IA5String_traits::get(const ASN1_T& in, Trovane::CStringProxy& out) {
    out = Trovane::CStringProxy(in);
}

void ASN1IA5String_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    out = dupText(ctxt, in);
}

// ---- UTF8String ---------------------------------------------------------------------------------

void ASN1UTF8String_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const wchar_t* in) {
    if (in == nullptr) {
        in = L"";
    }
    size_t size = 1;
    for (const wchar_t* p = in; *p != 0; ++p) {
        int n = rtUTF8CharSize(*p);
        if (n == 0) {
            ATL::AtlThrow(E_INVALIDARG);  // no UTF-8 form (a surrogate or past U+10FFFF)
        }
        size += (size_t)n;
    }
    char* text = static_cast<char*>(rtMemHeapAlloc(ctxt, size));
    if (text == nullptr) {
        ATL::AtlThrow(kHrCtxtMemory);
    }
    if (rtWCSToUTF8(in, text, size) < 0) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    out = text;
}

void ASN1UTF8String_traits::get(const ASN1_T& in, Trovane::CWStringProxy& out) {
    // An absent text reads as empty here, whereas a null GeneralizedTime raises.
    if (in == nullptr) {
        out = Trovane::CWStringProxy();
        return;
    }
    int chars = rtUTF8Len(in);
    if (chars < 0) {
        ATL::AtlThrow(kHrCoding);
    }
    // One element more than the character count, for the terminator; the result is then built from
    // the count alone.
    std::vector<wchar_t> wide((size_t)chars + 1, 0);
    if (rtUTF8ToWCS(in, wide.data(), wide.size()) < 0) {
        ATL::AtlThrow(kHrCoding);
    }
    out = Trovane::CWStringProxy(wide.data(), (size_t)chars);
}

void ASN1UTF8String_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    out = dupText(ctxt, in);
}

// ---- OCTET STRING -------------------------------------------------------------------------------

void ASN1TDynOctStr_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in) {
    // The length is checked before the copy, so an oversized blob raises without using context
    // memory.
    uint32_t n = length32(in.cbData());
    out.data = dupBytes(ctxt, in.pbData(), n);
    out.numocts = n;
}

void ASN1TDynOctStr_traits::get(const ASN1_T& in, Trovane::CBlob& out) {
    out = blobOf(in.data, in.numocts);
}

void ASN1TDynOctStr_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    out.data = dupBytes(ctxt, in.data, in.numocts);
    out.numocts = in.numocts;
}

// ---- BIT STRING ---------------------------------------------------------------------------------

void ASN1TDynBitStr_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in) {
    // Counts bits, so 3 bytes give 24; above 536870911 bytes the product would no longer fit 32
    // bits and length32 raises.
    uint32_t bits = length32(in.cbData(), 8);
    out.data = dupBytes(ctxt, in.pbData(), in.cbData());
    out.numbits = bits;
}

void ASN1TDynBitStr_traits::get(const ASN1_T& in, Trovane::CBlob& out) {
    // Rounds up to whole bytes: 9 bits give 2 bytes. The exact bit count is lost here, so setting
    // that blob again gives 16 bits; copy keeps numbits as it is. Widening to size_t comes first,
    // so that adding 7 is not done in 32 bits.
    out = blobOf(in.data, ((size_t)in.numbits + 7) / 8);
}

void ASN1TDynBitStr_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    out.data = dupBytes(ctxt, in.data, ((size_t)in.numbits + 7) / 8);
    out.numbits = in.numbits;
}

// ---- OBJECT IDENTIFIER --------------------------------------------------------------------------

void ASN1TObjId_traits::set(ASN1CTXT*, ASN1_T& out, const char* in) {
    out = toASN1OBJID(in);
}

void ASN1TObjId_traits::get(const ASN1_T& in, Trovane::CStringProxy& out) {
    out = toOID(in);
}

void ASN1TObjId_traits::copy(ASN1CTXT*, const ASN1_T& in, ASN1_T& out) {
    // The structure holds the OID by value, with nothing in a context, so assignment is already
    // the deep copy.
    out = in;
}

// ---- open types ---------------------------------------------------------------------------------

void ASN1TOpenType_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in) {
    // Filled locally first, so a refused blob leaves out untouched.
    ASN1TOpenType value{};
    int st = rtSetOpenType(ctxt, &value, in.pbData(), length32(in.cbData()));
    if (st < 0) {
        throwStatus(st);
    }
    out = value;
}

void ASN1TOpenType_traits::get(const ASN1_T& in, Trovane::CBlob& out) {
    out = blobOf(in.data, in.numocts);
}

void ASN1TOpenType_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    out.data = dupBytes(ctxt, in.data, in.numocts);
    out.numocts = in.numocts;
}

// ---- GeneralizedTime ----------------------------------------------------------------------------

void ASN1GeneralizedTime_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CDateTime& in) {
    out = DateToASN1GeneralizedTime(ctxt, in, true);
}

void ASN1GeneralizedTime_traits::get(const ASN1_T& in, Trovane::CDateTime& out) {
    if (in == nullptr) {
        ATL::AtlThrow(kHrCoding);
    }
    // A leap second (minute 59, second 60) has no CDateTime form; it is read as the second before
    // it, as the runtime's time objects read it, so that a value stamped during one still decodes.
    std::string text(in);
    // Offsets follow YYYYMMDDHHMMSS: minutes at 10, seconds at 12. The size test must come first,
    // because compare throws when its offset lies past the end of a short text. "20161231235960Z"
    // becomes "20161231235959Z"; whatever follows the seconds is kept.
    if (text.size() >= 14 && text.compare(10, 4, "5960") == 0 &&
        std::all_of(text.begin(), text.begin() + 14, [](char c) { return c >= '0' && c <= '9'; })) {
        text[12] = '5';
        text[13] = '9';
    }
    try {
        out = Trovane::CDateTime(text.c_str());
    } catch (const ATL::CAtlException&) {
        ATL::AtlThrow(kHrCoding);  // a text the platform cannot read is a coding failure
    }
}

void ASN1GeneralizedTime_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    Trovane::CDateTime time;
    get(in, time);
    // Copies by way of CDateTime rather than duplicating the text, so the result is rewritten in
    // the form set gives: a leap second comes out as second 59, and a null or unreadable text
    // raises instead of being copied.
    out = DateToASN1GeneralizedTime(ctxt, time, true);
}

// ---- certificates and CRLs ----------------------------------------------------------------------

void ASN1T_Certificate_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in) {
    // The decode buffer inside asn1DecodeT is gone on return, so the structure is deep-copied into
    // ctxt and assigned to out only after both steps succeed.
    asn1DecodeT<ASN1T_Certificate_traits>(in, ctxt, out);
}

void ASN1T_Certificate_traits::get(const ASN1_T& in, Trovane::CBlob& out) {
    // Codes the structure anew, working on a copy because encode takes a non-const structure.
    out = asn1EncodeT<ASN1T_Certificate_traits>(in);
}

void ASN1T_Certificate_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_Certificate(ctxt, &in, &out));
}

void ASN1T_CertificateList_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in) {
    // Same route as a certificate: decoded in a temporary buffer, then moved into ctxt through
    // copy below.
    asn1DecodeT<ASN1T_CertificateList_traits>(in, ctxt, out);
}

void ASN1T_CertificateList_traits::get(const ASN1_T& in, Trovane::CBlob& out) {
    out = asn1EncodeT<ASN1T_CertificateList_traits>(in);
}

void ASN1T_CertificateList_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_CertificateList(ctxt, &in, &out));
}

}  // namespace ASN1
}  // namespace Trovane

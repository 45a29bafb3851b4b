// PKI status, free texts, info-type-and-value lists and revocation announcements.
#include "asn1/pki_status.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace Trovane {
namespace ASN1 {

namespace {

// Raised by CPKIFreeText_Parse for a missing string as well as for one that is not valid UTF-8.
const HRESULT kHrBadUTF8 = CRYPT_E_ASN1_UTF8;
// These two characters frame the language prefix. CPKIFreeText_Encode writes them and
// CPKIFreeText_Parse looks for them, so a change here alters the encoded form and texts already
// encoded would lose their language.
const wchar_t kTagStart = 0x0E01;
const wchar_t kTagEnd = 0x0E7E;

}  // namespace

// ---- CPKIFailureInfo ----------------------------------------------------------------------------

bool CPKIFailureInfo::get_bit(unsigned int bit) const {
    // Shifting a 32-bit value by 32 or more is undefined, so the range is checked before the
    // shift.
    if (bit >= 32) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return ((m_value >> bit) & 1u) != 0;
}

void CPKIFailureInfo::put_bit(unsigned int bit, bool on) {
    if (bit >= 32) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // The unsigned 1u lets bit 31 be set without overflowing a signed int.
    m_value = on ? (m_value | (1u << bit)) : (m_value & ~(1u << bit));
}

Trovane::CBlob CPKIFailureInfo::encode() const {
    return asn1Encode<ASN1T_PKIFailureInfo_traits>(*this);
}

void CPKIFailureInfo::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_PKIFailureInfo_traits>(encoded, *this);
}

// Starts from 32 zero bits, sets those of the mask and then shortens the string to its highest set
// bit. The mask 0x4 has only bit 2 set and so ends up with three bits.
void ASN1T_PKIFailureInfo_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CPKIFailureInfo& in) {
    ASN1_T bits{};
    unsigned char zero[4] = {0, 0, 0, 0};
    checkCoding(rtSetBitStr(ctxt, &bits, zero, 32));
    for (uint32_t n = 0; n < 32; ++n) {
        if (in.get_bit(n)) {
            checkCoding(rtBitStrSet(ctxt, &bits, n, true));
        }
    }
    bits.numbits = rtBitStrTrimmedBits(bits);  // X.690 11.2.2: no trailing zero bits
    out = bits;
}

void ASN1T_PKIFailureInfo_traits::get(const ASN1_T& in, CPKIFailureInfo& out) {
    // Bits are gathered in a local mask, so out keeps its value if one of them raises. A string
    // longer than 32 bits is accepted as long as the surplus bits are zero.
    CPKIFailureInfo mask;
    for (uint32_t n = 0; n < in.numbits; ++n) {
        if (rtBitStrTest(in, n)) {
            mask.put_bit(n, true);  // a bit of 32 or more raises
        }
    }
    out = mask;
}

void ASN1T_PKIFailureInfo_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_PKIFailureInfo(ctxt, &in, &out));
}

// ---- language tags and texts --------------------------------------------------------------------

CLanguageTag::CLanguageTag(const wchar_t* text) : m_text(normalize(ASN1::tostring(text).c_str())) {}

// Equality of tags is a plain text comparison and relies on this lowering: "ru-RU" and "RU-ru"
// both become "ru-ru". Just A to Z are changed, independent of the locale. A null text gives an
// empty tag, which is not the same as "*".
Trovane::CStringProxy CLanguageTag::normalize(const char* text) {
    std::string lowered(text != nullptr ? text : "");
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
    }
    return lowered;
}

CPKIFreeTextString::CPKIFreeTextString(const char* value, const CLanguageTag& language)
    : m_value(towstring(value)), m_language(language) {}

CPKIFreeText::CPKIFreeText(const wchar_t* value, const CLanguageTag& language) {
    push_back(CPKIFreeTextString(value, language));
}

CPKIFreeText::CPKIFreeText(const CPKIFreeTextString& text) {
    push_back(text);
}

CPKIFreeText::iterator CPKIFreeText::find(const CLanguageTag& language) {
    if (language == CLanguageTagDefaultRead()) {
        // The first text is returned whatever its own language. On an empty list begin() equals
        // end(), so callers can test for end() in both cases.
        return begin();
    }
    return std::find_if(begin(), end(), [&](const CPKIFreeTextString& text) {
        return text.get_language() == language;
    });
}

CPKIFreeText::const_iterator CPKIFreeText::find(const CLanguageTag& language) const {
    // The non-const find changes nothing in the list, which is what makes casting const away
    // permissible here.
    return const_cast<CPKIFreeText*>(this)->find(language);
}

void CPKIFreeText::insert(const CPKIFreeTextString& text) {
    // "*" must bypass find, which would answer with the first text and have it overwritten, even
    // if it is in a particular language.
    auto it = text.get_language() == CLanguageTagDefaultRead() ? end() : find(text.get_language());
    if (it != end()) {
        *it = text;
    } else {
        push_back(text);
    }
}

void CPKIFreeText::remove(const CLanguageTag& language) {
    // The search starts afresh after each erase, because erasing invalidates the iterator. For "*"
    // find keeps returning the new first text until the list is empty. A language that is not
    // there is no error, unlike in CInfoTypeAndValueList::remove.
    for (auto it = find(language); it != end(); it = find(language)) {
        erase(it);
    }
}

CPKIFreeText::operator CPKIFreeTextString() const {
    // Goes through the reference conversion below so that the check for an empty list stays in one
    // place.
    return static_cast<const CPKIFreeTextString&>(*this);
}

CPKIFreeText::operator const CPKIFreeTextString&() const {
    // front() on an empty list is undefined. The reference returned points into the list and lasts
    // only as long as its first element.
    if (empty()) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return front();
}

// Builds each text as wide characters, prefix included, and converts the whole to UTF-8 in one go.
// The list and its strings come from ctxt, so nothing is released here when a step raises, and out
// is set only after the last text is done.
void CPKIFreeText_Encode(ASN1CTXT* ctxt, asn1data::ASN1T_PKIFreeText& out, const CPKIFreeText& in) {
    ASN1TSeqOfList list = nullptr;
    checkCoding(rtSeqOfInit(ctxt, &list));
    for (const CPKIFreeTextString& text : in) {
        std::wstring wide;
        // A "*" text gets no prefix, and the parser gives "*" to a text without one, so the
        // language survives the round trip.
        if (text.get_language() != CLanguageTagDefaultRead()) {
            wide += kTagStart;
            Trovane::CStringProxy tag = text.get_language().tostring();
            for (const char* p = tag.c_str(); *p != 0; ++p) {
                if ((unsigned char)*p > 0x7F) {
                    ATL::AtlThrow(E_INVALIDARG);  // tags are ASCII
                }
                // The byte sits in the low half of the character: "ru" becomes U+0E72 U+0E75, and
                // the whole prefix U+0E01 U+0E72 U+0E75 U+0E7E.
                wide += (wchar_t)(0x0E00 | (unsigned char)*p);
            }
            wide += kTagEnd;
        }
        wide += text.get_value();
        // Starts at 1 for the terminating zero. Characters of the prefix take three bytes each in
        // UTF-8, so "OK" tagged "ru" needs 1 + 4 * 3 + 2 = 15 bytes. A size of 0 marks a character
        // that cannot be encoded.
        size_t size = 1;
        for (wchar_t c : wide) {
            int n = rtUTF8CharSize(c);
            if (n == 0) {
                ATL::AtlThrow(kHrCoding);
            }
            size += (size_t)n;
        }
        char* utf8 = static_cast<char*>(rtMemHeapAlloc(ctxt, size));
        if (utf8 == nullptr) {
            ATL::AtlThrow(kHrCtxtMemory);
        }
        if (rtWCSToUTF8(wide.c_str(), utf8, size) < 0) {
            ATL::AtlThrow(kHrCoding);
        }
        checkCoding(rtSeqOfAppend(ctxt, &list, utf8));
    }
    out = list;
}

void CPKIFreeText_Parse(ASN1CTXT*, CPKIFreeText& out, const asn1data::ASN1T_PKIFreeText& in) {
    // Texts are read into a local list and join out only at the end, so a bad text anywhere leaves
    // out as it was.
    CPKIFreeText read;
    for (size_t i = 0; i < rtSeqOfCount(in); ++i) {
        const char* utf8 = static_cast<const char*>(rtSeqOfGet(in, i));
        // A null string takes the value -1 to share the error path of malformed UTF-8.
        int chars = utf8 != nullptr ? rtUTF8Len(utf8) : -1;
        if (chars < 0) {
            ATL::AtlThrow(kHrBadUTF8);
        }
        // One element more than the character count, for the terminating zero.
        std::vector<wchar_t> buf((size_t)chars + 1, 0);
        if (rtUTF8ToWCS(utf8, buf.data(), buf.size()) < 0) {
            ATL::AtlThrow(kHrBadUTF8);
        }
        std::wstring wide(buf.data(), (size_t)chars);
        CLanguageTag language = CLanguageTagDefaultRead();
        // The prefix is recognised only at the very start; any other text keeps the language "*".
        if (!wide.empty() && wide[0] == kTagStart) {
            std::string tag;
            size_t pos = 1;
            for (; pos < wide.size() && wide[pos] != kTagEnd; ++pos) {
                // Each character between the markers must have the high byte 0x0E; its low byte is
                // the byte of the tag. U+0E65 U+0E6E reads as "en".
                if ((wide[pos] & 0xFF00) != 0x0E00) {
                    ATL::AtlThrow(E_INVALIDARG);
                }
                tag += (char)(wide[pos] & 0xFF);
            }
            if (pos == wide.size()) {
                ATL::AtlThrow(E_INVALIDARG);  // the tag is not closed
            }
            language = CLanguageTag(tag.c_str());
            // pos stands on the end marker, so pos + 1 characters go. For "en" that is four: the
            // start marker, two tag characters and the end marker.
            wide.erase(0, pos + 1);
        }
        read.push_back(CPKIFreeTextString(wide.c_str(), language));
    }
    // Moves the nodes over without copying the texts and leaves read empty.
    out.splice(out.end(), read);
}

// ---- CPKIStatusInfo -----------------------------------------------------------------------------

Trovane::CBlob CPKIStatusInfo::encode() const {
    return asn1Encode<ASN1T_PKIStatusInfo_traits>(*this);
}

void CPKIStatusInfo::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_PKIStatusInfo_traits>(encoded, *this);
}

void ASN1T_PKIStatusInfo_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CPKIStatusInfo& in) {
    // Zero-initialised, so the optional failInfo and statusString stay null, meaning absent,
    // unless filled below. A mask of 0 and an empty list of texts are therefore left out, and get
    // turns the absent fields back into the same empty values.
    ASN1_T value{};
    value.status = (asn1data::ASN1T_PKIStatus)in.get_pkiStatus();
    if (in.get_failureInfo().get_value() != 0) {
        value.failInfo = allocZ<asn1data::ASN1T_PKIFailureInfo>(ctxt);
        ASN1T_PKIFailureInfo_traits::set(ctxt, *value.failInfo, in.get_failureInfo());
    }
    if (!in.get_statusString().empty()) {
        CPKIFreeText_Encode(ctxt, value.statusString, in.get_statusString());
    }
    out = value;
}

void ASN1T_PKIStatusInfo_traits::get(const ASN1_T& in, CPKIStatusInfo& out) {
    CPKIFailureInfo failure;
    if (in.failInfo != nullptr) {
        ASN1T_PKIFailureInfo_traits::get(*in.failInfo, failure);
    }
    CPKIFreeText texts;
    if (in.statusString != nullptr) {
        // Serves only to supply the context argument, which CPKIFreeText_Parse does not use.
        ASN1BERDecodeBuffer scratch;
        CPKIFreeText_Parse(scratch.getCtxtPtr(), texts, in.statusString);
    }
    // Both optional parts are converted before the first put, so a failure in either leaves out
    // untouched.
    out.put_pkiStatus((PKIStatusEnum)in.status);
    out.put_failureInfo(failure);
    out.put_statusString(texts);
}

void ASN1T_PKIStatusInfo_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_PKIStatusInfo(ctxt, &in, &out));
}

// ---- info type and value ------------------------------------------------------------------------

CInfoTypeAndValueList::iterator CInfoTypeAndValueList::find(const char* oid) {
    // Compares the OID as text and returns the first match.
    return std::find_if(begin(), end(), findByOid(oid));
}

CInfoTypeAndValueList::const_iterator CInfoTypeAndValueList::find(const char* oid) const {
    return std::find_if(begin(), end(), findByOid(oid));
}

// A replaced entry keeps its place in the order. Only the first entry of the infoType is replaced;
// a list filled by ASN1TavList_Parse can hold more than one.
void CInfoTypeAndValueList::insert(const CInfoTypeAndValue& entry) {
    auto it = find(entry.get_infoType());
    if (it != end()) {
        *it = entry;
    } else {
        push_back(entry);
    }
}

void CInfoTypeAndValueList::remove(const char* oid) {
    auto it = find(oid);
    if (it == end()) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // Erases the first match only; further entries of the same infoType stay.
    erase(it);
}

// The buffer serves for its context alone. The list and its entries are allocated there, so the
// buffer must live as long as out is in use.
void ASN1TavList_Encode(const CInfoTypeAndValueList& in, ASN1TSeqOfList& out,
                        ASN1BERDecodeBuffer& buffer) {
    ASN1CTXT* ctxt = buffer.getCtxtPtr();
    ASN1TSeqOfList list = nullptr;
    checkCoding(rtSeqOfInit(ctxt, &list));
    for (const CInfoTypeAndValue& entry : in) {
        auto* e = allocZ<asn1data::ASN1T_InfoTypeAndValue>(ctxt);
        // An empty value leaves infoValue null and the field is omitted; ASN1TavList_Parse gives
        // an empty blob for it in return.
        if (!entry.get_infoValue().empty()) {
            e->infoValue = allocZ<ASN1TOpenType>(ctxt);
            ASN1TOpenType_traits::set(ctxt, *e->infoValue, entry.get_infoValue());
        }
        ASN1TObjId_traits::set(ctxt, e->infoType, entry.get_infoType());
        // A non-zero result for one entry rejects the whole list, before that entry is appended
        // and before out is touched.
        if (asn1data::asn1DTC_InfoTypeAndValue(ctxt, e) != 0) {
            ATL::AtlThrow(kHrCoding);
        }
        checkCoding(rtSeqOfAppend(ctxt, &list, e));
    }
    out = list;
}

// Replaces the content of out, whereas CPKIFreeText_Parse appends. Order and repeated infoTypes
// are kept, because entries are added with push_back and not with insert. An error on the way
// leaves out unchanged.
void ASN1TavList_Parse(const ASN1TSeqOfList& in, CInfoTypeAndValueList& out) {
    CInfoTypeAndValueList read;
    for (size_t i = 0; i < rtSeqOfCount(in); ++i) {
        const auto* e = rtSeqOfAt<asn1data::ASN1T_InfoTypeAndValue>(in, i);
        if (e == nullptr) {
            ATL::AtlThrow(kHrCoding);
        }
        Trovane::CBlob value;
        if (e->infoValue != nullptr) {
            ASN1TOpenType_traits::get(*e->infoValue, value);
        }
        read.push_back(CInfoTypeAndValue(toOID(e->infoType).c_str(), value));
    }
    out.swap(read);
}

// ---- CertId and RevAnnContent -------------------------------------------------------------------

void ASN1T_CertId_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CCertId& in) {
    ASN1_T value{};
    ASN1T_GeneralName_traits::set(ctxt, value.issuer, in.issuer);
    value.serialNumber = BigIntegerToASN1String(ctxt, in.serialNumber);
    out = value;
}

void ASN1T_CertId_traits::get(const ASN1_T& in, CCertId& out) {
    // Filled locally and assigned last, so out never holds the issuer of one certificate with the
    // serial number of another.
    CCertId id;
    ASN1T_GeneralName_traits::get(in.issuer, id.issuer);
    ASN1StringToBigInteger(in.serialNumber, id.serialNumber);
    out = id;
}

void ASN1T_CertId_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_CertId(ctxt, &in, &out));
}

// The state behind CRevAnnContent. The unique_ptr member rules out a generated copy constructor,
// so it is written by hand: a field added to this struct must be added there too, or copies would
// silently get its default value.
struct CRevAnnContent::Impl {
    Impl() = default;
    Impl(const Impl& other)
        : status(other.status),
          certId(other.certId),
          willBeRevokedAt(other.willBeRevokedAt),
          badSinceDate(other.badSinceDate) {
        copy_to_auto_ptr(crlDetails, other.crlDetails.get());
    }
    PKIStatusEnum status = pkiStatusGranted;
    CCertId certId;
    Trovane::CDateTime willBeRevokedAt;
    Trovane::CDateTime badSinceDate;
    // Null when the announcement carries no CRL details.
    std::unique_ptr<CExtensions> crlDetails;
};

CRevAnnContent::CRevAnnContent() : m_impl(new Impl) {}

CRevAnnContent::CRevAnnContent(const PKIStatusEnum& status, const CCertId& certId,
                               const Trovane::CDateTime& willBeRevokedAt,
                               const Trovane::CDateTime& badSinceDate)
    : m_impl(new Impl) {
    m_impl->status = status;
    m_impl->certId = certId;
    m_impl->willBeRevokedAt = willBeRevokedAt;
    m_impl->badSinceDate = badSinceDate;
}

CRevAnnContent::CRevAnnContent(const CRevAnnContent& other) : m_impl(new Impl(*other.m_impl)) {}

CRevAnnContent& CRevAnnContent::operator=(const CRevAnnContent& other) {
    if (this != &other) {
        // The copy is complete before reset drops the old state, so an exception while copying
        // leaves this object as it was. References obtained from the getters do not survive an
        // assignment, since the whole Impl is exchanged.
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it. As
// the class declares its copy operations and destructor, it has no implicit move: a moved-from
// object is merely copied, and m_impl is never left null for the accessors.
CRevAnnContent::~CRevAnnContent() = default;

const PKIStatusEnum& CRevAnnContent::get_status() const {
    return m_impl->status;
}
const CCertId& CRevAnnContent::get_certId() const {
    return m_impl->certId;
}
const Trovane::CDateTime& CRevAnnContent::get_willBeRevokedAt() const {
    return m_impl->willBeRevokedAt;
}
const Trovane::CDateTime& CRevAnnContent::get_badSinceDate() const {
    return m_impl->badSinceDate;
}
const CExtensions* CRevAnnContent::get_crlDetails() const {
    return m_impl->crlDetails.get();
}
void CRevAnnContent::put_status(const PKIStatusEnum& status) {
    m_impl->status = status;
}
void CRevAnnContent::put_certId(const CCertId& certId) {
    m_impl->certId = certId;
}
void CRevAnnContent::put_willBeRevokedAt(const Trovane::CDateTime& time) {
    m_impl->willBeRevokedAt = time;
}
void CRevAnnContent::put_badSinceDate(const Trovane::CDateTime& time) {
    m_impl->badSinceDate = time;
}
// The caller keeps ownership of the argument; ASN1T_RevAnnContent_traits::get passes the address
// of a local variable.
void CRevAnnContent::put_crlDetails(const CExtensions* crlDetails) {
    copy_to_auto_ptr(m_impl->crlDetails, crlDetails);
}

Trovane::CBlob CRevAnnContent::encode() const {
    return asn1Encode<ASN1T_RevAnnContent_traits>(*this);
}

void CRevAnnContent::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_RevAnnContent_traits>(encoded, *this);
}

void ASN1T_RevAnnContent_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CRevAnnContent& in) {
    ASN1_T value{};
    value.status = (asn1data::ASN1T_PKIStatus)in.get_status();
    ASN1T_CertId_traits::set(ctxt, value.certId, in.get_certId());
    ASN1GeneralizedTime_traits::set(ctxt, value.willBeRevokedAt, in.get_willBeRevokedAt());
    ASN1GeneralizedTime_traits::set(ctxt, value.badSinceDate, in.get_badSinceDate());
    const CExtensions* details = in.get_crlDetails();
    // Extensions in X.509 must have at least one element, so an empty list is treated like a null
    // one and the field is omitted. Reading it back then gives null, not an empty list.
    if (details != nullptr && !details->empty()) {
        ASN1T_Extensions_traits::set(ctxt, value.crlDetails, *details);
    }
    out = value;
}

void ASN1T_RevAnnContent_traits::get(const ASN1_T& in, CRevAnnContent& out) {
    CCertId id;
    ASN1T_CertId_traits::get(in.certId, id);
    Trovane::CDateTime willBeRevokedAt, badSinceDate;
    ASN1GeneralizedTime_traits::get(in.willBeRevokedAt, willBeRevokedAt);
    ASN1GeneralizedTime_traits::get(in.badSinceDate, badSinceDate);
    // Built as a separate object and assigned at the end, so a failure in the times, the
    // identifier or the extensions leaves out unchanged. The status number is cast without a range
    // check, and an unknown one passes through.
    CRevAnnContent read((PKIStatusEnum)in.status, id, willBeRevokedAt, badSinceDate);
    if (in.crlDetails != nullptr) {
        CExtensions details;
        ASN1T_Extensions_traits::get(in.crlDetails, details);
        read.put_crlDetails(&details);
    }
    out = read;
}

void ASN1T_RevAnnContent_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_RevAnnContent(ctxt, &in, &out));
}

}  // namespace ASN1
}  // namespace Trovane

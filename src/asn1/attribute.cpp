// Attributes and typed attribute values.
#include "asn1/attribute.h"

#include <cstring>

#include "capi/msg.h"
#include "common/decoded_once.h"
#include "common/oids.h"

namespace Trovane {
namespace ASN1 {

// Implements CMS attributes, attribute lists and the typed values for signing time, content type,
// message digest and certificates. Encoding and decoding go through asn1Encode and asn1Decode with
// a traits class that maps between the C++ object and the generated structure. Typed values keep
// decoded fields beside the encoded bytes, and their setters encode first and store afterwards, so
// that the two stay in step. Certificate lists are decoded once per distinct byte string and then
// shared from a process-wide store.
const char* const kOidSigningCertificate = ::kOidSigningCertificate;
// The leading :: is needed: without it the name would mean the constant being defined here, which
// hides the global one.
const char* const kOidSigningCertificateV2 = ::kOidSigningCertificateV2;
const char* const kOidOtherSigningCertificate = ::kOidOtherSigningCertificate;
const char* const kOidSigningTime = szOID_RSA_signingTime;
const char* const kOidContentType = szOID_RSA_contentType;
const char* const kOidMessageDigest = szOID_RSA_messageDigest;
const char* const kOidCertificateValues = ::kOidCertValues;

// ---- CAttribute ---------------------------------------------------------------------------------

struct CAttribute::Impl {
    CAttrValueList values;
    Trovane::CStringProxy oid;
};

CAttribute::CAttribute() : m_impl(new Impl) {}

CAttribute::CAttribute(const char* oid) : m_impl(new Impl) {
    m_impl->oid = Trovane::CStringProxy(oid);
}

// Copies the values and the type text, so the two attributes share no state and iterators of one
// are not valid for the other.
CAttribute::CAttribute(const CAttribute& other) : m_impl(new Impl(*other.m_impl)) {}

CAttribute& CAttribute::operator=(const CAttribute& other) {
    if (this != &other) {
        // The new Impl is complete before the old one is released, so a failed copy leaves this
        // attribute as it was. References and iterators into the old values become invalid.
        m_impl.reset(new Impl(*other.m_impl));
    }
    return *this;
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
CAttribute::~CAttribute() = default;

const char* CAttribute::get_oid() const {
    return m_impl->oid.c_str();
}

size_t CAttribute::size() const {
    return m_impl->values.size();
}

CAttribute::iterator CAttribute::begin() {
    return m_impl->values.begin();
}

CAttribute::iterator CAttribute::end() {
    return m_impl->values.end();
}

CAttribute::const_iterator CAttribute::begin() const {
    return m_impl->values.begin();
}

CAttribute::const_iterator CAttribute::end() const {
    return m_impl->values.end();
}

void CAttribute::add(const Trovane::CBlob& value) {
    // The value takes the attribute's type at this moment, which matters because operator==
    // compares the type of each value too.
    m_impl->values.push_back(CAttrValue(get_oid(), value));
}

void CAttribute::add(const CAttrValue& value) {
    m_impl->values.push_back(value);
}

void CAttribute::erase(iterator it) {
    m_impl->values.erase(it);
}

Trovane::CBlob CAttribute::encode() const {
    return asn1Encode<ASN1T_Attribute_traits>(*this);
}

void CAttribute::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_Attribute_traits>(encoded, *this);
}

bool operator==(const CAttribute& a, const CAttribute& b) {
    // Equal sizes are a precondition of the loop below, which tests only b's iterator for the end.
    if (std::strcmp(a.get_oid(), b.get_oid()) != 0 || a.size() != b.size()) {
        return false;
    }
    auto x = a.begin();
    for (auto y = b.begin(); y != b.end(); ++x, ++y) {
        if (*x != *y) {
            return false;
        }
    }
    return true;
}

bool operator!=(const CAttribute& a, const CAttribute& b) {
    return !(a == b);
}

void ASN1T_Attribute_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CAttribute& in) {
    // The structure is assembled in a scratch context, so that a failure halfway leaves no partial
    // elements in the caller's ctxt.
    ASN1BERDecodeBuffer scratch;
    ASN1CTXT* sc = scratch.getCtxtPtr();
    ASN1_T value{};
    ASN1TObjId_traits::set(sc, value.attrType, in.get_oid());
    checkCoding(rtSeqOfInit(sc, &value.attrValues));
    for (const CAttrValue& v : in) {
        auto* e = allocZ<ASN1TOpenType>(sc);
        ASN1TOpenType_traits::set(sc, *e, v.get_value());
        checkCoding(rtSeqOfAppend(sc, &value.attrValues, e));
    }
    // Checks the assembled values against the attribute type before anything reaches the caller.
    if (asn1data::asn1DTC_Attribute(sc, &value) != 0) {
        ATL::AtlThrow(kHrCoding);
    }
    ASN1_T copied{};
    // Copies the structure out of the scratch memory, which is released on return; out is assigned
    // only after the copy succeeded.
    copy(ctxt, value, copied);
    out = copied;
}

void ASN1T_Attribute_traits::get(const ASN1_T& in, CAttribute& out) {
    Trovane::CStringProxy oid;
    ASN1TObjId_traits::get(in.attrType, oid);
    // Values are collected in a local attribute, so a bad element raises without changing out.
    // Each value receives the attribute's type through add.
    CAttribute attribute(oid.c_str());
    for (size_t i = 0; i < rtSeqOfCount(in.attrValues); ++i) {
        const ASN1TOpenType* e = rtSeqOfAt<ASN1TOpenType>(in.attrValues, i);
        if (e == nullptr) {
            ATL::AtlThrow(kHrCoding);
        }
        Trovane::CBlob value;
        ASN1TOpenType_traits::get(*e, value);
        attribute.add(value);
    }
    out = attribute;
}

void ASN1T_Attribute_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_Attribute(ctxt, &in, &out));
}

// ---- CAttributes --------------------------------------------------------------------------------

CAttributes::iterator CAttributes::find(const char* oid) {
    // Types are matched as text, so a different spelling of the same identifier is not found.
    Trovane::CStringProxy key(oid);
    for (auto it = begin(); it != end(); ++it) {
        if (key == it->get_oid()) {
            return it;
        }
    }
    return end();
}

CAttributes::const_iterator CAttributes::find(const char* oid) const {
    // The cast is sound because the non-const find changes nothing, and the result is narrowed to
    // a const_iterator.
    return const_cast<CAttributes*>(this)->find(oid);
}

void CAttributes::erase(const char* oid) {
    // A missing type is not an error. Later attributes of the same type stay in the list, so
    // removing them takes repeated calls.
    auto it = find(oid);
    if (it != end()) {
        std::list<CAttribute>::erase(it);
    }
}

Trovane::CBlob CAttributes::encode() const {
    // The same coding serves signed and unsigned attributes.
    return asn1Encode<ASN1T_SignedAttributes_traits>(*this);
}

void CAttributes::decode(const Trovane::CBlob& encoded) {
    asn1Decode<ASN1T_SignedAttributes_traits>(encoded, *this);
}

// ---- CAttrSigningTime ---------------------------------------------------------------------------

CAttrSigningTime::CAttrSigningTime(const Trovane::CDateTime& time)
    : CAttrValue(kOidSigningTime), m_time(new CTimeChoice(time)) {
    // The base class has only the type so far; this fills in the encoded value from m_time.
    encode();
}

CAttrSigningTime::CAttrSigningTime(const Trovane::CBlob& value)
    : CAttrValue(kOidSigningTime, value), m_time(new CTimeChoice) {
    decode();
}

void CAttrSigningTime::encode() {
    value() = m_time->encode();
}

void CAttrSigningTime::decode() {
    // Decodes into a fresh object and moves it in afterwards, so a malformed value leaves the
    // previous time in place. The encoded value is not rewritten.
    std::unique_ptr<CTimeChoice> time(new CTimeChoice);
    time->decode(get_value());
    m_time = std::move(time);
}

Trovane::CDateTime CAttrSigningTime::get_time() const {
    // m_time itself is never null: both constructors create it, and decode and put_time replace it
    // only with a finished object.
    return *m_time->get_time();
}

void CAttrSigningTime::put_time(const Trovane::CDateTime& time) {
    std::unique_ptr<CTimeChoice> next(new CTimeChoice(time));
    // Encoding comes before either member changes; a time that cannot be encoded leaves both the
    // old time and the old bytes.
    Trovane::CBlob encoded = next->encode();
    m_time = std::move(next);
    value() = encoded;
}

// ---- CAttrContentType ---------------------------------------------------------------------------

CAttrContentType::CAttrContentType(const char* contentType) : CAttrValue(kOidContentType) {
    // Goes through the setter, so text that does not parse makes the construction fail.
    put_contentType(contentType);
}

CAttrContentType::CAttrContentType(const Trovane::CBlob& value)
    : CAttrValue(kOidContentType, value) {
    decode();
}

void CAttrContentType::encode() {
    value() = asn1Encode<ASN1TObjId_traits>(m_contentType.c_str());
}

void CAttrContentType::decode() {
    // The text is read into a local, so m_contentType keeps its old content when the value is
    // malformed.
    Trovane::CStringProxy text;
    asn1Decode<ASN1TObjId_traits>(get_value(), text);
    m_contentType = text;
}

void CAttrContentType::put_contentType(const char* contentType) {
    Trovane::CBlob encoded =
        asn1Encode<ASN1TObjId_traits>(contentType != nullptr ? contentType : "");
    m_contentType = Trovane::CStringProxy(contentType);
    value() = encoded;
}

// ---- CAttrMessageDigest -------------------------------------------------------------------------

CAttrMessageDigest::CAttrMessageDigest() : CAttrValue(kOidMessageDigest) {}

CAttrMessageDigest::CAttrMessageDigest(const Trovane::CBlob& value)
    : CAttrValue(kOidMessageDigest, value) {
    decode();
}

void CAttrMessageDigest::encode() {
    value() = toOctetString(m_messageDigest);
}

void CAttrMessageDigest::decode() {
    m_messageDigest = fromOctetString(get_value());
}

void CAttrMessageDigest::put_messageDigest(const Trovane::CBlob& messageDigest) {
    // Encoded before the fields change, so a failure leaves digest and value matching each other.
    Trovane::CBlob encoded = toOctetString(messageDigest);
    m_messageDigest = messageDigest;
    value() = encoded;
}

// ---- certificate values -------------------------------------------------------------------------

Trovane::CBlob CCertificateValues::encode() const {
    return asn1Encode<ASN1T_CertificateValues_traits>(*this);
}

namespace {

// The received encoding of each element of the SEQUENCE OF at the start of p; false when the
// outer element is no constructed TLV or a member cannot be walked.
bool ReceivedElements(const unsigned char* p, size_t n, Trovane::CBlobList& out) {
    ASN1TagInfo outer{};
    if (p == nullptr || rtReadTLV(p, n, &outer) != 0 || !outer.constructed) {
        return false;
    }
    const unsigned char* content = p + outer.headerLength;
    Trovane::CBlobList read;
    // Walks the members by their full lengths: with 300 content octets, members of 180 and 120
    // move pos to 180 and then to 300, where the loop ends. Each read is offered only the octets
    // that remain in the outer element.
    for (size_t pos = 0; pos < outer.contentLength;) {
        ASN1TagInfo member{};
        if (rtReadTLV(content + pos, outer.contentLength - pos, &member) != 0) {
            return false;
        }
        read.emplace_back(content + pos, member.totalLength);
        pos += member.totalLength;
    }
    // Reached only when the whole content was walked, so out is untouched whenever the result is
    // false.
    out.swap(read);
    return true;
}

CDecodedOnce<std::shared_ptr<const CCertificateValues>>& ReadValues() {
    // Outlives static destructors.
    static auto* values = new CDecodedOnce<std::shared_ptr<const CCertificateValues>>;
    return *values;
}

}  // namespace

void CCertificateValues::decode(const Trovane::CBlob& encoded) {
    decode(encoded.pbData(), encoded.cbData());
}

void CCertificateValues::decode(const unsigned char* data, size_t size) {
    // Copies the shared list, because the stored one is const and used by other readers. The swap
    // comes last, so a refused encoding leaves this list as it was.
    Trovane::CBlobList copy(*read(data, size));
    Trovane::CBlobList::swap(copy);
}

std::shared_ptr<const CCertificateValues> CCertificateValues::read(const unsigned char* data,
                                                                   size_t size) {
    std::shared_ptr<const CCertificateValues> known;
    // The lookup is by the bytes themselves, so a repeated value skips the decoding below.
    if (ReadValues().find(data, size, known)) {
        return known;
    }
    // The coder judges the value (every element must be a Certificate); each element is then kept
    // as received: a re-encoding would drop what DER leaves out (an explicit default version) and
    // so break the issuer's signature and the hashes that reference the certificate.
    ASN1BERDecodeBuffer buf(data, size);
    ASN1T_CertificateValues_traits::ASN1_T s{};
    // A value the coder refuses raises here, before anything is stored, so the same bad bytes are
    // judged again at the next call.
    checkCoding(ASN1T_CertificateValues_traits::decode(buf, s));
    auto values = std::make_shared<CCertificateValues>();
    // The walk is trusted only if it finds as many elements as the coder did; otherwise the
    // coder's own reading is used.
    if (!ReceivedElements(data, size, *values) || values->size() != rtSeqOfCount(s)) {
        ASN1T_CertificateValues_traits::get(s, *values);  // as the coder read them
    }
    std::shared_ptr<const CCertificateValues> made = std::move(values);
    // The store gets its own copy of the key bytes, so the caller's buffer need not outlive this
    // call.
    ReadValues().put(Trovane::CBlob(data, size), made);
    return made;
}

Trovane::CBlob CCertificateValue::encode() const {
    return asn1Encode<ASN1T_Certificate_traits>(static_cast<const Trovane::CBlob&>(*this));
}

void CCertificateValue::decode(const Trovane::CBlob& encoded) {
    // Unlike the list above, this keeps the coder's output instead of the received bytes, so the
    // stored encoding can differ from the input. The local result means a refused certificate
    // leaves the old bytes.
    Trovane::CBlob reencoded = asn1Encode<ASN1T_Certificate_traits>(encoded);
    static_cast<Trovane::CBlob&>(*this) = reencoded;
}

}  // namespace ASN1
}  // namespace Trovane

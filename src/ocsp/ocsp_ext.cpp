// Extensions of OCSP requests and responses.
#include "ocsp/ocsp_ext.h"

#include "asn1/name.h"

namespace Trovane {
namespace PKI {
namespace OCSP {

using namespace Trovane::ASN1;

namespace {

// Converts the contents of OCSP extensions between typed members and the encoded extension value,
// and finds and compares nonces. Reading goes into a local object that is assigned only once the
// decode has succeeded, while the put_ methods change a member and then encode the value again,
// except that a locator waits for its issuer. The CrlID and ServiceLocator contents hold their
// optional parts in owning pointers, null when absent, so their copy operations clone what is
// pointed to. The traits structs move data to and from the generated ASN.1 types, taking memory
// from the ASN1CTXT they are given.
typedef ASN1TSeqOfList_traits<ASN1TObjId, ASN1TObjIdText_traits, Trovane::CStringProxy,
                              Trovane::CStringList>
    OidList_traits;

}  // namespace

// ---- nonce ----------------------------------------------------------------------------------

Trovane::NonceMatch ClassifyOcspNonce(const Trovane::CBlob& request,
                                      const Trovane::CBlob& response) {
    // Presence is judged by the values alone, so a nonce extension with an empty value counts as
    // absent. The byte comparison is passed as a callable, which leaves it to ClassifyNonce
    // whether to run it.
    return Trovane::ClassifyNonce(!request.empty(), !response.empty(),
                                  [&] { return request == response; });
}

// The pointer leads into the extension list itself, so it must not be used after the list is
// changed or destroyed.
const Trovane::CBlob* FindNonce(const CExtensions& extensions) {
    auto nonce = extensions.find(CExtNonce::kOid);
    return nonce != extensions.end() ? &nonce->get_extnValue() : nullptr;
}

// ---- CrlID ----------------------------------------------------------------------------------

CCrlIDImpl::CCrlIDImpl(const CCrlIDImpl& other) {
    *this = other;
}

// The three parts are cloned one by one because each object owns its own. The copy constructor
// relies on this operator too, starting from members that are all null.
CCrlIDImpl& CCrlIDImpl::operator=(const CCrlIDImpl& other) {
    if (this != &other) {
        copy_to_auto_ptr(crlUrl, other.crlUrl.get());
        copy_to_auto_ptr(crlNum, other.crlNum.get());
        copy_to_auto_ptr(crlTime, other.crlTime.get());
    }
    return *this;
}

Trovane::CBlob CCrlIDImpl::encode() const {
    // Used only for its context: the strings and numbers placed in v are allocated there, so
    // scratch has to outlive the encode call below.
    ASN1BERDecodeBuffer scratch;
    ASN1CTXT* ctxt = scratch.getCtxtPtr();
    asn1data::ASN1T_CrlID v{};
    if (crlUrl) {
        v.crlUrl = dupText(ctxt, crlUrl->c_str());
    }
    if (crlNum) {
        v.crlNum = DWORDToASN1BigInteger(ctxt, *crlNum);
    }
    if (crlTime) {
        v.crlTime = DateToASN1GeneralizedTime(ctxt, *crlTime, true);
    }
    ASN1BEREncodeBuffer buf;
    int n = asn1data::ASN1C_CrlID(buf, v).encode();
    checkCoding(n);
    return Trovane::CBlob(buf.getMsgPtr(), (size_t)n);
}

void CCrlIDImpl::decode(const Trovane::CBlob& encoded) {
    ASN1BERDecodeBuffer buf(encoded.pbData(), encoded.cbData());
    asn1data::ASN1T_CrlID v{};
    checkCoding(asn1data::ASN1C_CrlID(buf, v).decode());
    // The parts are gathered in a fresh object, so a part missing from the encoding ends as null
    // here even if this object had one before, and a failure on the way leaves the old content in
    // place.
    CCrlIDImpl read;
    if (v.crlUrl != nullptr) {
        read.crlUrl.reset(new std::string(v.crlUrl));
    }
    if (v.crlNum != nullptr) {
        read.crlNum.reset(new unsigned int(ASN1BigIntegerToDWORD(v.crlNum)));
    }
    if (v.crlTime != nullptr) {
        read.crlTime.reset(new Trovane::CDateTime(v.crlTime));
    }
    *this = read;
}

// The value stays exactly as it was given; only a later put_ call replaces it with an encoding
// made here.
CExtCrlIDBase::CExtCrlIDBase(const char* oid, const Trovane::CBlob& value) : CExtValue(oid, value) {
    m_crl.decode(value);
}

void CExtCrlIDBase::reencode() {
    value() = m_crl.encode();
}

// Null removes the URL from the content. The new string is made before the old one is freed, so
// passing the pointer got from get_crlUrl works.
void CExtCrlIDBase::put_crlUrl(const char* url) {
    m_crl.crlUrl.reset(url != nullptr ? new std::string(url) : nullptr);
    reencode();
}

void CExtCrlIDBase::put_crlNum(const unsigned int* num) {
    copy_to_auto_ptr(m_crl.crlNum, num);
    reencode();
}

void CExtCrlIDBase::put_crlTime(const Trovane::CDateTime* time) {
    copy_to_auto_ptr(m_crl.crlTime, time);
    reencode();
}

// ---- AcceptableResponses --------------------------------------------------------------------

CExtAcceptableResponses::CExtAcceptableResponses(const Trovane::CBlob& value)
    : CExtValue(kOid, value) {
    decode();
}

CExtAcceptableResponses::CExtAcceptableResponses(const Trovane::CStringList& responses)
    : CExtValue(kOid), m_responses(responses) {
    encode();
}

void CExtAcceptableResponses::put_acceptableResponses(const Trovane::CStringList& responses) {
    m_responses = responses;
    encode();
}

void CExtAcceptableResponses::encode() {
    value() = asn1Encode<ASN1T_AcceptableResponses_traits>(m_responses);
}

// Reads into a separate list so that bytes that fail to decode leave the current list untouched.
void CExtAcceptableResponses::decode() {
    Trovane::CStringList read;
    asn1Decode<ASN1T_AcceptableResponses_traits>(get_value(), read);
    m_responses = read;
}

void ASN1T_AcceptableResponses_traits::set(ASN1CTXT* ctxt, ASN1_T& out,
                                           const Trovane::CStringList& in) {
    OidList_traits::set(ctxt, out, in);
}

void ASN1T_AcceptableResponses_traits::get(const ASN1_T& in, Trovane::CStringList& out) {
    OidList_traits::get(in, out);
}

void ASN1T_AcceptableResponses_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_AcceptableResponses(ctxt, &in, &out));
}

// ---- ArchiveCutoff --------------------------------------------------------------------------

CExtArchiveCutoff::CExtArchiveCutoff(const Trovane::CBlob& value) : CExtValue(kOid, value) {
    decode();
}

CExtArchiveCutoff::CExtArchiveCutoff(const Trovane::CDateTime& cutoff)
    : CExtValue(kOid), m_cutoff(cutoff) {
    encode();
}

void CExtArchiveCutoff::put_archiveCutoff(const Trovane::CDateTime& cutoff) {
    m_cutoff = cutoff;
    encode();
}

void CExtArchiveCutoff::encode() {
    value() = asn1Encode<ASN1GeneralizedTime_traits>(m_cutoff);
}

void CExtArchiveCutoff::decode() {
    Trovane::CDateTime read;
    asn1Decode<ASN1GeneralizedTime_traits>(get_value(), read);
    m_cutoff = read;
}

// ---- ServiceLocator -------------------------------------------------------------------------

CExtServiceLocatorImpl::CExtServiceLocatorImpl(const CExtServiceLocatorImpl& other) {
    *this = other;
}

// The locator is optional and owned, so it is cloned rather than shared; the issuer is a plain
// value.
CExtServiceLocatorImpl& CExtServiceLocatorImpl::operator=(const CExtServiceLocatorImpl& other) {
    if (this != &other) {
        issuer = other.issuer;
        copy_to_auto_ptr(locator, other.locator.get());
    }
    return *this;
}

CExtServiceLocator::CExtServiceLocator(const Trovane::CBlob& value) : CExtValue(kOid, value) {
    decode();
}

void CExtServiceLocator::put_issuer(const Trovane::CBlob& issuer) {
    m_content.issuer = issuer;
    encode();
}

// The locator is remembered even when nothing is encoded yet. Setting the locator first and the
// issuer second therefore works: put_issuer then encodes both.
void CExtServiceLocator::put_locator(const CAuthorityInfoAccessSyntax* locator) {
    copy_to_auto_ptr(m_content.locator, locator);
    if (!m_content.issuer.empty()) {
        encode();
    }
}

void CExtServiceLocator::encode() {
    value() = asn1Encode<ASN1T_ServiceLocator_traits>(*this);
}

void CExtServiceLocator::decode() {
    CExtServiceLocator read;
    asn1Decode<ASN1T_ServiceLocator_traits>(get_value(), read);
    m_content = read.m_content;
    // The value is written again from what was read, so after a decode, and so after construction
    // from bytes, it holds the encoding made here, which need not match the received bytes.
    encode();
}

void ASN1T_ServiceLocator_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CExtServiceLocator& in) {
    ASN1_T v{};
    ASN1T_Name_traits::set(ctxt, v.issuer, in.get_issuer());
    // The type library writes the locator always; an absent one is an empty list.
    if (in.get_locator() != nullptr && !in.get_locator()->empty()) {
        ASN1T_AuthorityInfoAccessSyntax_traits::set(ctxt, v.locator, *in.get_locator());
    } else {
        checkCoding(rtSeqOfInit(ctxt, &v.locator));
    }
    out = v;
}

void ASN1T_ServiceLocator_traits::get(const ASN1_T& in, CExtServiceLocator& out) {
    CExtServiceLocatorImpl content;
    ASN1T_Name_traits::get(in.issuer, content.issuer);
    // Mirrors set: an empty list is what set writes for a missing locator, so it is read back as
    // null and not as an empty list.
    if (rtSeqOfCount(in.locator) > 0) {
        CAuthorityInfoAccessSyntax locator;
        ASN1T_AuthorityInfoAccessSyntax_traits::get(in.locator, locator);
        content.locator.reset(new CAuthorityInfoAccessSyntax(locator));
    }
    out.m_content = content;
}

void ASN1T_ServiceLocator_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(asn1data::asn1Copy_ServiceLocator(ctxt, &in, &out));
}

// ---- CRL locator ----------------------------------------------------------------------------

CExtCRLLocator::CExtCRLLocator(const Trovane::CBlob& value) : CExtValue(kOid, value) {
    decode();
}

CExtCRLLocator::CExtCRLLocator(const CCRLDistPointsSyntax& points)
    : CExtValue(kOid), m_points(points) {
    encode();
}

void CExtCRLLocator::put_distributionPoints(const CCRLDistPointsSyntax& points) {
    m_points = points;
    encode();
}

void CExtCRLLocator::encode() {
    value() = asn1Encode<ASN1T_CRLDistPointsSyntax_traits>(m_points);
}

void CExtCRLLocator::decode() {
    CCRLDistPointsSyntax read;
    asn1Decode<ASN1T_CRLDistPointsSyntax_traits>(get_value(), read);
    m_points = read;
}

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

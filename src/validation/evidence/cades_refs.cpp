/*
 * Converts the CAdES references to OCSP responses, CRLs and certificates, and the revocation
 * values themselves, between C++ objects and ASN.1. The classes encode and decode through traits
 * types: set fills an ASN.1 structure with memory from a context, get builds an object from a
 * structure, and the traits of an outer type call those of the types nested in it. Revocation
 * values have a quicker path of their own, which keeps received OCSP responses octet for octet,
 * with their parsed form beside them, and can share parsed responses with values decoded earlier.
 * The comparisons at the end work member by member.
 */
#include "validation/evidence/cades_refs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "asn1/asn1_convert.h"
#include "asn1/name.h"
#include "asn1/signing_cert_id.h"
#include "asn1rt/tlv.h"
#include "validation/evidence/der_elements.h"

namespace Trovane {
namespace PKI {
namespace CAdES {

using ASN1::allocZ;
using ASN1::checkCoding;

namespace {

// These are positive numbers, for which the FAILED macro is false, so a handler has to compare the
// code itself.
const HRESULT kBareInvalidData = ERROR_INVALID_DATA;  // raised bare, not as an HRESULT
const HRESULT kBareInvalidTime = ERROR_INVALID_TIME;

// These typedefs tie an ASN.1 element type and its traits to the C++ element and list classes, so
// that whole lists are converted through the traits of one element.
typedef ASN1::ASN1TSeqOfList_traits<ASN1CADES::ASN1T_OcspResponsesID, ASN1T_OcspResponsesID_traits,
                                    COcspResponsesID, COcspListID>
    OcspResponsesList_traits;
typedef ASN1::ASN1TSeqOfList_traits<ASN1CADES::ASN1T_CrlValidatedID, ASN1T_CrlValidatedID_traits,
                                    CCrlValidatedID, CCRLListID>
    CrlValidatedList_traits;
typedef ASN1::ASN1TSeqOfList_traits<ASN1CADES::ASN1T_CrlOcspRef, ASN1T_CrlOcspRef_traits,
                                    CCrlOcspRef, CCompleteRevocationRefs>
    CrlOcspRefList_traits;
typedef ASN1::ASN1TSeqOfList_traits<asn1data::ASN1T_OtherCertID, ASN1::ASN1T_OtherCertID_traits,
                                    ASN1::COtherCertID, CCompleteCertificateRefs>
    OtherCertIDList_traits;
typedef ASN1::ASN1TSeqOfList_traits<asn1data::ASN1T_CertificateList,
                                    ASN1::ASN1T_CertificateList_traits, CBlob, CBlobList>
    CrlValuesList_traits;
typedef ASN1::ASN1TSeqOfList_traits<asn1data::ASN1T_BasicOCSPResponse,
                                    OCSP::ASN1T_BasicOCSPResponse_traits, CBlob, CBlobList>
    OcspValuesList_traits;

// The UTCTime text of t: whole seconds, years 1950 to 2049 only.
std::string UtcTimeText(const CDateTime& t) {
    // Rounds down to the whole second, also before 1970, where % gives a negative remainder:
    // -1250000 leaves -250000, which becomes 750000, and taking that away gives -2000000, two full
    // seconds before the epoch.
    int64_t part = t.microsecondsSinceUnixEpoch() % 1000000;
    if (part < 0) {
        part += 1000000;
    }
    CDateTime whole = t - CDateTimeSpan::FromMicroseconds(part);
    // Two year digits can name just these hundred years; FromUtcTimeText maps them back the same
    // way, so another year would come back as a different one.
    if (whole.year() < 1950 || whole.year() > 2049) {
        ATL::AtlThrow(kBareInvalidTime);
    }
    // Drops the century: a text that starts with 2024 then starts with 24.
    return whole.getGeneralizedTime().substr(2);
}

CDateTime FromUtcTimeText(const char* text) {
    // The tests stop at the first that holds, so text[1] is not read when the text is empty. The
    // rest of the text is left for CDateTime to judge.
    if (text == nullptr || text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9') {
        ATL::AtlThrow(ASN1::kHrCoding);
    }
    int yy = (text[0] - '0') * 10 + (text[1] - '0');
    // The pivot is 50: 49 becomes 2049 and 50 becomes 1950.
    std::string full = std::string(yy < 50 ? "20" : "19") + text;
    try {
        return CDateTime(full);
    } catch (const ATL::CAtlException&) {
        // Whatever CDateTime objects to is reported as a coding error, since the text comes from
        // an encoded structure.
        ATL::AtlThrow(ASN1::kHrCoding);
    }
}

}  // namespace

// ---- COcspIdentifier ----

CBlob COcspIdentifier::encode() const {
    return ASN1::asn1Encode<ASN1T_OcspIdentifier_traits>(*this);
}
void COcspIdentifier::decode(const CBlob& e) {
    ASN1::asn1Decode<ASN1T_OcspIdentifier_traits>(e, *this);
}

void ASN1T_OcspIdentifier_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const COcspIdentifier& in) {
    // Like the other set methods that build a local value, this writes out at the very end, so an
    // exception on the way leaves out unchanged.
    ASN1_T value{};
    OCSP::ASN1T_ResponderID_traits::set(ctxt, value.ocspResponderID, in.get_ocspResponderID());
    // The text is duplicated into ctxt because the string from getGeneralizedTime is gone at the
    // end of this statement.
    value.producedAt = ASN1::dupText(ctxt, in.get_producedAt().getGeneralizedTime().c_str());
    out = value;
}

void ASN1T_OcspIdentifier_traits::get(const ASN1_T& in, COcspIdentifier& out) {
    // Both parts are read into locals first; if the second one cannot be read, out has not been
    // given the first.
    OCSP::CResponderID id;
    OCSP::ASN1T_ResponderID_traits::get(in.ocspResponderID, id);
    CDateTime producedAt;
    ASN1::ASN1GeneralizedTime_traits::get(in.producedAt, producedAt);
    out.put_ocspResponderID(std::move(id));
    out.put_producedAt(producedAt);
}

void ASN1T_OcspIdentifier_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(ASN1CADES::asn1Copy_OcspIdentifier(ctxt, &in, &out));
}

// ---- COcspResponsesID ----

COcspResponsesID::COcspResponsesID(const COcspResponsesID& other) : m_id(other.m_id) {
    // The hash is optional and has a single owner, so the copy needs an object of its own.
    ASN1::copy_to_auto_ptr(m_hash, other.m_hash.get());
}

COcspResponsesID& COcspResponsesID::operator=(const COcspResponsesID& other) {
    if (this != &other) {
        // The new hash is made before any member changes, so a failure while copying it leaves
        // this object as it was. The move at the end cannot fail.
        std::unique_ptr<ASN1::COtherHash> hash;
        ASN1::copy_to_auto_ptr(hash, other.m_hash.get());
        m_id = other.m_id;
        m_hash = std::move(hash);
    }
    return *this;
}

CBlob COcspResponsesID::encode() const {
    return ASN1::asn1Encode<ASN1T_OcspResponsesID_traits>(*this);
}
void COcspResponsesID::decode(const CBlob& e) {
    ASN1::asn1Decode<ASN1T_OcspResponsesID_traits>(e, *this);
}

void ASN1T_OcspResponsesID_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const COcspResponsesID& in) {
    ASN1_T value{};
    ASN1T_OcspIdentifier_traits::set(ctxt, value.ocspIdentifier, in.get_ocspIdentifier());
    // A null pointer stands for an absent optional field, and value{} starts with it null. The
    // memory comes from ctxt, so the filled structure must not be used after ctxt is gone.
    if (in.get_ocspRepHash() != nullptr) {
        value.ocspRepHash = allocZ<ASN1CADES::ASN1T_OtherHash>(ctxt);
        ASN1::ASN1T_OtherHash_traits::set(ctxt, *value.ocspRepHash, *in.get_ocspRepHash());
    }
    out = value;
}

void ASN1T_OcspResponsesID_traits::get(const ASN1_T& in, COcspResponsesID& out) {
    COcspIdentifier id;
    ASN1T_OcspIdentifier_traits::get(in.ocspIdentifier, id);
    std::unique_ptr<ASN1::COtherHash> hash;
    if (in.ocspRepHash != nullptr) {
        hash.reset(new ASN1::COtherHash);
        ASN1::ASN1T_OtherHash_traits::get(*in.ocspRepHash, *hash);
    }
    out.put_ocspIdentifier(std::move(id));
    out.put_ocspRepHash(std::move(hash));
}

void ASN1T_OcspResponsesID_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(ASN1CADES::asn1Copy_OcspResponsesID(ctxt, &in, &out));
}

// ---- COcspListID ----

CBlob COcspListID::encode() const {
    return ASN1::asn1Encode<ASN1T_OcspListID_traits>(*this);
}
void COcspListID::decode(const CBlob& e) {
    ASN1::asn1Decode<ASN1T_OcspListID_traits>(e, *this);
}

void ASN1T_OcspListID_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const COcspListID& in) {
    ASN1_T value{};
    // The list object is itself the sequence of its elements, so it is passed whole to the list
    // traits.
    OcspResponsesList_traits::set(ctxt, value.ocspResponses, in);
    out = value;
}
void ASN1T_OcspListID_traits::get(const ASN1_T& in, COcspListID& out) {
    OcspResponsesList_traits::get(in.ocspResponses, out);
}
void ASN1T_OcspListID_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(ASN1CADES::asn1Copy_OcspListID(ctxt, &in, &out));
}

// ---- CCrlIdentifier ----

CCrlIdentifier::CCrlIdentifier(const CCrlIdentifier& other)
    : m_issuer(other.m_issuer), m_issuedTime(other.m_issuedTime) {
    ASN1::copy_to_auto_ptr(m_number, other.m_number.get());
}

CCrlIdentifier& CCrlIdentifier::operator=(const CCrlIdentifier& other) {
    if (this != &other) {
        // Same order as in COcspResponsesID: the part on the heap is copied before the members are
        // touched.
        std::unique_ptr<ASN1::CBigInteger> number;
        ASN1::copy_to_auto_ptr(number, other.m_number.get());
        m_issuer = other.m_issuer;
        m_issuedTime = other.m_issuedTime;
        m_number = std::move(number);
    }
    return *this;
}

// Reads the number as octets with the highest first: 01 02 gives 0x0102, which is 258. An absent
// number raises an error and is not taken for 0.
int CCrlIdentifier::get_intCrlNumber() const {
    if (!m_number) {
        ATL::AtlThrow(kBareInvalidData);
    }
    unsigned long long value = 0;
    for (size_t i = 0; i < m_number->cbData(); ++i) {
        value = (value << 8) | m_number->pbData()[i];
        // Tested after each octet, not at the end: value is below 2^31 before each shift, so it
        // stays below 2^39 and cannot overflow 64 bits however long the number is. Leading zero
        // octets do no harm.
        if (value >= 0x80000000ull) {
            ATL::AtlThrow(kBareInvalidData);
        }
    }
    return static_cast<int>(value);
}

void CCrlIdentifier::put_crlNumber(const int* number) {
    // Null removes the number, which differs from setting it to 0: an absent number is left out of
    // the encoding.
    if (number == nullptr) {
        m_number.reset();
        return;
    }
    if (*number < 0) {
        ATL::AtlThrow(kBareInvalidData);
    }
    // Room for 0x, eight hex digits and the closing zero. For 258 the text is 0x00000102.
    char text[11];
    int n = std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(*number));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) {
        ATL::AtlThrow(kBareInvalidData);
    }
    // Converted into a new object first, so the earlier number survives if the conversion throws.
    std::unique_ptr<ASN1::CBigInteger> value(new ASN1::CBigInteger);
    ASN1::ASN1StringToBigInteger(text, *value);
    m_number = std::move(value);
}

CBlob CCrlIdentifier::encode() const {
    return ASN1::asn1Encode<ASN1T_CrlIdentifier_traits>(*this);
}
void CCrlIdentifier::decode(const CBlob& e) {
    ASN1::asn1Decode<ASN1T_CrlIdentifier_traits>(e, *this);
}

void ASN1T_CrlIdentifier_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CCrlIdentifier& in) {
    ASN1_T value{};
    ASN1::ASN1T_Name_traits::set(ctxt, value.crlissuer, in.get_crlissuer());
    // Raises an error for a time outside 1950 to 2049, and drops fractions of a second, so a time
    // read back can be slightly earlier than the one put in.
    std::string time = UtcTimeText(in.get_crlIssuedTime());
    value.crlIssuedTime = ASN1::dupText(ctxt, time.c_str());
    if (value.crlIssuedTime == nullptr) {
        ATL::AtlThrow(E_OUTOFMEMORY);
    }
    if (in.get_longCrlNumber() != nullptr) {
        value.crlNumber = ASN1::BigIntegerToASN1String(ctxt, *in.get_longCrlNumber());
    }
    out = value;
}

void ASN1T_CrlIdentifier_traits::get(const ASN1_T& in, CCrlIdentifier& out) {
    CBlob issuer;
    ASN1::ASN1T_Name_traits::get(in.crlissuer, issuer);
    CDateTime issued = FromUtcTimeText(in.crlIssuedTime);
    std::unique_ptr<ASN1::CBigInteger> number;
    // An absent number stays null, so that matches() and the comparisons can tell it from a number
    // of 0.
    if (in.crlNumber != nullptr) {
        number.reset(new ASN1::CBigInteger);
        ASN1::ASN1StringToBigInteger(in.crlNumber, *number);
    }
    out.put_crlissuer(issuer);
    out.put_crlIssuedTime(issued);
    out.put_longCrlNumber(number.get());
}

void ASN1T_CrlIdentifier_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(ASN1CADES::asn1Copy_CrlIdentifier(ctxt, &in, &out));
}

// ---- CCrlValidatedID ----

CCrlValidatedID::CCrlValidatedID(const CCrlValidatedID& other) : m_hash(other.m_hash) {
    ASN1::copy_to_auto_ptr(m_identifier, other.m_identifier.get());
}

CCrlValidatedID& CCrlValidatedID::operator=(const CCrlValidatedID& other) {
    if (this != &other) {
        // Copied before m_hash changes, for the same reason as in the assignments above.
        std::unique_ptr<CCrlIdentifier> id;
        ASN1::copy_to_auto_ptr(id, other.m_identifier.get());
        m_hash = other.m_hash;
        m_identifier = std::move(id);
    }
    return *this;
}

// Looser than operator==: the flags say which one-sided gaps are tolerated, and SameName compares
// the issuers under issuerEitherOrder. What both sides carry must still agree. Example: with equal
// hashes, times and issuers, number 5 against no number gives allowMissingNumber, while 5 against
// 6 gives false.
bool CCrlValidatedID::matches(const CCrlValidatedID& other, bool allowMissingIdentifier,
                              bool allowMissingNumber, bool issuerEitherOrder) const {
    // The hash is compared first and no flag relaxes it; the identifier can merely add reasons to
    // refuse.
    if (m_hash != other.m_hash) {
        return false;
    }
    const CCrlIdentifier* a = m_identifier.get();
    const CCrlIdentifier* b = other.m_identifier.get();
    if (a == nullptr && b == nullptr) {
        return true;
    }
    // With an identifier on one side alone there is nothing to compare it with, and the caller
    // decides whether the equal hash is enough.
    if (a == nullptr || b == nullptr) {
        return allowMissingIdentifier;
    }
    if (a->get_crlIssuedTime() != b->get_crlIssuedTime() ||
        !ASN1::SameName(a->get_crlissuer(), b->get_crlissuer(), issuerEitherOrder)) {
        return false;
    }
    const ASN1::CBigInteger* na = a->get_longCrlNumber();
    const ASN1::CBigInteger* nb = b->get_longCrlNumber();
    if (na == nullptr && nb == nullptr) {
        return true;
    }
    if (na == nullptr || nb == nullptr) {
        return allowMissingNumber;
    }
    return *na == *nb;
}

CBlob CCrlValidatedID::encode() const {
    return ASN1::asn1Encode<ASN1T_CrlValidatedID_traits>(*this);
}
void CCrlValidatedID::decode(const CBlob& e) {
    ASN1::asn1Decode<ASN1T_CrlValidatedID_traits>(e, *this);
}

void ASN1T_CrlValidatedID_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CCrlValidatedID& in) {
    ASN1_T value{};
    ASN1::ASN1T_OtherHash_traits::set(ctxt, value.crlHash, in.get_crlHash());
    // Without an identifier the field stays null and the hash alone is encoded.
    if (in.get_crlIdentifier() != nullptr) {
        value.crlIdentifier = allocZ<ASN1CADES::ASN1T_CrlIdentifier>(ctxt);
        ASN1T_CrlIdentifier_traits::set(ctxt, *value.crlIdentifier, *in.get_crlIdentifier());
    }
    out = value;
}

void ASN1T_CrlValidatedID_traits::get(const ASN1_T& in, CCrlValidatedID& out) {
    ASN1::COtherHash hash;
    ASN1::ASN1T_OtherHash_traits::get(in.crlHash, hash);
    std::unique_ptr<CCrlIdentifier> id;
    if (in.crlIdentifier != nullptr) {
        id.reset(new CCrlIdentifier);
        ASN1T_CrlIdentifier_traits::get(*in.crlIdentifier, *id);
    }
    out.put_crlHash(hash);
    out.put_crlIdentifier(id.get());
}

void ASN1T_CrlValidatedID_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(ASN1CADES::asn1Copy_CrlValidatedID(ctxt, &in, &out));
}

// ---- CCRLListID ----

CBlob CCRLListID::encode() const {
    return ASN1::asn1Encode<ASN1T_CRLListID_traits>(*this);
}
void CCRLListID::decode(const CBlob& e) {
    ASN1::asn1Decode<ASN1T_CRLListID_traits>(e, *this);
}

void ASN1T_CRLListID_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CCRLListID& in) {
    ASN1_T value{};
    CrlValidatedList_traits::set(ctxt, value.crls, in);
    out = value;
}
void ASN1T_CRLListID_traits::get(const ASN1_T& in, CCRLListID& out) {
    CrlValidatedList_traits::get(in.crls, out);
}
void ASN1T_CRLListID_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(ASN1CADES::asn1Copy_CRLListID(ctxt, &in, &out));
}

// ---- CCrlOcspRef ----

CCrlOcspRef::CCrlOcspRef(const CCrlOcspRef& other) {
    ASN1::copy_to_auto_ptr(m_crlids, other.m_crlids.get());
    ASN1::copy_to_auto_ptr(m_ocspids, other.m_ocspids.get());
}

CCrlOcspRef& CCrlOcspRef::operator=(const CCrlOcspRef& other) {
    if (this != &other) {
        // Both lists are copied before either member is replaced, so a failure cannot leave the
        // CRL list of one object beside the OCSP list of another.
        std::unique_ptr<CCRLListID> crls;
        std::unique_ptr<COcspListID> ocsps;
        ASN1::copy_to_auto_ptr(crls, other.m_crlids.get());
        ASN1::copy_to_auto_ptr(ocsps, other.m_ocspids.get());
        m_crlids = std::move(crls);
        m_ocspids = std::move(ocsps);
    }
    return *this;
}

CBlob CCrlOcspRef::encode() const {
    return ASN1::asn1Encode<ASN1T_CrlOcspRef_traits>(*this);
}
void CCrlOcspRef::decode(const CBlob& e) {
    ASN1::asn1Decode<ASN1T_CrlOcspRef_traits>(e, *this);
}

void ASN1T_CrlOcspRef_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CCrlOcspRef& in) {
    ASN1_T value{};
    // An empty list is left out just like a missing one. Since get makes a list only for a field
    // that is present, an empty list comes back from a round trip as null.
    if (in.get_crlids() != nullptr && !in.get_crlids()->empty()) {
        value.crlids = allocZ<ASN1CADES::ASN1T_CRLListID>(ctxt);
        ASN1T_CRLListID_traits::set(ctxt, *value.crlids, *in.get_crlids());
    }
    if (in.get_ocspids() != nullptr && !in.get_ocspids()->empty()) {
        value.ocspids = allocZ<ASN1CADES::ASN1T_OcspListID>(ctxt);
        ASN1T_OcspListID_traits::set(ctxt, *value.ocspids, *in.get_ocspids());
    }
    out = value;
}

void ASN1T_CrlOcspRef_traits::get(const ASN1_T& in, CCrlOcspRef& out) {
    std::unique_ptr<CCRLListID> crls;
    std::unique_ptr<COcspListID> ocsps;
    if (in.crlids != nullptr) {
        crls.reset(new CCRLListID);
        ASN1T_CRLListID_traits::get(*in.crlids, *crls);
    }
    if (in.ocspids != nullptr) {
        ocsps.reset(new COcspListID);
        ASN1T_OcspListID_traits::get(*in.ocspids, *ocsps);
    }
    out.put_crlids(std::move(crls));
    out.put_ocspids(std::move(ocsps));
}

void ASN1T_CrlOcspRef_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(ASN1CADES::asn1Copy_CrlOcspRef(ctxt, &in, &out));
}

// ---- CCompleteRevocationRefs, CCompleteCertificateRefs ----

CBlob CCompleteRevocationRefs::encode() const {
    return ASN1::asn1Encode<ASN1T_CompleteRevocationRefs_traits>(*this);
}
void CCompleteRevocationRefs::decode(const CBlob& e) {
    // The direct reader is tried first and has done the whole work when it returns true. Otherwise
    // the general ASN.1 decoder reads the same octets and reports any fault in them.
    if (ReadPlainRevocationRefs(e, *this)) {
        return;
    }
    ASN1::asn1Decode<ASN1T_CompleteRevocationRefs_traits>(e, *this);
}
void ASN1T_CompleteRevocationRefs_traits::set(ASN1CTXT* ctxt, ASN1_T& out,
                                              const CCompleteRevocationRefs& in) {
    CrlOcspRefList_traits::set(ctxt, out, in);
}
void ASN1T_CompleteRevocationRefs_traits::get(const ASN1_T& in, CCompleteRevocationRefs& out) {
    CrlOcspRefList_traits::get(in, out);
}
void ASN1T_CompleteRevocationRefs_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(ASN1CADES::asn1Copy_CompleteRevocationRefs(ctxt, &in, &out));
}

CBlob CCompleteCertificateRefs::encode() const {
    return ASN1::asn1Encode<ASN1T_CompleteCertificateRefs_traits>(*this);
}
void CCompleteCertificateRefs::decode(const CBlob& e) {
    ASN1::asn1Decode<ASN1T_CompleteCertificateRefs_traits>(e, *this);
}
void ASN1T_CompleteCertificateRefs_traits::set(ASN1CTXT* ctxt, ASN1_T& out,
                                               const CCompleteCertificateRefs& in) {
    OtherCertIDList_traits::set(ctxt, out, in);
}
void ASN1T_CompleteCertificateRefs_traits::get(const ASN1_T& in, CCompleteCertificateRefs& out) {
    OtherCertIDList_traits::get(in, out);
}
void ASN1T_CompleteCertificateRefs_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(ASN1CADES::asn1Copy_CompleteCertificateRefs(ctxt, &in, &out));
}

// ---- CRevocationValues ----

CRevocationValues::CRevocationValues(const CRevocationValues& other) {
    ASN1::copy_to_auto_ptr(m_crlVals, other.m_crlVals.get());
    ASN1::copy_to_auto_ptr(m_ocspVals, other.m_ocspVals.get());
    // The parsed responses are shared between the copies, not cloned. Entry i belongs to value i
    // of m_ocspVals, so the two members have to be copied together.
    m_ocspRead = other.m_ocspRead;
}

CRevocationValues& CRevocationValues::operator=(const CRevocationValues& other) {
    if (this != &other) {
        // Both lists are copied in full before the members change, which keeps m_ocspVals and
        // m_ocspRead in step even if a copy fails.
        std::unique_ptr<CBlobList> crls, ocsps;
        ASN1::copy_to_auto_ptr(crls, other.m_crlVals.get());
        ASN1::copy_to_auto_ptr(ocsps, other.m_ocspVals.get());
        m_crlVals = std::move(crls);
        m_ocspVals = std::move(ocsps);
        m_ocspRead = other.m_ocspRead;
    }
    return *this;
}

CBlob CRevocationValues::encode() const {
    return ASN1::asn1Encode<ASN1T_RevocationValues_traits>(*this);
}
namespace {

// One DER element header at p (single-octet tags, definite lengths of at most four octets in
// their shortest form); false for anything else.
bool DerHeader(const BYTE* p, const BYTE* end, BYTE& tag, const BYTE*& content, size_t& length) {
    ASN1TagInfo info{};
    // An element takes at least a tag and a length octet. Low tag bits that are all set announce a
    // tag number in further octets, which this reader refuses.
    if (end - p < 2 || (p[0] & 0x1f) == 0x1f ||
        rtReadDerHeader(p, static_cast<size_t>(end - p), &info) != 0) {
        return false;
    }
    tag = p[0];
    content = p + info.headerLength;
    length = info.contentLength;
    return true;
}

// Whether [p, end) is a run of elements a DER encoder would write again octet for octet: what a
// decode and re-encoding would change (indefinite or long lengths, constructed strings, a FALSE
// or non-0xFF BOOLEAN, an explicit version 0, padded integers, set members out of order, set
// bits past a BIT STRING's end) is refused.
bool WrittenAsDer(const BYTE* p, const BYTE* end, int depth) {
    // The sign of depth carries a flag and its size the nesting. For a SET at depth 0 the
    // recursive call gets -(0 + 1) = -1, which means members to be in order, at depth 1. Nested
    // calls use at least 1, so the sign is never lost on a zero.
    const bool setMembers = depth < 0;  // the caller asks for a SET's member order
    depth = depth < 0 ? -depth : depth;
    // Bounds the recursion whatever the input. Deeper nesting is not an error: false merely sends
    // the caller to the slower way.
    if (depth > 24) {
        return false;
    }
    const BYTE* previous = nullptr;
    size_t previousSize = 0;
    while (p < end) {
        BYTE tag;
        const BYTE* content;
        size_t n;
        if (!DerHeader(p, end, tag, content, n)) {
            return false;
        }
        const BYTE* next = content + n;
        // Bit 0x20 marks a constructed element, whose content is again a run of elements. Among
        // universal tags just SEQUENCE (16) and SET (17) may be constructed in DER.
        if (tag & 0x20) {
            const BYTE number = tag & 0x1f;
            if ((tag & 0xc0) == 0 && number != 16 && number != 17) {
                return false;
            }
            // An explicit [0] version of 0 (v1) is its DEFAULT, which DER leaves out.
            if (tag == 0xa0 && n == 3 && content[0] == 0x02 && content[1] == 1 && content[2] == 0) {
                return false;
            }
            // Tag 0x31 is a SET, so the negative depth asks for the order check on its members.
            if (!WrittenAsDer(content, next, tag == 0x31 ? -(depth + 1) : depth + 1)) {
                return false;
            }
        } else if ((tag == 0x02 || tag == 0x0a) &&
                   (n == 0 || (n > 1 && ((content[0] == 0 && content[1] < 0x80) ||
                                         (content[0] == 0xff && content[1] >= 0x80))))) {
            // An INTEGER or ENUMERATED with no content or with a redundant first octet. 00 7F is
            // 127 with padding and is refused, while 00 80 is 128 and needs its zero. Likewise FF
            // 80 is a padded -128, while FF 7F is -129 and stays.
            return false;
        } else if (tag == 0x05 && n != 0) {
            return false;
        } else if (tag == 0x01 && (n != 1 || content[0] != 0xff)) {
            // FALSE is a valid DER value, but where it is a field's DEFAULT an encoder leaves it
            // out. This scan does not know the fields, so it refuses each FALSE.
            return false;
        } else if (tag == 0x03 && (n == 0 || content[0] > 7 || (n == 1 && content[0] != 0) ||
                                   (n > 1 && (content[n - 1] & ((1u << content[0]) - 1)) != 0))) {
            // The first octet of a BIT STRING counts the unused bits at its end, 0 to 7, and these
            // must be zero. With 3 unused the mask is 7: a last octet of A8 passes and A9 is
            // refused. A string without bits must count 0 unused.
            return false;
        }
        // DER sorts the members of a SET OF by their encoded octets, so each is compared, header
        // included, with the one before: 02 01 05 ahead of 02 01 03 is refused. Equal members
        // pass.
        if (setMembers && previous != nullptr) {
            const size_t size = static_cast<size_t>(next - p);
            const int order = std::memcmp(previous, p, std::min(previousSize, size));
            if (order > 0 || (order == 0 && previousSize > size)) {
                return false;
            }
        }
        previous = p;
        previousSize = static_cast<size_t>(next - p);
        p = next;
    }
    return true;
}

// The BasicOCSPResponses of encoded RevocationValues as received, when each is written as DER
// (their decoding written again would give the same octets); false leaves out untouched.
bool ReceivedOcspValues(const CBlob& encoded, size_t count, CBlobList& out) {
    const BYTE* end = encoded.pbData() + encoded.cbData();
    BYTE tag;
    const BYTE* content;
    size_t n;
    // The outer SEQUENCE must fill the input exactly; octets left over after it make the function
    // give up.
    if (!DerHeader(encoded.pbData(), end, tag, content, n) || tag != 0x30 || content + n != end) {
        return false;
    }
    for (const BYTE* p = content; p < end; p = content + n) {
        if (!DerHeader(p, end, tag, content, n)) {
            return false;
        }
        // Passes over the other fields, such as CRL values, to reach the [1] that holds the OCSP
        // values. content and n still describe the field passed over, so the loop step lands on
        // the next one.
        if (tag != 0xa1) {
            continue;
        }
        const BYTE* listEnd = content + n;
        // The tag [1] wraps a SEQUENCE, which must fill it. From here on content and n describe
        // that inner list, which is why listEnd was saved first.
        if (!DerHeader(content, listEnd, tag, content, n) || tag != 0x30 ||
            content + n != listEnd) {
            return false;
        }
        CBlobList read;
        for (const BYTE* q = content; q < listEnd; q = content + n) {
            if (!DerHeader(q, listEnd, tag, content, n) || tag != 0x30 ||
                !WrittenAsDer(q, content + n, 0)) {
                return false;
            }
            // The element is kept whole, from its tag at q to the end of its content.
            read.emplace_back(q, static_cast<size_t>(content + n - q));
        }
        // count comes from the real decoder. A different number here would mean that the two read
        // the input differently, and the values could not be paired by position.
        if (read.size() != count) {
            return false;
        }
        out.swap(read);
        return true;
    }
    return false;
}

// Each OCSP value of decoded as its own decoding would read it from received (the same octets):
// the decoding done here is not done again for it. One whose reading finds a fault is left
// unread, for its own decoding to report.
std::shared_ptr<CRevocationValues::ReadResponses> ReadOcspValues(const ASN1TSeqOfList decoded,
                                                                 const CBlobList& received) {
    auto read = std::make_shared<CRevocationValues::ReadResponses>();
    read->reserve(received.size());
    size_t i = 0;
    for (const CBlob& bytes : received) {
        // The two lists run in step: element i of the decoded structure must be the response whose
        // octets are entry i of received.
        const auto* value = ::rtSeqOfAt<asn1data::ASN1T_BasicOCSPResponse>(decoded, i++);
        std::shared_ptr<OCSP::CBasicResponse> response;
        if (value != nullptr) {
            response = std::make_shared<OCSP::CBasicResponse>();
            try {
                response->read(*value, bytes);
            } catch (const ATL::CAtlException&) {
                response.reset();
            }
        }
        // Pushed even when null, so that later entries keep the position of their values.
        read->push_back(std::move(response));
    }
    return read;
}

}  // namespace

namespace {

// The OCSP values of encoded as decode reads them, each decoded on its own, and each whose octets
// are those of a value read in known taken from there rather than read again. Only for values of
// OCSP responses alone, each written as DER, one of them known: a whole in that form decodes
// exactly when each value does, and the same octets read alike. False, out untouched, when it is
// not that form or a value does not decode (decode then reads the whole and reports the fault).
bool ReadSharing(const CBlob& encoded, const CRevocationValues& known, CBlobList& values,
                 std::shared_ptr<CRevocationValues::ReadResponses>& read) {
    const BYTE* p = encoded.pbData();
    const BYTE* end = p + encoded.cbData();
    const BYTE *outer, *tagged, *list;
    size_t outerSize, taggedSize, listSize;
    // The nesting looked for is 30, A1, 30: the outer SEQUENCE, the tag [1] of the OCSP values and
    // the list in it. A message that also carries CRL values, or an empty list, goes to the
    // ordinary decoding.
    if (p == nullptr || known.get_ocspVals() == nullptr || !Only(p, end, 0x30, outer, outerSize) ||
        !Only(outer, outer + outerSize, 0xa1, tagged, taggedSize) ||
        !Only(tagged, tagged + taggedSize, 0x30, list, listSize) || listSize == 0) {
        return false;
    }
    // Where each value lies, and the value of known with the same octets (null: none).
    struct Value {
        const BYTE* at;
        size_t size;
        std::shared_ptr<const OCSP::CBasicResponse> same;
    };
    std::vector<Value> found;
    bool anyKnown = false;
    for (const BYTE* q = list; q < list + listSize;) {
        const BYTE* at = q;
        const BYTE* content;
        size_t n;
        // Take moves q past the element, which is why the loop has no step of its own; from at to
        // q lies the element with its header.
        if (!Take(q, list + listSize, 0x30, content, n) || !WrittenAsDer(at, q, 0)) {
            return false;
        }
        Value value{at, static_cast<size_t>(q - at), nullptr};
        size_t i = 0;
        for (const CBlob& other : *known.get_ocspVals()) {
            // Sizes are compared first, so memcmp runs within both buffers. i advances with the
            // list, because the parsed response is looked up by position.
            if (other.cbData() == value.size &&
                std::memcmp(other.pbData(), value.at, value.size) == 0) {
                value.same = known.get_ocspReadShared(i);
            }
            // The search ends at a parsed response, not at equal octets: if the matching entry has
            // none, a later entry with the same octets may still supply one.
            if (value.same != nullptr) {
                break;
            }
            ++i;
        }
        anyKnown = anyKnown || value.same != nullptr;
        found.push_back(std::move(value));
    }
    // With nothing to share, this way would save no work, so the whole is left to the ordinary
    // decoding.
    if (!anyKnown) {
        return false;
    }
    CBlobList bytes;
    auto responses = std::make_shared<CRevocationValues::ReadResponses>();
    responses->reserve(found.size());
    // Keeps the order of the message, so that entry i of responses belongs to entry i of bytes,
    // whether it was shared or read anew.
    for (Value& value : found) {
        bytes.emplace_back(value.at, value.size);
        if (value.same != nullptr) {
            responses->push_back(std::move(value.same));
            continue;
        }
        ASN1BERDecodeBuffer buf(value.at, value.size);
        asn1data::ASN1T_BasicOCSPResponse decoded{};
        // A value that does not decode ends the attempt. The outputs are still untouched, and the
        // ordinary decoding will report the error.
        if (asn1data::ASN1C_BasicOCSPResponse(buf, decoded).decode() < 0) {
            return false;
        }
        // As ReadOcspValues: one whose reading finds a fault is left for its own decoding.
        std::shared_ptr<OCSP::CBasicResponse> response = std::make_shared<OCSP::CBasicResponse>();
        try {
            response->read(decoded, bytes.back());
        } catch (const ATL::CAtlException&) {
            response.reset();
        }
        responses->push_back(std::move(response));
    }
    // The outputs change from here on, after the last step that can fail.
    values.swap(bytes);
    read = std::move(responses);
    return true;
}

}  // namespace

void CRevocationValues::decode(const CBlob& e, const CRevocationValues& known) {
    std::unique_ptr<CBlobList> ocsps(new CBlobList);
    std::shared_ptr<ReadResponses> read;
    // ReadSharing works on locals, and the members change after it has finished, so known may even
    // be this same object.
    if (!ReadSharing(e, known, *ocsps, read)) {
        decode(e);
        return;
    }
    // This form carries no CRL values, so those of an earlier decoding must go.
    m_crlVals.reset();
    m_ocspVals = std::move(ocsps);
    m_ocspRead = std::move(read);
}

// The OCSP responses keep the octets received where those are DER: writing each decoded
// response again (about a tenth of a fresh message's verification) would give the same octets.
void CRevocationValues::decode(const CBlob& e) {
    ASN1BERDecodeBuffer buf(e.pbData(), e.cbData());
    ASN1T_RevocationValues_traits::ASN1_T s{};
    // Raises an exception when the input cannot be decoded. The members are set at the very end,
    // so the object then keeps its earlier values.
    checkCoding(ASN1T_RevocationValues_traits::decode(buf, s));
    std::unique_ptr<CBlobList> crls, ocsps;
    std::shared_ptr<ReadResponses> read;
    if (s.crlVals != nullptr) {
        crls.reset(new CBlobList);
        CrlValuesList_traits::get(s.crlVals, *crls);
    }
    if (s.ocspVals != nullptr) {
        ocsps.reset(new CBlobList);
        // The octets are kept when each response is plain DER. Otherwise the else branch encodes
        // the decoded responses again, and read stays null, so there are no parsed responses to
        // share.
        if (ReceivedOcspValues(e, ::rtSeqOfCount(s.ocspVals), *ocsps)) {
            read = ReadOcspValues(s.ocspVals, *ocsps);
        } else {
            OcspValuesList_traits::get(s.ocspVals, *ocsps);
        }
    }
    // Taken, not copied: the lists hold the responses' octets.
    m_crlVals = std::move(crls);
    m_ocspVals = std::move(ocsps);
    m_ocspRead = std::move(read);
}

void ASN1T_RevocationValues_traits::set(ASN1CTXT* ctxt, ASN1_T& out, const CRevocationValues& in) {
    ASN1_T value{};
    // Empty lists are left out of the encoding, as in CCrlOcspRef, and read back as null.
    if (in.get_crlVals() != nullptr && !in.get_crlVals()->empty()) {
        CrlValuesList_traits::set(ctxt, value.crlVals, *in.get_crlVals());
    }
    if (in.get_ocspVals() != nullptr && !in.get_ocspVals()->empty()) {
        OcspValuesList_traits::set(ctxt, value.ocspVals, *in.get_ocspVals());
    }
    out = value;
}

void ASN1T_RevocationValues_traits::get(const ASN1_T& in, CRevocationValues& out) {
    // Sees the decoded structure but not the octets it came from, so unlike
    // CRevocationValues::decode it cannot keep the OCSP responses as received.
    std::unique_ptr<CBlobList> crls, ocsps;
    if (in.crlVals != nullptr) {
        crls.reset(new CBlobList);
        CrlValuesList_traits::get(in.crlVals, *crls);
    }
    if (in.ocspVals != nullptr) {
        ocsps.reset(new CBlobList);
        OcspValuesList_traits::get(in.ocspVals, *ocsps);
    }
    out.put_crlVals(crls.get());
    out.put_ocspVals(ocsps.get());
}

void ASN1T_RevocationValues_traits::copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out) {
    checkCoding(ASN1CADES::asn1Copy_RevocationValues(ctxt, &in, &out));
}

// ---- equality ----

bool operator==(const COcspIdentifier& a, const COcspIdentifier& b) {
    return a.get_ocspResponderID() == b.get_ocspResponderID() &&
           a.get_producedAt() == b.get_producedAt();
}
bool operator!=(const COcspIdentifier& a, const COcspIdentifier& b) {
    return !(a == b);
}

namespace {
// Two absent values are equal, and an absent one differs from any present one: no CRL number is
// not the same as the number 0.
template <class T>
bool SameOptional(const T* a, const T* b) {
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && *a == *b);
}
template <class L>
bool SameList(const L& a, const L& b) {
    // Equal sizes let j run along with i without an end test of its own. Order counts: the same
    // elements in another order make a different list.
    if (a.size() != b.size()) {
        return false;
    }
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j) {
        if (*i != *j) {
            return false;
        }
    }
    return true;
}
}  // namespace

bool operator==(const COcspResponsesID& a, const COcspResponsesID& b) {
    return a.get_ocspIdentifier() == b.get_ocspIdentifier() &&
           SameOptional(a.get_ocspRepHash(), b.get_ocspRepHash());
}
bool operator!=(const COcspResponsesID& a, const COcspResponsesID& b) {
    return !(a == b);
}

bool operator==(const CCrlIdentifier& a, const CCrlIdentifier& b) {
    // Stricter than CCrlValidatedID::matches: the issuers are compared directly instead of through
    // SameName, and a number on one side alone makes the two unequal.
    return a.get_crlIssuedTime() == b.get_crlIssuedTime() &&
           a.get_crlissuer() == b.get_crlissuer() &&
           SameOptional(a.get_longCrlNumber(), b.get_longCrlNumber());
}
bool operator!=(const CCrlIdentifier& a, const CCrlIdentifier& b) {
    return !(a == b);
}

bool operator==(const CCrlValidatedID& a, const CCrlValidatedID& b) {
    // No gap is tolerated here; for equal hashes with an identifier on one side alone, use matches
    // with its flags.
    return a.get_crlHash() == b.get_crlHash() &&
           SameOptional(a.get_crlIdentifier(), b.get_crlIdentifier());
}
bool operator!=(const CCrlValidatedID& a, const CCrlValidatedID& b) {
    return !(a == b);
}

bool operator==(const COcspListID& a, const COcspListID& b) {
    return SameList(a, b);
}
bool operator!=(const COcspListID& a, const COcspListID& b) {
    return !(a == b);
}
bool operator==(const CCRLListID& a, const CCRLListID& b) {
    return SameList(a, b);
}
bool operator!=(const CCRLListID& a, const CCRLListID& b) {
    return !(a == b);
}

bool operator==(const CCrlOcspRef& a, const CCrlOcspRef& b) {
    // A null list and an empty list are unequal here although both are encoded the same way, so an
    // object with an empty list differs from its own copy after encoding and decoding.
    return SameOptional(a.get_crlids(), b.get_crlids()) &&
           SameOptional(a.get_ocspids(), b.get_ocspids());
}
bool operator!=(const CCrlOcspRef& a, const CCrlOcspRef& b) {
    return !(a == b);
}

}  // namespace CAdES
}  // namespace PKI
}  // namespace Trovane

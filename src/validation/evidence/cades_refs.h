// The validation data a long-term signature carries (RFC 5126): references to the certificates
// and to the CRLs and OCSP responses used to validate a chain, and the revocation values. Value
// classes: deep copies, field-by-field equality, DER through the traits of the CAdES module.
// Optional fields are owned pointers: the getter gives null when absent, the setter copies or,
// given null, removes.
#pragma once

#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "asn1/algorithm.h"
#include "asn1/asn1_bridge.h"
#include "asn1/cert_id.h"
#include "ocsp/ocsp_msg.h"
#include "util/blob.h"
#include "util/datetime.h"
#include "validation/private.h"

namespace Trovane {
namespace PKI {
namespace CAdES {

class COcspIdentifier {
public:
    COcspIdentifier() = default;
    COcspIdentifier(const OCSP::CResponderID& responderID, const CDateTime& producedAt)
        : m_responderID(responderID), m_producedAt(producedAt) {}

    const OCSP::CResponderID& get_ocspResponderID() const { return m_responderID; }
    const CDateTime& get_producedAt() const { return m_producedAt; }
    void put_ocspResponderID(const OCSP::CResponderID& id) { m_responderID = id; }
    void put_producedAt(const CDateTime& t) { m_producedAt = t; }
    void put_ocspResponderID(OCSP::CResponderID&& id) { m_responderID = std::move(id); }

    CBlob encode() const;
    void decode(const CBlob& encoded);

private:
    OCSP::CResponderID m_responderID;
    CDateTime m_producedAt;
};

class COcspResponsesID {
public:
    COcspResponsesID() = default;
    explicit COcspResponsesID(const COcspIdentifier& id) : m_id(id) {}
    COcspResponsesID(const COcspResponsesID& other);
    COcspResponsesID& operator=(const COcspResponsesID& other);

    const COcspIdentifier& get_ocspIdentifier() const { return m_id; }
    const ASN1::COtherHash* get_ocspRepHash() const { return m_hash.get(); }
    void put_ocspIdentifier(const COcspIdentifier& id) { m_id = id; }
    void put_ocspRepHash(const ASN1::COtherHash* hash) { ASN1::copy_to_auto_ptr(m_hash, hash); }
    // The same, taking a value just read rather than copying it.
    void put_ocspIdentifier(COcspIdentifier&& id) { m_id = std::move(id); }
    void put_ocspRepHash(std::unique_ptr<ASN1::COtherHash> hash) { m_hash = std::move(hash); }

    CBlob encode() const;
    void decode(const CBlob& encoded);

private:
    COcspIdentifier m_id;
    std::unique_ptr<ASN1::COtherHash> m_hash;
};

class COcspListID : public std::list<COcspResponsesID> {
public:
    using std::list<COcspResponsesID>::list;
    COcspListID() = default;
    CBlob encode() const;
    void decode(const CBlob& encoded);
};

class CCrlIdentifier {
public:
    CCrlIdentifier() = default;
    CCrlIdentifier(const CBlob& crlissuer, const CDateTime& crlIssuedTime)
        : m_issuer(crlissuer), m_issuedTime(crlIssuedTime) {}
    CCrlIdentifier(const CCrlIdentifier& other);
    CCrlIdentifier& operator=(const CCrlIdentifier& other);

    const CBlob& get_crlissuer() const { return m_issuer; }
    const CDateTime& get_crlIssuedTime() const { return m_issuedTime; }
    const ASN1::CBigInteger* get_longCrlNumber() const { return m_number.get(); }
    // The number as a 32-bit integer; the bare code 13 when absent or not below 2^31.
    int get_intCrlNumber() const;
    void put_crlissuer(const CBlob& issuer) { m_issuer = issuer; }
    void put_crlIssuedTime(const CDateTime& t) { m_issuedTime = t; }
    void put_longCrlNumber(const ASN1::CBigInteger* number) {
        ASN1::copy_to_auto_ptr(m_number, number);
    }
    // Null removes the number; a negative one raises the bare code 13.
    void put_crlNumber(const int* number);

    // crlIssuedTime is a UTCTime: whole seconds, 1950 to 2049 (else the bare code 1901).
    CBlob encode() const;
    void decode(const CBlob& encoded);

private:
    CBlob m_issuer;
    CDateTime m_issuedTime;
    std::unique_ptr<ASN1::CBigInteger> m_number;
};

class CCrlValidatedID {
public:
    CCrlValidatedID() = default;
    explicit CCrlValidatedID(const ASN1::COtherHash& hash) : m_hash(hash) {}
    CCrlValidatedID(const CCrlValidatedID& other);
    CCrlValidatedID& operator=(const CCrlValidatedID& other);

    const ASN1::COtherHash& get_crlHash() const { return m_hash; }
    const CCrlIdentifier* get_crlIdentifier() const { return m_identifier.get(); }
    void put_crlHash(const ASN1::COtherHash& hash) { m_hash = hash; }
    void put_crlIdentifier(const CCrlIdentifier* id) { ASN1::copy_to_auto_ptr(m_identifier, id); }

    // Equal hashes; identifiers (and their numbers) compared where both sides carry them, one
    // carried on one side only matching as the flags allow. Issuers are compared as RFC 5280 7.1
    // compares names; issuerEitherOrder (an issuer read from text) also in reverse RDN order.
    bool matches(const CCrlValidatedID& other, bool allowMissingIdentifier, bool allowMissingNumber,
                 bool issuerEitherOrder = false) const;

    CBlob encode() const;
    void decode(const CBlob& encoded);

private:
    ASN1::COtherHash m_hash;
    std::unique_ptr<CCrlIdentifier> m_identifier;
};

class CCRLListID : public std::list<CCrlValidatedID> {
public:
    using std::list<CCrlValidatedID>::list;
    CCRLListID() = default;
    CBlob encode() const;
    void decode(const CBlob& encoded);
};

class CCrlOcspRef {
public:
    CCrlOcspRef() = default;
    CCrlOcspRef(const CCrlOcspRef& other);
    CCrlOcspRef& operator=(const CCrlOcspRef& other);

    const CCRLListID* get_crlids() const { return m_crlids.get(); }
    const COcspListID* get_ocspids() const { return m_ocspids.get(); }
    // The lists themselves, to change in place (null when absent).
    CCRLListID* crlids() { return m_crlids.get(); }
    COcspListID* ocspids() { return m_ocspids.get(); }
    void put_crlids(const CCRLListID* ids) { ASN1::copy_to_auto_ptr(m_crlids, ids); }
    void put_ocspids(const COcspListID* ids) { ASN1::copy_to_auto_ptr(m_ocspids, ids); }
    // The same, taking lists just read rather than copying them.
    void put_crlids(std::unique_ptr<CCRLListID> ids) { m_crlids = std::move(ids); }
    void put_ocspids(std::unique_ptr<COcspListID> ids) { m_ocspids = std::move(ids); }

    // An empty list is written as an absent field.
    CBlob encode() const;
    void decode(const CBlob& encoded);

private:
    std::unique_ptr<CCRLListID> m_crlids;
    std::unique_ptr<COcspListID> m_ocspids;
};

class CCompleteRevocationRefs : public std::list<CCrlOcspRef> {
public:
    using std::list<CCrlOcspRef>::list;
    CCompleteRevocationRefs() = default;
    CBlob encode() const;
    void decode(const CBlob& encoded);
};

// The references read in place, without the type library's tree, when they are in the form
// evidence is written in: DER, each reference empty or of OCSP identifiers alone (a responder by
// a name of plain single-valued RDNs or by key, a producedAt in whole seconds, a hash absent, bare
// SHA-1 or of a known digest without parameters). What it reads is what decode reads from the
// same bytes; false, out untouched, for any other form (decode then reads it the whole way).
bool ReadPlainRevocationRefs(const CBlob& encoded, CCompleteRevocationRefs& out);

class CCompleteCertificateRefs : public std::list<ASN1::COtherCertID> {
public:
    using std::list<ASN1::COtherCertID>::list;
    CCompleteCertificateRefs() = default;
    CBlob encode() const;
    void decode(const CBlob& encoded);
};

class CRevocationValues {
public:
    CRevocationValues() = default;
    CRevocationValues(const CRevocationValues& other);
    CRevocationValues& operator=(const CRevocationValues& other);
    CRevocationValues(CRevocationValues&&) noexcept = default;
    CRevocationValues& operator=(CRevocationValues&&) noexcept = default;

    const CBlobList* get_crlVals() const { return m_crlVals.get(); }
    const CBlobList* get_ocspVals() const { return m_ocspVals.get(); }
    void put_crlVals(const CBlobList* vals) { ASN1::copy_to_auto_ptr(m_crlVals, vals); }
    void put_ocspVals(const CBlobList* vals) {
        ASN1::copy_to_auto_ptr(m_ocspVals, vals);
        m_ocspRead.reset();
    }
    // The OCSP value at index as decode read it, shared with every copy; null where it was not
    // read there (values put, not DER, or a fault its own reading reports).
    const OCSP::CBasicResponse* get_ocspRead(size_t index) const {
        return m_ocspRead && index < m_ocspRead->size() ? (*m_ocspRead)[index].get() : nullptr;
    }
    // The same, shared.
    std::shared_ptr<const OCSP::CBasicResponse> get_ocspReadShared(size_t index) const {
        return m_ocspRead && index < m_ocspRead->size() ? (*m_ocspRead)[index] : nullptr;
    }

    // DER CertificateLists and DER BasicOCSPResponses, each as they are; empty lists are absent.
    CBlob encode() const;
    void decode(const CBlob& encoded);
    // The same, an OCSP value with the octets of one read in known (values of the same
    // verification) taking that reading, shared, rather than being read again.
    void decode(const CBlob& encoded, const CRevocationValues& known);

    using ReadResponses = std::vector<std::shared_ptr<const OCSP::CBasicResponse>>;

private:
    std::unique_ptr<CBlobList> m_crlVals;
    std::unique_ptr<CBlobList> m_ocspVals;
    std::shared_ptr<const ReadResponses> m_ocspRead;
};

bool operator==(const COcspIdentifier& a, const COcspIdentifier& b);
bool operator!=(const COcspIdentifier& a, const COcspIdentifier& b);
bool operator==(const COcspResponsesID& a, const COcspResponsesID& b);
bool operator!=(const COcspResponsesID& a, const COcspResponsesID& b);
bool operator==(const CCrlIdentifier& a, const CCrlIdentifier& b);
bool operator!=(const CCrlIdentifier& a, const CCrlIdentifier& b);
bool operator==(const CCrlValidatedID& a, const CCrlValidatedID& b);
bool operator!=(const CCrlValidatedID& a, const CCrlValidatedID& b);
bool operator==(const COcspListID& a, const COcspListID& b);
bool operator!=(const COcspListID& a, const COcspListID& b);
bool operator==(const CCRLListID& a, const CCRLListID& b);
bool operator!=(const CCRLListID& a, const CCRLListID& b);
bool operator==(const CCrlOcspRef& a, const CCrlOcspRef& b);
bool operator!=(const CCrlOcspRef& a, const CCrlOcspRef& b);

// ---- traits ----

struct ASN1T_OcspIdentifier_traits
    : ASN1::CCodeClassT<ASN1CADES::ASN1T_OcspIdentifier, ASN1CADES::ASN1C_OcspIdentifier> {
    typedef ASN1CADES::ASN1T_OcspIdentifier ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const COcspIdentifier& in);
    static void get(const ASN1_T& in, COcspIdentifier& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};
struct ASN1T_OcspResponsesID_traits
    : ASN1::CCodeClassT<ASN1CADES::ASN1T_OcspResponsesID, ASN1CADES::ASN1C_OcspResponsesID> {
    typedef ASN1CADES::ASN1T_OcspResponsesID ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const COcspResponsesID& in);
    static void get(const ASN1_T& in, COcspResponsesID& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};
struct ASN1T_OcspListID_traits
    : ASN1::CCodeClassT<ASN1CADES::ASN1T_OcspListID, ASN1CADES::ASN1C_OcspListID> {
    typedef ASN1CADES::ASN1T_OcspListID ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const COcspListID& in);
    static void get(const ASN1_T& in, COcspListID& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};
struct ASN1T_CrlIdentifier_traits
    : ASN1::CCodeClassT<ASN1CADES::ASN1T_CrlIdentifier, ASN1CADES::ASN1C_CrlIdentifier> {
    typedef ASN1CADES::ASN1T_CrlIdentifier ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CCrlIdentifier& in);
    static void get(const ASN1_T& in, CCrlIdentifier& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};
struct ASN1T_CrlValidatedID_traits
    : ASN1::CCodeClassT<ASN1CADES::ASN1T_CrlValidatedID, ASN1CADES::ASN1C_CrlValidatedID> {
    typedef ASN1CADES::ASN1T_CrlValidatedID ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CCrlValidatedID& in);
    static void get(const ASN1_T& in, CCrlValidatedID& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};
struct ASN1T_CRLListID_traits
    : ASN1::CCodeClassT<ASN1CADES::ASN1T_CRLListID, ASN1CADES::ASN1C_CRLListID> {
    typedef ASN1CADES::ASN1T_CRLListID ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CCRLListID& in);
    static void get(const ASN1_T& in, CCRLListID& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};
struct ASN1T_CrlOcspRef_traits
    : ASN1::CCodeClassT<ASN1CADES::ASN1T_CrlOcspRef, ASN1CADES::ASN1C_CrlOcspRef> {
    typedef ASN1CADES::ASN1T_CrlOcspRef ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CCrlOcspRef& in);
    static void get(const ASN1_T& in, CCrlOcspRef& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};
struct ASN1T_CompleteRevocationRefs_traits
    : ASN1::CCodeClassT<ASN1CADES::ASN1T_CompleteRevocationRefs,
                        ASN1CADES::ASN1C_CompleteRevocationRefs> {
    typedef ASN1CADES::ASN1T_CompleteRevocationRefs ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CCompleteRevocationRefs& in);
    static void get(const ASN1_T& in, CCompleteRevocationRefs& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};
struct ASN1T_CompleteCertificateRefs_traits
    : ASN1::CCodeClassT<ASN1CADES::ASN1T_CompleteCertificateRefs,
                        ASN1CADES::ASN1C_CompleteCertificateRefs> {
    typedef ASN1CADES::ASN1T_CompleteCertificateRefs ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CCompleteCertificateRefs& in);
    static void get(const ASN1_T& in, CCompleteCertificateRefs& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};
struct ASN1T_RevocationValues_traits
    : ASN1::CCodeClassT<ASN1CADES::ASN1T_RevocationValues, ASN1CADES::ASN1C_RevocationValues> {
    typedef ASN1CADES::ASN1T_RevocationValues ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CRevocationValues& in);
    static void get(const ASN1_T& in, CRevocationValues& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

}  // namespace CAdES
}  // namespace PKI
}  // namespace Trovane

// OCSP messages of RFC 6960 with the system's own ReqCert choice: certificate identifiers and
// status, the request and the response. Value classes; failures raise ATL::CAtlException and
// nothing traces.
#pragma once

#include <list>
#include <memory>

#include "asn1/algorithm.h"
#include "asn1/asn1_bridge.h"
#include "asn1/extension.h"
#include "asn1data/ocsp.h"
#include "capi/wincrypt.h"
#include "util/blob.h"
#include "util/datetime.h"

namespace Trovane {

// The hash of data under algId. With a non-zero hProv the provider stays the caller's; with 0 a
// provider that supports algId is looked up (none: NTE_BAD_ALGID). When phHash is non-null the
// hash handle is handed to the caller, else it is destroyed.
Trovane::CBlob MakeHash(HCRYPTPROV hProv, ALG_ID algId, const Trovane::CBlob& data,
                        HCRYPTHASH* phHash);

namespace PKI {
namespace OCSP {

using Trovane::ASN1::CAlgorithmIdentifier;
using Trovane::ASN1::CAlgorithmIdentifierEx;
using Trovane::ASN1::CBigInteger;

// ---- certificate identifiers ---------------------------------------------------------------

class CCertID {
public:
    CCertID() = default;
    CCertID(const CAlgorithmIdentifier& hashAlgorithm, const Trovane::CBlob& issuerNameHash,
            const Trovane::CBlob& issuerKeyHash, const CBigInteger& serialNumber);
    // Computed from a DER certificate and the DER certificate of its issuer.
    CCertID(const CAlgorithmIdentifierEx& hashAlg, const Trovane::CBlob& cert,
            const Trovane::CBlob& issuerCert);

    const CAlgorithmIdentifier& get_hashAlgorithm() const { return m_hashAlgorithm; }
    const Trovane::CBlob& get_issuerNameHash() const { return m_issuerNameHash; }
    const Trovane::CBlob& get_issuerKeyHash() const { return m_issuerKeyHash; }
    const CBigInteger& get_serialNumber() const { return m_serialNumber; }
    void put_hashAlgorithm(const CAlgorithmIdentifier& v) { m_hashAlgorithm = v; }
    void put_issuerNameHash(const Trovane::CBlob& v) { m_issuerNameHash = v; }
    void put_issuerKeyHash(const Trovane::CBlob& v) { m_issuerKeyHash = v; }
    void put_serialNumber(const CBigInteger& v) { m_serialNumber = v; }

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    CAlgorithmIdentifier m_hashAlgorithm;
    Trovane::CBlob m_issuerNameHash;
    Trovane::CBlob m_issuerKeyHash;
    CBigInteger m_serialNumber;
};

bool operator==(const CCertID& a, const CCertID& b);
bool operator!=(const CCertID& a, const CCertID& b);

class CCertIdWithSignature {
public:
    CCertIdWithSignature() = default;
    CCertIdWithSignature(const Trovane::CBlob& issuer, const CBigInteger& serialNumber,
                         const Trovane::CBlob& tbsCertificateHash,
                         const CAlgorithmIdentifier& signatureAlgorithm,
                         const Trovane::CBlob& signatureValue);
    explicit CCertIdWithSignature(const Trovane::CBlob& cert);

    const Trovane::CBlob& get_issuer() const { return m_issuer; }
    const CBigInteger& get_serialNumber() const { return m_serialNumber; }
    const Trovane::CBlob& get_tbsCertificateHash() const { return m_tbsCertificateHash; }
    const CAlgorithmIdentifier& get_signatureAlgorithm() const { return m_signatureAlgorithm; }
    const Trovane::CBlob& get_signatureValue() const { return m_signatureValue; }
    void put_issuer(const Trovane::CBlob& v) { m_issuer = v; }
    void put_serialNumber(const CBigInteger& v) { m_serialNumber = v; }
    void put_tbsCertificateHash(const Trovane::CBlob& v) { m_tbsCertificateHash = v; }
    void put_signatureAlgorithm(const CAlgorithmIdentifier& v) { m_signatureAlgorithm = v; }
    void put_signatureValue(const Trovane::CBlob& v) { m_signatureValue = v; }

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    Trovane::CBlob m_issuer;
    CBigInteger m_serialNumber;
    Trovane::CBlob m_tbsCertificateHash;
    CAlgorithmIdentifier m_signatureAlgorithm;
    Trovane::CBlob m_signatureValue;
};

bool operator==(const CCertIdWithSignature& a, const CCertIdWithSignature& b);
bool operator!=(const CCertIdWithSignature& a, const CCertIdWithSignature& b);

class CReqCert {
public:
    enum fullCertificateType : uint32_t { certificate = 0, attributeCertificate = 1 };

    class Impl {
    public:
        virtual ~Impl() = default;
        virtual const CCertID* get_certID() const { return nullptr; }
        virtual const Trovane::CBlob* get_fullCert() const { return nullptr; }
        virtual const fullCertificateType* get_fullCertType() const { return nullptr; }
        virtual const CCertIdWithSignature* get_certIdWithSignature() const { return nullptr; }
        virtual Impl* clone() const = 0;
    };

    CReqCert();
    explicit CReqCert(const CCertID& certID);
    CReqCert(fullCertificateType type, const Trovane::CBlob& encodedCertificate);
    explicit CReqCert(const CCertIdWithSignature& id);
    CReqCert(const CReqCert& other);
    CReqCert& operator=(const CReqCert& other);
    ~CReqCert();

    const CCertID* get_certID() const { return m_impl->get_certID(); }
    const Trovane::CBlob* get_fullCert() const { return m_impl->get_fullCert(); }
    const fullCertificateType* get_fullCertType() const { return m_impl->get_fullCertType(); }
    const CCertIdWithSignature* get_certIdWithSignature() const {
        return m_impl->get_certIdWithSignature();
    }
    void put_certID(const CCertID& certID);
    void put_fullCert(fullCertificateType type, const Trovane::CBlob& encodedCertificate);
    void put_certIdWithSignature(const CCertIdWithSignature& id);

private:
    std::unique_ptr<Impl> m_impl;
};

class CCertStatus {
public:
    CCertStatus();
    CCertStatus(const Trovane::CDateTime& revocationTime, const Trovane::ASN1::CrlReason* reason);
    CCertStatus(const CCertStatus& other);
    CCertStatus& operator=(const CCertStatus& other);
    ~CCertStatus();

    bool isGood() const { return get_type() == 0; }
    bool isRevoked() const { return get_type() == 1; }
    bool isUnknown() const { return get_type() == 2; }
    uint32_t get_type() const;
    const Trovane::CDateTime* get_revocationTime() const;
    const Trovane::ASN1::CrlReason* get_revocationReason() const;
    void put_good();
    void put_unknown();
    void put_revoked(const Trovane::CDateTime& revocationTime,
                     const Trovane::ASN1::CrlReason* reason);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// ---- traits --------------------------------------------------------------------------------

struct ASN1T_CertID_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_CertID, asn1data::ASN1C_CertID> {
    typedef asn1data::ASN1T_CertID ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CCertID& in);
    static void get(const ASN1_T& in, CCertID& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_CertIdWithSignature_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_CertIdWithSignature,
                                 asn1data::ASN1C_CertIdWithSignature> {
    typedef asn1data::ASN1T_CertIdWithSignature ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CCertIdWithSignature& in);
    static void get(const ASN1_T& in, CCertIdWithSignature& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_CertStatus_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_CertStatus, asn1data::ASN1C_CertStatus> {
    typedef asn1data::ASN1T_CertStatus ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CCertStatus& in);
    static void get(const ASN1_T& in, CCertStatus& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

void ASN1T_ReqCert_set(ASN1CTXT* ctxt, asn1data::ASN1T_ReqCert& out, const CReqCert& in);
void ASN1T_ReqCert_get(const asn1data::ASN1T_ReqCert& in, CReqCert& out);
void ASN1T_FullCertificate_set(ASN1CTXT* ctxt, asn1data::ASN1T_FullCertificate& out,
                               CReqCert::fullCertificateType type, const Trovane::CBlob& in);
void ASN1T_FullCertificate_get(const asn1data::ASN1T_FullCertificate& in, CReqCert& out);
void ASN1T_CertIdWithSignature_set(ASN1CTXT* ctxt, asn1data::ASN1T_CertIdWithSignature& out,
                                   const CCertIdWithSignature& in);
void ASN1T_CertIdWithSignature_get(const asn1data::ASN1T_CertIdWithSignature& in,
                                   CCertIdWithSignature& out);

// ---- request -------------------------------------------------------------------------------

class CSingleRequest {
public:
    CSingleRequest();
    explicit CSingleRequest(const CReqCert& reqCert);
    CSingleRequest(const CSingleRequest& other);
    CSingleRequest& operator=(const CSingleRequest& other);
    ~CSingleRequest();

    const CReqCert& get_reqCert() const;
    const Trovane::ASN1::CExtensions* get_singleRequestExtensions() const;
    void put_singleRequestExtensions(const Trovane::ASN1::CExtensions* extensions);

private:
    friend class CRequestMessage;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class CSingleRequestList : public std::list<CSingleRequest> {
public:
    using std::list<CSingleRequest>::list;
    CSingleRequestList() = default;
};

class CRequestMessage {
public:
    CRequestMessage();
    CRequestMessage(const CRequestMessage& other);
    CRequestMessage& operator=(const CRequestMessage& other);
    ~CRequestMessage();

    int get_version() const;
    const CSingleRequestList& get_requestList() const;
    const Trovane::CBlob* get_requestorName() const;
    const Trovane::ASN1::CExtensions* get_requestExtensions() const;
    const CAlgorithmIdentifierEx* get_signatureAlgorithm() const;
    const Trovane::CBlob* get_signature() const;
    const Trovane::CBlobList* get_signatureCerts() const;

    void put_requestList(const CSingleRequestList& list);
    void put_requestorName(const Trovane::CBlob* name);
    void put_requestExtensions(const Trovane::ASN1::CExtensions* extensions);

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);
    void sign(HCRYPTPROV hProv, DWORD dwKeySpec, const CAlgorithmIdentifierEx& signatureAlgorithm,
              const Trovane::CBlobList* certs);
    bool verify(const Trovane::CBlob& signerCertificate) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// ---- response ------------------------------------------------------------------------------

enum ResponseStatus : uint32_t {
    successful = 0,
    malformedRequest = 1,
    internalError = 2,
    tryLater = 3,
    sigRequired = 5,
    unauthorized = 6,
};

class CResponseMessage {
public:
    CResponseMessage();
    CResponseMessage(const CResponseMessage& other);
    CResponseMessage& operator=(const CResponseMessage& other);
    ~CResponseMessage();

    ResponseStatus get_responseStatus() const;
    void put_responseStatus(ResponseStatus status);
    const char* get_responseType() const;
    const Trovane::CBlob* get_response() const;
    void put_response(const char* type, const Trovane::CBlob* response);

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class CResponderID {
public:
    enum Type : uint32_t { byName = 0, byKey = 1 };

    CResponderID() = default;
    CResponderID(Type type, const Trovane::CBlob& value) : m_type(type), m_value(value) {}

    // The id of a certificate: its subject Name as encoded (byName) or the SHA-1 of its
    // subjectPublicKey bits (byKey).
    static CResponderID fromCert(Type type, const Trovane::CBlob& encodedCertificate);

    Type get_type() const { return m_type; }
    const Trovane::CBlob& get_value() const { return m_value; }
    void put_value(Type type, const Trovane::CBlob& value) {
        m_type = type;
        m_value = value;
    }

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

private:
    Type m_type = byName;
    Trovane::CBlob m_value;
};

bool operator==(const CResponderID& a, const CResponderID& b);
bool operator!=(const CResponderID& a, const CResponderID& b);

class CClockPrecision {
public:
    void put_clockPrecisionDigits(int digits);
    Trovane::CDateTime truncateDigits(const Trovane::CDateTime& time) const;
    bool isSecondPrecision() const { return m_unit == 1000000; }

private:
    uint32_t m_unit = 1;
};

class CSingleResponse {
public:
    CSingleResponse();
    CSingleResponse(const CReqCert& reqCert, const CCertStatus& certStatus,
                    const Trovane::CDateTime& thisUpdate);
    CSingleResponse(const CSingleResponse& other);
    CSingleResponse& operator=(const CSingleResponse& other);
    ~CSingleResponse();

    const CReqCert& get_reqCert() const;
    const CCertStatus& get_certStatus() const;
    const Trovane::CDateTime& get_thisUpdate() const;
    const Trovane::CDateTime* get_nextUpdate() const;
    const Trovane::ASN1::CExtensions* get_singleExtensions() const;
    void put_nextUpdate(const Trovane::CDateTime* nextUpdate);
    void put_singleExtensions(const Trovane::ASN1::CExtensions* extensions);

private:
    friend class CBasicResponse;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

class CSingleResponseList : public std::list<CSingleResponse> {
public:
    using std::list<CSingleResponse>::list;
    CSingleResponseList() = default;
};

class CBasicResponse {
public:
    CBasicResponse();
    CBasicResponse(const Trovane::CDateTime& producedAt, const CResponderID& responderID);
    CBasicResponse(const CBasicResponse& other);
    CBasicResponse& operator=(const CBasicResponse& other);
    ~CBasicResponse();

    int get_version() const;
    const Trovane::CDateTime& get_producedAt() const;
    const CResponderID& get_responderID() const;
    const CSingleResponseList& get_responses() const;
    const CAlgorithmIdentifierEx* get_signatureAlgorithm() const;
    const Trovane::CBlob* get_signature() const;
    const Trovane::CBlobList* get_certs() const;
    const Trovane::ASN1::CExtensions* get_responseExtensions() const;

    void put_responses(const CSingleResponseList& responses);
    void put_certs(const Trovane::CBlobList* certs);
    void put_responseExtensions(const Trovane::ASN1::CExtensions* extensions);
    void put_clockPrecisionDigits(int digits);

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);
    void sign(HCRYPTPROV hProv, DWORD dwKeySpec, const CAlgorithmIdentifierEx& signatureAlgorithm);
    bool verify(const Trovane::CBlob& encodedCertificate) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

struct ASN1T_OCSPResponse_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_OCSPResponse, asn1data::ASN1C_OCSPResponse> {
    typedef asn1data::ASN1T_OCSPResponse ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CResponseMessage& in);
    static void get(const ASN1_T& in, CResponseMessage& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_ResponderID_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_ResponderID, asn1data::ASN1C_ResponderID> {
    typedef asn1data::ASN1T_ResponderID ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CResponderID& in);
    static void get(const ASN1_T& in, CResponderID& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// An encoded BasicOCSPResponse carried as a value: set decodes it, get encodes it.
struct ASN1T_BasicOCSPResponse_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_BasicOCSPResponse,
                                 asn1data::ASN1C_BasicOCSPResponse> {
    typedef asn1data::ASN1T_BasicOCSPResponse ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CBlob& in);
    static void get(const ASN1_T& in, Trovane::CBlob& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// The bytes (tag, length, content) of the first element inside the outer SEQUENCE of der, which
// must itself be a SEQUENCE when mustBeSequence; 0x80093101 when the headers do not match.
Trovane::CBlob FirstInnerElement(const Trovane::CBlob& der, bool mustBeSequence);

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

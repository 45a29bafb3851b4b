// The basic OCSP response: single responses, the responder, extensions and signature, and the
// clock precision its times are kept in.
#pragma once

#include <list>
#include <memory>

#include "asn1/extension.h"
#include "ocsp/msg/cert_status.h"
#include "ocsp/msg/req_cert.h"
#include "ocsp/msg/responder_id.h"
#include "ocsp/private.h"
#include "util/datetime.h"

namespace asn1data {
struct ASN1T_BasicOCSPResponse;
}

namespace Trovane {

namespace PKI {
namespace OCSP {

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
    // decode once the ASN.1 decoding of encoded is done: read is what it gave (a value of a
    // larger structure decoded as a whole). Throws as decode does for the faults found after it.
    void read(const asn1data::ASN1T_BasicOCSPResponse& read, const Trovane::CBlob& encoded);
    // A copy of read, a response decoded (or read) from received octets, that keeps those
    // octets for verify as decode keeps them; a plain copy re-encodes them when verified.
    void assignRead(const CBasicResponse& read);
    void sign(HCRYPTPROV hProv, DWORD dwKeySpec, const CAlgorithmIdentifierEx& signatureAlgorithm);
    bool verify(const Trovane::CBlob& encodedCertificate) const;
    // The same with the certificate read already.
    bool verify(PCCERT_CONTEXT certificate) const;

private:
    template <class Certificate>
    bool verifyUnder(const Certificate& certificate) const;

    struct Impl;
    std::unique_ptr<Impl> m_impl;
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

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

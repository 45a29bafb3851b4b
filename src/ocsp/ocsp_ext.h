// Extensions of OCSP requests and responses (RFC 6960, and the arc 1.2.643.2.2.47): each is an
// extension value (OID and encoded extnValue) with a typed view of its content.
#pragma once

#include <memory>
#include <string>

#include "asn1/dist_point.h"
#include "asn1/extension.h"
#include "asn1data/ocsp.h"
#include "common/nonce_match.h"
#include "ocsp/private.h"
#include "util/datetime.h"
#include "util/strings.h"

namespace Trovane {
namespace PKI {
namespace OCSP {

// The nonce: the value is the stored bytes as they are.
class CExtNonce : public Trovane::ASN1::CExtValue {
public:
    static constexpr const char* kOid = "1.3.6.1.5.5.7.48.1.2";
    CExtNonce() : CExtValue(kOid) {}
    explicit CExtNonce(const Trovane::CBlob& value) : CExtValue(kOid, value) {}

    const Trovane::CBlob& get_nonce() const { return get_value(); }
    void put_nonce(const Trovane::CBlob& nonce) { value() = nonce; }
};

// The one nonce rule of OCSP (RFC 6960 4.4.1): how a response's nonce value stands to the
// request's. The client keeps no presence apart from the value, so an empty value is no nonce;
// the same nonce is the same bytes.
Trovane::NonceMatch ClassifyOcspNonce(const Trovane::CBlob& request,
                                      const Trovane::CBlob& response);

// The value of the first nonce extension among a request's extensions; null without one.
const Trovane::CBlob* FindNonce(const Trovane::ASN1::CExtensions& extensions);

// Content of CrlID of RFC 6960.
class CCrlIDImpl {
public:
    CCrlIDImpl() = default;
    CCrlIDImpl(const CCrlIDImpl& other);
    CCrlIDImpl& operator=(const CCrlIDImpl& other);

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

    std::unique_ptr<std::string> crlUrl;
    std::unique_ptr<unsigned int> crlNum;
    std::unique_ptr<Trovane::CDateTime> crlTime;
};

// CrlID under an extension OID; the CRL references and the historical request share it.
class CExtCrlIDBase : public Trovane::ASN1::CExtValue {
public:
    const char* get_crlUrl() const { return m_crl.crlUrl ? m_crl.crlUrl->c_str() : nullptr; }
    const unsigned int* get_crlNum() const { return m_crl.crlNum.get(); }
    const Trovane::CDateTime* get_crlTime() const { return m_crl.crlTime.get(); }
    void put_crlUrl(const char* url);
    void put_crlNum(const unsigned int* num);
    void put_crlTime(const Trovane::CDateTime* time);

protected:
    explicit CExtCrlIDBase(const char* oid) : CExtValue(oid) {}
    CExtCrlIDBase(const char* oid, const Trovane::CBlob& value);

private:
    void reencode();
    CCrlIDImpl m_crl;
};

class CExtCrlID : public CExtCrlIDBase {
public:
    static constexpr const char* kOid = "1.3.6.1.5.5.7.48.1.3";
    CExtCrlID() : CExtCrlIDBase(kOid) {}
    explicit CExtCrlID(const Trovane::CBlob& value) : CExtCrlIDBase(kOid, value) {}
};

class CExtHistoricalRequest : public CExtCrlIDBase {
public:
    static constexpr const char* kOid = "1.2.643.2.2.47.5";
    CExtHistoricalRequest() : CExtCrlIDBase(kOid) {}
    explicit CExtHistoricalRequest(const Trovane::CBlob& value) : CExtCrlIDBase(kOid, value) {}
};

class CExtAcceptableResponses : public Trovane::ASN1::CExtValue {
public:
    static constexpr const char* kOid = "1.3.6.1.5.5.7.48.1.4";
    CExtAcceptableResponses() : CExtValue(kOid) {}
    explicit CExtAcceptableResponses(const Trovane::CBlob& value);
    explicit CExtAcceptableResponses(const Trovane::CStringList& responses);

    const Trovane::CStringList& get_acceptableResponses() const { return m_responses; }
    void put_acceptableResponses(const Trovane::CStringList& responses);
    void encode();
    void decode();

private:
    Trovane::CStringList m_responses;
};

class CExtArchiveCutoff : public Trovane::ASN1::CExtValue {
public:
    static constexpr const char* kOid = "1.3.6.1.5.5.7.48.1.6";
    CExtArchiveCutoff() : CExtValue(kOid) {}
    explicit CExtArchiveCutoff(const Trovane::CBlob& value);
    explicit CExtArchiveCutoff(const Trovane::CDateTime& cutoff);

    const Trovane::CDateTime& get_archiveCutoff() const { return m_cutoff; }
    void put_archiveCutoff(const Trovane::CDateTime& cutoff);
    void encode();
    void decode();

private:
    Trovane::CDateTime m_cutoff;
};

class CExtServiceLocatorImpl {
public:
    CExtServiceLocatorImpl() = default;
    CExtServiceLocatorImpl(const CExtServiceLocatorImpl& other);
    CExtServiceLocatorImpl& operator=(const CExtServiceLocatorImpl& other);

    Trovane::CBlob issuer;
    std::unique_ptr<Trovane::ASN1::CAuthorityInfoAccessSyntax> locator;
};

class CExtServiceLocator : public Trovane::ASN1::CExtValue {
public:
    static constexpr const char* kOid = "1.3.6.1.5.5.7.48.1.7";
    CExtServiceLocator() : CExtValue(kOid) {}
    explicit CExtServiceLocator(const Trovane::CBlob& value);

    const Trovane::CBlob& get_issuer() const { return m_content.issuer; }
    const Trovane::ASN1::CAuthorityInfoAccessSyntax* get_locator() const {
        return m_content.locator.get();
    }
    void put_issuer(const Trovane::CBlob& issuer);
    // Re-encodes only when the issuer is set: a locator alone is no ServiceLocator.
    void put_locator(const Trovane::ASN1::CAuthorityInfoAccessSyntax* locator);
    void encode();
    void decode();

private:
    friend struct ASN1T_ServiceLocator_traits;
    CExtServiceLocatorImpl m_content;
};

class CExtCRLLocator : public Trovane::ASN1::CExtValue {
public:
    static constexpr const char* kOid = "1.2.643.2.2.47.2";
    CExtCRLLocator() : CExtValue(kOid) {}
    explicit CExtCRLLocator(const Trovane::CBlob& value);
    explicit CExtCRLLocator(const Trovane::ASN1::CCRLDistPointsSyntax& points);

    const Trovane::ASN1::CCRLDistPointsSyntax& get_distributionPoints() const { return m_points; }
    void put_distributionPoints(const Trovane::ASN1::CCRLDistPointsSyntax& points);
    void encode();
    void decode();

private:
    Trovane::ASN1::CCRLDistPointsSyntax m_points;
};

// Carried as they come; the system neither builds nor reads their content.
class CExtInstantRevocationIndicator : public Trovane::ASN1::CExtValue {
public:
    static constexpr const char* kOid = "1.2.643.2.2.47.3";
    CExtInstantRevocationIndicator() : CExtValue(kOid) {}
    explicit CExtInstantRevocationIndicator(const Trovane::CBlob& value) : CExtValue(kOid, value) {}
};

class CExtRevocationAnnouncementReference : public Trovane::ASN1::CExtValue {
public:
    static constexpr const char* kOid = "1.2.643.2.2.47.4";
    CExtRevocationAnnouncementReference() : CExtValue(kOid) {}
    explicit CExtRevocationAnnouncementReference(const Trovane::CBlob& value)
        : CExtValue(kOid, value) {}
};

struct ASN1T_ServiceLocator_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_ServiceLocator, asn1data::ASN1C_ServiceLocator> {
    typedef asn1data::ASN1T_ServiceLocator ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CExtServiceLocator& in);
    static void get(const ASN1_T& in, CExtServiceLocator& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct ASN1T_AcceptableResponses_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_AcceptableResponses,
                                 asn1data::ASN1C_AcceptableResponses> {
    typedef asn1data::ASN1T_AcceptableResponses ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const Trovane::CStringList& in);
    static void get(const ASN1_T& in, Trovane::CStringList& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

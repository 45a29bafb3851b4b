// Signing-certificate identifiers: computed from encoded certificates, built into the
// signing-certificate attribute values, found among a signer's signed attributes and tested
// against certificates; with the reading of a signer's attributes from an open message, the check
// of a signer's chain for signing now and the cycle-breaker list of the chain validation engine.
//
// Every identifier is handled as a COtherCertID, whichever attribute carries it. Failures raise
// ATL::CAtlException; the lines traced before a raise go to the context of the calling subsystem
// (see CTraceContextScope).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "asn1/attribute.h"
#include "asn1/cert_id.h"
#include "asn1/private.h"
#include "atl/atlstr.h"
#include "capi/wincrypt.h"
#include "common/atl2.h"
#include "support/support.h"

namespace CadesUtils {
// The DER of the attribute value naming the certificate: a SigningCertificate with one ESSCertID
// for exactly "1.3.14.3.2.26", else a SigningCertificateV2 with one ESSCertIDv2 of that hash
// algorithm (no parameters). Both carry issuerSerial and no policies. Traces into "cades".
Trovane::CBlob CreateAttribute(const Trovane::CBlob& certificateBlob, const char* hashAlgorithm);
}  // namespace CadesUtils

namespace Trovane {
namespace ASN1 {

// certHash for SHA-1, issuerSerial always present.
CESSCertID ESSCertIDFromCertificate(const Trovane::CBlob& certificate);
CESSCertIDv2 ESSCertIDv2FromCertificate(const Trovane::CBlob& certificate,
                                        const CAlgorithmIdentifierEx& hashAlgorithm);
// Always the otherHash form, with a copy of hashAlgorithm (parameters included).
COtherCertID OtherCertIDFromCertificate(const Trovane::CBlob& certificate,
                                        const CAlgorithmIdentifierEx& hashAlgorithm,
                                        bool includeIssuerSerial);
// The hash of the whole DER certificate. An OID the platform has no algorithm for raises
// NTE_BAD_ALGID (never a hash of another algorithm).
Trovane::CBlob CalculateCertificateHash(const Trovane::CBlob& certificate,
                                        const std::string& hashAlgorithmOid);
// The same over bytes the caller holds (size 0: none), with the OID as text.
Trovane::CBlob CalculateCertificateHash(const unsigned char* data, size_t size,
                                        const char* hashAlgorithmOid);
// One directoryName with the certificate's issuer Name byte for byte, and its serial number.
CIssuerSerial GetIssuerSerialFromCertificate(const Trovane::CBlob& certificate);
// The same from a certificate already read (not parsed again, nothing kept).
CIssuerSerial IssuerSerialOf(const CERT_CONTEXT* certificate);
CBigInteger GetSerialFromCertContext(const CERT_CONTEXT* certificate);

// Whether two encoded Names name the same entity as RFC 5280 7.1 compares them (string types,
// ASCII case and white space aside). eitherOrder also takes a with its RDNs reversed: a name read
// from text that producers write most specific first (RFC 4514) or in encoded order.
bool SameName(const Trovane::CBlob& a, const Trovane::CBlob& b, bool eitherOrder = false);
// The same serial number (as integers) and the same issuer: the general names pairwise, directory
// names by SameName, the others by their encoding.
bool SameIssuerSerial(const CIssuerSerial& a, const CIssuerSerial& b, bool eitherOrder = false);
// Whether a reference names the certificate whose identifier computed is (computed with the
// reference's hash algorithm and with issuerSerial): equal hashes (absent and NULL hash
// parameters alike) and, when the reference has an issuerSerial, the same issuer and serial.
bool OtherCertIDNames(const COtherCertID& reference, const COtherCertID& computed,
                      bool eitherOrder = false);

// True when the encoded certificate is the one id names (in either hash form; the issuerSerial
// too when id carries one).
bool OtherCertIDMatches(const COtherCertID& id, const Trovane::CBlob& certificate,
                        bool eitherOrder = false);

}  // namespace ASN1

// The signer's signed attributes laid out in buffer (valid while buffer lives); the caller's
// handle is not touched. A signer without signed attributes gives an empty array.
const CRYPT_ATTRIBUTES* ExtractSignedAttributes(HCRYPTMSG message, DWORD signerIndex,
                                                ATL::CStringA& buffer);
// The one attribute with exactly this OID, or null; 0x8007000B when the OID stands twice or the
// attribute has not exactly one value.
const CRYPT_ATTRIBUTE* FindOneInstanceSingleValueAttr(const CRYPT_ATTRIBUTES* attributes,
                                                      const char* oid);

namespace PKI {

// Sets the trace context of the identifier functions for the calling subsystem while it lives
// ("cades" when none is set). One per thread at a time; scopes nest.
class CTraceContextScope {
public:
    explicit CTraceContextScope(TSupportDbContext_* context);
    ~CTraceContextScope();
    CTraceContextScope(const CTraceContextScope&) = delete;
    CTraceContextScope& operator=(const CTraceContextScope&) = delete;

private:
    TSupportDbContext_* m_previous;
};

// The identifier of the first entry of signing-certificate (as otherHash with SHA-1),
// signing-certificate-v2 or other-signing-certificate; null when the attribute is absent. An
// entry list that is empty, or (with requireIssuerSerial) a first entry without issuerSerial,
// raises 0x8007000B.
std::unique_ptr<ASN1::COtherCertID> GetSignCertAttr(const CRYPT_ATTRIBUTES* attributes,
                                                    bool requireIssuerSerial);
std::unique_ptr<ASN1::COtherCertID> GetSignCertAttrV2(const CRYPT_ATTRIBUTES* attributes,
                                                      bool requireIssuerSerial);
std::unique_ptr<ASN1::COtherCertID> GetOtherSignCertAttr(const CRYPT_ATTRIBUTES* attributes,
                                                         bool requireIssuerSerial);

// The signer's identifier: v2 before other before v1, under the combination rules (a refused
// combination raises 0x8007000B, none at all CRYPT_E_NOT_FOUND).
ASN1::COtherCertID GetSignerCertIdEx(const CRYPT_ATTRIBUTES* signedAttributes, bool allowEssPair,
                                     bool requireIssuerSerial);
// As GetSignerCertIdEx, but the two answers a reader that then tries another form expects, no
// signing-certificate attribute and (with requireIssuerSerial) an entry without issuerSerial,
// are false with id untouched (and the same lines traced), not raised. Anything else raises.
bool FindSignerCertIdEx(const CRYPT_ATTRIBUTES* signedAttributes, bool allowEssPair,
                        bool requireIssuerSerial, ASN1::COtherCertID& id);
// True when every identifier attribute present names certificate; with none, !mustBePresent.
bool CheckSignerCertIdEx(const CRYPT_ATTRIBUTES* signedAttributes, Trovane::CBlob certificate,
                         bool mustBePresent);
// The three functions above for one signer's signed attributes (which must outlive it), each of
// the three identifier attributes read at most once for all of them: answers, traces and raises
// as the functions do, a reading that raised raising the same again.
class CSignerCertIds {
public:
    explicit CSignerCertIds(const CRYPT_ATTRIBUTES* signedAttributes);
    ~CSignerCertIds();
    CSignerCertIds(const CSignerCertIds&) = delete;
    CSignerCertIds& operator=(const CSignerCertIds&) = delete;

    ASN1::COtherCertID Get(bool allowEssPair, bool requireIssuerSerial);
    bool Find(bool allowEssPair, bool requireIssuerSerial, ASN1::COtherCertID& id);
    bool Check(const Trovane::CBlob& certificate, bool mustBePresent);
    // The same for the certificate at [encoded, encoded + size). known: its identifier under an
    // entry's hash algorithm (otherHash form, with issuerSerial) when computed already, else null;
    // an entry it answers is compared with that one rather than computed again.
    using KnownId = const ASN1::COtherCertID* (*)(const void* context,
                                                  const ASN1::CAlgorithmIdentifier& alg);
    bool Check(const BYTE* encoded, size_t size, bool mustBePresent, KnownId known,
               const void* context);

    // The first entry of attribute kind (0 signing-certificate, 1 other-signing-certificate,
    // 2 signing-certificate-v2) with its issuerSerial when it has one; null when absent.
    const ASN1::COtherCertID* Entry(int kind);

private:
    struct Reading;
    const CRYPT_ATTRIBUTES* m_attributes;
    std::unique_ptr<Reading[]> m_readings;
};

// False for a null message, else CheckSignerCertIdEx of the signer's signed attributes.
bool CheckSignerCertId(HCRYPTMSG message, DWORD signerIndex, Trovane::CBlob certificate,
                       bool mustBePresent);

// The cycle breaker's list of raw 20-byte SHA-1 thumbprints.
class ICertListStorer {
public:
    virtual std::list<ATL::CStringA>& get_CurrentCertList() = 0;
    virtual ~ICertListStorer() = default;
};

class ContextCertListStorer : public ICertListStorer {
public:
    std::list<ATL::CStringA>& get_CurrentCertList() override { return m_list; }

private:
    std::list<ATL::CStringA> m_list;
};

}  // namespace PKI
}  // namespace Trovane

// The signer's unsigned attributes laid out in buffer; a signer without them raises (traced into
// "ades").
const CRYPT_ATTRIBUTES* GetUnauthAttr(HCRYPTMSG message, DWORD signerIndex, ATL::CStringA& buffer);
// The signer's identifier read from an open message (see GetSignerCertIdEx).
Trovane::ASN1::COtherCertID GetSignerCertId(HCRYPTMSG message, DWORD signerIndex, bool allowEssPair,
                                            bool requireIssuerSerial);
// The signer's identifier read from an open message (see FindSignerCertIdEx).
bool FindSignerCertId(HCRYPTMSG message, DWORD signerIndex, bool allowEssPair,
                      bool requireIssuerSerial, Trovane::ASN1::COtherCertID& id);

// Certificate identifiers of OCSP requests: the CertID of RFC 6960 and the system's
// CertIdWithSignature, with the hash that computes them.
#pragma once

#include "asn1/algorithm.h"
#include "asn1/asn1_bridge.h"
#include "asn1data/ocsp.h"
#include "capi/wincrypt.h"
#include "ocsp/private.h"
#include "util/blob.h"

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

// Holds the four parts of a CertID by value, so copying an object copies its parts with it. The
// parts are independent once set: the put_ methods assign one member and recompute nothing, so
// after put_hashAlgorithm the two hashes are still those made under the earlier algorithm. The
// getters return references into the object, which follow later changes and end with it. CReqCert
// carries such an object as its certID alternative, and ASN1T_CertID_traits moves it to and from
// the generated ASN.1 structure.
class CCertID {
public:
    // Gives an object to be filled later: ASN1T_ReqCert_get passes one to the traits' get, and a
    // default CReqCert holds one.
    CCertID() = default;
    CCertID(const CAlgorithmIdentifier& hashAlgorithm, const Trovane::CBlob& issuerNameHash,
            const Trovane::CBlob& issuerKeyHash, const CBigInteger& serialNumber);
    // Computed from a DER certificate and the DER certificate of its issuer.
    CCertID(const CAlgorithmIdentifierEx& hashAlg, const Trovane::CBlob& cert,
            const Trovane::CBlob& issuerCert);
    // The same from the two certificates' contexts.
    CCertID(const CAlgorithmIdentifierEx& hashAlg, PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer);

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
    // A big integer because a certificate serial number may run to 20 octets, more than a built-in
    // integer type holds.
    CBigInteger m_serialNumber;
};

bool operator==(const CCertID& a, const CCertID& b);
bool operator!=(const CCertID& a, const CCertID& b);

// Identifies a certificate by issuer and serial number together with the hash of its signed part
// and its signature. As in CCertID, the put_ methods replace one value each and leave the others
// alone, so a caller that changes one for another certificate must change all five.
class CCertIdWithSignature {
public:
    CCertIdWithSignature() = default;
    CCertIdWithSignature(const Trovane::CBlob& issuer, const CBigInteger& serialNumber,
                         const Trovane::CBlob& tbsCertificateHash,
                         const CAlgorithmIdentifier& signatureAlgorithm,
                         const Trovane::CBlob& signatureValue);
    // Explicit so that a plain blob, the type of several neighbouring parameters, is not silently
    // converted into an identifier.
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

// Links CCertID to its generated structure. Control comes here from ASN1T_ReqCert_set and
// ASN1T_ReqCert_get when the choice is certID.
struct ASN1T_CertID_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_CertID, asn1data::ASN1C_CertID> {
    typedef asn1data::ASN1T_CertID ASN1_T;
    // Takes a context because the generated structure refers to memory that belongs to that
    // context; out must not be used after it.
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CCertID& in);
    // Needs no context, since CCertID keeps its parts in members of its own.
    static void get(const ASN1_T& in, CCertID& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// The same link for CCertIdWithSignature, with the same roles for set, get and copy.
struct ASN1T_CertIdWithSignature_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_CertIdWithSignature,
                                 asn1data::ASN1C_CertIdWithSignature> {
    typedef asn1data::ASN1T_CertIdWithSignature ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CCertIdWithSignature& in);
    static void get(const ASN1_T& in, CCertIdWithSignature& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

// Free-function form of the conversion; ASN1T_ReqCert_set and ASN1T_ReqCert_get call this pair for
// the certIdWithSignature choice, whereas certID goes through its traits.
void ASN1T_CertIdWithSignature_set(ASN1CTXT* ctxt, asn1data::ASN1T_CertIdWithSignature& out,
                                   const CCertIdWithSignature& in);
void ASN1T_CertIdWithSignature_get(const asn1data::ASN1T_CertIdWithSignature& in,
                                   CCertIdWithSignature& out);

}  // namespace OCSP
}  // namespace PKI
}  // namespace Trovane

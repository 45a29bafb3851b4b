// The RFC 3161 time-stamp token: a CMS SignedData whose encapsulated content is a TSTInfo
// (content type id-ct-TSTInfo), its accuracy value, and the conversions between the CryptoAPI
// attribute and certificate arrays and the value classes.
//
// Errors are raised as ATL::CAtlException; nothing here traces. A failed decode leaves the token
// as it was.
#pragma once

#include <cstdint>
#include <memory>

#include "asn1/algorithm.h"
#include "asn1/attribute.h"
#include "asn1/content_info.h"
#include "asn1/extension.h"
#include "asn1/general_name.h"
#include "asn1data/tsp.h"
#include "capi/wincrypt.h"
#include "tsp/crypt_convert.h"
#include "tsp/private.h"
#include "util/blob.h"
#include "util/datetime.h"

namespace Trovane {
namespace PKI {
namespace TSP {

// TSTInfo.accuracy. A component of 0 stands for an absent one; the components are not
// normalised, so {1, 0, 0} and {0, 1000, 0} are different values.
struct CAccuracy {
    uint32_t seconds;
    uint32_t millis;
    uint32_t micros;
};

bool operator==(const CAccuracy& a, const CAccuracy& b);
bool operator!=(const CAccuracy& a, const CAccuracy& b);

// The whole accuracy in microseconds, in 64 bits so that no accuracy wraps.
uint64_t AccuracyMicroseconds(const CAccuracy& accuracy);

// The runtime's Accuracy to a CAccuracy: absent components read as 0; a negative component
// raises 0x80093101.
void ASN1T_AccuracyToTSP_Accuracy(CAccuracy& out, const asn1data::ASN1T_Accuracy& in);
// A CAccuracy to the runtime's Accuracy: each component present exactly when it is non-zero.
// The components point into ctxt (which must not be null).
void TSP_AccuracyToASN1T_Accuracy(ASN1CTXT* ctxt, asn1data::ASN1T_Accuracy& out,
                                  const CAccuracy& in);

struct CTokenImpl;

class CToken {
public:
    CToken();
    // Version 1; genTime is kept as the GeneralizedTime text of the given time.
    CToken(const char* policy, const Trovane::ASN1::CAlgorithmIdentifierEx& hashAlgorithm,
           const Trovane::CBlob& hashedMessage, const Trovane::ASN1::CBigInteger& serialNumber,
           const Trovane::CDateTime& genTime, bool ordering);
    CToken(const CToken& other);
    CToken& operator=(const CToken& other);
    ~CToken();

    // Ends the object's usable life: afterwards it may only be destroyed or assigned to.
    void clear();

    uint32_t get_version() const;
    const char* get_policy() const;
    const Trovane::ASN1::CAlgorithmIdentifierEx& get_hashAlgorithm() const;
    const Trovane::CBlob& get_hashedMessage() const;
    const Trovane::ASN1::CBigInteger& get_serialNumber() const;
    Trovane::CDateTime get_genTime() const;
    // The genTime text exactly as decoded or built, fraction and "Z" included.
    const char* get_genTimeZ() const;
    bool get_ordering() const;
    const Trovane::ASN1::CSignerInfo& get_signerInfo() const;

    // Null when absent.
    const CAccuracy* get_accuracy() const;
    const Trovane::ASN1::CBigInteger* get_nonce() const;
    // Also null when the token names its authority in a form the name class does not hold
    // (otherName, x400Address, ediPartyName): the token stays usable.
    const Trovane::ASN1::CGeneralName* get_tsa() const;
    // The DER GeneralName of the tsa field, whatever its form; empty when absent.
    Trovane::CBlob get_tsaEncoded() const;
    const Trovane::ASN1::CExtensions* get_extensions() const;
    const Trovane::ASN1::CAttributes* get_signedAttributes() const;
    const Trovane::ASN1::CAttributes* get_unsignedAttributes() const;
    const Trovane::CBlobList* get_certificates() const;

    // Each drops the token's encoding, then stores a copy (null clears the field). The change
    // reaches an encoding only through sign.
    void put_accuracy(const CAccuracy* accuracy);
    void put_nonce(const Trovane::ASN1::CBigInteger* nonce);
    void put_tsa(const Trovane::ASN1::CGeneralName* tsa);
    void put_extensions(const Trovane::ASN1::CExtensions* extensions);
    void put_signedAttributes(const Trovane::ASN1::CAttributes* attributes);
    void put_unsignedAttributes(const Trovane::ASN1::CAttributes* attributes);
    void put_certificates(const Trovane::CBlobList* certificates);

    // The whole encoded token (ContentInfo). E_FAIL for a token that was neither decoded nor
    // signed, and for a decoded token changed since (it cannot be re-signed from here); a
    // signed token changed since gives the token as it was signed.
    Trovane::CBlob encode() const;
    // Replaces the content by the decoded token (DER or BER ContentInfo of a SignedData).
    void decode(const Trovane::CBlob& encoded);
    // The same, keeping the given bytes as the token's encoding rather than a copy of them.
    void decode(const std::shared_ptr<const Trovane::CBlob>& encoded);
    // Signs the TSTInfo made of the fields into a new SignedData with key dwKeySpec of the
    // provider, for the DER certificate, with the digest algorithm hashAlgorithm.
    void sign(HCRYPTPROV hCryptProv, DWORD dwKeySpec, const Trovane::CBlob& certificate,
              const Trovane::ASN1::CAlgorithmIdentifierEx& hashAlgorithm);
    // True when the token's single signer's signature checks with the certificate's public key.
    // Neither the chain, the imprint nor the signing-certificate attribute is checked here.
    bool verify(const Trovane::CBlob& certificate) const;
    // The same with a certificate context the caller holds (not read again from its bytes).
    bool verify(PCCERT_CONTEXT certificate) const;
    // Whether decode read the signer's attribute arrays and nothing changed them since: then the
    // two below give each array as the platform read it (pointers into bytes the token keeps), or
    // null for none. Both are null otherwise.
    bool get_attributesAsRead() const;
    const CRYPT_ATTRIBUTES* get_signedAttributesAsRead() const;
    const CRYPT_ATTRIBUTES* get_unsignedAttributesAsRead() const;
    // The decoded token opened as a message, owned by this token (a copy shares it); null for a
    // token signed here or read with an algorithm the platform does not know.
    HCRYPTMSG get_message() const;

private:
    std::unique_ptr<CTokenImpl> m_impl;
};

}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane

// The two messages of the Authenticode time-stamping protocol: the request (countersignature
// type, optional attributes, the content to be stamped) and the reply, a PKCS #7 SignedData of
// content type data over that content, signed with a signingTime attribute.
//
// Errors are raised as ATL::CAtlException. A failed decode leaves the object as it was.
#pragma once

#include <memory>

#include "asn1/attribute.h"
#include "asn1/content_info.h"
#include "capi/wincrypt.h"
#include "tsp/private.h"
#include "util/blob.h"
#include "util/datetime.h"

namespace Trovane {
namespace PKI {
namespace TSP {

struct CMSRequestImpl;

class CMSRequest {
public:
    CMSRequest();
    CMSRequest(const char* timeStampAlgorithm, const Trovane::ASN1::CContentInfo& contentInfo);
    CMSRequest(const CMSRequest& other);
    CMSRequest& operator=(const CMSRequest& other);
    ~CMSRequest();

    // Ends the object's usable life: afterwards it may only be destroyed or assigned to.
    void clear();

    Trovane::CBlob encode() const;
    void decode(const Trovane::CBlob& encoded);

    const char* get_timeStampAlgorithm() const;
    void put_timeStampAlgorithm(const char* oid);
    const Trovane::ASN1::CContentInfo& get_contentInfo() const;
    void put_contentInfo(const Trovane::ASN1::CContentInfo& contentInfo);
    // Null when absent; an empty list is encoded as absent.
    const Trovane::ASN1::CAttributes* get_attributes() const;
    void put_attributes(const Trovane::ASN1::CAttributes* attributes);

private:
    friend struct ASN1T_TimeStampAuthenticodeRequest_traits;
    std::unique_ptr<CMSRequestImpl> m_impl;
};

struct ASN1T_TimeStampAuthenticodeRequest_traits
    : Trovane::ASN1::CCodeClassT<asn1data::ASN1T_TimeStampAuthenticodeRequest,
                                 asn1data::ASN1C_TimeStampAuthenticodeRequest> {
    typedef asn1data::ASN1T_TimeStampAuthenticodeRequest ASN1_T;
    static void set(ASN1CTXT* ctxt, ASN1_T& out, const CMSRequest& in);
    static void get(const ASN1_T& in, CMSRequest& out);
    static void copy(ASN1CTXT* ctxt, const ASN1_T& in, ASN1_T& out);
};

struct CMSStampImpl;

class CMSStamp {
public:
    CMSStamp();
    // content: the complete encoding of an OCTET STRING.
    CMSStamp(const Trovane::CBlob& content, const Trovane::CDateTime& signingTime);
    CMSStamp(const CMSStamp& other);
    CMSStamp& operator=(const CMSStamp& other);
    ~CMSStamp();

    void clear();

    // Signs (and from then on re-signs after every change) with the provider's key; the object
    // holds its own reference on the provider. The signed state stays when the first signing
    // fails.
    void sign(HCRYPTPROV provider, DWORD keySpec, const Trovane::CBlob& signerCertificate,
              const Trovane::ASN1::CAlgorithmIdentifierEx& hashAlgorithm);
    // The SignedData this object signed; E_FAIL before sign, also after decode.
    Trovane::CBlob encode() const;
    // Reads a reply: content, signing time (0x8009200D without one) and certificates (none when
    // it carries none). Signing state and key data are kept.
    void decode(const Trovane::CBlob& encoded);
    // True when the signature verifies with the certificate; false for another certificate or a
    // bad signature. Neither the chain nor the content is checked.
    bool verify(const Trovane::CBlob& certificate) const;

    const Trovane::CBlob& get_content() const;
    void put_content(const Trovane::CBlob& content) const;
    const Trovane::CDateTime& get_signingTime() const;
    void put_signingTime(const Trovane::CDateTime& signingTime);
    const Trovane::CBlobList* get_certificates() const;
    void put_certificates(const Trovane::CBlobList* certificates);
    Trovane::ASN1::CSignerInfo get_signerInfo() const;

private:
    std::unique_ptr<CMSStampImpl> m_impl;
};

}  // namespace TSP
}  // namespace PKI
}  // namespace Trovane

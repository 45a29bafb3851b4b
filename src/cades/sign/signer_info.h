// The SignerInfo encoder: one CMS SignerInfo built and signed outside the platform's message
// encoder (signed attributes completed to CAdES-BES, the DER of the signed attributes signed with
// the certificate's key), and the one-signer SignedData that carries it, opened for decoding.
#pragma once

#include <boost/shared_ptr.hpp>
#include <list>
#include <string>
#include <vector>

#include "asn1data/asn1data.h"
#include "asn1rt/asn1rt.h"
#include "cades/cades_frame.h"
#include "cades/private.h"
#include "common/atl2.h"
#include "util/blob.h"

namespace CadesMsgEncodingImplNamespace {

// A CryptoAPI structure carried into the runtime's form: encoded with CryptEncodeObject, then
// decoded as T with coder C; the value lives as long as the object.
template <class T, class C>
class TRVASN1Class {
public:
    TRVASN1Class(const char* structType, const void* structInfo) {
        HRESULT hr = DecodeFromCryptoAPIStruct(structType, structInfo);
        if (FAILED(hr)) {
            ATL::AtlThrow(hr);
        }
    }
    HRESULT DecodeFromCryptoAPIStruct(const char* structType, const void* structInfo) {
        ATL::CStringA encoded;
        HRESULT hr = ATL2::CryptEncodeObject(structType, structInfo, encoded);
        if (FAILED(hr)) {
            return hr;
        }
        DecodeFromBlob(Trovane::CBlob(reinterpret_cast<const unsigned char*>(encoded.GetString()),
                                      (size_t)encoded.GetLength()));
        return S_OK;
    }
    int DecodeFromBlob(const Trovane::CBlob& encoded) {
        m_buffer.setInput(encoded.pbData(), encoded.cbData());
        C coder(m_buffer, m_value);
        if (coder.decode() < 0) {
            ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
        }
        return 0;
    }
    T m_value{};
    ASN1BERDecodeBuffer m_buffer;
};

typedef TRVASN1Class<asn1data::ASN1T_Attribute, asn1data::ASN1C_Attribute> CAttributeCarrier;
typedef TRVASN1Class<asn1data::ASN1T_AlgorithmIdentifier, asn1data::ASN1C_AlgorithmIdentifier>
    CAlgorithmCarrier;
typedef TRVASN1Class<asn1data::ASN1T_CertificateSerialNumber,
                     asn1data::ASN1C_CertificateSerialNumber>
    CSerialNumberCarrier;

// One signed SignerInfo. A constructed object is complete and signed; it never changes after.
class CCadesBesSignerInfo {
public:
    // data: the digest itself (isHash non-zero) or the bytes to digest. keyFlags: only 0x40
    // (silent key acquisition) counts.
    CCadesBesSignerInfo(boost::shared_ptr<Trovane::CBlob> data,
                        const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer, ATL2::CCertContext& cert,
                        const char* certIdHashOid, unsigned int isHash, unsigned int keyFlags,
                        const char* contentType);
    virtual ~CCadesBesSignerInfo();
    CCadesBesSignerInfo(const CCadesBesSignerInfo&) = delete;
    CCadesBesSignerInfo& operator=(const CCadesBesSignerInfo&) = delete;

    const asn1data::ASN1T_SignerInfoAsReceived& GetHandle() const { return m_signerInfo; }
    const char* GetContentType() const { return m_contentType.c_str(); }
    // The DER of the SignerInfo.
    Trovane::CBlob Encode();
    const Trovane::CBlob& GetDigestAlgorithm() const { return m_digestAlgorithm; }

protected:
    // Content type id-data, signing time now, nothing signed: for derived encoders, which set
    // the members and call CreateASN1TSignerInfo themselves.
    CCadesBesSignerInfo();
    void CreateASN1TSignerInfo(const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer);

    // The encoder's own attributes: messageDigest, signing certificate, content type, signing time.
    virtual void UpdateSignedAttributes();
    // True keeps a caller's attribute; a refused one raises.
    virtual bool CheckSignedAttribute(const CRYPT_ATTRIBUTE* attribute);

    void AddMessageDigestAttribute();
    void AddSigningCertificateAttribute();
    void AddEContentTypeAttribute();
    void AddSigningTimeAttribute();

    boost::shared_ptr<Trovane::CBlob> m_data;
    ATL2::CCertContext m_cert;
    std::string m_certIdHashOid;
    unsigned int m_isHash = 0;
    unsigned int m_keyFlags = 0;
    ALG_ID m_hashAlgId = 0;
    bool m_signingCertificateGiven = false;
    bool m_signingTimeGiven = false;

private:
    void SetSID(const CERT_ID& id);
    void SetSignedAttributes(const CRYPT_ATTRIBUTE* attrs, DWORD count);
    void SetUnsignedAttributes(const CRYPT_ATTRIBUTE* attrs, DWORD count);
    void AppendOwnAttribute(const char* oid, const Trovane::CBlob& value);
    void MakeSignature();
    // The signed attributes as a DER SET OF (what the signature covers), in the SignerInfo's
    // context, and the list put into the SignerInfo in that order.
    Trovane::CBlob SortAttributes(ASN1TSeqOfList& list, bool setTag);

    asn1data::ASN1T_SignerInfoAsReceived m_signerInfo{};
    ASN1BEREncodeBuffer m_buffer;  // its context owns what the SignerInfo points to
    std::vector<CRYPT_ATTRIBUTE> m_toSign;
    std::list<CRYPT_ATTR_BLOB> m_ownValues;  // values of the encoder's own attributes (lists:
    std::list<Trovane::CBlob> m_ownBytes;    // the attributes point at them)
    Trovane::CBlob m_signedAttrsDer;
    Trovane::CBlob m_digestAlgorithm;  // DER AlgorithmIdentifier
    std::string m_contentType;
    Trovane::CBlob m_contentTypeValue;
    Trovane::CBlob m_signingTimeValue;
};

// The SignedData of the one signer, in a ContentInfo, opened by the platform for decoding.
// Encapsulated: content must be given. Versions follow RFC 5652.
ATL2::CCryptMsg CreateCMSMessage(CCadesBesSignerInfo& signer, bool detached,
                                 const Trovane::CBlob* content);

}  // namespace CadesMsgEncodingImplNamespace

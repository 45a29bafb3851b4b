// Verification of CAdES signers: the one body behind every verifying entry point, the message
// forms around it, the time-stamps it validates, and the blob arrays of the readers.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "cades/cades_frame.h"
#include "cades/cades_utils.h"
#include "cades/private.h"
#include "common/atl2.h"
#include "trovane_cades.h"

// The content hash that a signer is checked against instead of the message's content.
struct _CADES_HASH_VERIFY_DATA {
    const BYTE* pbHash;
    DWORD cbHash;
    CRYPT_ALGORITHM_IDENTIFIER* pHashAlgorithm;
};

// The fixed-size copy of a caller's _CADES_VERIFICATION_PARA: the same members.
typedef _CADES_VERIFICATION_PARA _CADES_VERIFICATION_PARA_INT;

// Zero with dwSize the full size, or the caller's first dwSize bytes (its dwSize kept); a larger
// dwSize is refused with E_INVALIDARG.
_CADES_VERIFICATION_PARA_INT CopyCadesVerificationPara(const _CADES_VERIFICATION_PARA* src);

// Verifies signer dwSignerIndex of an open message; TRUE, or a raise with the failure's code. The
// information (when ppVerificationInfo is given) belongs to the caller from its allocation on.
BOOL CadesMsgVerifySignatureImpl(HCRYPTMSG hCryptMsg, unsigned int dwSignerIndex,
                                 const _CADES_VERIFICATION_PARA* pCadesVerifyPara,
                                 _CADES_VERIFICATION_INFO** ppVerificationInfo,
                                 bool isCountersignature, const _CADES_HASH_VERIFY_DATA* pHashPara);

// Opens an encoded signed message and verifies one signer (the content, when asked, goes to
// ppDecodedBlob).
void CadesVerifyMessageImpl(const _CADES_VERIFY_MESSAGE_PARA* pVerifyPara, DWORD dwSignerIndex,
                            const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                            PCRYPT_DATA_BLOB* ppDecodedBlob,
                            _CADES_VERIFICATION_INFO** ppVerificationInfo, bool isCountersignature);

namespace CadesMsgVerifySignatureImplNamespace {

// Raises CRYPT_E_ATTRIBUTES_MISSING when an OID of [first, last) is not among the signer's
// attributes of the kind (CMSG_SIGNER_UNAUTH_ATTR_PARAM or CMSG_SIGNER_AUTH_ATTR_PARAM).
void VerifyAttributeSet(HCRYPTMSG hCryptMsg, unsigned int dwSignerIndex, unsigned int kind,
                        std::list<std::string>::const_iterator first,
                        std::list<std::string>::const_iterator last);
// The same over attributes already read.
void VerifyAttributeSet(const CRYPT_ATTRIBUTES& attrs, std::list<std::string>::const_iterator first,
                        std::list<std::string>::const_iterator last);

}  // namespace CadesMsgVerifySignatureImplNamespace

namespace CadesUtils {

// Checks signature (big-endian, as in a SignerInfo; reversed in place) with the certificate's
// public key over data hashed under the algorithm (isData), or over the hash value itself. S_OK, or
// a failure HRESULT for every step that did not succeed.
HRESULT VerifySignatureByHash(const CERT_CONTEXT* pCert, CRYPT_ALGORITHM_IDENTIFIER* pHashAlgorithm,
                              const unsigned char* pbData, unsigned int cbData, bool isData,
                              Trovane::CBlob& signature, bool* reserved);

}  // namespace CadesUtils

// The owner of a blob array under construction (CRYPT_SEQUENCE_OF_ANY with separately allocated
// element array and element bytes, released by CadesFreeBlobArray).
class CCadesBlobArrayPtr {
public:
    CCadesBlobArrayPtr();
    ~CCadesBlobArrayPtr();
    CCadesBlobArrayPtr(const CCadesBlobArrayPtr&) = delete;
    CCadesBlobArrayPtr& operator=(const CCadesBlobArrayPtr&) = delete;
    void Append(const Trovane::CBlob& value);
    void Append(const BYTE* data, size_t size);
    PCRYPT_SEQUENCE_OF_ANY get() const noexcept { return m_array; }
    PCRYPT_SEQUENCE_OF_ANY Release() noexcept;

private:
    PCRYPT_SEQUENCE_OF_ANY m_array;
};

// The certificates of the certificate-values attributes among pAttrs and, recursively, among the
// unsigned attributes of the signature time-stamp tokens there: a new blob array in
// *ppCertificates (CadesFreeBlobArray). Raises on a malformed attribute.
void CadesMsgGetCertificateValuesImplEx(const CRYPT_ATTRIBUTES* pAttrs,
                                        PCRYPT_SEQUENCE_OF_ANY* ppCertificates);

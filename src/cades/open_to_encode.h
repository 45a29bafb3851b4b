// Completing a signer's authenticated attributes to CAdES-BES: a signing-certificate (SHA-1) or
// signing-certificate-v2 attribute of its certificate and a signingTime of now, each only when the
// signer has none, after the signer's own attributes.
#pragma once

#include <list>
#include <vector>

#include "cades/frame.h"
#include "common/atl2.h"
#include "util/blob.h"

namespace CadesMsgOpenToEncodeImplNamespace {

// What the completed attributes point to; it must outlive every use of the signer copy.
struct CAttributeLists {
    std::list<std::vector<CRYPT_ATTRIBUTE>> arrays;
    std::list<Trovane::CBlob> values;
    std::list<CRYPT_ATTR_BLOB> descriptors;
};

bool SigningTimeAttributeExists(const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer);
bool AttributeExists(const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer);
void UpdateSignedAttributes(SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer, PCCERT_CONTEXT cert,
                            const char* szHashAlgorithm, CAttributeLists& lists);
CRYPT_ATTRIBUTE AssembleAttribute(PCCERT_CONTEXT cert, const char* szHashAlgorithm,
                                  CAttributeLists& lists);
CRYPT_ATTRIBUTE AssembleSigningTimeAttribute(CAttributeLists& lists);

}  // namespace CadesMsgOpenToEncodeImplNamespace

// Adds the certificates and CRLs of the signing parameters to the message, in order.
void AddCertificatesAndCrls(HCRYPTMSG msg, const CRYPT_SIGN_MESSAGE_PARA& para,
                            TSupportDbContext_* ctx);

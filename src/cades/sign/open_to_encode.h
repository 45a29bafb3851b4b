// Completing a signer's authenticated attributes to CAdES-BES: a signing-certificate (SHA-1) or
// signing-certificate-v2 attribute of its certificate and a signingTime of now, each only when the
// signer has none, after the signer's own attributes.
#pragma once

#include <list>
#include <vector>

#include "cades/cades_frame.h"
#include "cades/private.h"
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

// The signer's certificate: candidate when it holds the signer's key, else one among the
// signed message's certificates (signedInfo may be null), else the user's "My" and "Addressbook"
// stores; empty when none holds it.
ATL2::CCertContext FindSignerCert(PCCERT_CONTEXT candidate,
                                  const SafeStruct<CMSG_SIGNER_ENCODE_INFO>* signer,
                                  const CMSG_SIGNED_ENCODE_INFO* signedInfo);
// Raises unless the platform knows a signature algorithm for the hash and the certificate's key.
void CheckAlgorithms(const char* hashOid, PCCERT_CONTEXT cert);

}  // namespace CadesMsgOpenToEncodeImplNamespace

// The encoded certificates (countType CMSG_CERT_COUNT_PARAM, type CMSG_CERT_PARAM) or CRLs the
// message holds, in order.
std::vector<std::vector<BYTE>> MessageElements(HCRYPTMSG msg, DWORD countType, DWORD type,
                                               TSupportDbContext_* ctx);

// Adds the certificates and CRLs of the signing parameters to the message, in order; with
// skipPresent, those the message already holds (and repeats) are left out.
void AddCertificatesAndCrls(HCRYPTMSG msg, const CRYPT_SIGN_MESSAGE_PARA& para,
                            TSupportDbContext_* ctx, bool skipPresent = false);

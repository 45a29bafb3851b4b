/*
 * Turns a CAdES type number into the rules a signature is checked by: mandatory unsigned
 * attributes, certificate reference and revocation requirements. The low 16 bits select one set of
 * rules. Both constructors set ocspAuthorizedPolicy before calling Init, because the PKCS7, BES
 * and T rules then force it to true, while X Long Type 1 and A keep the caller's choice.
 */
#include "validation/signature_policy.h"

#include "atl/atlexcept.h"
#include "validation/trace.h"

namespace {
const char kSignatureTimeStampOid[] = "1.2.840.113549.1.9.16.2.14";
const char kEscTimeStampOid[] = "1.2.840.113549.1.9.16.2.25";
const char kCertValuesOid[] = "1.2.840.113549.1.9.16.2.23";
const char kRevocationValuesOid[] = "1.2.840.113549.1.9.16.2.24";
const char kArchiveTimeStampV3Oid[] = "0.4.0.1733.2.4";
}  // namespace

// The whole upper half is compared, so the flag together with another high bit gives false.
SignaturePolicy::SignaturePolicy(unsigned int cadesType)
    : ocspAuthorizedPolicy((cadesType & 0xFFFF0000u) == CADES_USE_OCSP_AUTHORIZED_POLICY) {
    Init(cadesType);
}

SignaturePolicy::SignaturePolicy(unsigned int cadesType, bool ocspAuthorized)
    : ocspAuthorizedPolicy(ocspAuthorized) {
    Init(cadesType);
}

void SignaturePolicy::Init(unsigned int cadesType) {
    strictSignerCertId = false;
    switch (cadesType & 0xFFFF) {
    case PKCS7_TYPE:
        InitPolicyPKCS7();
        break;
    case CADES_BES:
        InitPolicyBes();
        break;
    case CADES_T:
        InitPolicyT();
        break;
    case CADES_DEFAULT:
    case CADES_X_LONG_TYPE_1:
        InitPolicyXLongType1();
        break;
    case CADES_A:
        InitPolicyA();
        break;
    default:
        // Throwing from the constructor means no policy object exists with its rules unset.
        VTRACE("Unknown signature type 0x%08x\n", cadesType);
        ATL::AtlThrow(E_INVALIDARG);
    }
}

void SignaturePolicy::InitPolicyPKCS7() {
    externalSignedData = 0;
    mandatedCertificateRef = 0;
    mandatedCertificateInfo = 0;
    signerRevReq = eitherCheck;
    tspRevReq = eitherCheck;
    ocspAuthorizedPolicy = true;
}

void SignaturePolicy::InitPolicyBes() {
    externalSignedData = 0;
    mandatedCertificateRef = 1;
    mandatedCertificateInfo = 0;
    signerRevReq = eitherCheck;
    tspRevReq = eitherCheck;
    ocspAuthorizedPolicy = true;
}

void SignaturePolicy::InitPolicyT() {
    // T is BES plus a mandatory signature timestamp. The attribute is appended, so running this
    // twice on one object would list it twice.
    InitPolicyBes();
    mandatedUnsignedAttr.push_back(kSignatureTimeStampOid);
}

void SignaturePolicy::InitPolicyXLongType1() {
    externalSignedData = 0;
    mandatedCertificateRef = 1;
    mandatedCertificateInfo = 0;
    signerRevReq = ocspCheck;
    tspRevReq = noCheck;
    mandatedUnsignedAttr.push_back(kEscTimeStampOid);
    mandatedUnsignedAttr.push_back(kCertValuesOid);
    mandatedUnsignedAttr.push_back(kRevocationValuesOid);
}

void SignaturePolicy::InitPolicyA() {
    externalSignedData = 0;
    mandatedCertificateRef = 1;
    mandatedCertificateInfo = 0;
    signerRevReq = ocspCheck;
    tspRevReq = eitherCheck;
    mandatedUnsignedAttr.push_back(kArchiveTimeStampV3Oid);
}

int SignaturePolicy::GetCertificateReqValue(int value) {
    // 4 gives 0, 10 gives 1, and everything else, 0 included, gives 2.
    return value == 4 ? 0 : value == 10 ? 1 : 2;
}

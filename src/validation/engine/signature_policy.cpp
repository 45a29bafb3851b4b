/*
 * Fills a policy according to the form in a signature type word. Both constructors set
 * ocspAuthorizedPolicy and then call Init, which picks one InitPolicy method. Those methods append
 * to the list of mandatory attributes without clearing it, so calling one again on the same object
 * would list its attributes twice.
 */
#include "validation/engine/signature_policy.h"

#include "atl/atlexcept.h"
#include "common/codes.h"
#include "common/oids.h"
#include "validation/engine/trace.h"

namespace {}  // namespace

SignaturePolicy::SignaturePolicy(unsigned int cadesType)
    : ocspAuthorizedPolicy((cadesType & Trovane::kTypeFlagsMask) ==
                           CADES_USE_OCSP_AUTHORIZED_POLICY) {
    Init(cadesType);
}

SignaturePolicy::SignaturePolicy(unsigned int cadesType, bool ocspAuthorized)
    : ocspAuthorizedPolicy(ocspAuthorized) {
    // The argument holds for the CADES_A and XLong forms; PKCS7, BES and T overwrite it with true.
    Init(cadesType);
}

void SignaturePolicy::Init(unsigned int cadesType) {
    strictSignerCertId = false;
    // The mask drops the flags: 0x0002005D is treated as form 0x5D, CADES_X_LONG_TYPE_1.
    switch (cadesType & Trovane::kTypeFormMask) {
        case PKCS7_TYPE:
            InitPolicyPKCS7();
            break;
        case CADES_BES:
            InitPolicyBes();
            break;
        case CADES_T:
            InitPolicyT();
            break;
        // The default, 0, gets the same policy as an explicit CADES_X_LONG_TYPE_1.
        case CADES_DEFAULT:
        case CADES_X_LONG_TYPE_1:
            InitPolicyXLongType1();
            break;
        case CADES_A:
            InitPolicyA();
            break;
        default:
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
    // Must come first: T is BES with one more mandatory attribute, the signature time stamp.
    InitPolicyBes();
    mandatedUnsignedAttr.push_back(kOidSignatureTimeStamp);
}

void SignaturePolicy::InitPolicyXLongType1() {
    externalSignedData = 0;
    mandatedCertificateRef = 1;
    mandatedCertificateInfo = 0;
    signerRevReq = ocspCheck;
    tspRevReq = noCheck;
    mandatedUnsignedAttr.push_back(kOidCadesCTimeStamp);
    mandatedUnsignedAttr.push_back(kOidCertValues);
    mandatedUnsignedAttr.push_back(kOidRevValues);
}

void SignaturePolicy::InitPolicyA() {
    externalSignedData = 0;
    mandatedCertificateRef = 1;
    mandatedCertificateInfo = 0;
    signerRevReq = ocspCheck;
    tspRevReq = eitherCheck;
    mandatedUnsignedAttr.push_back(kOidArchiveTimeStampV3);
}

int SignaturePolicy::GetCertificateReqValue(int value) {
    return value == 4 ? 0 : value == 10 ? 1 : 2;
}

// What one signature form requires of a signature and of the validation of its signer: the
// revocation checks of the signer's and of the time-stamping authorities' chains, the trusted
// roots, the unsigned attributes that must be present, the detached-signature requirement and the
// protection of the signer's certificate by a reference. Built from the form of a signature type
// word (low 16 bits the form, high 16 bits the flags); shared through boost::shared_ptr.
#pragma once

#include <list>
#include <string>

#include "common/atl2.h"
#include "validation/private.h"

#ifndef CADES_DEFAULT
#define CADES_DEFAULT 0x00000000
#define CADES_BES 0x00000001
#define CADES_T 0x00000005
#define CADES_X_LONG_TYPE_1 0x0000005D
#define CADES_A 0x000000DD
#define PKCS7_TYPE 0x0000FFFF
#define CADES_DISABLE_REDUNDANCY 0x00010000
#define CADES_USE_OCSP_AUTHORIZED_POLICY 0x00020000
#endif

class SignaturePolicy {
public:
    // Revocation requirements, numbered as RFC 3125's EnuRevReq.
    enum RevocationReq {
        crlCheck = 0,
        ocspCheck = 1,
        bothCheck = 2,
        eitherCheck = 3,
        noCheck = 4,
        otherCheck = 5,
    };

    // A trusted root and the extended key usages it is trusted for (none: any).
    struct TrustPoint {
        ATL2::CCertContext certificate;
        std::list<std::string> extendedKeyUsages;
    };

    // The policy of the form LOWORD(cadesType). ocspAuthorizedPolicy is true when the high word
    // is exactly CADES_USE_OCSP_AUTHORIZED_POLICY. A form outside the table raises E_INVALIDARG:
    // a policy with unset requirements would skip revocation checks.
    explicit SignaturePolicy(unsigned int cadesType);
    SignaturePolicy(unsigned int cadesType, bool ocspAuthorized);

    void InitPolicyPKCS7();
    void InitPolicyBes();
    void InitPolicyT();
    void InitPolicyXLongType1();
    void InitPolicyA();

    // 0 for 4, 1 for 10, 2 for every other value.
    static int GetCertificateReqValue(int value);

    int externalSignedData = 0;
    int mandatedCertificateRef = 0;
    int mandatedCertificateInfo = 0;
    RevocationReq signerRevReq = eitherCheck;
    RevocationReq tspRevReq = eitherCheck;
    std::list<std::string> mandatedSignedAttr;
    std::list<std::string> mandatedUnsignedAttr;
    std::list<TrustPoint> signerTrustPoints;
    std::list<TrustPoint> tspTrustPoints;
    bool strictSignerCertId = false;
    bool ocspAuthorizedPolicy = false;

private:
    void Init(unsigned int cadesType);
};

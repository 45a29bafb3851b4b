// Verification of one selected signature element, and the owner of the result array that
// XadesVerify hands to its caller.
#pragma once

#include <libxml/tree.h>

#include <list>
#include <memory>

#include "asn1/attribute.h"
#include "asn1/cert_id.h"
#include "common/atl2.h"
#include "trovane_xades.h"
#include "validation/engine/signature_policy.h"
#include "validation/evidence/cades_refs.h"
#include "validation/evidence/referenced.h"
#include "xades/private.h"

class CXMLDocPtrEx;

// Owns one result array until it is handed out; releases every entry's members, the entries and
// the header.
class CXadesVerificationInfoArrayPtr {
public:
    explicit CXadesVerificationInfoArrayPtr(PXADES_VERIFICATION_INFO_ARRAY array = nullptr) noexcept
        : m_array(array) {}
    ~CXadesVerificationInfoArrayPtr();
    CXadesVerificationInfoArrayPtr(const CXadesVerificationInfoArrayPtr&) = delete;
    CXadesVerificationInfoArrayPtr& operator=(const CXadesVerificationInfoArrayPtr&) = delete;

    PXADES_VERIFICATION_INFO_ARRAY get() const noexcept { return m_array; }
    // Takes the array over, releasing the one held before.
    void Reset(PXADES_VERIFICATION_INFO_ARRAY array) noexcept {
        CXadesVerificationInfoArrayPtr previous(m_array);
        m_array = array;
    }
    PXADES_VERIFICATION_INFO_ARRAY Release() noexcept {
        PXADES_VERIFICATION_INFO_ARRAY a = m_array;
        m_array = nullptr;
        return a;
    }
    // Releases the members of one entry: every member the library allocated goes, whatever the
    // caller did to dwSize, and a failed certificate release does not keep the others.
    static BOOL FreeOne(PXADES_VERIFICATION_INFO info);

private:
    PXADES_VERIFICATION_INFO_ARRAY m_array;
};

// Verifies one signature element into info. S_OK when it passed; a negative code of the failed
// step otherwise (some failures are raised instead). index only numbers the trace lines.
HRESULT VerifyOneSignatureImpl(xmlNode* node, CXMLDocPtrEx& document,
                               PXADES_VERIFICATION_PARA pXadesVerifyPara,
                               PXADES_VERIFICATION_INFO pInfo, int index = 0);

// The evidence a XAdES signature carries, resolved: the signer's certificate found by the signing-
// certificate reference, every certificate, CRL and OCSP response the references name, and the
// stores the chain engine is restricted to. stage: 1, 2, 4 as the extraction goes. Raises on
// failure.

std::unique_ptr<ReferencedValidationData> ExtractReferencedValidationDataXades(
    Trovane::ASN1::COtherCertID& signerId, ATL2::CCertContext& knownSignerCert, xmlNode* signature,
    std::list<xmlNode*>& certRefsNodes, std::list<xmlNode*>& revRefsNodes,
    std::list<xmlNode*>& certValuesNodes, std::list<xmlNode*>& revValuesNodes, unsigned int& stage,
    HCERTSTORE additionalStore, SignaturePolicy* policy,
    Trovane::PKI::CAdES::CCompleteCertificateRefs* certRefs,
    Trovane::PKI::CAdES::CCompleteRevocationRefs* revRefs,
    Trovane::ASN1::CCertificateValues* certValues,
    Trovane::PKI::CAdES::CRevocationValues* revValues);

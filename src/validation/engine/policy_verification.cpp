/*
 * Runs one certificate chain policy call per chain and turns its several kinds of failure into a
 * single HRESULT. The base class owns the call in chainContext; derived classes supply the extra
 * parameter and status structures through virtual hooks and may judge the extra status afterwards.
 * Those structures hold pointers into the observer itself, so copy constructors rebuild them
 * instead of copying them. The OCSP variant uses the time stored by verifyTime, so verifyTime has
 * to come before chainContext.
 */
#include "validation/engine/policy_verification.h"

#include <cstring>

#include "trovane_ocsp.h"
#include "validation/engine/trace.h"

namespace {

// A returned code as an HRESULT: 0 and HRESULTs as they are, a Win32 code as 0x8007xxxx.
HRESULT AsHresult(DWORD code) {
    // The macro leaves values that are zero or negative as signed numbers alone: 5 becomes
    // 0x80070005, while 0x800B0101 stays as it is.
    return HRESULT_FROM_WIN32(code);
}

}  // namespace

HRESULT CChainPolicyVerification::verifyTime(FILETIME t) {
    VTRACE("#start#\n");
    // Until this runs the time is zero, and the OCSP policy would receive that zero as its
    // key-usage time.
    m_verificationTime = t;
    VTRACE("#success#\n");
    return S_OK;
}

HRESULT CChainPolicyVerification::chainContext(const CERT_CHAIN_CONTEXT* chain) {
    VTRACE("#start#\n");
    VTRACE("Policy = %s\n", m_policy);
    // Must precede the policy call, which looks the policy up by the name in m_policy.
    TrvRegisterChainPolicies();
    CERT_CHAIN_POLICY_PARA para = {sizeof(CERT_CHAIN_POLICY_PARA), m_flags, extraPara()};
    if (keyUsageVerifyTimeIsUnknown()) {
        // Set only in the local structure, so m_flags stays as the constructor received it.
        para.dwFlags |= TRV_CHAIN_POLICY_NO_KEY_USAGE_TIME_FLAG;
    }
    CERT_CHAIN_POLICY_STATUS status = {sizeof(CERT_CHAIN_POLICY_STATUS), 0, 0, 0, extraStatus()};
    // A FALSE return means the policy could not be evaluated at all; the verdict on the chain is
    // in status.dwError and counts only after TRUE.
    if (!CertVerifyCertificateChainPolicy(m_policy, chain, &para, &status)) {
        HRESULT hr = trv::hresult_of_last_error();
        VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(hr));
        VTRACE("CertVerifyCertificateChainPolicy()\n");
        return hr;
    }
    if (status.dwError != 0) {
        HRESULT hr = AsHresult(status.dwError);
        VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(hr));
        VTRACE("status.dwError\n");
        return hr;
    }
    // Reached only when the policy itself accepted the chain. The pointer is the one extraStatus()
    // gave, null for classes that don't override it.
    HRESULT e = verifyExtraStatus(status.pvExtraPolicyStatus);
    if (e != 0) {
        HRESULT hr = AsHresult(static_cast<DWORD>(e));
        VTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(hr));
        VTRACE("dwExtraError\n");
        return hr;
    }
    VTRACE("#success#\n");
    return S_OK;
}

CTspPolicyVerification::CTspPolicyVerification(unsigned int flags, const FILETIME& stampTime)
    : CChainPolicyVerification(TRV_CERT_CHAIN_POLICY_TIMESTAMP_SIGNING, flags),
      m_stampTime(stampTime) {
    m_extraPara.cbSize = sizeof(m_extraPara);
    // extraPara() of this class returns the structure without refilling it, so each constructor
    // must set this pointer.
    m_extraPara.pKeyUsageVerifyTime = &m_stampTime;
}

CTspPolicyVerification::CTspPolicyVerification(const CTspPolicyVerification& other)
    : CChainPolicyVerification(other), m_stampTime(other.m_stampTime) {
    m_extraPara.cbSize = sizeof(m_extraPara);
    m_extraPara.pKeyUsageVerifyTime = &m_stampTime;  // our own copy, never the original's
}

CSignaturePolicyVerification::CSignaturePolicyVerification(unsigned int flags,
                                                           const FILETIME* keyUsageTime)
    : CChainPolicyVerification(TRV_CERT_CHAIN_POLICY_SIGNATURE, flags),
      m_keyUsageTimeUnknown(keyUsageTime == nullptr),
      m_keyUsageTime(keyUsageTime != nullptr ? *keyUsageTime : FILETIME{0, 0}) {
    // A null time is remembered as a separate flag, because the zero FILETIME stored in its place
    // could not be told from a real value.
    extraPara();
}

CSignaturePolicyVerification::CSignaturePolicyVerification(
    const CSignaturePolicyVerification& other)
    : CChainPolicyVerification(other),
      m_keyUsageTimeUnknown(other.m_keyUsageTimeUnknown),
      m_keyUsageTime(other.m_keyUsageTime) {
    // The structure is filled anew rather than copied, so that it points at this object's
    // m_keyUsageTime and not at the other's.
    extraPara();
}

void* CSignaturePolicyVerification::extraPara() {
    m_extraPara.cbSize = sizeof(m_extraPara);
    // The null goes together with the flag chainContext adds, since both depend on
    // m_keyUsageTimeUnknown.
    m_extraPara.pKeyUsageVerifyTime = m_keyUsageTimeUnknown ? nullptr : &m_keyUsageTime;
    return &m_extraPara;
}

// ---- COcspPolicyVerification ----

COcspPolicyVerification::COcspPolicyVerification(
    bool noCheckRequired, const Trovane::PKI::OCSP::Client::CResponse& response,
    unsigned long index, bool authorizedPolicy)
    : CChainPolicyVerification(TRV_CERT_CHAIN_POLICY_OCSP_SIGNING, 0),
      m_noCheckRequired(noCheckRequired),
      m_certId(&response.get_SRCertIDRef(index)),
      m_response(&response),
      m_status(&m_ownStatus),
      m_authorizedPolicy(authorizedPolicy) {
    extraPara();
    extraStatus();
}

// m_record, m_serial and m_recorded are left out of the copy on purpose: m_recorded starts false,
// so extraPara() builds a record that points into this object's own m_serial.
COcspPolicyVerification::COcspPolicyVerification(const COcspPolicyVerification& other)
    : CChainPolicyVerification(other),
      m_noCheckRequired(other.m_noCheckRequired),
      m_certId(other.m_certId),
      m_response(other.m_response),
      m_status(other.m_status),
      m_authorizedPolicy(other.m_authorizedPolicy) {
    extraPara();
    extraStatus();
}

COcspPolicyVerification::~COcspPolicyVerification() = default;

void* COcspPolicyVerification::extraPara() {
    std::memset(&m_extraPara, 0, sizeof(m_extraPara));
    m_extraPara.cbSize = sizeof(m_extraPara);
    // A pointer, not a value: a time stored by verifyTime after construction is still the one the
    // policy sees.
    m_extraPara.pKeyUsageVerifyTime = &m_verificationTime;
    m_extraPara.pfnIsOCSPAuthorized = m_authorizedPolicy ? &IsOCSPAuthorized : nullptr;
    // The CertID is fixed for the object's life, so the record is built once. Its hash and
    // algorithm fields borrow memory of the response, which must therefore outlive this observer.
    if (!m_recorded) {
        const Trovane::PKI::OCSP::CCertID& id = *m_certId;
        OCSP_CERT_ID& r = m_record;
        r.HashAlgorithm.pszObjId = const_cast<LPSTR>(id.get_hashAlgorithm().get_algorithm());
        r.IssuerNameHash = {static_cast<DWORD>(id.get_issuerNameHash().cbData()),
                            const_cast<BYTE*>(id.get_issuerNameHash().pbData())};
        r.IssuerKeyHash = {static_cast<DWORD>(id.get_issuerKeyHash().cbData()),
                           const_cast<BYTE*>(id.get_issuerKeyHash().pbData())};
        // Little-endian, as CERT_INFO holds serial numbers and the policy compares them.
        m_serial = id.get_serialNumber().get_value().reversed();
        // The reversed bytes (01 02 03 becomes 03 02 01) are kept in a member because the record
        // stores only a pointer to them.
        r.SerialNumber = {static_cast<DWORD>(m_serial.cbData()), m_serial.pbData()};
        m_recorded = true;
    }
    // One CertID matches the single DWORD behind m_status; a larger count would need a larger
    // status array.
    m_extraPara.cCertId = 1;
    m_extraPara.rgCertId = &m_record;
    return &m_extraPara;
}

void* COcspPolicyVerification::extraStatus() {
    // Clears the error and no-check fields, so a second chain is not judged by the first one's
    // results.
    std::memset(&m_extraStatus, 0, sizeof(m_extraStatus));
    m_extraStatus.cbSize = sizeof(m_extraStatus);
    m_extraStatus.rgdwCertIdStatus = m_status;
    return &m_extraStatus;
}

HRESULT COcspPolicyVerification::verifyExtraStatus(void* extra) {
    const TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS& status =
        *static_cast<const TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS*>(extra);
    // Exact values are compared, not bits: 12 matches no case and ends in the default as
    // CERT_E_WRONG_USAGE.
    switch (status.dwError) {
        case 0:
            break;
        case 1:
            VTRACE("Certificate's private key is not time valid\n");
            return CERT_E_EXPIRED;
        case 2:
            VTRACE("Certificate's private key is not time valid for CRL\n");
            return CERT_E_EXPIRED;
        case 4:
            VTRACE("There is not critical EKU in certificate\n");
            return CERT_E_WRONG_USAGE;
        case 8:
            VTRACE("There is more than one EKU in certificate\n");
            return CERT_E_WRONG_USAGE;
        case 32:
            VTRACE(
                "The Key Usage bits 'digitalSignature' and 'nonRepudation' are required, but not "
                "present\n");
            return CERT_E_WRONG_USAGE;
        case 64:
            VTRACE("The OCSPSigning certificate extension is required, but not present\n");
            return CERT_E_WRONG_USAGE;
        default:
            VTRACE("The certificate is not valid for the requested usage\n");
            return CERT_E_WRONG_USAGE;
    }
    if (m_noCheckRequired && status.fOcspNoCheck == 0) {
        VTRACE("NoCheck is required but missing from OCSP certificate\n");
        return CERT_E_REVOCATION_FAILURE;
    }
    if (m_response == nullptr) {
        return S_OK;
    }
    try {
        bool authorized = *m_status != 0;
        // Only the CertID is kept, not the index given to the constructor, so the single response
        // is looked up again here.
        HRESULT hr =
            m_response->VerifySR(m_response->get_SRIndexByCertID(*m_certId), nullptr, &authorized);
        if (FAILED(hr)) {
            VTRACE("Exception thrown: _hr\n");
            return hr;
        }
    } catch (const ATL::CAtlException& e) {
        // Exceptions end here as result codes, because the caller, chainContext, expects an
        // HRESULT.
        return e.m_hr;
    } catch (...) {
        return E_FAIL;
    }
    return S_OK;
}

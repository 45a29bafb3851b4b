// Verification of one signer of an open message under the policy of a CAdES form: signing
// time, form and policy, embedded evidence, content type, signature value (by the platform or
// against a caller's hash), time-stamps and their order, the signer certificate's protection, the
// signer's chain at the time the stamps prove, and the attributes the form requires.
#include <algorithm>
#include <cstring>
#include <memory>

#include "asn1/signing_cert_id.h"
#include "cades/verify/verify.h"
#include "cades/verify/verify_stamp.h"
#include "common/codes.h"
#include "common/oids.h"
#include "common/provider_lookup.h"
#include "common/verify_stage.h"
#include "provider/pkirequest.h"
#include "support/call_stores.h"
#include "tsp/client.h"
#include "util/owner.h"
#include "validation/checks/signer_chain.h"
#include "validation/evidence/evidenced.h"
#include "validation/evidence/extraction.h"
#include "validation/evidence/initial.h"

namespace {

const HRESULT kNotSatisfied = Trovane::kHrPolicyNotSatisfied;
const HRESULT kUnsupportedType = HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE);

// The working list of required unsigned attributes: duplicates kept, inserts at the front,
// removal of the first occurrence only.
class CAttrList {
public:
    CAttrList() = default;
    explicit CAttrList(const std::list<std::string>& from) : m_list(from) {}
    bool contains(const char* oid) const {
        return std::find(m_list.begin(), m_list.end(), oid) != m_list.end();
    }
    void push_front(const char* oid) { m_list.push_front(oid); }
    bool remove_first(const char* oid) {
        auto it = std::find(m_list.begin(), m_list.end(), oid);
        if (it == m_list.end()) {
            return false;
        }
        m_list.erase(it);
        return true;
    }
    const std::list<std::string>& list() const { return m_list; }

private:
    std::list<std::string> m_list;
};

// The signingTime signed attribute into info->pSigningTime, when the signer has one.
void VerifySigningTimeAttribute(HCRYPTMSG hCryptMsg, DWORD index, _CADES_VERIFICATION_INFO* info) {
    ATL2::CCryptMsg msg;
    msg.AttachCopy(hCryptMsg);
    ATL::CStringA buffer;
    if (FAILED(msg.GetParam(CMSG_SIGNER_AUTH_ATTR_PARAM, index, buffer))) {
        return;
    }
    auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.GetString());
    const CRYPT_ATTRIBUTE* attr =
        Trovane::FindOneInstanceSingleValueAttr(attrs, szOID_RSA_signingTime);
    if (attr == nullptr) {
        return;
    }
    info->pSigningTime = new FILETIME{};
    DWORD size = sizeof(FILETIME);
    if (!CryptDecodeObject(ATL2::kDefaultEncoding, X509_CHOICE_OF_TIME, attr->rgValue[0].pbData,
                           attr->rgValue[0].cbData, 0, info->pSigningTime, &size) ||
        size != sizeof(FILETIME)) {
        ADES_TRACE_AS("VerifySigningTimeAttribute", "Exception thrown: CRYPT_E_BAD_MSG\n");
        ATL::AtlThrow(CRYPT_E_BAD_MSG);
    }
}

// The data the signature covers in hash mode, when the signer has signed attributes: their
// received encoding; when that cannot be had, their DER encoding in the order they arrived.
Trovane::CBlob SignedAttributesToVerify(HCRYPTMSG hCryptMsg, DWORD index,
                                        const CRYPT_ATTRIBUTES* attrs) {
    ATL2::CCryptMsg msg;
    msg.AttachCopy(hCryptMsg);
    ATL::CStringA received;
    if (SUCCEEDED(msg.GetParam(CMSG_TRV_SIGNER_SIGNED_ATTRS_PARAM, index, received)) &&
        received.GetLength() > 0) {
        return Trovane::CBlob(reinterpret_cast<const BYTE*>(received.GetString()),
                              (size_t)received.GetLength());
    }
    ATL::CStringA der;
    if (FAILED(ATL2::CryptEncodeObject(PKCS_ATTRIBUTES, attrs, der))) {
        ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
    }
    return Trovane::CBlob(reinterpret_cast<const BYTE*>(der.GetString()), (size_t)der.GetLength());
}

// As in message mode (the platform's rule): a signature algorithm or key we do not know cannot be
// checked, nor one of another family than the certificate's key; a GOST signature of another key
// size is not that key's signature.
HRESULT CheckSignatureAlgorithmFitsKey(const char* sigOid, PCCERT_CONTEXT cert) {
    CERT_PUBLIC_KEY_INFO* key = &cert->pCertInfo->SubjectPublicKeyInfo;
    if (sigOid == nullptr || key->Algorithm.pszObjId == nullptr) {
        return NTE_BAD_ALGID;
    }
    return TrvSignatureAlgorithmFitsKey(sigOid, key) ? S_OK : trv::hresult_of_last_error();
}

void VerifyMessageSignature(HCRYPTMSG hCryptMsg, DWORD index, PCCERT_CONTEXT cert) {
    if (cert == nullptr) {
        ADES_TRACE_AS("VerifyMessageSignature", "Assert FAILED: pSignerCert\n");
        ATL::AtlThrow(CRYPT_E_NO_SIGNER);
    }
    ADES_TRACE_AS("VerifyMessageSignature", "Signature verification started\n");
    ATL2::CCryptMsg msg;
    msg.AttachCopy(hCryptMsg);
    if (msg.IsEmpty()) {
        ATL::AtlThrow(E_FAIL);
    }
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{};
    para.cbSize = sizeof para;
    para.dwSignerIndex = index;
    para.dwSignerType = CMSG_VERIFY_SIGNER_CERT;
    para.pvSigner = const_cast<CERT_CONTEXT*>(cert);
    if (!CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para)) {
        ADES_TRACE_AS("VerifyMessageSignature", "Exception thrown: _hr\n");
        ATL::AtlThrow(trv::hresult_of_last_error());
    }
    ADES_TRACE_AS("VerifyMessageSignature", "Signature verified\n");
}

// Hash mode: the messageDigest must be the caller's hash, and the signature must verify over the
// signed attributes; never valid unless that check ran and succeeded.
void VerifySignatureByHash(HCRYPTMSG hCryptMsg, DWORD index, PCCERT_CONTEXT cert,
                           const _CADES_HASH_VERIFY_DATA* hash, int signedAttrsRequired) {
    const char* fn = "VerifySignatureByHash";
    if (cert == nullptr) {
        ADES_TRACE_AS(fn, "Assert FAILED: pSignerCert\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    if ((hash->pbHash == nullptr && hash->cbHash != 0) || hash->pHashAlgorithm == nullptr ||
        hash->pHashAlgorithm->pszObjId == nullptr) {
        ADES_TRACE_AS(fn, "Assert FAILED: pHashPara\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    ADES_TRACE_AS(fn, "Signature verification started\n");
    ATL2::CCryptMsg msg;
    msg.AttachCopy(hCryptMsg);
    if (msg.IsEmpty()) {
        ATL::AtlThrow(E_FAIL);
    }
    ATL::CStringA attrBuffer;
    HRESULT hr = msg.GetParam(CMSG_SIGNER_AUTH_ATTR_PARAM, index, attrBuffer);
    auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrBuffer.GetString());
    Trovane::CBlob data;
    bool isData = true;
    if (FAILED(hr) || attrs->cAttr == 0) {
        if (signedAttrsRequired != 0) {
            ADES_TRACE_AS(fn, "Exception thrown: hr\n");
            ATL::AtlThrow(FAILED(hr) ? hr : CRYPT_E_ATTRIBUTES_MISSING);
        }
        data = Trovane::CBlob(hash->pbHash, hash->cbHash);
        isData = false;
    } else {
        const CRYPT_ATTRIBUTE* digest =
            Trovane::FindOneInstanceSingleValueAttr(attrs, szOID_RSA_messageDigest);
        if (digest == nullptr) {
            ADES_TRACE_AS(fn,
                          "Signed attributes is present, but MessageDigest attribute is absent.\n");
            ATL::AtlThrow(CRYPT_E_BAD_MSG);
        }
        ADES_TRACE_AS(fn, "MessageDigest attribute found\n");
        ATL::CStringA octets;
        hr = ATL2::CryptDecodeObject(X509_OCTET_STRING, digest->rgValue[0].pbData,
                                     digest->rgValue[0].cbData, octets);
        if (FAILED(hr)) {
            ADES_TRACE_AS(fn, "Exception thrown: _hr\n");
            ATL::AtlThrow(hr);
        }
        auto* value = reinterpret_cast<const CRYPT_DATA_BLOB*>(octets.GetString());
        if (value->cbData != hash->cbHash ||
            (hash->cbHash != 0 && std::memcmp(value->pbData, hash->pbHash, hash->cbHash) != 0)) {
            ADES_TRACE_AS(fn, "MessageDigest attribute does not correspond to user hash\n");
            ATL::AtlThrow(CRYPT_E_HASH_VALUE);
        }
        data = SignedAttributesToVerify(hCryptMsg, index, attrs);
    }
    // The providers check PKCS #1 v1.5 signatures only; an RSASSA-PSS signer is checked in
    // message mode, where the message layer reads its parameters.
    // The CMS form: a signer named by its key identifier has no PKCS #7 form.
    ATL::CStringA signerBuffer;
    hr = msg.GetParam(CMSG_CMS_SIGNER_INFO_PARAM, index, signerBuffer);
    if (FAILED(hr)) {
        ADES_TRACE_AS(fn, "Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
    auto* signerInfo = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(signerBuffer.GetString());
    if (signerInfo->HashEncryptionAlgorithm.pszObjId != nullptr &&
        std::strcmp(signerInfo->HashEncryptionAlgorithm.pszObjId, kOidRsaSsaPss) == 0) {
        ADES_TRACE_AS(fn, "RSASSA-PSS signature is not verified against a hash\n");
        ATL::AtlThrow(NTE_BAD_ALGID);
    }
    hr = CheckSignatureAlgorithmFitsKey(signerInfo->HashEncryptionAlgorithm.pszObjId, cert);
    if (FAILED(hr)) {
        ADES_TRACE_AS(fn, "Signature algorithm does not fit the signer's key\n");
        ATL::AtlThrow(hr);
    }
    ATL::CStringA sigBuffer;
    hr = msg.GetParam(CMSG_ENCRYPTED_DIGEST, index, sigBuffer);
    if (FAILED(hr)) {
        ADES_TRACE_AS(fn, "Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
    ADES_TRACE_AS(fn, "Signature received\n");
    Trovane::CBlob signature(reinterpret_cast<const BYTE*>(sigBuffer.GetString()),
                             (size_t)sigBuffer.GetLength());
    bool reserved = false;
    hr = CadesUtils::VerifySignatureByHash(cert, hash->pHashAlgorithm, data.pbData(),
                                           (unsigned)data.cbData(), isData, signature, &reserved);
    if (hr != S_OK) {
        ADES_TRACE_AS(fn, "Exception thrown: _hr\n");
        ATL::AtlThrow(FAILED(hr) ? hr : E_FAIL);
    }
    ADES_TRACE_AS(fn, "Signature verified\n");
}

FILETIME* NewFileTime(const Trovane::CDateTime& t) {
    return new FILETIME(t.getFileTime());
}

}  // namespace

_CADES_VERIFICATION_PARA_INT CopyCadesVerificationPara(const _CADES_VERIFICATION_PARA* src) {
    return CopyDwSized<_CADES_VERIFICATION_PARA_INT>(
        src, "Assert FAILED: sizeof(_CADES_VERIFICATION_PARA_INT) >= src.dwSize\n");
}

namespace CadesMsgVerifySignatureImplNamespace {

void VerifyAttributeSet(HCRYPTMSG hCryptMsg, unsigned int dwSignerIndex, unsigned int kind,
                        std::list<std::string>::const_iterator first,
                        std::list<std::string>::const_iterator last) {
    if (first == last) {
        return;
    }
    ATL2::CCryptMsg msg;
    msg.AttachCopy(hCryptMsg);
    ATL::CStringA buffer;
    HRESULT hr = msg.GetParam(kind, dwSignerIndex, buffer);
    if (FAILED(hr)) {
        ADES_TRACE_AS("VerifyAttributeSet", "Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
    VerifyAttributeSet(*reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.GetString()), first, last);
}

void VerifyAttributeSet(const CRYPT_ATTRIBUTES& attrs, std::list<std::string>::const_iterator first,
                        std::list<std::string>::const_iterator last) {
    for (; first != last; ++first) {
        bool found = false;
        for (DWORD i = 0; i < attrs.cAttr && !found; ++i) {
            found = attrs.rgAttr[i].pszObjId != nullptr && *first == attrs.rgAttr[i].pszObjId;
        }
        if (!found) {
            ADES_TRACE_AS("VerifyAttributeSet",
                          "Required attribute not found during verification under policy\n");
            ATL::AtlThrow(CRYPT_E_ATTRIBUTES_MISSING);
        }
    }
}

}  // namespace CadesMsgVerifySignatureImplNamespace

namespace {

// Every line of a verification is traced under the name of the function that runs the stages.
const char kVerifyFn[] = "CadesMsgVerifySignatureImpl";

using CadesMsgVerifySignatureImplNamespace::VerifiedStamp;

// What the stages of one verification share: the caller's parameters as far as dwSize covers
// them, what earlier stages found, and the information the caller reads (dwStatus names the stage
// under way).
struct CSignerVerification {
    CSignerVerification(HCRYPTMSG msg_, DWORD index_, const _CADES_VERIFICATION_PARA* para,
                        _CADES_VERIFICATION_INFO* info_, bool isCountersignature_,
                        const _CADES_HASH_VERIFY_DATA* hashPara_)
        : msg(msg_),
          index(index_),
          info(info_),
          isCountersignature(isCountersignature_),
          hashPara(hashPara_),
          stampReadings(msg_, index_) {
        auto covers = [&](size_t end) { return para != nullptr && para->dwSize >= end; };
        hasType = covers(FIELD_END(para, dwCadesType));
        cadesType = hasType ? para->dwCadesType : 0;
        policyData = covers(FIELD_END(para, pPolicyData)) ? para->pPolicyData : nullptr;
        proxy = covers(FIELD_END(para, pProxyPara)) ? para->pProxyPara : nullptr;
        additional = covers(FIELD_END(para, hAdditionalStore)) ? para->hAdditionalStore : nullptr;
        detached = covers(FIELD_END(para, fDetached)) ? para->fDetached : 0;
        flags = covers(FIELD_END(para, dwFlags)) ? para->dwFlags : 0;
        requestFlag = (flags & Trovane::kVerifyRequestFlag) != 0;
    }

    void Enter(Trovane::VerifyStage stage) { info->dwStatus = stage; }
    DWORD Form() const { return cadesType & Trovane::kTypeFormMask; }

    HCRYPTMSG msg;
    DWORD index;
    _CADES_VERIFICATION_INFO* info;
    bool isCountersignature;
    const _CADES_HASH_VERIFY_DATA* hashPara;
    // Read once for all of the signer's time-stamps.
    CadesMsgVerifySignatureImplNamespace::StampReadings stampReadings;

    bool hasType = false;
    DWORD cadesType = 0;
    void* policyData = nullptr;
    _CADES_PROXY_PARA* proxy = nullptr;
    HCERTSTORE additional = nullptr;
    DWORD detached = 0;
    DWORD flags = 0;
    bool requestFlag = false;

    boost::shared_ptr<SignaturePolicy> policy;
    CAttrList required;
    bool valuesRequired = false;
    bool signedAttrsRequired = false;
    bool cadesCRequired = false;
    std::unique_ptr<ReferencedValidationData> evidence;
    PCCERT_CONTEXT signerCert = nullptr;

    Trovane::CDateTime now;
    Trovane::CDateTime cadesCTime;
    VerifiedStamp archive, cadesC, signatureStamp;
};

// The signing time. A second instance or a value that is no time is a fault of the signed
// attributes and ends at the signature stage: status 0 means verified and nothing else.
void CheckSigningTime(CSignerVerification& v) {
    try {
        VerifySigningTimeAttribute(v.msg, v.index, v.info);
    } catch (...) {
        v.Enter(Trovane::kStageSignatureValue);
        throw;
    }
}

// The form asked for, its flags and policy data; the form's policy.
void CheckFormAndPolicy(CSignerVerification& v) {
    v.Enter(Trovane::kStageFormAndPolicy);
    const DWORD form = v.Form();
    const DWORD high = v.cadesType >> 16;
    if (v.hasType) {
        if (form != CADES_DEFAULT && v.policyData != nullptr) {
            ADES_TRACE_AS(kVerifyFn,
                          "Assert FAILED: !(CADES_DEFAULT != LOWORD(para.get_dwCadesType()) && "
                          "para.get_pPolicyData())\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        if (form != PKCS7_TYPE && form != CADES_DEFAULT && form != CADES_BES && form != CADES_T &&
            form != CADES_X_LONG_TYPE_1 && form != CADES_A) {
            ADES_TRACE_AS(kVerifyFn,
                          "Assert FAILED: (CADES_DEFAULT == LOWORD(para.get_dwCadesType())) || "
                          "(PKCS7_TYPE == LOWORD(para.get_dwCadesType())) || (CADES_BES == "
                          "LOWORD(para.get_dwCadesType())) || (CADES_T == "
                          "LOWORD(para.get_dwCadesType())) || (CADES_X_LONG_TYPE_1 == "
                          "LOWORD(para.get_dwCadesType()) || (CADES_A == "
                          "LOWORD(para.get_dwCadesType())))\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        if (high != 0 && high != (CADES_USE_OCSP_AUTHORIZED_POLICY >> 16)) {
            ADES_TRACE_AS(kVerifyFn,
                          "Assert FAILED: (HIWORD(CADES_USE_OCSP_AUTHORIZED_POLICY) == "
                          "HIWORD(para.get_dwCadesType())) || (0 == "
                          "HIWORD(para.get_dwCadesType()))\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
    }
    if (high != 0) {
        ADES_TRACE_AS(kVerifyFn, "CADES_USE_OCSP_AUTHORIZED_POLICY flag set: %d\n",
                      (int)v.cadesType);
    } else {
        ADES_TRACE_AS(kVerifyFn, "CADES_USE_OCSP_AUTHORIZED_POLICY flag not set: %d\n",
                      (int)v.cadesType);
    }
    if (v.policyData != nullptr) {
        ADES_TRACE_AS(kVerifyFn, "#failure# HRESULT: (0x%08x)\n", (unsigned)E_INVALIDARG);
        ADES_TRACE_AS(kVerifyFn, "On UNIX XML policy data not implemented\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    v.policy.reset(new SignaturePolicy(v.cadesType));
}

// The policy's attribute requirements: forms we do not verify are refused, and the attributes an
// archive stamp and revocation values bring with them are required too.
void ApplyPolicyAttributes(CSignerVerification& v) {
    v.Enter(Trovane::kStagePolicyAttributes);
    CAttrList& required = v.required;
    required = CAttrList(v.policy->mandatedUnsignedAttr);
    if (required.contains(kOidArchiveTimeStampV1)) {
        ADES_TRACE_AS(
            kVerifyFn,
            "Unsupported attribute archive-time-stamp found during verification under policy\n");
        ATL::AtlThrow(kUnsupportedType);
    }
    if (required.contains(kOidArchiveTimeStampV2)) {
        ADES_TRACE_AS(
            kVerifyFn,
            "Unsupported attribute archive-time-stamp-v2 found during verification under policy\n");
        ATL::AtlThrow(kUnsupportedType);
    }
    if (required.contains(kOidCertCrlTimeStamp)) {
        ADES_TRACE_AS(kVerifyFn, "Unsupported attribute found during verification under policy\n");
        ATL::AtlThrow(kUnsupportedType);
    }
    if (required.contains(kOidArchiveTimeStampV3)) {
        required.push_front(kOidCertValues);
        required.push_front(kOidRevValues);
        required.push_front(kOidCadesCTimeStamp);
    }
    v.valuesRequired =
        v.policy->mandatedCertificateInfo == 2 ? true : required.contains(kOidCertValues);
    if (required.contains(kOidRevValues)) {
        required.push_front(kOidCompleteRevRefs);
    }
}

// Detached or encapsulated content, as the policy asks.
void CheckDetachedRequirement(CSignerVerification& v) {
    v.Enter(Trovane::kStageRequirements);
    if ((v.policy->externalSignedData == 1 && v.detached == 0) ||
        (v.policy->externalSignedData == 2 && v.detached != 0)) {
        ADES_TRACE_AS(kVerifyFn, "(Not)Detached signature requirement is not satisfied\n");
        ATL::AtlThrow(kNotSatisfied);
    }
}

// The evidence the signer carries and its certificate; the reader reports its own stages (reading,
// matching, the signer's certificate).
void ReadEmbeddedEvidence(CSignerVerification& v) {
    unsigned int status = Trovane::kStageEvidenceRead;
    try {
        v.evidence =
            ExtractReferencedValidationData({v.msg}, v.index, status, v.additional, *v.policy,
                                            false, 0, nullptr, &v.stampReadings.Evidence());
    } catch (...) {
        v.info->dwStatus = status;
        throw;
    }
    v.info->dwStatus = status;
    if (!v.evidence->signerCert.IsEmpty()) {
        v.info->pSignerCert = CertDuplicateCertificateContext(v.evidence->signerCert.GetHandle());
    }
    v.signerCert = v.evidence->signerCert.GetHandle();
}

// The content-type attribute against the message's eContentType.
void CheckContentType(CSignerVerification& v) {
    v.Enter(Trovane::kStageContentType);
    v.signedAttrsRequired = v.policy->mandatedCertificateRef != 0;
    if (!Trovane::MatchEContentType(v.msg, v.index, "",
                                    !v.signedAttrsRequired || v.isCountersignature)) {
        ADES_TRACE_AS(kVerifyFn,
                      "content-type attribute value does not match the encapContentInfo "
                      "eContentType value\n");
        ATL::AtlThrow(CRYPT_E_INVALID_MSG_TYPE);
    }
}

// The signature value, by the platform over the message or against the caller's hash.
void CheckSignatureValue(CSignerVerification& v) {
    v.Enter(Trovane::kStageSignatureValue);
    if (v.hashPara == nullptr) {
        VerifyMessageSignature(v.msg, v.index, v.signerCert);
    } else {
        VerifySignatureByHash(v.msg, v.index, v.signerCert, v.hashPara,
                              v.policy->mandatedCertificateRef);
    }
}

// Not a stage: the present time the stamps fall back on, and what a CAdES-C stamp brings with it
// (the signature stamp and both reference attributes it covers).
void PlanStamps(CSignerVerification& v) {
    v.now = Trovane::CDateTime::Now();
    v.cadesCTime = v.now;
    v.cadesCRequired = v.required.contains(kOidCadesCTimeStamp);
    if (v.cadesCRequired) {
        v.required.remove_first(kOidCadesCTimeStamp);
        v.required.push_front(kOidSignatureTimeStamp);
        v.required.push_front(kOidCompleteRevRefs);
        v.required.push_front(kOidCompleteCertRefs);
    }
}

// The archive time-stamps, when the form asks for them beside a CAdES-C stamp.
void CheckArchiveStamps(CSignerVerification& v) {
    if (!v.cadesCRequired || !v.required.remove_first(kOidArchiveTimeStampV3)) {
        return;
    }
    v.Enter(Trovane::kStageArchiveStamps);
    v.archive = CadesMsgVerifySignatureImplNamespace::VerifyArchiveStamps(
        v.msg, v.index, v.proxy, v.evidence.get(), v.policy, v.requestFlag, v.flags,
        v.valuesRequired, &v.stampReadings);
    v.info->pArchiveTimeStampTime = NewFileTime(v.archive.time);
}

// The CAdES-C time-stamps, at the earliest archive time when there is one.
void CheckCadesCStamps(CSignerVerification& v) {
    if (!v.cadesCRequired) {
        return;
    }
    v.Enter(Trovane::kStageCadesCStamp);
    v.cadesC = CadesMsgVerifySignatureImplNamespace::VerifyCadesCStamps(
        v.msg, v.index, v.proxy, v.evidence.get(), v.policy, v.requestFlag, v.flags,
        v.valuesRequired, v.archive.valid ? &v.archive.time : nullptr, &v.stampReadings);
    v.info->pCadesCTimeStampTime = NewFileTime(v.cadesC.time);
    v.cadesCTime = v.cadesC.time;
}

// The references the form asks for, and the signer certificate protected by a signed reference
// wherever the form or the references need it.
void CheckReferenceProtection(CSignerVerification& v) {
    ReferencedValidationData& evidence = *v.evidence;
    evidence.valuesRequired = v.valuesRequired;
    evidence.refsRequired = false;
    if (v.required.remove_first(kOidCompleteCertRefs)) {
        evidence.refsRequired = true;
    }
    if (v.required.remove_first(kOidCompleteRevRefs)) {
        evidence.refsRequired = true;
    }
    v.Enter(Trovane::kStageRequirements);
    if ((v.cadesCRequired || v.signedAttrsRequired || evidence.refsRequired) &&
        !evidence.signerIdFromAttributes) {
        ADES_TRACE_AS(kVerifyFn,
                      "Signer certificate is not protected by reference as required by policy\n");
        ATL::AtlThrow(kNotSatisfied);
    }
}

// The signature time-stamps, their authorities validated at the CAdES-C time.
void CheckSignatureStamps(CSignerVerification& v) {
    if (!v.required.remove_first(kOidSignatureTimeStamp)) {
        return;
    }
    v.Enter(Trovane::kStageSignatureStamp);
    v.signatureStamp = CadesMsgVerifySignatureImplNamespace::VerifySignatureStamps(
        v.msg, v.index, v.proxy, v.evidence.get(), v.policy, v.requestFlag, v.flags, v.cadesCTime,
        &v.stampReadings);
    v.info->pSignatureTimeStampTime = NewFileTime(v.signatureStamp.time);
}

// The order of the stamps: a failure names the stage of the later stamp's kind, and the raised
// code is a CAdES failure code (the bare stage numbers would read as unrelated Win32 errors).
void CheckStampOrder(CSignerVerification& v) {
    const DWORD form = v.Form();
    if (v.cadesC.valid && v.signatureStamp.valid &&
        (form == CADES_X_LONG_TYPE_1 || v.cadesType == 0) &&
        v.cadesC.time < v.signatureStamp.time) {
        v.Enter(Trovane::kStageCadesCStamp);
        ADES_TRACE_AS(kVerifyFn, "CAdES-C timestamp is earlier than signature time stamp.\n");
        ATL::AtlThrow(CADES_E_CADESC_BEFORE_SIGNATURE_TS);
    }
    if (v.archive.valid && v.cadesC.valid && form == CADES_A && v.archive.time < v.cadesC.time) {
        v.Enter(Trovane::kStageArchiveStamps);
        ADES_TRACE_AS(kVerifyFn, "First archive timestamp is earlier than CAdES-C time stamp.\n");
        ATL::AtlThrow(CADES_E_ARCHIVE_TS_TOO_EARLY);
    }
}

// The signer's chain at the time the stamps prove, against the evidence it carries; the engine
// reports its own stages (building, end and CA revocation).
void CheckSignerChain(CSignerVerification& v) {
    const bool bothStamps = v.cadesC.valid && v.signatureStamp.valid;
    Trovane::CDateTime verificationTime = bothStamps ? v.signatureStamp.time : v.now;
    long tolerance = bothStamps ? v.signatureStamp.accuracy : 0;
    std::unique_ptr<Trovane::CDateTime> evidenceTime;
    if (v.signatureStamp.valid) {
        evidenceTime.reset(new Trovane::CDateTime(v.signatureStamp.time));
    } else if (v.info->pSigningTime != nullptr) {
        evidenceTime.reset(new Trovane::CDateTime(*v.info->pSigningTime));
    }
    CEvidencedValidation source;
    source.referencedData = v.evidence.get();
    source.message = v.msg;
    if (FAILED(
            source.additionalStore.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr))) {
        ADES_TRACE_AS(kVerifyFn, "Exception thrown: _hr\n");
        ATL::AtlThrow(trv::hresult_of_last_error());
    }
    source.proxyPara = v.proxy;
    source.flags = v.flags;
    CEvidenceMatch sink(v.evidence.get());
    SignerChainAtVerifying how;
    how.policy = v.policy.get();
    how.freshAt = &verificationTime;
    how.accuracy = tolerance;
    how.keyUsageTime = evidenceTime.get();
    how.timeSync = v.cadesC.valid;
    how.requestFlag = v.requestFlag;
    unsigned int chainStatus = Trovane::kStageChainBuilding;
    v.info->dwStatus = chainStatus;
    // The shared check, not this stage of the same name.
    HRESULT hr = ::CheckSignerChain(how, source, sink, v.evidence->signerCert, verificationTime,
                                    v.cadesCTime, &chainStatus);
    v.info->dwStatus = chainStatus;
    if (hr != S_OK) {
        ADES_TRACE_AS(kVerifyFn, "Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
}

// The unsigned attributes still required and the signed ones the policy mandates.
void CheckRequiredAttributes(CSignerVerification& v) {
    v.Enter(Trovane::kStageRequirements);
    // The unsigned attributes as the stamps' stages read them: a long form's are large.
    if (!v.required.list().empty()) {
        CadesMsgVerifySignatureImplNamespace::VerifyAttributeSet(
            *v.stampReadings.UnsignedAttributes("VerifyAttributeSet"), v.required.list().begin(),
            v.required.list().end());
    }
    CadesMsgVerifySignatureImplNamespace::VerifyAttributeSet(
        v.msg, v.index, CMSG_SIGNER_AUTH_ATTR_PARAM, v.policy->mandatedSignedAttr.begin(),
        v.policy->mandatedSignedAttr.end());
}

}  // namespace

BOOL CadesMsgVerifySignatureImpl(HCRYPTMSG hCryptMsg, unsigned int dwSignerIndex,
                                 const _CADES_VERIFICATION_PARA* pCadesVerifyPara,
                                 _CADES_VERIFICATION_INFO** ppVerificationInfo,
                                 bool isCountersignature,
                                 const _CADES_HASH_VERIFY_DATA* pHashPara) {
    if (ppVerificationInfo != nullptr) {
        *ppVerificationInfo = nullptr;
    }
    if (hCryptMsg == nullptr) {
        ADES_TRACE_AS(kVerifyFn, "Assert FAILED: hCryptMsg\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    ADES_TRACE_AS(kVerifyFn, "Input parameters checked\n");
    // The signer's evidence, each stamp's and every chain built share one open of each system
    // store: one verification trusts the stores as they were when it first looked.
    trv::CallStores callStores;
    // ... and one network time-out: an origin that did not answer is asked once per call.
    CPKINetworkCall networkCall;

    Trovane::unique_c_ptr<_CADES_VERIFICATION_INFO, CadesFreeVerificationInfo> owned(
        new _CADES_VERIFICATION_INFO{});
    _CADES_VERIFICATION_INFO* info = owned.get();
    info->dwSize = sizeof *info;
    if (ppVerificationInfo != nullptr) {
        *ppVerificationInfo = owned.release();  // the caller's from here on
    }

    CSignerVerification v(hCryptMsg, dwSignerIndex, pCadesVerifyPara, info, isCountersignature,
                          pHashPara);
    CheckSigningTime(v);
    CheckFormAndPolicy(v);
    ApplyPolicyAttributes(v);
    CheckDetachedRequirement(v);
    ReadEmbeddedEvidence(v);
    CheckContentType(v);
    CheckSignatureValue(v);
    PlanStamps(v);
    CheckArchiveStamps(v);
    CheckCadesCStamps(v);
    CheckReferenceProtection(v);
    CheckSignatureStamps(v);
    CheckStampOrder(v);
    CheckSignerChain(v);
    CheckRequiredAttributes(v);
    v.Enter(Trovane::kStageVerified);
    return TRUE;
}

extern "C" BOOL WINAPI CadesMsgVerifySignature(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                               PCADES_VERIFICATION_PARA pVerificationPara,
                                               PCADES_VERIFICATION_INFO* ppVerificationInfo) {
    TRV_TRACE_TO(
        ades_db_ctx,
        "(hCryptMsg=%p, dwSignatureIndex=%d, pVerificationPara=%p), ppVerificationInfo=%p)\n",
        (void*)hCryptMsg, (int)dwSignatureIndex, (void*)pVerificationPara,
        (void*)ppVerificationInfo);
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        _CADES_HASH_VERIFY_DATA hash{};
        const _CADES_HASH_VERIFY_DATA* pHash = nullptr;
        if (pVerificationPara != nullptr &&
            FIELD_PRESENT_AND_DEFINED(pVerificationPara, pMessageContentHashPara)) {
            const _CADES_MESSAGE_CONTENT_HASH_PARA* h = pVerificationPara->pMessageContentHashPara;
            hash.pbHash = h->Hash.pbData;
            hash.cbHash = h->Hash.cbData;
            hash.pHashAlgorithm = const_cast<CRYPT_ALGORITHM_IDENTIFIER*>(&h->HashAlgorithm);
            pHash = &hash;
        }
        return CadesMsgVerifySignatureImpl(hCryptMsg, dwSignatureIndex, pVerificationPara,
                                           ppVerificationInfo, false, pHash);
    });
    return res;
}

// The verification of one selected signature element: its stages from the XML-Signature context
// to the signer's chain, each reporting its stage code when it fails.
#include "xades/verify/verify_one.h"

#include <xmlsec/strings.h>
#include <xmlsec/xmltree.h>

#include <boost/make_shared.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "asn1rt/asn1rt.h"
#include "common/codes.h"
#include "common/frame.h"
#include "common/verify_stage.h"
#include "trovane_xades.h"
#include "validation/checks/signer_chain.h"
#include "validation/engine/process.h"
#include "validation/engine/trace.h"
#include "validation/evidence/evidenced.h"
#include "validation/evidence/initial.h"
#include "xades/props/props_walk.h"
#include "xades/verify/earliest_stamp.h"
#include "xades/verify/verify_certid.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_sigctx.h"
#include "xades/xml/xml_template.h"
#include "xades/xml/xml_xpath.h"

namespace {

const HRESULT kSignerNotFound = CRYPT_E_SIGNER_NOT_FOUND;
const HRESULT kPolicyNotSatisfied = Trovane::kHrPolicyNotSatisfied;

FILETIME* NewFileTime(const Trovane::CDateTime& time) {
    return new FILETIME(time.getFileTime());
}

// The code a chain judged bad by the signature chain policy reports.
HRESULT ChainFailure(DWORD status) {
    if (FAILED(static_cast<HRESULT>(status))) {  // already a failure code
        return static_cast<HRESULT>(status);
    }
    if (status & CERT_TRUST_IS_REVOKED) {
        return CRYPT_E_REVOKED;
    }
    if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) {
        return CERT_E_UNTRUSTEDROOT;
    }
    return CERT_E_CHAINING;
}

std::string AttributeText(xmlNode* node, const char* name) {
    xmlChar* v = xmlGetProp(node, BAD_CAST name);
    std::string s = v != nullptr ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// The identifier a Reference names, or "" for the whole document, outside the document or a form
// the library does not take (see ReferencesAreUnambiguous).
std::string ReferencedIdentifier(xmlNode* ref) {
    CReferenceTarget target = ResolveReferenceUri(AttributeText(ref, "URI").c_str());
    return target.kind == CReferenceTarget::kIdentifier ? target.identifier : std::string();
}

// Whether the identifier names that element and no other element of the document.
bool IdentifierNamesOnly(CXMLDocPtrEx& document, const std::string& id, xmlNode* element) {
    if (id.empty() || element == nullptr) {
        return false;
    }
    std::vector<xmlNodePtr> owners =
        FindElementsByIdentifier(document.GetHandle(), BAD_CAST id.c_str());
    return owners.size() == 1 && owners.front() == element;
}

// The SignedProperties the properties were read from must be what the SignedInfo digests: one
// Reference of the SignedProperties type, naming the element by an identifier no other element of
// the document carries. Otherwise a second, unsigned property set could stand in for it.
bool SignedPropertiesAreSigned(xmlNode* signature, CXMLDocPtrEx& document) {
    xmlNode* signedProps = GetSignedPropertiesElement(signature);
    if (signedProps == nullptr) {
        return false;
    }
    xmlNode* signedInfo = xmlSecFindChild(signature, xmlSecNodeSignedInfo, xmlSecDSigNs);
    if (signedInfo == nullptr) {
        return false;
    }
    int typed = 0;
    std::string id;
    for (xmlNode* ref = signedInfo->children; ref != nullptr; ref = ref->next) {
        if (ref->type != XML_ELEMENT_NODE ||
            !xmlSecCheckNodeName(ref, xmlSecNodeReference, xmlSecDSigNs)) {
            continue;
        }
        if (AttributeText(ref, "Type") != XadesNames::kSignedPropertiesType) {
            continue;
        }
        ++typed;
        id = ReferencedIdentifier(ref);
    }
    return typed == 1 && IdentifierNamesOnly(document, id, signedProps);
}

// Whether the SignedInfo digests signed properties other than the signature's own (those the walk
// takes): a Reference typed as SignedProperties that names anything else, or one whose identifier
// another XAdES SignedProperties carries. The Signature's Id and the properties' Target are not
// signed: the properties the signature digests are the ones it is judged against, so an edit of
// either that hands the claim to a decoy (or to nothing) fails it rather than leave them unchecked.
// One walk of the document for the identifiers, however many References there are.
bool SignsOtherSignedProperties(xmlNode* signature, CXMLDocPtrEx& document) {
    xmlNode* signedInfo = xmlSecFindChild(signature, xmlSecNodeSignedInfo, xmlSecDSigNs);
    if (signedInfo == nullptr) {
        return false;
    }
    xmlNode* own = GetSignedPropertiesElement(signature);
    std::unordered_set<std::string> identifiers;
    for (xmlNode* ref = signedInfo->children; ref != nullptr; ref = ref->next) {
        if (ref->type != XML_ELEMENT_NODE ||
            !xmlSecCheckNodeName(ref, xmlSecNodeReference, xmlSecDSigNs)) {
            continue;
        }
        std::string id = ReferencedIdentifier(ref);
        if (AttributeText(ref, "Type") == XadesNames::kSignedPropertiesType &&
            !IdentifierNamesOnly(document, id, own)) {
            return true;
        }
        if (!id.empty()) {
            identifiers.insert(std::move(id));
        }
    }
    if (identifiers.empty()) {
        return false;
    }
    for (const char* ns : {XadesNames::kNs132, XadesNames::kNs141}) {
        for (xmlNodePtr props :
             FindElementsByName(document.GetHandle(), XadesNames::kSignedProperties, ns)) {
            if (props == own) {
                continue;
            }
            for (xmlAttrPtr a = props->properties; a != nullptr; a = a->next) {
                xmlChar* v = xmlNodeListGetString(props->doc, a->children, 1);
                const bool named =
                    v != nullptr && identifiers.count(reinterpret_cast<const char*>(v)) > 0;
                xmlFree(v);
                if (named) {
                    return true;
                }
            }
        }
    }
    return false;
}

// Every same-document Reference must be of a form the library takes (the whole document, or one
// element by identifier, bare or through xpointer(id())). Each identifier value the signature can
// resolve (a Reference's name, what its XPath transforms may name) must be carried by one element
// only: otherwise the digest can cover one element while a reader of the document takes another.
// Values nothing resolves may repeat.
bool ReferencesAreUnambiguous(xmlNode* signature, CXMLDocPtrEx& document) {
    xmlNode* signedInfo = xmlSecFindChild(signature, xmlSecNodeSignedInfo, xmlSecDSigNs);
    if (signedInfo == nullptr) {
        return true;  // the library refuses it itself
    }
    for (xmlNode* ref = signedInfo->children; ref != nullptr; ref = ref->next) {
        if (ref->type != XML_ELEMENT_NODE ||
            !xmlSecCheckNodeName(ref, xmlSecNodeReference, xmlSecDSigNs)) {
            continue;
        }
        CReferenceTarget target = ResolveReferenceUri(AttributeText(ref, "URI").c_str());
        if (target.kind == CReferenceTarget::kUnsupported) {
            return false;
        }
    }
    std::vector<std::string> values;
    const bool known = IdentifiersResolvedBy(signature, values);
    std::string duplicate;
    if (known ? HasDuplicatedIdentifier(document.GetHandle(), values, duplicate)
              : HasDuplicatedIdentifier(document.GetHandle(), duplicate)) {
        XTRACE_AS("VerifyOneSignatureImpl",
                  "Error: VerifyOneSignatureImpl() the identifier \"%s\" is carried by more than "
                  "one element.\n",
                  duplicate.c_str());
        return false;
    }
    return true;
}

bool SameCertificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a != nullptr && b != nullptr && a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

}  // namespace

// ---- one signature ------------------------------------------------------------------------------

namespace {

// The trace lines of every stage carry the name callers see in their traces.
#define VERIFY_ONE_TRACE(fmt, ...) XTRACE_AS("VerifyOneSignatureImpl", fmt, ##__VA_ARGS__)

// The verification of one signature element as a list of stages. Each stage writes its code into
// the result's dwStatus before anything in it can fail, so a failure (returned or raised) reports
// the stage that stopped it; the evidence collection writes the codes of its own steps, and the
// chain stages end with the chain's verdict in dwStatus.
class COneSignatureVerification {
public:
    COneSignatureVerification(xmlNode* node, CXMLDocPtrEx& document, PXADES_VERIFICATION_PARA para,
                              PXADES_VERIFICATION_INFO info, int index)
        : m_node(node), m_document(document), m_info(info), m_index(index), m_signature(node) {
        m_typeWord = FIELD_OR(para, dwSignatureType, 0);
        m_proxy = FIELD_OR(para, pProxyPara, nullptr);
        m_additionalStore = FIELD_OR(para, hAdditionalStore, nullptr);
        m_detached = FIELD_OR(para, fDetachedSignature, FALSE);
        m_policyData = FIELD_OR(para, pPolicyData, nullptr);
        m_flags = FIELD_OR(para, dwFlags, 0);
    }

    HRESULT Run() {
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl() validating signature [%d]...\n", m_index);
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl() decoding signature...\n");
        m_form = EvaluateSignatureType(m_node);
        m_info->dwXadesType = m_form;
        m_longForm = m_form == XADES_FORM_X_LONG_TYPE_1;

        static const Step kCommon[] = {
            &COneSignatureVerification::SetUpContext,
            &COneSignatureVerification::VerifySignatureValue,
            &COneSignatureVerification::TakeSignerCertificate,
            &COneSignatureVerification::CheckOnePropertySet,
        };
        static const Step kXmlDsig[] = {
            &COneSignatureVerification::ValidateXmlDsigChain,
        };
        static const Step kXades[] = {
            &COneSignatureVerification::ReadSigningCertificateReference,
            &COneSignatureVerification::CheckPolicyRequest,
            &COneSignatureVerification::CheckSignedProperties,
            &COneSignatureVerification::ReadUnsignedProperties,
            &COneSignatureVerification::CollectEvidence,
            &COneSignatureVerification::CheckEvidenceSigner,
            &COneSignatureVerification::PrepareStampContext,
            &COneSignatureVerification::ValidateSigAndRefsStamps,
            &COneSignatureVerification::CheckSignerReferenceProtected,
            &COneSignatureVerification::ValidateSignatureStamps,
            &COneSignatureVerification::ValidateSignerChain,
        };
        HRESULT hr = RunStages(kCommon);
        if (FAILED(hr)) {
            return hr;
        }
        return m_form == XADES_FORM_XMLDSIG ? RunStages(kXmlDsig) : RunStages(kXades);
    }

private:
    using Step = HRESULT (COneSignatureVerification::*)();

    // The steps in order up to the first failure; the last step's code.
    template <size_t N>
    HRESULT RunStages(const Step (&steps)[N]) {
        HRESULT hr = S_OK;
        for (Step step : steps) {
            hr = (this->*step)();
            if (FAILED(hr)) {
                break;
            }
        }
        return hr;
    }

    void Stage(Trovane::VerifyStage stage) { m_info->dwStatus = stage; }

    // The result's signer certificate, replacing one reported before.
    void ReportSigner(PCCERT_CONTEXT certificate) {
        if (m_info->pSignerCert != nullptr) {
            CertFreeCertificateContext(m_info->pSignerCert);
        }
        m_info->pSignerCert = CertDuplicateCertificateContext(certificate);
    }

    // The XML-Signature context over the signer's certificate that the signature carries.
    HRESULT SetUpContext() {
        Stage(Trovane::kStageNotVerified);
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl() finding signer certificate...\n");
        HRESULT hr = m_ctx.Create();
        if (FAILED(hr)) {
            return hr;
        }
        hr = m_ctx.InitBySignatureNodeAndFillCert(m_document, m_signature, m_locator);
        if (FAILED(hr)) {
            return hr;
        }
        m_ctx.SetFlag(m_flags);
        return S_OK;
    }

    HRESULT VerifySignatureValue() {
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl() validating cryptographic signature...\n");
        Stage(Trovane::kStageSignatureValue);
        if (!ReferencesAreUnambiguous(m_node, m_document)) {
            VERIFY_ONE_TRACE(
                "Error: VerifyOneSignatureImpl() a reference names more than one element or "
                "has a form that is not supported.\n");
            return NTE_BAD_SIGNATURE;
        }
        return m_ctx.Verify(m_signature);
    }

    HRESULT TakeSignerCertificate() {
        Stage(Trovane::kStageSignerCertificate);
        return m_ctx.GetCertificate(m_certificate);
    }

    // Property sets that claim the signature but cannot all be its own (a second, forged set or
    // SignedProperties beside the signed one) fail it rather than turn it into a plain
    // XML-Signature.
    HRESULT CheckOnePropertySet() {
        Stage(Trovane::kStageRequirements);
        if (QualifyingPropertiesAreAmbiguous(m_node)) {
            VERIFY_ONE_TRACE(
                "Error: VerifyOneSignatureImpl() the signature's qualifying properties are not "
                "one set.\n");
            return E_INVALIDARG;
        }
        // Signed properties the walk does not take as the signature's own (its Id or their
        // Target edited, a decoy's claiming it instead) fail it, whatever form the decoy makes,
        // rather than leave the signature unchecked against them.
        if (SignsOtherSignedProperties(m_node, m_document)) {
            VERIFY_ONE_TRACE(
                "Error: VerifyOneSignatureImpl() the signature signs qualifying properties that "
                "are not the ones that target it.\n");
            return E_INVALIDARG;
        }
        return S_OK;
    }

    // A plain XML-Signature: the signer's chain under the signature chain policy, nothing more.
    HRESULT ValidateXmlDsigChain() {
        VERIFY_ONE_TRACE(
            "VerifyOneSignatureImpl() building signer certificate chain (XMLDSIG)...\n");
        Stage(Trovane::kStageSignerChain);
        if (m_certificate.IsEmpty()) {
            return E_FAIL;
        }
        CERT_CHAIN_PARA chainPara;
        std::memset(&chainPara, 0, sizeof chainPara);
        chainPara.cbSize = CERT_CHAIN_PARA_CLASSIC_SIZE;
        PCCERT_CHAIN_CONTEXT chainContext = nullptr;
        if (!CertGetCertificateChain(nullptr, m_certificate, nullptr, nullptr, &chainPara,
                                     CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                         CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE,
                                     nullptr, &chainContext)) {
            return trv::hresult_of_last_error();
        }
        ATL2::CCertChainContext chain(chainContext);
        // From here dwStatus is the chain's verdict.
        m_info->dwStatus = Trovane::kStageVerified;
        ReportSigner(m_certificate);
        unsigned int status = 0;
        CPolicySignatureValidator validator;
        HRESULT hr = validator.validate(chain, status);
        m_info->dwStatus = status;
        if (FAILED(hr)) {
            return hr;
        }
        // An untrusted or revoked signer is not a verified signature, whatever the form.
        if (status != 0) {
            return ChainFailure(status);
        }
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl() signature [%d] validated, status: %d.\n",
                         m_index, m_info->dwStatus);
        return S_OK;
    }

    // The reference as the property module reads it: from the signature's one property set, as
    // the context read it to find the signer, now with the signer it found.
    HRESULT ReadSigningCertificateReference() {
        Stage(Trovane::kStageSignerCertificate);
        if (m_form != XADES_FORM_BES && m_form != XADES_FORM_T &&
            m_form != XADES_FORM_X_LONG_TYPE_1) {
            VERIFY_ONE_TRACE("VerifyOneSignatureImpl() Unsupportedsignature type.\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        HRESULT hr = m_locator.SigningCertificateReference(
            m_node, m_reference, m_certificate.IsEmpty() ? nullptr : m_certificate.GetHandle());
        if (FAILED(hr)) {
            return hr;
        }
        if (m_certificate.IsEmpty()) {
            VERIFY_ONE_TRACE("VerifyOneSignatureImpl() can't find signer certificate.\n");
            ATL::AtlThrow(kSignerNotFound);
        }
        // The certificate whose key verified the value: known to the caller from here on, also
        // when a later stage fails.
        ReportSigner(m_certificate);
        return S_OK;
    }

    HRESULT CheckPolicyRequest() {
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl() validating policies...\n");
        Stage(Trovane::kStageRequirements);
        if (m_policyData != nullptr) {
            if ((m_typeWord & Trovane::kTypeFormMask) != XADES_DEFAULT) {
                VERIFY_ONE_TRACE(
                    "Assert FAILED: !(XADES_DEFAULT != LOWORD(para.get_dwXadesType()) && "
                    "para.get_pPolicyData())\n");
                ATL::AtlThrow(E_INVALIDARG);
            }
            VERIFY_ONE_TRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(E_INVALIDARG));
            VERIFY_ONE_TRACE("On UNIX XML policy data not implemented\n");
            return E_INVALIDARG;
        }
        const unsigned cadesType = m_form == XADES_FORM_BES ? CADES_BES
                                   : m_form == XADES_FORM_T ? CADES_T
                                                            : CADES_X_LONG_TYPE_1;
        m_policy = boost::make_shared<SignaturePolicy>(
            cadesType, (m_typeWord & Trovane::kTypeFlagsMask) == XADES_USE_OCSP_AUTHORIZED_POLICY);
        return S_OK;
    }

    // The signed properties must be the signed ones, and the certificate whose key verified the
    // signature must be the one they name, for every form.
    HRESULT CheckSignedProperties() {
        Stage(Trovane::kStageRequirements);
        if (!SignedPropertiesAreSigned(m_node, m_document)) {
            VERIFY_ONE_TRACE(
                "Error: VerifyOneSignatureImpl() the SignedProperties are not covered by the "
                "signature.\n");
            return E_INVALIDARG;
        }
        HRESULT hr = VerifyXadesSignedAttributes(m_node, m_certificate, m_reference);
        if (FAILED(hr)) {
            return hr;
        }
        // SigningTime is optional; when present it must fall within the certificate's validity.
        if (GetSignedAttributesSigningTime(GetSignedSignatureProperties(m_node)) == nullptr) {
            return S_OK;
        }
        hr = VerifyXadesSigningTime(m_node, m_certificate, m_signingTime);
        // A time outside the signer's validity was read all the same: the caller sees which.
        if (SUCCEEDED(hr) || hr == CERT_E_EXPIRED) {
            m_info->pSigningTime = NewFileTime(m_signingTime);
        }
        if (FAILED(hr)) {
            return hr;
        }
        m_hasSigningTime = true;
        return S_OK;
    }

    // SignatureValue and the unsigned properties the form needs, and the detached requirement.
    HRESULT ReadUnsignedProperties() {
        Stage(Trovane::kStageRequirements);
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl()extracting \"SignatureValue\"...\n");
        m_signatureValue = xmlSecFindChild(m_node, xmlSecNodeSignatureValue, xmlSecDSigNs);
        if (m_signatureValue == nullptr) {
            VERIFY_ONE_TRACE("VerifyOneSignatureImpl() \"SignatureValue\" node not found.\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        xmlNode* unsignedProps = GetUnsignedSignatureProperties(m_node);
        GetUnsignedAttributesSignatureTimestamps(unsignedProps, m_signatureStamps);
        if ((m_form == XADES_FORM_T || m_longForm) && m_signatureStamps.empty()) {
            VERIFY_ONE_TRACE("VerifyOneSignatureImpl() Incorrect \"SignatureTimeStamp\" param.\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        GetUnsignedAttributesSigAndRefsTimestamps(unsignedProps, m_sigAndRefsStamps);
        GetUnsignedAttributesCertRefs(unsignedProps, m_certRefsNodes);
        if (m_longForm && m_certRefsNodes.empty()) {
            VERIFY_ONE_TRACE(
                "VerifyOneSignatureImpl() Incorrect \"CompleteCertificateRefs(V2)\" param.\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        GetUnsignedAttributesRevRefs(unsignedProps, m_revRefsNodes);
        if (m_longForm && m_revRefsNodes.empty()) {
            VERIFY_ONE_TRACE(
                "VerifyOneSignatureImpl() Incorrect \"CompleteRevocationRefs(V2)\" param.\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        GetUnsignedAttributesCertValues(unsignedProps, m_certValuesNodes);
        if (m_longForm && m_certValuesNodes.empty()) {
            VERIFY_ONE_TRACE("VerifyOneSignatureImpl() Incorrect \"CertificateValues\" param.\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        GetUnsignedAttributesRevValues(unsignedProps, m_revValuesNodes);
        if (m_longForm && m_revValuesNodes.empty()) {
            VERIFY_ONE_TRACE("VerifyOneSignatureImpl() Incorrect \"RevocationValues\" param.\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        if ((m_policy->externalSignedData == 1 && !m_detached) ||
            (m_policy->externalSignedData == 2 && m_detached)) {
            VERIFY_ONE_TRACE("(Not)Detached signature requirement is not satisfied\n");
            ATL::AtlThrow(kPolicyNotSatisfied);
        }
        return S_OK;
    }

    // The references and values resolved into the evidence; the extraction reports its own
    // stages (reading, matching, the signer among the values) as it goes.
    HRESULT CollectEvidence() {
        unsigned int stage = m_info->dwStatus;
        try {
            m_data = ExtractReferencedValidationDataXades(
                m_reference, m_certificate, m_node, m_certRefsNodes, m_revRefsNodes,
                m_certValuesNodes, m_revValuesNodes, stage, m_additionalStore, m_policy.get(),
                &m_certRefs, &m_revRefs, &m_certValues, &m_revValues);
        } catch (...) {
            m_info->dwStatus = stage;
            throw;
        }
        m_info->dwStatus = stage;
        if (!m_data->signerCert.IsEmpty()) {
            ReportSigner(m_data->signerCert);
        }
        return S_OK;
    }

    // The chain that is validated and reported is the one of the key that verified the
    // signature: a reference resolving elsewhere is a substituted signer.
    HRESULT CheckEvidenceSigner() {
        Stage(Trovane::kStageRequirements);
        if (!SameCertificate(m_data->signerCert, m_certificate)) {
            VERIFY_ONE_TRACE(
                "Error: VerifyOneSignatureImpl() the signing-certificate reference names "
                "another certificate than the one that verified the signature.\n");
            return E_INVALIDARG;
        }
        return S_OK;
    }

    // What the stamp stages share; not a stage of its own, nothing in it fails.
    HRESULT PrepareStampContext() {
        m_now = Trovane::CDateTime::Now();
        m_stamps.document = &m_document;
        m_stamps.signature = m_node;
        m_stamps.proxyPara = m_proxy;
        m_stamps.evidence = m_data.get();
        m_stamps.policy = m_policy;
        m_stamps.certRefs = &m_certRefs;
        m_stamps.revRefs = &m_revRefs;
        m_stamps.certValues = &m_certValues;
        m_stamps.revValues = &m_revValues;
        m_stamps.requestFlag = (m_flags & Trovane::kVerifyRequestFlag) != 0;
        m_stamps.flags = m_flags;
        m_referenceTime = m_now;
        return S_OK;
    }

    // The earliest valid sig-and-refs stamp over SignatureValue, the signature stamps and the
    // references (X-L forms only); its time is the reference time of what follows.
    HRESULT ValidateSigAndRefsStamps() {
        if (!m_longForm) {
            return S_OK;
        }
        Stage(Trovane::kStageCadesCStamp);
        std::list<xmlNode*> covered;
        covered.push_back(m_signatureValue);
        covered.insert(covered.end(), m_signatureStamps.begin(), m_signatureStamps.end());
        covered.insert(covered.end(), m_certRefsNodes.begin(), m_certRefsNodes.end());
        covered.insert(covered.end(), m_revRefsNodes.begin(), m_revRefsNodes.end());
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl() getting earliest sig-and-refs timestamp...\n");
        HRESULT hr = ValidateSigAndRefsTimeStamps(m_stamps, m_sigAndRefsStamps, covered, m_now,
                                                  m_referenceTime);
        if (FAILED(hr)) {
            return hr;
        }
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl() earliest sig-and-refs timestamp found.\n");
        m_info->pSigAndRefsTimeStampTime = NewFileTime(m_referenceTime);
        return S_OK;
    }

    HRESULT CheckSignerReferenceProtected() {
        m_data->valuesRequired =
            m_policy->mandatedCertificateInfo == 2 || !m_certValuesNodes.empty();
        m_data->refsRequired = !m_certRefsNodes.empty() || !m_revRefsNodes.empty();
        Stage(Trovane::kStageRequirements);
        if (!m_data->signerIdFromAttributes &&
            (m_longForm || m_policy->mandatedCertificateRef != 0 || m_data->refsRequired)) {
            VERIFY_ONE_TRACE(
                "VerifyOneSignatureImpl() Signer certificateis not protected by reference as "
                "required by policy.\n");
            ATL::AtlThrow(kPolicyNotSatisfied);
        }
        return S_OK;
    }

    // The earliest valid signature time-stamp (T and X-L forms).
    HRESULT ValidateSignatureStamps() {
        if (m_form != XADES_FORM_T && !m_longForm) {
            return S_OK;
        }
        Stage(Trovane::kStageSignatureStamp);
        std::list<xmlNode*> covered(1, m_signatureValue);
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl() getting earliest signature timestamp...\n");
        HRESULT hr = ValidateSignatureTimeStamps(m_stamps, m_signatureStamps, covered,
                                                 m_referenceTime, m_stampTime, m_stampAccuracy);
        if (FAILED(hr)) {
            return hr;
        }
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl() earliest signature timestamp found.\n");
        m_info->pSignatureTimeStampTime = NewFileTime(m_stampTime);
        return S_OK;
    }

    // The signer's chain over the evidence, at the time the form gives.
    HRESULT ValidateSignerChain() {
        Trovane::CDateTime verificationTime = Trovane::CDateTime::Now();
        long tolerance = 0;
        Trovane::CDateTime evidenceTime = m_signingTime;
        // Without a signing time or a stamp, no time of use is claimed (as for CAdES).
        bool haveEvidenceTime = m_hasSigningTime;
        bool timeSync = false;
        // A XAdES-T that carries its evidence (values, without the references of X Long Type 1)
        // is judged as X Long Type 1 is: at the signature time-stamp's time, from that evidence.
        const bool carriesEvidence = m_form == XADES_FORM_T && !m_certValuesNodes.empty();
        if (m_form == XADES_FORM_T && !carriesEvidence) {
            evidenceTime = m_stampTime;
            haveEvidenceTime = true;
        } else if (m_longForm || carriesEvidence) {
            verificationTime = m_stampTime;
            tolerance = m_stampAccuracy;
            evidenceTime = m_stampTime;
            haveEvidenceTime = true;
            timeSync = true;
        }

        Stage(Trovane::kStageSignerChain);
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl() validating signer certificate chain...\n");
        ATL2::CCertStore memory;
        HRESULT hr = memory.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr);
        if (hr != S_OK) {
            VERIFY_ONE_TRACE("Exception thrown: _hr\n");
            ATL::AtlThrow(FAILED(hr) ? hr : E_FAIL);
        }
        CEvidencedValidation source;
        source.referencedData = m_data.get();
        source.additionalStore = memory;
        source.proxyPara = m_proxy;
        source.flags = m_flags;
        CEvidenceMatch sink(m_data.get());
        SignerChainAtVerifying how;
        how.policy = m_policy.get();
        how.freshAt = &verificationTime;
        how.accuracy = tolerance;
        how.keyUsageTime = haveEvidenceTime ? &evidenceTime : nullptr;
        how.timeSync = timeSync;
        how.requestFlag = (m_flags & Trovane::kVerifyRequestFlag) != 0;
        // From here dwStatus is the chain's verdict.
        m_info->dwStatus = Trovane::kStageVerified;
        ATL2::CCertContext signer = m_data->signerCert;
        unsigned int status = 0;
        hr =
            CheckSignerChain(how, source, sink, signer, verificationTime, m_referenceTime, &status);
        m_info->dwStatus = status;
        if (hr != S_OK) {
            return hr;
        }
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl() signer chain validated.\n");
        VERIFY_ONE_TRACE("VerifyOneSignatureImpl() signature [%d] validated, status: %d.\n",
                         m_index, m_info->dwStatus);
        return S_OK;
    }

    // What the caller gave.
    xmlNode* m_node;
    CXMLDocPtrEx& m_document;
    PXADES_VERIFICATION_INFO m_info;
    int m_index;
    DWORD m_typeWord = 0;
    _CADES_PROXY_PARA* m_proxy = nullptr;
    HCERTSTORE m_additionalStore = nullptr;
    BOOL m_detached = FALSE;
    void* m_policyData = nullptr;
    DWORD m_flags = 0;

    // What the stages find, in the order they find it.
    unsigned m_form = 0;
    bool m_longForm = false;
    CXadesSignerLocator m_locator;
    CXMLSecDSigCtxPtrEx m_ctx;
    CXMLSignatureNodePtrEx m_signature;
    ATL2::CCertContext m_certificate;
    Trovane::ASN1::COtherCertID m_reference;
    boost::shared_ptr<SignaturePolicy> m_policy;
    Trovane::CDateTime m_signingTime;
    bool m_hasSigningTime = false;
    xmlNode* m_signatureValue = nullptr;
    std::list<xmlNode*> m_signatureStamps, m_sigAndRefsStamps, m_certRefsNodes, m_revRefsNodes,
        m_certValuesNodes, m_revValuesNodes;
    Trovane::PKI::CAdES::CCompleteCertificateRefs m_certRefs;
    Trovane::PKI::CAdES::CCompleteRevocationRefs m_revRefs;
    Trovane::ASN1::CCertificateValues m_certValues;
    Trovane::PKI::CAdES::CRevocationValues m_revValues;
    std::unique_ptr<ReferencedValidationData> m_data;
    Trovane::CDateTime m_now;
    XadesStampContext m_stamps;
    Trovane::CDateTime m_referenceTime;
    Trovane::CDateTime m_stampTime;
    long m_stampAccuracy = 0;
};

#undef VERIFY_ONE_TRACE

}  // namespace

HRESULT VerifyOneSignatureImpl(xmlNode* node, CXMLDocPtrEx& document, PXADES_VERIFICATION_PARA para,
                               PXADES_VERIFICATION_INFO pInfo, int index) {
    COneSignatureVerification verification(node, document, para, pInfo, index);
    return verification.Run();
}

// XadesVerify: every selected signature verified into its own entry of a result array that the
// caller owns from before the first signature is looked at.
#include <xmlsec/strings.h>
#include <xmlsec/xmltree.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

// OpenSSL's headers (through the ASN.1 runtime) go before the CryptoAPI ones, whose X509_NAME
// is a macro.
#include "asn1rt/asn1rt.h"
#include "common/frame.h"
#include "common/verify_stage.h"
#include "trovane_xades.h"
#include "validation/evidenced.h"
#include "validation/initial.h"
#include "validation/process.h"
#include "validation/trace.h"
#include "xades/verify_certid.h"
#include "xades/verify_one.h"
#include "xades/verify_props.h"
#include "xades/verify_stamp.h"
#include "xades/xml_document.h"
#include "xades/xml_libs.h"
#include "xades/xml_sigctx.h"
#include "xades/xml_template.h"
#include "xades/xml_xpath.h"

namespace {

// Placed in dwXadesType of each new entry and replaced once EvaluateSignatureType has returned, so
// an entry that never got that far can be told from one with a known form.
const DWORD kNotDetermined = 0xF0000000;
const HRESULT kSignerNotFound = CRYPT_E_SIGNER_NOT_FOUND;
const HRESULT kPolicyNotSatisfied = static_cast<HRESULT>(0x80097010);

// Matching on local name and namespace needs no prefix registered with the XPath context. The
// leading // also selects Signature elements nested at any depth, and each of them gets an entry
// of its own.
const char kDefaultSignatureXPath[] =
    "//*[local-name()='Signature' and namespace-uri()='http://www.w3.org/2000/09/xmldsig#']";

// Tells whether the caller's structure is long enough to hold the member, so that one built with
// fewer fields is not read past its end. A 4-byte member at offset 8 needs a dwSize of at least
// 12; with 8 it counts as absent. A null pointer has no members.
template <class T, class M>
bool Present(const T* p, M T::*member) {
    return p != nullptr &&
           p->dwSize >= reinterpret_cast<size_t>(&(static_cast<const T*>(nullptr)->*member)) +
                            sizeof(M);
}

// The caller owns the result. It goes into a verification entry and is released there by FreeOne
// with a plain delete, so the allocation here must stay a plain new.
FILETIME* NewFileTime(const Trovane::CDateTime& time) {
    return new FILETIME(time.getFileTime());
}

// The code a chain judged bad by the signature chain policy reports.
HRESULT ChainFailure(DWORD status) {
    // The high bit marks a value that is already a failure HRESULT, and it must be tested first
    // because the bits of an HRESULT are not trust flags. After that, revocation outranks an
    // untrusted root: status 0x24 has both bits set and yields CRYPT_E_REVOKED. Any other status,
    // such as 0x01 for an expired certificate, becomes CERT_E_CHAINING.
    if (status & 0x80000000u) {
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

// xmlGetProp returns a copy that has to be released with xmlFree, hence the detour through a
// std::string. A missing attribute and an empty one both give "", so callers cannot tell them
// apart.
std::string AttributeText(xmlNode* node, const char* name) {
    xmlChar* v = xmlGetProp(node, BAD_CAST name);
    std::string s = v != nullptr ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// The identifier a Reference names, or "" for the whole document, outside the document or a form
// the library does not take (see ReferenceIsUnambiguous).
std::string ReferencedIdentifier(xmlNode* ref) {
    // Every other kind of target collapses to "", which is enough for SignedPropertiesAreSigned,
    // as it refuses an empty identifier. Code that must tell the kinds apart calls
    // ResolveReferenceUri itself.
    CReferenceTarget target = ResolveReferenceUri(AttributeText(ref, "URI").c_str());
    return target.kind == CReferenceTarget::kIdentifier ? target.identifier : std::string();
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
    // The loop runs through all references instead of stopping at the first match, because the
    // count matters: two references of this type give typed == 2 and are refused, even if both
    // name the same element.
    int typed = 0;
    std::string id;
    for (xmlNode* ref = signedInfo->children; ref != nullptr; ref = ref->next) {
        if (ref->type != XML_ELEMENT_NODE ||
            !xmlSecCheckNodeName(ref, xmlSecNodeReference, xmlSecDSigNs)) {
            continue;
        }
        if (AttributeText(ref, "Type") != XADES_SIGNED_PROPERTIES_TYPE) {
            continue;
        }
        ++typed;
        id = ReferencedIdentifier(ref);
    }
    if (typed != 1 || id.empty()) {
        return false;
    }
    std::vector<xmlNodePtr> owners = FindElementsByIdentifier(document.GetHandle(), BAD_CAST id.c_str());
    // The comparison is of node pointers, not of content: an identical copy of the properties
    // elsewhere in the tree does not pass. The sole owner of the identifier must be the very
    // element the properties are read from.
    return owners.size() == 1 && owners.front() == signedProps;
}

// Every same-document Reference must be of a form the library takes (the whole document, or one
// element by identifier, bare or through xpointer(id())) and an identifier must be carried by one
// element only: otherwise the digest can cover one element while a reader of the document takes
// another.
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
        // Unlike SignedPropertiesAreSigned, this looks at references of every type. An identifier
        // that no element carries is not refused here, since the test is for more than one owner;
        // such a reference goes on to ctx.Verify.
        CReferenceTarget target = ResolveReferenceUri(AttributeText(ref, "URI").c_str());
        if (target.kind == CReferenceTarget::kUnsupported) {
            return false;
        }
        if (target.kind == CReferenceTarget::kIdentifier &&
            FindElementsByIdentifier(document.GetHandle(), BAD_CAST target.identifier.c_str())
                    .size() > 1) {
            return false;
        }
    }
    return true;
}

// Compares the complete encoded certificates. The lengths are compared first, so memcmp never
// reads beyond the shorter one, and two missing certificates do not count as the same.
bool SameCertificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a != nullptr && b != nullptr && a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

}  // namespace

// ---- the result array ---------------------------------------------------------------------------

BOOL CXadesVerificationInfoArrayPtr::FreeOne(PXADES_VERIFICATION_INFO info) {
    // Releases what the entry points to but not the entry itself, which is an element of the array
    // and goes with it. Each pointer is cleared after its release, so a second call on the same
    // entry does nothing. pReserved is only cleared, as verification never stores anything in it.
    if (info == nullptr) {
        return TRUE;
    }
    // Every member was allocated by the library, so every member is released: a dwSize the
    // caller lowered must not turn them into leaks.
    if (info->pSignerCert != nullptr) {
        CertFreeCertificateContext(info->pSignerCert);
        info->pSignerCert = nullptr;
    }
    delete info->pSigningTime;
    info->pSigningTime = nullptr;
    info->pReserved = nullptr;
    delete info->pSignatureTimeStampTime;
    info->pSignatureTimeStampTime = nullptr;
    delete info->pSigAndRefsTimeStampTime;
    info->pSigAndRefsTimeStampTime = nullptr;
    return TRUE;
}

// Releases from the inside out: the members of each entry, then the entry array, then the head.
// The number of entries is taken from cVerificationInfo, so that field must still hold what
// XadesVerifyImpl put there. A null rgVerificationInfo occurs when the entry array could not be
// allocated.
CXadesVerificationInfoArrayPtr::~CXadesVerificationInfoArrayPtr() {
    if (m_array == nullptr) {
        return;
    }
    if (m_array->rgVerificationInfo != nullptr) {
        for (DWORD i = 0; i < m_array->cVerificationInfo; ++i) {
            FreeOne(&m_array->rgVerificationInfo[i]);
        }
        delete[] m_array->rgVerificationInfo;
    }
    delete m_array;
    m_array = nullptr;
}

// ---- one signature ------------------------------------------------------------------------------

HRESULT VerifyOneSignatureImpl(xmlNode* node, CXMLDocPtrEx& document,
                               PXADES_VERIFICATION_PARA para, PXADES_VERIFICATION_INFO pInfo,
                               int index) {
    // pInfo is filled as the work goes on. dwStatus is set before a stage starts, so after a
    // failure it names the stage that did not pass, and the pointers stored by then remain valid
    // and belong to the result array. Failures are either returned or thrown; XadesVerifyImpl
    // handles both, so a new check may use either way.
    XTRACE("VerifyOneSignatureImpl() validating signature [%d]...\n", index);
    XTRACE("VerifyOneSignatureImpl() decoding signature...\n");

    // Each optional setting is read through Present, so a null para or a shorter structure from
    // the caller falls back to zero, null or FALSE instead of reading foreign memory. A new field
    // should be read in the same way.
    const DWORD typeWord =
        Present(para, &_XADES_VERIFICATION_PARA::dwSignatureType) ? para->dwSignatureType : 0;
    _CADES_PROXY_PARA* proxy =
        Present(para, &_XADES_VERIFICATION_PARA::pProxyPara) ? para->pProxyPara : nullptr;
    HCERTSTORE additionalStore = Present(para, &_XADES_VERIFICATION_PARA::hAdditionalStore)
                                     ? para->hAdditionalStore
                                     : nullptr;
    BOOL detached = Present(para, &_XADES_VERIFICATION_PARA::fDetachedSignature)
                        ? para->fDetachedSignature
                        : FALSE;
    void* policyData =
        Present(para, &_XADES_VERIFICATION_PARA::pPolicyData) ? para->pPolicyData : nullptr;
    const DWORD flags = Present(para, &_XADES_VERIFICATION_PARA::dwFlags) ? para->dwFlags : 0;
    const bool flag4 = (flags & 0x04) != 0;

    // The form is taken from the signature element itself, not from the type the caller passed,
    // and is stored at once so that the caller sees it even when a later check fails.
    const unsigned form = EvaluateSignatureType(node);
    pInfo->dwXadesType = form;

    CXMLSecDSigCtxPtrEx ctx;
    CXMLSignatureNodePtrEx signature(node);
    XTRACE("VerifyOneSignatureImpl() finding signer certificate...\n");
    HRESULT hr = ctx.Create();
    if (FAILED(hr)) {
        return hr;
    }
    hr = ctx.InitBySignatureNodeAndFillCert(document, signature);
    if (FAILED(hr)) {
        return hr;
    }
    ctx.SetFlag(flags);

    XTRACE("VerifyOneSignatureImpl() validating cryptographic signature...\n");
    pInfo->dwStatus = Trovane::kStageSignatureValue;
    // This has to come before ctx.Verify: a matching digest says nothing about which of several
    // elements with the same identifier was digested.
    if (!ReferencesAreUnambiguous(node, document)) {
        XTRACE("Error: VerifyOneSignatureImpl() a reference names more than one element or has a "
               "form that is not supported.\n");
        return NTE_BAD_SIGNATURE;
    }
    hr = ctx.Verify(signature);
    if (FAILED(hr)) {
        return hr;
    }

    pInfo->dwStatus = Trovane::kStageSignerCertificate;
    ATL2::CCertContext certificate;
    // An empty certificate is not an error at this point, because the forms report it differently:
    // a plain XML-Signature returns E_FAIL, while the XAdES forms first read the
    // signing-certificate reference and then raise kSignerNotFound.
    hr = ctx.GetCertificate(certificate);
    if (FAILED(hr)) {
        return hr;
    }

    // Property sets that claim the signature but cannot all be its own (a second, forged set or
    // SignedProperties beside the signed one) fail it rather than turn it into a plain
    // XML-Signature.
    if (QualifyingPropertiesAreAmbiguous(node)) {
        XTRACE("Error: VerifyOneSignatureImpl() the signature's qualifying properties are not "
               "one set.\n");
        pInfo->dwStatus = Trovane::kStageRequirements;
        return E_INVALIDARG;
    }
    if (form == XADES_FORM_XMLDSIG) {
        XTRACE("VerifyOneSignatureImpl() building signer certificate chain (XMLDSIG)...\n");
        pInfo->dwStatus = Trovane::kStageSignerChain;
        if (certificate.IsEmpty()) {
            return E_FAIL;
        }
        // The zeroed structure requests no particular key usage, so chain building does not filter
        // on usage. cbSize tells the API how much of the structure to read.
        CERT_CHAIN_PARA chainPara;
        std::memset(&chainPara, 0, sizeof chainPara);
        chainPara.cbSize = CERT_CHAIN_PARA_CLASSIC_SIZE;
        PCCERT_CHAIN_CONTEXT chainContext = nullptr;
        // A null time means the chain is judged as of now, since a plain XML-Signature has no
        // time-stamp to go by. Success here means only that a chain could be built; whether it is
        // acceptable is decided by the validator below. Revocation is checked for every
        // certificate but the root.
        if (!CertGetCertificateChain(nullptr, certificate, nullptr, nullptr, &chainPara,
                                     CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                         CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE,
                                     nullptr, &chainContext)) {
            return trv::hresult_of_last_error();
        }
        ATL2::CCertChainContext chain(chainContext);
        pInfo->dwStatus = Trovane::kStageVerified;
        pInfo->pSignerCert = CertDuplicateCertificateContext(certificate);
        unsigned int status = 0;
        CPolicySignatureValidator validator;
        hr = validator.validate(chain, status);
        // From here dwStatus no longer names a stage but holds the trust status from the
        // validator. That is why a successful hr is not enough and the status is tested
        // separately.
        pInfo->dwStatus = status;
        if (FAILED(hr)) {
            return hr;
        }
        // An untrusted or revoked signer is not a verified signature, whatever the form.
        if (status != 0) {
            return ChainFailure(status);
        }
        XTRACE("VerifyOneSignatureImpl() signature [%d] validated, status: %d.\n", index,
               pInfo->dwStatus);
        return S_OK;
    }
    if (form != XADES_FORM_BES && form != XADES_FORM_T && form != XADES_FORM_X_LONG_TYPE_1) {
        XTRACE("VerifyOneSignatureImpl() Unsupportedsignature type.\n");
        ATL::AtlThrow(E_INVALIDARG);
    }

    // The reference as the property module reads it: from the signature's one property set.
    Trovane::ASN1::COtherCertID reference;
    // The reference is read before the certificate is tested for emptiness, so an unreadable
    // reference is reported with its own code rather than as a missing signer. It is used twice
    // more below, to check the signed attributes and to locate the signer's certificate.
    hr = ExtractSigningCertificateReference(node, reference,
                                            certificate.IsEmpty() ? nullptr : certificate.GetHandle());
    if (FAILED(hr)) {
        return hr;
    }
    if (certificate.IsEmpty()) {
        XTRACE("VerifyOneSignatureImpl() can't find signer certificate.\n");
        ATL::AtlThrow(kSignerNotFound);
    }

    XTRACE("VerifyOneSignatureImpl() validating policies...\n");
    pInfo->dwStatus = Trovane::kStageRequirements;
    if (policyData != nullptr) {
        if ((typeWord & 0xFFFF) != XADES_DEFAULT) {
            XTRACE("Assert FAILED: !(XADES_DEFAULT != LOWORD(para.get_dwXadesType()) && "
                   "para.get_pPolicyData())\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        XTRACE("#failure# HRESULT: (0x%08x)\n", static_cast<unsigned>(E_INVALIDARG));
        XTRACE("On UNIX XML policy data not implemented\n");
        return E_INVALIDARG;
    }
    // Translates the XAdES form into the number SignaturePolicy takes. Each value contains the
    // bits of the one before it: 1, then 5 (binary 101), then 0x5D (binary 1011101).
    const unsigned cadesType = form == XADES_FORM_BES ? 1 : form == XADES_FORM_T ? 5 : 0x5D;
    boost::shared_ptr<SignaturePolicy> policy = boost::make_shared<SignaturePolicy>(
        cadesType, (typeWord & 0xFFFF0000) == XADES_USE_OCSP_AUTHORIZED_POLICY);

    // The signed properties must be the signed ones, and the certificate whose key verified the
    // signature must be the one they name, for every form.
    if (!SignedPropertiesAreSigned(node, document)) {
        XTRACE("Error: VerifyOneSignatureImpl() the SignedProperties are not covered by the "
               "signature.\n");
        return E_INVALIDARG;
    }
    hr = VerifyXadesSignedAttributes(node, certificate, reference);
    if (FAILED(hr)) {
        return hr;
    }
    Trovane::CDateTime signingTime;
    hr = VerifyXadesSigningTime(node, certificate, signingTime);
    if (FAILED(hr)) {
        return hr;
    }
    // This is the time the signer claims, not one vouched for by an authority. The pointer stays
    // null when an earlier check fails, so callers must test it before use.
    pInfo->pSigningTime = NewFileTime(signingTime);

    XTRACE("VerifyOneSignatureImpl()extracting \"SignatureValue\"...\n");
    xmlNode* signatureValue = xmlSecFindChild(node, xmlSecNodeSignatureValue, xmlSecDSigNs);
    if (signatureValue == nullptr) {
        XTRACE("VerifyOneSignatureImpl() \"SignatureValue\" node not found.\n");
        ATL::AtlThrow(E_INVALIDARG);
    }

    xmlNode* unsignedProps = GetUnsignedSignatureProperties(node);
    std::list<xmlNode*> signatureStamps, sigAndRefsStamps, certRefsNodes, revRefsNodes,
        certValuesNodes, revValuesNodes;
    const bool longForm = form == XADES_FORM_X_LONG_TYPE_1;
    GetUnsignedAttributesSignatureTimestamps(unsignedProps, signatureStamps);
    // The form decides which properties must be there: BES needs none, T at least one signature
    // time-stamp, and the long form also both kinds of references and both kinds of values. The
    // lists are gathered for every form, because properties present without being required still
    // count further down.
    if ((form == XADES_FORM_T || longForm) && signatureStamps.empty()) {
        XTRACE("VerifyOneSignatureImpl() Incorrect \"SignatureTimeStamp\" param.\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    GetUnsignedAttributesSigAndRefsTimestamps(unsignedProps, sigAndRefsStamps);
    GetUnsignedAttributesCertRefs(unsignedProps, certRefsNodes);
    if (longForm && certRefsNodes.empty()) {
        XTRACE("VerifyOneSignatureImpl() Incorrect \"CompleteCertificateRefs(V2)\" param.\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    GetUnsignedAttributesRevRefs(unsignedProps, revRefsNodes);
    if (longForm && revRefsNodes.empty()) {
        XTRACE("VerifyOneSignatureImpl() Incorrect \"CompleteRevocationRefs(V2)\" param.\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    GetUnsignedAttributesCertValues(unsignedProps, certValuesNodes);
    if (longForm && certValuesNodes.empty()) {
        XTRACE("VerifyOneSignatureImpl() Incorrect \"CertificateValues\" param.\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    GetUnsignedAttributesRevValues(unsignedProps, revValuesNodes);
    if (longForm && revValuesNodes.empty()) {
        XTRACE("VerifyOneSignatureImpl() Incorrect \"RevocationValues\" param.\n");
        ATL::AtlThrow(E_INVALIDARG);
    }

    // A value of 1 demands a detached signature and 2 forbids one; with other values either is
    // accepted. Whether the signature is detached is what the caller stated in fDetachedSignature,
    // not something worked out from the document.
    if ((policy->externalSignedData == 1 && !detached) ||
        (policy->externalSignedData == 2 && detached)) {
        XTRACE("(Not)Detached signature requirement is not satisfied\n");
        ATL::AtlThrow(kPolicyNotSatisfied);
    }

    // These four are filled by the extraction below and then passed on by address in stamps, so
    // they must live until the last time-stamp has been validated.
    Trovane::PKI::CAdES::CCompleteCertificateRefs certRefs;
    Trovane::PKI::CAdES::CCompleteRevocationRefs revRefs;
    Trovane::ASN1::CCertificateValues certValues;
    Trovane::PKI::CAdES::CRevocationValues revValues;
    // The extraction passes through several steps and records them in stage. Copying it back on
    // both the normal and the exception path lets the entry show how far the extraction got, even
    // when it throws.
    unsigned int stage = pInfo->dwStatus;
    std::unique_ptr<ReferencedValidationData> data;
    try {
        data = ExtractReferencedValidationDataXades(
            reference, certificate, node, certRefsNodes, revRefsNodes, certValuesNodes,
            revValuesNodes, stage, additionalStore, policy.get(), &certRefs, &revRefs, &certValues,
            &revValues);
    } catch (...) {
        pInfo->dwStatus = stage;
        throw;
    }
    pInfo->dwStatus = stage;
    // Stored before the comparison below, so the caller can look at the certificate the reference
    // led to even when it turns out to be the wrong one. The duplicate holds its own reference
    // count, which FreeOne releases.
    if (!data->signerCert.IsEmpty()) {
        pInfo->pSignerCert = CertDuplicateCertificateContext(data->signerCert);
    }
    // The chain that is validated and reported is the one of the key that verified the
    // signature: a reference resolving elsewhere is a substituted signer.
    if (!SameCertificate(data->signerCert, certificate)) {
        XTRACE("Error: VerifyOneSignatureImpl() the signing-certificate reference names another "
               "certificate than the one that verified the signature.\n");
        pInfo->dwStatus = Trovane::kStageRequirements;
        return E_INVALIDARG;
    }

    Trovane::CDateTime now = Trovane::CDateTime::Now();
    // Shared input for both time-stamp validations. It holds plain addresses of locals and of
    // data, so changes made to data between the two calls are seen by the second.
    XadesStampContext stamps;
    stamps.document = &document;
    stamps.signature = node;
    stamps.proxyPara = proxy;
    stamps.evidence = data.get();
    stamps.policy = policy;
    stamps.certRefs = &certRefs;
    stamps.revRefs = &revRefs;
    stamps.certValues = &certValues;
    stamps.revValues = &revValues;
    stamps.requestFlag = flag4;
    stamps.flags = flags;
    // Time is narrowed from the outside in. For the long form, now is used for the sig-and-refs
    // time-stamps, their time for the signature time-stamps, and that time for the signer's chain.
    // Verifying at 12:00 with time-stamps of 10:05 and 10:00 gives a referenceTime of 10:05 and a
    // stampTime of 10:00. The blocks below cannot be reordered.
    Trovane::CDateTime referenceTime = now;
    if (longForm) {
        std::list<xmlNode*> covered;
        // Must list the nodes in the order CollectSigAndRefsCovered used when signing, because the
        // time-stamped data is their canonical forms joined in that order.
        covered.push_back(signatureValue);
        covered.insert(covered.end(), signatureStamps.begin(), signatureStamps.end());
        covered.insert(covered.end(), certRefsNodes.begin(), certRefsNodes.end());
        covered.insert(covered.end(), revRefsNodes.begin(), revRefsNodes.end());
        pInfo->dwStatus = Trovane::kStageCadesCStamp;
        XTRACE("VerifyOneSignatureImpl() getting earliest sig-and-refs timestamp...\n");
        hr = ValidateSigAndRefsTimeStamps(stamps, sigAndRefsStamps, covered, now, referenceTime);
        if (FAILED(hr)) {
            return hr;
        }
        XTRACE("VerifyOneSignatureImpl() earliest sig-and-refs timestamp found.\n");
        pInfo->pSigAndRefsTimeStampTime = NewFileTime(referenceTime);
    }

    // Mere presence is enough: a BES or T signature that carries certificate values or references
    // gets these flags too. They are set on the object that stamps and sink also point to, so they
    // apply to the signature time-stamps and the signer's chain that follow.
    data->valuesRequired =
        policy->mandatedCertificateInfo == 2 ||
        !certValuesNodes.empty();
    data->refsRequired = !certRefsNodes.empty() || !revRefsNodes.empty();
    pInfo->dwStatus = Trovane::kStageRequirements;
    // The long form always needs the signer to be identified by a signed attribute. For BES and T
    // this holds only if the policy demands it or the signature carries references.
    if (!data->signerIdFromAttributes &&
        (longForm || policy->mandatedCertificateRef != 0 || data->refsRequired)) {
        XTRACE("VerifyOneSignatureImpl() Signer certificateis not protected by reference as "
               "required by policy.\n");
        ATL::AtlThrow(kPolicyNotSatisfied);
    }

    Trovane::CDateTime stampTime;
    long stampAccuracy = 0;
    if (form == XADES_FORM_T || longForm) {
        pInfo->dwStatus = Trovane::kStageSignatureStamp;
        // The signature time-stamp covers SignatureValue alone, just as AddSignatureTimeStamp
        // requested it. For T, referenceTime is still the current time here; for the long form it
        // is the time of the sig-and-refs time-stamp.
        std::list<xmlNode*> covered(1, signatureValue);
        XTRACE("VerifyOneSignatureImpl() getting earliest signature timestamp...\n");
        hr = ValidateSignatureTimeStamps(stamps, signatureStamps, covered, referenceTime,
                                         stampTime, stampAccuracy);
        if (FAILED(hr)) {
            return hr;
        }
        XTRACE("VerifyOneSignatureImpl() earliest signature timestamp found.\n");
        pInfo->pSignatureTimeStampTime = NewFileTime(stampTime);
    }

    // The times of the signer's chain validation.
    Trovane::CDateTime verificationTime = Trovane::CDateTime::Now();
    long tolerance = 0;
    Trovane::CDateTime evidenceTime = signingTime;
    bool timeSync = false;
    if (form == XADES_FORM_T) {
        evidenceTime = stampTime;
    } else if (longForm) {
        verificationTime = stampTime;
        tolerance = stampAccuracy;
        evidenceTime = stampTime;
        timeSync = true;
    }

    pInfo->dwStatus = Trovane::kStageSignerChain;
    XTRACE("VerifyOneSignatureImpl() validating signer certificate chain...\n");
    // The chain validation gets a fresh, empty store; the caller's additional store has already
    // gone into the extraction of data. It is declared before source and process, so it outlives
    // both.
    ATL2::CCertStore memory;
    hr = memory.Open(CERT_STORE_PROV_MEMORY, 0, ATL2::EmptyProv, 0, nullptr);
    if (hr != S_OK) {
        XTRACE("Exception thrown: _hr\n");
        // A success code other than S_OK is turned into E_FAIL, so the exception never carries a
        // code that reads as success.
        ATL::AtlThrow(FAILED(hr) ? hr : E_FAIL);
    }
    CEvidencedValidation source;
    source.referencedData = data.get();
    source.additionalStore = memory;
    source.proxyPara = proxy;
    source.flags = flags;
    CEvidenceMatch sink(data.get());
    // The factory receives the addresses of the two times, so they must stay unchanged and in
    // scope until validateChain has returned. source and sink work on the same data, which ties
    // the evidence used for the chain to what the signature refers to.
    CCadesEvidencedChainValidation factory(*policy, &verificationTime, tolerance, &evidenceTime);
    std::unique_ptr<CChainValidationProcess> process =
        factory.endUserValidation(source, sink, timeSync, flag4);
    pInfo->dwStatus = Trovane::kStageVerified;
    FILETIME v = verificationTime.getFileTime();
    FILETIME r = referenceTime.getFileTime();
    ATL2::CCertContext signer = data->signerCert;
    unsigned int status = 0;
    hr = process->validateChain(signer, v, r, &status, 0);
    // Copied before hr is tested, so the caller gets the chain's own status on failure as well.
    // From here dwStatus is that status and no longer a stage.
    pInfo->dwStatus = status;
    if (FAILED(hr)) {
        return hr;
    }
    XTRACE("VerifyOneSignatureImpl() signer chain validated.\n");
    XTRACE("VerifyOneSignatureImpl() signature [%d] validated, status: %d.\n", index,
           pInfo->dwStatus);
    return S_OK;
}

// ---- XadesVerify --------------------------------------------------------------------------------

namespace {

// Parses the document, selects the signatures, hands the result array to the caller and then
// verifies each signature into its entry. TRUE is returned only if no signature failed; every
// other outcome leaves as an exception, so the exported wrapper has a single kind of failure to
// deal with.
BOOL XadesVerifyImpl(PXADES_VERIFY_MESSAGE_PARA pVerifyPara, const char* pXPathString,
                     const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                     PXADES_VERIFICATION_INFO_ARRAY* ppVerificationInfo) {
    TRV_ASSERT(xades_db_ctx, !pVerifyPara || FIELD_PRESENT(pVerifyPara, pXadesVerifyPara),
               "!pVerifyPara || FIELD_PRESENT(pVerifyPara, pXadesVerifyPara)");
    PXADES_VERIFICATION_PARA para = pVerifyPara != nullptr ? pVerifyPara->pXadesVerifyPara : nullptr;
    if (para != nullptr) {
        DWORD t = Present(para, &_XADES_VERIFICATION_PARA::dwSignatureType) ? para->dwSignatureType
                                                                           : 0;
        // The low four bits are masked off because they hold the enveloped, enveloping or template
        // choice rather than the XAdES type. For t = 0x00020011 this gives 0x10, which passes the
        // last alternative, as 0x11 & 0xFFE0 is 0.
        DWORD dwXadesType = t & 0xFFF0;
        TRV_ASSERT(xades_db_ctx,
                   dwXadesType == XADES_T || dwXadesType == XADES_BES ||
                       dwXadesType == XADES_X_LONG_TYPE_1 || (t & 0xFFE0) == 0,
                   "!pXadesVerifyPara || (XADES_XMLDSIG == dwXadesType) || (XADES_DEFAULT == "
                   "dwXadesType) || (XADES_X_LONG_TYPE_1 == dwXadesType) || (XADES_BES == "
                   "dwXadesType) || (XADES_T == dwXadesType)");
        DWORD high = t >> 16;
        // With 1 or 2 in the high word any low four bits are accepted. Otherwise they must be
        // below 3 unless the type is 0: 0x12 satisfies the condition, 0x13 does not.
        TRV_ASSERT(xades_db_ctx, high == 1 || high == 2 || dwXadesType == 0 || (t & 0xF) < 3,
                   "!pXadesVerifyPara || (HIWORD(XADES_DISABLE_REDUNDANCY) == "
                   "HIWORD(pXadesVerifyPara->dwSignatureType)) || "
                   "(HIWORD(XADES_USE_OCSP_AUTHORIZED_POLICY) == "
                   "HIWORD(pXadesVerifyPara->dwSignatureType)) || "
                   "(XML_XADES_SIGNATURE_TYPE_ENVELOPED == dwSignatureType) || "
                   "(XML_XADES_SIGNATURE_TYPE_ENVELOPING == dwSignatureType) || "
                   "(XML_XADES_SIGNATURE_TYPE_TEMPLATE == dwSignatureType) || (0 == dwXadesType)");
    }
    // Cleared ahead of loading and parsing, so when either fails the caller finds null and not a
    // stale pointer it might try to free.
    if (ppVerificationInfo != nullptr) {
        *ppVerificationInfo = nullptr;
    }
    TRV_ASSERT(xades_db_ctx, pbSignedBlob, "pbSignedBlob");
    XTRACE("Input parameters checked.\n");

    TRV_CHECK_HR(xades_db_ctx, LoadXMLLibs());
    LibXML2Tracer tracer;
    // The chain engine traces into "xades" while it works for a XAdES function.
    Trovane::PKI::CEngineTraceScope engineTrace(xades_db_ctx);

    CXMLDocPtrEx document;
    TRV_CHECK_HR(xades_db_ctx, document.Import(pbSignedBlob, cbSignedBlob));
    // Done before any signature is looked at, because libxml2 finds an element by identifier only
    // through attributes known to it as IDs.
    TRV_CHECK_HR(xades_db_ctx, document.RegisterWsuID());

    ATL::CStringA expression(pXPathString != nullptr ? pXPathString : "");
    if (expression.IsEmpty()) {
        expression = kDefaultSignatureXPath;
    }
    CXMLXPathInternal xpath;
    xmlNodeSetPtr nodes = xpath.GetNodesFromDoc(document.GetHandle(), expression);
    const DWORD count = nodes != nullptr ? static_cast<DWORD>(nodes->nodeNr) : 0;

    CXadesVerificationInfoArrayPtr owner(new _XADES_VERIFICATION_INFO_ARRAY);
    // new leaves the fields of the head uninitialised. Setting the count to 0 and the pointer to
    // null before the next allocation lets the owner's destructor work correctly if that
    // allocation throws.
    owner.get()->dwSize = sizeof(_XADES_VERIFICATION_INFO_ARRAY);
    owner.get()->cVerificationInfo = 0;
    owner.get()->rgVerificationInfo = nullptr;
    // At least one element is allocated, so the pointer is not null even when nothing was found;
    // cVerificationInfo still says 0. The loop below zeroes the entries, which FreeOne relies on
    // when it tests and deletes their pointers.
    owner.get()->rgVerificationInfo = new _XADES_VERIFICATION_INFO[count > 0 ? count : 1];
    owner.get()->cVerificationInfo = count;
    for (DWORD i = 0; i < count; ++i) {
        PXADES_VERIFICATION_INFO e = &owner.get()->rgVerificationInfo[i];
        std::memset(e, 0, sizeof *e);
        e->dwSize = sizeof(_XADES_VERIFICATION_INFO);
        e->dwXadesType = kNotDetermined;
    }
    // The address is taken before Release, because the loops below still write to the entries. If
    // the caller passed no output pointer, the owner keeps the array and frees it on return, and
    // the signatures are verified all the same.
    PXADES_VERIFICATION_INFO_ARRAY array = owner.get();
    if (ppVerificationInfo != nullptr) {
        *ppVerificationInfo = owner.Release();
    }

    if (count == 0) {
        XTRACE("Error: <Signature> nodes not found.\n");
        // The caller keeps the empty array; the failure still says why.
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
    for (DWORD i = 0; i < count; ++i) {
        array->rgVerificationInfo[i].dwStatus = Trovane::kStageNotVerified;
    }
    XTRACE("%d <Signature> nodes found.\n", count);

    BOOL result = TRUE;
    HRESULT firstFailure = S_OK;
    HRESULT exceptionCode = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        // The exception is caught for each signature separately, so one bad signature does not
        // keep the rest from being verified. Its entry keeps the status and pointers stored before
        // the throw.
        try {
            HRESULT hr = VerifyOneSignatureImpl(nodes->nodeTab[i], document, para,
                                                &array->rgVerificationInfo[i],
                                                static_cast<int>(i));
            if (hr != S_OK && firstFailure == S_OK) {
                firstFailure = hr;
            }
            if (FAILED(hr)) {
                result = FALSE;
            }
        } catch (const ATL::CAtlException& e) {
            exceptionCode = e.m_hr;
            XTRACE("VerifyOneSignatureImpl() for %d has caused a CAtlException, m_hr=0x%08x\n", i,
                   static_cast<unsigned>(e.m_hr));
            result = FALSE;
        } catch (...) {
            XTRACE("VerifyOneSignatureImpl() for %d has caused an unknown exception.\n", i);
            exceptionCode = E_UNEXPECTED;
            result = FALSE;
        }
    }
    if (result) {
        return TRUE;
    }
    XTRACE("XadesVerifyImpl() has failed because one or more signatures are invalid.\n");
    // One code has to stand for all signatures. An exception outranks a returned failure, and of
    // several exceptions the last one counts, while of returned codes it is the first. If
    // signature 0 returns NTE_BAD_SIGNATURE and signature 1 throws E_INVALIDARG, the caller sees
    // E_INVALIDARG; the entries hold the status of each.
    HRESULT code = exceptionCode != S_OK ? exceptionCode : firstFailure;
    if (!FAILED(code)) {
        // A FALSE always carries a last error.
        code = E_FAIL;
    }
    XTRACE("Exception thrown: _hr\n");
    ATL::AtlThrow(code);
}

}  // namespace

// FALSE does not mean there is no result: once the signatures have been selected, the caller owns
// the array even if verification fails, and must release it with XadesFreeVerificationInfoArray.
// The entries then show which signature failed and at what point.
extern "C" BOOL WINAPI XadesVerify(PXADES_VERIFY_MESSAGE_PARA pVerifyPara,
                                   const char* pXPathString, const BYTE* pbSignedBlob,
                                   DWORD cbSignedBlob,
                                   PXADES_VERIFICATION_INFO_ARRAY* ppVerificationInfo) {
    XTRACE("(pVerifyPara=%p, pXPathString=%s, pbSignedBlob=%p, cbSignedBlob=%d, "
           "ppVerificationInfo=%p)\n",
           static_cast<void*>(pVerifyPara), pXPathString != nullptr ? pXPathString : "(null)",
           static_cast<const void*>(pbSignedBlob), cbSignedBlob,
           static_cast<void*>(ppVerificationInfo));
    BOOL res = Trovane::Frame::RunExported(xades_db_ctx, "XadesVerify", FALSE, [&] {
        return XadesVerifyImpl(pVerifyPara, pXPathString, pbSignedBlob, cbSignedBlob,
                               ppVerificationInfo);
    });
    return res;
}

// The release is done by the destructor of the temporary owner, which also accepts a null pointer.
// The array must come from XadesVerify, because it is freed with the delete that matches the
// allocation there, and neither it nor the certificates and times it points to may be used
// afterwards.
extern "C" BOOL WINAPI XadesFreeVerificationInfoArray(
    PXADES_VERIFICATION_INFO_ARRAY pVerificationInfo) {
    XTRACE("(pVerificationInfo=%p)\n", static_cast<void*>(pVerificationInfo));
    BOOL res =
        Trovane::Frame::RunExported(xades_db_ctx, "XadesFreeVerificationInfoArray", FALSE, [&] {
            CXadesVerificationInfoArrayPtr owner(pVerificationInfo);
            return TRUE;
        });
    return res;
}

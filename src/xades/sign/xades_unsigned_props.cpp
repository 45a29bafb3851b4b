// The unsigned qualifying properties: the enhancement of a signature just computed to XAdES-T or
// XAdES-X Long Type 1.
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <list>
#include <string>

#include "common/trace_line.h"
#include "ocsp/ocsp_client.h"
#include "tsp/client.h"
#include "validation/checks/signer_chain.h"
#include "validation/evidence/evidence.h"
#include "validation/evidence/initial.h"
#include "xades/props/props_names.h"
#include "xades/sign/xades_long.h"
#include "xades/sign/xades_props.h"
#include "xades/sign/xades_timestamp.h"
#include "xades/xml/xml_document.h"

namespace {

using Trovane::PKI::TSP::Client::CStamp;

// XAdES-T: UnsignedProperties and UnsignedSignatureProperties (into usp), and the
// SignatureTimeStamp over the SignatureValue, which goes to covered; the token goes to stamp.
HRESULT AddSignatureTimeStamp(CXMLDocPtrEx& doc, xmlNodePtr signature,
                              _XADES_SIGN_SERVICE_PARA_INT& service,
                              xmlNodePtr qualifyingProperties, xmlNodePtr& usp,
                              std::list<xmlNodePtr>& covered, CStamp& stamp) {
    // The two wrapper elements are created before the time-stamp is requested, since MakeXAdES_T
    // needs usp as the parent to write into. A return further down does not take them out of the
    // document again.
    xmlNodePtr unsignedProperties =
        XadesAddChild(qualifyingProperties, XadesNames::kUnsignedProperties,
                      "Error: AddUnsignedAttributes() can't create \"UnsignedProperties\" "
                      "node\n");
    if (unsignedProperties == nullptr) {
        return E_INVALIDARG;
    }
    usp = XadesAddChild(unsignedProperties, XadesNames::kUnsignedSignatureProperties,
                        "Error: AddUnsignedAttributes() can't create "
                        "\"UnsignedSignatureProperties\" node\n");
    if (usp == nullptr) {
        return E_INVALIDARG;
    }
    // The signature must already be computed: the token is taken over this element, so a later
    // change to SignatureValue would leave the time-stamp covering something else.
    xmlNodePtr signatureValue = xmlSecFindChild(signature, xmlSecNodeSignatureValue, xmlSecDSigNs);
    if (signatureValue == nullptr) {
        TRV_TRACE_TO(xades_db_ctx,
                     "Error: AddUnsignedAttributes() \"SignatureValue\" node not found.\n");
        return E_INVALIDARG;
    }
    // The list belongs to the caller and outlives this step. For the long form the same list is
    // extended by CollectSigAndRefsCovered, which relies on SignatureValue already being its first
    // entry.
    covered.push_back(signatureValue);
    // Besides adding the element, this call fills the state the long form builds on: stamp
    // supplies the time for the signer's chain, and the store and response list supply evidence
    // that can be reused. Both service pointers are dereferenced here, so they must be set for
    // XAdES-T as well.
    HRESULT hr = MakeXAdES_T(
        signature, usp, doc, covered, service.digestOid.GetString(), service.pTspServicePara,
        service.pTspProxyPara, service.hAdditionalStore, service.pOcspProxyPara, service.pEvidence,
        *service.pEvidenceStore, *service.pOcspResponses, stamp, (int)service.fRequestTsaCert,
        service.fExtraFlag4 != 0, service.dwFlags);
    if (FAILED(hr)) {
        return hr;
    }
    TRV_TRACE_TO(xades_db_ctx,
                 "OK: AddUnsignedAttributes() SignatureTimestamp received and added to "
                 "signature.\n");
    return S_OK;
}

// RFC 5280 6.1 at the signature time-stamp's time: the signer's chain, its evidence collected
// into signerEvidence, which shares the store and responses the authority's validation filled.
void ValidateSignerChainAtStampTime(_XADES_SIGN_PARA_INT& para, const CStamp& stamp,
                                    CInitialEvidence& signerEvidence) {
    _XADES_SIGN_SERVICE_PARA_INT& service = *para.pServicePara;
    ATL2::CCertStore chainStore;
    // Without an additional store from the caller an empty in-memory store takes its place, so the
    // validation source gets an open store in both cases. chainStore is declared before source and
    // is therefore destroyed after it.
    HRESULT hr = service.hAdditionalStore != nullptr
                     ? chainStore.AttachWeak(service.hAdditionalStore)
                     : chainStore.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (FAILED(hr)) {
        TRV_TRACE_TO(xades_db_ctx, "Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
    CInitialValidation source(nullptr, chainStore, service.pOcspProxyPara, service.pEvidenceStore,
                              service.pOcspResponses, nullptr, service.dwFlags);
    // This time is used twice: as the moment the chain is validated at and, through freshAt, as
    // the time handed over for judging the evidence. how keeps only its address, so stampTime must
    // stay in scope until CheckSignerChain returns.
    Trovane::CDateTime stampTime = stamp.get_Time();
    long accuracy = stamp.get_Accuracy();
    SignerChainAtSigning how;
    how.freshAt = &stampTime;
    // A negative accuracy is replaced by zero, so the check never gets a negative margin: -1
    // becomes 0, while 1000 stays 1000.
    how.accuracy = accuracy < 0 ? 0 : accuracy;
    // The whole high word is compared, not a single bit: 0x00020000 shifts to 2 and selects the
    // authorized policy, while 0x00010000 gives 1 and 0x00030000 gives 3, and neither does.
    how.authorizedPolicy = (para.dwSignatureTypeWord >> 16) == 2;
    how.ocspAddresses = para.rgwszOcspParams;
    how.requestFlag = service.fExtraFlag4 != 0;
    TRV_TRACE_TO(xades_db_ctx,
                 "AddUnsignedAttributes() validating signer certificate chain (XLT1) at "
                 "signature-timestamp time...\n");
    hr = CheckSignerChain(how, source, signerEvidence, *para.pSignerCert, stampTime);
    // Only S_OK is accepted. Another success code such as S_FALSE is raised too, which a FAILED
    // test would let through.
    if (hr != S_OK) {
        TRV_TRACE_TO(xades_db_ctx, "Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
    TRV_TRACE_TO(xades_db_ctx, "OK: AddUnsignedAttributes() Signer certificate verified.\n");
}

// XAdES-X: what the SigAndRefsTimeStampV2 covers after the SignatureValue, appended to covered in
// this order: the signature time-stamps, the certificate references, the revocation references.
// E_INVALIDARG, covered unchanged, when a reference or value property is missing.
HRESULT CollectSigAndRefsCovered(xmlNodePtr usp, std::list<xmlNodePtr>& covered) {
    // One list for each kind makes the covered order independent of the order of the children. If
    // the references stand before a time-stamp in the tree, the time-stamp still comes first in
    // covered.
    std::list<xmlNodePtr> stamps, certRefs, revRefs;
    bool certValues = false, revValues = false;
    for (xmlNodePtr c = usp->children; c != nullptr; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) {
            continue;
        }
        // libxml2 keeps the prefix apart from the name, so this compares the local name whatever
        // prefix the document uses. Children with other names are passed over without an error.
        std::string name = reinterpret_cast<const char*>(c->name);
        if (name == XadesNames::kSignatureTimeStamp) {
            stamps.push_back(c);
        } else if (name == XadesNames::kCompleteCertificateRefs ||
                   name == XadesNames::kCompleteCertificateRefsV2) {
            certRefs.push_back(c);
        } else if (name == XadesNames::kCompleteRevocationRefs ||
                   name == XadesNames::kCompleteRevocationRefsV2) {
            revRefs.push_back(c);
        } else if (name == XadesNames::kCertificateValues) {
            certValues = true;
        } else if (name == XadesNames::kRevocationValues) {
            revValues = true;
        }
    }
    // Both checks come before the first splice, which is what keeps covered untouched on failure.
    // Missing time-stamps are not tested for, because AddSignatureTimeStamp has added one to usp
    // before this runs.
    if (revRefs.empty()) {
        TRV_TRACE_TO(xades_db_ctx,
                     "Error: AddUnsignedAttributes() Incorrect CompleteRevocationRefs(V2) "
                     "param.\n");
        return E_INVALIDARG;
    }
    if (certRefs.empty() || !certValues || !revValues) {
        // Without every reference and value property the signature would read as XAdES-T:
        // never reported as the long form asked for.
        TRV_TRACE_TO(xades_db_ctx,
                     "Error: AddUnsignedAttributes() Incorrect CompleteCertificateRefs(V2) "
                     "param.\n");
        return E_INVALIDARG;
    }
    // The token is computed over the canonical forms joined in list order, so this order is part
    // of the signature format. VerifyOneSignatureImpl rebuilds the same sequence of value,
    // time-stamps, certificate references and revocation references; changing one side alone makes
    // the time-stamp fail to match.
    covered.splice(covered.end(), stamps);
    covered.splice(covered.end(), certRefs);
    covered.splice(covered.end(), revRefs);
    return S_OK;
}

// XAdES-X Long Type 1 over a XAdES-T signature: the signer's chain validated at the signature
// time-stamp's time, the XAdES-C references and XAdES-X-L values of its evidence, then the
// SigAndRefsTimeStampV2 over the SignatureValue (first in covered), the signature time-stamps
// and the references.
HRESULT AddLongTermProperties(CXMLDocPtrEx& doc, xmlNodePtr signature, _XADES_SIGN_PARA_INT& para,
                              xmlNodePtr usp, std::list<xmlNodePtr>& covered, const CStamp& stamp) {
    _XADES_SIGN_SERVICE_PARA_INT& service = *para.pServicePara;
    CInitialEvidence signerEvidence(service.digestOid.GetString(), *service.pEvidenceStore,
                                    *service.pOcspResponses);
    // The steps depend on each other. Validation fills signerEvidence, MakeXAdES_X_Long writes the
    // references and values out of it, and only then can CollectSigAndRefsCovered find them under
    // usp. None of these elements may change once the second token has been requested over them.
    ValidateSignerChainAtStampTime(para, stamp, signerEvidence);
    MakeXAdES_X_Long(usp, signerEvidence, *para.pSigningCertId);
    TRV_TRACE_TO(xades_db_ctx,
                 "OK: AddUnsignedAttributes() XAdES-C and XAdES-X Long attributes added to "
                 "signature.\n");
    HRESULT hr = CollectSigAndRefsCovered(usp, covered);
    if (FAILED(hr)) {
        return hr;
    }
    MakeXAdES_X_Long_Type_1(signature, usp, doc, covered, service.digestOid.GetString(),
                            service.pTspServicePara, service.pTspProxyPara,
                            service.hAdditionalStore, service.pOcspProxyPara,
                            service.fExtraFlag4 != 0, service.dwFlags, *service.pEvidenceStore,
                            *service.pOcspResponses);
    TRV_TRACE_TO(xades_db_ctx,
                 "OK: AddUnsignedAttributes() \"SigAndRefsTimestamp\" attribute added to "
                 "signature.\n");
    return S_OK;
}

}  // namespace

// Entry point for the unsigned properties, run on a signature whose value is already computed. The
// long form is XAdES-T plus a second step, so both types share the first one. Failures come back
// in two ways, as a returned HRESULT or as an ATL exception from the helpers, and a caller has to
// handle both.
HRESULT AddUnsignedAttributes(CXMLDocPtrEx& doc, xmlNodePtr signature, _XADES_SIGN_PARA_INT* para,
                              xmlNodePtr qualifyingProperties) {
    TRV_TRACE_TO(xades_db_ctx, "AddUnsignedAttributes() adding unsigned attributes...\n");
    if (para == nullptr || para->pServicePara == nullptr) {
        TRV_TRACE_TO(xades_db_ctx, "Assert FAILED: para && para->pServicePara\n");
        return E_INVALIDARG;
    }
    const DWORD type = para->dwXadesType;
    // The other types carry no unsigned properties, so the document is left as it is and the call
    // succeeds. This test comes before any element is created, which keeps empty wrapper elements
    // out of such signatures.
    if (type != XADES_T && type != XADES_X_LONG_TYPE_1) {
        TRV_TRACE_TO(xades_db_ctx,
                     "AddUnsignedAttributes() preparing validating of the signer certificate "
                     "chain (if XLT1)...\n");
        TRV_TRACE_TO(xades_db_ctx, "AddUnsignedAttributes() unsigned attributes completed.\n");
        return S_OK;
    }
    // These three carry the result of the first step into the second: where to add properties,
    // what has been covered so far, and the token whose time the signer's chain is validated at.
    xmlNodePtr usp = nullptr;
    std::list<xmlNodePtr> covered;
    CStamp stamp;
    HRESULT hr = AddSignatureTimeStamp(doc, signature, *para->pServicePara, qualifyingProperties,
                                       usp, covered, stamp);
    if (FAILED(hr)) {
        return hr;
    }
    TRV_TRACE_TO(xades_db_ctx,
                 "AddUnsignedAttributes() preparing validating of the signer certificate chain "
                 "(if XLT1)...\n");
    if (type == XADES_X_LONG_TYPE_1) {
        hr = AddLongTermProperties(doc, signature, *para, usp, covered, stamp);
        if (FAILED(hr)) {
            return hr;
        }
    }
    TRV_TRACE_TO(xades_db_ctx, "AddUnsignedAttributes() unsigned attributes completed.\n");
    return S_OK;
}

// The unsigned qualifying properties: the enhancement of a signature just computed to XAdES-T (and,
// once built, XAdES-X Long Type 1).
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include "ocsp/ocsp_client.h"
#include "tsp/client.h"
#include "validation/evidence.h"
#include "validation/trace.h"
#include "xades/xades_props.h"
#include "xades/xades_timestamp.h"
#include "xades/xml_document.h"

// Runs after the signature is computed, because the time-stamp needs an existing SignatureValue.
// Nodes are added straight into the live tree and are not taken out again here when a later step
// fails, so a caller that gets a failure code must not use the document as a finished signature.
HRESULT AddUnsignedAttributes(CXMLDocPtrEx& doc, xmlNodePtr signature, _XADES_SIGN_PARA_INT* para,
                              xmlNodePtr qualifyingProperties) {
    TRV_TRACE_TO(xades_db_ctx, "AddUnsignedAttributes() adding unsigned attributes...\n");
    // The service parameters are demanded for every type, even one that goes on to add nothing.
    if (para == nullptr || para->pServicePara == nullptr) {
        TRV_TRACE_TO(xades_db_ctx, "Assert FAILED: para && para->pServicePara\n");
        return E_INVALIDARG;
    }
    const DWORD type = para->dwXadesType;
    // Decided before any node is created, so this refusal leaves the tree as it was.
    if (type == XADES_X_LONG_TYPE_1) {
        // The references and values of the long form are not written yet: a signature that
        // would only be XAdES-T is never reported as the form asked for.
        TRV_TRACE_TO(xades_db_ctx,
                     "Error: AddUnsignedAttributes() XAdES-X Long Type 1 is not available.\n");
        return E_NOTIMPL;
    }
    if (type == XADES_T) {
        _XADES_SIGN_SERVICE_PARA_INT& service = *para->pServicePara;
        xmlNodePtr unsignedProperties =
            XadesAddChild(qualifyingProperties, "UnsignedProperties",
                          "Error: AddUnsignedAttributes() can't create \"UnsignedProperties\" "
                          "node\n");
        if (unsignedProperties == nullptr) {
            return E_INVALIDARG;
        }
        // This inner element is the parent handed to MakeXAdES_T, so it must exist before the
        // stamp is requested.
        xmlNodePtr usp = XadesAddChild(unsignedProperties, "UnsignedSignatureProperties",
                                       "Error: AddUnsignedAttributes() can't create "
                                       "\"UnsignedSignatureProperties\" node\n");
        if (usp == nullptr) {
            return E_INVALIDARG;
        }
        // Looks only among the direct children of the signature, and only in the XML-DSig
        // namespace.
        xmlNodePtr signatureValue = xmlSecFindChild(signature, xmlSecNodeSignatureValue,
                                                    xmlSecDSigNs);
        if (signatureValue == nullptr) {
            TRV_TRACE_TO(xades_db_ctx,
                         "Error: AddUnsignedAttributes() \"SignatureValue\" node not found.\n");
            return E_INVALIDARG;
        }
        // A XAdES-T stamp covers the SignatureValue element alone, hence a list of one node.
        std::list<xmlNodePtr> covered{signatureValue};
        Trovane::PKI::TSP::Client::CStamp stamp;
        // The evidence store and the OCSP response list are passed by dereferencing their
        // pointers, so both must be set for this type. The stamp object is local and ends with
        // this block.
        HRESULT hr = MakeXAdES_T(signature, usp, doc, covered, service.digestOid.GetString(),
                                 service.pTspServicePara, service.pTspProxyPara,
                                 service.hAdditionalStore, service.pOcspProxyPara,
                                 service.pEvidence, *service.pEvidenceStore,
                                 *service.pOcspResponses, stamp, (int)service.fRequestTsaCert,
                                 service.fExtraFlag4 != 0, service.dwFlags);
        // The code from MakeXAdES_T goes back unchanged, whereas a missing or uncreatable node
        // above is reported as E_INVALIDARG.
        if (FAILED(hr)) {
            return hr;
        }
        TRV_TRACE_TO(xades_db_ctx,
                     "OK: AddUnsignedAttributes() SignatureTimestamp received and added to "
                     "signature.\n");
    }
    TRV_TRACE_TO(xades_db_ctx,
                 "AddUnsignedAttributes() preparing validating of the signer certificate chain "
                 "(if XLT1)...\n");
    TRV_TRACE_TO(xades_db_ctx, "AddUnsignedAttributes() unsigned attributes completed.\n");
    // Also the result for a type that is neither of the two tested above; no node has been added
    // then.
    return S_OK;
}

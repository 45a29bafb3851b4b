// The unsigned qualifying properties: the enhancement of a signature just computed to XAdES-T or
// XAdES-X Long Type 1.
#include "validation/trace.h"
#include "xades/xades_props.h"
#include "xades/xml_document.h"

HRESULT AddUnsignedAttributes(CXMLDocPtrEx& /*doc*/, xmlNodePtr /*signature*/,
                              _XADES_SIGN_PARA_INT* para, xmlNodePtr /*qualifyingProperties*/) {
    TRV_TRACE_TO(xades_db_ctx, "AddUnsignedAttributes() adding unsigned attributes...\n");
    if (para == nullptr) {
        TRV_TRACE_TO(xades_db_ctx, "Assert FAILED: para\n");
        return E_INVALIDARG;
    }
    if (para->dwXadesType == XADES_T || para->dwXadesType == XADES_X_LONG_TYPE_1) {
        // The form asked for cannot be produced yet: never report it as made.
        TRV_TRACE_TO(xades_db_ctx, "Error: AddUnsignedAttributes() form not available.\n");
        return E_NOTIMPL;
    }
    TRV_TRACE_TO(xades_db_ctx, "AddUnsignedAttributes() unsigned attributes completed.\n");
    return S_OK;
}

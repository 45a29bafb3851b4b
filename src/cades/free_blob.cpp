#include "cades_para.h"

#include "atl/atlexcept.h"
#include "trovane_common.h"
#include "validation/trace.h"

namespace {

void CadesFreeBlobImpl(PCRYPT_DATA_BLOB pBlob) {
    if (pBlob == nullptr) {
        TRV_TRACE_TO(ades_db_ctx, "Assert FAILED: pBlob\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    delete[] pBlob->pbData;
    delete pBlob;
}

}  // namespace

extern "C" BOOL WINAPI CadesFreeBlob(PCRYPT_DATA_BLOB pBlob) {
    TRV_TRACE_TO(ades_db_ctx, "(pBlob=%p)\n", static_cast<void*>(pBlob));
    BOOL result = TRUE;
    try {
        CadesFreeBlobImpl(pBlob);
    } catch (const ATL::CAtlException& e) {
        TRV_TRACE_TO(ades_db_ctx, "CAtlException, m_hr=0x%08x\n", static_cast<unsigned>(e.m_hr));
        CSP_SetLastError(static_cast<DWORD>(e.m_hr));
        result = FALSE;
    } catch (...) {
        TRV_TRACE_TO(ades_db_ctx, "Unknown exception\n");
        CSP_SetLastError(static_cast<DWORD>(E_UNEXPECTED));
        result = FALSE;
    }
    TRV_TRACE_TO(ades_db_ctx, "(res=%d, GetLastError=0x%08x\n", result,
                 static_cast<unsigned>(CSP_GetLastError()));
    return result;
}

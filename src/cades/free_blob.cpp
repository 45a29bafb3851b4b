/*
 * Releases a caller's blob, bytes before the structure that points to them, so it fits only blobs
 * whose two parts came from separate new calls, as in CadesFrame::NewBlob; null is refused.
 */
#include "cades_para.h"
#include "common/frame.h"
#include "trovane_common.h"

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
    return Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        CadesFreeBlobImpl(pBlob);
        return TRUE;
    });
}

// The release functions of the XAdES results. They start no XML library and touch no libxml2
// state: a host may call them at any time, also after the XML libraries were shut down.
#include "common/frame.h"
#include "trovane_xades.h"

namespace {

BOOL XadesFreeBlobImpl(PCRYPT_DATA_BLOB pBlob) {
    TRV_ASSERT(xades_db_ctx, pBlob, "pBlob");
    delete[] pBlob->pbData;
    delete pBlob;
    return TRUE;
}

BOOL XadesFreeBlobArrayImpl(PCRYPT_SEQUENCE_OF_ANY pBlobArray) {
    TRV_ASSERT(xades_db_ctx, pBlobArray, "pBlobArray");
    for (DWORD i = 0; i < pBlobArray->cValue; ++i) {
        delete[] pBlobArray->rgValue[i].pbData;
    }
    delete[] pBlobArray->rgValue;
    delete pBlobArray;
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI XadesFreeBlob(PCRYPT_DATA_BLOB pBlob) {
    TRV_TRACE_TO(xades_db_ctx, "(pBlob=%p)\n", static_cast<void*>(pBlob));
    BOOL res = Trovane::Frame::RunExported(xades_db_ctx, "XadesFreeBlob", FALSE,
                                           [&] { return XadesFreeBlobImpl(pBlob); });
    return res;
}

extern "C" BOOL WINAPI XadesFreeBlobArray(PCRYPT_SEQUENCE_OF_ANY pBlobArray) {
    TRV_TRACE_TO(xades_db_ctx, "(pBlobArray=%p)\n", static_cast<void*>(pBlobArray));
    BOOL res = Trovane::Frame::RunExported(xades_db_ctx, "XadesFreeBlobArray", FALSE,
                                           [&] { return XadesFreeBlobArrayImpl(pBlobArray); });
    return res;
}

// Release functions of the exported interface and its placeholder.
#include "cades/cades_frame.h"

namespace {

// Frees from the inside out, since the element array holds the pointers to the bytes and the
// structure holds the pointer to the array. With a null rgValue only the structure is released,
// and cValue is not looked at.
BOOL CadesFreeBlobArrayImpl(PCRYPT_SEQUENCE_OF_ANY pBlobArray) {
    TRV_ASSERT(ades_db_ctx, pBlobArray != nullptr, "pBlobArray");
    if (pBlobArray->rgValue != nullptr) {
        for (DWORD i = 0; i < pBlobArray->cValue; ++i) {
            delete[] pBlobArray->rgValue[i].pbData;
        }
        delete[] pBlobArray->rgValue;
    }
    delete pBlobArray;
    return TRUE;
}

// Each member is released once, as far as dwSize reaches; a refused certificate release is
// reported, but the rest goes all the same, so that no caller retries on freed memory.
BOOL CadesFreeVerificationInfoImpl(PCADES_VERIFICATION_INFO info) {
    // Null counts as nothing to release and succeeds, unlike in CadesFreeBlobImpl, which refuses
    // it.
    if (info == nullptr) {
        return TRUE;
    }
    HRESULT refused = S_OK;
    // The size test comes first in each of these steps, so a member beyond a shorter structure's
    // dwSize is not even read.
    if (FIELD_PRESENT(info, pSignerCert) && info->pSignerCert != nullptr &&
        !CertFreeCertificateContext(info->pSignerCert)) {
        // The code is saved at once, because later calls may change the thread's last error.
        refused = trv::hresult_of_last_error();
    }
    if (FIELD_PRESENT(info, pSigningTime))
        delete info->pSigningTime;
    // The cast restores the type for delete, which is undefined on a void pointer; whoever fills
    // this member must allocate a single FILETIME with new.
    if (FIELD_PRESENT(info, pReserved1))
        delete static_cast<FILETIME*>(info->pReserved1);
    if (FIELD_PRESENT(info, pSignatureTimeStampTime))
        delete info->pSignatureTimeStampTime;
    if (FIELD_PRESENT(info, pCadesCTimeStampTime))
        delete info->pCadesCTimeStampTime;
    if (FIELD_PRESENT(info, pArchiveTimeStampTime))
        delete info->pArchiveTimeStampTime;
    if (FIELD_PRESENT(info, pReserved2))
        delete static_cast<FILETIME*>(info->pReserved2);
    delete info;
    // The raise waits until info is deleted, so a failure reported from here does not mean that
    // the structure still exists. The code survives in a local variable.
    if (FAILED(refused)) {
        ATL::AtlThrow(refused);
    }
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI CadesFreeBlobArray(PCRYPT_SEQUENCE_OF_ANY pBlobArray) {
    TRV_TRACE_TO(ades_db_ctx, "(pBlobArray=%p)\n", (void*)pBlobArray);
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE,
                                           [&] { return CadesFreeBlobArrayImpl(pBlobArray); });
    return res;
}

extern "C" BOOL WINAPI CadesFreeVerificationInfo(PCADES_VERIFICATION_INFO pVerificationInfo) {
    TRV_TRACE_TO(ades_db_ctx, "(pVerificationInfo=%p)\n", (void*)pVerificationInfo);
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        return CadesFreeVerificationInfoImpl(pVerificationInfo);
    });
    return res;
}

// The result is 0 for all arguments and lpBuffer is not written, so a caller must not read text
// from it.
extern "C" DWORD WINAPI CadesFormatMessage(DWORD dwFlags, void* lpSource, DWORD dwMessageId,
                                           DWORD dwLanguageId, void* lpBuffer, DWORD nSize,
                                           va_list* Arguments) {
    TRV_TRACE_TO(ades_db_ctx,
                 "(dwFlags=%d, lpSource=%p, dwMessageId=%d, dwLanguageId=%d, lpBuffer=%p, "
                 "nSize=%d, Arguments=%p)\n",
                 (int)dwFlags, lpSource, (int)dwMessageId, (int)dwLanguageId, lpBuffer, (int)nSize,
                 (void*)Arguments);
    TRV_TRACE_TO(ades_db_ctx, "(res=%d, GetLastError=0x%08x\n", 0, (unsigned)CSP_GetLastError());
    return 0;
}

/*
 * Reads an open message's encoding into a blob the caller then owns, and reads a caller's sign
 * parameters no further than the size they declare.
 */
#include "cades/cades_frame.h"

namespace CadesFrame {

PCRYPT_DATA_BLOB EncodedMessageBlob(HCRYPTMSG msg, TSupportDbContext_* ctx) {
    if (msg == nullptr) {
        TRV_TRACE_TO(ctx, "Exception thrown: _hr\n");
        ATL::AtlThrow(E_FAIL);
    }
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, nullptr, &size)) {
        TRV_TRACE_TO(ctx, "Exception thrown: _hr\n");
        ATL::AtlThrowLastWin32();
    }
    Trovane::Frame::CBlobPtr blob(new CRYPT_DATA_BLOB{});
    // At least one byte is allocated, so pbData is not null even when size is 0.
    blob.get()->pbData = new BYTE[size > 0 ? size : 1];
    blob.get()->cbData = size;
    if (!CryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, blob.get()->pbData, &blob.get()->cbData)) {
        TRV_TRACE_TO(ctx, "Exception thrown: _hr\n");
        ATL::AtlThrowLastWin32();
    }
    // The caller becomes the owner only here; a raise above leaves it nothing to free.
    return blob.Release();
}

}  // namespace CadesFrame

_CADES_SIGN_PARA CopyCadesSignPara(const _CADES_SIGN_PARA* src) {
    return CopyDwSized<_CADES_SIGN_PARA>(src,
                                         "Assert FAILED: sizeof(_CADES_SIGN_PARA) >= src.dwSize\n");
}

DWORD CadesOptionsFlags(const _CADES_SIGN_PARA* para) {
    if (para == nullptr || !FIELD_PRESENT_AND_DEFINED(para, pOptionsPara)) {
        return 0;
    }
    return para->pOptionsPara->dwFlags;
}

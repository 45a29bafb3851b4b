/*
 * Supports the exported CAdES functions with trace lines, blobs allocated for the caller and a
 * private copy of the signing parameters. Failures are raised as exceptions, so callers need a
 * barrier such as Run around them. A blob's structure and bytes come from separate new calls, and
 * each needs its own delete.
 */
#include "cades/frame.h"

#include <cstdarg>
#include <memory>

namespace CadesFrame {

void TraceAs(TSupportDbContext_* ctx, int line, const char* func, const char* fmt, ...) {
    if (ctx == nullptr || !support_print_is(ctx, 8)) {
        return;
    }
    // Longer text is cut to 255 characters and the terminator.
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    support_cprint_print_(ctx, "%s", "", line, func, text);
}

PCRYPT_DATA_BLOB NewBlob(const BYTE* data, size_t size) {
    if (size > 0xFFFFFFFFu) {
        ATL::AtlThrow(E_OUTOFMEMORY);
    }
    std::unique_ptr<CRYPT_DATA_BLOB> blob(new CRYPT_DATA_BLOB{});
    // An empty blob still gets one byte, so pbData is never null. If this allocation throws,
    // unique_ptr frees the structure.
    blob->pbData = new BYTE[size > 0 ? size : 1];
    blob->cbData = (DWORD)size;
    if (size > 0) {
        std::memcpy(blob->pbData, data, size);
    }
    return blob.release();
}

CBlobPtr::~CBlobPtr() {
    if (m_blob != nullptr) {
        delete[] m_blob->pbData;
        delete m_blob;
    }
}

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
    CBlobPtr blob(new CRYPT_DATA_BLOB{});
    blob.get()->pbData = new BYTE[size > 0 ? size : 1];
    blob.get()->cbData = size;
    // cbData goes in as the buffer's capacity and comes back as the size written. On failure the
    // raise lets CBlobPtr free both parts.
    if (!CryptMsgGetParam(msg, CMSG_ENCODED_MESSAGE, 0, blob.get()->pbData, &blob.get()->cbData)) {
        TRV_TRACE_TO(ctx, "Exception thrown: _hr\n");
        ATL::AtlThrowLastWin32();
    }
    return blob.Release();
}

}  // namespace CadesFrame

_CADES_SIGN_PARA CopyCadesSignPara(const _CADES_SIGN_PARA* src) {
    _CADES_SIGN_PARA copy;
    std::memset(&copy, 0, sizeof copy);
    copy.dwSize = sizeof copy;
    if (src != nullptr) {
        if (src->dwSize > sizeof copy) {
            CadesFrame::TraceAs(cades_db_ctx, __LINE__, "copy",
                                "Assert FAILED: sizeof(_CADES_SIGN_PARA) >= src.dwSize\n");
            ATL::AtlThrow(E_INVALIDARG);
        }
        // Members past the caller's dwSize stay zero, and keeping that dwSize makes FIELD_PRESENT
        // report them as absent.
        std::memcpy(&copy, src, src->dwSize);
        copy.dwSize = src->dwSize;
    }
    return copy;
}

DWORD CadesOptionsFlags(const _CADES_SIGN_PARA* para) {
    if (para == nullptr || !FIELD_PRESENT_AND_DEFINED(para, pOptionsPara)) {
        return 0;
    }
    return para->pOptionsPara->dwFlags;
}

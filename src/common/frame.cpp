/*
 * Allocates the blobs handed to callers and frees those an owner still holds, pairing each new
 * with its matching delete.
 */
#include "common/frame.h"

#include <memory>

namespace Trovane {
namespace Frame {

PCRYPT_DATA_BLOB NewBlob(const BYTE* data, size_t size) {
    if (size > 0xFFFFFFFFu) {
        ATL::AtlThrow(E_OUTOFMEMORY);
    }
    std::unique_ptr<CRYPT_DATA_BLOB> blob(new CRYPT_DATA_BLOB{});
    // Size 0 still allocates one byte, so pbData is not null.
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

}  // namespace Frame
}  // namespace Trovane

/*
 * Works out where each signer will stand after re-encoding by sorting the signers' encodings and
 * inverting that order. The constructor reads the message once and fills the table. Lookups only
 * read that table, so a message whose signers change later needs a new object.
 */
#include "cades/enhance/indexer.h"

#include <algorithm>
#include <cstring>

namespace {

struct CStringBlobWithIndex {
    ATL::CStringA blob;
    unsigned int index;
};

// DER order of SET OF elements: bytewise over the shorter length, then the shorter first.
bool Before(const CStringBlobWithIndex& a, const CStringBlobWithIndex& b) {
    size_t n = std::min((size_t)a.blob.GetLength(), (size_t)b.blob.GetLength());
    int c = std::memcmp(a.blob.GetString(), b.blob.GetString(), n);
    if (c != 0) {
        return c < 0;
    }
    return a.blob.GetLength() < b.blob.GetLength();
}

}  // namespace

CSignerInfoIndexer::CSignerInfoIndexer(ATL2::CCryptMsg msg) {
    std::vector<CStringBlobWithIndex> list;
    for (unsigned int i = 0;; ++i) {
        CStringBlobWithIndex e{ATL::CStringA(), i};
        if (FAILED(msg.GetParam(CMSG_ENCODED_SIGNER, i, e.blob))) {
            ATL::CStringA decoded;
            if (FAILED(msg.GetParam(CMSG_CMS_SIGNER_INFO_PARAM, i, decoded))) {
                break;  // the first index that cannot be read is the signer count
            }
            // A signer whose encoding cannot be read is encoded from its decoded form, so that it
            // can be sorted with the others.
            TRV_CHECK_HR(cades_db_ctx,
                         ATL2::CryptEncodeObject(CMS_SIGNER_INFO, decoded.GetString(), e.blob));
        }
        list.push_back(e);
    }
    std::stable_sort(list.begin(), list.end(), Before);
    m_map.assign(list.size(), 0);
    for (size_t j = 0; j < list.size(); ++j) {
        // With encodings C, A, B at indexes 0, 1, 2 the sorted indexes are 1, 2, 0, and m_map
        // becomes 2, 0, 1.
        m_map[list[j].index] = (unsigned int)j;
    }
}

unsigned int CSignerInfoIndexer::operator[](unsigned int index) const {
    if (index >= m_map.size()) {
        TRV_TRACE_TO(cades_db_ctx, "Assert FAILED: index < size()\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    return m_map[index];
}

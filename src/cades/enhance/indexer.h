// Where each signer of an open message stands once the message is encoded again: the encoding
// writes the SignerInfos as a DER SET OF, ordered by their encodings.
#pragma once

#include <vector>

#include "cades/cades_frame.h"
#include "cades/private.h"
#include "common/atl2.h"

class CSignerInfoIndexer {
public:
    // Reads every signer of msg (a duplicate the object holds while it is built).
    explicit CSignerInfoIndexer(ATL2::CCryptMsg msg);
    // The position of signer index after re-encoding; an index beyond the signers is E_INVALIDARG.
    unsigned int operator[](unsigned int index) const;
    size_t size() const { return m_map.size(); }

private:
    std::vector<unsigned int> m_map;
};

// What the writer and the reader of archive time-stamps v3 share, so that both build the same
// bytes: the certificates and CRLs of the signed message, the archive hash input, the signed
// attributes in DER order, and the archive-time-stamp-v3 attributes of a signer, earliest first.
#pragma once

#include <list>

#include "cades/cades_frame.h"
#include "cades/cades_utils.h"
#include "cades/private.h"
#include "common/atl2.h"
#include "common/oids.h"
#include "tsp/client.h"
#include "util/blob.h"

namespace CadesMsgArchiveSignatureImplNamespace {

// One archive-time-stamp-v3 of a signer: its position among the unsigned attributes, the stamp,
// and whether the token carries its authority's four evidence attributes.
struct ArchiveTimestampAttributeData {
    unsigned int index;
    Trovane::PKI::TSP::Client::CStamp stamp;
    unsigned int enhanced;
};

// The archive-time-stamp-v3 attributes of attrs (may be null) appended to list, then the list
// ordered earliest first (at one time, an enhanced one first). The older archive attributes are
// refused with 0x8007065E, a v3 attribute without exactly one value with
// CADES_E_ARCHIVE_TS_VALUES.
void FindArchiveTimeStampsV3(const CRYPT_ATTRIBUTES* attrs,
                             std::list<ArchiveTimestampAttributeData>& list);

// A new memory store with the certificates (CRLs) of the message's SignedData, in their order. An
// element that does not parse is left out, and so is a second copy of one already there.
ATL2::CCertStore GetCertsFromSignedData(ATL2::CCryptMsg msg);
ATL2::CCertStore GetCRLsFromSignedData(ATL2::CCryptMsg msg);

// The archive hash input into pair.second: the content type as DER OBJECT IDENTIFIER, the
// messageDigest value, the SignerInfo's fields from version to signature (signed attributes in
// DER order), the ats-hash-index-v3 value. Returns S_OK or a failure HRESULT (pair untouched).
HRESULT PrepareArchiveTimestampV3HashData(const ATL::CStringA& pszContentTypeOid,
                                          const ATL::CStringA& encodedSignerInfo,
                                          const Trovane::CBlob& atsHashIndexV3AttrValue,
                                          ToHashBlobPair& pair);

}  // namespace CadesMsgArchiveSignatureImplNamespace

namespace Asn1ArchiveUtils {

// The signed attributes of an encoded SignerInfo as [0] with the attributes in DER order into out;
// 0 (out unchanged when there are none), or a negative status with out unchanged.
int GetOrderedSignedAttributes(const Trovane::CBlob& signerInfo, Trovane::CBlob& out);

}  // namespace Asn1ArchiveUtils

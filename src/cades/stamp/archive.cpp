/*
 * Builds the byte string that an archive-timestamp-v3 is computed over, and gathers the
 * certificates, CRLs and existing archive timestamps of a message. The input is joined from the
 * encoded content type, the message digest, the SignerInfo fields and the hash index value, in
 * that order, since a different order gives a different hash. SignerInfo fields are cut from the
 * raw encoding by a small TLV walker and copied as they stand, except that the signed attributes
 * are put into DER order first. Certificates and CRLs go through one shared loop into memory
 * stores, and found timestamps are kept in a list sorted by time.
 */
#include "cades/stamp/archive.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "asn1/signing_cert_id.h"
#include "asn1rt/tlv.h"
#include "cades/stamp/ats_hash_index.h"
#include "cades/stamp/timestamp.h"
#include "common/oids.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The header is built in a stack buffer, and the count that rtWriteDerHeader returns decides how
// much of it is appended. Tag 0xA0 with length 300 gives A0 82 01 2C.
void AppendHeader(unsigned char tag, size_t length, Trovane::CBlob& out) {
    unsigned char header[kRtMaxDerHeader];
    out.append(header, rtWriteDerHeader(tag, length, header));
}

// The elements inside a definite-length constructed value at data (whole encodings).
bool Children(const unsigned char* data, size_t len, std::vector<Trovane::CBlob>& out) {
    ASN1TagInfo outer;
    if (rtReadTLV(data, len, &outer) != 0 || outer.indefinite || !outer.constructed) {
        return false;
    }
    size_t pos = outer.headerLength;
    // The walk stops at the end that the outer header declares, so bytes after the outer value are
    // ignored, and an empty value succeeds with no elements. On failure, out keeps the elements
    // read so far; callers must drop them.
    size_t end = outer.headerLength + outer.contentLength;
    while (pos < end) {
        ASN1TagInfo e;
        if (rtReadTLV(data + pos, end - pos, &e) != 0 || e.indefinite) {
            return false;
        }
        out.emplace_back(data + pos, e.totalLength);
        pos += e.totalLength;
    }
    return true;
}

// Orders encodings as unsigned bytes, the order DER asks of a SET OF. The length byte comes before
// the content, so 30 0B ... sorts before 30 18 ... whatever follows. If one is a prefix of the
// other, the shorter goes first.
bool DerBefore(const Trovane::CBlob& a, const Trovane::CBlob& b) {
    size_t n = std::min(a.cbData(), b.cbData());
    int c = n == 0 ? 0 : std::memcmp(a.pbData(), b.pbData(), n);
    return c != 0 ? c < 0 : a.cbData() < b.cbData();
}

// Pieces 3 to 8 of the archive input: the SignerInfo's fields from version to signature, the
// signed attributes in DER order. A failure traces its step and gives CRYPT_E_ASN1_INTERNAL.
HRESULT ExtractSignerInfoFieldsForHash(const Trovane::CBlob& signerInfo, Trovane::CBlob& out) {
    std::vector<Trovane::CBlob> fields;
    // Five is the least a SignerInfo can have: version, signer identifier, digest algorithm,
    // signature algorithm and signature. The signed and unsigned attributes are optional.
    if (!Children(signerInfo.pbData(), signerInfo.cbData(), fields) || fields.size() < 5) {
        TRV_TRACE_TO(ades_db_ctx, "Decoding signer info failed.\n");
        return CRYPT_E_ASN1_INTERNAL;
    }
    Trovane::CBlob result;
    size_t i = 0;
    for (; i < 3; ++i) {
        result.append(fields[i]);
    }
    // 0xA0 is the [0] tag of the signed attributes. With them i moves on to 4, without them it
    // stays 3, so in both cases fields[i] is next expected to be the signature algorithm.
    if (fields[i].pbData()[0] == 0xA0) {
        Trovane::CBlob ordered;
        if (Asn1ArchiveUtils::GetOrderedSignedAttributes(signerInfo, ordered) != 0) {
            TRV_TRACE_TO(ades_db_ctx, "Encoding signer signed attributes failed.\n");
            return CRYPT_E_ASN1_INTERNAL;
        }
        result.append(ordered);
        ++i;
    }
    // With signed attributes at least six fields are needed here, without them five. The field
    // after the algorithm must be an OCTET STRING (0x04), the signature. Unsigned attributes that
    // follow are left out of the result.
    if (fields.size() < i + 2 || fields[i + 1].pbData()[0] != 0x04) {
        TRV_TRACE_TO(ades_db_ctx, "Encoding signer signature failed.\n");
        return CRYPT_E_ASN1_INTERNAL;
    }
    result.append(fields[i]);
    result.append(fields[i + 1]);
    out = result;
    return S_OK;
}

}  // namespace

namespace Asn1ArchiveUtils {

// Returns the signed attributes with their elements sorted, or 0 with out untouched when there are
// none, so a caller that must tell these apart has to check the tag or start with an empty blob.
int GetOrderedSignedAttributes(const Trovane::CBlob& signerInfo, Trovane::CBlob& out) {
    std::vector<Trovane::CBlob> fields;
    if (!Children(signerInfo.pbData(), signerInfo.cbData(), fields) || fields.size() < 4) {
        return ASN1RT_HR_CODING;
    }
    if (fields[3].pbData()[0] != 0xA0) {
        return 0;  // no signed attributes
    }
    std::vector<Trovane::CBlob> attrs;
    if (!Children(fields[3].pbData(), fields[3].cbData(), attrs)) {
        return ASN1RT_HR_CODING;
    }
    std::stable_sort(attrs.begin(), attrs.end(), DerBefore);
    // The header precedes the content, so the total has to be known first. Sorting leaves the sum
    // unchanged.
    size_t length = 0;
    for (const Trovane::CBlob& a : attrs) {
        length += a.cbData();
    }
    Trovane::CBlob result;
    // The tag stays 0xA0 as in the SignerInfo, unlike the SET OF tag 0x31 under which CMS signs
    // these attributes.
    AppendHeader(0xA0, length, result);
    for (const Trovane::CBlob& a : attrs) {
        result.append(a);
    }
    out = result;
    return 0;
}

}  // namespace Asn1ArchiveUtils

namespace CadesMsgArchiveSignatureImplNamespace {

namespace {

// Reads the item count with countParam, then hands each item to add. If the memory store can't be
// opened the result is a default store; an empty message, a failed count or a count of zero gives
// an opened store with nothing in it. The bytes passed to add live only for that call.
template <class Add>
ATL2::CCertStore CollectFromSignedData(ATL2::CCryptMsg& msg, DWORD countParam, DWORD itemParam,
                                       Add add) {
    ATL2::CCertStore store;
    if (FAILED(store.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr))) {
        return ATL2::CCertStore();
    }
    if (msg.IsEmpty()) {
        return store;
    }
    DWORD count = 0;
    DWORD size = sizeof count;
    if (!CryptMsgGetParam(msg, countParam, 0, &count, &size) || count == 0) {
        return store;
    }
    for (DWORD i = 0; i < count; ++i) {
        ATL::CStringA item;
        if (FAILED(msg.GetParam(itemParam, i, item))) {
            // An unreadable item is skipped, so the store can hold fewer elements than count.
            continue;
        }
        add(store, reinterpret_cast<const BYTE*>(item.GetString()), (DWORD)item.GetLength());
    }
    return store;
}

// A failed add of a second copy of one element is no failure: a message that lists a
// certificate twice is indexed once per distinct element.
void CheckAdd(BOOL added) {
    if (added) {
        return;
    }
    // The reason for a failed add is taken from the last error, so callers must have that value in
    // place when they get here.
    HRESULT hr = trv::hresult_of_last_error();
    if (hr == CRYPT_E_EXISTS) {
        return;
    }
    TRV_TRACE_TO(ades_db_ctx, "Exception thrown: _hr\n");
    ATL::AtlThrow(hr);
}

}  // namespace

ATL2::CCertStore GetCertsFromSignedData(ATL2::CCryptMsg msg) {
    return CollectFromSignedData(
        msg, CMSG_CERT_COUNT_PARAM, CMSG_CERT_PARAM,
        [](ATL2::CCertStore& store, const BYTE* pb, DWORD cb) {
            PCCERT_CONTEXT cert = CertCreateCertificateContext(ATL2::kDefaultEncoding, pb, cb);
            if (cert == nullptr) {
                // An item that doesn't parse and leaves an error code is passed over; a null
                // context with no error code raises E_FAIL.
                if (CSP_GetLastError() != 0) {
                    return;
                }
                TRV_TRACE_TO(ades_db_ctx, "Exception thrown: _hr\n");
                ATL::AtlThrow(E_FAIL);
            }
            BOOL added = CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_NEW, nullptr);
            // Freeing the context may change the last error, so the add's code is saved before and
            // put back after for CheckAdd. The store holds its own copy, which lets the context be
            // freed here.
            DWORD error = CSP_GetLastError();
            CertFreeCertificateContext(cert);
            CSP_SetLastError(error);
            CheckAdd(added);
        });
}

ATL2::CCertStore GetCRLsFromSignedData(ATL2::CCryptMsg msg) {
    return CollectFromSignedData(
        msg, CMSG_CRL_COUNT_PARAM, CMSG_CRL_PARAM,
        [](ATL2::CCertStore& store, const BYTE* pb, DWORD cb) {
            PCCRL_CONTEXT crl = CertCreateCRLContext(ATL2::kDefaultEncoding, pb, cb);
            if (crl == nullptr) {
                if (CSP_GetLastError() != 0) {
                    return;
                }
                TRV_TRACE_TO(ades_db_ctx, "Exception thrown: _hr\n");
                ATL::AtlThrow(E_FAIL);
            }
            BOOL added = CertAddCRLContextToStore(store, crl, CERT_STORE_ADD_NEW, nullptr);
            // As with certificates, the add's error code must survive the release of the CRL
            // context.
            DWORD error = CSP_GetLastError();
            CertFreeCRLContext(crl);
            CSP_SetLastError(error);
            CheckAdd(added);
        });
}

// Appends to list without clearing it, then sorts the whole list, earlier entries included. With
// null or empty attrs only the sort happens. If an attribute raises, entries already appended stay
// in the list unsorted.
void FindArchiveTimeStampsV3(const CRYPT_ATTRIBUTES* attrs,
                             std::list<ArchiveTimestampAttributeData>& list) {
    auto sortFromEarliestToLatest = [](const ArchiveTimestampAttributeData& a,
                                       const ArchiveTimestampAttributeData& b) {
        Trovane::CDateTime ta = a.stamp.get_Time();
        Trovane::CDateTime tb = b.stamp.get_Time();
        // Times count as equal when neither is less. Then the enhanced one goes first: stamps at
        // 10:00 (0), 10:00 (1) and 09:00 (0) end up as 09:00 (0), 10:00 (1), 10:00 (0).
        if (ta < tb || tb < ta) {
            return ta < tb;
        }
        return a.enhanced > b.enhanced;
    };
    if (attrs == nullptr || attrs->cAttr == 0) {
        list.sort(sortFromEarliestToLatest);
        return;
    }
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attr = attrs->rgAttr[i];
        if (strcmp(attr.pszObjId, kOidArchiveTimeStampV1) == 0) {
            TRV_TRACE_TO(ades_db_ctx, "Unsupported attribute archive-timestamp found\n");
            ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE));
        }
        if (strcmp(attr.pszObjId, kOidArchiveTimeStampV2) == 0) {
            TRV_TRACE_TO(ades_db_ctx, "Unsupported attribute archive-timestamp-v2 found\n");
            ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_UNSUPPORTED_TYPE));
        }
        if (strcmp(attr.pszObjId, kOidArchiveTimeStampV3) != 0) {
            continue;
        }
        TRV_TRACE_TO(ades_db_ctx, "%s archive-timestamp attribute found\n", attr.pszObjId);
        // Both zero and several values are refused, which also guarantees that rgValue[0] exists
        // below.
        if (attr.cValue != 1) {
            TRV_TRACE_TO(ades_db_ctx,
                         "archive-timestamp-v3 attribute shall contain exactly one component of "
                         "AttributeValue type\n");
            ATL::AtlThrow(CADES_E_ARCHIVE_TS_VALUES);
        }
        Trovane::CBlob token(attr.rgValue[0].pbData, attr.rgValue[0].cbData);
        // The record keeps i, the attribute's position in attrs, and starts as not enhanced.
        ArchiveTimestampAttributeData record{i, Trovane::PKI::TSP::Client::CStamp(), 0};
        record.stamp.Import(token.pbData(), (unsigned long)token.cbData(), nullptr);
        ATL2::CCryptMsg tokenMsg = CadesMsgEnhanceSignatureImplNamespace::OpenToDecode(token);
        ATL::CStringA buffer;
        HRESULT hr = tokenMsg.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, buffer);
        // Missing unsigned attributes are a normal case that leaves enhanced at 0; other errors
        // raise.
        if (hr != CRYPT_E_ATTRIBUTES_MISSING) {
            if (FAILED(hr)) {
                ATL::AtlThrow(hr);
            }
            const auto* own = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.GetString());
            // Enhanced stays 1 only if all four attributes are found in the token: references and
            // values, for both certificates and revocation data. With three of the four it is 0.
            record.enhanced = 1;
            for (const char* oid :
                 {kOidCompleteRevRefs, kOidCompleteCertRefs, kOidRevValues, kOidCertValues}) {
                if (Trovane::FindOneInstanceSingleValueAttr(own, oid) == nullptr) {
                    record.enhanced = 0;
                    break;
                }
            }
        }
        list.push_back(record);
    }
    list.sort(sortFromEarliestToLatest);
}

// Only pair.second is written, and only on success. Callers must handle two kinds of failure: some
// steps return an HRESULT, while a content type that can't be encoded or a digest value that can't
// be decoded raises.
HRESULT PrepareArchiveTimestampV3HashData(const ATL::CStringA& pszContentTypeOid,
                                          const ATL::CStringA& encodedSignerInfo,
                                          const Trovane::CBlob& atsHashIndexV3AttrValue,
                                          ToHashBlobPair& pair) {
    TRV_TRACE_TO(ades_db_ctx, "Preparing data for archive-timestamp hash...\n");
    Trovane::CBlob input;
    if (Asn1ArchiveUtils::GetEncodedObjId(pszContentTypeOid.GetString(), input) != 0) {
        TRV_TRACE_TO(ades_db_ctx, "Encoding content-type identifier %s failed.\n",
                     pszContentTypeOid.GetString());
        TRV_THROW_NAMED(ades_db_ctx, CRYPT_E_ASN1_INTERNAL);
    }
    const BYTE* pb = reinterpret_cast<const BYTE*>(encodedSignerInfo.GetString());
    DWORD cb = (DWORD)encodedSignerInfo.GetLength();
    ATL::CStringA decoded;
    HRESULT hr = ATL2::CryptDecodeObject(CMS_SIGNER_INFO, pb, cb, decoded);
    if (FAILED(hr)) {
        return hr;
    }
    const auto* info = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(decoded.GetString());
    const CRYPT_ATTRIBUTE* digest =
        Trovane::FindOneInstanceSingleValueAttr(&info->AuthAttrs, szOID_RSA_messageDigest);
    // The digest comes from the signed attributes, so a SignerInfo without them ends here with
    // CRYPT_E_BAD_MSG.
    if (digest == nullptr) {
        return CRYPT_E_BAD_MSG;
    }
    ATL::CStringA digestValue;
    hr = ATL2::CryptDecodeObject(X509_OCTET_STRING, digest->rgValue[0].pbData,
                                 digest->rgValue[0].cbData, digestValue);
    if (FAILED(hr)) {
        TRV_TRACE_TO(ades_db_ctx, "Decoding message-digest X509_OCTET_STRING failed.\n");
        TRV_TRACE_TO(ades_db_ctx, "Last win32 error thrown as exception\n");
        ATL::AtlThrow(hr);
    }
    const auto* octets = reinterpret_cast<const CRYPT_DATA_BLOB*>(digestValue.GetString());
    // Just the content of the OCTET STRING goes in, without tag and length: a 32-byte digest adds
    // 32 bytes, not the 34 of its encoding.
    input.append(octets->pbData, octets->cbData);
    Trovane::CBlob fields;
    // The fields are cut from the original encoding, not rebuilt from the decoded structure, so
    // their bytes stay as received.
    hr = ExtractSignerInfoFieldsForHash(Trovane::CBlob(pb, cb), fields);
    if (FAILED(hr)) {
        return hr;
    }
    input.append(fields);
    input.append(atsHashIndexV3AttrValue);
    pair.second = input;
    return S_OK;
}

}  // namespace CadesMsgArchiveSignatureImplNamespace

// The evidence a signer carries in its unsigned attributes, handed out as encoded values:
// certificates of the certificate-values attributes (also inside signature time-stamps), CRLs and
// basic OCSP responses of the revocation values, and the time-stamp tokens of each kind.
#include <cstring>
#include <memory>

#include "asn1/attribute.h"
#include "asn1/signing_cert_id.h"
#include "cades/verify/verify.h"
#include "cades/verify/verify_stamp.h"
#include "common/oids.h"
#include "support/work.h"
#include "tsp/token.h"
#include "validation/evidence/cades_refs.h"

// Turns a signer's unsigned attributes into newly allocated arrays of encoded values that the
// caller then owns. The exported functions accept an open message with a signer index, a decoded
// signer structure, or its encoded bytes, and reduce these to one CRYPT_ATTRIBUTES pointer. A
// shared ...ImplEx function then picks the attributes by OID and copies their contents into a
// CCadesBlobArrayPtr. The finished array goes to the output pointer as the last step, so a throw
// on the way frees the partial result and leaves that pointer as it was. The attributes may live
// in a local buffer, which has to outlast the search.
CCadesBlobArrayPtr::CCadesBlobArrayPtr() : m_array(new CRYPT_SEQUENCE_OF_ANY{}) {}

// m_array is null once Release has run, and then there is nothing to free. Otherwise this is the
// cleanup for a reader that throws halfway.
CCadesBlobArrayPtr::~CCadesBlobArrayPtr() {
    if (m_array != nullptr) {
        CadesFreeBlobArray(m_array);
    }
}

void CCadesBlobArrayPtr::Append(const Trovane::CBlob& value) {
    Append(value.pbData(), value.cbData());
}

// Grows the array by one element: the n old entries are copied as pointers into a new element
// array, and the new bytes get an allocation of their own. Appending four values thus moves 0 + 1
// + 2 + 3 = 6 old entries. Must not be called after Release, which leaves m_array null.
void CCadesBlobArrayPtr::Append(const BYTE* data, size_t size) {
    // cbData and cValue are DWORDs: a larger size would be cut by the cast below, and a count of
    // 0xFFFFFFFF would make n + 1 wrap to 0.
    if (size > 0xFFFFFFFFu || m_array->cValue == 0xFFFFFFFFu) {
        ATL::AtlThrow(E_OUTOFMEMORY);
    }
    const DWORD n = m_array->cValue;
    std::unique_ptr<CRYPT_DER_BLOB[]> grown(new CRYPT_DER_BLOB[n + 1]);
    for (DWORD i = 0; i < n; ++i) {
        grown[i] = m_array->rgValue[i];
    }
    grown[n] = CRYPT_DER_BLOB{0, nullptr};
    // An empty value still gets one byte, so its pbData is non-null while cbData is 0. The copy is
    // skipped for it, so data may be null when size is 0.
    std::unique_ptr<BYTE[]> bytes(new BYTE[size > 0 ? size : 1]);
    if (size > 0) {
        std::memcpy(bytes.get(), data, size);
    }
    // Both allocations have succeeded and nothing from here on throws, so a failed Append leaves
    // the array with its n elements intact. The old element array alone is deleted, because the
    // value bytes now belong to the copied entries.
    delete[] m_array->rgValue;
    m_array->rgValue = grown.release();
    m_array->cValue = n + 1;
    m_array->rgValue[n].pbData = bytes.release();
    m_array->rgValue[n].cbData = (DWORD)size;
}

// Ownership passes to the caller, who frees the array with CadesFreeBlobArray.
PCRYPT_SEQUENCE_OF_ANY CCadesBlobArrayPtr::Release() noexcept {
    PCRYPT_SEQUENCE_OF_ANY a = m_array;
    m_array = nullptr;
    return a;
}

namespace {

// Tokens nest one level in a real signature (a signature time-stamp with its own evidence);
// deeper nesting is only ever crafted and would exhaust the stack.
const int kMaxTokenDepth = 4;

// An attribute without an OID matches nothing; b is not checked and must be non-null.
bool SameOid(const char* a, const char* b) {
    return a != nullptr && std::strcmp(a, b) == 0;
}

// Walks the attributes in order and passes certificates to out as they are found, without removing
// duplicates. A signature time-stamp is opened and its own unsigned attributes are walked the same
// way before the next value is looked at. An error raised late in the walk comes after out has
// already received the earlier certificates, so out should collect into something that can be
// dropped.
void CollectCertificateValues(
    const CRYPT_ATTRIBUTES* pAttrs,
    const CadesMsgVerifySignatureImplNamespace::CertificateSink& out,
    const CadesMsgVerifySignatureImplNamespace::TokenAttributes& tokens,
    const CadesMsgVerifySignatureImplNamespace::DecodedCertificateValues& decoded, int depth) {
    const char* fn = "CadesMsgGetCertificateValuesImplEx";
    for (DWORD i = 0; i < pAttrs->cAttr; ++i) {
        const CRYPT_ATTRIBUTE& attr = pAttrs->rgAttr[i];
        if (SameOid(attr.pszObjId, kOidSignatureTimeStamp) && attr.cValue > 0) {
            for (DWORD v = 0; v < attr.cValue; ++v) {
                // Depth 0 is the signer itself, so tokens are opened at depths 0 to 3. A token
                // found at depth 4, the fifth one inside another, is refused before it is parsed,
                // whether or not it carries certificates.
                if (depth >= kMaxTokenDepth) {
                    ADES_TRACE_AS(fn, "Time-stamp tokens nested too deep\n");
                    ATL::AtlThrow(CRYPT_E_BAD_MSG);
                }
                ATL2::CCryptMsg token;
                ATL::CStringA buffer;
                // The tokens callback, when set, is asked for the signer's own time-stamps alone;
                // deeper tokens are opened here. Either way token and buffer are declared per
                // value and stay alive through the recursion, since inner may point into them.
                const CRYPT_ATTRIBUTES* inner =
                    depth == 0 && tokens
                        ? tokens(attr.rgValue[v], token, buffer)
                        : CadesMsgVerifySignatureImplNamespace::TokenUnsignedAttributes(
                              attr.rgValue[v], token, buffer);
                if (inner == nullptr) {
                    continue;  // a token without evidence of its own contributes nothing
                }
                CollectCertificateValues(inner, out, tokens, decoded, depth + 1);
            }
        } else if (SameOid(attr.pszObjId, kOidCertValues)) {
            if (attr.cValue != 1) {
                ADES_TRACE_AS(fn, "Invalid number of attribute values\n");
                ATL::AtlThrow(CRYPT_E_BAD_MSG);
            }
            // A caller that has already decoded this value can supply the list and save a second
            // decoding. A null answer, like an empty callback, falls through to decoding here.
            if (const Trovane::CBlobList* known = decoded ? decoded(attr.rgValue[0]) : nullptr) {
                for (const Trovane::CBlob& cert : *known) {
                    out(cert);
                }
                continue;
            }
            Trovane::ASN1::CCertificateValues values;
            values.decode(Trovane::CBlob(attr.rgValue[0].pbData, attr.rgValue[0].cbData));
            for (const Trovane::CBlob& cert : values) {
                out(cert);
            }
        }
    }
}

}  // namespace

namespace CadesMsgVerifySignatureImplNamespace {

// Opens one time-stamp token as a signed message of its own and returns the unsigned attributes of
// its signer 0. The two kinds of failure end differently: a value that cannot be opened as a
// message throws, while a failure to read the attributes gives nullptr, which the walk above
// skips. The result must not be used after buffer is gone.
const CRYPT_ATTRIBUTES* TokenUnsignedAttributes(const CRYPT_ATTR_BLOB& value,
                                                ATL2::CCryptMsg& token, ATL::CStringA& buffer) {
    const char* fn = "CadesMsgGetCertificateValuesImplEx";
    token.Attach(CryptMsgOpenToDecode(ATL2::kDefaultEncoding, 0, 0, 0, nullptr, nullptr));
    trv::work::Count(trv::work::Event::kTokenReads);
    // The whole token is fed as one final piece, so a truncated encoding fails here and not later
    // at the attributes.
    if (token.IsEmpty() || !CryptMsgUpdate(token, value.pbData, value.cbData, TRUE)) {
        ADES_TRACE_AS(fn, "Exception thrown: _hr\n");
        ATL::AtlThrow(trv::hresult_of_last_error());
    }
    try {
        return ::GetUnauthAttr(token, 0, buffer);
    } catch (const ATL::CAtlException&) {
        return nullptr;
    }
}

// Starts the walk at depth 0, the one level at which the tokens callback is used. The leading ::
// is needed because this function's own name hides the file-local one.
void CollectCertificateValues(const CRYPT_ATTRIBUTES* attrs, const CertificateSink& out,
                              const TokenAttributes& tokens,
                              const DecodedCertificateValues& decoded) {
    ::CollectCertificateValues(attrs, out, tokens, decoded, 0);
}

}  // namespace CadesMsgVerifySignatureImplNamespace

// Both callbacks are passed empty, so tokens are opened and values decoded inside the walk.
// Finding no certificates is not an error here: the caller gets an array with cValue 0, unlike the
// two readers below, which throw CRYPT_E_NOT_FOUND when their attribute is missing.
void CadesMsgGetCertificateValuesImplEx(const CRYPT_ATTRIBUTES* pAttrs,
                                        PCRYPT_SEQUENCE_OF_ANY* ppCertificates) {
    const char* fn = "CadesMsgGetCertificateValuesImplEx";
    if (pAttrs == nullptr) {
        ADES_TRACE_AS(fn, "Assert FAILED: pAttrs\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (ppCertificates == nullptr) {
        ADES_TRACE_AS(fn, "Assert FAILED: ppCertificates\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    CCadesBlobArrayPtr out;
    CollectCertificateValues(
        pAttrs, [&](const Trovane::CBlob& cert) { out.Append(cert); },
        CadesMsgVerifySignatureImplNamespace::TokenAttributes(),
        CadesMsgVerifySignatureImplNamespace::DecodedCertificateValues(), 0);
    *ppCertificates = out.Release();
}

// Splits the one revocation-values attribute into two arrays. Unlike the certificate reader it
// does not look inside time-stamp tokens. Both arrays are complete before either output is
// written, so the caller receives both or neither.
void CadesMsgGetRevocationValuesImplEx(const CRYPT_ATTRIBUTES* pAttrs,
                                       PCRYPT_SEQUENCE_OF_ANY* ppCRLs,
                                       PCRYPT_SEQUENCE_OF_ANY* ppBasicOCSPResponses) {
    const char* fn = "CadesMsgGetRevocationValuesImplEx";
    if (pAttrs == nullptr) {
        ADES_TRACE_AS(fn, "Assert FAILED: pAttrs\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (ppCRLs == nullptr) {
        ADES_TRACE_AS(fn, "Assert FAILED: ppCRLs\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (ppBasicOCSPResponses == nullptr) {
        ADES_TRACE_AS(fn, "Assert FAILED: ppBasicOCSPResponses\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    const CRYPT_ATTRIBUTE* attr = nullptr;
    // The loop stops at the first match; the attr == nullptr test in its condition ends it.
    for (DWORD i = 0; i < pAttrs->cAttr && attr == nullptr; ++i) {
        if (SameOid(pAttrs->rgAttr[i].pszObjId, kOidRevValues)) {
            attr = &pAttrs->rgAttr[i];
        }
    }
    if (attr == nullptr) {
        ADES_TRACE_AS(fn, "Assert FAILED: pAttr\n");
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
    if (attr->cValue != 1) {
        ADES_TRACE_AS(fn, "Invalid number of attribute values\n");
        ATL::AtlThrow(CRYPT_E_BAD_MSG);
    }
    Trovane::PKI::CAdES::CRevocationValues values;
    values.decode(Trovane::CBlob(attr->rgValue[0].pbData, attr->rgValue[0].cbData));
    CCadesBlobArrayPtr crls, ocsp;
    // A null list means that kind of evidence is not there, and its output is then an empty array,
    // not a null pointer.
    if (const Trovane::CBlobList* list = values.get_crlVals()) {
        for (const Trovane::CBlob& b : *list) {
            crls.Append(b);
        }
    }
    if (const Trovane::CBlobList* list = values.get_ocspVals()) {
        for (const Trovane::CBlob& b : *list) {
            ocsp.Append(b);
        }
    }
    *ppCRLs = crls.Release();
    *ppBasicOCSPResponses = ocsp.Release();
}

// Copies whole token values without opening them in the general branch. pvReserved must be null,
// and a missing time-stamp is an error, so a successful call yields at least one value.
void CadesMsgGetTimestampsImplEx(const CRYPT_ATTRIBUTES* pAttrs, const char* szStampAttributeOid,
                                 DWORD dwFlags, void* pvReserved,
                                 PCRYPT_SEQUENCE_OF_ANY* ppTimestamps) {
    const char* fn = "CadesMsgGetTimestampsImplEx";
    auto require = [&](bool ok, const char* text) {
        if (!ok) {
            ADES_TRACE_AS(fn, "Assert FAILED: %s\n", text);
            ATL::AtlThrow(E_INVALIDARG);
        }
    };
    require(pAttrs != nullptr, "pAttrs");
    require(szStampAttributeOid != nullptr, "szStampAttributeOid");
    require(pvReserved == nullptr, "!pvReserved");
    require(ppTimestamps != nullptr, "ppTimestamps");
    CCadesBlobArrayPtr out;
    size_t count = 0;
    // The ordered form needs exactly dwFlags 1 together with the archive OID. Another flag value,
    // such as 0 or 3, or another OID takes the branch below, which keeps the order of the
    // attributes.
    if (dwFlags == 1 && std::strcmp(szStampAttributeOid, kOidArchiveTimeStampV3) == 0) {
        for (const Trovane::CBlob& token :
             CadesMsgVerifySignatureImplNamespace::ArchiveTokensInTimeOrder(pAttrs)) {
            out.Append(token);
            ++count;
        }
    } else {
        for (DWORD i = 0; i < pAttrs->cAttr; ++i) {
            const CRYPT_ATTRIBUTE& attr = pAttrs->rgAttr[i];
            if (SameOid(attr.pszObjId, szStampAttributeOid)) {
                // An attribute may hold several tokens, and several attributes may share the OID.
                // One attribute with 1 value and another with 2 give three elements and a count of
                // 3.
                for (DWORD v = 0; v < attr.cValue; ++v) {
                    out.Append(attr.rgValue[v].pbData, attr.rgValue[v].cbData);
                }
                count += attr.cValue;
            }
        }
    }
    // This also catches attributes that match the OID but have no values, since count follows the
    // values and not the attributes.
    if (count == 0) {
        ADES_TRACE_AS(fn, "Assert FAILED: count\n");
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
    *ppTimestamps = out.Release();
}

namespace {

// The unsigned attributes of each input form; buffer keeps them alive.
const CRYPT_ATTRIBUTES* FromMessage(HCRYPTMSG msg, DWORD index, ATL::CStringA& buffer) {
    if (msg == nullptr) {
        ADES_TRACE_AS("GetUnauthAttr", "Assert FAILED: hCryptMsg\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    Trovane::PKI::CTraceContextScope scope(ades_db_ctx);
    return ::GetUnauthAttr(msg, index, buffer);
}

// Returns a pointer into the caller's own structure, so no buffer is needed and nothing is to be
// freed. The reader name serves just to build the name used in the trace.
const CRYPT_ATTRIBUTES* FromDecoded(PCMSG_SIGNER_INFO si, const char* reader) {
    if (si == nullptr) {
        std::string fn = std::string(reader) + "ExImpl";
        ADES_TRACE_AS(fn.c_str(), "Assert FAILED: pSignerInfo\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    return &si->UnauthAttrs;
}

// Decodes the signer into buffer and returns a pointer inside it. The caller must keep buffer
// alive and unmodified while it uses the attributes.
const CRYPT_ATTRIBUTES* FromEncoded(const BYTE* pb, DWORD cb, ATL::CStringA& buffer,
                                    const char* reader) {
    std::string fn = std::string(reader) + "EncodedImpl";
    // A null pointer with length 0 passes this test and is left to the decoder to judge.
    if (pb == nullptr && cb != 0) {
        ADES_TRACE_AS(fn.c_str(), "Assert FAILED: pbSignerInfo\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    HRESULT hr = ATL2::CryptDecodeObject(CMS_SIGNER_INFO, pb, cb, buffer);
    if (FAILED(hr)) {
        ADES_TRACE_AS(fn.c_str(), "Exception thrown: _hr\n");
        ATL::AtlThrow(hr);
    }
    return &reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(buffer.GetString())->UnauthAttrs;
}

// Common frame of the exported readers. The body reports failure by throwing, so reaching the
// return inside the lambda means success.
template <class Body>
BOOL Reader(const char* name, Body&& body) {
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, name, FALSE, [&] {
        body();
        return TRUE;
    });
    return res;
}

// These macros use the parameter names of the function they stand in, so those names are fixed.
// The extra text is joined to the format by literal concatenation: it must be a string literal and
// agree with the arguments after it.
#define MSG_ENTRY(extra, ...)                                                                     \
    TRV_TRACE_TO(ades_db_ctx, "(hCryptMsg=%p, dwSignatureIndex=%d" extra ")\n", (void*)hCryptMsg, \
                 (int)dwSignatureIndex, __VA_ARGS__)
#define EX_ENTRY(extra, ...) \
    TRV_TRACE_TO(ades_db_ctx, "(pSignerInfo=%p" extra ")\n", (void*)pSignerInfo, __VA_ARGS__)
#define ENC_ENTRY(extra, ...)                                                                \
    TRV_TRACE_TO(                                                                            \
        ades_db_ctx, "(dwEncodingType=0x%08x, pbSignerInfo=%p, cbSignerInfo=%d" extra ")\n", \
        (unsigned)dwEncodingType, (const void*)pbSignerInfo, (int)cbSignerInfo, __VA_ARGS__)

}  // namespace

// ---- certificate values -----------------------------------------------------------------------

extern "C" BOOL WINAPI CadesMsgGetCertificateValues(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                                    PCRYPT_SEQUENCE_OF_ANY* ppCertificates) {
    MSG_ENTRY(", ppCertificates=%p", (void*)ppCertificates);
    // __func__ is taken here, outside the lambda, where it still names the exported function;
    // inside it would name the lambda's call operator.
    return Reader(__func__, [&] {
        // Declared outside the call below so that the attributes stay valid until the reader has
        // copied what it needs.
        ATL::CStringA buffer;
        CadesMsgGetCertificateValuesImplEx(FromMessage(hCryptMsg, dwSignatureIndex, buffer),
                                           ppCertificates);
    });
}

extern "C" BOOL WINAPI CadesMsgGetCertificateValuesEx(PCMSG_SIGNER_INFO pSignerInfo,
                                                      PCRYPT_SEQUENCE_OF_ANY* ppCertificates) {
    EX_ENTRY(", ppCertificates=%p", (void*)ppCertificates);
    return Reader(__func__, [&] {
        CadesMsgGetCertificateValuesImplEx(FromDecoded(pSignerInfo, "CadesMsgGetCertificateValues"),
                                           ppCertificates);
    });
}

extern "C" BOOL WINAPI CadesMsgGetCertificateValuesEncoded(DWORD dwEncodingType,
                                                           const BYTE* pbSignerInfo,
                                                           DWORD cbSignerInfo,
                                                           PCRYPT_SEQUENCE_OF_ANY* ppCertificates) {
    ENC_ENTRY(", ppCertificates=%p", (void*)ppCertificates);
    return Reader(__func__, [&] {
        ATL::CStringA buffer;
        CadesMsgGetCertificateValuesImplEx(
            FromEncoded(pbSignerInfo, cbSignerInfo, buffer, "CadesMsgGetCertificateValues"),
            ppCertificates);
    });
}

// ---- revocation values ------------------------------------------------------------------------

extern "C" BOOL WINAPI CadesMsgGetRevocationValues(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                                   PCRYPT_SEQUENCE_OF_ANY* ppCRLs,
                                                   PCRYPT_SEQUENCE_OF_ANY* ppBasicOCSPResponses) {
    MSG_ENTRY(", ppCRLs=%p, ppBasicOCSPResponses=%p", (void*)ppCRLs, (void*)ppBasicOCSPResponses);
    return Reader(__func__, [&] {
        ATL::CStringA buffer;
        CadesMsgGetRevocationValuesImplEx(FromMessage(hCryptMsg, dwSignatureIndex, buffer), ppCRLs,
                                          ppBasicOCSPResponses);
    });
}

extern "C" BOOL WINAPI CadesMsgGetRevocationValuesEx(PCMSG_SIGNER_INFO pSignerInfo,
                                                     PCRYPT_SEQUENCE_OF_ANY* ppCRLs,
                                                     PCRYPT_SEQUENCE_OF_ANY* ppBasicOCSPResponses) {
    EX_ENTRY(", ppCRLs=%p, ppBasicOCSPResponses=%p", (void*)ppCRLs, (void*)ppBasicOCSPResponses);
    return Reader(__func__, [&] {
        CadesMsgGetRevocationValuesImplEx(FromDecoded(pSignerInfo, "CadesMsgGetRevocationValues"),
                                          ppCRLs, ppBasicOCSPResponses);
    });
}

extern "C" BOOL WINAPI CadesMsgGetRevocationValuesEncoded(
    DWORD dwEncodingType, const BYTE* pbSignerInfo, DWORD cbSignerInfo,
    PCRYPT_SEQUENCE_OF_ANY* ppCRLs, PCRYPT_SEQUENCE_OF_ANY* ppBasicOCSPResponses) {
    ENC_ENTRY(", ppCRLs=%p, ppBasicOCSPResponses=%p", (void*)ppCRLs, (void*)ppBasicOCSPResponses);
    return Reader(__func__, [&] {
        ATL::CStringA buffer;
        CadesMsgGetRevocationValuesImplEx(
            FromEncoded(pbSignerInfo, cbSignerInfo, buffer, "CadesMsgGetRevocationValues"), ppCRLs,
            ppBasicOCSPResponses);
    });
}

// ---- time-stamps ------------------------------------------------------------------------------

#define STAMP_READERS(Name, Oid)                                                                  \
    extern "C" BOOL WINAPI Name(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,                      \
                                PCRYPT_SEQUENCE_OF_ANY* ppTimestamps) {                           \
        MSG_ENTRY(", ppTimestamps=%p", (void*)ppTimestamps);                                      \
        return Reader(__func__, [&] {                                                             \
            ATL::CStringA buffer;                                                                 \
            CadesMsgGetTimestampsImplEx(FromMessage(hCryptMsg, dwSignatureIndex, buffer), Oid, 0, \
                                        nullptr, ppTimestamps);                                   \
        });                                                                                       \
    }                                                                                             \
    extern "C" BOOL WINAPI Name##Ex(PCMSG_SIGNER_INFO pSignerInfo,                                \
                                    PCRYPT_SEQUENCE_OF_ANY* ppTimestamps) {                       \
        EX_ENTRY(", ppTimestamps=%p", (void*)ppTimestamps);                                       \
        return Reader(__func__, [&] {                                                             \
            CadesMsgGetTimestampsImplEx(FromDecoded(pSignerInfo, #Name), Oid, 0, nullptr,         \
                                        ppTimestamps);                                            \
        });                                                                                       \
    }                                                                                             \
    extern "C" BOOL WINAPI Name##Encoded(DWORD dwEncodingType, const BYTE* pbSignerInfo,          \
                                         DWORD cbSignerInfo,                                      \
                                         PCRYPT_SEQUENCE_OF_ANY* ppTimestamps) {                  \
        ENC_ENTRY(", ppTimestamps=%p", (void*)ppTimestamps);                                      \
        return Reader(__func__, [&] {                                                             \
            ATL::CStringA buffer;                                                                 \
            CadesMsgGetTimestampsImplEx(FromEncoded(pbSignerInfo, cbSignerInfo, buffer, #Name),   \
                                        Oid, 0, nullptr, ppTimestamps);                           \
        });                                                                                       \
    }

// Defines three exported functions per line: the name itself, with Ex and with Encoded. They pass
// flags 0, so tokens come in attribute order. The archive readers below are written out because
// they also take dwFlags and pvReserved.
STAMP_READERS(CadesMsgGetSignatureTimestamps, kOidSignatureTimeStamp)
STAMP_READERS(CadesMsgGetCadesCTimestamps, kOidCadesCTimeStamp)

extern "C" BOOL WINAPI CadesMsgGetArchiveTimestamps(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                                    DWORD dwFlags, void* pvReserved,
                                                    PCRYPT_SEQUENCE_OF_ANY* ppTimestamps) {
    MSG_ENTRY(", dwFlags=%d, pvReserved=%p, ppTimestamps=%p", (int)dwFlags, pvReserved,
              (void*)ppTimestamps);
    return Reader(__func__, [&] {
        ATL::CStringA buffer;
        // dwFlags and pvReserved go through unchecked; CadesMsgGetTimestampsImplEx decides on
        // them, after the attributes have been read.
        CadesMsgGetTimestampsImplEx(FromMessage(hCryptMsg, dwSignatureIndex, buffer),
                                    kOidArchiveTimeStampV3, dwFlags, pvReserved, ppTimestamps);
    });
}

extern "C" BOOL WINAPI CadesMsgGetArchiveTimestampsEx(PCMSG_SIGNER_INFO pSignerInfo, DWORD dwFlags,
                                                      void* pvReserved,
                                                      PCRYPT_SEQUENCE_OF_ANY* ppTimestamps) {
    EX_ENTRY(", dwFlags=%d, pvReserved=%p, ppTimestamps=%p", (int)dwFlags, pvReserved,
             (void*)ppTimestamps);
    return Reader(__func__, [&] {
        CadesMsgGetTimestampsImplEx(FromDecoded(pSignerInfo, "CadesMsgGetArchiveTimestamps"),
                                    kOidArchiveTimeStampV3, dwFlags, pvReserved, ppTimestamps);
    });
}

extern "C" BOOL WINAPI CadesMsgGetArchiveTimestampsEncoded(DWORD dwEncodingType,
                                                           const BYTE* pbSignerInfo,
                                                           DWORD cbSignerInfo, DWORD dwFlags,
                                                           void* pvReserved,
                                                           PCRYPT_SEQUENCE_OF_ANY* ppTimestamps) {
    ENC_ENTRY(", dwFlags=%d, pvReserved=%p, ppTimestamps=%p", (int)dwFlags, pvReserved,
              (void*)ppTimestamps);
    return Reader(__func__, [&] {
        ATL::CStringA buffer;
        CadesMsgGetTimestampsImplEx(
            FromEncoded(pbSignerInfo, cbSignerInfo, buffer, "CadesMsgGetArchiveTimestamps"),
            kOidArchiveTimeStampV3, dwFlags, pvReserved, ppTimestamps);
    });
}

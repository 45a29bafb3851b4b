/*
 * Requests time-stamps, checks the authority behind them and stores the tokens as unsigned
 * attributes of a signer, if wanted with the evidence for that authority inside. For a new stamp,
 * ObtainCheckedStamp sends the request and validates the answer, the token is reopened as a
 * message of its own, and MakeCAdES_Timestamp_CollectEvidence edits it and adds it to the
 * signature. EnhanceTimeStamps takes tokens already present, strips their old evidence, validates
 * them at the present time and goes through the same last step. The evidence collector links the
 * two halves: validation has to fill it before its contents are embedded. The signed message is
 * changed in place through its handle, and failures leave as ATL exceptions.
 */
#include "cades/stamp/timestamp.h"

#include <vector>

#include "asn1/asn1_convert.h"
#include "asn1/attribute.h"
#include "asn1/signing_cert_id.h"
#include "common/oids.h"
#include "validation/checks/stamp_authority.h"
#include "validation/evidence/initial.h"

namespace CadesMsgEnhanceSignatureImplNamespace {

namespace {

Trovane::CBlob ToBlob(const ATL::CStringA& s) {
    return Trovane::CBlob(reinterpret_cast<const unsigned char*>(s.GetString()),
                          (size_t)s.GetLength());
}

// The index is a position in the current list, and a deletion moves the later attributes down by
// one. Whoever deletes several from positions read earlier has to go from the highest to the
// lowest.
void DeleteUnsignedAttribute(HCRYPTMSG msg, DWORD signer, DWORD index) {
    CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA para{};
    para.cbSize = sizeof para;
    para.dwSignerIndex = signer;
    para.dwUnauthAttrIndex = index;
    if (!CryptMsgControl(msg, 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &para)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
}

DWORD CountParam(HCRYPTMSG msg, DWORD param) {
    DWORD count = 0;
    DWORD size = sizeof count;
    if (!CryptMsgGetParam(msg, param, 0, &count, &size)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    return count;
}

}  // namespace

// The result is empty when the stamp gives no authority certificate. ObtainCheckedStamp and
// EnhanceTimeStamp test for that and raise CRYPT_E_SIGNER_NOT_FOUND before they build a chain.
ATL2::CCertContext TsaCertificate(const CStamp& stamp) {
    ATL2::CCertContext tsa;
    tsa.AttachCopy(stamp.get_TSACertificate(nullptr, 0));
    return tsa;
}

// An accuracy of zero or below counts as no tolerance: 5 stays 5, -1 becomes 0, so it can never
// narrow the time check.
long Tolerance(const CStamp& stamp) {
    long accuracy = stamp.get_Accuracy();
    return accuracy > 0 ? accuracy : 0;
}

Trovane::CBlob ExportStamp(const CStamp& stamp) {
    unsigned long size = 0;
    // The first call asks for the size, the second fills the buffer and reports the size used. The
    // blob is then cut to that, so no spare bytes trail the token.
    stamp.Export(nullptr, &size);
    Trovane::CBlob token(size);
    stamp.Export(token.pbData(), &size);
    token.resize(size);
    return token;
}

ATL2::CCryptMsg OpenToDecode(const Trovane::CBlob& encoded) {
    // Message type 0 lets the platform take the type from the encoded header. The whole encoding
    // goes in as a single, final update, so the message can be queried and edited on return.
    ATL2::CCryptMsg msg(CryptMsgOpenToDecode(ATL2::kDefaultEncoding, 0, 0, 0, nullptr, nullptr));
    if (msg.IsEmpty() || !CryptMsgUpdate(msg, encoded.pbData(), (DWORD)encoded.cbData(), TRUE)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    return msg;
}

// The returned array lies inside buffer, so the caller has to keep buffer alive and unchanged
// while using it. Null stands solely for a signer without unsigned attributes; other failures
// throw.
const CRYPT_ATTRIBUTES* UnsignedAttributesOrNull(void* hMsg, unsigned int index,
                                                 ATL::CStringA& buffer) {
    ATL2::CCryptMsg msg;
    msg.AttachCopy(hMsg);
    HRESULT hr = msg.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, index, buffer);
    if (hr == CRYPT_E_ATTRIBUTES_MISSING) {
        return nullptr;
    }
    TRV_CHECK_HR(ades_db_ctx, hr);
    return reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.GetString());
}

MessageChainStores ReadMessageChainStores(void* hMsg, unsigned int dwSignatureIndex) {
    MessageChainStores stores;
    // This store is opened on the message itself and read-only, so it gives the certificates the
    // message carries without altering them.
    TRV_CHECK_HR(ades_db_ctx, stores.certificates.Open(CERT_STORE_PROV_MSG, ATL2::kDefaultEncoding,
                                                       0, CERT_STORE_READONLY_FLAG, hMsg));
    TRV_CHECK_HR(ades_db_ctx, stores.values.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
    // The signer's certificate-values and those inside its signature time-stamps; none when
    // they cannot be read. A value the platform cannot parse is skipped.
    PCRYPT_SEQUENCE_OF_ANY array = nullptr;
    if (CadesMsgGetCertificateValues(hMsg, dwSignatureIndex, &array)) {
        for (DWORD i = 0; array != nullptr && i < array->cValue; ++i) {
            // The result is ignored on purpose, so one unreadable value does not stop the rest. A
            // certificate that occurs twice, say in the signer's values and in a time-stamp, is
            // kept once.
            CertAddEncodedCertificateToStore(stores.values, ATL2::kDefaultEncoding,
                                             array->rgValue[i].pbData, array->rgValue[i].cbData,
                                             CERT_STORE_ADD_USE_EXISTING, nullptr);
        }
        // The array belongs to this function once the call above has succeeded, hence the release
        // inside that branch.
        if (!CadesFreeBlobArray(array)) {
            TRV_TRACE_TO(ades_db_ctx, "CadesFreeBlobArray() failed.\n");
            ATL::AtlThrow(E_UNEXPECTED);
        }
    }
    return stores;
}

// Joins the sources into one collection, in which the chain building can look for issuers. The
// caller's store and the stamp's own certificates are optional and skipped when null; a null
// message leaves out the two message stores. The zero update flags keep additions made through the
// collection out of the member stores.
ATL2::CCertStore BuildStampChainStore(const MessageChainStores* message, void* hAdditionalStore,
                                      void* hStampCertStore) {
    ATL2::CCertStore collection;
    TRV_CHECK_HR(ades_db_ctx, collection.Open(CERT_STORE_PROV_COLLECTION, 0,
                                              ATL2::EmptyProv.GetHandle(), 0, nullptr));
    for (void* h : {hAdditionalStore, hStampCertStore}) {
        if (h != nullptr) {
            ATL2::CCertStore member;
            TRV_CHECK_HR(ades_db_ctx, member.AttachWeak(h));
            TRV_CHECK_HR(ades_db_ctx, collection.AddStoreToCollection(member, 0, 0));
        }
    }
    if (message != nullptr) {
        TRV_CHECK_HR(ades_db_ctx, collection.AddStoreToCollection(message->certificates, 0, 0));
        TRV_CHECK_HR(ades_db_ctx, collection.AddStoreToCollection(message->values, 0, 0));
    }
    return collection;
}

// Reads the message's certificates anew at each call. A caller that already holds them as
// MessageChainStores can use the other overload and read them once. Without a message the
// signature index is not looked at.
ATL2::CCertStore BuildStampChainStore(void* hMsg, void* hAdditionalStore, void* hStampCertStore,
                                      unsigned int dwSignatureIndex) {
    if (hMsg == nullptr) {
        return BuildStampChainStore(nullptr, hAdditionalStore, hStampCertStore);
    }
    MessageChainStores message = ReadMessageChainStores(hMsg, dwSignatureIndex);
    return BuildStampChainStore(&message, hAdditionalStore, hStampCertStore);
}

CStamp ObtainCheckedStamp(void* hMsg, unsigned int dwSignatureIndex, const char* szHashAlgorithm,
                          const std::vector<Trovane::CBlob>& parts,
                          const _CADES_SERVICE_CONNECTION_PARA* pServicePara,
                          const _CADES_PROXY_PARA* pTspProxyPara, void* hAdditionalStore,
                          _CADES_PROXY_PARA* pOcspProxyPara, CEvidenceCollector* evidence,
                          bool collectEvidence, int certReq, bool requestFlag, unsigned int dwFlags,
                          const char* traceAs) {
    // Checked by hand rather than with TRV_ASSERT so that the trace carries the name passed in
    // traceAs, that is, the calling function's.
    if (hMsg == nullptr) {
        TRV_TRACE_AS(ades_db_ctx, traceAs, "Assert FAILED: hMsg\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (szHashAlgorithm == nullptr) {
        TRV_TRACE_AS(ades_db_ctx, traceAs, "Assert FAILED: szHashAlgorithm\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    CRequest request;
    ConfigureRequestServicePara(request, pServicePara);
    ConfigureRequestProxyPara(request, pTspProxyPara);
    // Exactly 1 asks for the authority's certificate in the answer; any other value, 2 for
    // instance, counts as no.
    request.put_CertReq(certReq == 1);
    request.put_DataHashAlg(szHashAlgorithm);
    // The parts go into the request in the order given, and the stamp is bound to that order.
    // Swapping two parts would ask for a stamp over different data.
    for (const Trovane::CBlob& part : parts) {
        request.AddData(part.pbData(), (unsigned long)part.cbData());
    }
    if (requestFlag) {
        request.put_Flags(1);
    }
    // The address is read just when FIELD_PRESENT reports the field in the caller's structure; in
    // all other cases null is passed on.
    const wchar_t* addresses = pServicePara != nullptr && FIELD_PRESENT(pServicePara, wszUri)
                                   ? pServicePara->wszUri
                                   : nullptr;
    CStamp stamp;
    SendTspRequestAllUrls(request, addresses, stamp);

    ATL2::CCertContext tsa = TsaCertificate(stamp);
    if (tsa.IsEmpty()) {
        ATL::AtlThrow(CRYPT_E_SIGNER_NOT_FOUND);
    }
    // The certificates from the answer join those of the message, so an issuer missing in one
    // place can be found in another. This has to wait until the stamp has arrived.
    ATL2::CCertStore chainStore =
        BuildStampChainStore(hMsg, hAdditionalStore, stamp.get_Certificates(), dwSignatureIndex);
    // With a collector, its store and responses are handed to the validation source as well;
    // without one, the source gets null for both.
    CInitialValidation source(
        hMsg, chainStore, pOcspProxyPara, evidence != nullptr ? &evidence->store() : nullptr,
        evidence != nullptr ? &evidence->responses() : nullptr, nullptr, dwFlags);
    // With a collector the chain is judged at the stamp's time, its accuracy allowed; without
    // one, at the present time. Its evidence must be issued after that time either way.
    const bool atStampTime = evidence != nullptr;
    Trovane::CDateTime t = atStampTime ? stamp.get_Time() : Trovane::CDateTime::Now();
    StampChainValidation how;
    // The check gets a pointer to t, not a value, so t has to live and stay unchanged until
    // CheckStampAuthority has returned.
    how.freshAt = &t;
    how.accuracy = atStampTime ? Tolerance(stamp) : 0;
    // Both conditions are needed: a caller with a collector can still turn the evidence off, and
    // without a collector there is nowhere to keep it.
    how.authorityRevocation = atStampTime && collectEvidence;
    how.requestFlag = requestFlag;
    // Declared outside the conditional expression because sink is a reference and may refer to it
    // throughout the check.
    CEvidenceSinkNull nothingKept;
    IEvidenceSink& sink = atStampTime ? static_cast<IEvidenceSink&>(evidence->sink())
                                      : static_cast<IEvidenceSink&>(nothingKept);
    StampAuthorityVerdict verdict =
        CheckStampAuthority(how, source, sink, tsa, stamp, t, StampTokenRule::verifyCode);
    // The chain result comes first, so a stamp that fails both ways is reported with the chain's
    // code. Comparing with S_OK instead of testing for failure makes a positive status stop the
    // stamp too.
    if (verdict.chain != S_OK) {
        TRV_TRACE_AS(ades_db_ctx, traceAs, "Exception thrown: _hr\n");
        ATL::AtlThrow(verdict.chain);
    }
    if (verdict.token != S_OK) {
        TRV_TRACE_AS(ades_db_ctx, traceAs, "Stamp is invalid\n");
        ATL::AtlThrow(verdict.token);
    }
    return stamp;
}

// The request and the check for data in one piece. The result is not attached to the message; that
// is left to the caller. Since a collector is always passed, the authority's chain is judged at
// the stamp's time, not at the present.
CStamp MakeCAdES_T_NoEvidence(void* hMsg, unsigned int dwSignatureIndex,
                              const char* szHashAlgorithm, Trovane::CBlob data,
                              const _CADES_SERVICE_CONNECTION_PARA* pServicePara,
                              const _CADES_PROXY_PARA* pTspProxyPara, void* hAdditionalStore,
                              _CADES_PROXY_PARA* pOcspProxyPara, CEvidenceCollector& evidence,
                              bool collectEvidence, int certReq, bool requestFlag,
                              unsigned int dwFlags) {
    return ObtainCheckedStamp(hMsg, dwSignatureIndex, szHashAlgorithm, {data}, pServicePara,
                              pTspProxyPara, hAdditionalStore, pOcspProxyPara, &evidence,
                              collectEvidence, certReq, requestFlag, dwFlags, __func__);
}

void RemoveEndCertificateFromRefs(const Trovane::ASN1::COtherCertID& signerId,
                                  Trovane::PKI::CAdES::CCompleteCertificateRefs& certRefs,
                                  Trovane::PKI::CAdES::CCompleteRevocationRefs& revRefs) {
    // k counts along with the iterator, because the position found among the certificate
    // references is used again in the revocation list, whose entries are taken to stand in the
    // same order.
    size_t k = 0;
    auto it = certRefs.begin();
    for (; it != certRefs.end(); ++it, ++k) {
        if (it->compare_noHashParam(signerId)) {
            break;
        }
    }
    // A collection that lacks the end certificate does not belong to this signer, so this is an
    // error rather than nothing to remove.
    if (it == certRefs.end()) {
        TRV_TRACE_TO(ades_db_ctx, "Signer id is not found in collected evidence\n");
        ATL::AtlThrow(E_UNEXPECTED);
    }
    certRefs.erase(it);
    // The certificate's reference goes, but its revocation entry stays and moves to the front.
    // With certificates c0, c1, c2, c3 and the end certificate at k = 2, the lists become c0, c1,
    // c3 and r2, r0, r1, r3. At k = 0 the entry is already in front, and a k beyond the list has
    // no entry to move.
    if (k > 0 && k < revRefs.size()) {
        auto rev = std::next(revRefs.begin(), (long)k);
        revRefs.splice(revRefs.begin(), revRefs, rev);
    }
}

void AddEvidenceAttributes(void* msg, unsigned int index, const CValidationData& data,
                           const Trovane::ASN1::COtherCertID& endId) {
    // Copies, because the next step takes entries out and reorders them; the collector's own data
    // stays as it was.
    Trovane::PKI::CAdES::CCompleteCertificateRefs certRefs = data.certRefs();
    Trovane::PKI::CAdES::CCompleteRevocationRefs revRefs = data.revRefs();
    RemoveEndCertificateFromRefs(endId, certRefs, revRefs);
    Trovane::ASN1::CCertificateValues values;
    // Unlike the references, the values keep the end certificate.
    values.insert(values.end(), data.certificates().begin(), data.certificates().end());
    Trovane::PKI::CAdES::CRevocationValues revValues;
    // A kind of evidence that was not collected is left unset instead of being set to an empty
    // list. The setter gets a pointer into data, which has to stay alive until encode below.
    if (!data.crls().empty()) {
        revValues.put_crlVals(&data.crls());
    }
    if (!data.ocspResponses().empty()) {
        revValues.put_ocspVals(&data.ocspResponses());
    }
    AddSingleValueUnsignedAttribute(msg, index, kOidCompleteCertRefs, certRefs.encode());
    AddSingleValueUnsignedAttribute(msg, index, kOidCompleteRevRefs, revRefs.encode());
    AddSingleValueUnsignedAttribute(msg, index, kOidCertValues, values.encode());
    AddSingleValueUnsignedAttribute(msg, index, kOidRevValues, revValues.encode());
}

// Edits the opened token and stores its new encoding in the signature. Unsigned attributes and the
// certificate and CRL sets lie outside what a CMS signature covers, so changing them leaves the
// token's own signature intact. With embedEvidence false and no hash index, the token is encoded
// again without any edits.
void MakeCAdES_Timestamp_CollectEvidence(void* hMsg, unsigned int dwSignatureIndex,
                                         const char* szHashAlgorithm, CEvidenceCollector& evidence,
                                         ATL2::CCryptMsg stampMsg, const char* szAttrOid,
                                         PCCERT_CONTEXT pTSACert, bool embedEvidence,
                                         const Trovane::CBlob* pAtsHashIndexV3AttrValue) {
    TRV_ASSERT(ades_db_ctx, hMsg != nullptr, "hMsg");
    TRV_ASSERT(ades_db_ctx, szHashAlgorithm != nullptr, "szHashAlgorithm");
    TRV_ASSERT(ades_db_ctx, !stampMsg.IsEmpty(), "stampMsg.GetHandle()");
    TRV_ASSERT(ades_db_ctx, pTSACert != nullptr, "pTSACert");
    if (embedEvidence) {
        // This id must be found among the collector's certificate references, otherwise the
        // embedding ends with E_UNEXPECTED. It is made with szHashAlgorithm, so the collector's
        // references have to be made with the same algorithm.
        Trovane::ASN1::COtherCertID tsaId = Trovane::ASN1::OtherCertIDFromCertificate(
            Trovane::CBlob(pTSACert->pbCertEncoded, pTSACert->cbCertEncoded),
            Trovane::ASN1::CAlgorithmIdentifierEx(szHashAlgorithm), true);
        AddEvidenceAttributes(stampMsg, 0, evidence.data(), tsaId);
        // Runs once the certificates are in the token as certificate-values. Going from the last
        // to the first keeps the remaining indexes right: with three certificates, 2, 1 and 0 are
        // deleted. The counter is unsigned, hence the test on n and the use of n - 1, which never
        // wraps.
        for (DWORD n = CountParam(stampMsg, CMSG_CERT_COUNT_PARAM); n > 0; --n) {
            DWORD index = n - 1;
            if (!CryptMsgControl(stampMsg, 0, CMSG_CTRL_DEL_CERT, &index)) {
                TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
            }
        }
        for (DWORD n = CountParam(stampMsg, CMSG_CRL_COUNT_PARAM); n > 0; --n) {
            DWORD index = n - 1;
            if (!CryptMsgControl(stampMsg, 0, CMSG_CTRL_DEL_CRL, &index)) {
                TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
            }
        }
    }
    // Added after the evidence step, so it comes behind the evidence attributes. Null means a
    // stamp without an index, as for the callers in this file.
    if (pAtsHashIndexV3AttrValue != nullptr) {
        TRV_TRACE_TO(ades_db_ctx,
                     "adding ats-hash-index-v3 attribute to the archive-timestamp-v3...\n");
        TRV_TRACE_TO(ades_db_ctx, "pAtsHashIndexV3AttrValue = %s\n",
                     pAtsHashIndexV3AttrValue->writeToHexString().c_str());
        AddSingleValueUnsignedAttribute(stampMsg, 0, kOidAtsHashIndexV3, *pAtsHashIndexV3AttrValue);
        TRV_TRACE_TO(ades_db_ctx,
                     "ats-hash-index-V3 attribute has been added to the archive-timestamp-v3.\n");
    }
    ATL::CStringA encoded;
    // The encoding has to be taken after the last edit, since attributes added later would not be
    // part of the stored token.
    TRV_CHECK_HR(ades_db_ctx, stampMsg.GetParam(CMSG_ENCODED_MESSAGE, 0, encoded));
    stampMsg.Free();
    AddSingleValueUnsignedAttribute(hMsg, dwSignatureIndex, szAttrOid, ToBlob(encoded));
}

CStamp MakeCAdES_Timestamp(void* hMsg, unsigned int dwSignatureIndex, const char* szHashAlgorithm,
                           Trovane::CBlob data, const char* szAttrOid,
                           const _CADES_SERVICE_CONNECTION_PARA* pServicePara,
                           const _CADES_PROXY_PARA* pTspProxyPara, void* hAdditionalStore,
                           _CADES_PROXY_PARA* pOcspProxyPara, CEvidenceCollector& evidence,
                           bool collectEvidence, int certReq, bool requestFlag,
                           unsigned int dwFlags) {
    TRV_ASSERT(ades_db_ctx, hMsg != nullptr, "hMsg");
    TRV_ASSERT(ades_db_ctx, szHashAlgorithm != nullptr, "szHashAlgorithm");
    // The check has to run first, as it fills the collector whose contents are embedded further
    // down. If the request or the check throws, the new attribute has not been added yet.
    CStamp stamp = MakeCAdES_T_NoEvidence(
        hMsg, dwSignatureIndex, szHashAlgorithm, data, pServicePara, pTspProxyPara,
        hAdditionalStore, pOcspProxyPara, evidence, collectEvidence, certReq, requestFlag, dwFlags);
    // The stamp is exported and opened again as a message because attributes and certificates are
    // edited through a message handle.
    ATL2::CCryptMsg stampMsg = OpenToDecode(ExportStamp(stamp));
    ATL2::CCertContext tsa = TsaCertificate(stamp);
    // The same flag that asked for the authority's revocation evidence decides about embedding, so
    // the token is not given evidence that was never collected.
    MakeCAdES_Timestamp_CollectEvidence(hMsg, dwSignatureIndex, szHashAlgorithm, evidence, stampMsg,
                                        szAttrOid, tsa, collectEvidence, nullptr);
    return stamp;
}

Trovane::CBlob ExtractUnsignedAttributesToHash(void* hMsg, unsigned int dwSignatureIndex,
                                               const char* szOid, bool bStripTagLen) {
    ATL2::CCryptMsg msg;
    msg.AttachCopy(hMsg);
    ATL::CStringA buffer;
    // A signer without unsigned attributes raises an error here, whereas UnsignedAttributesOrNull
    // returns null for it. The overload called below needs a real array.
    TRV_CHECK_HR(ades_db_ctx,
                 msg.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, dwSignatureIndex, buffer));
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.GetString());
    return ExtractUnsignedAttributesToHash(attrs, szOid, bStripTagLen);
}

Trovane::CBlob ExtractUnsignedAttributesToHash(const CRYPT_ATTRIBUTES* attrs, const char* szOid,
                                               bool bStripTagLen) {
    // Every attribute of the type is appended in message order, and no match gives an empty blob.
    // A caller that needs the attribute has to test for that.
    Trovane::CBlob result;
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        if (strcmp(attrs->rgAttr[i].pszObjId, szOid) != 0) {
            continue;
        }
        ATL::CStringA encoded;
        TRV_CHECK_HR(ades_db_ctx,
                     ATL2::CryptEncodeObject(PKCS_ATTRIBUTE, &attrs->rgAttr[i], encoded));
        Trovane::CBlob bytes = ToBlob(encoded);
        // Drops the outer SEQUENCE header and keeps type and values. An attribute encoded as 30 0C
        // 06 03 55 04 03 31 05 30 03 02 01 05 loses the first two bytes, and the 12 from 06 onward
        // go into the result. An indefinite length is refused because it announces no content
        // length to cut by.
        if (bStripTagLen) {
            ASN1TagInfo info;
            if (bytes.empty() || bytes.pbData()[0] != 0x30 ||
                rtReadTLV(bytes.pbData(), bytes.cbData(), &info) != 0 || info.indefinite) {
                TRV_TRACE_TO(ades_db_ctx, "Exception thrown: CRYPT_E_ASN1_INTERNAL\n");
                ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
            }
            bytes = Trovane::CBlob(bytes.pbData() + info.headerLength, info.contentLength);
        }
        result.append(bytes);
    }
    return result;
}

// Replaces the evidence inside one existing token and adds the token to the signature again. It
// does not remove the old attribute from hMsg; EnhanceTimeStamps does that before calling.
void EnhanceTimeStamp(const Trovane::CBlob& token, void* hMsg, unsigned int dwSignatureIndex,
                      const char* szAttrOid, const char* szHashAlgorithm, ATL2::CCertStore& store,
                      OcspResponses& responses, void* hAdditionalStore,
                      _CADES_PROXY_PARA* pProxyPara, bool requestFlag, unsigned int dwFlags) {
    TRV_TRACE_TO(ades_db_ctx, "Enhancing the timestamp %s...\n", szAttrOid);
    CStamp stamp;
    stamp.Import(token.pbData(), (unsigned long)token.cbData(), nullptr);
    TRV_TRACE_TO(ades_db_ctx, "Timestamp imported\n");
    // Nothing is edited or collected until the token's signature and its certificate have passed;
    // any result other than zero ends the work.
    HRESULT v = stamp.Verify(nullptr, nullptr);
    if (v != 0) {
        TRV_TRACE_TO(ades_db_ctx, "Stamp is invalid\n");
        ATL::AtlThrow(HRESULT_FROM_WIN32(v));  // a positive result is a Win32 error
    }
    v = stamp.VerifyCertificate(nullptr, nullptr, 0);
    if (v != 0) {
        TRV_TRACE_TO(ades_db_ctx, "Stamp certificate is invalid\n");
        ATL::AtlThrow(HRESULT_FROM_WIN32(v));  // a positive result is a Win32 error
    }
    TRV_TRACE_TO(ades_db_ctx, "Timestamp verified\n");
    // The message is opened from the original token bytes, so attributes other than the four
    // evidence ones are carried over.
    ATL2::CCryptMsg stampMsg = OpenToDecode(token);
    ATL::CStringA buffer;
    HRESULT hr = stampMsg.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, buffer);
    // A token without unsigned attributes is an ordinary case with nothing to strip; other
    // failures are passed on.
    if (hr != CRYPT_E_ATTRIBUTES_MISSING) {
        if (FAILED(hr)) {
            ATL::AtlThrow(hr);
        }
        const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.GetString());
        TRV_TRACE_TO(ades_db_ctx, "Number of UnauthAttributes: %d\n", (int)attrs->cAttr);
        // The old evidence goes because a new set is added below and would otherwise stand beside
        // it. The array is a snapshot, so its positions fit the message only when deleting
        // backwards: with evidence at 1 and 3, removing 1 first would move the other one to 2.
        for (DWORD i = attrs->cAttr; i > 0; --i) {
            const char* oid = attrs->rgAttr[i - 1].pszObjId;
            if (strcmp(oid, kOidCompleteCertRefs) == 0 || strcmp(oid, kOidCompleteRevRefs) == 0 ||
                strcmp(oid, kOidCertValues) == 0 || strcmp(oid, kOidRevValues) == 0) {
                DeleteUnsignedAttribute(stampMsg, 0, i - 1);
                TRV_TRACE_TO(ades_db_ctx, "UnauthAttribute removed: %s\n", oid);
            }
        }
    }
    TRV_TRACE_TO(ades_db_ctx, "Validating and collecting certificates and evidences...\n");
    ATL2::CCertContext tsa = TsaCertificate(stamp);
    if (tsa.IsEmpty()) {
        ATL::AtlThrow(CRYPT_E_SIGNER_NOT_FOUND);
    }
    // One reading of the clock serves as the time the chain is judged at and as the limit for
    // fresh evidence, so the two cannot differ.
    Trovane::CDateTime now = Trovane::CDateTime::Now();
    CEvidenceCollector evidence(szHashAlgorithm, store, responses);
    // Here the token itself plays the part of the message, with its only signer at index 0. The
    // store is built before the last step deletes the token's certificates.
    ATL2::CCertStore chainStore =
        BuildStampChainStore(stampMsg, hAdditionalStore, stamp.get_Certificates(), 0);
    CInitialValidation source(stampMsg, chainStore, pProxyPara, &store, &responses, nullptr,
                              dwFlags);
    StampChainValidation how;
    how.freshAt = &now;
    how.authorityRevocation = true;
    how.requestFlag = requestFlag;
    // This has to succeed before the last step: it fills the collector through its sink, and a
    // failure throws before the enhanced token is added to hMsg.
    TRV_CHECK_HR(ades_db_ctx, CheckStampAuthority(how, source, evidence.sink(), tsa, stamp, now,
                                                  StampTokenRule::verifyCode)
                                  .code());
    MakeCAdES_Timestamp_CollectEvidence(hMsg, dwSignatureIndex, szHashAlgorithm, evidence, stampMsg,
                                        szAttrOid, tsa, true, nullptr);
}

void EnhanceTimeStamps(void* hMsg, unsigned int dwSignatureIndex, const char* szAttrOid,
                       const char* szHashAlgorithm, ATL2::CCertStore& store,
                       OcspResponses& responses, void* hAdditionalStore,
                       _CADES_PROXY_PARA* pProxyPara, bool requestFlag, unsigned int dwFlags,
                       CStamp* pLatest) {
    TRV_TRACE_TO(ades_db_ctx, "Enhancing the timestamp %s in all attributes...\n", szAttrOid);
    ATL2::CCryptMsg msg;
    msg.AttachCopy(hMsg);
    ATL::CStringA buffer;
    // A signer without any unsigned attributes fails right here with the platform's code, not with
    // the not-found error further down.
    TRV_CHECK_HR(ades_db_ctx,
                 msg.GetParam(CMSG_SIGNER_UNAUTH_ATTR_PARAM, dwSignatureIndex, buffer));
    const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.GetString());
    TRV_TRACE_TO(ades_db_ctx, "Found signer %d unsigned attribute count: %d...\n",
                 (int)dwSignatureIndex, (int)attrs->cAttr);
    // Refused before anything changes: one attribute of the type is all that is re-enhanced.
    std::vector<DWORD> positions;
    for (DWORD i = 0; i < attrs->cAttr; ++i) {
        if (strcmp(attrs->rgAttr[i].pszObjId, szAttrOid) == 0) {
            positions.push_back(i);
        }
    }
    if (positions.size() > 1) {
        TRV_TRACE_TO(ades_db_ctx,
                     "The signature has more than one timestamp attribute of the type %s. Enhance "
                     "isn't supported!\n",
                     szAttrOid);
        ATL::AtlThrow(NTE_NOT_SUPPORTED);
    }
    bool found = false;
    CStamp latest;
    // An attribute of the type without values is treated like a missing one: it is not deleted,
    // and the call ends in the not-found error.
    if (!positions.empty() && attrs->rgAttr[positions[0]].cValue > 0) {
        const CRYPT_ATTRIBUTE& attr = attrs->rgAttr[positions[0]];
        TRV_TRACE_TO(ades_db_ctx, "Timestamp found\n");
        // Removed before the loop because EnhanceTimeStamp adds an attribute of the same type. The
        // position still holds, as nothing has been changed so far. The attribute's values stay
        // readable afterwards, since attr refers to the snapshot in buffer and not to the message.
        DeleteUnsignedAttribute(msg, dwSignatureIndex, positions[0]);
        TRV_TRACE_TO(ades_db_ctx, "UnauthAttribute removed after enhancing: %s\n", szAttrOid);
        for (DWORD v = 0; v < attr.cValue; ++v) {
            Trovane::CBlob token(attr.rgValue[v].pbData, attr.rgValue[v].cbData);
            EnhanceTimeStamp(token, hMsg, dwSignatureIndex, szAttrOid, szHashAlgorithm, store,
                             responses, hAdditionalStore, pProxyPara, requestFlag, dwFlags);
            CStamp imported;
            imported.Import(token.pbData(), (unsigned long)token.cbData(), nullptr);
            // The first token is always taken, later ones only when strictly newer, so equal times
            // keep the earlier value. Times of 10:00, 12:00 and 11:00 leave the 12:00 stamp.
            if (!found || latest.get_Time() < imported.get_Time()) {
                latest = imported;
            }
            found = true;
        }
    }
    // Reached both when the type does not occur and when its attribute has no values.
    if (!found) {
        TRV_TRACE_TO(ades_db_ctx,
                     "No valid timestamps found in signature for attribute for enhance\n");
        ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    }
    if (pLatest != nullptr) {
        // What the caller receives is imported from the original token bytes, so it has the right
        // time but not the evidence just added to the copy in the signature.
        Trovane::CBlob exported = ExportStamp(latest);
        pLatest->Import(exported.pbData(), (unsigned long)exported.cbData(), nullptr);
        TRV_TRACE_TO(ades_db_ctx, "Latest enhanced timestamp time: %s\n",
                     pLatest->get_Time().getGeneralizedTime().c_str());
    }
}

}  // namespace CadesMsgEnhanceSignatureImplNamespace

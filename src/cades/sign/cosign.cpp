// CadesMsgAddEnhancedSignature: a cosigner added to an open signed message and enhanced. The
// platform signs the cosigner (CMSG_CTRL_ADD_SIGNER) and the enhancement runs on a copy of the
// message; the caller's message takes the finished signer only when every step succeeded.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/content_info.h"
#include "asn1data/asn1data.h"
#include "cades/cades_frame.h"
#include "cades/cades_utils.h"
#include "cades/sign/open_to_encode.h"

namespace {

using namespace CadesMsgOpenToEncodeImplNamespace;
using Bytes = std::vector<BYTE>;

// Reads a message parameter in the platform's two-call way: a null buffer first to learn the size,
// then a buffer of that size to fill. A failure of either call is raised from the thread's last
// error, so no other API call may come between the failed call and the check.
Bytes Param(HCRYPTMSG msg, DWORD type, DWORD index) {
    DWORD size = 0;
    if (!CryptMsgGetParam(msg, type, index, nullptr, &size)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    Bytes out(size);
    if (!CryptMsgGetParam(msg, type, index, out.data(), &size)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    // The first call may report more bytes than the second writes. Cutting the vector to the final
    // size matters because encodings are compared whole in IndexOfSigner.
    out.resize(size);
    return out;
}

// Count parameters are a single DWORD, so the size is known beforehand and one call is enough; the
// index is 0 because a count belongs to the message, not to one of its elements.
DWORD Count(HCRYPTMSG msg, DWORD type) {
    DWORD value = 0, size = sizeof value;
    if (!CryptMsgGetParam(msg, type, 0, &value, &size)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    return value;
}

// Whether the encoded message carries its content (eContent present).
bool CarriesContent(const Bytes& encoded) {
    // A signed message is a ContentInfo around a SignedData, so it is unwrapped in two steps: the
    // outer layer first, then its content as SignedData. Bytes that fail the second decoding throw
    // instead of counting as a message without content.
    Trovane::ASN1::CContentInfo info;
    info.decode(Trovane::CBlob(encoded.data(), encoded.size()));
    ASN1BERDecodeBuffer buffer;
    ASN1CTXT* ctxt = buffer.getCtxtPtr();
    if (!rtContextIsInit(ctxt) && rtInitContext(ctxt) != 0) {
        ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
    }
    asn1data::ASN1T_SignedData signedData{};
    const Trovane::CBlob& content = info.get_content();
    if (asn1rt::decodeItemBytes(ctxt, asn1data::SignedData_it(), content.pbData(), content.cbData(),
                                &signedData) < 0) {
        ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
    }
    // eContent is optional in CMS, and a null pointer here means it was absent. The structure
    // starts zeroed, so the pointer is not left undefined when the decoder finds nothing to put
    // there.
    return signedData.encapContentInfo.eContent != nullptr;
}

// Opens an encoded message and feeds it in one final update. With detached set, the platform
// expects the content separately; it is not supplied here, so the result serves for reading and
// changing signers, not for digesting the content.
ATL2::CCryptMsg Decode(const Bytes& encoded, bool detached) {
    ATL2::CCryptMsg msg(CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                             detached ? CMSG_DETACHED_FLAG : 0, 0, 0, nullptr,
                                             nullptr));
    // The update is skipped when opening failed, so the last error read below is that of the call
    // that went wrong.
    if (msg.IsEmpty() || !CryptMsgUpdate(msg, encoded.data(), (DWORD)encoded.size(), TRUE)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    return msg;
}

void Control(HCRYPTMSG msg, DWORD type, const void* para) {
    if (!CryptMsgControl(msg, 0, type, para)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
}

// The elements of `from` that `to` lacks, added to `to` in order.
void AddMissing(HCRYPTMSG to, HCRYPTMSG from, DWORD countType, DWORD type, DWORD addType) {
    // Elements are compared by their complete encodings. Each one added also goes into have, so an
    // element that occurs twice in the source and not at all in the target is added once.
    std::vector<Bytes> have = MessageElements(to, countType, type, ades_db_ctx);
    for (const Bytes& e : MessageElements(from, countType, type, ades_db_ctx)) {
        if (std::find(have.begin(), have.end(), e) == have.end()) {
            CRYPT_DATA_BLOB blob{(DWORD)e.size(), const_cast<BYTE*>(e.data())};
            Control(to, addType, &blob);
            have.push_back(e);
        }
    }
}

// The index of the signer whose encoding is encoded.
DWORD IndexOfSigner(HCRYPTMSG msg, const Bytes& encoded) {
    // Linear search by exact bytes, so encoded has to come from the same signer before anything in
    // it changed. No match is an error rather than a fallback index, since enhancing another
    // signer would alter the wrong one.
    const DWORD n = Count(msg, CMSG_SIGNER_COUNT_PARAM);
    for (DWORD i = 0; i < n; ++i) {
        if (Param(msg, CMSG_ENCODED_SIGNER, i) == encoded) {
            return i;
        }
    }
    TRV_THROW_NAMED(ades_db_ctx, CRYPT_E_SIGNER_NOT_FOUND);
}

// Works in stages: check the input, complete the signed attributes on a local signer structure,
// let the platform sign, enhance the result in work, and move the finished signer into the
// caller's message. Attributes must be complete before CMSG_CTRL_ADD_SIGNER, because the signature
// covers them.
BOOL CadesMsgAddEnhancedSignatureImpl(HCRYPTMSG hCryptMsg, PCADES_COSIGN_PARA pCadesCosignPara) {
    TRV_ASSERT(ades_db_ctx, hCryptMsg != nullptr, "hCryptMsg");
    TRV_ASSERT(ades_db_ctx, pCadesCosignPara != nullptr, "pCadesCosignPara");
    TRV_ASSERT(ades_db_ctx, FIELD_PRESENT_AND_DEFINED(pCadesCosignPara, pSigner),
               "FIELD_PRESENT_AND_DEFINED(pCadesCosignPara, pSigner)");
    const _CADES_SIGN_PARA* cadesPara = FIELD_PRESENT_AND_DEFINED(pCadesCosignPara, pCadesSignPara)
                                            ? pCadesCosignPara->pCadesSignPara
                                            : nullptr;
    TRV_TRACE_TO(ades_db_ctx, "Signers updating start\n");
    SafeStruct<CMSG_SIGNER_ENCODE_INFO> signer(pCadesCosignPara->pSigner);
    TRV_ASSERT(ades_db_ctx,
               signer->cbSize >= CMSG_SIGNER_ENCODE_INFO_PKCS7_SIZE &&
                   signer->pCertInfo != nullptr && signer->HashAlgorithm.pszObjId != nullptr,
               "pSigner->pCertInfo && pSigner->HashAlgorithm.pszObjId");
    TRV_ASSERT(ades_db_ctx, signer->cAuthAttr == 0 || signer->rgAuthAttr != nullptr,
               "!pSigner->cAuthAttr || pSigner->rgAuthAttr");
    // The platform writes content-type and messageDigest itself: one instance each (RFC 5652).
    for (DWORD i = 0; i < signer->cAuthAttr; ++i) {
        const char* oid = signer->rgAuthAttr[i].pszObjId;
        TRV_ASSERT(ades_db_ctx,
                   oid != nullptr && std::strcmp(oid, szOID_RSA_contentType) != 0 &&
                       std::strcmp(oid, szOID_RSA_messageDigest) != 0,
                   "no content-type or messageDigest among the signer's attributes");
    }
    TRV_CHECK_HR(ades_db_ctx, CadesUtils::CheckProvType(signer));

    // Declared at function scope, not in the block that fills it: signer's rgAuthAttr may point
    // into these lists until CMSG_CTRL_ADD_SIGNER has read it.
    CAttributeLists lists;
    const bool hasTime = SigningTimeAttributeExists(&signer);
    const bool hasCertId = AttributeExists(&signer);
    PCCERT_CONTEXT given = cadesPara != nullptr && FIELD_PRESENT_AND_DEFINED(cadesPara, pSignerCert)
                               ? cadesPara->pSignerCert
                               : nullptr;
    // Without a signing-certificate attribute the block below finds the certificate and runs the
    // same chain test, so this branch handles just the remaining case, and looks the certificate
    // up only if the test was asked for.
    if (hasCertId && (CadesOptionsFlags(cadesPara) & CADES_OPTION_CHECK_CHAIN_NOW) != 0) {
        // The chain test the caller asked for, also for a cosigner that brings its own
        // signing-certificate attribute.
        ATL2::CCertContext cert = FindSignerCert(given, &signer, nullptr);
        TRV_ASSERT_HR(ades_db_ctx, !cert.IsEmpty(), "signerCert.GetHandle()",
                      CRYPT_E_SIGNER_NOT_FOUND);
        CadesUtils::CheckChainIfAsked(cadesPara, cert, ades_db_ctx);
    }
    if (!hasTime || !hasCertId) {
        // Copies the attribute structures but not what they point to, so OIDs and values stay in
        // the caller's memory. A signer with no attributes gives an empty vector. With two of its
        // own and neither of the required ones, the array ends with four entries: its two, the
        // certificate attribute, then the time.
        lists.arrays.emplace_back(signer->rgAuthAttr, signer->rgAuthAttr + signer->cAuthAttr);
        std::vector<CRYPT_ATTRIBUTE>& attrs = lists.arrays.back();
        TRV_TRACE_TO(ades_db_ctx, "\tAttributes copied\n");
        if (!hasCertId) {
            TRV_TRACE_TO(ades_db_ctx,
                         "\tSigner does not have any of signing-certificate attributes\n");
            ATL2::CCertContext cert = FindSignerCert(given, &signer, nullptr);
            TRV_ASSERT_HR(ades_db_ctx, !cert.IsEmpty(), "signerCert.GetHandle()",
                          CRYPT_E_SIGNER_NOT_FOUND);
            TRV_TRACE_TO(ades_db_ctx, "\tCertificates equality checked\n");
            CheckAlgorithms(signer->HashAlgorithm.pszObjId, cert);
            const std::string hashOid =
                CadesUtils::DeduceHashAlgorithm(cadesPara, signer->HashAlgorithm.pszObjId);
            TRV_TRACE_TO(ades_db_ctx, "\tHash algorithm deduced: %s\n", hashOid.c_str());
            attrs.push_back(AssembleAttribute(cert, hashOid.c_str(), lists));
            TRV_TRACE_TO(ades_db_ctx, "\tsigning-certificate(-v2) attribute assembled\n");
            // A failed chain test throws here, before the platform is asked to sign and before the
            // caller's message is touched.
            CadesUtils::CheckChainIfAsked(cadesPara, cert, ades_db_ctx);
        }
        if (!hasTime) {
            TRV_TRACE_TO(ades_db_ctx, "\tSigner does not have signingTime attribute\n");
            attrs.push_back(AssembleSigningTimeAttribute(lists));
            TRV_TRACE_TO(ades_db_ctx, "\tsigningTime attribute assembled\n");
        }
        // Set after the last push_back, since growing the vector can move its storage and leave an
        // earlier data() pointer dangling.
        signer->cAuthAttr = (DWORD)attrs.size();
        signer->rgAuthAttr = attrs.data();
        TRV_TRACE_TO(ades_db_ctx, "\tSigner is updated successfully\n");
    }

    // The caller's message changes only at the end, once the new signer is complete.
    ATL2::CCryptMsg caller;
    // This wrapper stands for the caller's own message, not a separate one: the Control calls on
    // it below change what the caller holds.
    caller.AttachCopy(hCryptMsg);
    if (caller.IsEmpty()) {
        TRV_THROW_NAMED(ades_db_ctx, E_FAIL);
    }
    // Taken before the addition, so it is also the zero-based index of the appended signer: with
    // two signers at 0 and 1, the new one is at 2.
    const DWORD count = Count(caller, CMSG_SIGNER_COUNT_PARAM);
    const Bytes before = Param(caller, CMSG_ENCODED_MESSAGE, 0);
    ATL2::CCryptMsg work;
    DWORD newIndex = count;  // the platform appends the signer it adds
    if (CarriesContent(before)) {
        // The copy holds the content, so the platform digests it there.
        work = Decode(before, false);
        Control(work, CMSG_CTRL_ADD_SIGNER, signer.get());
    } else {
        // Only the caller's message has digested the detached content: the platform signs there
        // and the signer is taken off again at once.
        Control(caller, CMSG_CTRL_ADD_SIGNER, signer.get());
        Bytes withSigner, added;
        try {
            added = Param(caller, CMSG_ENCODED_SIGNER, count);
            withSigner = Param(caller, CMSG_ENCODED_MESSAGE, 0);
        } catch (...) {
            // The delete is called directly and not through Control, so a second failure cannot
            // replace the exception that is being rethrown.
            DWORD index = count;
            CryptMsgControl(caller, 0, CMSG_CTRL_DEL_SIGNER, &index);
            throw;
        }
        DWORD index = count;
        // From here the caller's message has its earlier signers again, while withSigner keeps the
        // snapshot that includes the new one. A failure during the enhancement therefore does not
        // leave a half-finished cosigner behind.
        Control(caller, CMSG_CTRL_DEL_SIGNER, &index);
        work = Decode(withSigner, true);
        // The encoding sorted the SignerInfos: the new one is found by its bytes.
        newIndex = IndexOfSigner(work, added);
    }
    // newIndex is count when work was signed directly, and the searched index when work was
    // decoded from the snapshot, where the new signer may stand before older ones.
    if (!CadesMsgEnhanceSignature(work, newIndex, const_cast<PCADES_SIGN_PARA>(cadesPara))) {
        TRV_THROW_LAST(ades_db_ctx,
                       "::CadesMsgEnhanceSignature( hCryptMsg, count, "
                       "pCadesCosignPara->pCadesSignPara)");
    }
    // Must stay alive until the Control call below, because finished refers to the decoded
    // structure held in this buffer.
    ATL::CStringA signerBuffer;
    const CMSG_CMS_SIGNER_INFO* finished = nullptr;
    TRV_CHECK_HR(ades_db_ctx, work.GetAndDecodeCmsSignerInfo(newIndex, signerBuffer, finished));
    // This control takes a SignerInfo that is already signed, so the key is not used again and the
    // attributes gained by the enhancement come along.
    Control(caller, CMSG_CTRL_ADD_CMS_SIGNER_INFO, finished);
    // The enhancement may have put certificates and CRLs into work, and the SignerInfo does not
    // carry those, so they are transferred separately.
    AddMissing(caller, work, CMSG_CERT_COUNT_PARAM, CMSG_CERT_PARAM, CMSG_CTRL_ADD_CERT);
    AddMissing(caller, work, CMSG_CRL_COUNT_PARAM, CMSG_CRL_PARAM, CMSG_CTRL_ADD_CRL);
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI CadesMsgAddEnhancedSignature(HCRYPTMSG hCryptMsg,
                                                    PCADES_COSIGN_PARA pCadesCosignPara) {
    TRV_TRACE_TO(ades_db_ctx, "(hCryptMsg=%p, pCadesCosignPara=%p)\n", hCryptMsg,
                 (void*)pCadesCosignPara);
    // The implementation reports errors by throwing and otherwise returns TRUE; FALSE is handed
    // over as the result for a failed run.
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        return CadesMsgAddEnhancedSignatureImpl(hCryptMsg, pCadesCosignPara);
    });
    return res;
}

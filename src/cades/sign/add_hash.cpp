// CadesAddHashSignature: one more signer, over a hash the caller computed, added to a detached
// signature. The SignerInfo is built and enhanced on its own; the platform's decoder of the
// caller's signature then takes it, with the caller's certificates and CRLs, and encodes the
// message again, so the existing signers, certificates and CRLs are carried over as they were.
#include <cstring>
#include <string>

#include "asn1/content_info.h"
#include "asn1data/asn1data.h"
#include "cades/cades_frame.h"
#include "cades/cades_utils.h"
#include "cades/sign/open_to_encode.h"
#include "cades/sign/signer_info.h"

namespace {

using CadesMsgEncodingImplNamespace::CCadesBesSignerInfo;

// The eContentType of the detached signature's SignedData, after the checks the new signer
// relies on: a signed-data ContentInfo whose digestAlgorithms is not empty.
std::string CheckedContentType(const BYTE* pbMessage, DWORD cbMessage) {
    Trovane::ASN1::CContentInfo contentInfo;
    contentInfo.decode(Trovane::CBlob(pbMessage, cbMessage));
    if (std::strcmp(contentInfo.get_contentType(), szOID_RSA_signedData) != 0) {
        TRV_TRACE_TO(ades_db_ctx, "Invalid message contentType\n");
        ATL::AtlThrow(CRYPT_E_BAD_MSG);
    }
    ASN1BERDecodeBuffer buffer;
    ASN1CTXT* ctxt = buffer.getCtxtPtr();
    if (!rtContextIsInit(ctxt) && rtInitContext(ctxt) != 0) {
        ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
    }
    asn1data::ASN1T_SignedData signedData{};
    const Trovane::CBlob& content = contentInfo.get_content();
    if (asn1rt::decodeItemBytes(ctxt, asn1data::SignedData_it(), content.pbData(), content.cbData(),
                                &signedData) < 0) {
        ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
    }
    if (rtSeqOfCount(signedData.digestAlgorithms) == 0) {
        TRV_THROW_NAMED(ades_db_ctx, CRYPT_E_BAD_MSG);
    }
    const char* type = rtOidToTextCtxt(ctxt, &signedData.encapContentInfo.eContentType);
    if (type == nullptr) {
        ATL::AtlThrow(CRYPT_E_ASN1_INTERNAL);
    }
    return type;
}

// A message opened for decoding with the detached flag and fed the whole encoding.
ATL2::CCryptMsg DecodeDetached(const BYTE* pbMessage, DWORD cbMessage) {
    ATL2::CCryptMsg msg(CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                             CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr));
    if (msg.IsEmpty()) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    if (!CryptMsgUpdate(msg, pbMessage, cbMessage, TRUE)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    return msg;
}

BOOL CadesAddHashSignatureImpl(PCADES_SIGN_MESSAGE_PARA pSignPara, const BYTE* pbDetachedSignBlob,
                               DWORD cbDetachedSignBlob, const BYTE* pbHash, DWORD cbHash,
                               PCRYPT_DATA_BLOB* ppSignedBlob) {
    TRV_ASSERT(ades_db_ctx, pbDetachedSignBlob != nullptr && cbDetachedSignBlob != 0,
               "pbDetachedSignBlob && cbDetachedSignBlob");
    TRV_ASSERT(ades_db_ctx, pbHash != nullptr && cbHash != 0, "pbHash && cbHash");
    TRV_ASSERT(ades_db_ctx, ppSignedBlob != nullptr, "ppSignedBlob");
    const CRYPT_SIGN_MESSAGE_PARA& sp = CadesUtils::CheckedSignMessagePara(pSignPara, ades_db_ctx);
    ATL2::CCertContext signingCert;
    signingCert.AttachCopy(sp.pSigningCert);
    const _CADES_SIGN_PARA* cadesPara =
        FIELD_PRESENT_AND_DEFINED(pSignPara, pCadesSignPara) ? pSignPara->pCadesSignPara : nullptr;
    // Everything the caller gave is checked before the key signs anything.
    _CADES_SIGN_PARA enhancePara = CopyCadesSignPara(cadesPara);
    const std::string contentType = CheckedContentType(pbDetachedSignBlob, cbDetachedSignBlob);

    CSigningKey key;
    if (!key.Acquire(signingCert, CRYPT_ACQUIRE_USE_PROV_INFO_FLAG)) {
        TRV_THROW_LAST(ades_db_ctx,
                       "::CryptAcquireCertificatePrivateKey( signingCert.GetHandle(), "
                       "CRYPT_ACQUIRE_USE_PROV_INFO_FLAG, NULL, &hProv, &dwKeySpec, &mustFree)");
    }
    TRV_CHECK_HR(ades_db_ctx, CadesUtils::CheckProvType(key.Prov()));
    CadesUtils::CheckChainIfAsked(cadesPara, signingCert, ades_db_ctx);

    CMSG_SIGNER_ENCODE_INFO signer =
        CadesUtils::SignerEncodeInfo(sp, signingCert, key.Prov().GetHandle(), key.KeySpec());
    SafeStruct<CMSG_SIGNER_ENCODE_INFO> signerCopy(&signer);
    TRV_TRACE_TO(ades_db_ctx, "Signer updating start\n");
    const char* hashOid = sp.HashAlgorithm.pszObjId;
    TRV_TRACE_TO(ades_db_ctx, "\tHash algorithm deduced: %s\n", hashOid);
    CadesMsgOpenToEncodeImplNamespace::CAttributeLists lists;
    CadesMsgOpenToEncodeImplNamespace::UpdateSignedAttributes(&signerCopy, signingCert, hashOid,
                                                              lists);

    // The caller's hash is the messageDigest as it stands; the encoder refuses a length that
    // does not fit the algorithm.
    boost::shared_ptr<Trovane::CBlob> hash(new Trovane::CBlob(pbHash, cbHash));
    CCadesBesSignerInfo signerInfo(hash, &signerCopy, signingCert, hashOid, 1, 2,
                                   contentType.c_str());
    ATL2::CCryptMsg single =
        CadesMsgEncodingImplNamespace::CreateCMSMessage(signerInfo, true, nullptr);
    if (FIELD_PRESENT(&enhancePara, pSignerCert)) {
        enhancePara.pSignerCert = signingCert;
    }
    if (!CadesMsgEnhanceSignature(single, 0, &enhancePara)) {
        TRV_THROW_LAST(ades_db_ctx,
                       "::CadesMsgEnhanceSignature(msg.GetHandle(), 0, &cadesSignPara)");
    }
    ATL::CStringA signerBuffer;
    const CMSG_CMS_SIGNER_INFO* newSigner = nullptr;
    TRV_CHECK_HR(ades_db_ctx, single.GetAndDecodeCmsSignerInfo(0, signerBuffer, newSigner));

    // The caller's signature as the platform reads it, with the new signer after the others.
    ATL2::CCryptMsg msg = DecodeDetached(pbDetachedSignBlob, cbDetachedSignBlob);
    if (!CryptMsgControl(msg, 0, CMSG_CTRL_ADD_CMS_SIGNER_INFO, newSigner)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    // Certificates and CRLs the signature already holds are not listed twice.
    AddCertificatesAndCrls(msg, sp, ades_db_ctx, true);
    *ppSignedBlob = CadesFrame::EncodedMessageBlob(msg, ades_db_ctx);
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI CadesAddHashSignature(PCADES_SIGN_MESSAGE_PARA pSignPara,
                                             const BYTE* pbDetachedSignBlob,
                                             DWORD cbDetachedSignBlob, const BYTE* pbHash,
                                             DWORD cbHash, PCRYPT_DATA_BLOB* ppSignedBlob) {
    TRV_TRACE_TO(ades_db_ctx,
                 "(pSignPara=%p, pbDetachedSignBlob=%p, cbDetachedSignBlob=%d, pbHash=%p, "
                 "cbHash=%d, ppSignedBlob=%p)\n",
                 (void*)pSignPara, (const void*)pbDetachedSignBlob, (int)cbDetachedSignBlob,
                 (const void*)pbHash, (int)cbHash, (void*)ppSignedBlob);
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        return CadesAddHashSignatureImpl(pSignPara, pbDetachedSignBlob, cbDetachedSignBlob, pbHash,
                                         cbHash, ppSignedBlob);
    });
    return res;
}

// CadesSignMessage: content given in pieces signed as CAdES through the platform's encoder.
#include "cades/cades_frame.h"
#include "cades/cades_utils.h"
#include "cades/sign/open_to_encode.h"

namespace CadesSignMessageImplNamespace {

// Feeds the pieces in order, the last one final; nothing for a count of 0.
void FeedMsgContent(ATL2::CCryptMsg msg, DWORD count, const BYTE** pieces, DWORD* sizes) {
    if (count > 0 && (pieces == nullptr || sizes == nullptr)) {
        TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
    }
    for (DWORD i = 0; i < count; ++i) {
        // A piece of length 0 may have a null pointer; a null pointer with a length may not.
        if (pieces[i] == nullptr && sizes[i] != 0) {
            TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
        }
        // The last argument marks the final piece: for a count of 3 it is false, false, true.
        if (!CryptMsgUpdate(msg, pieces[i], sizes[i], i + 1 == count)) {
            TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
        }
    }
}

}  // namespace CadesSignMessageImplNamespace

namespace {

// Goes through two message handles. The first one encodes and signs the content; its output is
// then opened again for decoding, and the enhancement works on that second handle. *ppSignedBlob
// is written last, so an earlier failure leaves it unchanged.
BOOL CadesSignMessageImpl(PCADES_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature,
                          DWORD cToBeSigned, const BYTE* rgpbToBeSigned[], DWORD rgcbToBeSigned[],
                          PCRYPT_DATA_BLOB* ppSignedBlob) {
    if (ppSignedBlob == nullptr) {
        TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
    }
    const CRYPT_SIGN_MESSAGE_PARA& sp = CadesUtils::CheckedSignMessagePara(pSignPara, ades_db_ctx);
    ATL2::CCertContext signingCert;
    signingCert.AttachCopy(sp.pSigningCert);
    const _CADES_SIGN_PARA* cadesPara =
        FIELD_PRESENT_AND_DEFINED(pSignPara, pCadesSignPara) ? pSignPara->pCadesSignPara : nullptr;
    _CADES_SIGN_PARA enhancePara = CopyCadesSignPara(cadesPara);

    CSigningKey key;
    if (!key.Acquire(signingCert, CRYPT_ACQUIRE_USE_PROV_INFO_FLAG)) {
        TRV_THROW_LAST(ades_db_ctx,
                       "::CryptAcquireCertificatePrivateKey( signingCert.GetHandle(), "
                       "CRYPT_ACQUIRE_USE_PROV_INFO_FLAG, NULL, &hProv, &dwKeySpec, &mustFree)");
    }
    CadesUtils::CheckChainIfAsked(cadesPara, signingCert, ades_db_ctx);

    CMSG_SIGNER_ENCODE_INFO signer =
        CadesUtils::SignerEncodeInfo(sp, signingCert, key.Prov().GetHandle(), key.KeySpec());
    SafeStruct<CMSG_SIGNER_ENCODE_INFO> signerCopy(&signer);
    TRV_TRACE_TO(ades_db_ctx, "Signer updating start\n");
    std::string hashOid = CadesUtils::DeduceHashAlgorithm(cadesPara, sp.HashAlgorithm.pszObjId);
    TRV_TRACE_TO(ades_db_ctx, "\tHash algorithm deduced: %s\n", hashOid.c_str());
    // Must live until CadesMsgOpenToEncode has returned, since signerCopy points into it. That
    // function runs the same completion again, finds both attributes present and adds nothing, so
    // the signing time set here is the one that is signed.
    CadesMsgOpenToEncodeImplNamespace::CAttributeLists lists;
    CadesMsgOpenToEncodeImplNamespace::UpdateSignedAttributes(&signerCopy, signingCert,
                                                              hashOid.c_str(), lists);

    if ((sp.cMsgCert > 0 && sp.rgpMsgCert == nullptr) ||
        (sp.cMsgCrl > 0 && sp.rgpMsgCrl == nullptr)) {
        TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
    }
    // The blobs only borrow the bytes of the caller's contexts. Both vectors are filled completely
    // before data() is taken for signedInfo, because growth could move their buffers.
    std::vector<CERT_BLOB> certs;
    for (DWORD i = 0; i < sp.cMsgCert; ++i) {
        if (sp.rgpMsgCert[i] == nullptr) {
            TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
        }
        certs.push_back(
            CERT_BLOB{sp.rgpMsgCert[i]->cbCertEncoded, sp.rgpMsgCert[i]->pbCertEncoded});
    }
    std::vector<CRL_BLOB> crls;
    for (DWORD i = 0; i < sp.cMsgCrl; ++i) {
        if (sp.rgpMsgCrl[i] == nullptr) {
            TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
        }
        crls.push_back(CRL_BLOB{sp.rgpMsgCrl[i]->cbCrlEncoded, sp.rgpMsgCrl[i]->pbCrlEncoded});
    }
    CMSG_SIGNED_ENCODE_INFO signedInfo{};
    signedInfo.cbSize = sizeof signedInfo;
    signedInfo.cSigners = 1;
    signedInfo.rgSigners = signerCopy.get();
    signedInfo.cCertEncoded = (DWORD)certs.size();
    signedInfo.rgCertEncoded = certs.empty() ? nullptr : certs.data();
    signedInfo.cCrlEncoded = (DWORD)crls.size();
    signedInfo.rgCrlEncoded = crls.empty() ? nullptr : crls.data();

    // Of the two bits taken over from the caller at most one is passed on, and 0x800 wins: a
    // dwFlags of 0x1800 adds only 0x800. The encoder and the decoder below receive the same value.
    DWORD flags = fDetachedSignature ? CMSG_DETACHED_FLAG : 0;
    if (sp.dwFlags & 0x800) {
        flags |= 0x800;
    } else if (sp.dwFlags & 0x1000) {
        flags |= 0x1000;
    }
    // Given as the candidate for the only signer, so that FindSignerCert tests it before it turns
    // to the message's certificates and the user's stores.
    PCCERT_CONTEXT signerCerts[1] = {signingCert};
    LPCSTR hashAlgs[1] = {cadesPara != nullptr &&
                                  FIELD_PRESENT_AND_DEFINED(cadesPara, szHashAlgorithm)
                              ? cadesPara->szHashAlgorithm
                              : nullptr};
    _CADES_ENCODE_INFO encodeInfo{};
    encodeInfo.dwSize = sizeof encodeInfo;
    encodeInfo.pSignedEncodeInfo = &signedInfo;
    encodeInfo.cSignerCerts = 1;
    encodeInfo.rgSignerCerts = signerCerts;
    // A count of 0 makes CadesMsgOpenToEncodeImpl treat the hash list as absent and fall back on
    // the signer's own digest algorithm.
    encodeInfo.cHashAlgorithms = hashAlgs[0] != nullptr ? 1 : 0;
    encodeInfo.rgHashAlgorithms = hashAlgs;

    ATL2::CCryptMsg msg(
        CadesMsgOpenToEncode(sp.dwMsgEncodingType, flags, &encodeInfo, nullptr, nullptr));
    // The exported function reports failure through a null handle and the last error. Here that
    // becomes an exception again, for the frame around this function.
    if (msg.IsEmpty()) {
        TRV_TRACE_TO(ades_db_ctx, "Last win32 error thrown as exception\n");
        ATL::AtlThrowLastWin32();
    }
    CadesSignMessageImplNamespace::FeedMsgContent(msg, cToBeSigned, rgpbToBeSigned, rgcbToBeSigned);
    ATL::CStringA encoded;
    // The finished encoding can be read only after the final piece has gone in. The string holds
    // binary data, so its length must come from GetLength and not from a terminator.
    TRV_CHECK_HR(ades_db_ctx, msg.GetParam(CMSG_CONTENT_PARAM, 0, encoded));
    msg.Free();

    // The detached flag has to be repeated for the decoder, since a detached encoding carries no
    // content. A message type of 0 lets the platform take the type from the encoding.
    ATL2::CCryptMsg decoded(
        CryptMsgOpenToDecode(sp.dwMsgEncodingType, flags, 0, 0, nullptr, nullptr));
    // The short circuit keeps CryptMsgUpdate away from a null handle, and both failures are
    // reported through the last error.
    if (decoded.IsEmpty() ||
        !CryptMsgUpdate(decoded, reinterpret_cast<const BYTE*>(encoded.GetString()),
                        (DWORD)encoded.GetLength(), TRUE)) {
        TRV_CHECK_HR(ades_db_ctx, trv::hresult_of_last_error());
    }
    // Set only if the structure is long enough to have the field. It then names the certificate
    // that signed, whatever the caller had put there.
    if (FIELD_PRESENT(&enhancePara, pSignerCert)) {
        enhancePara.pSignerCert = signingCert;
    }
    if (!CadesMsgEnhanceSignature(decoded, 0, &enhancePara)) {
        TRV_THROW_LAST(ades_db_ctx,
                       "::CadesMsgEnhanceSignature(msgDecode.GetHandle(), 0, &cadesSignPara)");
    }
    *ppSignedBlob = CadesFrame::EncodedMessageBlob(decoded, ades_db_ctx);
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI CadesSignMessage(PCADES_SIGN_MESSAGE_PARA pSignPara, BOOL fDetachedSignature,
                                        DWORD cToBeSigned, const BYTE* rgpbToBeSigned[],
                                        DWORD rgcbToBeSigned[], PCRYPT_DATA_BLOB* ppSignedBlob) {
    TRV_TRACE_TO(ades_db_ctx,
                 "(pSignPara=%p, fDetachedSignature=%d, cToBeSigned=%d, rgpbToBeSigned=%p, "
                 "rgcbToBeSigned=%p, ppSignedBlob=%p)\n",
                 (void*)pSignPara, (int)fDetachedSignature, (int)cToBeSigned, (void*)rgpbToBeSigned,
                 (void*)rgcbToBeSigned, (void*)ppSignedBlob);
    // FALSE is what the frame is given as the result for a failed run. The lambda captures by
    // reference, which is sound because it runs within this call.
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        return CadesSignMessageImpl(pSignPara, fDetachedSignature, cToBeSigned, rgpbToBeSigned,
                                    rgcbToBeSigned, ppSignedBlob);
    });
    return res;
}

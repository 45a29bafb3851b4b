// CadesSignHash: a detached CAdES signature over a hash the caller computed.
#include <cstring>

#include "cades/cades_frame.h"
#include "cades/cades_utils.h"
#include "cades/sign/open_to_encode.h"
#include "cades/sign/signer_info.h"
#include "common/oids.h"

namespace {

using CadesMsgEncodingImplNamespace::CCadesBesSignerInfo;

// The length a GOST hash must have; 0 for other algorithms.
DWORD GostHashLength(const char* oid) {
    if (std::strcmp(oid, kOidGostR3411_94) == 0 || std::strcmp(oid, kOidGostR3411_2012_256) == 0) {
        return 32;
    }
    if (std::strcmp(oid, kOidGostR3411_2012_512) == 0) {
        return 64;
    }
    return 0;
}

// The signature is built as detached, since only the hash of the content is known here.
// *ppSignedBlob is written as the last step, so a failure before it leaves the caller's pointer
// unchanged.
BOOL CadesSignHashImpl(PCADES_SIGN_MESSAGE_PARA pSignPara, const BYTE* pbHashData, DWORD cbHashData,
                       LPCSTR pszInnerContentObjID, PCRYPT_DATA_BLOB* ppSignedBlob) {
    if (pbHashData == nullptr || ppSignedBlob == nullptr) {
        TRV_THROW_NAMED(ades_db_ctx, E_INVALIDARG);
    }
    const CRYPT_SIGN_MESSAGE_PARA& sp = CadesUtils::CheckedSignMessagePara(pSignPara, ades_db_ctx);
    ATL2::CCertContext signingCert;
    signingCert.AttachCopy(sp.pSigningCert);
    // Tested before the key is acquired: a hash under kOidGostR3411_2012_512 must have 64 bytes,
    // and one of 32 is refused with CRYPT_E_HASH_VALUE. For other algorithms the 0 skips this
    // test, and AddMessageDigestAttribute compares the length later.
    DWORD gostLength = GostHashLength(sp.HashAlgorithm.pszObjId);
    if (gostLength != 0 && gostLength != cbHashData) {
        TRV_THROW_NAMED(ades_db_ctx, CRYPT_E_HASH_VALUE);
    }
    const _CADES_SIGN_PARA* cadesPara =
        FIELD_PRESENT_AND_DEFINED(pSignPara, pCadesSignPara) ? pSignPara->pCadesSignPara : nullptr;
    // The caller's parameters are checked before the key signs anything.
    _CADES_SIGN_PARA enhancePara = CopyCadesSignPara(cadesPara);

    // The same flags go on to CCadesBesSignerInfo, which acquires the key a second time to sign.
    // The silent flag has to reach it too, or that second acquisition could show a dialog.
    DWORD keyFlags = CRYPT_ACQUIRE_USE_PROV_INFO_FLAG;
    if ((sp.dwFlags & CRYPT_MESSAGE_SILENT_KEYSET_FLAG) != 0) {
        keyFlags |= CRYPT_ACQUIRE_SILENT_FLAG;
    }
    CSigningKey key;
    if (!key.Acquire(signingCert, keyFlags)) {
        TRV_THROW_LAST(ades_db_ctx,
                       "::CryptAcquireCertificatePrivateKey( signingCert.GetHandle(), "
                       "dwCryptAcquirePrivateKeyFlags, NULL, &hProv, &dwKeySpec, &mustFree)");
    }
    CadesUtils::CheckChainIfAsked(cadesPara, signingCert, ades_db_ctx);
    TRV_CHECK_HR(ades_db_ctx, CadesUtils::CheckProvType(key.Prov()));

    CMSG_SIGNER_ENCODE_INFO signer =
        CadesUtils::SignerEncodeInfo(sp, signingCert, key.Prov().GetHandle(), key.KeySpec());
    SafeStruct<CMSG_SIGNER_ENCODE_INFO> signerCopy(&signer);

    TRV_TRACE_TO(ades_db_ctx, "Signer updating start\n");
    std::string hashOid = CadesUtils::DeduceHashAlgorithm(cadesPara, sp.HashAlgorithm.pszObjId);
    TRV_TRACE_TO(ades_db_ctx, "\tHash algorithm deduced: %s\n", hashOid.c_str());
    // Declared before signerInfo and so destroyed after it, which keeps the attribute bytes valid
    // while the signer info is built. It then finds the certificate reference and signing time
    // present and adds just messageDigest and content-type.
    CadesMsgOpenToEncodeImplNamespace::CAttributeLists lists;
    CadesMsgOpenToEncodeImplNamespace::UpdateSignedAttributes(&signerCopy, signingCert,
                                                              hashOid.c_str(), lists);

    boost::shared_ptr<Trovane::CBlob> hash(new Trovane::CBlob(pbHashData, cbHashData));
    // The 1 says that the data is already a hash, so it becomes the messageDigest as it stands and
    // is not hashed again.
    CCadesBesSignerInfo signerInfo(hash, &signerCopy, signingCert, hashOid.c_str(), 1, keyFlags,
                                   pszInnerContentObjID);
    ATL2::CCryptMsg msg =
        CadesMsgEncodingImplNamespace::CreateCMSMessage(signerInfo, true, nullptr);
    // CreateCMSMessage puts no certificates or CRLs into the message, so they are added here,
    // before the enhancement works on it.
    AddCertificatesAndCrls(msg, sp, ades_db_ctx);

    // The certificate that signed replaces whatever pSignerCert the caller gave.
    if (FIELD_PRESENT(&enhancePara, pSignerCert)) {
        enhancePara.pSignerCert = signingCert;
    }
    if (!CadesMsgEnhanceSignature(msg, 0, &enhancePara)) {
        TRV_THROW_LAST(ades_db_ctx,
                       "::CadesMsgEnhanceSignature(msg.GetHandle(), 0, &cadesSignPara)");
    }
    *ppSignedBlob = CadesFrame::EncodedMessageBlob(msg, ades_db_ctx);
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI CadesSignHash(PCADES_SIGN_MESSAGE_PARA pSignPara, const BYTE* pbHashData,
                                     DWORD cbHashData, LPCSTR pszInnerContentObjID,
                                     PCRYPT_DATA_BLOB* ppSignedBlob) {
    TRV_TRACE_TO(ades_db_ctx,
                 "(pSignPara=%p, pbHashData=%p, cbHashData=%d, pszInnerContentObjID=%p, "
                 "ppSignedBlob=%p)\n",
                 (void*)pSignPara, (const void*)pbHashData, (int)cbHashData,
                 (const void*)pszInnerContentObjID, (void*)ppSignedBlob);
    BOOL res = Trovane::Frame::RunExported(ades_db_ctx, __func__, FALSE, [&] {
        return CadesSignHashImpl(pSignPara, pbHashData, cbHashData, pszInnerContentObjID,
                                 ppSignedBlob);
    });
    return res;
}

// XadesSign: the frame and parameter checks, the signer's key, methods and identifier, the
// evidence collector and the internal records, then the form function.
#include <list>
#include <memory>

#include "cades/cades_utils.h"
#include "common/frame.h"
#include "common/signing_cert_id.h"
#include "ocsp/ocsp_client.h"
#include "trovane_xades.h"
#include "validation/evidence.h"
#include "xades/sign/xades_forms.h"
#include "xades/sign/xades_para.h"
#include "xades/xades_methods.h"
#include "xades/xml/xml_libs.h"

namespace {

constexpr DWORD kFormMask = 0xF;
constexpr DWORD kTypeMask = 0xFFF0;

void CheckTypeWord(DWORD t) {
    DWORD xadesType = t & kTypeMask;
    TRV_ASSERT(xades_db_ctx,
               xadesType == XADES_T || xadesType == XADES_BES || xadesType == XADES_X_LONG_TYPE_1 ||
                   (t & 0xFFE0) == 0,
               "!pXadesSignPara || (XADES_XMLDSIG == dwXadesType) || (XADES_DEFAULT == "
               "dwXadesType) || (XADES_X_LONG_TYPE_1 == dwXadesType) || (XADES_BES == "
               "dwXadesType) || (XADES_T == dwXadesType)");
    DWORD high = t >> 16;
    DWORD form = t & kFormMask;
    TRV_ASSERT(xades_db_ctx,
               high == (XADES_DISABLE_REDUNDANCY >> 16) ||
                   high == (XADES_USE_OCSP_AUTHORIZED_POLICY >> 16) ||
                   form == XML_XADES_SIGNATURE_TYPE_ENVELOPED ||
                   form == XML_XADES_SIGNATURE_TYPE_ENVELOPING ||
                   form == XML_XADES_SIGNATURE_TYPE_TEMPLATE || xadesType == 0,
               "!pXadesSignPara || (HIWORD(XADES_DISABLE_REDUNDANCY) == "
               "HIWORD(pXadesSignPara->dwSignatureType)) || "
               "(HIWORD(XADES_USE_OCSP_AUTHORIZED_POLICY) == "
               "HIWORD(pXadesSignPara->dwSignatureType)) || (XML_XADES_SIGNATURE_TYPE_ENVELOPED "
               "== dwSignatureType) || (XML_XADES_SIGNATURE_TYPE_ENVELOPING == dwSignatureType) "
               "|| (XML_XADES_SIGNATURE_TYPE_TEMPLATE == dwSignatureType) || (0 == dwXadesType)");
}

BOOL XadesSignImpl(PXADES_SIGN_MESSAGE_PARA pSignPara, const char* pXPathString,
                   const BYTE* pbToBeSigned, DWORD cbToBeSigned, PCRYPT_DATA_BLOB* ppSignedBlob) {
    TRV_ASSERT(xades_db_ctx, ppSignedBlob, "ppSignedBlob");
    TRV_ASSERT(xades_db_ctx, !pSignPara || FIELD_PRESENT(pSignPara, pXadesSignPara),
               "!pSignPara || FIELD_PRESENT(pSignPara, pXadesSignPara)");
    PXADES_SIGN_PARA pXadesSignPara = pSignPara ? pSignPara->pXadesSignPara : nullptr;
    TRV_ASSERT(xades_db_ctx, !pXadesSignPara || FIELD_PRESENT(pXadesSignPara, dwSignatureType),
               "!pXadesSignPara || FIELD_PRESENT(pXadesSignPara, dwSignatureType)");
    DWORD typeWord = 0;
    if (pXadesSignPara != nullptr) {
        typeWord = pXadesSignPara->dwSignatureType;
        CheckTypeWord(typeWord);
    }
    const DWORD form = typeWord & kFormMask;
    DWORD xadesType = typeWord & kTypeMask;
    if (xadesType == XADES_DEFAULT) {
        xadesType = XADES_X_LONG_TYPE_1;
    }
    TRV_ASSERT(xades_db_ctx, pbToBeSigned, "pbToBeSigned");
    // A flags block must hold its flags word: a shorter one would be read past its end.
    PXADES_EXTRA_PARA extra = nullptr;
    if (pXadesSignPara != nullptr && FIELD_PRESENT_AND_DEFINED(pXadesSignPara, pExtraPara)) {
        extra = pXadesSignPara->pExtraPara;
        TRV_ASSERT(xades_db_ctx, FIELD_PRESENT(extra, dwFlags),
                   "!pExtraPara || FIELD_PRESENT(pExtraPara, dwFlags)");
    }
    TRV_TRACE_TO(xades_db_ctx, "Input parameters checked.\n");
    // Refused for good after the host shut the XML libraries down.
    HRESULT hr = LoadXMLLibs();
    TRV_CHECK_HR(xades_db_ctx, hr);
    LibXML2Tracer tracer;

    if (pXadesSignPara == nullptr) {
        TRV_TRACE_TO(xades_db_ctx, "Error: pXadesSignPara not found\n");
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
    if (!FIELD_PRESENT_AND_DEFINED(pXadesSignPara, pSignerCert)) {
        TRV_TRACE_TO(xades_db_ctx, "Certificate not present\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    ATL2::CCertContext signingCert;
    signingCert.AttachCopy(pXadesSignPara->pSignerCert);
    // The key's provider stays open, with a reference of the call's own, until the call ends.
    CSigningKey provider;
    if (!provider.Acquire(signingCert.GetHandle(), CRYPT_ACQUIRE_USE_PROV_INFO_FLAG)) {
        TRV_THROW_LAST(xades_db_ctx,
                       "::CryptAcquireCertificatePrivateKey( signingCert.GetHandle(), "
                       "CRYPT_ACQUIRE_USE_PROV_INFO_FLAG, NULL, &hProv, &dwKeySpec, &mustFree)");
    }

    const DWORD dwFlags = extra ? extra->dwFlags : 0;
    if (dwFlags & XADES_FLAG_CHECK_CHAIN_NOW) {
        unsigned int status = 0;
        TRV_CHECK_HR(xades_db_ctx, IsCertChainValidForSignatureOnTimeNow(signingCert, &status));
        TRV_CHECK_HR(xades_db_ctx, (HRESULT)status);
    }

    CXMLDocPtrEx doc;
    // Parsed from the caller's bytes themselves: the parser keeps nothing of them. A document
    // that gets an enveloped signature is read as a stream, its content never held as a tree.
    if (form == XML_XADES_SIGNATURE_TYPE_ENVELOPED) {
        TRV_CHECK_HR(xades_db_ctx, doc.ImportStreamed(pbToBeSigned, cbToBeSigned));
    } else {
        TRV_CHECK_HR(xades_db_ctx, doc.Import(pbToBeSigned, cbToBeSigned));
    }

    CXMLSecKeyPtrEx key;
    TRV_TRACE_TO(xades_db_ctx, "Signing certificate, pSignerCert=%p\n",
                 static_cast<const void*>(signingCert.GetHandle()));
    ATL::CStringA digestMethod, signatureMethod;
    GetMethod(signingCert, digestMethod, signatureMethod);
    if (FIELD_PRESENT_AND_DEFINED(pXadesSignPara, szDigestMethod)) {
        digestMethod = pXadesSignPara->szDigestMethod;
    }
    if (FIELD_PRESENT_AND_DEFINED(pXadesSignPara, szSignatureMethod)) {
        signatureMethod = pXadesSignPara->szSignatureMethod;
    }
    TRV_TRACE_TO(xades_db_ctx, "digestMethod=%s\n", digestMethod.GetString());
    TRV_TRACE_TO(xades_db_ctx, "signatureMethod=%s\n", signatureMethod.GetString());
    TRV_CHECK_HR(xades_db_ctx, key.InitByCertificate(signingCert.GetHandle(), 3));

    ATL::CStringA digestOid, signatureOid;
    GetDigestOid(digestMethod, digestOid);
    GetSignatureOid(signatureMethod, signatureOid);
    if (digestOid.IsEmpty() || signatureOid.IsEmpty()) {
        TRV_TRACE_TO(xades_db_ctx, "Exception thrown: _hr\n");
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
    PCCERT_CONTEXT signer = signingCert.GetHandle();
    Trovane::CBlob certificateBlob(signer->pbCertEncoded, signer->cbCertEncoded);
    Trovane::ASN1::COtherCertID signerId = Trovane::ASN1::OtherCertIDFromCertificate(
        certificateBlob, Trovane::ASN1::CAlgorithmIdentifierEx(digestOid.GetString()), true);

    // The time-stamp service as far as the caller's record reaches, and its proxy.
    _CADES_SERVICE_CONNECTION_PARA tspService{};
    tspService.dwSize = 24;
    _CADES_PROXY_PARA tspProxy{};
    tspProxy.dwSize = 24;
    PCADES_SERVICE_CONNECTION_PARA callerService =
        FIELD_PRESENT_AND_DEFINED(pXadesSignPara, pTspConnectionPara)
            ? pXadesSignPara->pTspConnectionPara
            : nullptr;
    PCADES_PROXY_PARA callerProxy = FIELD_PRESENT_AND_DEFINED(pXadesSignPara, pProxyPara)
                                        ? pXadesSignPara->pProxyPara
                                        : nullptr;
    PCADES_PROXY_PARA tspProxyPara = callerProxy;
    if (callerService != nullptr) {
        if (FIELD_PRESENT(callerService, wszUri)) {
            tspService.wszUri = callerService->wszUri;
        }
        if (FIELD_PRESENT(callerService, pAuthPara)) {
            tspService.pAuthPara = callerService->pAuthPara;
        }
        if (FIELD_PRESENT(callerService, wszProxyUri)) {
            tspProxy.wszProxyUri = callerService->wszProxyUri;
            tspProxyPara = &tspProxy;
        }
        if (FIELD_PRESENT(callerService, pProxyAuthPara)) {
            tspProxy.pProxyAuthPara = callerService->pProxyAuthPara;
        }
    }

    ATL2::CCertStore evidenceStore;
    if (FAILED(evidenceStore.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr))) {
        TRV_TRACE_TO(xades_db_ctx, "Exception thrown: _hr\n");
        ATL::AtlThrow(trv::hresult_of_last_error());
    }
    std::list<Trovane::PKI::OCSP::Client::CResponse> ocspResponses;
    CInitialEvidence evidence(digestOid.GetString(), evidenceStore, ocspResponses);

    _XADES_SIGN_SERVICE_PARA_INT service;
    service.pOcspResponses = &ocspResponses;
    service.pEvidenceStore = &evidenceStore;
    service.pEvidence = &evidence;
    service.digestOid = digestOid;
    service.pTspServicePara = &tspService;
    service.pTspProxyPara = tspProxyPara;
    service.pOcspProxyPara = callerProxy;
    service.hAdditionalStore = FIELD_PRESENT(pXadesSignPara, hAdditionalStore)
                                   ? pXadesSignPara->hAdditionalStore
                                   : nullptr;
    service.fRequestTsaCert = (dwFlags & XADES_FLAG_NO_TSA_CERT_REQUEST) ? 0 : 1;
    service.fExtraFlag4 = (dwFlags & XADES_FLAG_REQUEST_FLAG) ? 1 : 0;
    service.dwFlags = dwFlags;

    _XADES_SIGN_PARA_INT para;
    para.dwXadesType = xadesType;
    para.dwSignatureForm = form;
    para.dwSignatureTypeWord = typeWord;
    para.pSignerCert = &signingCert;
    para.pSigningCertId = &signerId;
    para.digestMethod = digestMethod;
    para.signatureMethod = signatureMethod;
    para.digestOid = digestOid;
    para.signatureOid = signatureOid;
    para.hAdditionalStore = service.hAdditionalStore;
    para.pTspConnectionPara = callerService;
    para.pProxyPara = callerProxy;
    para.pExtraPara = extra;
    para.pServicePara = &service;

    ATL::CStringA xpath = pXPathString ? pXPathString : "";
    switch (form) {
        case XML_XADES_SIGNATURE_TYPE_ENVELOPED:
            hr = SignEnvelopedImpl(key, doc, signatureMethod, digestMethod, para);
            break;
        case XML_XADES_SIGNATURE_TYPE_ENVELOPING:
            hr = SignEnvelopingImpl(key, doc, signatureMethod, digestMethod, para);
            break;
        case XML_XADES_SIGNATURE_TYPE_TEMPLATE:
            hr = SignTemplateImpl(key, doc, xpath, para);
            break;
        default:
            // A form the type checks let through (a high word of 1 or 2 passes them with any form).
            TRV_TRACE_TO(xades_db_ctx, "Error: Unsupported signature type.\n");
            ATL::AtlThrow(E_INVALIDARG);
    }
    TRV_CHECK_HR(xades_db_ctx, hr);
    // The tree is freed as it is serialised, before the result is copied out in one piece.
    CXmlText signedDocument;
    TRV_CHECK_HR(xades_db_ctx, doc.ExportAndFree(signedDocument));
    if (signedDocument.Empty()) {
        // Never a success without the signed document.
        TRV_TRACE_TO(xades_db_ctx, "Exception thrown: _hr\n");
        ATL::AtlThrow(XML_E_MISSING);
    }
    TRV_CHECK_HR(xades_db_ctx, signedDocument.MoveToBlob(ppSignedBlob));
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI XadesSign(PXADES_SIGN_MESSAGE_PARA pSignPara, const char* pXPathString,
                                 BOOL fDetachedSignature, const BYTE* pbToBeSigned,
                                 DWORD cbToBeSigned, PCRYPT_DATA_BLOB* ppSignedBlob) {
    TRV_TRACE_TO(xades_db_ctx,
                 "(pSignPara=%p, pXPathString=%s, fDetachedSignature=%d, pbToBeSigned=%p, "
                 "cbToBeSigned=%p, ppSignedBlob=%p)\n",
                 static_cast<void*>(pSignPara), pXPathString ? pXPathString : "(null)",
                 fDetachedSignature, static_cast<const void*>(pbToBeSigned),
                 reinterpret_cast<void*>(static_cast<uintptr_t>(cbToBeSigned)),
                 static_cast<void*>(ppSignedBlob));
    BOOL res = Trovane::Frame::RunExported(xades_db_ctx, "XadesSign", FALSE, [&] {
        return XadesSignImpl(pSignPara, pXPathString, pbToBeSigned, cbToBeSigned, ppSignedBlob);
    });
    return res;
}

// XadesSign as stages over one record: the parameter checks, the signer's key, methods and
// identifier, the time-stamp service, the evidence collector and the internal records, then the
// form function and the signed document handed out.
#include <list>
#include <memory>
#include <optional>

#include "asn1/signing_cert_id.h"
#include "cades/cades_utils.h"
#include "common/frame.h"
#include "ocsp/ocsp_client.h"
#include "trovane_xades.h"
#include "validation/checks/signer_chain.h"
#include "validation/evidence/evidence.h"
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

// Every plain trace line of a signing is written under the name of the function that runs the
// stages.
#define SIGN_TRACE(fmt, ...) TRV_TRACE_AS(xades_db_ctx, "XadesSignImpl", fmt, ##__VA_ARGS__)

// What the stages of one signing share: the caller's parameters, what the stages read from them
// and made of them, and the internal records the form functions take. The members are declared in
// the order the stages make them, so that they are released in the reverse order, the XML error
// tracer last.
struct CXadesSigning {
    CXadesSigning(PXADES_SIGN_MESSAGE_PARA signPara_, const char* xpathString_,
                  const BYTE* pbToBeSigned_, DWORD cbToBeSigned_, PCRYPT_DATA_BLOB* ppSignedBlob_)
        : signPara(signPara_),
          xpathString(xpathString_),
          pbToBeSigned(pbToBeSigned_),
          cbToBeSigned(cbToBeSigned_),
          ppSignedBlob(ppSignedBlob_) {}

    PXADES_SIGN_MESSAGE_PARA signPara;
    const char* xpathString;
    const BYTE* pbToBeSigned;
    DWORD cbToBeSigned;
    PCRYPT_DATA_BLOB* ppSignedBlob;

    PXADES_SIGN_PARA xadesPara = nullptr;
    DWORD typeWord = 0;
    DWORD form = 0;
    DWORD xadesType = 0;  // XADES_DEFAULT already made XADES_X_LONG_TYPE_1
    PXADES_EXTRA_PARA extra = nullptr;
    DWORD flags = 0;

    std::optional<LibXML2Tracer> tracer;
    ATL2::CCertContext signingCert;  // the call's duplicate of the caller's certificate
    // The key's provider stays open, with a reference of the call's own, until the call ends.
    CSigningKey provider;
    CXMLDocPtrEx doc;
    CXMLSecKeyPtrEx key;
    ATL::CStringA digestMethod, signatureMethod;
    ATL::CStringA digestOid, signatureOid;
    std::optional<Trovane::ASN1::COtherCertID> signerId;

    // The time-stamp service as far as the caller's record reaches, and its proxy.
    _CADES_SERVICE_CONNECTION_PARA tspService{};
    _CADES_PROXY_PARA tspProxy{};
    PCADES_SERVICE_CONNECTION_PARA callerService = nullptr;
    PCADES_PROXY_PARA callerProxy = nullptr;
    PCADES_PROXY_PARA tspProxyPara = nullptr;  // tspProxy or callerProxy

    ATL2::CCertStore evidenceStore;
    std::list<Trovane::PKI::OCSP::Client::CResponse> ocspResponses;
    std::optional<CInitialEvidence> evidence;

    _XADES_SIGN_SERVICE_PARA_INT service;
    _XADES_SIGN_PARA_INT para;
};

// The caller's records as far as their dwSize reaches: the type word, the form and the flags.
void CheckParameters(CXadesSigning& s) {
    TRV_ASSERT(xades_db_ctx, s.ppSignedBlob, "ppSignedBlob");
    TRV_ASSERT(xades_db_ctx, !s.signPara || FIELD_PRESENT(s.signPara, pXadesSignPara),
               "!pSignPara || FIELD_PRESENT(pSignPara, pXadesSignPara)");
    s.xadesPara = s.signPara ? s.signPara->pXadesSignPara : nullptr;
    TRV_ASSERT(xades_db_ctx, !s.xadesPara || FIELD_PRESENT(s.xadesPara, dwSignatureType),
               "!pXadesSignPara || FIELD_PRESENT(pXadesSignPara, dwSignatureType)");
    if (s.xadesPara != nullptr) {
        s.typeWord = s.xadesPara->dwSignatureType;
        CheckTypeWord(s.typeWord);
    }
    s.form = s.typeWord & kFormMask;
    s.xadesType = s.typeWord & kTypeMask;
    if (s.xadesType == XADES_DEFAULT) {
        s.xadesType = XADES_X_LONG_TYPE_1;
    }
    TRV_ASSERT(xades_db_ctx, s.pbToBeSigned, "pbToBeSigned");
    // A flags block must hold its flags word: a shorter one would be read past its end.
    if (s.xadesPara != nullptr && FIELD_PRESENT_AND_DEFINED(s.xadesPara, pExtraPara)) {
        s.extra = s.xadesPara->pExtraPara;
        TRV_ASSERT(xades_db_ctx, FIELD_PRESENT(s.extra, dwFlags),
                   "!pExtraPara || FIELD_PRESENT(pExtraPara, dwFlags)");
    }
    s.flags = s.extra ? s.extra->dwFlags : 0;
    SIGN_TRACE("Input parameters checked.\n");
}

// Refused for good after the host shut the XML libraries down.
void LoadXmlLibraries(CXadesSigning& s) {
    HRESULT hr = LoadXMLLibs();
    TRV_CHECK_HR(xades_db_ctx, hr);
    s.tracer.emplace();
}

// XML-Signature core generation (3.1.2): the signer's certificate and the private key that
// computes the SignatureValue.
void TakeSignerKey(CXadesSigning& s) {
    if (s.xadesPara == nullptr) {
        SIGN_TRACE("Error: pXadesSignPara not found\n");
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
    if (!FIELD_PRESENT_AND_DEFINED(s.xadesPara, pSignerCert)) {
        SIGN_TRACE("Certificate not present\n");
        ATL::AtlThrow(E_INVALIDARG);
    }
    s.signingCert.AttachCopy(s.xadesPara->pSignerCert);
    if (!s.provider.Acquire(s.signingCert.GetHandle(), CRYPT_ACQUIRE_USE_PROV_INFO_FLAG)) {
        TRV_THROW_LAST(xades_db_ctx,
                       "::CryptAcquireCertificatePrivateKey( signingCert.GetHandle(), "
                       "CRYPT_ACQUIRE_USE_PROV_INFO_FLAG, NULL, &hProv, &dwKeySpec, &mustFree)");
    }
}

// RFC 5280 6.1: the signer's chain valid now, before anything is signed, when the caller asks.
void CheckChainNow(CXadesSigning& s) {
    if (s.flags & XADES_FLAG_CHECK_CHAIN_NOW) {
        unsigned int status = 0;
        TRV_CHECK_HR(xades_db_ctx, IsCertChainValidForSignatureOnTimeNow(s.signingCert, &status));
        TRV_CHECK_HR(xades_db_ctx, (HRESULT)status);
    }
}

// Parsed from the caller's bytes themselves: the parser keeps nothing of them. A document that
// gets an enveloped signature is read as a stream, its content never held as a tree.
void ParseDocument(CXadesSigning& s) {
    if (s.form == XML_XADES_SIGNATURE_TYPE_ENVELOPED) {
        TRV_CHECK_HR(xades_db_ctx, s.doc.ImportStreamed(s.pbToBeSigned, s.cbToBeSigned));
    } else {
        TRV_CHECK_HR(xades_db_ctx, s.doc.Import(s.pbToBeSigned, s.cbToBeSigned));
    }
}

// XML-Signature core generation (3.1.1, 3.1.2): the DigestMethod of the References and the
// SignatureMethod, the certificate's own unless the caller names them, the key over the
// certificate, and the OIDs of both methods.
void ChooseMethods(CXadesSigning& s) {
    SIGN_TRACE("Signing certificate, pSignerCert=%p\n",
               static_cast<const void*>(s.signingCert.GetHandle()));
    GetMethod(s.signingCert, s.digestMethod, s.signatureMethod);
    if (FIELD_PRESENT_AND_DEFINED(s.xadesPara, szDigestMethod)) {
        s.digestMethod = s.xadesPara->szDigestMethod;
    }
    if (FIELD_PRESENT_AND_DEFINED(s.xadesPara, szSignatureMethod)) {
        s.signatureMethod = s.xadesPara->szSignatureMethod;
    }
    SIGN_TRACE("digestMethod=%s\n", s.digestMethod.GetString());
    SIGN_TRACE("signatureMethod=%s\n", s.signatureMethod.GetString());
    TRV_CHECK_HR(xades_db_ctx, s.key.InitByCertificate(s.signingCert.GetHandle(), 3));

    GetDigestOid(s.digestMethod, s.digestOid);
    GetSignatureOid(s.signatureMethod, s.signatureOid);
    if (s.digestOid.IsEmpty() || s.signatureOid.IsEmpty()) {
        SIGN_TRACE("Exception thrown: _hr\n");
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
}

// XAdES SigningCertificateV2: the signer's certificate digest under the digest method, with its
// issuer and serial number.
void IdentifySigner(CXadesSigning& s) {
    PCCERT_CONTEXT signer = s.signingCert.GetHandle();
    Trovane::CBlob certificateBlob(signer->pbCertEncoded, signer->cbCertEncoded);
    s.signerId.emplace(Trovane::ASN1::OtherCertIDFromCertificate(
        certificateBlob, Trovane::ASN1::CAlgorithmIdentifierEx(s.digestOid.GetString()), true));
}

// RFC 3161: the time-stamp service of the unsigned properties' tokens. The call's own records
// reach to the authentication members; the service record's proxy, when it names one, comes
// before the caller's proxy record.
void ConnectTimeStampService(CXadesSigning& s) {
    s.tspService.dwSize = (DWORD)FIELD_END(&s.tspService, pAuthPara);
    s.tspProxy.dwSize = (DWORD)FIELD_END(&s.tspProxy, pProxyAuthPara);
    s.callerService = FIELD_PRESENT_AND_DEFINED(s.xadesPara, pTspConnectionPara)
                          ? s.xadesPara->pTspConnectionPara
                          : nullptr;
    s.callerProxy =
        FIELD_PRESENT_AND_DEFINED(s.xadesPara, pProxyPara) ? s.xadesPara->pProxyPara : nullptr;
    s.tspProxyPara = s.callerProxy;
    PCADES_SERVICE_CONNECTION_PARA callerService = s.callerService;
    if (callerService != nullptr) {
        if (FIELD_PRESENT(callerService, wszUri)) {
            s.tspService.wszUri = callerService->wszUri;
        }
        if (FIELD_PRESENT(callerService, pAuthPara)) {
            s.tspService.pAuthPara = callerService->pAuthPara;
        }
        if (FIELD_PRESENT(callerService, wszProxyUri)) {
            s.tspProxy.wszProxyUri = callerService->wszProxyUri;
            s.tspProxyPara = &s.tspProxy;
        }
        if (FIELD_PRESENT(callerService, pProxyAuthPara)) {
            s.tspProxy.pProxyAuthPara = callerService->pProxyAuthPara;
        }
    }
}

// XAdES-C and XAdES-X-L: the store and the response list into which the chain validations of
// this signing collect the evidence the references and values are written from.
void OpenEvidenceCollection(CXadesSigning& s) {
    if (FAILED(s.evidenceStore.Open(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr))) {
        SIGN_TRACE("Exception thrown: _hr\n");
        ATL::AtlThrow(trv::hresult_of_last_error());
    }
    s.evidence.emplace(s.digestOid.GetString(), s.evidenceStore, s.ocspResponses);
}

// The internal records the form functions, the property writers and the time-stamp and evidence
// steps read.
void FillInternalRecords(CXadesSigning& s) {
    _XADES_SIGN_SERVICE_PARA_INT& service = s.service;
    service.pOcspResponses = &s.ocspResponses;
    service.pEvidenceStore = &s.evidenceStore;
    service.pEvidence = &*s.evidence;
    service.digestOid = s.digestOid;
    service.pTspServicePara = &s.tspService;
    service.pTspProxyPara = s.tspProxyPara;
    service.pOcspProxyPara = s.callerProxy;
    service.hAdditionalStore =
        FIELD_PRESENT(s.xadesPara, hAdditionalStore) ? s.xadesPara->hAdditionalStore : nullptr;
    service.fRequestTsaCert = (s.flags & XADES_FLAG_NO_TSA_CERT_REQUEST) ? 0 : 1;
    service.fExtraFlag4 = (s.flags & XADES_FLAG_REQUEST_FLAG) ? 1 : 0;
    service.dwFlags = s.flags;

    _XADES_SIGN_PARA_INT& para = s.para;
    para.dwXadesType = s.xadesType;
    para.dwSignatureForm = s.form;
    para.dwSignatureTypeWord = s.typeWord;
    para.pSignerCert = &s.signingCert;
    para.pSigningCertId = &*s.signerId;
    para.digestMethod = s.digestMethod;
    para.signatureMethod = s.signatureMethod;
    para.digestOid = s.digestOid;
    para.signatureOid = s.signatureOid;
    para.hAdditionalStore = service.hAdditionalStore;
    para.pTspConnectionPara = s.callerService;
    para.pProxyPara = s.callerProxy;
    para.pExtraPara = s.extra;
    para.pServicePara = &service;
}

// XML-Signature core generation (3.1) in the form asked for; the XAdES qualifying properties are
// written on the way (the signed ones before the SignatureValue, the unsigned ones after).
void SignInForm(CXadesSigning& s) {
    HRESULT hr = S_OK;
    ATL::CStringA xpath = s.xpathString ? s.xpathString : "";
    switch (s.form) {
        case XML_XADES_SIGNATURE_TYPE_ENVELOPED:
            hr = SignEnvelopedImpl(s.key, s.doc, s.signatureMethod, s.digestMethod, s.para);
            break;
        case XML_XADES_SIGNATURE_TYPE_ENVELOPING:
            hr = SignEnvelopingImpl(s.key, s.doc, s.signatureMethod, s.digestMethod, s.para);
            break;
        case XML_XADES_SIGNATURE_TYPE_TEMPLATE:
            hr = SignTemplateImpl(s.key, s.doc, xpath, s.para);
            break;
        default:
            // A form the type checks let through (a high word of 1 or 2 passes them with any form).
            SIGN_TRACE("Error: Unsupported signature type.\n");
            ATL::AtlThrow(E_INVALIDARG);
    }
    TRV_CHECK_HR(xades_db_ctx, hr);
}

// The tree is freed as it is serialised, before the result is copied out in one piece.
void HandOutSignedDocument(CXadesSigning& s) {
    CXmlText signedDocument;
    TRV_CHECK_HR(xades_db_ctx, s.doc.ExportAndFree(signedDocument));
    if (signedDocument.Empty()) {
        // Never a success without the signed document.
        SIGN_TRACE("Exception thrown: _hr\n");
        ATL::AtlThrow(XML_E_MISSING);
    }
    TRV_CHECK_HR(xades_db_ctx, signedDocument.MoveToBlob(s.ppSignedBlob));
}

BOOL XadesSignImpl(PXADES_SIGN_MESSAGE_PARA pSignPara, const char* pXPathString,
                   const BYTE* pbToBeSigned, DWORD cbToBeSigned, PCRYPT_DATA_BLOB* ppSignedBlob) {
    CXadesSigning s(pSignPara, pXPathString, pbToBeSigned, cbToBeSigned, ppSignedBlob);
    CheckParameters(s);
    LoadXmlLibraries(s);
    TakeSignerKey(s);
    CheckChainNow(s);
    ParseDocument(s);
    ChooseMethods(s);
    IdentifySigner(s);
    ConnectTimeStampService(s);
    OpenEvidenceCollection(s);
    FillInternalRecords(s);
    SignInForm(s);
    HandOutSignedDocument(s);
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

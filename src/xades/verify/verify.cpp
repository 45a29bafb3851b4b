// XadesVerify: every selected signature verified into its own entry of a result array that the
// caller owns from before the first signature is looked at.
#include <cstring>
#include <vector>

#include "asn1rt/asn1rt.h"
#include "common/frame.h"
#include "common/verify_stage.h"
#include "trovane_xades.h"
#include "validation/trace.h"
#include "xades/props/props_names.h"
#include "xades/verify/verify_one.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_xpath.h"

namespace {

const DWORD kNotDetermined = 0xF0000000;

// The elements the caller's expression selects, or without one every ds:Signature of the
// document in document order (found by a walk: an XPath run over a large document costs more than
// the rest of the verification).
std::vector<xmlNodePtr> SelectSignatures(xmlDocPtr document, const char* pXPathString) {
    if (pXPathString == nullptr || pXPathString[0] == 0) {
        return FindElementsByName(document, "Signature", XADES_NAMES_DSIG_NS);
    }
    CXMLXPathInternal xpath;
    xmlNodeSetPtr nodes = xpath.GetNodesFromDoc(document, ATL::CStringA(pXPathString));
    if (nodes == nullptr) {
        return {};
    }
    return std::vector<xmlNodePtr>(nodes->nodeTab, nodes->nodeTab + nodes->nodeNr);
}

}  // namespace

// ---- the result array ---------------------------------------------------------------------------

BOOL CXadesVerificationInfoArrayPtr::FreeOne(PXADES_VERIFICATION_INFO info) {
    if (info == nullptr) {
        return TRUE;
    }
    // Every member was allocated by the library, so every member is released: a dwSize the
    // caller lowered must not turn them into leaks.
    if (info->pSignerCert != nullptr) {
        CertFreeCertificateContext(info->pSignerCert);
        info->pSignerCert = nullptr;
    }
    delete info->pSigningTime;
    info->pSigningTime = nullptr;
    info->pReserved = nullptr;
    delete info->pSignatureTimeStampTime;
    info->pSignatureTimeStampTime = nullptr;
    delete info->pSigAndRefsTimeStampTime;
    info->pSigAndRefsTimeStampTime = nullptr;
    return TRUE;
}

CXadesVerificationInfoArrayPtr::~CXadesVerificationInfoArrayPtr() {
    if (m_array == nullptr) {
        return;
    }
    if (m_array->rgVerificationInfo != nullptr) {
        for (DWORD i = 0; i < m_array->cVerificationInfo; ++i) {
            FreeOne(&m_array->rgVerificationInfo[i]);
        }
        delete[] m_array->rgVerificationInfo;
    }
    delete m_array;
    m_array = nullptr;
}

// ---- XadesVerify --------------------------------------------------------------------------------

namespace {

BOOL XadesVerifyImpl(PXADES_VERIFY_MESSAGE_PARA pVerifyPara, const char* pXPathString,
                     const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                     PXADES_VERIFICATION_INFO_ARRAY* ppVerificationInfo) {
    TRV_ASSERT(xades_db_ctx, !pVerifyPara || FIELD_PRESENT(pVerifyPara, pXadesVerifyPara),
               "!pVerifyPara || FIELD_PRESENT(pVerifyPara, pXadesVerifyPara)");
    PXADES_VERIFICATION_PARA para =
        pVerifyPara != nullptr ? pVerifyPara->pXadesVerifyPara : nullptr;
    if (para != nullptr) {
        DWORD t = FIELD_PRESENT(para, dwSignatureType) ? para->dwSignatureType : 0;
        DWORD dwXadesType = t & 0xFFF0;
        TRV_ASSERT(xades_db_ctx,
                   dwXadesType == XADES_T || dwXadesType == XADES_BES ||
                       dwXadesType == XADES_X_LONG_TYPE_1 || (t & 0xFFE0) == 0,
                   "!pXadesVerifyPara || (XADES_XMLDSIG == dwXadesType) || (XADES_DEFAULT == "
                   "dwXadesType) || (XADES_X_LONG_TYPE_1 == dwXadesType) || (XADES_BES == "
                   "dwXadesType) || (XADES_T == dwXadesType)");
        DWORD high = t >> 16;
        TRV_ASSERT(xades_db_ctx, high == 1 || high == 2 || dwXadesType == 0 || (t & 0xF) < 3,
                   "!pXadesVerifyPara || (HIWORD(XADES_DISABLE_REDUNDANCY) == "
                   "HIWORD(pXadesVerifyPara->dwSignatureType)) || "
                   "(HIWORD(XADES_USE_OCSP_AUTHORIZED_POLICY) == "
                   "HIWORD(pXadesVerifyPara->dwSignatureType)) || "
                   "(XML_XADES_SIGNATURE_TYPE_ENVELOPED == dwSignatureType) || "
                   "(XML_XADES_SIGNATURE_TYPE_ENVELOPING == dwSignatureType) || "
                   "(XML_XADES_SIGNATURE_TYPE_TEMPLATE == dwSignatureType) || (0 == dwXadesType)");
    }
    if (ppVerificationInfo != nullptr) {
        *ppVerificationInfo = nullptr;
    }
    TRV_ASSERT(xades_db_ctx, pbSignedBlob, "pbSignedBlob");
    XTRACE("Input parameters checked.\n");

    TRV_CHECK_HR(xades_db_ctx, LoadXMLLibs());
    LibXML2Tracer tracer;
    // The chain engine traces into "xades" while it works for a XAdES function.
    Trovane::PKI::CEngineTraceScope engineTrace(xades_db_ctx);

    CXMLDocPtrEx document;
    TRV_CHECK_HR(xades_db_ctx, document.Import(pbSignedBlob, cbSignedBlob));
    TRV_CHECK_HR(xades_db_ctx, document.RegisterWsuID());

    std::vector<xmlNodePtr> nodes = SelectSignatures(document.GetHandle(), pXPathString);
    const DWORD count = static_cast<DWORD>(nodes.size());

    CXadesVerificationInfoArrayPtr owner(new _XADES_VERIFICATION_INFO_ARRAY);
    owner.get()->dwSize = sizeof(_XADES_VERIFICATION_INFO_ARRAY);
    owner.get()->cVerificationInfo = 0;
    owner.get()->rgVerificationInfo = nullptr;
    owner.get()->rgVerificationInfo = new _XADES_VERIFICATION_INFO[count > 0 ? count : 1];
    owner.get()->cVerificationInfo = count;
    for (DWORD i = 0; i < count; ++i) {
        PXADES_VERIFICATION_INFO e = &owner.get()->rgVerificationInfo[i];
        std::memset(e, 0, sizeof *e);
        e->dwSize = sizeof(_XADES_VERIFICATION_INFO);
        e->dwXadesType = kNotDetermined;
    }
    PXADES_VERIFICATION_INFO_ARRAY array = owner.get();
    if (ppVerificationInfo != nullptr) {
        *ppVerificationInfo = owner.Release();
    }

    if (count == 0) {
        XTRACE("Error: <Signature> nodes not found.\n");
        // The caller keeps the empty array; the failure still says why.
        ATL::AtlThrow(CRYPT_E_NOT_FOUND);
    }
    for (DWORD i = 0; i < count; ++i) {
        array->rgVerificationInfo[i].dwStatus = Trovane::kStageNotVerified;
    }
    XTRACE("%d <Signature> nodes found.\n", count);

    BOOL result = TRUE;
    HRESULT firstFailure = S_OK;
    HRESULT exceptionCode = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        try {
            HRESULT hr = VerifyOneSignatureImpl(nodes[i], document, para,
                                                &array->rgVerificationInfo[i], static_cast<int>(i));
            if (hr != S_OK && firstFailure == S_OK) {
                firstFailure = hr;
            }
            if (FAILED(hr)) {
                result = FALSE;
            }
        } catch (const ATL::CAtlException& e) {
            exceptionCode = e.m_hr;
            XTRACE("VerifyOneSignatureImpl() for %d has caused a CAtlException, m_hr=0x%08x\n", i,
                   static_cast<unsigned>(e.m_hr));
            result = FALSE;
        } catch (...) {
            XTRACE("VerifyOneSignatureImpl() for %d has caused an unknown exception.\n", i);
            exceptionCode = E_UNEXPECTED;
            result = FALSE;
        }
    }
    if (result) {
        return TRUE;
    }
    XTRACE("XadesVerifyImpl() has failed because one or more signatures are invalid.\n");
    HRESULT code = exceptionCode != S_OK ? exceptionCode : firstFailure;
    if (!FAILED(code)) {
        // A FALSE always carries a last error.
        code = E_FAIL;
    }
    XTRACE("Exception thrown: _hr\n");
    ATL::AtlThrow(code);
}

}  // namespace

extern "C" BOOL WINAPI XadesVerify(PXADES_VERIFY_MESSAGE_PARA pVerifyPara, const char* pXPathString,
                                   const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                                   PXADES_VERIFICATION_INFO_ARRAY* ppVerificationInfo) {
    XTRACE(
        "(pVerifyPara=%p, pXPathString=%s, pbSignedBlob=%p, cbSignedBlob=%d, "
        "ppVerificationInfo=%p)\n",
        static_cast<void*>(pVerifyPara), pXPathString != nullptr ? pXPathString : "(null)",
        static_cast<const void*>(pbSignedBlob), cbSignedBlob,
        static_cast<void*>(ppVerificationInfo));
    BOOL res = Trovane::Frame::RunExported(xades_db_ctx, "XadesVerify", FALSE, [&] {
        return XadesVerifyImpl(pVerifyPara, pXPathString, pbSignedBlob, cbSignedBlob,
                               ppVerificationInfo);
    });
    return res;
}

extern "C" BOOL WINAPI
XadesFreeVerificationInfoArray(PXADES_VERIFICATION_INFO_ARRAY pVerificationInfo) {
    XTRACE("(pVerificationInfo=%p)\n", static_cast<void*>(pVerificationInfo));
    BOOL res =
        Trovane::Frame::RunExported(xades_db_ctx, "XadesFreeVerificationInfoArray", FALSE, [&] {
            CXadesVerificationInfoArrayPtr owner(pVerificationInfo);
            return TRUE;
        });
    return res;
}

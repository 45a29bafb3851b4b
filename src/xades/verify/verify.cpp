// XadesVerify: every selected signature verified into its own entry of a result array that the
// caller owns from before the first signature is looked at.
#include <cstring>
#include <vector>

#include "asn1rt/asn1rt.h"
#include "common/frame.h"
#include "common/verify_stage.h"
#include "provider/pkirequest.h"
#include "support/call_stores.h"
#include "trovane_xades.h"
#include "validation/engine/trace.h"
#include "xades/props/props_names.h"
#include "xades/verify/verify_one.h"
#include "xades/verify/verify_streamed.h"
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

// Checks the caller's verification parameters (raising on a fault).
void CheckVerifyParameters(PXADES_VERIFY_MESSAGE_PARA pVerifyPara) {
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
}

// Reads the document for verification: as a stream where verifying over its skeleton is exact
// and the caller selects no signatures of its own, whole otherwise. True when read as a stream.
bool ReadForVerification(CXMLDocPtrEx& document, bool streamAllowed, const char* pXPathString,
                         const BYTE* pbSignedBlob, DWORD cbSignedBlob) {
    if (streamAllowed && (pXPathString == nullptr || pXPathString[0] == 0) &&
        StreamedVerificationMayBeExact(pbSignedBlob, cbSignedBlob) &&
        document.ImportKeepingSignatures(pbSignedBlob, cbSignedBlob)) {
        if (StreamedVerificationIsExact(document)) {
            XTRACE_AS("XadesVerifyImpl", "The document is verified as read as a stream.\n");
            return true;
        }
        document.Cleanup();
    }
    TRV_CHECK_HR(xades_db_ctx, document.Import(pbSignedBlob, cbSignedBlob));
    return false;
}

// Verifies every selected signature into a new array held by owner (none when the document cannot
// be read); S_OK when all passed, else the code XadesVerify reports. streamed tells whether the
// document was read as a stream.
HRESULT VerifyDocument(PXADES_VERIFICATION_PARA para, const char* pXPathString,
                       const BYTE* pbSignedBlob, DWORD cbSignedBlob, bool streamAllowed,
                       CXadesVerificationInfoArrayPtr& owner, bool& streamed) {
    streamed = false;
    try {
        CXMLDocPtrEx document;
        streamed =
            ReadForVerification(document, streamAllowed, pXPathString, pbSignedBlob, cbSignedBlob);
        TRV_CHECK_HR(xades_db_ctx, document.RegisterWsuID());

        std::vector<xmlNodePtr> nodes = SelectSignatures(document.GetHandle(), pXPathString);
        const DWORD count = static_cast<DWORD>(nodes.size());

        CXadesVerificationInfoArrayPtr made(new _XADES_VERIFICATION_INFO_ARRAY);
        made.get()->dwSize = sizeof(_XADES_VERIFICATION_INFO_ARRAY);
        made.get()->cVerificationInfo = 0;
        made.get()->rgVerificationInfo = nullptr;
        made.get()->rgVerificationInfo = new _XADES_VERIFICATION_INFO[count > 0 ? count : 1];
        made.get()->cVerificationInfo = count;
        for (DWORD i = 0; i < count; ++i) {
            PXADES_VERIFICATION_INFO e = &made.get()->rgVerificationInfo[i];
            std::memset(e, 0, sizeof *e);
            e->dwSize = sizeof(_XADES_VERIFICATION_INFO);
            e->dwXadesType = kNotDetermined;
        }
        PXADES_VERIFICATION_INFO_ARRAY array = made.get();
        owner.Reset(made.Release());

        if (count == 0) {
            XTRACE("Error: <Signature> nodes not found.\n");
            // The caller keeps the empty array; the failure still says why.
            return CRYPT_E_NOT_FOUND;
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
                HRESULT hr = VerifyOneSignatureImpl(
                    nodes[i], document, para, &array->rgVerificationInfo[i], static_cast<int>(i));
                if (hr != S_OK && firstFailure == S_OK) {
                    firstFailure = hr;
                }
                if (FAILED(hr)) {
                    result = FALSE;
                }
            } catch (const ATL::CAtlException& e) {
                exceptionCode = e.m_hr;
                XTRACE("VerifyOneSignatureImpl() for %d has caused a CAtlException, m_hr=0x%08x\n",
                       i, static_cast<unsigned>(e.m_hr));
                result = FALSE;
            } catch (...) {
                XTRACE("VerifyOneSignatureImpl() for %d has caused an unknown exception.\n", i);
                exceptionCode = E_UNEXPECTED;
                result = FALSE;
            }
        }
        if (result) {
            return S_OK;
        }
        XTRACE("XadesVerifyImpl() has failed because one or more signatures are invalid.\n");
        HRESULT code = exceptionCode != S_OK ? exceptionCode : firstFailure;
        XTRACE("Exception thrown: _hr\n");
        // A FALSE always carries a last error.
        return FAILED(code) ? code : E_FAIL;
    } catch (const ATL::CAtlException& e) {
        return FAILED(e.m_hr) ? e.m_hr : E_FAIL;
    }
}

bool SameTime(const FILETIME* a, const FILETIME* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return a->dwLowDateTime == b->dwLowDateTime && a->dwHighDateTime == b->dwHighDateTime;
}

bool SameCertificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

// Whether two verifications of one document gave the same verdict in everything the caller sees.
bool SameVerdict(HRESULT hr1, PXADES_VERIFICATION_INFO_ARRAY a, HRESULT hr2,
                 PXADES_VERIFICATION_INFO_ARRAY b) {
    if (hr1 != hr2 || (a == nullptr) != (b == nullptr)) {
        return false;
    }
    if (a == nullptr) {
        return true;
    }
    if (a->cVerificationInfo != b->cVerificationInfo) {
        return false;
    }
    for (DWORD i = 0; i < a->cVerificationInfo; ++i) {
        const _XADES_VERIFICATION_INFO& x = a->rgVerificationInfo[i];
        const _XADES_VERIFICATION_INFO& y = b->rgVerificationInfo[i];
        if (x.dwStatus != y.dwStatus || x.dwXadesType != y.dwXadesType ||
            !SameCertificate(x.pSignerCert, y.pSignerCert) ||
            !SameTime(x.pSigningTime, y.pSigningTime) ||
            !SameTime(x.pSignatureTimeStampTime, y.pSignatureTimeStampTime) ||
            !SameTime(x.pSigAndRefsTimeStampTime, y.pSigAndRefsTimeStampTime)) {
            return false;
        }
    }
    return true;
}

BOOL XadesVerifyImpl(PXADES_VERIFY_MESSAGE_PARA pVerifyPara, const char* pXPathString,
                     const BYTE* pbSignedBlob, DWORD cbSignedBlob,
                     PXADES_VERIFICATION_INFO_ARRAY* ppVerificationInfo) {
    CheckVerifyParameters(pVerifyPara);
    PXADES_VERIFICATION_PARA para =
        pVerifyPara != nullptr ? pVerifyPara->pXadesVerifyPara : nullptr;
    if (ppVerificationInfo != nullptr) {
        *ppVerificationInfo = nullptr;
    }
    TRV_ASSERT(xades_db_ctx, pbSignedBlob, "pbSignedBlob");
    XTRACE("Input parameters checked.\n");

    TRV_CHECK_HR(xades_db_ctx, LoadXMLLibs());
    LibXML2Tracer tracer;
    // The chain engine traces into "xades" while it works for a XAdES function.
    Trovane::PKI::CEngineTraceScope engineTrace(xades_db_ctx);

    // Every signature of the document, its stamps and every chain built share one open of each
    // system store: one verification trusts the stores as they were when it first looked.
    trv::CallStores callStores;
    // ... and one network time-out: an origin that did not answer is asked once per call.
    CPKINetworkCall networkCall;
    const XadesVerifyReading reading = GetXadesVerifyReading();
    CXadesVerificationInfoArrayPtr owner;
    bool streamed = false;
    HRESULT hr = VerifyDocument(para, pXPathString, pbSignedBlob, cbSignedBlob,
                                reading != XadesVerifyReading::kTreeOnly, owner, streamed);
    if (streamed) {
        bool differed = false;
        if (reading == XadesVerifyReading::kCompared) {
            CXadesVerificationInfoArrayPtr whole;
            bool again = false;
            HRESULT wholeHr =
                VerifyDocument(para, pXPathString, pbSignedBlob, cbSignedBlob, false, whole, again);
            differed = !SameVerdict(hr, owner.get(), wholeHr, whole.get());
            if (differed) {
                XTRACE("Error: the stream gave 0x%08x, the whole tree 0x%08x.\n",
                       static_cast<unsigned>(hr), static_cast<unsigned>(wholeHr));
            }
        }
        CountStreamedVerification(differed);
    }
    if (ppVerificationInfo != nullptr) {
        *ppVerificationInfo = owner.Release();
    }
    if (FAILED(hr)) {
        ATL::AtlThrow(hr);
    }
    return TRUE;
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

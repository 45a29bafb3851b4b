/*
 * Checks a request to enhance one signer of an open message and settles which certificate belongs
 * to that signer, then accepts the message as it stands or refuses. The exported function traces
 * its arguments and runs the implementation inside CadesFrame::Run. The implementation validates
 * the parameters, reads the signer's certificate identifier and takes the certificate from the
 * caller or from a store search; either one must match the identifier. A CAdES-BES request then
 * returns TRUE without touching the message, and the other accepted forms end in E_NOTIMPL.
 */
#include "cades/enhance.h"

#include "asn1/cert_id.h"
#include "asn1/general_name.h"
#include "cades/frame.h"
#include "common/atl2.h"
#include "common/signing_cert_id.h"

namespace {

// The certificate named by the identifier among the message's certificates and the user's "My"
// and "Addressbook" stores, detached from its store; empty when none matches.
ATL2::CCertContext FindBySignerId(HCRYPTMSG msg, const Trovane::ASN1::COtherCertID& id) {
    ATL2::CCertContext found;
    const Trovane::ASN1::CIssuerSerial* issuerSerial = id.get_issuerSerial();
    // The emptiness test has to come before front() below. An empty result is not an error here;
    // the caller's assertion on the certificate turns it into one.
    if (issuerSerial == nullptr || issuerSerial->get_issuer().empty()) {
        return found;
    }
    // Only a directory name can be looked up as an issuer.
    const Trovane::CBlob* issuer = issuerSerial->get_issuer().front().get_directoryName();
    if (issuer == nullptr) {
        return found;
    }
    // A collection store lets one search loop cover the message and both user stores. A store that
    // fails to open is left out and the search goes on with the rest.
    ATL2::CCertStore collection;
    if (FAILED(collection.Open(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr))) {
        return found;
    }
    ATL2::CCertStore own;
    if (SUCCEEDED(own.Open(CERT_STORE_PROV_MSG, ATL2::kDefaultEncoding, 0,
                           CERT_STORE_READONLY_FLAG, msg))) {
        collection.AddStoreToCollection(own, 0, 0);
    }
    for (const wchar_t* name : {L"My", L"Addressbook"}) {
        ATL2::CCertStore system;
        if (SUCCEEDED(system.Open(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                                  name))) {
            collection.AddStoreToCollection(system, 0, 0);
        }
    }
    CERT_NAME_BLOB name{(DWORD)issuer->cbData(), const_cast<BYTE*>(issuer->pbData())};
    ATL2::CCertContext cert;
    // Passing cert back in continues after the last match. An issuer name is shared by the
    // certificates of that issuer, so the full identifier decides: with three from one issuer the
    // loop may take three rounds.
    while (SUCCEEDED(collection.FindCertificate(cert, CERT_FIND_ISSUER_NAME, &name))) {
        if (Trovane::ASN1::OtherCertIDMatches(
                id, Trovane::CBlob(cert->pbCertEncoded, cert->cbCertEncoded))) {
            // When detaching fails, found stays empty and the search still ends.
            if (SUCCEEDED(cert.DetachFromStore())) {
                found = cert;
            }
            break;
        }
    }
    return found;
}

BOOL CadesMsgEnhanceSignatureImpl(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                  const _CADES_SIGN_PARA* pCadesSignPara) {
    const _CADES_SIGN_PARA* p = pCadesSignPara;
    CADES_ASSERT(ades_db_ctx, hCryptMsg != nullptr, "hCryptMsg");
    CADES_ASSERT(ades_db_ctx, !p || FIELD_PRESENT(p, dwCadesType),
                 "!pCadesSignPara || FIELD_PRESENT(pCadesSignPara, dwCadesType)");
    const DWORD type = p != nullptr ? p->dwCadesType : CADES_DEFAULT;
    // The low word is the form, the high word an option: 0x00020001 gives form 1 and option 2. The
    // limit further down admits the high words 0, 1 and 2.
    const DWORD form = type & 0xFFFF;
    CADES_ASSERT(ades_db_ctx,
                 form == CADES_A || form == CADES_DEFAULT || form == CADES_X_LONG_TYPE_1 ||
                     form == CADES_BES || form == CADES_T,
                 "!pCadesSignPara || (CADES_A == LOWORD(pCadesSignPara->dwCadesType)) || "
                 "(CADES_DEFAULT == LOWORD(pCadesSignPara->dwCadesType)) || "
                 "(CADES_X_LONG_TYPE_1 == LOWORD(pCadesSignPara->dwCadesType)) || "
                 "(CADES_BES == LOWORD(pCadesSignPara->dwCadesType)) || "
                 "(CADES_T == LOWORD(pCadesSignPara->dwCadesType))");
    CADES_ASSERT(ades_db_ctx, type < 0x30000,
                 "!pCadesSignPara || (HIWORD(CADES_DISABLE_REDUNDANCY) == "
                 "HIWORD(pCadesSignPara->dwCadesType)) || (HIWORD(CADES_USE_OCSP_AUTHORIZED_POLICY) "
                 "== HIWORD(pCadesSignPara->dwCadesType)) || (0 == HIWORD(pCadesSignPara->dwCadesType))");
    TRV_TRACE_TO(ades_db_ctx, "Input parameters checked\n");

    Trovane::ASN1::COtherCertID signerId = GetSignerCertId(hCryptMsg, dwSignatureIndex, false, true);
    TRV_TRACE_TO(ades_db_ctx, "Signer certificate ID found\n");
    ATL2::CCertContext signer;
    if (p != nullptr && FIELD_PRESENT_AND_DEFINED(p, pSignerCert)) {
        signer.AttachCopy(p->pSignerCert);
    } else {
        signer = FindBySignerId(hCryptMsg, signerId);
    }
    CADES_ASSERT(ades_db_ctx, !signer.IsEmpty(), "signer.GetHandle()");
    TRV_TRACE_TO(ades_db_ctx, "pSignerCert=%p\n", (const void*)signer.GetHandle());
    // This covers a certificate handed in by the caller too, so one that belongs to another signer
    // fails here.
    CADES_ASSERT(ades_db_ctx,
                 Trovane::ASN1::OtherCertIDMatches(
                     signerId, Trovane::CBlob(signer->pbCertEncoded, signer->cbCertEncoded)),
                 "signerId == verifyId");
    // Placed after the certificate checks, so a CAdES-BES request also fails when no certificate
    // is found for the signer.
    if (form == CADES_BES) {
        TRV_TRACE_TO(ades_db_ctx,
                     "Only to CAdES-A or CAdES-X LONG TYPE 1 or CAdES-T can be enhanced.\n");
        return TRUE;
    }
    // Time-stamps and evidence are not produced by this build.
    TRV_TRACE_TO(ades_db_ctx, "Forms beyond CAdES-BES are not available\n");
    // A null pCadesSignPara counts as CADES_DEFAULT and so ends here as well.
    CADES_THROW_NAMED(ades_db_ctx, E_NOTIMPL);
}

}  // namespace

extern "C" BOOL WINAPI CadesMsgEnhanceSignature(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                                PCADES_SIGN_PARA pCadesSignPara) {
    TRV_TRACE_TO(ades_db_ctx, "(hCryptMsg=%p, dwSignatureIndex=%d, pCadesSignPara=%p)\n",
                 (void*)hCryptMsg, (int)dwSignatureIndex, (void*)pCadesSignPara);
    BOOL res = CadesFrame::Run(ades_db_ctx, __func__, FALSE, [&] {
        return CadesMsgEnhanceSignatureImpl(hCryptMsg, dwSignatureIndex, pCadesSignPara);
    });
    TRV_TRACE_TO(ades_db_ctx, "(res=%d, GetLastError=0x%08x\n", res, (unsigned)CSP_GetLastError());
    return res;
}

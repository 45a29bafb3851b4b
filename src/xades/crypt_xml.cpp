// CryptEncryptXml and CryptDecryptXml: a whole XML document encrypted under a fresh GOST 28147-89
// session key that travels to every recipient by the GOST key transport of its certificate, and
// decrypted again with a recipient's private key.
#include "common/frame.h"
#include "trovane_xades.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_encctx.h"
#include "xades/xml/xml_key.h"
#include "xades/xml/xml_libs.h"

namespace {

// Shared by the recipient checks: a null certificate, one without pCertInfo, and one whose key
// name cannot be made.
const HRESULT kBadRecipient = CRYPT_E_RECIPIENT_NOT_FOUND;

// The document first gets an empty encryption template, then one entry per recipient, and Encrypt
// fills them all in at the end. The output pointer is handed on only to Export, the last step, so
// an earlier failure leaves the caller's variable as it was.
BOOL CryptEncryptXmlImpl(PCRYPT_ENCRYPT_MESSAGE_PARA pEncryptPara, DWORD cRecipientCert,
                         PCCERT_CONTEXT rgpRecipientCert[], const BYTE* pbToBeEncrypted,
                         DWORD cbToBeEncrypted, PCRYPT_DATA_BLOB* ppEncryptedBlob) {
    TRV_ASSERT(xades_db_ctx, pEncryptPara, "pEncryptPara");
    // The count is tested like the pointers: with zero recipients nobody could recover the session
    // key.
    TRV_ASSERT(xades_db_ctx, cRecipientCert, "cRecipientCert");
    TRV_ASSERT(xades_db_ctx, rgpRecipientCert, "rgpRecipientCert");
    TRV_ASSERT(xades_db_ctx, pbToBeEncrypted, "pbToBeEncrypted");
    TRV_ASSERT(xades_db_ctx, ppEncryptedBlob, "ppEncryptedBlob");
    XTRACE("Input parameters checked.\n");

    TRV_CHECK_HR(xades_db_ctx, LoadXMLLibs());
    // Declared before the document and the context, so it is destroyed after them and still exists
    // while they are cleaned up.
    LibXML2Tracer tracer;

    // The session key comes first: an unsupported algorithm fails before the document is read.
    const char* algOid = pEncryptPara->ContentEncryptionAlgorithm.pszObjId;
    CXMLSecKeyPtrEx sessionKey;
    // pszObjId may be null; Generate then receives an empty string instead of a null pointer.
    TRV_CHECK_HR(xades_db_ctx, sessionKey.Generate(algOid != nullptr ? algOid : "", 0));

    CEncXmlDoc doc;
    TRV_CHECK_HR(xades_db_ctx, doc.Import(pbToBeEncrypted, cbToBeEncrypted));
    // The template has to be in the document before recipient entries are added to it.
    TRV_CHECK_HR(xades_db_ctx, doc.CreateEncDataTemplate(algOid));

    CEncXmlCtx ctx;
    TRV_CHECK_HR(xades_db_ctx, ctx.Create());

    for (DWORD certIndex = 0; certIndex < cRecipientCert; ++certIndex) {
        PCCERT_CONTEXT cert = rgpRecipientCert[certIndex];
        // Tested before pCertInfo is read below. One bad entry fails the whole call instead of
        // being skipped, so the caller never gets a document that a listed recipient cannot open.
        TRV_ASSERT_HR(xades_db_ctx, cert != nullptr && cert->pCertInfo != nullptr,
                      "rgpRecipientCert[certIndex]", kBadRecipient);
        ATL::CStringA keyName;
        // The name comes from the certificate's thumbprint. It goes into both the recipient's
        // template entry and the key added to the context, and this shared name is what pairs the
        // two during encryption.
        TRV_ASSERT_HR(xades_db_ctx, SUCCEEDED(CEncXmlCtx::RecipientKeyName(cert, keyName)),
                      "CertGetCertificateThumbprint(rgpRecipientCert[certIndex], strThumbprint)",
                      kBadRecipient);
        TRV_CHECK_HR(xades_db_ctx,
                     doc.AddRecipientTemplate(
                         cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId, keyName));
        CXMLSecKeyPtrEx recipientKey;
        // Only the public key is loaded; wrapping the session key needs nothing more, and the
        // sender does not hold the recipient's private key.
        TRV_CHECK_HR(xades_db_ctx, recipientKey.InitByCertificate(cert, xmlSecKeyDataTypePublic));
        TRV_CHECK_HR(xades_db_ctx, recipientKey.SetKeyName(keyName));
        TRV_CHECK_HR(xades_db_ctx, ctx.AddRecipientKey(recipientKey));
    }

    // Runs once, after the loop, because the same session key is wrapped for every recipient
    // already in the template.
    TRV_CHECK_HR(xades_db_ctx, ctx.Encrypt(doc, sessionKey));
    // A document that cannot be written out is a failure, never TRUE without a result.
    TRV_CHECK_HR(xades_db_ctx, doc.Export(ppEncryptedBlob));
    return TRUE;
}

// The reverse path: import the document, offer the caller's stores as a source of keys, decrypt in
// place, and export the same document object. As with encryption, the output pointer is used only
// by the final Export.
BOOL CryptDecryptXmlImpl(PCRYPT_DECRYPT_MESSAGE_PARA pDecryptPara, const BYTE* pbEncryptedBlob,
                         DWORD cbEncryptedBlob, PCRYPT_DATA_BLOB* ppDecryptedBlob) {
    TRV_ASSERT(xades_db_ctx, pDecryptPara, "pDecryptPara");
    TRV_ASSERT(xades_db_ctx, pbEncryptedBlob, "pbEncryptedBlob");
    TRV_ASSERT(xades_db_ctx, cbEncryptedBlob, "cbEncryptedBlob");
    TRV_ASSERT(xades_db_ctx, ppDecryptedBlob, "ppDecryptedBlob");
    // A count of stores without the stores would be read from nowhere.
    TRV_ASSERT(xades_db_ctx, pDecryptPara->cCertStore == 0 || pDecryptPara->rghCertStore,
               "!cCertStore || rghCertStore");
    XTRACE("Input parameters checked.\n");

    TRV_CHECK_HR(xades_db_ctx, LoadXMLLibs());
    LibXML2Tracer tracer;

    CEncXmlDoc doc;
    TRV_CHECK_HR(xades_db_ctx, doc.Import(pbEncryptedBlob, cbEncryptedBlob));
    CEncXmlCtx ctx;
    TRV_CHECK_HR(xades_db_ctx, ctx.Create());
    // Must precede Decrypt, which needs the recipient's private key found through these stores. A
    // count of zero is allowed and adds no stores from the caller. The stores remain the caller's;
    // nothing here closes them.
    TRV_CHECK_HR(xades_db_ctx,
                 ctx.AddKeysStores(pDecryptPara->cCertStore,
                                   reinterpret_cast<void**>(pDecryptPara->rghCertStore)));
    TRV_CHECK_HR(xades_db_ctx, ctx.Decrypt(doc));
    TRV_CHECK_HR(xades_db_ctx, doc.Export(ppDecryptedBlob));
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI CryptEncryptXml(_CRYPT_ENCRYPT_MESSAGE_PARA* pEncryptPara,
                                       DWORD cRecipientCert, PCCERT_CONTEXT rgpRecipientCert[],
                                       const BYTE* pbToBeEncrypted, DWORD cbToBeEncrypted,
                                       PCRYPT_DATA_BLOB* ppEncryptedBlob) {
    // Logged before the checks, so rejected calls leave a trace too. Only addresses and counts are
    // written, never document content, and null pointers do no harm here.
    XTRACE(
        "(pEncryptPara=0x%p, cRecipientCert=%d, rgpRecipientCert=0x%p, pbToBeEncrypted=0x%p, "
        "cbToBeEncrypted=%d, ppEncryptedBlob=0x%p)\n",
        static_cast<void*>(pEncryptPara), cRecipientCert, static_cast<void*>(rgpRecipientCert),
        static_cast<const void*>(pbToBeEncrypted), cbToBeEncrypted,
        static_cast<void*>(ppEncryptedBlob));
    // The work runs inside RunExported because a C++ exception must not cross the C interface;
    // FALSE is passed as the result for that case.
    BOOL res = Trovane::Frame::RunExported(xades_db_ctx, "CryptEncryptXml", FALSE, [&] {
        return CryptEncryptXmlImpl(pEncryptPara, cRecipientCert, rgpRecipientCert, pbToBeEncrypted,
                                   cbToBeEncrypted, ppEncryptedBlob);
    });
    return res;
}

extern "C" BOOL WINAPI CryptDecryptXml(_CRYPT_DECRYPT_MESSAGE_PARA* pDecryptPara,
                                       const BYTE* pbEncryptedBlob, DWORD cbEncryptedBlob,
                                       PCRYPT_DATA_BLOB* ppDecryptedBlob) {
    XTRACE("(pDecryptPara=0x%p, pbEncryptedBlob=0x%p, cbEncryptedBlob=%d, ppEncryptedBlob=0x%p)\n",
           static_cast<void*>(pDecryptPara), static_cast<const void*>(pbEncryptedBlob),
           cbEncryptedBlob, static_cast<void*>(ppDecryptedBlob));
    // Same frame as in CryptEncryptXml, under this function's own name, so failures of the two can
    // be told apart.
    BOOL res = Trovane::Frame::RunExported(xades_db_ctx, "CryptDecryptXml", FALSE, [&] {
        return CryptDecryptXmlImpl(pDecryptPara, pbEncryptedBlob, cbEncryptedBlob, ppDecryptedBlob);
    });
    return res;
}

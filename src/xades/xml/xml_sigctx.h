// The XML-Signature context: signs a prepared Signature template with a caller's key, and for
// verification finds the signer's certificate in the signature itself (KeyInfo, then the XAdES
// certificate values matching the signing-certificate reference) and verifies with its public key.
// It never looks keys up in a keys manager. Reading KeyInfo, the signing-certificate reference and
// the certificate values is the XAdES reading side's business: the caller hands it down as a
// CXMLSignerLocator.
//
// Every context this object makes dereferences only same-document and empty Reference URIs, runs
// only the transforms the signature forms need (enveloped signature, the canonicalisation methods,
// Base64, the XPath filters, the backend's digest and signature methods: xml_transforms.h) and
// follows no RetrievalMethod out of the document; XSLT and external input are never reached from
// a signed document.
#pragma once

#include <libxml/tree.h>
#include <xmlsec/xmldsig.h>

#include "asn1/cert_id.h"
#include "common/atl2.h"
#include "xades/private.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_key.h"
#include "xades/xml/xml_template.h"

// The caller's flag that asks for the lenient resolution of "#name" references: the element whose
// single attribute of local name Id, id or ID (any namespace) has the value, registered or not.
const unsigned int XADES_LENIENT_ID_FLAG = 0x10;

// What the XAdES reading side reads for the context: the certificate of the signature's own
// KeyInfo, its signing-certificate reference and the certificate among its values that the
// reference names.
class CXMLSignerLocator {
public:
    virtual ~CXMLSignerLocator() = default;
    // The signer's certificate as the signature's KeyInfo carries it; S_OK when there is one.
    virtual HRESULT KeyInfoCertificate(CXMLDocPtrEx& document, CXMLSignatureNodePtrEx& signature,
                                       ATL2::CCertContext& certificate) = 0;
    // Reads the signing-certificate reference into id (candidate: the KeyInfo certificate or
    // null). May raise for an unreadable reference.
    virtual HRESULT SigningCertificateReference(xmlNodePtr signature,
                                                Trovane::ASN1::COtherCertID& id,
                                                PCCERT_CONTEXT candidate) = 0;
    // The certificate of the signature's certificate values that id names, when KeyInfo carries
    // none; true when found. Raises nothing.
    virtual bool ValuesCertificate(xmlNodePtr signature, const Trovane::ASN1::COtherCertID& id,
                                   ATL2::CCertContext& certificate) = 0;
};

class CXMLSecDSigCtxPtrEx {
public:
    CXMLSecDSigCtxPtrEx() = default;
    ~CXMLSecDSigCtxPtrEx();
    CXMLSecDSigCtxPtrEx(const CXMLSecDSigCtxPtrEx&) = delete;
    CXMLSecDSigCtxPtrEx& operator=(const CXMLSecDSigCtxPtrEx&) = delete;

    // A new context (a held one is destroyed first). S_OK or XML_E_MISSING.
    HRESULT Create();
    void Delete() noexcept;
    xmlSecDSigCtxPtr GetHandle() const noexcept { return m_pCtx; }
    // Bit 0x10 of flags turns on the lenient "#name" resolution; other bits are ignored.
    void SetFlag(unsigned int flags) noexcept;

    // Signs the template under the signature node with a copy of the key. CRYPT_E_NO_KEY_PROPERTY
    // for an empty key, XML_E_MISSING without a context, the last error as an HRESULT
    // (XML_E_MISSING when none) when the library fails, NTE_BAD_SIGNATURE when no signature came
    // out.
    HRESULT Sign(CXMLSecKeyPtrEx& key, CXMLSignatureNodePtrEx& signature);
    // Verifies with the key set by InitBySignatureNodeAndFillCert; NTE_BAD_SIGNATURE when a digest
    // or the signature value does not match, otherwise as Sign.
    HRESULT Verify(CXMLSignatureNodePtrEx& signature);
    // Reads the signing-certificate reference, finds the signer's certificate and makes the
    // verification key from it. XML_E_MISSING when no certificate is found, else the key's code.
    HRESULT InitBySignatureNodeAndFillCert(CXMLDocPtrEx& doc, CXMLSignatureNodePtrEx& signature,
                                           CXMLSignerLocator& locator);

    // A new reference to the signer's certificate (empty when none); S_OK.
    HRESULT GetCertificate(ATL2::CCertContext& cert);

private:
    xmlSecDSigCtxPtr m_pCtx = nullptr;
    CXMLSecKeyPtrEx m_key;
    ATL2::CCertContext m_cert;
    bool m_lenientIds = false;
};

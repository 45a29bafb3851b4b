// The signing-certificate reference of a XAdES signature (SigningCertificateV2 or
// SigningCertificate) as a certificate identifier, the checks of the signed properties against the
// signer's certificate, and the reading of the signer that an XML-Signature context is handed.
#pragma once

#include <libxml/tree.h>

#include <optional>
#include <string>

#include "asn1/cert_id.h"
#include "common/atl2.h"
#include "util/datetime.h"
#include "win32/winerror.h"
#include "xades/private.h"
#include "xades/xml/xml_sigctx.h"

// Reads the first Cert of the signing-certificate property into certId (unchanged on failure).
// 0x800705BA when an element of the reference is missing; the Base64 decoder's code for a bad
// DigestValue; raises 0x80093101 for a digest method without an OID and the decoders' codes for a
// malformed issuer-serial.
// An IssuerSerial whose X509IssuerName and X509SerialNumber texts name the candidate (the names
// compared whatever their order and string types) takes the candidate's own issuer and serial.
HRESULT ExtractSigningCertificateReference(xmlNode* signature, Trovane::ASN1::COtherCertID& certId,
                                           PCCERT_CONTEXT candidate = nullptr);

// The signing-certificate reference of a signature read once: what the reading returned or raised
// is kept, and what each candidate signer makes of it follows without reading the elements again.
class CSigningCertificateReading {
public:
    explicit CSigningCertificateReading(xmlNode* signature);
    xmlNode* Signature() const { return m_signature; }
    // As ExtractSigningCertificateReference over the signature read, with this candidate.
    HRESULT Apply(Trovane::ASN1::COtherCertID& certId, PCCERT_CONTEXT candidate) const;

private:
    HRESULT Read();

    xmlNode* m_signature;
    HRESULT m_hr = S_OK;
    bool m_raised = false;  // the reading raised m_hr
    Trovane::ASN1::COtherCertID m_digest;
    // How the reference names the issuer and serial: not at all, by the X509IssuerName and
    // X509SerialNumber texts (m_parsed: m_issuerSerial is what they spell), or encoded.
    enum { kNone, kTexts, kEncoded } m_form = kNone;
    std::string m_issuerText, m_serialText;
    bool m_parsed = false;
    Trovane::ASN1::CIssuerSerial m_issuerSerial;
};
// Sets the issuer-serial of certId from an issuer name text and a decimal serial number; a text
// that does not parse leaves certId without issuer-serial.
void InstallIssuerSerial(const char* issuerName, const char* serialNumber,
                         Trovane::ASN1::COtherCertID& certId);

// S_OK when the certificate is the one certId names, else E_INVALIDARG.
HRESULT VerifyXadesSignedAttributes(xmlNode* signature, ATL2::CCertContext& certificate,
                                    Trovane::ASN1::COtherCertID& certId);
// S_OK when SigningTime is present, well formed and within the certificate's validity (bounds
// included); signingTime receives it as soon as it is read. E_INVALIDARG otherwise.
HRESULT VerifyXadesSigningTime(xmlNode* signature, ATL2::CCertContext& certificate,
                               Trovane::CDateTime& signingTime);

// The XAdES reading of the signer that an XML-Signature context is handed: KeyInfo by
// GetSigningCertFromKeyInfo, the reference by ExtractSigningCertificateReference, the values by
// GetSignerFromCertificateValues. The reference is read once per signature: a later ask for it
// (with the signer found by then as candidate) takes the same reading.
class CXadesSignerLocator final : public CXMLSignerLocator {
public:
    HRESULT KeyInfoCertificate(CXMLDocPtrEx& document, CXMLSignatureNodePtrEx& signature,
                               ATL2::CCertContext& certificate) override;
    HRESULT SigningCertificateReference(xmlNodePtr signature, Trovane::ASN1::COtherCertID& id,
                                        PCCERT_CONTEXT candidate) override;
    bool ValuesCertificate(xmlNodePtr signature, const Trovane::ASN1::COtherCertID& reference,
                           ATL2::CCertContext& certificate) override;

private:
    std::optional<CSigningCertificateReading> m_reading;
};

// The signer's certificate of the signature as a verifying context finds it.
HRESULT GetOneSignatureSigningCertificate(xmlNodePtr signature, CXMLDocPtrEx& document,
                                          ATL2::CCertContext& certificate);

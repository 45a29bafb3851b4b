// Signing-certificate reference, signed-property checks and the KeyInfo certificate.
#include "xades/verify/verify_certid.h"

#include <xmlsec/buffer.h>
#include <xmlsec/strings.h>
#include <xmlsec/xmltree.h>

#include <string>
#include <vector>

#include "asn1/asn1_convert.h"
#include "asn1/name.h"
#include "asn1/name_text.h"
#include "asn1/signing_cert_id.h"
#include "atl/atlexcept.h"
#include "trovane_xmlsec_mscrypto.h"
#include "xades/props/props_values.h"
#include "xades/props/props_walk.h"
#include "xades/xades_methods.h"
#include "xades/xml/xml_datetime.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_libs.h"
#include "xades/xml/xml_template.h"

namespace {

// Reads what a signature states about its signer's certificate and holds it against a certificate
// at hand. The signing-certificate property is parsed once into a digest and, where present, an
// issuer-serial; that reading is then applied to a candidate to give the identifier which the
// attribute check matches. The signer locator keeps the reading between calls and is handed to the
// signature context that finds the certificate. A separate check compares the claimed signing time
// with the certificate's validity. Absent elements come back as failure codes, whereas an ATL
// exception raised while parsing is stored and thrown again when the reading is applied.
const HRESULT kMissing = XML_E_MISSING;

// What a signing-certificate property holds, in the namespace of either XAdES version.
xmlNode* XadesChild(xmlNode* parent, const char* name) {
    return FindXadesChildOfEitherNs(parent, name);
}

// Accepts a null parent, so lookups can be chained without a test at each step.
xmlNode* DsChild(xmlNode* parent, const xmlChar* name) {
    return parent == nullptr ? nullptr : xmlSecFindChild(parent, name, xmlSecDSigNs);
}

// The content of the element's first child node; "" for an element without one.
std::string FirstText(xmlNode* node) {
    // An element as first child has null content in libxml2, so nested markup gives "" too. Text
    // after the first child, such as that following a comment, is not read.
    if (node == nullptr || node->children == nullptr || node->children->content == nullptr) {
        return std::string();
    }
    return reinterpret_cast<const char*>(node->children->content);
}

// Removes blanks inside the text as well as around it, so Base64 wrapped as "QUJD\r\nREVG" becomes
// "QUJDREVG". Tabs are kept.
std::string WithoutBlanks(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != ' ' && c != '\r' && c != '\n') {
            out.push_back(c);
        }
    }
    return out;
}

// Whether an X509IssuerName text and decimal X509SerialNumber name the candidate. Producers write
// the name in RFC 4514 order (most specific first) with their own string types, so the text is not
// re-encoded for a byte comparison; the backend's lookup compares the names in a canonical form.
bool NamesCandidate(const std::string& issuer, const std::string& serial,
                    PCCERT_CONTEXT candidate) {
    if (candidate == nullptr || issuer.empty() || serial.empty()) {
        return false;
    }
    // The temporary store holds the candidate and nothing else, so a hit in the lookup can only
    // mean the candidate itself.
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (store == nullptr) {
        return false;
    }
    bool named = false;
    if (CertAddCertificateContextToStore(store, candidate, CERT_STORE_ADD_ALWAYS, nullptr)) {
        PCCERT_CONTEXT found = xmlSecMSCryptoX509FindCert(store, nullptr, BAD_CAST issuer.c_str(),
                                                          BAD_CAST serial.c_str(), nullptr);
        named = found != nullptr;
        if (found != nullptr) {
            // The lookup returns a context of its own that must be released before the store is
            // closed; only the fact that it was found is kept.
            CertFreeCertificateContext(found);
        }
    }
    CertCloseStore(store, 0);
    return named;
}

}  // namespace

namespace {

// The issuer-serial an X509IssuerName text and a decimal X509SerialNumber spell; false when
// either does not parse.
bool IssuerSerialFromText(const std::string& issuerName, const std::string& serialNumber,
                          Trovane::ASN1::CIssuerSerial& out) {
    Trovane::CBlob issuer;
    if (!NameFromText(issuerName, issuer)) {
        XTRACE("Warning: InstallIssuerSerial() invalid issuer or/and serial\n");
        return false;
    }
    // The serial is cleaned here as well because InstallIssuerSerial passes its caller's text
    // straight in; this loop also drops tabs, which WithoutBlanks leaves.
    std::string serialText;
    for (char c : serialNumber) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            serialText.push_back(c);
        }
    }
    try {
        ATL::CStringA hex;
        int stat = ConvertDecimalToHex(serialText.c_str(), hex);
        if (stat != 0) {
            XTRACE("Warning: InstallIssuerSerial() invalid number %s, stat = %d\n",
                   serialText.c_str(), stat);
            return false;
        }
        // An IssuerSerial carries its issuer as a GeneralNames list, so the single name is wrapped
        // as a directoryName entry first.
        Trovane::ASN1::CGeneralName general;
        general.put_directoryName(issuer);
        Trovane::ASN1::CGeneralNames names;
        names.push_back(general);
        Trovane::ASN1::CBigInteger serial;
        Trovane::ASN1::ASN1StringToBigInteger(hex, serial);
        // The result is assigned as the last step, after both parts have been converted, so the
        // earlier failure returns leave out as the caller passed it.
        out = Trovane::ASN1::CIssuerSerial(names, serial);
    } catch (...) {
        // Exceptions from the ASN.1 classes end here as false, which lets callers treat a
        // malformed issuer-serial as one that did not parse instead of failing the whole reading.
        XTRACE("Warning: InstallIssuerSerial() invalid issuer or/and serial\n");
        return false;
    }
    return true;
}

}  // namespace

// Null texts count as empty ones. When the texts do not parse, certId keeps what it held and the
// caller gets no code, only the trace warning.
void InstallIssuerSerial(const char* issuerName, const char* serialNumber,
                         Trovane::ASN1::COtherCertID& certId) {
    XTRACE_AS("MakeSigningCertV2Node", "MakeSigningCertV2Node() decoding issuer-serial...\n");
    Trovane::ASN1::CIssuerSerial issuerSerial;
    if (IssuerSerialFromText(issuerName != nullptr ? issuerName : "",
                             serialNumber != nullptr ? serialNumber : "", issuerSerial)) {
        certId.put_issuerSerial(&issuerSerial);
    }
    XTRACE_AS("MakeSigningCertV2Node", "MakeSigningCertV2Node() issuer-serial decoded.\n");
}

// An ATL exception does not leave the constructor: its code is kept with m_raised set, so that
// Apply can throw it again and callers see a raise instead of a returned failure. Exceptions of
// other types pass through.
CSigningCertificateReading::CSigningCertificateReading(xmlNode* signature)
    : m_signature(signature) {
    try {
        m_hr = Read();
    } catch (const ATL::CAtlException& e) {
        m_raised = true;
        m_hr = e;
    }
}

// Works down from the property through Cert to the digest and then the issuer-serial. A missing
// digest part ends the reading with kMissing, while a missing or unreadable issuer-serial text
// still gives S_OK, since the digest alone makes a usable reference.
HRESULT CSigningCertificateReading::Read() {
    XTRACE("ExtractSigningCertificateReference() extracting signing-certificateV2...\n");
    xmlNode* signingCert = GetSignedAttributesSigningCertificateV2(m_signature);
    if (signingCert == nullptr) {
        XTRACE(
            "Warning: ExtractSigningCertificateReference() can't find either "
            "SigningCertificateV2 or SigningCertificate.\n");
        return kMissing;
    }
    xmlNode* cert = XadesChild(signingCert, XadesNames::kCert);
    if (cert == nullptr) {
        XTRACE("Error: ExtractSigningCertificateReference(), node \"Cert\" not found.\n");
        return kMissing;
    }
    xmlNode* certDigest = XadesChild(cert, XadesNames::kCertDigest);
    if (certDigest == nullptr) {
        XTRACE("Error: ExtractSigningCertificateReference(), node \"CertDigest\" not found.\n");
        return kMissing;
    }
    xmlNode* digestMethod = DsChild(certDigest, xmlSecNodeDigestMethod);
    if (digestMethod == nullptr) {
        XTRACE("Error: ExtractSigningCertificateReference() can't find DigestMethod.\n");
        return kMissing;
    }
    xmlChar* algorithm = xmlGetProp(digestMethod, BAD_CAST "Algorithm");
    if (algorithm == nullptr) {
        XTRACE("Error: ExtractSigningCertificateReference() can't get property \"Algorithm\".\n");
        return kMissing;
    }
    // The attribute is copied into an ATL string before xmlFree, because xmlGetProp hands over a
    // buffer the caller must release.
    ATL::CStringA digestOid;
    GetReferenceDigestOid(ATL::CStringA(reinterpret_cast<const char*>(algorithm)), digestOid);
    xmlFree(algorithm);
    xmlNode* digestValue = DsChild(certDigest, xmlSecNodeDigestValue);
    if (digestValue == nullptr) {
        XTRACE("Error: ExtractSigningCertificateReference() can't find DigestValue.\n");
        return kMissing;
    }
    // The digest text is often wrapped over several lines, so line breaks and spaces go before the
    // Base64 is decoded.
    std::string text = WithoutBlanks(FirstText(digestValue));
    ATL::CStringA hash;
    HRESULT hr = ATL2::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                            CRYPT_STRING_BASE64, hash);
    if (FAILED(hr)) {
        return hr;
    }
    // This test comes after the decoding, so a reference with both a bad digest text and an
    // unknown method reports the decoding code. Raising sets m_raised through the constructor,
    // which makes Apply throw NTE_BAD_ALGID.
    if (digestOid.IsEmpty()) {
        // A digest method the platform has no algorithm for (SHA-3, say).
        XTRACE("Error: ExtractSigningCertificateReference() unsupported digest method.\n");
        ATL::AtlThrow(NTE_BAD_ALGID);
    }
    m_digest = Trovane::ASN1::COtherCertID(
        Trovane::CBlob(reinterpret_cast<const unsigned char*>(hash.GetString()),
                       static_cast<size_t>(hash.GetLength())),
        Trovane::ASN1::CAlgorithmIdentifier(digestOid.GetString()));

    // The textual IssuerSerial takes precedence: IssuerSerialV2 is looked for only when that
    // element is absent, not when it is there but lacks its name or number.
    xmlNode* issuerSerial = XadesChild(cert, XadesNames::kIssuerSerial);
    if (issuerSerial != nullptr) {
        xmlNode* name = DsChild(issuerSerial, xmlSecNodeX509IssuerName);
        xmlNode* serial = DsChild(issuerSerial, xmlSecNodeX509SerialNumber);
        if (name != nullptr && serial != nullptr) {
            // The form is set whether or not the texts parse, because Apply can still match the
            // raw texts through NamesCandidate. m_parsed tells whether m_issuerSerial may be used.
            m_form = kTexts;
            m_issuerText = FirstText(name);
            m_serialText = WithoutBlanks(FirstText(serial));
            m_parsed = IssuerSerialFromText(m_issuerText, m_serialText, m_issuerSerial);
        }
    } else if (xmlNode* v2 = XadesChild(cert, XadesNames::kIssuerSerialV2)) {
        std::string v2text = FirstText(v2);
        ATL::CStringA der;
        if (FAILED(ATL2::CryptStringToBinaryA(v2text.c_str(), static_cast<DWORD>(v2text.size()),
                                              CRYPT_STRING_BASE64, der))) {
            XTRACE(
                "Warning: ExtractSigningCertificateReference() can't decode issuer-serial from "
                "base64.\n");
        } else {
            m_issuerSerial.decode(
                Trovane::CBlob(reinterpret_cast<const unsigned char*>(der.GetString()),
                               static_cast<size_t>(der.GetLength())));
            // Set after decode has returned, so the encoded form is marked only once
            // m_issuerSerial holds a decoded value.
            m_form = kEncoded;
        }
    }
    return S_OK;
}

// Builds the identifier from the stored reading without touching the XML again, so one reading can
// serve several candidates. certId is written only at the end; a failure code or an exception
// before that leaves it as it was. The candidate may be null, in which case a textual
// issuer-serial is used as parsed.
HRESULT CSigningCertificateReading::Apply(Trovane::ASN1::COtherCertID& certId,
                                          PCCERT_CONTEXT candidate) const {
    if (m_raised) {
        ATL::AtlThrow(m_hr);
    }
    if (FAILED(m_hr)) {
        return m_hr;
    }
    Trovane::ASN1::COtherCertID id = m_digest;
    if (m_form == kTexts) {
        Trovane::ASN1::CIssuerSerial own;
        if (candidate != nullptr) {
            own = Trovane::ASN1::GetIssuerSerialFromCertificate(
                Trovane::CBlob(candidate->pbCertEncoded, candidate->cbCertEncoded));
        }
        // Two ways to recognise the candidate: the parsed name and number against its own, or the
        // raw texts through the store lookup. The second covers names that NameFromText cannot
        // parse or that come out encoded differently.
        if (candidate != nullptr &&
            ((m_parsed && Trovane::ASN1::SameIssuerSerial(m_issuerSerial, own, true)) ||
             NamesCandidate(m_issuerText, m_serialText, candidate))) {
            // The candidate's own issuer-serial replaces the text's, so string types or RDN order
            // chosen by the producer do not matter in later comparisons.
            id.put_issuerSerial(&own);
        } else if (m_parsed) {
            // The texts name some other certificate, or no candidate was given. Their values are
            // kept, so a later match sees the issuer and number the signature states. The local
            // copy leaves the reading unchanged for the next candidate.
            Trovane::ASN1::CIssuerSerial read = m_issuerSerial;
            id.put_issuerSerial(&read);
        }
    } else if (m_form == kEncoded) {
        Trovane::ASN1::CIssuerSerial decoded = m_issuerSerial;
        id.put_issuerSerial(&decoded);
    }
    // Through the encoding, so that what is kept is exactly what the identifier can carry.
    Trovane::ASN1::COtherCertID copy;
    copy.decode(id.encode());
    certId = copy;
    XTRACE("ExtractSigningCertificateReference() signing-certificateV2 extracted.\n");
    return S_OK;
}

// Parses the property anew on each call; CXadesSignerLocator keeps the reading instead when
// several candidates are tried for one signature.
HRESULT ExtractSigningCertificateReference(xmlNode* signature, Trovane::ASN1::COtherCertID& certId,
                                           PCCERT_CONTEXT candidate) {
    return CSigningCertificateReading(signature).Apply(certId, candidate);
}

// Expects certId already filled from the signature's reference. An empty certificate, a mismatch
// and an ATL exception during the comparison all end in the same E_INVALIDARG.
HRESULT VerifyXadesSignedAttributes(xmlNode* /*signature*/, ATL2::CCertContext& certificate,
                                    Trovane::ASN1::COtherCertID& certId) {
    XTRACE("VerifyXadesSignedAttributes() validating signed attributes...\n");
    bool match = false;
    if (!certificate.IsEmpty()) {
        try {
            // An issuer read from X509IssuerName text may stand in either RDN order.
            match = Trovane::ASN1::OtherCertIDMatches(
                certId, Trovane::CBlob(certificate->pbCertEncoded, certificate->cbCertEncoded),
                true);
        } catch (const ATL::CAtlException&) {
            match = false;
        }
    }
    if (!match) {
        XTRACE("Error: VerifyXadesSignedAttributes() Incorrect signing certificate reference.\n");
        return E_INVALIDARG;
    }
    XTRACE("VerifyXadesSignedAttributes() signed attributes validated.\n");
    return S_OK;
}

HRESULT VerifyXadesSigningTime(xmlNode* signature, ATL2::CCertContext& certificate,
                               Trovane::CDateTime& signingTime) {
    XTRACE("VerifyXadesSigningTime() validating signing time...\n");
    xmlNode* ssp = GetSignatureProperties(signature, true);
    if (ssp == nullptr) {
        XTRACE("Error: VerifyXadesSigningTime() Incorrect SignedProperties param.\n");
        return E_INVALIDARG;
    }
    xmlNode* node = GetSignedAttributesSigningTime(ssp);
    if (node == nullptr) {
        XTRACE("Error: VerifyXadesSigningTime() signingTime node not found.\n");
        return E_INVALIDARG;
    }
    std::string text = FirstText(node);
    Trovane::CDateTime time;
    // A time that does not parse is an error, never a default date.
    if (text.empty() || !TryGetUTCTimeFromStr(text.c_str(), time)) {
        XTRACE("Error: VerifyXadesSigningTime() Incorrect signingTime node content.\n");
        return E_INVALIDARG;
    }
    // Handed out before the certificate is looked at, so the caller has the claimed time even when
    // the result is CERT_E_EXPIRED or there is no certificate. The earlier returns leave
    // signingTime untouched.
    signingTime = time;
    if (certificate.IsEmpty() || certificate->pCertInfo == nullptr) {
        return E_INVALIDARG;
    }
    FILETIME ft = time.getFileTime();
    // Both ends of the validity period are inclusive: with NotAfter at 12:00:00, a signing time of
    // 12:00:00 passes and 12:00:01 fails.
    if (CSP_CompareFileTime(&ft, &certificate->pCertInfo->NotAfter) > 0) {
        XTRACE(
            "Error: VerifyXadesSigningTime() incorrect time. XAdES-BES was created later than "
            "cert valid time.\n");
        return CERT_E_EXPIRED;  // as the CMS verification tells a signer outside its validity
    }
    // A time before NotBefore gets the same code as one after NotAfter; only the trace tells the
    // two apart.
    if (CSP_CompareFileTime(&ft, &certificate->pCertInfo->NotBefore) < 0) {
        XTRACE(
            "Error: VerifyXadesSigningTime() incorrect time. XAdES-BES was created early than "
            "cert valid time.\n");
        return CERT_E_EXPIRED;
    }
    XTRACE("VerifyXadesSigningTime() signing time validated.\n");
    return S_OK;
}

HRESULT CXadesSignerLocator::KeyInfoCertificate(CXMLDocPtrEx& document,
                                                CXMLSignatureNodePtrEx& signature,
                                                ATL2::CCertContext& certificate) {
    return GetSigningCertFromKeyInfo(document, signature, certificate);
}

bool CXadesSignerLocator::ValuesCertificate(xmlNodePtr signature,
                                            const Trovane::ASN1::COtherCertID& reference,
                                            ATL2::CCertContext& certificate) {
    return GetSignerFromCertificateValues(signature, reference, certificate);
}

// The reading is made on first use and again when another signature node is asked for. Nodes are
// compared by address, so changes made to the same node after the first call are not seen. A
// failed reading is kept too and gives the same failure for each candidate.
HRESULT CXadesSignerLocator::SigningCertificateReference(xmlNodePtr signature,
                                                         Trovane::ASN1::COtherCertID& id,
                                                         PCCERT_CONTEXT candidate) {
    if (!m_reading || m_reading->Signature() != signature) {
        m_reading.emplace(signature);
    }
    return m_reading->Apply(id, candidate);
}

// The context must be created before it is initialised, and the certificate can be fetched only
// after initialisation has filled it in through the locator. The first failing step ends the call
// with its code.
HRESULT GetOneSignatureSigningCertificate(xmlNodePtr signature, CXMLDocPtrEx& document,
                                          ATL2::CCertContext& certificate) {
    XTRACE("GetOneSignatureSigningCertificate() extracting signing certificate ...\n");
    CXMLSignatureNodePtrEx wrapper(signature);
    CXMLSecDSigCtxPtrEx ctx;
    XTRACE("GetOneSignatureSigningCertificate() finding signer certificate...\n");
    HRESULT hr = ctx.Create();
    if (FAILED(hr)) {
        return hr;
    }
    CXadesSignerLocator locator;
    hr = ctx.InitBySignatureNodeAndFillCert(document, wrapper, locator);
    if (FAILED(hr)) {
        return hr;
    }
    XTRACE("GetOneSignatureSigningCertificate() retreiving signer certificate...\n");
    hr = ctx.GetCertificate(certificate);
    // Success codes other than S_OK are folded into S_OK, so S_FALSE from the context reaches the
    // caller as S_OK.
    return FAILED(hr) ? hr : S_OK;
}

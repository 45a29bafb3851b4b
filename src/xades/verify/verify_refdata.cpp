// The validation evidence a XAdES signature carries (references and values) read into the chain
// engine's objects, and every reference resolved by the evidence extraction CAdES signers share.
#include <xmlsec/strings.h>
#include <xmlsec/xmltree.h>

#include <memory>
#include <string>

#include "asn1/asn1_convert.h"
#include "asn1/name.h"
#include "asn1/name_text.h"
#include "asn1/signing_cert_id.h"
#include "atl/atlexcept.h"
#include "common/last_error.h"
#include "common/verify_stage.h"
#include "ocsp/ocsp_msg.h"
#include "trovane_common.h"
#include "validation/evidence/extraction.h"
#include "xades/props/props_walk.h"
#include "xades/verify/verify_certid.h"
#include "xades/verify/verify_one.h"
#include "xades/xades_methods.h"
#include "xades/xml/xml_datetime.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_libs.h"

using Trovane::CBlob;

namespace {

// Traces the text and then throws hr through AtlThrow. Because it cannot return, callers use a
// pointer they have just tested for null without an else branch. The text goes through "%s", so a
// percent sign in it is not taken as a format.
[[noreturn]] void Raise(HRESULT hr, const char* line) {
    XTRACE_AS("ExtractAttributesXades", "%s", line);
    ATL::AtlThrow(hr);
}

// What a reference or value property holds, in the namespace of either XAdES version.
xmlNode* Child(xmlNode* parent, const char* name) {
    // Run is called with the result of an unchecked lookup (CertRefs, OCSPRefs, CRLRefs), so
    // parent may be null here. The lookup has to answer null for that, which makes an absent
    // container read as an empty run.
    return FindXadesChildOfEitherNs(parent, name);
}

// For the parts that XAdES borrows from XML-DSig (DigestMethod, DigestValue, X509IssuerName,
// X509SerialNumber), which live in the ds namespace and would not be found by Child. A null parent
// gives null.
xmlNode* DsChild(xmlNode* parent, const xmlChar* name) {
    return parent == nullptr ? nullptr : xmlSecFindChild(parent, name, xmlSecDSigNs);
}

// The run that starts at the first child of that name: it and every following element sibling.
std::list<xmlNode*> Run(xmlNode* parent, const char* name) {
    std::list<xmlNode*> out;
    // xmlSecGetNextElementNode returns its argument when that is already an element, so the step
    // has to start from n->next; starting from n would loop forever. The call also skips the
    // whitespace text nodes between elements.
    for (xmlNode* n = Child(parent, name); n != nullptr; n = xmlSecGetNextElementNode(n->next)) {
        out.push_back(n);
    }
    return out;
}

std::string Text(xmlNode* node) {
    // A null node, an element without children and a first child without content all give an empty
    // string, so callers may pass an optional lookup straight in. Just the first child node is
    // read, so the value is expected to be one text node.
    if (node == nullptr || node->children == nullptr || node->children->content == nullptr) {
        return std::string();
    }
    return reinterpret_cast<const char*>(node->children->content);
}

// Decodes base64 text into bytes. With clean set, spaces, CR and LF are dropped first, since
// encoded values in XML are often wrapped and indented: "MI\n  IB" is decoded as "MIIB". Other
// characters, tabs included, reach the decoder as they are.
CBlob Base64(const std::string& raw, bool clean = true) {
    std::string text;
    for (char c : raw) {
        if (!clean || (c != ' ' && c != '\r' && c != '\n')) {
            text.push_back(c);
        }
    }
    ATL::CStringA bytes;
    HRESULT hr = ATL2::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                            CRYPT_STRING_BASE64, bytes);
    // Bad base64 fails the whole reading with the decoder's own code, not with the E_INVALIDARG
    // used for missing nodes.
    if (FAILED(hr)) {
        Raise(hr, "Exception thrown: _hr\n");
    }
    // The string object serves as a byte buffer here. The size must come from GetLength, because
    // DER and digests may contain zero bytes at which a C string length would stop.
    return CBlob(reinterpret_cast<const unsigned char*>(bytes.GetString()),
                 static_cast<size_t>(bytes.GetLength()));
}

// The Name a text spells (see NameFromText); a text that is not a name fails the reading.
CBlob NameDer(const std::string& utf8) {
    CBlob der;
    if (!NameFromText(utf8, der)) {
        Raise(E_INVALIDARG, "ExtractAttributesXades() invalid name.\n");
    }
    return der;
}

// The text is never a null pointer: a missing or empty element reaches the parser as "".
Trovane::CDateTime Time(xmlNode* node) {
    return GetUTCTimeFromStr(Text(node).c_str());
}

// The digest of a container: its algorithm (GOST R 34.11 only) and value.
Trovane::ASN1::COtherHashAlgAndValue Digest(xmlNode* container, bool certDigest) {
    xmlNode* method = DsChild(container, xmlSecNodeDigestMethod);
    if (method == nullptr) {
        // certDigest changes nothing but the wording of the trace line; the code raised is the
        // same for both kinds of container.
        Raise(E_INVALIDARG, certDigest
                                ? "ExtractAttributesXades(), node \"DigestMethod\" not found.\n"
                                : "ExtractAttributesXades() node \"DigestMethod\" not found.\n");
    }
    // xmlGetProp returns an allocated copy that this function owns and must release with xmlFree.
    xmlChar* uri = xmlGetProp(method, BAD_CAST "Algorithm");
    if (uri == nullptr) {
        Raise(E_INVALIDARG, "ExtractAttributesXades() can't get property \"Algorithm\".\n");
    }
    ATL::CStringA oid;
    GetReferenceDigestOid(ATL::CStringA(reinterpret_cast<const char*>(uri)), oid);
    // Released before the checks below, which may raise; after a throw nothing would free it.
    xmlFree(uri);
    // An empty OID is taken as "algorithm not recognised". It gets its own code, so an unsupported
    // digest can be told from a malformed property.
    if (oid.IsEmpty()) {
        Raise(NTE_BAD_ALGID, "ExtractAttributesXades() unknown hash algorithm.\n");
    }
    xmlNode* value = DsChild(container, xmlSecNodeDigestValue);
    if (value == nullptr) {
        Raise(E_INVALIDARG, certDigest
                                ? "ExtractAttributesXades(), node \"DigestValue\" not found.\n"
                                : "ExtractAttributesXades() node \"DigestValue\" not found.\n");
    }
    return Trovane::ASN1::COtherHashAlgAndValue(
        Base64(Text(value)), Trovane::ASN1::CAlgorithmIdentifier(oid.GetString()));
}

// OCSP and CRL references wrap their digest in DigestAlgAndValue, so that element is looked up
// first. In a certificate reference CertDigest itself is the container, and Digest is called on it
// directly.
Trovane::ASN1::COtherHashAlgAndValue RefDigest(xmlNode* ref) {
    xmlNode* container = Child(ref, XadesNames::kDigestAlgAndValue);
    if (container == nullptr) {
        Raise(E_INVALIDARG, "ExtractAttributesXades() node \"DigestAlgAndValue\" not found.\n");
    }
    return Digest(container, false);
}

// Reads the four lists of property nodes into local lists and then appends the results to the four
// outputs. Entries already in the outputs are kept: the caller has put the signer's reference into
// certRefs beforehand. A list may hold several nodes, whose contents are joined in list order, and
// an empty list adds no entries of its own.
void ExtractAttributesXades(std::list<xmlNode*>& certRefsNodes, std::list<xmlNode*>& revRefsNodes,
                            std::list<xmlNode*>& certValuesNodes,
                            std::list<xmlNode*>& revValuesNodes,
                            Trovane::PKI::CAdES::CCompleteCertificateRefs& certRefs,
                            Trovane::PKI::CAdES::CCompleteRevocationRefs& revRefs,
                            Trovane::ASN1::CCertificateValues& certValues,
                            Trovane::PKI::CAdES::CRevocationValues& revValues) {
    XTRACE("ExtractAttributesXades() extracting unsigned attributes...\n");
    XTRACE("ExtractAttributesXades() extracting certificate-values...\n");
    std::list<Trovane::ASN1::CCertificateValue> values;
    for (xmlNode* e : certValuesNodes) {
        for (xmlNode* v : Run(e, XadesNames::kEncapsulatedX509Certificate)) {
            Trovane::ASN1::CCertificateValue value;
            // Certificates are decoded here, while the OCSP and CRL values below are stored as raw
            // bytes.
            value.decode(Base64(Text(v)));
            values.push_back(value);
        }
    }
    XTRACE("ExtractAttributesXades() extracting revocation-values...\n");
    Trovane::CBlobList ocspValues, crlValues;
    for (xmlNode* e : revValuesNodes) {
        // The OCSP and CRL containers are independent and both optional, so a property with one of
        // them, or neither, is accepted.
        if (xmlNode* ocsp = Child(e, XadesNames::kOCSPValues)) {
            for (xmlNode* v : Run(ocsp, XadesNames::kEncapsulatedOCSPValue)) {
                ocspValues.push_back(Base64(Text(v)));
            }
        }
        if (xmlNode* crls = Child(e, XadesNames::kCRLValues)) {
            for (xmlNode* v : Run(crls, XadesNames::kEncapsulatedCRLValue)) {
                crlValues.push_back(Base64(Text(v)));
            }
        }
    }
    XTRACE("ExtractAttributesXades() extracting certificate-references...\n");
    std::list<Trovane::ASN1::COtherCertID> ids;
    for (xmlNode* e : certRefsNodes) {
        for (xmlNode* cert : Run(Child(e, XadesNames::kCertRefs), XadesNames::kCert)) {
            xmlNode* certDigest = Child(cert, XadesNames::kCertDigest);
            // The digest is the mandatory part of a certificate reference; the issuer and serial
            // number below are optional.
            if (certDigest == nullptr) {
                Raise(E_INVALIDARG, "ExtractAttributesXades(), node \"CertDigest\" not found.\n");
            }
            Trovane::ASN1::COtherHashAlgAndValue digest = Digest(certDigest, true);
            Trovane::ASN1::COtherCertID id;
            id.put_otherCertHash(Trovane::ASN1::COtherHash(digest));
            // The textual IssuerSerial takes precedence, and IssuerSerialV2 is looked at just when
            // that element is absent. If the issuer name or the serial number is missing inside
            // IssuerSerial, the reference stays identified by its digest alone.
            if (xmlNode* is = Child(cert, XadesNames::kIssuerSerial)) {
                xmlNode* name = DsChild(is, xmlSecNodeX509IssuerName);
                xmlNode* serial = DsChild(is, xmlSecNodeX509SerialNumber);
                if (name != nullptr && serial != nullptr) {
                    InstallIssuerSerial(Text(name).c_str(), Text(serial).c_str(), id);
                }
            } else if (xmlNode* v2 = Child(cert, XadesNames::kIssuerSerialV2)) {
                Trovane::ASN1::CIssuerSerial decoded;
                // IssuerSerialV2 carries one base64 DER structure instead of a name and a number
                // as text. This is the one value handed to the decoder without removing whitespace
                // first.
                decoded.decode(Base64(Text(v2), false));
                id.put_issuerSerial(&decoded);
            }
            ids.push_back(id);
        }
    }
    Trovane::PKI::CAdES::COcspListID ocspIds;
    Trovane::PKI::CAdES::CCRLListID crlIds;
    bool haveOcsp = false, haveCrl = false;
    for (xmlNode* e : revRefsNodes) {
        xmlNode* ocspRefs = Child(e, XadesNames::kOCSPRefs);
        haveOcsp = ocspRefs != nullptr;
        for (xmlNode* r : Run(ocspRefs, XadesNames::kOCSPRef)) {
            Trovane::PKI::CAdES::COcspResponsesID id;
            // DigestAlgAndValue is optional: without it the response is named by its identifier.
            if (Child(r, XadesNames::kDigestAlgAndValue) != nullptr) {
                Trovane::ASN1::COtherHash hash(RefDigest(r));
                id.put_ocspRepHash(&hash);
            }
            xmlNode* identifier = Child(r, XadesNames::kOCSPIdentifier);
            // The requirements are the reverse of those for a CRL reference: here the identifier
            // is mandatory and the digest optional, there the digest is mandatory and the
            // identifier optional.
            if (identifier == nullptr) {
                Raise(E_INVALIDARG,
                      "ExtractAttributesXades() node \"OCSPIdentifier\" not found.\n");
            }
            xmlNode* responder = Child(identifier, XadesNames::kResponderID);
            if (responder == nullptr) {
                Raise(E_INVALIDARG, "ExtractAttributesXades() node \"ResponderID\" not found.\n");
            }
            xmlNode* producedAt = Child(identifier, XadesNames::kProducedAt);
            if (producedAt == nullptr) {
                Raise(E_INVALIDARG, "ExtractAttributesXades() node \"ProducedAt\" not found.\n");
            }
            Trovane::PKI::CAdES::COcspIdentifier ocspIdentifier;
            ocspIdentifier.put_producedAt(Time(producedAt));
            Trovane::PKI::OCSP::CResponderID responderId;
            // ByName holds a name as text and must be turned into DER, whereas ByKey holds base64
            // bytes that need decoding only. If both are present, ByName is used.
            if (xmlNode* byName = Child(responder, XadesNames::kByName)) {
                responderId.put_value(Trovane::PKI::OCSP::CResponderID::byName,
                                      NameDer(Text(byName)));
            } else if (xmlNode* byKey = Child(responder, XadesNames::kByKey)) {
                responderId.put_value(Trovane::PKI::OCSP::CResponderID::byKey, Base64(Text(byKey)));
            } else {
                Raise(static_cast<HRESULT>(1608),
                      "ExtractAttributesXades() unknown ResponderID type\n");
            }
            ocspIdentifier.put_ocspResponderID(responderId);
            id.put_ocspIdentifier(ocspIdentifier);
            ocspIds.push_back(id);
        }
        xmlNode* crlRefs = Child(e, XadesNames::kCRLRefs);
        haveCrl = crlRefs != nullptr;
        for (xmlNode* r : Run(crlRefs, XadesNames::kCRLRef)) {
            Trovane::PKI::CAdES::CCrlValidatedID id;
            // RefDigest raises when the digest is absent, so each CRL reference that gets past
            // this point has a hash to be found by.
            id.put_crlHash(Trovane::ASN1::COtherHash(RefDigest(r)));
            if (xmlNode* identifier = Child(r, XadesNames::kCRLIdentifier)) {
                xmlNode* issuer = Child(identifier, XadesNames::kIssuer);
                // Once a CRLIdentifier is present it must be complete: a missing Issuer or
                // IssueTime fails the reading, although leaving out the whole identifier would
                // not.
                if (issuer == nullptr) {
                    Raise(E_INVALIDARG, "ExtractAttributesXades() node \"Issuer\" not found.\n");
                }
                xmlNode* issueTime = Child(identifier, XadesNames::kIssueTime);
                if (issueTime == nullptr) {
                    Raise(E_INVALIDARG, "ExtractAttributesXades() node \"IssueTime\" not found.\n");
                }
                CBlob issuerName;
                // NameFromText is called directly rather than through NameDer, which would raise.
                // An unreadable responder name is fatal because an OCSP reference may have no
                // digest to fall back on; here the hash is already set.
                if (!NameFromText(Text(issuer), issuerName)) {
                    // The identifier only narrows what the CRL hash names already.
                    XTRACE_AS("ExtractAttributesXades",
                              "Warning: ExtractAttributesXades() CRL issuer not read.\n");
                    // The reference is stored before the continue, which skips the push at the end
                    // of the loop. It then carries the hash alone: the issue time and number are
                    // dropped together with the issuer.
                    crlIds.push_back(id);
                    continue;
                }
                Trovane::PKI::CAdES::CCrlIdentifier crlIdentifier;
                crlIdentifier.put_crlissuer(issuerName);
                crlIdentifier.put_crlIssuedTime(Time(issueTime));
                // Number is optional. It is written in decimal and goes through hexadecimal text
                // into a big integer, so 300 passes as hex 12C. CRL numbers may be longer than a
                // 64-bit integer, which rules out a plain numeric conversion.
                if (xmlNode* number = Child(identifier, XadesNames::kNumber)) {
                    ATL::CStringA hex;
                    if (ConvertDecimalToHex(Text(number).c_str(), hex) != 0) {
                        Raise(E_INVALIDARG, "ExtractAttributesXades() invalid crl number.\n");
                    }
                    Trovane::ASN1::CBigInteger value;
                    Trovane::ASN1::ASN1StringToBigInteger(hex, value);
                    crlIdentifier.put_longCrlNumber(&value);
                }
                // Attached after all parts were read, so id never holds a half-filled identifier.
                id.put_crlIdentifier(&crlIdentifier);
            }
            crlIds.push_back(id);
        }
    }
    Trovane::PKI::CAdES::CCrlOcspRef ref;
    if (haveOcsp) {
        ref.put_ocspids(&ocspIds);
    }
    if (haveCrl) {
        ref.put_crlids(&crlIds);
    }

    // Nothing is written before everything was read.
    certRefs.insert(certRefs.end(), ids.begin(), ids.end());
    for (const Trovane::ASN1::CCertificateValue& v : values) {
        certValues.push_back(v);
    }
    // One entry is appended even if there was no revocation-reference node at all, in which case
    // it has neither list set. The size of revRefs therefore cannot show whether the signature had
    // that property, and the caller passes revRefsNodes.empty() along separately.
    revRefs.push_back(ref);
    Trovane::CBlobList crls;
    // The getter returns null while no CRL list is set. The existing list is copied, extended and
    // put back whole, so with one CRL present and two read, three are stored.
    if (revValues.get_crlVals() != nullptr) {
        crls = *revValues.get_crlVals();
    }
    crls.insert(crls.end(), crlValues.begin(), crlValues.end());
    // An empty result is not written, which keeps an absent list absent instead of turning it into
    // a present but empty one. The OCSP values below follow the same steps.
    if (!crls.empty()) {
        revValues.put_crlVals(&crls);
    }
    Trovane::CBlobList ocsps;
    if (revValues.get_ocspVals() != nullptr) {
        ocsps = *revValues.get_ocspVals();
    }
    ocsps.insert(ocsps.end(), ocspValues.begin(), ocspValues.end());
    if (!ocsps.empty()) {
        revValues.put_ocspVals(&ocsps);
    }
    XTRACE("ExtractAttributesXades() unsigned attributes extracted.\n");
}

}  // namespace

// Builds the evidence in three steps: the signer's reference and the properties go into the four
// output containers, copies of these are handed to the shared extraction, and the signer's entry
// is completed from the certificate found. The four output pointers are dereferenced without a
// test and must not be null. Errors in the properties leave as exceptions.
std::unique_ptr<ReferencedValidationData> ExtractReferencedValidationDataXades(
    Trovane::ASN1::COtherCertID& signerId, ATL2::CCertContext& knownSignerCert,
    xmlNode* /*signature*/, std::list<xmlNode*>& certRefsNodes, std::list<xmlNode*>& revRefsNodes,
    std::list<xmlNode*>& certValuesNodes, std::list<xmlNode*>& revValuesNodes, unsigned int& stage,
    HCERTSTORE additionalStore, SignaturePolicy* policy,
    Trovane::PKI::CAdES::CCompleteCertificateRefs* certRefs,
    Trovane::PKI::CAdES::CCompleteRevocationRefs* revRefs,
    Trovane::ASN1::CCertificateValues* certValues,
    Trovane::PKI::CAdES::CRevocationValues* revValues) {
    XTRACE("ExtractReferencedValidationDataXades() extracting referenced validation data...\n");
    // Set before anything can throw, so that a failure while reading the properties is attributed
    // to this stage. The extraction below receives the same variable.
    stage = Trovane::kStageEvidenceRead;
    // The signer goes in first, ahead of the references from the properties. The end of this
    // function takes front() as the signer's entry, so certRefs has to be empty on entry.
    certRefs->push_back(signerId);
    ExtractAttributesXades(certRefsNodes, revRefsNodes, certValuesNodes, revValuesNodes, *certRefs,
                           *revRefs, *certValues, *revValues);

    // The properties enter the one extraction as the values a CAdES signer's attributes decode to.
    const SignatureEvidence signature{
        {std::make_shared<const Trovane::PKI::CAdES::CCompleteCertificateRefs>(*certRefs),
         std::make_shared<const Trovane::PKI::CAdES::CCompleteRevocationRefs>(*revRefs),
         std::make_shared<const Trovane::ASN1::CCertificateValues>(*certValues),
         std::make_shared<const Trovane::PKI::CAdES::CRevocationValues>(*revValues)},
        signerId,
        knownSignerCert.IsEmpty() ? nullptr : static_cast<PCCERT_CONTEXT>(knownSignerCert),
        revRefsNodes.empty()};
    // The evidence holds its own copies of the four containers, so the change made to certRefs
    // below does not reach it.
    std::unique_ptr<ReferencedValidationData> data =
        ExtractReferencedValidationData(signature, stage, additionalStore, policy);
    // The signer's own entry, found by digest, names it whole for what reads the references later.
    if (signerId.get_issuerSerial() == nullptr && !certRefs->empty()) {
        // Needed when the signer was referenced by digest alone. The issuer and serial number are
        // taken from the certificate the extraction settled on, so data and its signerCert must be
        // set by now.
        Trovane::ASN1::CIssuerSerial own = Trovane::ASN1::GetIssuerSerialFromCertificate(
            CBlob(data->signerCert->pbCertEncoded, data->signerCert->cbCertEncoded));
        certRefs->front().put_issuerSerial(&own);
    }
    XTRACE("ExtractReferencedValidationDataXades() referenced validation data extracted.\n");
    return data;
}

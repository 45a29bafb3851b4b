// XAdES-X Long Type 1: the references to and the values of the evidence of the signer's chain,
// and the time-stamp over the signature value, the signature time-stamps and the references.
#include "xades/sign/xades_long.h"

#include <xmlsec/transforms.h>
#include <xmlsec/xmltree.h>

#include <string>

#include "asn1/attribute.h"
#include "asn1/name.h"
#include "common/frame.h"
#include "common/oids.h"
#include "ocsp/ocsp_msg.h"
#include "trovane_common.h"
#include "validation/engine/process.h"
#include "validation/evidence/evidence.h"
#include "validation/evidence/initial.h"
#include "win32/win32.h"
#include "xades/props/props_names.h"
#include "xades/sign/xades_props.h"
#include "xades/sign/xades_timestamp.h"
#include "xades/xades_methods.h"
#include "xades/xml/xml_datetime.h"
#include "xades/xml/xml_document.h"

namespace {

const char kWho[] = "MakeXAdES_X_Long()";

// Traces the line and throws, so code after a failed check may rely on what was checked. The line
// goes through "%s", which keeps a percent sign in it from being read as a format.
[[noreturn]] void Fail(const char* line, HRESULT hr = E_INVALIDARG) {
    TRV_TRACE_TO(xades_db_ctx, "%s", line);
    ATL::AtlThrow(hr);
}

// Throws rather than return null, which is what lets calls be nested: the inner call creates the
// parent before the outer one adds to it.
xmlNodePtr Child(xmlNodePtr parent, const char* name) {
    xmlNodePtr node = XadesAddChild(parent, name, nullptr);
    if (node == nullptr) {
        TRV_TRACE_TO(xades_db_ctx, "%s can't create \"%s\" node\n", kWho, name);
        ATL::AtlThrow(E_INVALIDARG);
    }
    return node;
}

ATL::CStringA Base64(const Trovane::CBlob& b) {
    return XadesMethods::Base64Line(b.pbData(), (DWORD)b.cbData());
}

ATL::CStringA Time(const Trovane::CDateTime& t) {
    ATL::CStringA text;
    if (!GetUTCTime(t, text)) {
        Fail("MakeXAdES_X_Long() GetUTCTime() can't create time.\n");
    }
    return text;
}

// DigestMethod and DigestValue (each declaring "ds" itself) of an algorithm-and-value hash.
void DigestPair(xmlNodePtr parent, const Trovane::ASN1::COtherHashAlgAndValue& hash) {
    // The algorithm is looked up before either element is created, so an unknown OID leaves no
    // DigestMethod without its Algorithm.
    ATL::CStringA uri;
    if (!GetDigestMethodFromDigestAlgOid(hash.get_hashAlgorithm().get_algorithm(), uri)) {
        Fail("MakeXAdES_X_Long() GetDigestMethodFromDigestAlgOid() unknown hash algorithm oid\n");
    }
    xmlNodePtr method = Child(parent, "DigestMethod");
    if (!XadesSetDsNamespace(method)) {
        Fail("MakeXAdES_X_Long() can't create new namespace \"ds\"\n");
    }
    xmlSetProp(method, BAD_CAST "Algorithm", BAD_CAST uri.GetString());
    xmlNodePtr value = Child(parent, "DigestValue");
    if (!XadesSetDsNamespace(value)) {
        Fail("MakeXAdES_X_Long() can't create new namespace \"ds\"\n");
    }
    XadesSetText(value, Base64(hash.get_hashValue()));
}

const Trovane::ASN1::COtherHashAlgAndValue& AlgAndValue(const Trovane::ASN1::COtherHash& hash) {
    // The hash is a choice between a bare SHA-1 value and an algorithm with its value; just the
    // second can fill DigestMethod here, so the first is refused. The result is a reference, not a
    // copy, so the caller must keep hash alive while using it.
    if (hash.get_sha1Hash() != nullptr) {
        Fail("MakeXAdES_X_Long() Incorrect hash algorithm sha1\n");
    }
    if (hash.get_otherHash() == nullptr) {
        Fail("MakeXAdES_X_Long() Incorrect hash value pointer\n");
    }
    return *hash.get_otherHash();
}

// The RFC 4514 text of an encoded Name in UTF-8: the last RDN of the sequence first, as other
// producers and readers write and expect it (written as text: markup characters stay text).
ATL::CStringA NameText(const Trovane::CBlob& encoded) {
    Trovane::ASN1::CName name;
    name.decode(encoded);
    // A name encoded as C, O, CN comes out with CN first and C last.
    name.reverse();
    Trovane::CWStringProxy wide = name.toString();
    // The first call just measures. Length -1 makes the count include the final null, so "CN=A"
    // gives n = 5 and even an empty name gives 1; zero therefore means the conversion failed.
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        Fail("MakeXAdES_X_Long() can't convert a name.\n");
    }
    std::string utf8((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, &utf8[0], n, nullptr, nullptr);
    // Building from c_str() stops at the null that the conversion wrote, so the terminator counted
    // in n does not become part of the text.
    return ATL::CStringA(utf8.c_str());
}

ATL::CStringA DecimalOf(const Trovane::ASN1::CBigInteger& number) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex = "0x";
    // Two hex digits per byte, high half first, with the first byte taken as the most significant:
    // bytes 01 2C become "0x012C", which is 300.
    for (size_t i = 0; i < number.cbData(); ++i) {
        hex += kHex[number.pbData()[i] >> 4];
        hex += kHex[number.pbData()[i] & 15];
    }
    ATL::CStringA decimal;
    // An empty number would leave a bare "0x" with no digits, so it is refused before the
    // converter is called.
    if (number.cbData() == 0 || ConvertHexToDecimal(hex.c_str(), decimal) != 0) {
        Fail("MakeXAdES_X_Long() invalid crl number.\n");
    }
    return decimal;
}

// XAdES holds OCSP values as the complete OCSPResponse (successful, id-pkix-ocsp-basic) around
// the BasicOCSPResponse the evidence keeps; the references still hash the BasicOCSPResponse.
Trovane::CBlob WholeOcspResponse(const Trovane::CBlob& basicResponse) {
    Trovane::PKI::OCSP::CResponseMessage message;
    message.put_responseStatus(Trovane::PKI::OCSP::successful);
    message.put_response(kOidOcspBasic, &basicResponse);
    return message.encode();
}

void RemoveFirstMatching(Trovane::PKI::CAdES::CCompleteCertificateRefs& refs,
                         const Trovane::ASN1::COtherCertID& id) {
    // Compares the certificate hash alone, not issuer or serial, so id must have been hashed with
    // the same algorithm as the collected references. The return right after erase matters, since
    // the iterator may no longer be valid.
    for (auto it = refs.begin(); it != refs.end(); ++it) {
        if (it->get_otherCertHash() == id.get_otherCertHash()) {
            refs.erase(it);
            return;
        }
    }
    Fail("Signer id is not found in collected evidence\n", E_UNEXPECTED);
}

// XAdES-C CompleteCertificateRefsV2: a Cert (CertDigest, IssuerSerialV2 when known) for each
// certificate reference, nothing when there is none.
void AddCertificateRefs(xmlNodePtr unsignedSignPropNode,
                        const Trovane::PKI::CAdES::CCompleteCertificateRefs& certRefs) {
    // Tested after the signer's reference was removed, so evidence holding nothing but the signer
    // produces no element.
    if (certRefs.empty()) {
        return;
    }
    xmlNodePtr refs = Child(Child(unsignedSignPropNode, XadesNames::kCompleteCertificateRefsV2),
                            XadesNames::kCertRefs);
    TRV_TRACE_TO(xades_db_ctx, "MakeXAdES_X_Long() adding certificate-references...\n");
    for (const Trovane::ASN1::COtherCertID& ref : certRefs) {
        // Fetched before Cert is created, so an unusable hash does not leave an empty Cert behind.
        const Trovane::ASN1::COtherHashAlgAndValue& hash = AlgAndValue(ref.get_otherCertHash());
        xmlNodePtr cert = Child(refs, XadesNames::kCert);
        DigestPair(Child(cert, XadesNames::kCertDigest), hash);
        if (ref.get_issuerSerial() != nullptr) {
            xmlNodePtr issuerSerial = XadesAddChild(cert, XadesNames::kIssuerSerialV2, nullptr);
            if (issuerSerial == nullptr) {
                Fail("MakeXAdES_X_Long() can't create \"IssuerSerialV2\" node.\n");
            }
            // The content is the Base64 of the encoded issuer and serial structure, not the name
            // and number as readable text.
            XadesSetText(issuerSerial, Base64(ref.get_issuerSerial()->encode()));
        }
    }
}

// XAdES-C OCSPRef: the responder, the time the response was produced and its digest.
void AddOcspRef(xmlNodePtr ocspRefs, const Trovane::PKI::CAdES::COcspResponsesID& id) {
    if (id.get_ocspRepHash() == nullptr) {
        Fail("MakeXAdES_X_Long() Incorrect hash algorithm sha1\n");
    }
    const Trovane::ASN1::COtherHashAlgAndValue& hash = AlgAndValue(*id.get_ocspRepHash());
    const Trovane::PKI::CAdES::COcspIdentifier& ident = id.get_ocspIdentifier();
    ATL::CStringA producedAt = Time(ident.get_producedAt());
    xmlNodePtr ref = Child(ocspRefs, XadesNames::kOCSPRef);
    xmlNodePtr oid = Child(ref, XadesNames::kOCSPIdentifier);
    // ResponderID is created before ProducedAt and filled later, because the schema fixes this
    // order of the two.
    xmlNodePtr responder = Child(oid, XadesNames::kResponderID);
    XadesSetText(Child(oid, XadesNames::kProducedAt), producedAt);
    const auto& rid = ident.get_ocspResponderID();
    // Type 0 carries an encoded Name, written as text; type 1 carries the hash of the responder's
    // key, written as Base64. Another type raises.
    if (rid.get_type() == 0) {
        XadesSetText(Child(responder, XadesNames::kByName), NameText(rid.get_value()));
    } else if (rid.get_type() == 1) {
        XadesSetText(Child(responder, XadesNames::kByKey), Base64(rid.get_value()));
    } else {
        Fail("MakeXAdES_X_Long() Incorrect node type\n");
    }
    // In an OCSPRef the digest follows the identifier, while in a CRLRef it comes first; the
    // schema has them this way round, so the two writers can't share one order.
    DigestPair(Child(ref, XadesNames::kDigestAlgAndValue), hash);
}

// XAdES-C CRLRef: the CRL's digest, its issuer, issue time and number (when it has one).
void AddCrlRef(xmlNodePtr crlRefs, const Trovane::PKI::CAdES::CCrlValidatedID& id) {
    const Trovane::PKI::CAdES::CCrlIdentifier* ident = id.get_crlIdentifier();
    if (ident == nullptr) {
        Fail("MakeXAdES_X_Long() Incorrect CRL identifier pointer.\n");
    }
    // Stays empty for a CRL without a number, and the IsEmpty test below then omits the Number
    // element.
    ATL::CStringA number;
    if (ident->get_longCrlNumber() != nullptr) {
        number = DecimalOf(*ident->get_longCrlNumber());
    }
    ATL::CStringA issued = Time(ident->get_crlIssuedTime());
    ATL::CStringA issuer = NameText(ident->get_crlissuer());
    if (id.get_crlHash().get_sha1Hash() != nullptr) {
        Fail("MakeXAdES_X_Long() Incorrect hash algorithm sha1.\n");
    }
    if (id.get_crlHash().get_otherHash() == nullptr) {
        Fail("MakeXAdES_X_Long() Incorrect hash pointer.\n");
    }
    // Number, time and issuer are converted and the hash is checked by now, so a failure in any of
    // them adds no CRLRef.
    xmlNodePtr ref = Child(crlRefs, XadesNames::kCRLRef);
    DigestPair(Child(ref, XadesNames::kDigestAlgAndValue), *id.get_crlHash().get_otherHash());
    xmlNodePtr crlId = Child(ref, XadesNames::kCRLIdentifier);
    XadesSetText(Child(crlId, XadesNames::kIssuer), issuer);
    XadesSetText(Child(crlId, XadesNames::kIssueTime), issued);
    if (!number.IsEmpty()) {
        XadesSetText(Child(crlId, XadesNames::kNumber), number);
    }
}

// XAdES-C CompleteRevocationRefs: CRLRefs before OCSPRefs, each made when the first entry with
// such references comes; the entries' references in the order of collection.
void AddRevocationRefs(xmlNodePtr unsignedSignPropNode,
                       const Trovane::PKI::CAdES::CCompleteRevocationRefs& revRefs) {
    TRV_TRACE_TO(xades_db_ctx, "MakeXAdES_X_Long() adding revocation-references...\n");
    xmlNodePtr complete = nullptr, crlRefs = nullptr, ocspRefs = nullptr;
    for (const Trovane::PKI::CAdES::CCrlOcspRef& entry : revRefs) {
        const Trovane::PKI::CAdES::CCRLListID* crls = entry.get_crlids();
        const Trovane::PKI::CAdES::COcspListID* ocsps = entry.get_ocspids();
        // A null list and an empty one count the same, so entries without references create no
        // CompleteRevocationRefs.
        if ((crls != nullptr && !crls->empty()) || (ocsps != nullptr && !ocsps->empty())) {
            if (complete == nullptr) {
                complete = Child(unsignedSignPropNode, XadesNames::kCompleteRevocationRefs);
            }
        }
        // If entry one has just OCSP references and entry two brings a CRL, Child appends CRLRefs
        // after OCSPRefs and the move below puts it in front. Within a single entry no move is
        // needed, as this test runs before the one for OCSPRefs.
        if (crlRefs == nullptr && crls != nullptr && !crls->empty()) {
            crlRefs = Child(complete, XadesNames::kCRLRefs);
            if (ocspRefs != nullptr) {
                // CRLRefs goes before an OCSPRefs made for an earlier entry.
                xmlUnlinkNode(crlRefs);
                xmlAddPrevSibling(ocspRefs, crlRefs);
            }
        }
        if (ocspRefs == nullptr && ocsps != nullptr && !ocsps->empty()) {
            ocspRefs = Child(complete, XadesNames::kOCSPRefs);
        }
        // An empty list makes no pass through its loop, so a container that is still null is not
        // handed to AddOcspRef or AddCrlRef. Writing OCSP entries first does not affect the
        // document, as each kind has its own container.
        if (ocsps != nullptr) {
            for (const Trovane::PKI::CAdES::COcspResponsesID& id : *ocsps) {
                AddOcspRef(ocspRefs, id);
            }
        }
        if (crls != nullptr) {
            for (const Trovane::PKI::CAdES::CCrlValidatedID& id : *crls) {
                AddCrlRef(crlRefs, id);
            }
        }
    }
}

// The certificates collected but the signer's own (its first match); E_UNEXPECTED when the signer
// is not among them.
Trovane::CBlobList CertificatesButSigner(const CValidationData& data,
                                         const Trovane::ASN1::COtherCertID& signerCertId) {
    // Works on a copy, so the collected evidence keeps the signer's certificate.
    Trovane::CBlobList certificates = data.certificates();
    for (auto it = certificates.begin(); it != certificates.end(); ++it) {
        if (Trovane::ASN1::OtherCertIDMatches(signerCertId, *it)) {
            certificates.erase(it);
            return certificates;
        }
    }
    Fail("Signer id is not found in collected certificates\n", E_UNEXPECTED);
}

// XAdES-X-L CertificateValues and RevocationValues (CRLValues, OCSPValues), each only with
// content.
void AddValues(xmlNodePtr unsignedSignPropNode, const Trovane::CBlobList& certificates,
               const CValidationData& data) {
    TRV_TRACE_TO(xades_db_ctx, "MakeXAdES_X_Long() adding certificate-values...\n");
    if (!certificates.empty()) {
        xmlNodePtr values = Child(unsignedSignPropNode, XadesNames::kCertificateValues);
        for (const Trovane::CBlob& c : certificates) {
            XadesSetText(Child(values, XadesNames::kEncapsulatedX509Certificate), Base64(c));
        }
    }
    TRV_TRACE_TO(xades_db_ctx, "MakeXAdES_X_Long() adding revocation-values...\n");
    // The outer test keeps RevocationValues from being created with nothing in it; the inner ones
    // do the same for each of its two lists.
    if (!data.crls().empty() || !data.ocspResponses().empty()) {
        xmlNodePtr values = Child(unsignedSignPropNode, XadesNames::kRevocationValues);
        if (!data.crls().empty()) {
            xmlNodePtr crlValues = Child(values, XadesNames::kCRLValues);
            for (const Trovane::CBlob& c : data.crls()) {
                XadesSetText(Child(crlValues, XadesNames::kEncapsulatedCRLValue), Base64(c));
            }
        }
        if (!data.ocspResponses().empty()) {
            xmlNodePtr ocspValues = Child(values, XadesNames::kOCSPValues);
            // CRLs go out as collected, but each OCSP entry is wrapped first, so the digest in its
            // OCSPRef does not match the bytes embedded here until the wrapper is taken off.
            for (const Trovane::CBlob& r : data.ocspResponses()) {
                XadesSetText(Child(ocspValues, XadesNames::kEncapsulatedOCSPValue),
                             Base64(WholeOcspResponse(r)));
            }
        }
    }
}

}  // namespace

// Writes references first, then values, appending to the node given. Nothing is rolled back: after
// an exception from one of the writers the node may hold part of the properties, so the caller
// must not use it as complete.
void MakeXAdES_X_Long(xmlNodePtr unsignedSignPropNode, CInitialEvidence& evidence,
                      Trovane::ASN1::COtherCertID& signerCertId) {
    if (unsignedSignPropNode == nullptr) {
        Fail("Assert FAILED: unsignedSignPropNode\n");
    }
    TRV_TRACE_TO(xades_db_ctx,
                 "MakeXAdES_X_Long() making X Long Type 1, collecting unsigned "
                 "attributes for the signer...\n");
    const CValidationData& data = evidence.data();
    // A copy of its own, since the signer's entry is taken out of it next.
    Trovane::PKI::CAdES::CCompleteCertificateRefs certRefs = data.certRefs();
    const Trovane::PKI::CAdES::CCompleteRevocationRefs revRefs = data.revRefs();
    // Runs before the first element is written, so a signer absent from the references leaves the
    // node untouched.
    RemoveFirstMatching(certRefs, signerCertId);
    AddCertificateRefs(unsignedSignPropNode, certRefs);
    AddRevocationRefs(unsignedSignPropNode, revRefs);
    // The certificates but the signer's own.
    AddValues(unsignedSignPropNode, CertificatesButSigner(data, signerCertId), data);
    TRV_TRACE_TO(xades_db_ctx, "MakeXAdES_X_Long() unsigned attributes completed.\n");
}

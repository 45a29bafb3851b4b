// The signed qualifying properties of XAdES-BES and above.
#include <xmlsec/templates.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include "asn1/signing_cert_id.h"
#include "common/trace_line.h"
#include "xades/props/props_names.h"
#include "xades/sign/xades_props.h"
#include "xades/xades_methods.h"
#include "xades/xml/xml_datetime.h"
#include "xades/xml/xml_template.h"

// A null parent is accepted and ends like a failed add, so a caller can pass on the result of an
// earlier step untested. The null namespace argument makes the new element inherit the parent's
// namespace. The element belongs to the tree, so callers must not free it.
xmlNodePtr XadesAddChild(xmlNodePtr parent, const char* name, const char* failureLine) {
    xmlNodePtr node =
        parent ? xmlSecAddChild(parent, reinterpret_cast<const xmlChar*>(name), nullptr) : nullptr;
    if (node == nullptr && failureLine != nullptr) {
        TRV_TRACE_TO(xades_db_ctx, "%s", failureLine);
    }
    return node;
}

// Changes this one element; its parent and later siblings keep their own namespace. xmlNewNs
// returns null when the element already declares the prefix, so a second call on the same element
// gives false.
bool XadesSetDsNamespace(xmlNodePtr element) {
    xmlNsPtr ns = xmlNewNs(element, xmlSecDSigNs, BAD_CAST "ds");
    if (ns == nullptr) {
        return false;
    }
    xmlSetNs(element, ns);
    return true;
}

// xmlNodeSetContent would read entity references in its string, so it is given null here, just to
// clear the element. The text then goes in through xmlNodeAddContentLen, which takes it as raw
// characters.
void XadesSetText(xmlNodePtr element, const ATL::CStringA& text) {
    xmlNodeSetContent(element, nullptr);
    xmlNodeAddContentLen(element, reinterpret_cast<const xmlChar*>(text.GetString()),
                         text.GetLength());
}

namespace {

// Written by AddSignedAttributes as a second line, after MakeSigningCertV2Node has traced the
// exact step that failed.
const char kSigningCertSecondLine[] =
    "Error: AddSignedAttributes() MakeSigningCertV2Node() can't create \"SigningCertifcateV2\" "
    "node\n";

// The time text is made before the element, so a failed conversion leaves no empty SigningTime in
// the tree.
HRESULT MakeSigningTimeNode(xmlNodePtr properties) {
    TRV_TRACE_TO(xades_db_ctx, "MakeSigningTimeNode() creating signing time...\n");
    ATL::CStringA text;
    if (!GetUTCTime(Trovane::CDateTime::Now(), text)) {
        TRV_TRACE_TO(xades_db_ctx,
                     "Error: MakeSigningTimeNode() GetUTCTime() can't create time.\n");
        return E_INVALIDARG;
    }
    xmlNodePtr node = XadesAddChild(properties, XadesNames::kSigningTime,
                                    "Error: MakeSigningTimeNode() can't create \"SigningTime\" "
                                    "node.\n");
    if (node == nullptr) {
        return E_INVALIDARG;
    }
    XadesSetText(node, text);
    TRV_TRACE_TO(xades_db_ctx, "MakeSigningTimeNode() signing time completed.\n");
    return S_OK;
}

// Builds Cert with its CertDigest and IssuerSerialV2 under properties, then adds a Reference to
// signature, which is why both nodes are passed. signedPropertiesId must be the Id already set on
// the SignedProperties element. Elements added before a failure stay in the tree.
HRESULT MakeSigningCertV2Node(xmlNodePtr signature, xmlNodePtr properties,
                              _XADES_SIGN_PARA_INT& para, const ATL::CStringA& signedPropertiesId) {
    TRV_TRACE_TO(xades_db_ctx, "MakeSigningCertV2Node() creating signing-certificateV2...\n");
    xmlNodePtr v2 = XadesAddChild(
        properties, XadesNames::kSigningCertificateV2,
        "Error: MakeSigningCertV2Node () can't create \"SigningCertificateV2\" node.\n");
    xmlNodePtr cert = v2 ? XadesAddChild(v2, XadesNames::kCert,
                                         "Error: MakeSigningCertV2Node() can't create \"Cert\" "
                                         "node.\n")
                         : nullptr;
    xmlNodePtr certDigest =
        cert ? XadesAddChild(cert, XadesNames::kCertDigest,
                             "Error: MakeSigningCertV2Node() can't create \"CertDigest\" node.\n")
             : nullptr;
    xmlNodePtr digestMethod =
        certDigest ? XadesAddChild(certDigest, "DigestMethod",
                                   "Error: MakeSigningCertV2Node() can't create \"DigestMethod\" "
                                   "node.\n")
                   : nullptr;
    // One test covers four elements: each add above runs if the one before it succeeded, so a
    // failure passes down as null, and the step that failed has already written its own trace
    // line.
    if (digestMethod == nullptr) {
        return E_INVALIDARG;
    }
    // DigestMethod inherited the XAdES namespace from CertDigest, but the schema takes this
    // element and DigestValue from XML-Signature, so both are moved there.
    if (!XadesSetDsNamespace(digestMethod)) {
        TRV_TRACE_TO(xades_db_ctx,
                     "Error: MakeSigningCertV2Node() can't create new namespace \"ds\".\n");
        return E_INVALIDARG;
    }
    xmlSetProp(digestMethod, BAD_CAST "Algorithm", BAD_CAST para.digestMethod.GetString());
    xmlNodePtr digestValue =
        XadesAddChild(certDigest, "DigestValue",
                      "Error: MakeSigningCertV2Node() can't create \"DigestValue\" "
                      "node.\n");
    if (digestValue == nullptr) {
        return E_INVALIDARG;
    }
    if (!XadesSetDsNamespace(digestValue)) {
        TRV_TRACE_TO(xades_db_ctx,
                     "Error: MakeSigningCertV2Node() can't create new namespace \"ds\".\n");
        return E_INVALIDARG;
    }
    // The handle is used untested because AddSignedAttributes has refused a null certificate
    // before this call.
    PCCERT_CONTEXT signer = para.pSignerCert->GetHandle();
    Trovane::CBlob encoded(signer->pbCertEncoded, signer->cbCertEncoded);
    TRV_TRACE_TO(xades_db_ctx, "GetDigestValue() calculating digest of cert...\n");
    // The hash runs over the whole encoded certificate. digestOid must name the same algorithm as
    // the digestMethod written into the Algorithm attribute above; XadesSign derives the one from
    // the other. A 32-byte hash becomes 44 Base64 characters.
    Trovane::CBlob hash =
        Trovane::ASN1::CalculateCertificateHash(encoded, para.digestOid.GetString());
    XadesSetText(digestValue, XadesMethods::Base64Line(hash.pbData(), (DWORD)hash.cbData()));
    TRV_TRACE_TO(xades_db_ctx, "GetDigestValue() digest completed.\n");

    xmlNodePtr issuerSerial =
        XadesAddChild(cert, XadesNames::kIssuerSerialV2,
                      "Error: MakeSigningCertV2Node() can't create \"IssuerSerialV2\" "
                      "node.\n");
    if (issuerSerial == nullptr) {
        return E_INVALIDARG;
    }
    TRV_TRACE_TO(xades_db_ctx, "GetIssuerSerialNumber() building issuer-serial...\n");
    // The V2 property carries issuer and serial number as one Base64 text of the DER structure,
    // not as separate name and number elements.
    Trovane::CBlob der = Trovane::ASN1::GetIssuerSerialFromCertificate(encoded).encode();
    XadesSetText(issuerSerial, XadesMethods::Base64Line(der.pbData(), (DWORD)der.cbData()));
    TRV_TRACE_TO(xades_db_ctx, "GetIssuerSerialNumber() issuer-serial completed.\n");

    // An Id of "abc" gives the URI "#abc". The call adds a template Reference whose digest is
    // computed later, with the signature, so SignedProperties must not change after that point.
    ATL::CStringA uri = "#" + signedPropertiesId;
    if (xmlSecTmplSignatureAddReference(signature, para.digestMethodId, nullptr,
                                        BAD_CAST uri.GetString(),
                                        BAD_CAST XadesNames::kSignedPropertiesType) == nullptr) {
        TRV_TRACE_TO(xades_db_ctx,
                     "Error: MakeSigningCertV2Node() xmlSecTmplSignatureAddReference(): can't add "
                     "signature reference.\n");
        return E_INVALIDARG;
    }
    TRV_TRACE_TO(xades_db_ctx, "MakeSigningCertV2Node() signing-certificateV2 completed.\n");
    return S_OK;
}

}  // namespace

// Works from the outside in: Object, QualifyingProperties, SignedProperties, then the two
// signature properties. The signature must already have its SignedInfo, because the Reference is
// added there. A failing helper's own code is not passed on; the caller gets E_INVALIDARG.
HRESULT AddSignedAttributes(xmlNodePtr signature, _XADES_SIGN_PARA_INT& para,
                            xmlNodePtr& qualifyingProperties) {
    TRV_TRACE_TO(xades_db_ctx, "AddSignedAttributes() adding signed attributes...\n");
    // Tested before the tree is touched. FillInternalRecords sets digestMethod but not
    // digestMethodId, so the transform has to be put into the record before this call.
    if (para.pSignerCert == nullptr || para.pSignerCert->GetHandle() == nullptr ||
        para.digestMethodId == nullptr) {
        TRV_TRACE_TO(xades_db_ctx, "Assert FAILED: para.pSignerCert && para.digestMethodId\n");
        return E_INVALIDARG;
    }
    xmlNodePtr object = xmlSecTmplSignatureAddObject(signature, nullptr, nullptr, nullptr);
    if (object == nullptr) {
        TRV_TRACE_TO(xades_db_ctx, "Error: AddSignedAttributes() can't create \"Object\" node\n");
        return E_INVALIDARG;
    }
    // The namespace is named here because the element would otherwise inherit that of Object. The
    // descendants made with XadesAddChild then take the XAdES namespace from this one.
    xmlNodePtr qp = xmlSecAddChild(object, BAD_CAST XadesNames::kQualifyingProperties,
                                   BAD_CAST XadesNames::kNs132);
    if (qp == nullptr) {
        TRV_TRACE_TO(xades_db_ctx,
                     "Error: AddSignedAttributes() can't create \"QualifyingProperties\" node\n");
        return E_INVALIDARG;
    }
    qualifyingProperties = qp;

    // An Id already on the Signature is kept, since other parts of the document may refer to it. A
    // new one is generated if there is none.
    xmlChar* id = xmlGetProp(signature, BAD_CAST "Id");
    if (id == nullptr) {
        ATL::CStringA generated;
        if (!GenerateGUID("Signature1", generated)) {
            TRV_TRACE_TO(xades_db_ctx,
                         "Error: AddSignedAttributes() GenerateGUID() can't create signature "
                         "uid.\n");
            return E_INVALIDARG;
        }
        xmlSetProp(signature, BAD_CAST "Id", BAD_CAST generated.GetString());
        // Read back rather than taken from generated, so that id is a libxml2 copy in both cases
        // and the one xmlFree below fits either.
        id = xmlGetProp(signature, BAD_CAST "Id");
        if (id == nullptr) {
            TRV_TRACE_TO(xades_db_ctx,
                         "Error: AddSignedAttributes() xmlGetProp(Id) can't find \"Id\" property "
                         "for \"Signature\" node. Check register of attribute name.\n");
            return E_INVALIDARG;
        }
    }
    // A Signature Id of "S1" gives the Target "#S1", which ties these properties to that
    // signature.
    ATL::CStringA target = "#";
    target += reinterpret_cast<const char*>(id);
    xmlFree(id);
    xmlSetProp(qp, BAD_CAST XadesNames::kTarget, BAD_CAST target.GetString());

    xmlNodePtr signedProperties =
        XadesAddChild(qp, XadesNames::kSignedProperties,
                      "Error: AddSignedAttributes() can't create \"SignedProperties\" "
                      "node\n");
    if (signedProperties == nullptr) {
        return E_INVALIDARG;
    }
    // The same string becomes the Id attribute here and the URI of the Reference in
    // MakeSigningCertV2Node, so the two cannot differ.
    ATL::CStringA signedPropertiesId;
    if (!GenerateGUID("SignedPropertiesReferenceId1", signedPropertiesId)) {
        TRV_TRACE_TO(xades_db_ctx,
                     "Error: AddSignedAttributes() GenerateGUID() can't create signed properties' "
                     "uid.\n");
        return E_INVALIDARG;
    }
    xmlSetProp(signedProperties, BAD_CAST "Id", BAD_CAST signedPropertiesId.GetString());
    xmlNodePtr ssp = XadesAddChild(
        signedProperties, XadesNames::kSignedSignatureProperties,
        "Error: AddSignedAttributes() can't create \"SignedSignatureProperties\" node");
    if (ssp == nullptr) {
        return E_INVALIDARG;
    }
    // The XAdES schema fixes the order of the signature properties: SigningTime has to come before
    // SigningCertificateV2.
    if (FAILED(MakeSigningTimeNode(ssp))) {
        TRV_TRACE_TO(xades_db_ctx,
                     "Error: AddSignedAttributes() MakeSigningTimeNode() can't create "
                     "\"SigningTime\" node\n");
        return E_INVALIDARG;
    }
    if (FAILED(MakeSigningCertV2Node(signature, ssp, para, signedPropertiesId))) {
        TRV_TRACE_TO(xades_db_ctx, "%s", kSigningCertSecondLine);
        return E_INVALIDARG;
    }
    TRV_TRACE_TO(xades_db_ctx, "AddSignedAttributes() signed attributes completed.\n");
    return S_OK;
}

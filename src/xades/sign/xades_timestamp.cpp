/*
 * Obtains RFC 3161 time-stamps over parts of a XAdES signature and stores them, Base64-encoded, in
 * its unsigned signature properties. One entry point writes SignatureTimeStamp and the other
 * SigAndRefsTimeStampV2, along nearly the same path: canonicalise the covered nodes, request a
 * stamp, validate its authority, add the evidence to the token and write it out. The evidence
 * store and the OCSP response list come from the caller and are shared by these validations. Apart
 * from the plain S_OK of the first entry point, results are reported by raising, and elements
 * already added then stay in the tree.
 */
#include "xades/sign/xades_timestamp.h"

#include <xmlsec/transforms.h>
#include <xmlsec/xmltree.h>

#include <string>

#include "asn1/signing_cert_id.h"
#include "cades/cades_utils.h"
#include "cades/stamp/timestamp.h"
#include "common/frame.h"
#include "common/oids.h"
#include "ocsp/ocsp_client.h"
#include "trovane_common.h"
#include "tsp/service_addresses.h"
#include "validation/checks/stamp_authority.h"
#include "validation/engine/process.h"
#include "validation/evidence/evidence.h"
#include "validation/evidence/initial.h"
#include "xades/props/props_names.h"
#include "xades/props/props_values.h"
#include "xades/sign/xades_props.h"
#include "xades/xades_methods.h"
#include "xades/xml/xml_c14n.h"
#include "xades/xml/xml_document.h"

using Trovane::PKI::TSP::Client::CRequest;
using Trovane::PKI::TSP::Client::CStamp;

// The do-while makes trace and throw a single statement, so the macro can stand wherever one
// statement is expected.
#define XADES_RAISE(hr)                                        \
    do {                                                       \
        TRV_TRACE_TO(xades_db_ctx, "Exception thrown: _hr\n"); \
        ATL::AtlThrow(hr);                                     \
    } while (0)

// Each node is canonicalised by itself and the results are joined in list order with nothing
// between them: forms "A" and "B" give "AB". The order of the list therefore decides what is
// stamped, and a verifier has to rebuild the same order. An empty list gives empty data; one
// failing node raises and drops the rest.
Trovane::CBlob CanonicalizeCoveredNodes(std::list<xmlNodePtr>& nodes, xmlDocPtr doc,
                                        const char* failureLine) {
    std::string data;
    for (xmlNodePtr node : nodes) {
        ATL::CStringA text;
        // Exclusive canonicalisation leaves out ancestor namespaces that the node does not visibly
        // use. It must stay the algorithm that AddTimeStampNode writes into
        // CanonicalizationMethod, or a verifier would hash other bytes.
        if (!CanonicalizeXmlNode(node, doc, xmlSecTransformExclC14NGetKlass()->href, text)) {
            TRV_TRACE_TO(xades_db_ctx, "%s", failureLine);
            ATL::AtlThrow(E_INVALIDARG);
        }
        data.append(text.GetString(), (size_t)text.GetLength());
    }
    return Trovane::CBlob(reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// Sets up one request from the two connection records, sends it and returns the filled stamp.
// Nothing is validated here; both callers pass the result to ValidateStampAuthority before they
// write the token.
CStamp RequestStamp(const Trovane::CBlob& data, const char* szHashAlgorithm,
                    const _CADES_SERVICE_CONNECTION_PARA* pTspConnectionPara,
                    const _CADES_PROXY_PARA* pTspProxyPara, bool certReq, bool requestFlag) {
    CRequest request;
    ConfigureRequestServicePara(request, pTspConnectionPara);
    ConfigureRequestProxyPara(request, pTspProxyPara);
    request.put_CertReq(certReq);
    // The hash algorithm is set before the data is added, so the request knows it when the bytes
    // arrive.
    request.put_DataHashAlg(szHashAlgorithm);
    request.AddData(data.pbData(), (unsigned long)data.cbData());
    if (requestFlag) {
        request.put_Flags(1);
    }
    // wszUri is read only if the record's dwSize reaches it, since a shorter record would be read
    // past its end. Without a record or the field, the address is null.
    const wchar_t* addresses =
        pTspConnectionPara != nullptr && FIELD_PRESENT(pTspConnectionPara, wszUri)
            ? pTspConnectionPara->wszUri
            : nullptr;
    CStamp stamp;
    Trovane::PKI::TSP::Client::SendTspRequestAllUrls(request, addresses, stamp);
    return stamp;
}

namespace {

// Raises when the stamp yields no authority certificate, so the later steps can use the returned
// handle without testing it.
ATL2::CCertContext StampAuthority(const CStamp& stamp) {
    PCCERT_CONTEXT found = stamp.get_TSACertificate(nullptr, 0);
    if (found == nullptr) {
        ATL::AtlThrow(CRYPT_E_SIGNER_NOT_FOUND);
    }
    ATL2::CCertContext tsaCert;
    tsaCert.AttachCopy(found);
    return tsaCert;
}

// A refused chain raises its code, a token the authority did not sign NTE_BAD_SIGNATURE.
void RaiseRefusedAuthority(const StampAuthorityVerdict& verdict) {
    // The chain is judged first: if both chain and token are refused, the caller sees the chain's
    // code. The test is against S_OK and not FAILED, so a success code such as S_FALSE is refused
    // too.
    if (verdict.chain != S_OK) {
        XADES_RAISE(verdict.chain);
    }
    if (verdict.token != S_OK) {
        ATL::AtlThrow(verdict.token);
    }
}

// The caller's additional store, the token's certificates and the certificates the signature
// already carries (KeyInfo, its time-stamps' evidence, its certificate values).
ATL2::CCertStore StampChainStore(CXMLDocPtrEx& doc, xmlNodePtr signature,
                                 HCERTSTORE hAdditionalStore, const CStamp& stamp) {
    return BuildStampChainStore(&doc, signature, hAdditionalStore, stamp.get_Certificates());
}

// A time-stamp property of that name (SignatureTimeStamp, SigAndRefsTimeStampV2) as the last child
// of the unsigned signature properties, with its CanonicalizationMethod (exclusive
// canonicalisation); failures, traced as the caller's, raise.
xmlNodePtr AddTimeStampNode(xmlNodePtr unsignedSignPropNode, const char* name, const char* caller) {
    const std::string who(caller);
    // The joined text is a temporary that lives until the end of this full expression, so its
    // c_str stays valid for the whole call.
    xmlNodePtr timeStamp = XadesAddChild(unsignedSignPropNode, name,
                                         (who + " can't create node \"" + name + "\"\n").c_str());
    if (timeStamp == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // The schema puts CanonicalizationMethod before the token element, which is why it is made
    // here and both callers add EncapsulatedTimeStamp after this function returns.
    xmlNodePtr c14n =
        XadesAddChild(timeStamp, "CanonicalizationMethod",
                      (who + " can't create node \"CanonicalizationMethod\"\n").c_str());
    if (c14n == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    if (!XadesSetDsNamespace(c14n)) {
        TRV_TRACE_TO(xades_db_ctx, "%s can't create new namespace \"ds\"\n", caller);
        ATL::AtlThrow(E_INVALIDARG);
    }
    // Taken from the same xmlsec transform that CanonicalizeCoveredNodes uses, so the declared and
    // the applied algorithm agree.
    xmlSetProp(c14n, BAD_CAST "Algorithm", xmlSecTransformExclC14NGetKlass()->href);
    return timeStamp;
}

// RFC 3161 2.4.2 and RFC 5280 6.1: the authority's chain, its own certificate included,
// validated at the token's time (its accuracy allowed for) by evidence issued after it, collected
// into evidence; then the token's signature by the authority. The authority's certificate.
ATL2::CCertContext ValidateStampAuthority(
    CXMLDocPtrEx& doc, xmlNodePtr sgNode, HCERTSTORE hAdditionalStore,
    _CADES_PROXY_PARA* pOcspProxyPara, CInitialEvidence& evidence, ATL2::CCertStore& evidenceStore,
    std::list<Trovane::PKI::OCSP::Client::CResponse>& ocspResponses, const CStamp& stamp,
    bool bValidationFlag, DWORD dwEvidenceFlags) {
    // The authority certificate is looked up first, so a stamp without one is refused before any
    // chain store is built.
    ATL2::CCertContext tsaCert = StampAuthority(stamp);
    ATL2::CCertStore chainStore = StampChainStore(doc, sgNode, hAdditionalStore, stamp);
    CInitialValidation source(nullptr, chainStore, pOcspProxyPara, &evidenceStore, &ocspResponses,
                              nullptr, dwEvidenceFlags);
    // Kept in a local because how holds a pointer to it; it has to live until CheckStampAuthority
    // returns.
    Trovane::CDateTime stampTime = stamp.get_Time();
    long accuracy = stamp.get_Accuracy();
    StampChainValidation how;
    how.freshAt = &stampTime;
    // A negative accuracy counts as zero: -1 becomes 0, while 3 stays 3.
    how.accuracy = accuracy < 0 ? 0 : accuracy;
    how.authorityRevocation = true;
    how.requestFlag = bValidationFlag;
    // Returns normally only when both chain and token verdicts are S_OK, so the certificate handed
    // back below is that of an accepted authority.
    RaiseRefusedAuthority(CheckStampAuthority(how, source, evidence, tsaCert, stamp, stampTime,
                                              StampTokenRule::badSignature));
    return tsaCert;
}

// The token as the service returned it, opened as a signed message.
void OpenToken(const CStamp& stamp, ATL2::CCryptMsg& message) {
    // The first Export asks for the size, the second fills the buffer and may report a new size.
    // That last size is what goes to CryptMsgUpdate.
    unsigned long size = 0;
    stamp.Export(nullptr, &size);
    Trovane::CBlob token(size);
    stamp.Export(token.pbData(), &size);
    // Message type 0 lets CryptoAPI read the type from the encoded content itself.
    message.Attach(
        CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr));
    // The TRUE marks this as the last block: the whole token is decoded in a single update.
    if (message.GetHandle() == nullptr ||
        !CryptMsgUpdate(message.GetHandle(), token.pbData(), (DWORD)size, TRUE)) {
        XADES_RAISE(trv::hresult_of_last_error());
    }
}

// RFC 5126 6.2 and 6.3 on the token's signer: the references to and the values of the authority
// chain's evidence as its unsigned attributes, the authority's own reference left out.
void AddEvidenceAttributes(HCRYPTMSG message, const CValidationData& collected,
                           const ATL2::CCertContext& tsaCert, const char* szHashAlgorithm) {
    // A copy, because the authority's own entry is taken out below while collected stays as it is.
    Trovane::PKI::CAdES::CCompleteCertificateRefs certRefs = collected.certRefs();
    // Written in the order of collection, the authority's own entry where the engine put it.
    const Trovane::PKI::CAdES::CCompleteRevocationRefs revRefs = collected.revRefs();
    // The identifier has to be made with the hash algorithm of the collected references. Under
    // another one its digest would differ from the entry to be removed.
    Trovane::ASN1::COtherCertID tsaId = Trovane::ASN1::OtherCertIDFromCertificate(
        Trovane::CBlob(tsaCert.GetHandle()->pbCertEncoded, tsaCert.GetHandle()->cbCertEncoded),
        Trovane::ASN1::CAlgorithmIdentifierEx(szHashAlgorithm), true);
    RemoveEndCertificateFromRefs(tsaId, certRefs);
    using CadesMsgEnhanceSignatureImplNamespace::AddSingleValueUnsignedAttribute;
    AddSingleValueUnsignedAttribute(message, 0, kOidCompleteCertRefs, certRefs.encode());
    AddSingleValueUnsignedAttribute(message, 0, kOidCompleteRevRefs, revRefs.encode());
    Trovane::ASN1::CCertificateValues values;
    // Copied without a filter: unlike the references, the values are not stripped of the
    // authority's own certificate here.
    for (const Trovane::CBlob& c : collected.certificates()) {
        values.push_back(c);
    }
    AddSingleValueUnsignedAttribute(message, 0, kOidCertValues, values.encode());
    Trovane::PKI::CAdES::CRevocationValues revocationValues;
    // An empty list is not set at all, so the optional field stays out of the encoding instead of
    // appearing empty. With neither CRLs nor responses the attribute is still written, just
    // without these fields. The setters get pointers into collected, which outlives the encoding.
    if (!collected.crls().empty()) {
        revocationValues.put_crlVals(&collected.crls());
    }
    if (!collected.ocspResponses().empty()) {
        revocationValues.put_ocspVals(&collected.ocspResponses());
    }
    AddSingleValueUnsignedAttribute(message, 0, kOidRevValues, revocationValues.encode());
}

// The token as the service returned it, opened as a signed message, with the references to and
// the values of its authority chain's evidence in its unsigned attributes.
void OpenTokenWithEvidence(const CStamp& stamp, const CValidationData& collected,
                           const ATL2::CCertContext& tsaCert, const char* szHashAlgorithm,
                           ATL2::CCryptMsg& message) {
    OpenToken(stamp, message);
    // Unsigned attributes lie outside what the authority signed, so adding them leaves the token's
    // signature valid.
    AddEvidenceAttributes(message.GetHandle(), collected, tsaCert, szHashAlgorithm);
}

// The token's own certificates and CRLs removed (the values attribute carries them).
void RemoveCertificatesAndCrls(HCRYPTMSG message) {
    // Certificates and CRLs go through the same steps, with the matching delete control chosen for
    // each. CMS does not sign these two sets, so the token's signature still verifies without
    // them.
    for (DWORD param : {(DWORD)CMSG_CERT_COUNT_PARAM, (DWORD)CMSG_CRL_COUNT_PARAM}) {
        DWORD count = 0;
        DWORD countSize = sizeof count;
        if (!CryptMsgGetParam(message, param, 0, &count, &countSize)) {
            XADES_RAISE(trv::hresult_of_last_error());
        }
        DWORD control = param == CMSG_CERT_COUNT_PARAM ? CMSG_CTRL_DEL_CERT : CMSG_CTRL_DEL_CRL;
        // Runs from the last index down, because deleting an entry moves the later ones forward. A
        // count of 3 deletes 2, 1, 0. The test comes before the decrement, so a count of 0 deletes
        // nothing and the unsigned index cannot wrap inside the loop.
        for (DWORD i = count; i-- > 0;) {
            if (!CryptMsgControl(message, 0, control, &i)) {
                XADES_RAISE(trv::hresult_of_last_error());
            }
        }
    }
}

// The message's encoding as it stands.
Trovane::CBlob EncodeMessage(HCRYPTMSG message) {
    // The first call, with no buffer, asks for the size. The encoding is made from the open
    // message, so it holds the attribute changes and deletions done before this call.
    DWORD encodedSize = 0;
    if (!CryptMsgGetParam(message, CMSG_ENCODED_MESSAGE, 0, nullptr, &encodedSize)) {
        XADES_RAISE(trv::hresult_of_last_error());
    }
    Trovane::CBlob encoded(encodedSize);
    if (!CryptMsgGetParam(message, CMSG_ENCODED_MESSAGE, 0, encoded.pbData(), &encodedSize)) {
        XADES_RAISE(trv::hresult_of_last_error());
    }
    encoded.resize(encodedSize);  // the size the second call reports
    return encoded;
}

}  // namespace

// Stamps the nodes in coveredNodes, which must be complete and in their final form: a later change
// to one of them would no longer match the stamp. The new property is appended before the data is
// canonicalised, so it must not lie inside a covered node.
void MakeXAdES_X_Long_Type_1(xmlNodePtr sgNode, xmlNodePtr unsignedSignPropNode, CXMLDocPtrEx& doc,
                             std::list<xmlNodePtr>& coveredNodes, const char* szHashAlgorithm,
                             const _CADES_SERVICE_CONNECTION_PARA* pTspConnectionPara,
                             const _CADES_PROXY_PARA* pTspProxyPara, HCERTSTORE hAdditionalStore,
                             _CADES_PROXY_PARA* pOcspProxyPara, bool bValidationFlag,
                             DWORD dwEvidenceFlags, ATL2::CCertStore& evidenceStore,
                             std::list<Trovane::PKI::OCSP::Client::CResponse>& responses) {
    TRV_TRACE_TO(xades_db_ctx, "MakeXAdES_X_Long_Type_1() adding sig-and-refs timestamp...\n");
    TRV_ASSERT(xades_db_ctx, sgNode, "sgNode");
    TRV_ASSERT(xades_db_ctx, unsignedSignPropNode, "unsignedSignPropNode");
    TRV_ASSERT(xades_db_ctx, szHashAlgorithm, "szHashAlgorithm");
    xmlNodePtr timeStamp = AddTimeStampNode(
        unsignedSignPropNode, XadesNames::kSigAndRefsTimeStampV2, "MakeXAdES_X_Long_Type_1()");
    // Added empty before the service is contacted, so a failure to build the element costs no
    // request. The token is filled in at the end.
    xmlNodePtr encapsulated =
        XadesAddChild(timeStamp, XadesNames::kEncapsulatedTimeStamp,
                      "MakeXAdES_X_Long_Type_1() can't create node \"EncapsulatedTimeStamp\"\n");
    if (encapsulated == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    Trovane::CBlob data = CanonicalizeCoveredNodes(
        coveredNodes, doc.GetHandle(),
        "MakeXAdES_X_Long_Type_1() can't canonicalize node \"SignatureValue\"\n");
    TRV_TRACE_TO(xades_db_ctx, "MakeXAdES_X_Long_Type_1() getting sig-and-refs timestamp...\n");
    // The authority's certificate is requested regardless of the caller's flags; the token keeps
    // its certificates in this form.
    CStamp stamp = RequestStamp(data, szHashAlgorithm, pTspConnectionPara, pTspProxyPara, true,
                                bValidationFlag);
    TRV_TRACE_TO(xades_db_ctx,
                 "MakeXAdES_X_Long_Type_1() validating sig-and-refs timestamp certificate "
                 "chain...\n");
    // The authority's evidence, issued after its stamp, is kept in the token: the values written
    // before the stamp answer for it only where they were issued late enough.
    CInitialEvidence evidence(szHashAlgorithm, evidenceStore, responses);
    // The evidence object is new for this stamp, so its references and values are collected apart
    // from those of the signature time-stamp, while the store and the response list are the shared
    // ones.
    ATL2::CCertContext tsaCert =
        ValidateStampAuthority(doc, sgNode, hAdditionalStore, pOcspProxyPara, evidence,
                               evidenceStore, responses, stamp, bValidationFlag, dwEvidenceFlags);
    ATL2::CCryptMsg message;
    OpenTokenWithEvidence(stamp, evidence.data(), tsaCert, szHashAlgorithm, message);
    // Its own certificates stay as the service returned them, for readers that look there.
    Trovane::CBlob token = EncodeMessage(message.GetHandle());
    XadesSetText(encapsulated, XadesMethods::Base64Line(token.pbData(), (DWORD)token.cbData()));
    TRV_TRACE_TO(xades_db_ctx, "MakeXAdES_X_Long_Type_1() sig-and-refs timestamp completed.\n");
}

// Differs from the function above in three ways: the caller's evidence object is used and keeps
// what is collected, the stamp is handed back through stamp, and the token loses its own
// certificates and CRLs. Failures raise, so S_OK is the one value returned.
HRESULT MakeXAdES_T(xmlNodePtr sgNode, xmlNodePtr unsignedSignPropNode, CXMLDocPtrEx& doc,
                    std::list<xmlNodePtr>& coveredNodes, const char* szHashAlgorithm,
                    const _CADES_SERVICE_CONNECTION_PARA* pTspConnectionPara,
                    const _CADES_PROXY_PARA* pTspProxyPara, HCERTSTORE hAdditionalStore,
                    _CADES_PROXY_PARA* pOcspProxyPara, CInitialEvidence* evidence,
                    ATL2::CCertStore& evidenceStore,
                    std::list<Trovane::PKI::OCSP::Client::CResponse>& ocspResponses, CStamp& stamp,
                    int bCertReq, bool bValidationFlag, DWORD dwEvidenceFlags) {
    TRV_TRACE_TO(xades_db_ctx, "MakeXAdES_T() making signature-timestamp...\n");
    TRV_ASSERT(xades_db_ctx, sgNode, "sgNode");
    TRV_ASSERT(xades_db_ctx, unsignedSignPropNode, "unsignedSignPropNode");
    TRV_ASSERT(xades_db_ctx, szHashAlgorithm, "szHashAlgorithm");
    TRV_ASSERT(xades_db_ctx, evidence, "evidence");

    xmlNodePtr timeStamp =
        AddTimeStampNode(unsignedSignPropNode, XadesNames::kSignatureTimeStamp, "MakeXAdES_T()");

    Trovane::CBlob data =
        CanonicalizeCoveredNodes(coveredNodes, doc.GetHandle(),
                                 "MakeXAdES_T() can't canonicalize node \"SignatureValue\"\n");

    TRV_TRACE_TO(xades_db_ctx, "MakeXAdES_T() getting signature-timestamp...\n");
    // Only the value 1 asks for the authority's certificate; FillInternalRecords sets its flag to
    // 0 or 1. The caller's stamp is already replaced here, before the validation that may still
    // refuse it.
    stamp = RequestStamp(data, szHashAlgorithm, pTspConnectionPara, pTspProxyPara, bCertReq == 1,
                         bValidationFlag);
    TRV_TRACE_TO(xades_db_ctx,
                 "MakeXAdES_T() validating signature-timestamp certificate chain...\n");
    // Validation takes its certificates from stamp and not from the message opened below, so the
    // later deletions cannot affect it.
    ATL2::CCertContext tsaCert = ValidateStampAuthority(
        doc, sgNode, hAdditionalStore, pOcspProxyPara, *evidence, evidenceStore, ocspResponses,
        stamp, bValidationFlag, dwEvidenceFlags);
    TRV_TRACE_TO(xades_db_ctx,
                 "MakeXAdES_T() adding unsigned attributes to signature-timestamp...\n");
    ATL2::CCryptMsg message;
    OpenTokenWithEvidence(stamp, evidence->data(), tsaCert, szHashAlgorithm, message);
    // Has to come after the evidence values are in the attributes and before the message is
    // encoded, since the encoding reflects the message as it then stands.
    RemoveCertificatesAndCrls(message.GetHandle());
    Trovane::CBlob encoded = EncodeMessage(message.GetHandle());
    // Added once the token is ready, so a refused stamp leaves SignatureTimeStamp with its
    // CanonicalizationMethod but no token element.
    xmlNodePtr encapsulated = XadesAddChild(timeStamp, XadesNames::kEncapsulatedTimeStamp,
                                            "MakeXAdES_T() can't create \"EncapsulatedTimeStamp\" "
                                            "node\n");
    if (encapsulated == nullptr) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    XadesSetText(encapsulated, XadesMethods::Base64Line(encoded.pbData(), (DWORD)encoded.cbData()));
    TRV_TRACE_TO(xades_db_ctx, "MakeXAdES_T() signature-timestamp completed.\n");
    return S_OK;
}

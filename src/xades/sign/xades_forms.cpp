/*
 * Produces signed XML in three forms: a signature placed in the document, a new document whose
 * signature holds the content, or Signature templates already present and now filled. Each entry
 * point prepares its signature node and passes it to SignOne, which fixes the prefix, adds KeyInfo
 * if asked, adds the signed properties, signs, and last adds the unsigned properties. That order
 * matters: whatever the signature covers must be final before Sign runs. Failures come back as an
 * HRESULT from the first step that fails.
 */
#include "xades/sign/xades_forms.h"

#include <xmlsec/xmldsig.h>
#include <xmlsec/xmltree.h>

#include <vector>

#include "common/trace_line.h"
#include "xades/props/props_names.h"
#include "xades/sign/xades_props.h"
#include "xades/xml/xml_sigctx.h"
#include "xades/xml/xml_template.h"
#include "xades/xml/xml_xpath.h"

namespace {

// Gives the Signature's namespace the prefix "ds" when it is the default namespace there, so the
// XAdES elements below may take the default namespace. A prefix already chosen stays.
void SetDsPrefix(xmlNodePtr signature) {
    // Elements share this namespace record, so changing it once renames the prefix of all that
    // point to it. Canonical XML includes prefixes, so this must happen before signing.
    xmlNsPtr ns = signature->ns;
    if (ns != nullptr && ns->prefix == nullptr) {
        ns->prefix = xmlStrdup(BAD_CAST "ds");
    }
}

// The steps every Signature goes through once its template is complete.
HRESULT SignOne(CXMLSecKeyPtrEx& key, CXMLDocPtrEx& doc, CXMLSignatureNodePtrEx& signature,
                _XADES_SIGN_PARA_INT& para, bool addKeyInfo) {
    // Still null for plain XMLDSIG when it reaches AddUnsignedAttributes, which is called for that
    // type too.
    xmlNodePtr qualifyingProperties = nullptr;
    if (para.dwXadesType != XADES_XMLDSIG) {
        SetDsPrefix(signature.GetHandle());
    }
    if (addKeyInfo) {
        HRESULT hr = signature.AddKeyInfoNode();
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (para.dwXadesType != XADES_XMLDSIG) {
        HRESULT hr = AddSignedAttributes(signature.GetHandle(), para, qualifyingProperties);
        if (FAILED(hr)) {
            return hr;
        }
    }
    CXMLSecDSigCtxPtrEx context;
    HRESULT hr = context.Create();
    if (FAILED(hr)) {
        return hr;
    }
    context.SetFlag(para.pServicePara ? para.pServicePara->dwFlags : 0);
    hr = context.Sign(key, signature);
    if (FAILED(hr)) {
        return hr;
    }
    return AddUnsignedAttributes(doc, signature.GetHandle(), &para, qualifyingProperties);
}

}  // namespace

HRESULT SignEnvelopedImpl(CXMLSecKeyPtrEx& key, CXMLDocPtrEx& doc, ATL::CStringA& signatureMethod,
                          ATL::CStringA& digestMethod, _XADES_SIGN_PARA_INT& para) {
    TRV_TRACE_TO(xades_db_ctx, "SignEnvelopedImpl()\n");
    CXMLEnvelopedSignaturePtr signature;
    HRESULT hr = signature.Initialize(doc, signatureMethod, digestMethod, para);
    if (FAILED(hr)) {
        return hr;
    }
    return SignOne(key, doc, signature, para, false);
}

HRESULT SignEnvelopingImpl(CXMLSecKeyPtrEx& key, CXMLDocPtrEx& doc, ATL::CStringA& signatureMethod,
                           ATL::CStringA& digestMethod, _XADES_SIGN_PARA_INT& para) {
    TRV_TRACE_TO(xades_db_ctx, "SignEnvelopingImpl()\n");
    CXMLDocPtrEx newDoc;
    xmlDocPtr source = doc.GetHandle();
    xmlChar* encoding = source && source->encoding ? xmlStrdup(source->encoding) : nullptr;
    HRESULT hr = newDoc.Create(source ? source->charset : XML_CHAR_ENCODING_UTF8, encoding,
                               doc.IsBase64Content());
    if (FAILED(hr)) {
        return hr;
    }
    CXMLEnvelopingSignaturePtr signature;
    hr = signature.Initialize(newDoc, doc, signatureMethod, digestMethod, para);
    if (FAILED(hr)) {
        return hr;
    }
    // The signature holds its own copy of the content now.
    doc.Cleanup();
    // The source is already released here, so a failure leaves doc without its content; the new
    // document reaches the caller just on success.
    hr = SignOne(key, newDoc, signature, para, false);
    if (FAILED(hr)) {
        return hr;
    }
    doc.Swap(newDoc);
    return S_OK;
}

HRESULT SignTemplateImpl(CXMLSecKeyPtrEx& key, CXMLDocPtrEx& doc, ATL::CStringA& xpath,
                         _XADES_SIGN_PARA_INT& para) {
    TRV_TRACE_TO(xades_db_ctx, "SignTemplateImpl()\n");
    HRESULT hr = doc.RegisterWsuID();
    if (FAILED(hr)) {
        return hr;
    }
    ATL::CStringA expression = xpath;
    // The default picks Signatures whose SignatureValue is absent or blank: one holding just
    // spaces normalises to '' and is taken, one holding "abc" is not. A caller's expression
    // replaces this filter as a whole, so it must exclude filled signatures itself.
    if (expression.IsEmpty()) {
        expression = "//*[local-name()='Signature' and namespace-uri()='" XADES_NAMES_DSIG_NS
                     "' and (count(*[local-name()='SignatureValue'])=0 "
                     "or normalize-space(*[local-name()='SignatureValue'])='')]";
    }
    const xmlSecTransformKlass* digest = nullptr;
    hr = ParseDigestMethod(para.digestMethod, digest);
    if (FAILED(hr)) {
        return hr;
    }
    para.digestMethodId = digest;

    CXMLXPathInternal query;
    xmlNodeSetPtr nodes = query.GetNodesFromDoc(doc.GetHandle(), expression);
    // A query that gives no set and one that gives an empty set are reported alike.
    if (nodes == nullptr || nodes->nodeNr == 0) {
        TRV_TRACE_TO(xades_db_ctx, "Error: <Signature> nodes not found.\n");
        return CRYPT_E_NOT_FOUND;
    }
    // The set is taken once, before the first signature changes the tree.
    std::vector<xmlNodePtr> selected(nodes->nodeTab, nodes->nodeTab + nodes->nodeNr);
    // The first failure ends the loop, and signatures completed before it stay in doc.
    for (xmlNodePtr node : selected) {
        CXMLSignatureNodePtrEx signature(node);
        hr = SignOne(key, doc, signature, para, true);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

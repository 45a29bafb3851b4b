// Signature node templates: the handle of one XML-Signature Signature element, and the templates
// of the enveloped and enveloping forms (SignedInfo with exclusive canonicalisation and the
// signature method, the Reference of the form, KeyInfo with an empty X509Data), still without
// digest and signature values; the identifiers of new elements; the digest-method table.
#pragma once

#include <libxml/tree.h>
#include <xmlsec/transforms.h>

#include "atl/atlstr.h"
#include "xades/private.h"
#include "xades/xml/xml_document.h"

// Appends prefix, "-" and 32 lower-case hexadecimal digits from the platform's random generator,
// grouped 9-4-4-4-11, to out. False when no random bytes could be drawn (out unchanged).
bool GenerateGUID(const char* prefix, ATL::CStringA& out);

// The digest transform class of a digest-method URI (exact comparison; GOST R 34.11, and SHA-2 for
// RSA signers): S_OK, or CRYPT_E_NOT_FOUND with transform unchanged. SHA-1 is not accepted.
HRESULT ParseDigestMethod(const ATL::CStringA& uri, const xmlSecTransformKlass*& transform);

// The signature transform class of a signature-method URI (GOST R 34.10, RSA with SHA-2), or
// null.
xmlSecTransformId SignatureMethodTransform(const ATL::CStringA& uri);

namespace xml_template_detail {
// Records that carry the signature transform class as well get it; the others do not need it.
template <class SignPara>
auto SetSignatureMethodId(SignPara& para, xmlSecTransformId id, int)
    -> decltype(para.signatureMethodId = id, void()) {
    para.signatureMethodId = id;
}
template <class SignPara>
void SetSignatureMethodId(SignPara&, xmlSecTransformId, long) {}
}  // namespace xml_template_detail

class CXMLSignatureNodePtrEx {
public:
    CXMLSignatureNodePtrEx() noexcept = default;
    // Wraps an existing element named Signature; raises ATL::CAtlException E_INVALIDARG for a null
    // node, a node that is not an element or an element of another name.
    explicit CXMLSignatureNodePtrEx(xmlNodePtr node);
    virtual ~CXMLSignatureNodePtrEx() = default;
    CXMLSignatureNodePtrEx(const CXMLSignatureNodePtrEx&) = delete;
    CXMLSignatureNodePtrEx& operator=(const CXMLSignatureNodePtrEx&) = delete;

    // Makes a new Signature (not yet in the tree) in the document: Id "Signature1-<guid>",
    // exclusive canonicalisation, the signature method's class. CRYPT_E_NOT_FOUND for a method
    // outside the method table, XML_E_MISSING when the library fails. The signing record is not
    // read here.
    template <class SignPara>
    HRESULT CreateNodeTemplate(CXMLDocPtrEx& document, const ATL::CStringA& signatureMethod,
                               SignPara& /*para*/) {
        return CreateNodeTemplate(document, signatureMethod);
    }
    HRESULT CreateNodeTemplate(CXMLDocPtrEx& document, const ATL::CStringA& signatureMethod);

    // Ensures KeyInfo and, unless it already holds an element or non-blank text, adds an empty
    // X509Data to it. S_OK or XML_E_MISSING.
    HRESULT AddKeyInfoNode();
    // The Reference of the form; the base class adds none.
    virtual HRESULT AddReferenceNode(const xmlSecTransformKlass*& digest);

    xmlNodePtr GetHandle() const noexcept { return m_node; }
    // The signature transform class chosen by CreateNodeTemplate (null before).
    xmlSecTransformId GetSignatureMethodId() const noexcept { return m_signatureMethod; }

protected:
    // The steps every form ends with: the digest class of the method, the form's Reference
    // and KeyInfo.
    HRESULT CompleteTemplate(const ATL::CStringA& digestMethod,
                             const xmlSecTransformKlass*& digest);

    xmlNodePtr m_node = nullptr;
    xmlSecTransformId m_signatureMethod = nullptr;
};

// The Signature as the last child of the document's root element, over the whole document with
// the enveloped-signature and exclusive canonicalisation transforms.
class CXMLEnvelopedSignaturePtr : public CXMLSignatureNodePtrEx {
public:
    // Builds the template and stores the digest transform class in para.digestMethodId (and the
    // signature transform class in para.signatureMethodId where the record has that member).
    template <class SignPara>
    HRESULT Initialize(CXMLDocPtrEx& document, const ATL::CStringA& signatureMethod,
                       const ATL::CStringA& digestMethod, SignPara& para) {
        const xmlSecTransformKlass* digest = nullptr;
        HRESULT hr = Initialize(document, signatureMethod, digestMethod, digest);
        if (digest != nullptr) {
            para.digestMethodId = digest;
        }
        if (m_signatureMethod != nullptr) {
            xml_template_detail::SetSignatureMethodId(para, m_signatureMethod, 0);
        }
        return hr;
    }
    // The same, the digest class given back in digest (set as soon as it is known).
    HRESULT Initialize(CXMLDocPtrEx& document, const ATL::CStringA& signatureMethod,
                       const ATL::CStringA& digestMethod, const xmlSecTransformKlass*& digest);

    HRESULT AddReferenceNode(const xmlSecTransformKlass*& digest) override;
};

// The Signature as the root of a new document, a copy of the source document's root element in
// an Object that the Reference names, with exclusive canonicalisation.
class CXMLEnvelopingSignaturePtr : public CXMLSignatureNodePtrEx {
public:
    CXMLEnvelopingSignaturePtr() noexcept = default;
    ~CXMLEnvelopingSignaturePtr() override;

    template <class SignPara>
    HRESULT Initialize(CXMLDocPtrEx& newDocument, CXMLDocPtrEx& sourceDocument,
                       const ATL::CStringA& signatureMethod, const ATL::CStringA& digestMethod,
                       SignPara& para) {
        const xmlSecTransformKlass* digest = nullptr;
        HRESULT hr = Initialize(newDocument, sourceDocument, signatureMethod, digestMethod, digest);
        if (digest != nullptr) {
            para.digestMethodId = digest;
        }
        if (m_signatureMethod != nullptr) {
            xml_template_detail::SetSignatureMethodId(para, m_signatureMethod, 0);
        }
        return hr;
    }
    HRESULT Initialize(CXMLDocPtrEx& newDocument, CXMLDocPtrEx& sourceDocument,
                       const ATL::CStringA& signatureMethod, const ATL::CStringA& digestMethod,
                       const xmlSecTransformKlass*& digest);

    HRESULT AddReferenceNode(const xmlSecTransformKlass*& digest) override;

private:
    xmlNodePtr m_content = nullptr;
};

// The three signature forms of XadesSign: enveloped, enveloping, and the filling of templates
// already in the document. Each returns an HRESULT and leaves the serialised signed document in
// signedDocument only on success. The enveloping form frees the source document once its content
// is copied into the signature.
#pragma once

#include "atl/atlstr.h"
#include "xades/xades_para.h"
#include "xades/xml_document.h"
#include "xades/xml_key.h"

HRESULT SignEnvelopedImpl(CXMLSecKeyPtrEx& key, CXMLDocPtrEx& doc, CXmlText& signedDocument,
                          ATL::CStringA& signatureMethod, ATL::CStringA& digestMethod,
                          _XADES_SIGN_PARA_INT& para);
HRESULT SignEnvelopingImpl(CXMLSecKeyPtrEx& key, CXMLDocPtrEx& doc, CXmlText& signedDocument,
                           ATL::CStringA& signatureMethod, ATL::CStringA& digestMethod,
                           _XADES_SIGN_PARA_INT& para);
HRESULT SignTemplateImpl(CXMLSecKeyPtrEx& key, CXMLDocPtrEx& doc, ATL::CStringA& xpath,
                         CXmlText& signedDocument, _XADES_SIGN_PARA_INT& para);

// The three signature forms of XadesSign: enveloped, enveloping, and the filling of templates
// already in the document. Each returns an HRESULT and, on success, leaves the signed document in
// doc, for the caller to serialise (the enveloping form puts its new document there and frees the
// source once its content is copied into the signature).
#pragma once

#include "atl/atlstr.h"
#include "xades/private.h"
#include "xades/sign/xades_para.h"
#include "xades/xml/xml_document.h"
#include "xades/xml/xml_key.h"

HRESULT SignEnvelopedImpl(CXMLSecKeyPtrEx& key, CXMLDocPtrEx& doc, ATL::CStringA& signatureMethod,
                          ATL::CStringA& digestMethod, _XADES_SIGN_PARA_INT& para);
HRESULT SignEnvelopingImpl(CXMLSecKeyPtrEx& key, CXMLDocPtrEx& doc, ATL::CStringA& signatureMethod,
                           ATL::CStringA& digestMethod, _XADES_SIGN_PARA_INT& para);
HRESULT SignTemplateImpl(CXMLSecKeyPtrEx& key, CXMLDocPtrEx& doc, ATL::CStringA& xpath,
                         _XADES_SIGN_PARA_INT& para);

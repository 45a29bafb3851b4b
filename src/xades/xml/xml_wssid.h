// WS-Security identifiers and security-token references: the namespace and type identifiers of
// OASIS WS-Security 1.0 that the document operations of CXMLDocPtrEx compare against, and the
// certificate reader they use.
#pragma once

#include <libxml/tree.h>

#include "common/atl2.h"
#include "xades/private.h"
#include "xades/xml/xml_document.h"

// The WS-Security extension and utility namespaces.
extern const char kWsseNamespace[];
extern const char kWsuNamespace[];
// The X.509 v3 token value type and the Base64 encoding type of a BinarySecurityToken.
extern const char kWssX509v3ValueType[];
extern const char kWssBase64EncodingType[];

// The certificate carried as Base64 text in the element's content (blanks and line breaks
// allowed), into an empty holder. S_OK; E_FAIL when the holder is not empty; XML_E_MISSING when the
// element has no text; the platform's code when the text is not Base64 of one certificate.
HRESULT ReadBase64Certificate(xmlNodePtr node, ATL2::CCertContext& certificate);

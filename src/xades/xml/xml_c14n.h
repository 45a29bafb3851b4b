// The canonical form of one element with everything below it (comments never included).
#pragma once

#include <libxml/tree.h>

#include "atl/atlstr.h"
#include "xades/private.h"

// Canonicalises node (of doc) by the canonicalisation method's URI (null: exclusive XML
// canonicalisation 1.0 without comments) and replaces text with the exact bytes. False after a
// trace line when the URI names no canonicalisation method or the canonicaliser fails (text
// unchanged).
bool CanonicalizeXmlNode(xmlNodePtr node, xmlDocPtr& doc, const xmlChar* methodUri,
                         ATL::CStringA& text);

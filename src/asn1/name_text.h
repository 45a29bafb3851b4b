// Distinguished names as XAdES carries them in text (X509IssuerName, CRLIdentifier/Issuer,
// ResponderID/ByName), read into an encoded Name for comparison with the names of certificates,
// CRLs and OCSP responses.
#pragma once

#include <string>

#include "asn1/private.h"
#include "util/blob.h"

// The Name a text spells, RDNs in the order written. The text may be RFC 4514 (escapes "\,",
// "\XX", "#" and the hexadecimal encoding of a value), RFC 2253 or 1779 (";" between RDNs,
// quoted values, blanks and line breaks around separators), with attribute types by name (case
// ignored) or as "1.2.3" or "OID.1.2.3". String values are encoded as UTF8String: names are
// compared whatever their string types. False, der unchanged, when the text is not a name.
bool NameFromText(const std::string& utf8, Trovane::CBlob& der);

// Enhancement of one signer of an open message to a higher CAdES form: signature time-stamp
// (CAdES-T), references and values of the signer's evidence with a CAdES-C time-stamp (CAdES-X
// Long Type 1), archive time-stamp v3 (CAdES-A). The steps run on a copy of the message; the
// caller's signer gets the new unsigned attributes only when every step succeeded, so a failed
// call leaves the caller's message as it was.
#pragma once

#include "asn1rt/asn1rt.h"
#include "cades/private.h"
#include "trovane_cades.h"

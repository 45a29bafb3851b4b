// Enhancement of one signer of an open message to a higher CAdES form: signature time-stamp
// (CAdES-T), references and values of the signer's evidence with a CAdES-C time-stamp (CAdES-X
// Long Type 1), archive time-stamp v3 (CAdES-A). The steps run on a copy of the message; the
// caller's signer gets the new unsigned attributes only when every step succeeded, so a failed
// call leaves the caller's message as it was.
#pragma once

#include "asn1rt/asn1rt.h"
#include "trovane_cades.h"

namespace CadesMsgEnhanceSignatureImplNamespace {

// The form bit set of a signer (signing-certificate 1, policy 2, signature time-stamp 4, complete
// references 8, CAdES-C time-stamp 16, time-stamped references 32, values 64, archive
// time-stamp v3 128; PKCS7_TYPE without any signing-certificate attribute).
DWORD SignerForm(HCRYPTMSG hMsg, DWORD index);

}  // namespace CadesMsgEnhanceSignatureImplNamespace

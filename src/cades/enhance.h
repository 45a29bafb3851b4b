// Enhancement of one signer of an open message to the form asked for. This build produces
// CAdES-BES only: the signer's certificate is found and checked against its signing-certificate
// identifier, and any higher form is refused with E_NOTIMPL.
#pragma once

#include "asn1rt/asn1rt.h"
#include "trovane_cades.h"

extern "C" BOOL WINAPI CadesMsgEnhanceSignature(HCRYPTMSG hCryptMsg, DWORD dwSignatureIndex,
                                                PCADES_SIGN_PARA pCadesSignPara);

// Structures of the exported CAdES interface that the layers below it already use: the proxy
// settings of OCSP requests, and the blobs the library hands to its callers (a CRYPT_DATA_BLOB
// and its bytes allocated by the library, released with CadesFreeBlob).
#pragma once

#include "capi/wincrypt.h"

// A member is read only when the dwSize in front of it reaches the member's end.
struct _CADES_AUTH_PARA {
    DWORD dwSize;
    DWORD dwAuthType;
    LPCWSTR wszUsername;
    LPCWSTR wszPassword;
    PCCERT_CONTEXT pClientCertificate;
};
typedef _CADES_AUTH_PARA CADES_AUTH_PARA;
typedef _CADES_AUTH_PARA* PCADES_AUTH_PARA;

struct _CADES_PROXY_PARA {
    DWORD dwSize;
    LPCWSTR wszProxyUri;
    PCADES_AUTH_PARA pProxyAuthPara;
};
typedef _CADES_PROXY_PARA CADES_PROXY_PARA;
typedef _CADES_PROXY_PARA* PCADES_PROXY_PARA;

extern "C" {

// Releases pBlob->pbData (when not null), then the structure. A null pBlob is refused: FALSE with
// the last error E_INVALIDARG.
BOOL WINAPI CadesFreeBlob(PCRYPT_DATA_BLOB pBlob);

}  // extern "C"

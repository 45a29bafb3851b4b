#include "capi/url/client_cert.h"

#include <openssl/err.h>

#include "capi/chain.h"
#include "capi/csp/prov_internal.h"
#include "capi/prov.h"
#include "util/capi_owner.h"
#include "win32/fail.h"
#include "win32/last_error.h"

namespace trv {
namespace net {

namespace {

X509Ptr x509_of(PCCERT_CONTEXT cert) {
    const unsigned char* p = cert->pbCertEncoded;
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded)));
    if (!x) {
        ERR_clear_error();
        fail(CRYPT_E_ASN1_BADTAG);
    }
    return x;
}

// The issuers of cert as the chain builder finds them, without revocation checks or retrieval.
std::vector<X509Ptr> issuers_of(PCCERT_CONTEXT cert) {
    std::vector<X509Ptr> out;
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof(para);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para,
                                 CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL, nullptr, &chain) ||
        chain == nullptr) {
        return out;
    }
    Trovane::chain_ptr free_chain(chain);
    if (chain->cChain == 0) {
        return out;
    }
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    for (DWORD i = 1; i < simple->cElement; ++i) {
        const CERT_CHAIN_ELEMENT* e = simple->rgpElement[i];
        if (e->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) {
            break;  // the server has its own anchors
        }
        out.push_back(x509_of(e->pCertContext));
    }
    return out;
}

}  // namespace

ClientIdentity client_identity(PCCERT_CONTEXT cert) {
    if (cert == nullptr || cert->pbCertEncoded == nullptr) {
        fail(E_INVALIDARG);
    }
    ClientIdentity id;
    id.cert = x509_of(cert);
    HCRYPTPROV prov = 0;
    DWORD spec = 0;
    BOOL callerFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(
            cert, CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG, nullptr, &prov, &spec,
            &callerFree)) {
        fail(hresult_of_last_error());
    }
    Trovane::unique_prov release(callerFree ? prov : 0);
    id.key = capi::private_key_of(prov, spec);
    // GOST client authentication needs GOST cipher suites on both ends, which the TLS library
    // offers only with the engine loaded into it; RSA is what it signs with everywhere.
    if (EVP_PKEY_get_base_id(id.key.get()) != EVP_PKEY_RSA) {
        fail(NTE_BAD_ALGID);
    }
    id.chain = issuers_of(cert);
    return id;
}

}  // namespace net
}  // namespace trv

// CryptAcquireCertificatePrivateKey: from a certificate to its key container through the
// key-provider property, also when only the copy of the certificate in "My" carries it.
#include <cstring>

#include "capi/cert/cert_impl.h"
#include "capi/prov.h"
#include "util/capi_owner.h"

using namespace trv::capi;

namespace {

// The key-provider property of the certificate, else of the same certificate in a "My" store.
bool key_prov_info(PCCERT_CONTEXT cert, Bytes& out) {
    // A certificate that carries the property itself is answered here, without opening a store.
    // cert_object fails for anything but a live context, so the code below can rely on the
    // pointer.
    if (get_property(cert_object(cert), CERT_KEY_PROV_INFO_PROP_ID, out)) {
        return true;
    }
    // The current user's store is tried first and wins if both hold the property; a store that
    // does not open, or has no such certificate or property, passes the search on.
    for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
        HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      location | CERT_STORE_READONLY_FLAG, L"My");
        if (my == nullptr) {
            continue;
        }
        PCCERT_CONTEXT found =
            CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
        bool ok = false;
        if (found != nullptr) {
            ok = get_property(cert_object(found), CERT_KEY_PROV_INFO_PROP_ID, out);
        }
        // found may be null here, which the free accepts. out holds its own copy of the bytes, so
        // context and store can both go.
        CertFreeCertificateContext(found);
        CertCloseStore(my, 0);
        if (ok) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" BOOL WINAPI CryptAcquireCertificatePrivateKey(
    PCCERT_CONTEXT pCert, DWORD dwFlags, void*, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProv,
    DWORD* pdwKeySpec, BOOL* pfCallerFreeProv) {
    return trv::guarded([&] {
        if (phCryptProv == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        *phCryptProv = 0;
        Bytes stored;
        if (!key_prov_info(pCert, stored)) {
            trv::fail(CRYPT_E_NO_KEY_PROPERTY);
        }
        Bytes block;
        // Two passes over the same bytes: the first, into an Arena without a buffer, gives only
        // the size; the second lays the structure out in block. info and its strings point into
        // block, which has to live until the last use of info.
        Arena measure;
        fill_key_prov_info(measure, stored);
        block.resize(measure.size());
        Arena real(block.data(), block.size());
        fill_key_prov_info(real, stored);
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
        // Of the stored flags only CRYPT_MACHINE_KEYSET is passed on; silence is the caller's
        // choice. Stored flags of 0x60 (CRYPT_SILENT and CRYPT_MACHINE_KEYSET) open the container
        // with 0x20 unless CRYPT_ACQUIRE_SILENT_FLAG is given.
        DWORD flags = info->dwFlags & CRYPT_MACHINE_KEYSET;
        if (dwFlags & CRYPT_ACQUIRE_SILENT_FLAG) {
            flags |= CRYPT_SILENT;
        }
        HCRYPTPROV prov = 0;
        if (!CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName,
                                  info->dwProvType, flags)) {
            ATL::AtlThrowLastWin32();
        }
        // Holds the provider handle while the key comparison can still fail; only the hand-over to
        // the caller below ends that ownership.
        Trovane::unique_prov release(prov);
        if (dwFlags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) {
            // The container's key must be the certificate's.
            DWORD n = 0;
            if (!CryptExportPublicKeyInfo(prov, info->dwKeySpec, X509_ASN_ENCODING, nullptr, &n)) {
                ATL::AtlThrowLastWin32();
            }
            // Allocated in 8-byte words so that the structure and its pointers are aligned: n =
            // 100 gives 13 words, 104 bytes.
            std::unique_ptr<uint64_t[]> buf(new uint64_t[(n + 7) / 8]);
            auto* spki = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.get());
            if (!CryptExportPublicKeyInfo(prov, info->dwKeySpec, X509_ASN_ENCODING, spki, &n)) {
                ATL::AtlThrowLastWin32();
            }
            if (!CertComparePublicKeyInfo(X509_ASN_ENCODING, spki,
                                          &pCert->pCertInfo->SubjectPublicKeyInfo)) {
                trv::fail(NTE_BAD_PUBLIC_KEY);
            }
        }
        *phCryptProv = release.release();  // owned by the caller now
        if (pdwKeySpec != nullptr) {
            *pdwKeySpec = info->dwKeySpec;
        }
        // Each successful call opens a provider handle of its own and caches none, so the answer
        // is TRUE in every case and the caller has to release it.
        if (pfCallerFreeProv != nullptr) {
            *pfCallerFreeProv = TRUE;
        }
    });
}

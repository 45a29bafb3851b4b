/*
 * Wraps CryptoAPI calls so that handles have owners and variable-length results land in string
 * buffers. The readers check their handle, then pass a lambda to FillSizeThenData or
 * FillFirstGuess, which own the sizing and the error conversion. Operations that replace a held
 * context or store build the new one first and swap it in last, so a failure keeps the old one;
 * the certificate search is the exception, as it gives up its context first. The OID walks nest: a
 * match in the hash group starts a walk of the public-key group, and handler exceptions are parked
 * in the object until the platform has returned.
 */
#include "common/atl2.h"

#include <boost/make_shared.hpp>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "support/work.h"

namespace ATL2 {

namespace {

// Properties the platform derives from the certificate itself (hashes, key identifier, ...), and
// provider handles, which belong to the context they were set on: not copied by DetachFromStore.
bool SkippedOnDetach(DWORD id) {
    switch (id) {
        case CERT_KEY_PROV_HANDLE_PROP_ID:
        case CERT_KEY_CONTEXT_PROP_ID:
        case 3:
        case 4:
        case 7:
        case 8:
        case 15:
        case 17:
        case 18:
        case 20:
        case 24:
        case 25:
        case 27:
            return true;
        // Ids not listed are copied, including ones an application defined itself, so a new
        // property that must stay behind has to be added above.
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CCertContext

HRESULT CCertContext::GetProperty(DWORD propId, ATL::CStringA& buffer) const {
    if (GetHandle() == nullptr) {
        return E_FAIL;
    }
    return FillSizeThenData(buffer, [&](BYTE* p, DWORD* size) {
        return CertGetCertificateContextProperty(GetHandle(), propId, p, size);
    });
}

HRESULT CCertContext::GetKeyProvInfo(ATL::CStringA& buffer) const {
    if (GetHandle() == nullptr) {
        return E_FAIL;
    }
    // The guess usually saves a platform call. A record of 700 bytes fails the 512-byte try with
    // ERROR_MORE_DATA, which sets the size to 700, and the second call fills a buffer of that
    // size.
    return FillFirstGuess(buffer, [&](BYTE* p, DWORD* size) {
        return CertGetCertificateContextProperty(GetHandle(), CERT_KEY_PROV_INFO_PROP_ID, p, size);
    });
}

HRESULT CCRLContext::DetachFromStore() {
    if (IsEmpty()) {
        return E_FAIL;
    }
    // Only the encoded bytes go into the new context; unlike the certificate version below, no
    // properties are carried over.
    PCCRL_CONTEXT copy = CertCreateCRLContext(kDefaultEncoding, GetHandle()->pbCrlEncoded,
                                              GetHandle()->cbCrlEncoded);
    if (copy == nullptr) {
        return trv::hresult_of_last_error();
    }
    // Attach frees the old context, whose encoded bytes were the source above, so it must come
    // after the copy exists.
    Attach(copy);
    return S_OK;
}

// Builds a storeless certificate from the encoded bytes, copies the properties one by one onto it
// and swaps it in only when all have succeeded. An early return destroys the local copy and leaves
// this object as it was.
HRESULT CCertContext::DetachFromStore() {
    if (GetHandle() == nullptr) {
        return E_FAIL;
    }
    PCCERT_CONTEXT self = GetHandle();
    CCertContext copy(
        CertCreateCertificateContext(kDefaultEncoding, self->pbCertEncoded, self->cbCertEncoded));
    if (copy.IsEmpty()) {
        return trv::hresult_of_last_error();
    }
    // The enumeration is driven by the last id returned: 0 starts it and 0 also means the end. It
    // reads the original context, so setting properties on the copy does not disturb it.
    for (DWORD id = CertEnumCertificateContextProperties(self, 0); id != 0;
         id = CertEnumCertificateContextProperties(self, id)) {
        if (SkippedOnDetach(id)) {
            continue;
        }
        ATL::CStringA value;
        HRESULT hr = GetProperty(id, value);
        // One unreadable property fails the whole detach, so a caller never gets a certificate
        // that silently lacks, say, its link to the private key.
        if (FAILED(hr)) {
            return hr;
        }
        BOOL ok = FALSE;
        if (id == CERT_KEY_PROV_INFO_PROP_ID) {
            // This property is passed as the CRYPT_KEY_PROV_INFO structure itself, not wrapped in
            // a blob. Its string pointers lead into value's storage, so value must stay alive and
            // unchanged until the call returns.
            ok = CertSetCertificateContextProperty(copy, id, 0, value.GetString());
        } else if (id == CERT_KEY_SPEC_PROP_ID && value.GetLength() == sizeof(DWORD)) {
            // The key pair type (AT_KEYEXCHANGE or AT_SIGNATURE) is set as a DWORD, not as a blob.
            DWORD spec = 0;
            // Copied out because a char buffer promises no DWORD alignment. The four bytes 01 00
            // 00 00, for example, give spec 1, which is AT_KEYEXCHANGE.
            std::memcpy(&spec, value.GetString(), sizeof spec);
            ok = CertSetCertificateContextProperty(copy, id, 0, &spec);
        } else {
            // The blob borrows value's bytes for the call. The const_cast is there only because
            // CRYPT_DATA_BLOB has a non-const pointer; the bytes are input.
            CRYPT_DATA_BLOB blob{static_cast<DWORD>(value.GetLength()),
                                 reinterpret_cast<BYTE*>(const_cast<char*>(value.GetString()))};
            ok = CertSetCertificateContextProperty(copy, id, 0, &blob);
        }
        if (!ok) {
            return trv::hresult_of_last_error();
        }
    }
    // Detach empties the local owner first, so the new context has one owner and is not freed when
    // copy goes out of scope.
    Attach(copy.Detach());
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// CCertStore

namespace {

// The shared cell: the handle, closed when the last copy goes. The members of a collection need
// no keeper here: the platform's collection holds a reference on each until it goes itself.
struct StoreCell : CCertStore::CellHandle {
    StoreCell() = default;
    // Copying a cell would give one handle two owners and close it twice; sharing goes through the
    // shared_ptr alone.
    StoreCell(const StoreCell&) = delete;
    StoreCell& operator=(const StoreCell&) = delete;
    // CellHandle has no virtual destructor, yet this one still runs through a shared_ptr to
    // CellHandle, because make_shared recorded the StoreCell type. Creating the cell as a plain
    // CellHandle would leave the store open.
    ~StoreCell() {
        if (handle != nullptr) {
            CertCloseStore(handle, 0);
        }
    }
};

// A cell holding no store yet: allocated (in one piece with its count) before the store is
// opened, so that running out of memory never leaves an open handle without an owner.
boost::shared_ptr<StoreCell> NewCell() {
    return boost::make_shared<StoreCell>();
}

}  // namespace

CCertStore::CCertStore(HCERTSTORE owned) {
    // A constructor has no HRESULT to return, so the failure is raised; Attach has already closed
    // the handle by then.
    HRESULT hr = Attach(owned);
    if (FAILED(hr)) {
        ATL::AtlThrow(hr);
    }
}

HRESULT CCertStore::Attach(HCERTSTORE owned) {
    boost::shared_ptr<StoreCell> cell;
    try {
        cell = NewCell();
    } catch (const std::bad_alloc&) {
        // Ownership passed to this object on entry, so the handle is closed here even though it
        // was never held; the caller must not close it again.
        CertCloseStore(owned, 0);
        return E_OUTOFMEMORY;
    }
    cell->handle = owned;
    // Only this object moves to the new cell. Copies made earlier keep the old store, which closes
    // here if this was its last reference.
    m_cell = std::move(cell);
    return S_OK;
}

HRESULT CCertStore::Open(LPCSTR storeProvider, DWORD encodingType, HCRYPTPROV_LEGACY hProv,
                         DWORD flags, const void* para) {
    boost::shared_ptr<StoreCell> cell;
    try {
        cell = NewCell();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Counted before the call, so failed opens are included.
    trv::work::Count(trv::work::Event::kCertStoreOpens);
    cell->handle = CertOpenStore(storeProvider, encodingType, hProv, flags, para);
    // The cell with its null handle is dropped on return and its destructor closes nothing. The
    // store held before stays in place.
    if (cell->handle == nullptr) {
        return trv::hresult_of_last_error();
    }
    m_cell = std::move(cell);
    return S_OK;
}

HRESULT CCertStore::AttachWeak(HCERTSTORE store) {
    // Unlike Open and Attach, this refuses to replace a store; call Destroy first to reuse the
    // object.
    if (GetHandle() != nullptr) {
        return E_FAIL;
    }
    boost::shared_ptr<StoreCell> cell;
    try {
        cell = NewCell();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The duplicate is a reference of its own, so the cell can close it later while the caller's
    // handle stays valid and remains the caller's to close.
    cell->handle = CertDuplicateStore(store);
    if (cell->handle == nullptr) {
        return trv::hresult_of_last_error();
    }
    m_cell = std::move(cell);
    return S_OK;
}

HRESULT CCertStore::AddStoreToCollection(const CCertStore& member, DWORD updateFlags,
                                         DWORD priority) {
    if (GetHandle() == nullptr || member.GetHandle() == nullptr) {
        return E_FAIL;
    }
    if (!CertAddStoreToCollection(GetHandle(), member.GetHandle(), updateFlags, priority)) {
        return trv::hresult_of_last_error();
    }
    return S_OK;
}

HRESULT CCertStore::FindCertificate(CCertContext& cert, DWORD findType, const void* findPara,
                                    DWORD findFlags, DWORD encodingType) {
    HCERTSTORE store = GetHandle();
    // This exit comes before Detach, so with no store open cert keeps its context, whereas a
    // failed search leaves it empty.
    if (store == nullptr) {
        return E_FAIL;
    }
    // The platform releases the previous context, found or not.
    PCCERT_CONTEXT previous = cert.Detach();
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(store, encodingType, findFlags, findType, findPara, previous);
    // Not finding a certificate is how a loop ends. With three matches, three calls return S_OK
    // and the fourth returns CRYPT_E_NOT_FOUND with cert empty; a further call would start again
    // at the first match.
    if (found == nullptr) {
        return trv::hresult_of_last_error();
    }
    cert.Attach(found);
    return S_OK;
}

void CCertStore::Destroy() noexcept {
    m_cell.reset();
}

// ---------------------------------------------------------------------------------------------
// Providers and hashes

HRESULT CCryptProvEx::ExportPublicKeyInfo(ATL::CStringA& buffer, DWORD keySpec,
                                          DWORD encodingType) const {
    if (m_hProv == 0) {
        return E_FAIL;
    }
    // The platform writes a CERT_PUBLIC_KEY_INFO followed by the data it points to, so the byte
    // count exceeds the size of the structure and the buffer has to be kept whole.
    return FillFirstGuess(buffer, [&](BYTE* p, DWORD* size) {
        return CryptExportPublicKeyInfo(m_hProv, keySpec, encodingType,
                                        reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(p), size);
    });
}

HRESULT CCryptHashEx::GetValue(ATL::CStringA& buffer) const {
    if (m_hHash == 0) {
        return E_FAIL;
    }
    // For a SHA-256 hash the first call reports 32, the second writes 32 bytes, and the string
    // length becomes 32. The value is binary and may contain zero bytes, so use the length and not
    // the terminator.
    return FillSizeThenData(buffer, [&](BYTE* p, DWORD* size) {
        return CryptGetHashParam(m_hHash, HP_HASHVAL, p, size, 0);
    });
}

// ---------------------------------------------------------------------------------------------
// CCryptMsg

HRESULT CCryptMsg::GetParam(DWORD paramType, DWORD index, ATL::CStringA& buffer) const {
    if (GetHandle() == nullptr) {
        return E_FAIL;
    }
    return FillSizeThenData(buffer, [&](BYTE* p, DWORD* size) {
        return CryptMsgGetParam(GetHandle(), paramType, index, p, size);
    });
}

HRESULT CCryptMsg::GetAndDecodeCmsSignerInfo(DWORD signerIndex, ATL::CStringA& buffer,
                                             const CMSG_CMS_SIGNER_INFO*& signerInfo, DWORD flags,
                                             DWORD encodingType) const {
    // Holds the encoded signer only until this method returns. Flags must therefore not ask for a
    // decode that points back into its input, as CRYPT_DECODE_NOCOPY_FLAG does, since signerInfo
    // is used after that.
    ATL::CStringA encoded;
    HRESULT hr = GetParam(CMSG_ENCODED_SIGNER, signerIndex, encoded);
    if (FAILED(hr)) {
        return hr;
    }
    hr = CryptDecodeObject(CMS_SIGNER_INFO, reinterpret_cast<const BYTE*>(encoded.GetString()),
                           static_cast<DWORD>(encoded.GetLength()), buffer, flags, encodingType);
    if (FAILED(hr)) {
        return hr;
    }
    // Locked: no later copy of the string shares (and so moves) the decoded structure.
    signerInfo = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(buffer.LockBuffer());
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Object coding

HRESULT CryptDecodeObject(LPCSTR structType, const BYTE* encoded, DWORD length,
                          ATL::CStringA& buffer, DWORD flags, DWORD encodingType) {
    return FillSizeThenData(buffer, [&](BYTE* p, DWORD* size) {
        // The leading :: selects the platform's function; inside ATL2 the bare name would find
        // this wrapper.
        return ::CryptDecodeObject(encodingType, structType, encoded, length, flags, p, size);
    });
}

HRESULT CryptEncodeObject(LPCSTR structType, const void* structInfo, ATL::CStringA& buffer,
                          DWORD encodingType) {
    return FillSizeThenData(buffer, [&](BYTE* p, DWORD* size) {
        // The same structInfo is encoded twice, once for the size and once for the bytes, so it
        // must not change between the two calls.
        return ::CryptEncodeObject(encodingType, structType, structInfo, p, size);
    });
}

// ---------------------------------------------------------------------------------------------
// OID information walks

BOOL WINAPI COidInfoEnum::EnumOIDInfoCallback(const CRYPT_OID_INFO* info, void* arg) {
    auto* self = static_cast<COidInfoEnum*>(arg);
    if (self == nullptr || info == nullptr) {
        return FALSE;
    }
    try {
        return self->OnOidInfo(info) ? TRUE : FALSE;
    } catch (const ATL::CAtlException& e) {
        self->m_handlerError = e.m_hr;
    } catch (const std::bad_alloc&) {
        self->m_handlerError = E_OUTOFMEMORY;
    } catch (...) {
        self->m_handlerError = E_FAIL;
    }
    return FALSE;
}

void COidInfoEnum::Enumerate(DWORD groupId) {
    // Clears the error of an earlier walk, so one object can be run again without raising a stale
    // failure.
    m_handlerError = S_OK;
    CryptEnumOIDInfo(groupId, 0, this, &COidInfoEnum::EnumOIDInfoCallback);
    // Raised only now, with the platform's frames already gone from the stack. A walk that a
    // handler ended by returning false leaves S_OK here and returns normally.
    if (FAILED(m_handlerError)) {
        ATL::AtlThrow(m_handlerError);
    }
}

bool CHashAlgorithmOidEnum::OnOidInfo(const CRYPT_OID_INFO* info) {
    return OnHashAlg(info->pszOID, info->pwszName, info->Algid);
}

bool CPublicKeyAlgorithmOidEnum::OnOidInfo(const CRYPT_OID_INFO* info) {
    DWORD extra = 0;
    // Entries with fewer than four bytes of extra information report 0, the same as entries with
    // none; from longer data only the first four bytes are taken.
    if (info->ExtraInfo.pbData != nullptr && info->ExtraInfo.cbData >= sizeof(DWORD)) {
        std::memcpy(&extra, info->ExtraInfo.pbData, sizeof extra);
    }
    return OnPubKeyAlg(info->pszOID, info->pwszName, info->Algid, extra);
}

bool CFindSignatureAlgorithmEnum::OnHashAlg(const char* oid, const wchar_t*, ALG_ID algId) {
    if (oid == nullptr) {
        ATL::AtlThrow(E_FAIL);
    }
    // CStringA compares the text, not the pointers. Returning true moves on to the next hash
    // entry.
    if (m_hashOid != oid) {
        return true;
    }
    CFindSignatureAlgPubKeyEnum inner(algId, m_pubKeyOid);
    // An error raised in the inner walk leaves this call, is caught by the outer callback and is
    // raised again by the outer Enumerate.
    inner.Enumerate(CRYPT_PUBKEY_ALG_OID_GROUP_ID);
    // No signature algorithm for this entry's ALG_ID; the outer walk goes on, as a later entry may
    // carry the same OID with another ALG_ID.
    if (inner.m_pInfo == nullptr) {
        return true;
    }
    // The pointer outlives the inner object because it refers to the platform's own OID entry,
    // which must not be freed.
    m_pInfo = inner.m_pInfo;
    m_hr = S_OK;
    return false;
}

bool CFindSignatureAlgPubKeyEnum::OnPubKeyAlg(const char* oid, const wchar_t*, ALG_ID algId,
                                              DWORD) {
    if (oid == nullptr) {
        ATL::AtlThrow(E_FAIL);
    }
    if (m_pubKeyOid != oid) {
        return true;
    }
    // CRYPT_OID_INFO_SIGN_KEY expects two ALG_IDs in this order, hash first and public key second;
    // swapped, the lookup would not match.
    ALG_ID pair[2] = {m_hashAlgId, algId};
    m_pInfo = CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, pair, CRYPT_SIGN_ALG_OID_GROUP_ID);
    // True, meaning continue, while the lookup has found nothing; the first hit ends the walk and
    // stays in m_pInfo.
    return m_pInfo == nullptr;
}

}  // namespace ATL2

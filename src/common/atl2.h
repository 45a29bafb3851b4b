// Owners of CryptoAPI handles (stores, certificate and CRL contexts, providers, hashes), the
// size-then-data readers that fill an ATL::CStringA used as a byte buffer, the small-buffer
// template of the provider enumerations and the OID-information walks that pair a hash and a
// public-key algorithm with their signature algorithm.
//
// Members return an HRESULT and raise only where they say so. A member that uses a handle
// answers E_FAIL when the object holds none. A failed platform call gives the thread's last
// error as an HRESULT; a failure that left no last error is E_FAIL, never success.
//
// Byte buffers: the length of the string is the number of bytes the platform wrote, a NUL
// follows them. Decoded structures (CRYPT_KEY_PROV_INFO, CERT_PUBLIC_KEY_INFO, ...) point into
// the same buffer, which must outlive every use of them. On failure the caller's buffer is left
// as it was.
#pragma once

#include <boost/shared_ptr.hpp>
#include <climits>
#include <cstddef>
#include <cstring>
#include <list>
#include <type_traits>
#include <utility>

#include "atl/atlcrypt.h"
#include "atl/atlmem.h"
#include "atl/atlstr.h"
#include "capi/wincrypt.h"
#include "util/owner.h"
#include "win32/last_error.h"

namespace ATL2 {

// Encoding type of every certificate and message the library handles.
const DWORD kDefaultEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The null provider, for CertOpenStore and the like when no provider is wanted.
inline const ATL::CCryptProv EmptyProv;

// ---------------------------------------------------------------------------------------------
// Byte-buffer fills

namespace detail {

inline int BufferLength(DWORD size) {
    if (size >= static_cast<DWORD>(INT_MAX)) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    return static_cast<int>(size);
}

// Sets the length to what the platform wrote; a size beyond the room it was given is refused.
inline void SetWritten(ATL::CStringA& bytes, DWORD written, DWORD capacity) {
    if (written > capacity) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    bytes.ReleaseBufferSetLength(static_cast<int>(written));
}

}  // namespace detail

// Runs one CryptoAPI call of the size-then-data kind, fill(BYTE* out, DWORD* size) -> BOOL: once
// without output for the size, once into a buffer that large. The bytes go to a fresh string
// first, so a failure leaves the caller's buffer as it was. Raises E_INVALIDARG when the platform
// reports having written more than it was given room for.
template <class Fill>
HRESULT FillSizeThenData(ATL::CStringA& buffer, Fill fill) {
    DWORD size = 0;
    if (!fill(nullptr, &size)) {
        return trv::hresult_of_last_error();
    }
    ATL::CStringA bytes;
    BYTE* p = reinterpret_cast<BYTE*>(bytes.GetBuffer(detail::BufferLength(size)));
    DWORD written = size;
    if (!fill(p, &written)) {
        return trv::hresult_of_last_error();
    }
    detail::SetWritten(bytes, written, size);
    buffer = bytes;
    return S_OK;
}

// As FillSizeThenData, but the first call goes into 512 bytes at once and only a "more data"
// failure makes a second call with the size the platform asks for: most key-provider records and
// public keys fit at once.
template <class Fill>
HRESULT FillFirstGuess(ATL::CStringA& buffer, Fill fill) {
    const DWORD kFirstGuess = 512;
    ATL::CStringA bytes;
    DWORD capacity = kFirstGuess;
    DWORD size = capacity;
    BYTE* p = reinterpret_cast<BYTE*>(bytes.GetBuffer(detail::BufferLength(capacity)));
    if (!fill(p, &size)) {
        HRESULT hr = trv::hresult_of_last_error();
        if (hr != HRESULT_FROM_WIN32(ERROR_MORE_DATA)) {
            return hr;
        }
        capacity = size;
        p = reinterpret_cast<BYTE*>(bytes.GetBuffer(detail::BufferLength(capacity)));
        if (!fill(p, &size)) {
            return trv::hresult_of_last_error();
        }
    }
    detail::SetWritten(bytes, size, capacity);
    buffer = bytes;
    return S_OK;
}

// ---------------------------------------------------------------------------------------------
// Certificate and CRL contexts
// Owner of one reference-counted platform handle: releases it on destruction, takes a new
// reference on copy. Ref gives the platform's Duplicate and Free for the handle type.
template <class Handle, class Ref>
class CRefHandle {
public:
    CRefHandle() noexcept = default;
    // Takes ownership of the caller's reference.
    explicit CRefHandle(Handle owned) noexcept : m_ref(owned) {}

    Handle GetHandle() const noexcept { return m_ref.get(); }
    operator Handle() const noexcept { return m_ref.get(); }
    Handle operator->() const noexcept { return m_ref.get(); }
    bool IsEmpty() const noexcept { return !m_ref; }

    // Frees the handle held and takes ownership of the caller's reference.
    void Attach(Handle owned) noexcept { m_ref.reset(owned); }
    // Frees the handle held and holds a new reference to the caller's handle.
    void AttachCopy(Handle handle) noexcept {
        Attach(handle == nullptr ? nullptr : Ref::Duplicate(handle));
    }
    // Hands the reference to the caller; the object is empty afterwards.
    Handle Detach() noexcept { return m_ref.release(); }
    void Free() noexcept { m_ref.reset(); }

private:
    Trovane::ref_handle<Handle, Ref::Duplicate, Ref::Free> m_ref;
};

struct CertContextRef {
    static PCCERT_CONTEXT Duplicate(PCCERT_CONTEXT c) noexcept {
        return CertDuplicateCertificateContext(c);
    }
    static void Free(PCCERT_CONTEXT c) noexcept { CertFreeCertificateContext(c); }
};

struct CrlContextRef {
    static PCCRL_CONTEXT Duplicate(PCCRL_CONTEXT c) noexcept { return CertDuplicateCRLContext(c); }
    static void Free(PCCRL_CONTEXT c) noexcept { CertFreeCRLContext(c); }
};

struct CertChainContextRef {
    static PCCERT_CHAIN_CONTEXT Duplicate(PCCERT_CHAIN_CONTEXT c) noexcept {
        return CertDuplicateCertificateChain(c);
    }
    static void Free(PCCERT_CHAIN_CONTEXT c) noexcept { CertFreeCertificateChain(c); }
};

// Owns one certificate context; a copy takes a new platform reference.
class CCertContext : public CRefHandle<PCCERT_CONTEXT, CertContextRef> {
public:
    using CRefHandle::CRefHandle;

    // The bytes of property propId.
    HRESULT GetProperty(DWORD propId, ATL::CStringA& buffer) const;
    // The CRYPT_KEY_PROV_INFO of the certificate (CERT_KEY_PROV_INFO_PROP_ID).
    HRESULT GetKeyProvInfo(ATL::CStringA& buffer) const;
    // Replaces the context by a copy that belongs to no store and carries the same properties
    // (but those the platform derives from the certificate itself). On failure the object keeps
    // its context.
    HRESULT DetachFromStore();
};

// Owns one CRL context; a copy takes a new platform reference.
class CCRLContext : public CRefHandle<PCCRL_CONTEXT, CrlContextRef> {
public:
    using CRefHandle::CRefHandle;

    // Replaces the CRL by a new context of the same bytes that belongs to no store. E_FAIL when
    // nothing is held; on failure the object keeps its CRL.
    HRESULT DetachFromStore();
};

// Owns one chain context; a copy takes a new platform reference.
class CCertChainContext : public CRefHandle<PCCERT_CHAIN_CONTEXT, CertChainContextRef> {
public:
    using CRefHandle::CRefHandle;
};

// ---------------------------------------------------------------------------------------------
// Low-level messages

struct CryptMsgRef {
    static HCRYPTMSG Duplicate(HCRYPTMSG m) noexcept { return CryptMsgDuplicate(m); }
    static void Free(HCRYPTMSG m) noexcept { CryptMsgClose(m); }
};

// Owns one message handle; a copy takes a new platform reference (CryptMsgDuplicate).
class CCryptMsg : public CRefHandle<HCRYPTMSG, CryptMsgRef> {
public:
    using CRefHandle::CRefHandle;

    // The bytes of message parameter paramType (index: signer, certificate or CRL).
    HRESULT GetParam(DWORD paramType, DWORD index, ATL::CStringA& buffer) const;
    // Signer signerIndex decoded (CMS_SIGNER_INFO) into buffer, which is then locked so that its
    // storage does not move; signerInfo points at its start. On failure signerInfo is untouched.
    HRESULT GetAndDecodeCmsSignerInfo(DWORD signerIndex, ATL::CStringA& buffer,
                                      const CMSG_CMS_SIGNER_INFO*& signerInfo, DWORD flags = 0,
                                      DWORD encodingType = kDefaultEncoding) const;
};

// ---------------------------------------------------------------------------------------------
// Certificate stores

// A shared reference to a store handle: copies share the handle without a platform call (the
// count is atomic, so copies may come and go on several threads) and the store is closed when
// the last copy goes. The stores added to it as a collection are kept alive as long as it is (the
// platform's collection holds them), so that a copy costs one count and no allocation however
// many members the collection has.
class CCertStore {
public:
    CCertStore() noexcept = default;
    // Takes ownership of the caller's handle; raises E_OUTOFMEMORY (the handle closed) when the
    // shared cell cannot be allocated.
    explicit CCertStore(HCERTSTORE owned);
    CCertStore(const CCertStore&) = default;
    CCertStore(CCertStore&&) noexcept = default;
    CCertStore& operator=(const CCertStore&) = default;
    CCertStore& operator=(CCertStore&&) noexcept = default;
    ~CCertStore() noexcept = default;

    HCERTSTORE GetHandle() const noexcept { return m_cell ? m_cell->handle : nullptr; }
    operator HCERTSTORE() const noexcept { return GetHandle(); }
    bool IsEmpty() const noexcept { return GetHandle() == nullptr; }

    // Opens a store with CertOpenStore and holds it in place of the one held before.
    HRESULT Open(LPCSTR storeProvider, DWORD encodingType, HCRYPTPROV_LEGACY hProv, DWORD flags,
                 const void* para);
    // Holds the caller's handle (ownership taken, also on failure) in place of the one held.
    HRESULT Attach(HCERTSTORE owned);
    // Makes this empty object hold a duplicate of a handle the caller keeps. E_FAIL when the
    // object already holds a store.
    HRESULT AttachWeak(HCERTSTORE store);
    // Adds member's store to this collection store, which keeps it alive as long as it lives
    // itself (a member's owners may go first).
    HRESULT AddStoreToCollection(const CCertStore& member, DWORD updateFlags, DWORD priority);
    // Finds the next certificate after the one in cert (the first when cert is empty) and leaves
    // it in cert. Nothing found: the platform's error (CRYPT_E_NOT_FOUND) and cert empty.
    HRESULT FindCertificate(CCertContext& cert, DWORD findType, const void* findPara,
                            DWORD findFlags = 0, DWORD encodingType = kDefaultEncoding);
    // Empties this object; its copies keep the store.
    void Destroy() noexcept;

    // The handle every copy shares (the rest of the cell is the implementation's).
    struct CellHandle {
        HCERTSTORE handle = nullptr;
    };

private:
    boost::shared_ptr<CellHandle> m_cell;
};

// ---------------------------------------------------------------------------------------------
// Providers and hashes

class CCryptProvEx : public ATL::CCryptProv {
public:
    using ATL::CCryptProv::CCryptProv;

    // The CERT_PUBLIC_KEY_INFO of key pair keySpec.
    HRESULT ExportPublicKeyInfo(ATL::CStringA& buffer, DWORD keySpec,
                                DWORD encodingType = X509_ASN_ENCODING) const;
};

class CCryptHashEx : public ATL::CCryptHash {
public:
    using ATL::CCryptHash::CCryptHash;

    // The hash value (HP_HASHVAL); the hash is finished afterwards.
    HRESULT GetValue(ATL::CStringA& buffer) const;
};

// ---------------------------------------------------------------------------------------------
// Object coding into byte buffers

HRESULT CryptDecodeObject(LPCSTR structType, const BYTE* encoded, DWORD length,
                          ATL::CStringA& buffer, DWORD flags = 0,
                          DWORD encodingType = kDefaultEncoding);
HRESULT CryptEncodeObject(LPCSTR structType, const void* structInfo, ATL::CStringA& buffer,
                          DWORD encodingType = kDefaultEncoding);

// ---------------------------------------------------------------------------------------------
// Small-buffer storage of the provider enumerations

// Storage for up to N elements inline, more from the process heap. Reallocate keeps the elements
// already there; it never gives back heap storage once taken (so nothing is lost or leaked when
// a smaller count follows a larger one).
template <class T, size_t N>
class CTempBufferEx {
    static_assert(std::is_trivially_copyable<T>::value, "elements are moved as bytes");
    static_assert(N > 0, "inline storage");

public:
    CTempBufferEx() noexcept = default;
    CTempBufferEx(const CTempBufferEx&) = delete;
    CTempBufferEx& operator=(const CTempBufferEx&) = delete;
    ~CTempBufferEx() noexcept {
        if (OnHeap()) {
            Heap().Free(m_pData);
        }
    }

    // Storage for count elements; raises E_OUTOFMEMORY when the heap cannot give it.
    T* Reallocate(size_t count) {
        if (count <= N) {
            if (m_pData == nullptr) {
                m_pData = m_inline;
            }
            return m_pData;
        }
        if (count > static_cast<size_t>(-1) / sizeof(T)) {
            ATL::AtlThrow(E_OUTOFMEMORY);
        }
        if (OnHeap()) {
            if (count <= m_heapCount) {
                return m_pData;
            }
            void* p = Heap().Reallocate(m_pData, count * sizeof(T));
            if (p == nullptr) {
                ATL::AtlThrow(E_OUTOFMEMORY);
            }
            m_pData = static_cast<T*>(p);
        } else {
            void* p = Heap().Allocate(count * sizeof(T));
            if (p == nullptr) {
                ATL::AtlThrow(E_OUTOFMEMORY);
            }
            if (m_pData == m_inline) {
                std::memcpy(p, m_inline, sizeof(m_inline));
            }
            m_pData = static_cast<T*>(p);
        }
        m_heapCount = count;
        return m_pData;
    }

    T* Get() const noexcept { return m_pData; }
    operator T*() const noexcept { return m_pData; }
    bool OnHeap() const noexcept { return m_pData != nullptr && m_pData != m_inline; }

private:
    static ATL::IAtlMemMgr& Heap() noexcept { return ATL::AtlGetCRTHeap(); }

    T* m_pData = nullptr;
    T m_inline[N];
    size_t m_heapCount = 0;
};

// ---------------------------------------------------------------------------------------------
// Walks of the platform's OID information

// Base of the walks. Run the walk with Enumerate (which raises what a handler raised) or give
// EnumOIDInfoCallback and the object to CryptEnumOIDInfo yourself: a handler that raises then
// stops the walk and the error waits in the object, since no exception may cross the platform.
class COidInfoEnum {
public:
    virtual bool OnOidInfo(const CRYPT_OID_INFO* info) = 0;
    virtual ~COidInfoEnum() = default;

    static BOOL WINAPI EnumOIDInfoCallback(const CRYPT_OID_INFO* info, void* arg);

    // Walks group groupId; raises the error of a handler that raised.
    void Enumerate(DWORD groupId);
    // The error a handler raised during a walk run by the platform, S_OK when none did.
    HRESULT HandlerError() const noexcept { return m_handlerError; }

protected:
    COidInfoEnum() noexcept = default;
    COidInfoEnum(const COidInfoEnum&) = default;
    COidInfoEnum& operator=(const COidInfoEnum&) = default;

private:
    HRESULT m_handlerError = S_OK;
};

class CHashAlgorithmOidEnum : public COidInfoEnum {
public:
    bool OnOidInfo(const CRYPT_OID_INFO* info) override;
    virtual bool OnHashAlg(const char* oid, const wchar_t* name, ALG_ID algId) = 0;
};

class CPublicKeyAlgorithmOidEnum : public COidInfoEnum {
public:
    // extra: the first 32-bit word of the entry's extra information, 0 when it has none.
    bool OnOidInfo(const CRYPT_OID_INFO* info) override;
    virtual bool OnPubKeyAlg(const char* oid, const wchar_t* name, ALG_ID algId, DWORD extra) = 0;
};

// The signature algorithm of a (hash OID, public-key OID) pair: run it over the hash group
// (CRYPT_HASH_ALG_OID_GROUP_ID), then read m_hr (S_OK or CRYPT_E_NOT_FOUND) and m_pInfo.
class CFindSignatureAlgorithmEnum : public CHashAlgorithmOidEnum {
public:
    CFindSignatureAlgorithmEnum(const char* hashOid, const char* pubKeyOid)
        : m_hashOid(hashOid), m_pubKeyOid(pubKeyOid) {}

    // Raises E_FAIL for an entry without OID.
    bool OnHashAlg(const char* oid, const wchar_t* name, ALG_ID algId) override;

    ATL::CStringA m_hashOid;
    ATL::CStringA m_pubKeyOid;
    const CRYPT_OID_INFO* m_pInfo = nullptr;
    HRESULT m_hr = CRYPT_E_NOT_FOUND;
};

// The inner walk of CFindSignatureAlgorithmEnum over the public-key group.
class CFindSignatureAlgPubKeyEnum : public CPublicKeyAlgorithmOidEnum {
public:
    CFindSignatureAlgPubKeyEnum(ALG_ID hashAlgId, const ATL::CStringA& pubKeyOid)
        : m_hashAlgId(hashAlgId), m_pubKeyOid(pubKeyOid) {}

    // Raises E_FAIL for an entry without OID.
    bool OnPubKeyAlg(const char* oid, const wchar_t* name, ALG_ID algId, DWORD extra) override;

    ALG_ID m_hashAlgId;
    ATL::CStringA m_pubKeyOid;
    const CRYPT_OID_INFO* m_pInfo = nullptr;
};

}  // namespace ATL2

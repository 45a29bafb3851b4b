// The class library's owners of CryptoAPI handles: CCryptProv (provider context), CCryptHash
// and CCryptKey. Each owns its handle: the destructor releases it, a copy takes a reference of
// its own (CryptContextAddRef, CryptDuplicateHash, CryptDuplicateKey). Operations return an
// HRESULT: S_OK, or the thread's last error as an HRESULT.
#pragma once

#include "capi/prov.h"
#include "win32/last_error.h"

namespace ATL {

// Turns CryptoAPI calls that report failure through the thread's last error into HRESULT methods
// on three handle owners. A provider context comes first: hashes and keys are created from a
// CCryptProv, data goes through the hash, and the hash is then read, signed with a key of its
// provider, or verified against a CCryptKey. In these classes a handle of 0 means empty, and
// creating or attaching a handle first gives up the one held. Constructors and assignments cannot
// report a failed duplication, so they leave the object empty and the caller has to test the
// handle.
inline HRESULT AtlCryptLastError() {
    return trv::hresult_of_last_error();
}

// The API call is the argument, so it has finished before the last error is read. Keep it that
// way: another API call in between could replace the error that is to be reported.
inline HRESULT AtlCryptResult(BOOL ok) {
    return ok ? S_OK : AtlCryptLastError();
}

// The handle is reference counted, so copies share one provider context, and a parameter set
// through one copy acts on the context the others use.
class CCryptProv {
public:
    CCryptProv() noexcept = default;
    CCryptProv(const CCryptProv& other) noexcept : m_hProv(other.m_hProv) {
        // Without a reference of its own this object must not keep the handle, or its destructor
        // would release one that belongs to other.
        if (m_hProv != 0 && !CryptContextAddRef(m_hProv, nullptr, 0)) {
            m_hProv = 0;
        }
    }
    // By default the caller keeps its own reference and still has to release it. With
    // bTakeOwnership the caller's reference passes to this object and must not be released again.
    explicit CCryptProv(HCRYPTPROV hProv, BOOL bTakeOwnership = FALSE) noexcept : m_hProv(hProv) {
        if (!bTakeOwnership && m_hProv != 0 && !CryptContextAddRef(m_hProv, nullptr, 0)) {
            m_hProv = 0;
        }
    }
    CCryptProv& operator=(const CCryptProv& other) noexcept {
        // On self-assignment Release would drop the reference, perhaps the last one, and clear the
        // very handle that is then to be copied.
        if (this != &other) {
            Release();
            m_hProv = other.m_hProv;
            if (m_hProv != 0 && !CryptContextAddRef(m_hProv, nullptr, 0)) {
                m_hProv = 0;
            }
        }
        return *this;
    }
    ~CCryptProv() noexcept { Release(); }

    operator HCRYPTPROV() const noexcept { return m_hProv; }
    HCRYPTPROV GetHandle() const noexcept { return m_hProv; }

    // Takes an extra reference that the object does not record. Its destructor still releases just
    // one, so the caller has to balance this call through the raw handle.
    HRESULT AddRef() noexcept { return AtlCryptResult(CryptContextAddRef(m_hProv, nullptr, 0)); }
    void Attach(HCRYPTPROV hProv, BOOL bTakeOwnership = FALSE) noexcept {
        Release();
        m_hProv = hProv;
        if (!bTakeOwnership && m_hProv != 0 && !CryptContextAddRef(m_hProv, nullptr, 0)) {
            m_hProv = 0;
        }
    }
    // Hands the reference to the caller without releasing it; the destructor then finds 0 and does
    // nothing.
    HCRYPTPROV Detach() noexcept {
        HCRYPTPROV h = m_hProv;
        m_hProv = 0;
        return h;
    }
    HRESULT Release() noexcept {
        if (m_hProv == 0) {
            return S_OK;
        }
        HCRYPTPROV h = m_hProv;
        // Cleared before the call, so that a failed release is not tried again by the destructor
        // and a second Release returns S_OK.
        m_hProv = 0;
        return AtlCryptResult(CryptReleaseContext(h, 0));
    }

    HRESULT Initialize(DWORD dwProviderType = PROV_RSA_FULL, LPCSTR szContainer = nullptr,
                       LPCSTR szProvider = MS_DEF_PROV_A, DWORD dwFlags = 0) noexcept {
        // The acquire call writes straight into m_hProv, so a context still held there would be
        // lost without being released.
        Release();
        return AtlCryptResult(
            CryptAcquireContextA(&m_hProv, szContainer, szProvider, dwProviderType, dwFlags));
    }
    // Adds CRYPT_VERIFYCONTEXT and passes no container name: enough for hashing, random data and
    // verification, which need no stored key pair.
    HRESULT InitVerifyContext(DWORD dwProviderType = PROV_RSA_FULL,
                              LPCSTR szProvider = MS_DEF_PROV_A, DWORD dwFlags = 0) noexcept {
        return Initialize(dwProviderType, nullptr, szProvider, dwFlags | CRYPT_VERIFYCONTEXT);
    }
    HRESULT InitCreateKeySet(DWORD dwProviderType = PROV_RSA_FULL, LPCSTR szContainer = nullptr,
                             LPCSTR szProvider = MS_DEF_PROV_A, DWORD dwFlags = 0) noexcept {
        return Initialize(dwProviderType, szContainer, szProvider, dwFlags | CRYPT_NEWKEYSET);
    }
    HRESULT DeleteKeySet(DWORD dwProviderType = PROV_RSA_FULL, LPCSTR szContainer = nullptr,
                         LPCSTR szProvider = MS_DEF_PROV_A, DWORD dwFlags = 0) noexcept {
        // Deleting a key set yields no usable context, so the handle goes to a local that is not
        // released, and the context this object holds stays as it is.
        HCRYPTPROV h = 0;
        return AtlCryptResult(CryptAcquireContextA(&h, szContainer, szProvider, dwProviderType,
                                                   dwFlags | CRYPT_DELETEKEYSET));
    }

    // The flags argument is accepted but ignored, as CryptGenRandom has none.
    HRESULT GenRandom(ULONG nLength, BYTE* pbBuffer, DWORD /*dwFlags*/ = 0) noexcept {
        return AtlCryptResult(CryptGenRandom(m_hProv, nLength, pbBuffer));
    }
    // pdwDataLen is read as well as written: on entry it holds the size of pbData, on return the
    // length of the data.
    HRESULT GetParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags = 0) noexcept {
        return AtlCryptResult(CryptGetProvParam(m_hProv, dwParam, pbData, pdwDataLen, dwFlags));
    }
    HRESULT SetParam(DWORD dwParam, BYTE* pbData, DWORD dwFlags = 0) noexcept {
        return AtlCryptResult(CryptSetProvParam(m_hProv, dwParam, pbData, dwFlags));
    }
    HRESULT GetProvType(DWORD* pdwType) noexcept {
        DWORD cb = sizeof(DWORD);
        return GetParam(PP_PROVTYPE, reinterpret_cast<BYTE*>(pdwType), &cb);
    }
    HRESULT GetName(LPSTR szBuf, DWORD* pdwLength) noexcept {
        return GetParam(PP_NAME, reinterpret_cast<BYTE*>(szBuf), pdwLength);
    }
    HRESULT GetContainer(LPSTR szBuf, DWORD* pdwLength) noexcept {
        return GetParam(PP_CONTAINER, reinterpret_cast<BYTE*>(szBuf), pdwLength);
    }

    // Public, so it can be passed to the raw API; assigning to it directly bypasses the reference
    // handling above.
    HCRYPTPROV m_hProv = 0;
};

// Needed because CCryptHash names CCryptKey in its signatures before that class is defined.
class CCryptKey;

// Unlike a provider context, a hash is duplicated with its state: data added to a copy afterwards
// does not change the original.
class CCryptHash {
public:
    CCryptHash() noexcept = default;
    CCryptHash(const CCryptHash& other) noexcept { Duplicate(other.m_hHash); }
    explicit CCryptHash(HCRYPTHASH hHash, BOOL bTakeOwnership = FALSE) noexcept {
        if (bTakeOwnership) {
            m_hHash = hHash;
        } else {
            Duplicate(hHash);
        }
    }
    CCryptHash& operator=(const CCryptHash& other) noexcept {
        if (this != &other) {
            Destroy();
            Duplicate(other.m_hHash);
        }
        return *this;
    }
    ~CCryptHash() noexcept { Destroy(); }

    operator HCRYPTHASH() const noexcept { return m_hHash; }

    void Attach(HCRYPTHASH hHash, BOOL bTakeOwnership = FALSE) noexcept {
        Destroy();
        if (bTakeOwnership) {
            m_hHash = hHash;
        } else {
            Duplicate(hHash);
        }
    }
    HCRYPTHASH Detach() noexcept {
        HCRYPTHASH h = m_hHash;
        m_hHash = 0;
        return h;
    }
    HRESULT Destroy() noexcept {
        if (m_hHash == 0) {
            return S_OK;
        }
        HCRYPTHASH h = m_hHash;
        m_hHash = 0;
        return AtlCryptResult(CryptDestroyHash(h));
    }

    // Only declared here: the body reads Key.m_hKey, which needs the complete CCryptKey, so it
    // follows that class.
    inline HRESULT Initialize(CCryptProv& Prov, ALG_ID Algid, CCryptKey& Key,
                              DWORD dwFlags) noexcept;
    // The form for hashes without a key: key and flags are passed as 0.
    HRESULT Initialize(CCryptProv& Prov, ALG_ID Algid) noexcept {
        Destroy();
        return AtlCryptResult(CryptCreateHash(Prov, Algid, 0, 0, &m_hHash));
    }
    // May be called repeatedly, and the pieces hash as if joined. Once the value has been read or
    // signed the hash is finished, and new data needs Initialize again.
    HRESULT AddData(const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags = 0) noexcept {
        return AtlCryptResult(CryptHashData(m_hHash, pbData, dwDataLen, dwFlags));
    }
    HRESULT GetParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags = 0) noexcept {
        return AtlCryptResult(CryptGetHashParam(m_hHash, dwParam, pbData, pdwDataLen, dwFlags));
    }
    HRESULT SetParam(DWORD dwParam, BYTE* pbData, DWORD dwFlags = 0) noexcept {
        return AtlCryptResult(CryptSetHashParam(m_hHash, dwParam, pbData, dwFlags));
    }
    HRESULT GetValue(BYTE* pbValue, DWORD* pdwLength) noexcept {
        return GetParam(HP_HASHVAL, pbValue, pdwLength);
    }
    // No length is passed: the provider reads as many bytes as the hash algorithm yields, so
    // pbValue must hold that many, for example 20 for SHA-1. GetSize tells the number.
    HRESULT SetValue(BYTE* pbValue) noexcept { return SetParam(HP_HASHVAL, pbValue); }
    HRESULT GetSize(DWORD* pdwSize) noexcept {
        DWORD cb = sizeof(DWORD);
        return GetParam(HP_HASHSIZE, reinterpret_cast<BYTE*>(pdwSize), &cb);
    }
    HRESULT GetAlgId(ALG_ID* pAlgId) noexcept {
        DWORD cb = sizeof(ALG_ID);
        return GetParam(HP_ALGID, reinterpret_cast<BYTE*>(pAlgId), &cb);
    }
    // Takes no key object: the key is the pair dwKeySpec in the container of the provider the hash
    // was created from.
    HRESULT Sign(BYTE* pbSignature, DWORD* pdwSigLen, DWORD dwFlags = 0,
                 DWORD dwKeySpec = AT_SIGNATURE) noexcept {
        return AtlCryptResult(
            CryptSignHashA(m_hHash, dwKeySpec, nullptr, dwFlags, pbSignature, pdwSigLen));
    }
    inline HRESULT Verify(const BYTE* pbSignature, DWORD dwSigLen, CCryptKey& PubKey,
                          DWORD dwFlags = 0) noexcept;

    HCRYPTHASH m_hHash = 0;
    // Stands for "no hash" as the default argument of CCryptKey::Encrypt and Decrypt, which pass
    // on its handle of 0.
    static const CCryptHash EmptyHash;

private:
    // Overwrites m_hHash without destroying it, so a caller must be a constructor or have called
    // Destroy first.
    void Duplicate(HCRYPTHASH h) noexcept {
        m_hHash = 0;
        if (h != 0 && !CryptDuplicateHash(h, nullptr, 0, &m_hHash)) {
            m_hHash = 0;
        }
    }
};

// A copy is a separate key handle with its own state, such as IV and mode, so changing these on
// one does not affect the other.
class CCryptKey {
public:
    CCryptKey() noexcept = default;
    CCryptKey(const CCryptKey& other) noexcept { Duplicate(other.m_hKey); }
    explicit CCryptKey(HCRYPTKEY hKey, BOOL bTakeOwnership = FALSE) noexcept {
        if (bTakeOwnership) {
            m_hKey = hKey;
        } else {
            Duplicate(hKey);
        }
    }
    CCryptKey& operator=(const CCryptKey& other) noexcept {
        if (this != &other) {
            Destroy();
            Duplicate(other.m_hKey);
        }
        return *this;
    }
    ~CCryptKey() noexcept { Destroy(); }

    operator HCRYPTKEY() const noexcept { return m_hKey; }

    void Attach(HCRYPTKEY hKey, BOOL bTakeOwnership = FALSE) noexcept {
        Destroy();
        if (bTakeOwnership) {
            m_hKey = hKey;
        } else {
            Duplicate(hKey);
        }
    }
    HCRYPTKEY Detach() noexcept {
        HCRYPTKEY h = m_hKey;
        m_hKey = 0;
        return h;
    }
    HRESULT Destroy() noexcept {
        if (m_hKey == 0) {
            return S_OK;
        }
        HCRYPTKEY h = m_hKey;
        m_hKey = 0;
        return AtlCryptResult(CryptDestroyKey(h));
    }

    // A new key of the provider (CryptGenKey).
    HRESULT Generate(CCryptProv& Prov, ALG_ID Algid, DWORD dwFlags = 0) noexcept {
        // Destroyed first because the new handle is written over m_hKey; the previous key is
        // therefore gone even when generation fails.
        Destroy();
        return AtlCryptResult(CryptGenKey(Prov, Algid, dwFlags, &m_hKey));
    }
    // The container's key pair dwKeySpec (CryptGetUserKey).
    HRESULT GetUserKey(CCryptProv& Prov, DWORD dwKeySpec) noexcept {
        Destroy();
        return AtlCryptResult(CryptGetUserKey(Prov, dwKeySpec, &m_hKey));
    }
    // PubKey is the key that unwraps the blob; for a blob that is not wrapped, pass an empty
    // CCryptKey. EmptyKey cannot be used, as the reference is not const. PubKey must be another
    // object than this one, whose handle is cleared before PubKey's is read.
    HRESULT Import(CCryptProv& Prov, const BYTE* pbKeyBlob, DWORD cbKeyBlob, CCryptKey& PubKey,
                   DWORD dwFlags) noexcept {
        Destroy();
        return AtlCryptResult(
            CryptImportKey(Prov, pbKeyBlob, cbKeyBlob, PubKey.m_hKey, dwFlags, &m_hKey));
    }
    HRESULT Export(DWORD dwBlobType, const CCryptKey& ExpKey, DWORD dwFlags, BYTE* pbData,
                   DWORD* pdwDataLen) noexcept {
        return AtlCryptResult(
            CryptExportKey(m_hKey, ExpKey.m_hKey, dwBlobType, dwFlags, pbData, pdwDataLen));
    }
    // A public key blob is not encrypted, so the export key is the empty one, handle 0.
    HRESULT ExportPublicKeyBlob(DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) noexcept {
        return Export(PUBLICKEYBLOB, EmptyKey, dwFlags, pbData, pdwDataLen);
    }
    // Wraps this session key with ExpKey, the recipient's public exchange key.
    HRESULT ExportSimpleBlob(const CCryptKey& ExpKey, DWORD dwFlags, BYTE* pbData,
                             DWORD* pdwDataLen) noexcept {
        return Export(SIMPLEBLOB, ExpKey, dwFlags, pbData, pdwDataLen);
    }

    // Works in place: pdwDataLen is the plaintext length on entry and the ciphertext length on
    // return, while dwBufLen is the whole buffer. A padded block cipher needs room to grow: with
    // 16-byte blocks, 20 bytes become 32 on the final call. Pass final as TRUE for the last piece
    // only. A non-empty Hash is fed the plaintext along the way.
    HRESULT Encrypt(BOOL final, BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen,
                    const CCryptHash& Hash = CCryptHash::EmptyHash) noexcept {
        return AtlCryptResult(
            CryptEncrypt(m_hKey, Hash.m_hHash, final, 0, pbData, pdwDataLen, dwBufLen));
    }
    // Also in place, but takes no buffer size, since the plaintext is never longer than the
    // ciphertext.
    HRESULT Decrypt(BOOL final, BYTE* pbData, DWORD* pdwDataLen,
                    const CCryptHash& Hash = CCryptHash::EmptyHash) noexcept {
        return AtlCryptResult(CryptDecrypt(m_hKey, Hash.m_hHash, final, 0, pbData, pdwDataLen));
    }

    HRESULT GetParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags = 0) noexcept {
        return AtlCryptResult(CryptGetKeyParam(m_hKey, dwParam, pbData, pdwDataLen, dwFlags));
    }
    HRESULT SetParam(DWORD dwParam, BYTE* pbData, DWORD dwFlags = 0) noexcept {
        return AtlCryptResult(CryptSetKeyParam(m_hKey, dwParam, pbData, dwFlags));
    }
    // Passes pAlgId with no cast, so it relies on ALG_ID and DWORD being the same type.
    HRESULT GetAlgId(ALG_ID* pAlgId) noexcept { return GetDword(KP_ALGID, pAlgId); }
    HRESULT GetKeyLength(DWORD* pdwLength) noexcept { return GetDword(KP_KEYLEN, pdwLength); }
    // The length is in bits, like the key length: 128 means blocks of 16 bytes.
    HRESULT GetBlockLength(DWORD* pdwLength) noexcept { return GetDword(KP_BLOCKLEN, pdwLength); }
    HRESULT GetMode(DWORD* pdwMode) noexcept { return GetDword(KP_MODE, pdwMode); }
    HRESULT GetPadding(DWORD* pdwPadding) noexcept { return GetDword(KP_PADDING, pdwPadding); }
    HRESULT GetIV(BYTE* pbIV, DWORD* pdwLength) noexcept {
        return GetParam(KP_IV, pbIV, pdwLength);
    }
    // No length is passed: the provider reads one cipher block, so for a block length of 128 bits
    // pbIV must hold 16 bytes.
    HRESULT SetIV(BYTE* pbIV) noexcept { return SetParam(KP_IV, pbIV); }
    HRESULT SetMode(DWORD dwMode) noexcept {
        // The address of the by-value parameter is enough, as it is used only during the call.
        return SetParam(KP_MODE, reinterpret_cast<BYTE*>(&dwMode));
    }
    HRESULT SetPadding(DWORD dwPadding) noexcept {
        return SetParam(KP_PADDING, reinterpret_cast<BYTE*>(&dwPadding));
    }

    HCRYPTKEY m_hKey = 0;
    static const CCryptKey EmptyKey;

private:
    // As in CCryptHash, the old handle is overwritten, not destroyed, so the object must be empty
    // on entry.
    void Duplicate(HCRYPTKEY h) noexcept {
        m_hKey = 0;
        if (h != 0 && !CryptDuplicateKey(h, nullptr, 0, &m_hKey)) {
            m_hKey = 0;
        }
    }
    // For parameters that are one DWORD: cb offers the provider 4 bytes and the returned length is
    // dropped.
    HRESULT GetDword(DWORD dwParam, DWORD* pdw) noexcept {
        DWORD cb = sizeof(DWORD);
        return GetParam(dwParam, reinterpret_cast<BYTE*>(pdw), &cb);
    }
};

// Defined here because an object needs its class complete; inline lets several source files
// include the header and share one object.
inline const CCryptHash CCryptHash::EmptyHash;
inline const CCryptKey CCryptKey::EmptyKey;

inline HRESULT CCryptHash::Initialize(CCryptProv& Prov, ALG_ID Algid, CCryptKey& Key,
                                      DWORD dwFlags) noexcept {
    // The previous hash is dropped before the new one is created, so a failure does not bring it
    // back.
    Destroy();
    return AtlCryptResult(CryptCreateHash(Prov, Algid, Key.m_hKey, dwFlags, &m_hHash));
}

// S_OK means the signature matches; a mismatch comes back as a failure HRESULT, like any other
// error. The null description matches the one Sign passes, and the two have to agree because a
// description would be hashed too.
inline HRESULT CCryptHash::Verify(const BYTE* pbSignature, DWORD dwSigLen, CCryptKey& PubKey,
                                  DWORD dwFlags) noexcept {
    return AtlCryptResult(
        CryptVerifySignatureA(m_hHash, pbSignature, dwSigLen, PubKey.m_hKey, nullptr, dwFlags));
}

}  // namespace ATL

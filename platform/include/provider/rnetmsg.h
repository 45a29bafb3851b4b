// The provider runtime: GOST content-encryption keys and GOST key transport with the argument
// lists of CryptoAPI's installable CMS functions, and the default provider of an algorithm.
//
// The transported key is a GostR3410-KeyTransport (RFC 4490 for 2001 recipients, its 2012
// counterpart of RFC 7836/4357 for 2012 recipients): the 32-byte GOST 28147-89 key wrapped under
// a VKO agreement of an ephemeral key with the recipient's key, with UKM and MAC.
#pragma once

#include "capi/prov.h"

typedef void*(WINAPI* PFN_CMSG_ALLOC)(size_t cb);
typedef void(WINAPI* PFN_CMSG_FREE)(void* pv);

struct CMSG_RECIPIENT_ENCODE_INFO;
typedef CMSG_RECIPIENT_ENCODE_INFO* PCMSG_RECIPIENT_ENCODE_INFO;

struct CMSG_CONTENT_ENCRYPT_INFO {
    DWORD cbSize;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
    void* pvEncryptionAuxInfo;
    DWORD cRecipients;
    PCMSG_RECIPIENT_ENCODE_INFO rgCmsRecipients;
    PFN_CMSG_ALLOC pfnAlloc;
    PFN_CMSG_FREE pfnFree;
    DWORD dwEncryptFlags;
    HCRYPTKEY hContentEncryptKey;
    DWORD dwFlags;
};
typedef CMSG_CONTENT_ENCRYPT_INFO* PCMSG_CONTENT_ENCRYPT_INFO;
static_assert(sizeof(CMSG_CONTENT_ENCRYPT_INFO) == 104, "CMSG_CONTENT_ENCRYPT_INFO layout");

#define CMSG_CONTENT_ENCRYPT_FREE_PARA_FLAG 0x00000001
#define CMSG_CONTENT_ENCRYPT_RELEASE_CONTEXT_FLAG 0x00008000
#define CMSG_KEY_TRANS_ENCRYPT_FREE_PARA_FLAG 0x00000001

struct CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO {
    DWORD cbSize;
    CRYPT_ALGORITHM_IDENTIFIER KeyEncryptionAlgorithm;
    void* pvKeyEncryptionAuxInfo;
    HCRYPTPROV_LEGACY hCryptProv;
    CRYPT_BIT_BLOB RecipientPublicKey;
    CERT_ID RecipientId;
};
typedef CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO* PCMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO;

struct CMSG_KEY_TRANS_ENCRYPT_INFO {
    DWORD cbSize;
    DWORD dwRecipientIndex;
    CRYPT_ALGORITHM_IDENTIFIER KeyEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedKey;
    DWORD dwFlags;
};
typedef CMSG_KEY_TRANS_ENCRYPT_INFO* PCMSG_KEY_TRANS_ENCRYPT_INFO;

struct CMSG_KEY_TRANS_RECIPIENT_INFO {
    DWORD dwVersion;
    CERT_ID RecipientId;
    CRYPT_ALGORITHM_IDENTIFIER KeyEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedKey;
};
typedef CMSG_KEY_TRANS_RECIPIENT_INFO* PCMSG_KEY_TRANS_RECIPIENT_INFO;

struct CMSG_CTRL_KEY_TRANS_DECRYPT_PARA {
    DWORD cbSize;
    HCRYPTPROV hCryptProv;
    DWORD dwKeySpec;
    PCMSG_KEY_TRANS_RECIPIENT_INFO pKeyTrans;
    DWORD dwRecipientIndex;
};
typedef CMSG_CTRL_KEY_TRANS_DECRYPT_PARA* PCMSG_CTRL_KEY_TRANS_DECRYPT_PARA;

// GOST 28147-89 content encryption (RFC 4357 id-Gost28147-89).
#define szOID_GOST_28147_89 "1.2.643.2.2.21"

extern "C" {

// Makes a GOST 28147-89 session key in pInfo->hCryptProv (content algorithm "1.2.643.2.2.21").
// Without algorithm parameters the key gets a random IV and the TC 26 Z parameter set, and the
// parameters are written through pfnAlloc (CMSG_CONTENT_ENCRYPT_FREE_PARA_FLAG is then set).
BOOL RNetMsgDllGenContentEncryptKey(PCMSG_CONTENT_ENCRYPT_INFO pContentEncryptInfo, DWORD dwFlags,
                                    void* pvReserved);

// Wraps the session key for the recipient's GOST public key; EncryptedKey is allocated through
// the content information's pfnAlloc.
BOOL RNetMsgDllExportKeyTrans(PCMSG_CONTENT_ENCRYPT_INFO pContentEncryptInfo,
                              PCMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO pKeyTransEncodeInfo,
                              PCMSG_KEY_TRANS_ENCRYPT_INFO pKeyTransEncryptInfo, DWORD dwFlags,
                              void* pvReserved);

// Unwraps a transported key with the private key (hCryptProv, dwKeySpec) of the decrypt
// parameters into a session key of that provider; the content algorithm's parameters (IV and
// cipher parameter set) are applied to it.
BOOL RNetMsgDllImportKeyTrans(PCRYPT_ALGORITHM_IDENTIFIER pContentEncryptionAlgorithm,
                              PCMSG_CTRL_KEY_TRANS_DECRYPT_PARA pKeyTransDecryptPara, DWORD dwFlags,
                              void* pvReserved, HCRYPTKEY* phContentEncryptKey);

// A verify context of the first provider that offers both algorithms (0 for either means no
// requirement); 0 when none does. The caller releases it.
HCRYPTPROV TRVCAPI_I_CryptGetDefaultCryptProv(ALG_ID algId, ALG_ID algId2);

// The same provider's verify context, acquired once and kept for the process: a caller that only
// hashes and checks signatures with it does not release it (a release of it changes nothing).
// 0 with the last error set when no provider offers both.
HCRYPTPROV TRVCAPI_I_CryptKeptDefaultCryptProv(ALG_ID algId, ALG_ID algId2);

}  // extern "C"

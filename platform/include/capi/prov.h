// CryptoAPI providers, keys, hashes, signatures and ciphers.
//
// Provider types 1, 3 and 24 run under the Microsoft provider names that callers look for; the
// GOST types 75, 80 and 81 have a default provider (name "" or NULL) and a name of their own.
// Byte orders follow CryptoAPI: CryptSignHash returns, and CryptVerifySignature takes, the
// reverse of the standard encoding (GOST s||r and RSA PKCS #1 reversed whole, DSA r and s each
// reversed); RSA CryptEncrypt output and SIMPLEBLOB data are little-endian; hash values are in
// standard order.
#pragma once

#include "capi/base.h"

// Provider types
#define PROV_RSA_FULL 1
#define PROV_DSS 3
#define PROV_RSA_AES 24
#define PROV_GOST_2001_DH 75
#define PROV_GOST_2012_256 80
#define PROV_GOST_2012_512 81

// Provider names
#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_A "Microsoft Strong Cryptographic Provider"
#define MS_DEF_DSS_PROV_A "Microsoft Base DSS Cryptographic Provider"
#define MS_ENH_RSA_AES_PROV_A "Microsoft Enhanced RSA and AES Cryptographic Provider"
#define MS_ENH_RSA_AES_PROV_XP_A "Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)"
#define TRV_GOST_2001_PROV_A "Trovane GOST R 34.10-2001 Cryptographic Service Provider"
#define TRV_GOST_2012_256_PROV_A "Trovane GOST R 34.10-2012 Cryptographic Service Provider"
#define TRV_GOST_2012_512_PROV_A "Trovane GOST R 34.10-2012 Strong Cryptographic Service Provider"

// CryptAcquireContext flags
#define CRYPT_VERIFYCONTEXT 0xF0000000
#define CRYPT_NEWKEYSET 0x00000008
#define CRYPT_DELETEKEYSET 0x00000010
#define CRYPT_MACHINE_KEYSET 0x00000020
#define CRYPT_SILENT 0x00000040

// Provider parameters
#define PP_ENUMALGS 1
#define PP_ENUMCONTAINERS 2
#define PP_IMPTYPE 3
#define PP_NAME 4
#define PP_VERSION 5
#define PP_CONTAINER 6
#define PP_PROVTYPE 16
#define PP_ENUMALGS_EX 22
#define PP_KEYEXCHANGE_PIN 32
#define PP_SIGNATURE_PIN 33
#define PP_UNIQUE_CONTAINER 36
#define CRYPT_FIRST 1
#define CRYPT_NEXT 2
#define CRYPT_IMPL_SOFTWARE 2

struct PROV_ENUMALGS {
    ALG_ID aiAlgid;
    DWORD dwBitLen;
    DWORD dwNameLen;
    CHAR szName[20];
};

struct PROV_ENUMALGS_EX {
    ALG_ID aiAlgid;
    DWORD dwDefaultLen;
    DWORD dwMinLen;
    DWORD dwMaxLen;
    DWORD dwProtocols;
    DWORD dwNameLen;
    CHAR szName[20];
    DWORD dwLongNameLen;
    CHAR szLongName[40];
};
static_assert(sizeof(PROV_ENUMALGS) == 32, "PROV_ENUMALGS layout");
static_assert(sizeof(PROV_ENUMALGS_EX) == 88, "PROV_ENUMALGS_EX layout");

// CryptGenKey / CryptImportKey flags
#define CRYPT_EXPORTABLE 0x00000001
#define CRYPT_USER_PROTECTED 0x00000002
#define CRYPT_CREATE_SALT 0x00000004
#define CRYPT_UPDATE_KEY 0x00000008
#define CRYPT_NO_SALT 0x00000010
#define CRYPT_IPSEC_HMAC_KEY 0x00000100

// Key blob types
#define SIMPLEBLOB 0x1
#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define PLAINTEXTKEYBLOB 0x8
#define CUR_BLOB_VERSION 2

struct BLOBHEADER {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
};
typedef BLOBHEADER PUBLICKEYSTRUC;

struct RSAPUBKEY {
    DWORD magic;  // "RSA1" public, "RSA2" private
    DWORD bitlen;
    DWORD pubexp;
};

struct DSSPUBKEY {
    DWORD magic;  // "DSS1" public, "DSS2" private
    DWORD bitlen;
};

struct DSSSEED {
    DWORD counter;
    BYTE seed[20];
};

// GOST public key blob: BLOBHEADER (bVersion 0x20), this header, the DER of the key's
// GostR3410 public-key parameters (cbParams bytes), then the public point X||Y little-endian.
struct TRV_GOST_PUBKEY {
    DWORD magic;  // "MAG1"
    DWORD bitlen;
    DWORD cbParams;
};

#define RSA1_MAGIC 0x31415352
#define RSA2_MAGIC 0x32415352
#define DSS1_MAGIC 0x31535344
#define DSS2_MAGIC 0x32535344
#define GOST_MAG1_MAGIC 0x3147414D
#define GOST_BLOB_VERSION 0x20

static_assert(sizeof(BLOBHEADER) == 8, "BLOBHEADER layout");
static_assert(sizeof(RSAPUBKEY) == 12, "RSAPUBKEY layout");
static_assert(sizeof(DSSSEED) == 24, "DSSSEED layout");

// Key parameters
#define KP_IV 1
#define KP_SALT 2
#define KP_PADDING 3
#define KP_MODE 4
#define KP_MODE_BITS 5
#define KP_PERMISSIONS 6
#define KP_ALGID 7
#define KP_BLOCKLEN 8
#define KP_KEYLEN 9
#define KP_EFFECTIVE_KEYLEN 19
#define KP_CERTIFICATE 26
#define KP_OAEP_PARAMS 36
// GOST 28147-89 cipher parameter set of a key, as a NUL-terminated OID text
// (default "1.2.643.2.2.31.1", parameter set A of RFC 4357).
#define KP_CIPHEROID 104

// KP_PADDING values. 4 is the GOST providers' padding: ISO 10126 (random bytes, the last byte
// the pad length), the block padding of XML Encryption.
#define PKCS5_PADDING 1
#define RANDOM_PADDING 2
#define ZERO_PADDING 3
#define ISO10126_PADDING 4

// KP_MODE values; CNT (GOST 28147 counter mode) shares its value with OFB, as GOST providers do.
#define CRYPT_MODE_CBC 1
#define CRYPT_MODE_ECB 2
#define CRYPT_MODE_OFB 3
#define CRYPT_MODE_CNT 3
#define CRYPT_MODE_CFB 4

// KP_PERMISSIONS bits
#define CRYPT_ENCRYPT 0x0001
#define CRYPT_DECRYPT 0x0002
#define CRYPT_EXPORT 0x0004
#define CRYPT_READ 0x0008
#define CRYPT_WRITE 0x0010
#define CRYPT_MAC 0x0020

// CryptEncrypt / CryptDecrypt flags
#define CRYPT_OAEP 0x00000040

// Hash parameters
#define HP_ALGID 0x0001
#define HP_HASHVAL 0x0002
#define HP_HASHSIZE 0x0004
#define HP_HMAC_INFO 0x0005

struct HMAC_INFO {
    ALG_ID HashAlgid;
    BYTE* pbInnerString;
    DWORD cbInnerString;
    BYTE* pbOuterString;
    DWORD cbOuterString;
};
typedef HMAC_INFO* PHMAC_INFO;

// A wrong PIN for a key container (a missing PIN for an encrypted one gives the same code).
#ifndef SCARD_W_WRONG_CHV
#define SCARD_W_WRONG_CHV ((HRESULT)0x8010006BL)
#endif

// CryptSignHash flags
#define CRYPT_NOHASHOID 0x00000001

extern "C" {

BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags);
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags);
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);
BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPSTR szProvName, DWORD* pcbProvName);
BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPWSTR szProvName, DWORD* pcbProvName);
BOOL CryptEnumProviderTypesA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                             LPSTR szTypeName, DWORD* pcbTypeName);
BOOL CryptEnumProviderTypesW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                             LPWSTR szTypeName, DWORD* pcbTypeName);

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CryptDestroyKey(HCRYPTKEY hKey);
BOOL CryptDuplicateKey(HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                      DWORD dwFlags);
BOOL CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                    BYTE* pbData, DWORD* pdwDataLen);
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                    DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptImportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, HCRYPTKEY* phKey);
BOOL CryptImportPublicKeyInfoEx(HCRYPTPROV hCryptProv, DWORD dwCertEncodingType,
                                PCERT_PUBLIC_KEY_INFO pInfo, ALG_ID aiKeyAlg, DWORD dwFlags,
                                void* pvAuxInfo, HCRYPTKEY* phKey);
// Writes a CERT_PUBLIC_KEY_INFO followed by the data it points to.
BOOL CryptExportPublicKeyInfo(HCRYPTPROV hCryptProv, DWORD dwKeySpec, DWORD dwCertEncodingType,
                              PCERT_PUBLIC_KEY_INFO pInfo, DWORD* pcbInfo);

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL CryptHashSessionKey(HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags);
BOOL CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CryptDuplicateHash(HCRYPTHASH hHash, DWORD* pdwReserved, DWORD dwFlags, HCRYPTHASH* phHash);
BOOL CryptDestroyHash(HCRYPTHASH hHash);
BOOL CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR szDescription, DWORD dwFlags,
                    BYTE* pbSignature, DWORD* pdwSigLen);
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                    BYTE* pbSignature, DWORD* pdwSigLen);
BOOL CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                           HCRYPTKEY hPubKey, LPCSTR szDescription, DWORD dwFlags);
BOOL CryptVerifySignatureW(HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,
                           HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags);

BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen, DWORD dwBufLen);
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen);

// Platform extensions.

// Generates a GOST R 34.10 key pair (Algid a GOST signature or exchange ALG_ID, AT_SIGNATURE or
// AT_KEYEXCHANGE) on the GOST R 34.10 parameter set named by its OID (for example
// "1.2.643.2.2.35.1" or "1.2.643.7.1.2.1.2.1"); NULL takes the provider's default.
BOOL trv_gen_key_paramset(HCRYPTPROV hProv, ALG_ID Algid, LPCSTR pszParamSetOid, DWORD dwFlags,
                          HCRYPTKEY* phKey);

// Stores the private key of a PKCS #8 file (PEM or DER, encrypted under pszFilePassword or not)
// as key pair dwKeySpec of the key container pszContainer in the platform home, creating the
// container when it does not exist. With a non-empty pszPin the stored key is encrypted under
// that PIN. dwFlags: CRYPT_EXPORTABLE, CRYPT_MACHINE_KEYSET.
BOOL trv_import_pkcs8_container(LPCSTR pszContainer, DWORD dwKeySpec, LPCSTR pszKeyFile,
                                LPCSTR pszFilePassword, LPCSTR pszPin, DWORD dwFlags);

}  // extern "C"

#define CryptAcquireContext CryptAcquireContextA
#define CryptEnumProviders CryptEnumProvidersA
#define CryptEnumProviderTypes CryptEnumProviderTypesA
#define CryptSignHash CryptSignHashA
#define CryptVerifySignature CryptVerifySignatureA

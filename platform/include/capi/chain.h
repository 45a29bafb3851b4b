// CryptoAPI certificate chains: chain engines, chain contexts, chain policies and the table of
// OID functions through which OID-string chain policies are dispatched. Layouts are those of
// 64-bit Windows (sizes asserted below).
#pragma once

#include <cstddef>

#include "capi/cert.h"
#include "capi/revocation.h"

// ---------------------------------------------------------------------------------------------
// Trust status

struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
};
typedef CERT_TRUST_STATUS* PCERT_TRUST_STATUS;

#define CERT_TRUST_NO_ERROR 0x00000000
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001
#define CERT_TRUST_IS_NOT_TIME_NESTED 0x00000002
#define CERT_TRUST_IS_REVOKED 0x00000004
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008
#define CERT_TRUST_IS_NOT_VALID_FOR_USAGE 0x00000010
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020
#define CERT_TRUST_REVOCATION_STATUS_UNKNOWN 0x00000040
#define CERT_TRUST_IS_CYCLIC 0x00000080
#define CERT_TRUST_INVALID_EXTENSION 0x00000100
#define CERT_TRUST_INVALID_POLICY_CONSTRAINTS 0x00000200
#define CERT_TRUST_INVALID_BASIC_CONSTRAINTS 0x00000400
#define CERT_TRUST_INVALID_NAME_CONSTRAINTS 0x00000800
#define CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT 0x00001000
#define CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT 0x00002000
#define CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT 0x00004000
#define CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT 0x00008000
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000
#define CERT_TRUST_CTL_IS_NOT_TIME_VALID 0x00020000
#define CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID 0x00040000
#define CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE 0x00080000
#define CERT_TRUST_HAS_WEAK_SIGNATURE 0x00100000
#define CERT_TRUST_IS_OFFLINE_REVOCATION 0x01000000
#define CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY 0x02000000
#define CERT_TRUST_IS_EXPLICIT_DISTRUST 0x04000000
#define CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT 0x08000000

#define CERT_TRUST_HAS_EXACT_MATCH_ISSUER 0x00000001
#define CERT_TRUST_HAS_KEY_MATCH_ISSUER 0x00000002
#define CERT_TRUST_HAS_NAME_MATCH_ISSUER 0x00000004
#define CERT_TRUST_IS_SELF_SIGNED 0x00000008
#define CERT_TRUST_HAS_PREFERRED_ISSUER 0x00000100
#define CERT_TRUST_HAS_ISSUANCE_CHAIN_POLICY 0x00000200
#define CERT_TRUST_HAS_VALID_NAME_CONSTRAINTS 0x00000400
#define CERT_TRUST_IS_PEER_TRUSTED 0x00000800
#define CERT_TRUST_HAS_CRL_VALIDITY_EXTENDED 0x00001000
#define CERT_TRUST_IS_FROM_EXCLUSIVE_TRUST_STORE 0x00002000
#define CERT_TRUST_IS_COMPLEX_CHAIN 0x00010000

// ---------------------------------------------------------------------------------------------
// Revocation information of a chain element (filled from the revocation check)

struct CERT_REVOCATION_INFO {
    DWORD cbSize;
    DWORD dwRevocationResult;  // 0, or the error of the check (CRYPT_E_REVOKED, ...)
    LPCSTR pszRevocationOid;
    LPVOID pvOidSpecificInfo;
    BOOL fHasFreshnessTime;
    DWORD dwFreshnessTime;
    PCERT_REVOCATION_CRL_INFO pCrlInfo;  // null when no CRL was used
};
typedef CERT_REVOCATION_INFO* PCERT_REVOCATION_INFO;

// ---------------------------------------------------------------------------------------------
// Chain contexts

struct CERT_TRUST_LIST_INFO;
typedef CERT_TRUST_LIST_INFO* PCERT_TRUST_LIST_INFO;

struct CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
    PCERT_REVOCATION_INFO pRevocationInfo;
    PCERT_ENHKEY_USAGE pIssuanceUsage;
    PCERT_ENHKEY_USAGE pApplicationUsage;  // null: any usage; no identifiers: none
    LPCWSTR pwszExtendedErrorInfo;
};
typedef CERT_CHAIN_ELEMENT* PCERT_CHAIN_ELEMENT;
typedef const CERT_CHAIN_ELEMENT* PCCERT_CHAIN_ELEMENT;

struct CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    PCERT_CHAIN_ELEMENT* rgpElement;
    PCERT_TRUST_LIST_INFO pTrustListInfo;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
};
typedef CERT_SIMPLE_CHAIN* PCERT_SIMPLE_CHAIN;
typedef const CERT_SIMPLE_CHAIN* PCCERT_SIMPLE_CHAIN;

struct CERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;

struct CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    PCERT_SIMPLE_CHAIN* rgpChain;
    DWORD cLowerQualityChainContext;
    PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
    BOOL fHasRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    DWORD dwCreateFlags;
    GUID ChainId;
};
typedef CERT_CHAIN_CONTEXT* PCERT_CHAIN_CONTEXT;

#define USAGE_MATCH_TYPE_AND 0x00000000
#define USAGE_MATCH_TYPE_OR 0x00000001

struct CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
};
typedef CERT_USAGE_MATCH* PCERT_USAGE_MATCH;

// The first 32 bytes are the classic structure; the fields after them are read only when cbSize
// covers them.
struct CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
    CERT_USAGE_MATCH RequestedIssuancePolicy;
    DWORD dwUrlRetrievalTimeout;  // milliseconds, 0: the engine's
    BOOL fCheckRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
    LPFILETIME pftCacheResync;
};
typedef CERT_CHAIN_PARA* PCERT_CHAIN_PARA;
#define CERT_CHAIN_PARA_CLASSIC_SIZE 32

// Flags of CertGetCertificateChain
#define CERT_CHAIN_CACHE_END_CERT 0x00000001
#define CERT_CHAIN_THREAD_STORE_SYNC 0x00000002
#define CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL 0x00000004
#define CERT_CHAIN_USE_LOCAL_MACHINE_STORE 0x00000008
#define CERT_CHAIN_ENABLE_CACHE_AUTO_UPDATE 0x00000010
#define CERT_CHAIN_ENABLE_SHARE_STORE 0x00000020
#define CERT_CHAIN_RETURN_LOWER_QUALITY_CONTEXTS 0x00000080
#define CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE 0x00000100
#define CERT_CHAIN_TIMESTAMP_TIME 0x00000200
#define CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT 0x08000000
#define CERT_CHAIN_REVOCATION_CHECK_END_CERT 0x10000000
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN 0x20000000
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x40000000
#define CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY 0x80000000

// ---------------------------------------------------------------------------------------------
// Chain engines

// The two default engines: the current user's stores, the local machine's.
#define HCCE_CURRENT_USER ((HCERTCHAINENGINE) nullptr)
#define HCCE_LOCAL_MACHINE ((HCERTCHAINENGINE)0x1)

// cbSize 64 ends after CycleDetectionModulus; 80 adds the exclusive stores.
struct CERT_CHAIN_ENGINE_CONFIG {
    DWORD cbSize;
    HCERTSTORE hRestrictedRoot;   // roots: only those also in the system Root stores
    HCERTSTORE hRestrictedTrust;  // trust lists: none are used, so this restricts nothing
    HCERTSTORE hRestrictedOther;  // issuers: these instead of the system CA and My stores
    DWORD cAdditionalStore;
    HCERTSTORE* rghAdditionalStore;
    DWORD dwFlags;
    DWORD dwUrlRetrievalTimeout;  // milliseconds, 0: the default
    DWORD MaximumCachedCertificates;
    DWORD CycleDetectionModulus;
    HCERTSTORE hExclusiveRoot;           // the only trust anchors, self-signed or not
    HCERTSTORE hExclusiveTrustedPeople;  // end certificates trusted as they are
};
typedef CERT_CHAIN_ENGINE_CONFIG* PCERT_CHAIN_ENGINE_CONFIG;
#define CERT_CHAIN_ENGINE_CONFIG_CLASSIC_SIZE 64

// ---------------------------------------------------------------------------------------------
// Chain policies

struct CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void* pvExtraPolicyPara;
};
typedef CERT_CHAIN_POLICY_PARA* PCERT_CHAIN_POLICY_PARA;

struct CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    void* pvExtraPolicyStatus;
};
typedef CERT_CHAIN_POLICY_STATUS* PCERT_CHAIN_POLICY_STATUS;

// Built-in policies, passed as small integers in place of the OID string.
#define CERT_CHAIN_POLICY_BASE ((LPCSTR)1)
#define CERT_CHAIN_POLICY_AUTHENTICODE ((LPCSTR)2)
#define CERT_CHAIN_POLICY_AUTHENTICODE_TS ((LPCSTR)3)
#define CERT_CHAIN_POLICY_SSL ((LPCSTR)4)
#define CERT_CHAIN_POLICY_BASIC_CONSTRAINTS ((LPCSTR)5)
#define CERT_CHAIN_POLICY_NT_AUTH ((LPCSTR)6)

#define CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG 0x00000001
#define CERT_CHAIN_POLICY_IGNORE_CTL_NOT_TIME_VALID_FLAG 0x00000002
#define CERT_CHAIN_POLICY_IGNORE_NOT_TIME_NESTED_FLAG 0x00000004
#define CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG 0x00000008
#define CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG 0x00000010
#define CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG 0x00000020
#define CERT_CHAIN_POLICY_IGNORE_INVALID_NAME_FLAG 0x00000040
#define CERT_CHAIN_POLICY_IGNORE_INVALID_POLICY_FLAG 0x00000080
#define CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG 0x00000100
#define CERT_CHAIN_POLICY_IGNORE_CTL_SIGNER_REV_UNKNOWN_FLAG 0x00000200
#define CERT_CHAIN_POLICY_IGNORE_CA_REV_UNKNOWN_FLAG 0x00000400
#define CERT_CHAIN_POLICY_IGNORE_ROOT_REV_UNKNOWN_FLAG 0x00000800
#define CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS 0x00000F00
#define CERT_CHAIN_POLICY_IGNORE_PEER_TRUST_FLAG 0x00001000
#define CERT_CHAIN_POLICY_IGNORE_NOT_SUPPORTED_CRITICAL_EXT_FLAG 0x00002000
#define CERT_CHAIN_POLICY_TRUST_TESTROOT_FLAG 0x00004000
#define CERT_CHAIN_POLICY_ALLOW_TESTROOT_FLAG 0x00008000

#define BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_CA_FLAG 0x80000000
#define BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_END_ENTITY_FLAG 0x40000000

// A chain-policy function, installed or registered under
// CRYPT_OID_VERIFY_CERTIFICATE_CHAIN_POLICY_FUNC.
typedef BOOL(WINAPI* PFN_CERT_DLL_VERIFY_CERTIFICATE_CHAIN_POLICY)(
    LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext, PCERT_CHAIN_POLICY_PARA pPolicyPara,
    PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

// ---------------------------------------------------------------------------------------------
// OID functions

// An OID given as a small integer instead of a string.
#define IS_INTOID(psz) ((((ULONG_PTR)(psz)) >> 16) == 0)

#define CRYPT_OID_VERIFY_CERTIFICATE_CHAIN_POLICY_FUNC "CertDllVerifyCertificateChainPolicy"
#define CRYPT_DEFAULT_OID "DEFAULT"

struct CRYPT_OID_FUNC_ENTRY {
    LPCSTR pszOID;
    void* pvFuncAddr;
};
typedef CRYPT_OID_FUNC_ENTRY* PCRYPT_OID_FUNC_ENTRY;

typedef void* HCRYPTOIDFUNCSET;
typedef void* HCRYPTOIDFUNCADDR;

#define CRYPT_INSTALL_OID_FUNC_BEFORE_FLAG 1
#define CRYPT_GET_INSTALLED_OID_FUNC_FLAG 0x1
#define CRYPT_REGISTER_FIRST_INDEX 0
#define CRYPT_REGISTER_LAST_INDEX 0xFFFFFFFF

static_assert(sizeof(CERT_TRUST_STATUS) == 8, "CERT_TRUST_STATUS layout");
static_assert(sizeof(CERT_REVOCATION_CRL_INFO) == 40, "CERT_REVOCATION_CRL_INFO layout");
static_assert(sizeof(CERT_REVOCATION_INFO) == 40, "CERT_REVOCATION_INFO layout");
static_assert(sizeof(CERT_CHAIN_ELEMENT) == 56, "CERT_CHAIN_ELEMENT layout");
static_assert(sizeof(CERT_SIMPLE_CHAIN) == 40, "CERT_SIMPLE_CHAIN layout");
static_assert(sizeof(CERT_CHAIN_CONTEXT) == 72, "CERT_CHAIN_CONTEXT layout");
static_assert(sizeof(CERT_USAGE_MATCH) == 24, "CERT_USAGE_MATCH layout");
static_assert(offsetof(CERT_CHAIN_PARA, RequestedIssuancePolicy) == CERT_CHAIN_PARA_CLASSIC_SIZE,
              "CERT_CHAIN_PARA layout");
static_assert(sizeof(CERT_CHAIN_PARA) == 80, "CERT_CHAIN_PARA layout");
static_assert(offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot) ==
                  CERT_CHAIN_ENGINE_CONFIG_CLASSIC_SIZE,
              "CERT_CHAIN_ENGINE_CONFIG layout");
static_assert(sizeof(CERT_CHAIN_ENGINE_CONFIG) == 80, "CERT_CHAIN_ENGINE_CONFIG layout");
static_assert(sizeof(CERT_CHAIN_POLICY_PARA) == 16, "CERT_CHAIN_POLICY_PARA layout");
static_assert(sizeof(CERT_CHAIN_POLICY_STATUS) == 24, "CERT_CHAIN_POLICY_STATUS layout");
static_assert(sizeof(CRYPT_OID_FUNC_ENTRY) == 16, "CRYPT_OID_FUNC_ENTRY layout");

// ---------------------------------------------------------------------------------------------
// Functions

extern "C" {

// Engines. A failed creation leaves *phChainEngine null and a non-zero last error.
BOOL WINAPI CertCreateCertificateChainEngine(PCERT_CHAIN_ENGINE_CONFIG pConfig,
                                             HCERTCHAINENGINE* phChainEngine);
// The default engines and null are accepted and left alone.
void WINAPI CertFreeCertificateChainEngine(HCERTCHAINENGINE hChainEngine);

// Builds the chain of pCertContext at pTime (null: now). A chain is returned whenever the walk
// could start, its faults in the trust status; FALSE only for bad arguments or resources.
BOOL WINAPI CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext,
                                    LPFILETIME pTime, HCERTSTORE hAdditionalStore,
                                    PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, LPVOID pvReserved,
                                    PCCERT_CHAIN_CONTEXT* ppChainContext);
void WINAPI CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
PCCERT_CHAIN_CONTEXT WINAPI CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);

// TRUE when the policy could judge the chain: its verdict is pPolicyStatus->dwError (0: passes).
BOOL WINAPI CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID,
                                             PCCERT_CHAIN_CONTEXT pChainContext,
                                             PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                             PCERT_CHAIN_POLICY_STATUS pPolicyStatus);

// OID functions: addresses installed in this process come first; a registration names a function
// of a module that is already loaded (nothing is ever loaded because of one).
BOOL WINAPI CryptInstallOIDFunctionAddress(HMODULE hModule, DWORD dwEncodingType,
                                           LPCSTR pszFuncName, DWORD cFuncEntry,
                                           const CRYPT_OID_FUNC_ENTRY rgFuncEntry[], DWORD dwFlags);
HCRYPTOIDFUNCSET WINAPI CryptInitOIDFunctionSet(LPCSTR pszFuncName, DWORD dwFlags);
BOOL WINAPI CryptGetOIDFunctionAddress(HCRYPTOIDFUNCSET hFuncSet, DWORD dwEncodingType,
                                       LPCSTR pszOID, DWORD dwFlags, void** ppvFuncAddr,
                                       HCRYPTOIDFUNCADDR* phFuncAddr);
BOOL WINAPI CryptFreeOIDFunctionAddress(HCRYPTOIDFUNCADDR hFuncAddr, DWORD dwFlags);
BOOL WINAPI CryptRegisterOIDFunction(DWORD dwEncodingType, LPCSTR pszFuncName, LPCSTR pszOID,
                                     LPCWSTR pwszDll, LPCSTR pszOverrideFuncName);
BOOL WINAPI CryptUnregisterOIDFunction(DWORD dwEncodingType, LPCSTR pszFuncName, LPCSTR pszOID);

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// The path rules on their own

extern "C" {

// The judgement the chain engine passes on a path by its certificates' own extensions (RFC 5280
// 6.1 without signatures, times and revocation), for a caller that found the path itself.
// rgpCert runs from the end certificate (0) to the trust anchor (cCert - 1); rgdwErrorStatus[i]
// receives the CERT_TRUST_* error bits the engine sets on element i of such a chain: an issuer
// that is no CA (only the anchor may lack basic constraints) or whose path length is exceeded
// (CERT_TRUST_INVALID_BASIC_CONSTRAINTS), an issuer's key usage without keyCertSign
// (CERT_TRUST_IS_NOT_VALID_FOR_USAGE), an unsupported critical extension, a malformed extension,
// names outside a CA's name constraints, policy constraints not met. TRUE when judged; FALSE with
// the last error ERROR_INVALID_PARAMETER for bad arguments.
BOOL WINAPI TrvJudgeCertPath(DWORD cCert, const PCCERT_CONTEXT* rgpCert, DWORD* rgdwErrorStatus);

}  // extern "C"

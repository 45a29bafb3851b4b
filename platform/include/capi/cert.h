// CryptoAPI certificates, CRLs, stores, properties, OID information and object coding.
// Layouts are those of 64-bit Windows (the sizes are asserted below); wide strings are wchar_t
// (32 bits here), code page 0 is UTF-8.
#pragma once

#include "capi/base.h"

// ---------------------------------------------------------------------------------------------
// Structures

struct CERT_EXTENSION {
    // The extension's OID as dotted text. Match it by content, because two equal OIDs can sit at
    // different addresses.
    LPSTR pszObjId;
    BOOL fCritical;
    // The octets inside the extnValue OCTET STRING, still DER encoded. Reading them takes a second
    // decode with the struct type that belongs to pszObjId.
    CRYPT_OBJID_BLOB Value;
};
typedef CERT_EXTENSION* PCERT_EXTENSION;
typedef const CERT_EXTENSION* PCCERT_EXTENSION;

struct CERT_EXTENSIONS {
    // Count for rgExtension. A count of 0 means no extensions, so test it before reading the
    // array.
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
typedef CERT_EXTENSIONS* PCERT_EXTENSIONS;

struct CERT_INFO {
    // Zero-based as in X.509: 0 is v1 and 2 is v3, the first version that can carry extensions.
    DWORD dwVersion;
    CRYPT_INTEGER_BLOB SerialNumber;  // little-endian
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;  // the encoded Name, byte for byte as received
    // FILETIME counts 100-nanosecond ticks from 1601 in UTC. Compare the two halves as one 64-bit
    // number, high part first.
    FILETIME NotBefore;
    FILETIME NotAfter;
    CERT_NAME_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
    // The unique identifiers are optional in X.509. They are bit strings, so the blob carries a
    // count of unused bits besides its bytes.
    CRYPT_BIT_BLOB IssuerUniqueId;
    CRYPT_BIT_BLOB SubjectUniqueId;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
typedef CERT_INFO* PCERT_INFO;

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    // The encoded certificate and the decoded pCertInfo describe the same object. Both belong to
    // the context and must not be used after its last reference is released.
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    PCERT_INFO pCertInfo;
    HCERTSTORE hCertStore;
};
typedef CERT_CONTEXT* PCERT_CONTEXT;
// The API hands contexts out through this pointer to const, because several holders may share one
// context. Changes go through the property and store functions, not through the fields.
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

struct CRL_ENTRY {
    CRYPT_INTEGER_BLOB SerialNumber;  // little-endian
    FILETIME RevocationDate;
    // Entry extensions apply to this one revoked certificate, for example its reason code or, in
    // an indirect CRL, its certificateIssuer. They are separate from CRL_INFO's own list.
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
typedef CRL_ENTRY* PCRL_ENTRY;

struct CRL_INFO {
    // Zero-based like the certificate's version: 1 stands for v2, which extensions require.
    DWORD dwVersion;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CERT_NAME_BLOB Issuer;
    FILETIME ThisUpdate;
    FILETIME NextUpdate;  // zero when the CRL has none
    // 0 entries is an ordinary CRL that revokes nothing, not a decoding failure.
    DWORD cCRLEntry;
    PCRL_ENTRY rgCRLEntry;
    DWORD cExtension;
    PCERT_EXTENSION rgExtension;
};
typedef CRL_INFO* PCRL_INFO;

struct CRL_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCrlEncoded;
    DWORD cbCrlEncoded;
    // Has the same role as pCertInfo in CERT_CONTEXT. A PCRL_ENTRY taken from its rgCRLEntry array
    // stays usable only as long as this context does.
    PCRL_INFO pCrlInfo;
    HCERTSTORE hCertStore;
};
typedef CRL_CONTEXT* PCRL_CONTEXT;
typedef const CRL_CONTEXT* PCCRL_CONTEXT;

struct CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
};
typedef CRYPT_KEY_PROV_PARAM* PCRYPT_KEY_PROV_PARAM;

struct CRYPT_KEY_PROV_INFO {
    // Container and provider names are wchar_t strings, with 32-bit characters here. A byte size
    // for them must use sizeof(wchar_t), not 2.
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    PCRYPT_KEY_PROV_PARAM rgProvParam;
    // Tells which of the container's key pairs is meant, since one container can hold both a
    // signature and an exchange key.
    DWORD dwKeySpec;
};
typedef CRYPT_KEY_PROV_INFO* PCRYPT_KEY_PROV_INFO;

struct CERT_RDN_ATTR {
    LPSTR pszObjId;
    // Says how to read the bytes of Value: the CERT_RDN_ type sits in the low byte and flags may
    // sit in the high one, so apply CERT_RDN_TYPE_MASK before comparing.
    DWORD dwValueType;
    CERT_RDN_VALUE_BLOB Value;
};
typedef CERT_RDN_ATTR* PCERT_RDN_ATTR;

struct CERT_RDN {
    // Usually 1. A larger count is a multi-valued RDN, whose attributes form a set, so their order
    // carries no meaning.
    DWORD cRDNAttr;
    PCERT_RDN_ATTR rgRDNAttr;
};
typedef CERT_RDN* PCERT_RDN;

struct CERT_NAME_INFO {
    // Unlike the attributes within one RDN, the RDNs form a sequence: the same RDNs in another
    // order make a different name.
    DWORD cRDN;
    PCERT_RDN rgRDN;
};
typedef CERT_NAME_INFO* PCERT_NAME_INFO;

struct CRYPT_SEQUENCE_OF_ANY {
    DWORD cValue;
    // Each element is a complete encoded value, tag and length included, and is left for the
    // caller to decode.
    PCRYPT_DER_BLOB rgValue;
};
typedef CRYPT_SEQUENCE_OF_ANY* PCRYPT_SEQUENCE_OF_ANY;

struct CERT_BASIC_CONSTRAINTS2_INFO {
    BOOL fCA;
    // Says whether dwPathLenConstraint applies. TRUE with length 0 allows no further intermediate
    // CA below this one, while FALSE sets no limit, so a bare 0 in the length must not be read as
    // a limit.
    BOOL fPathLenConstraint;
    DWORD dwPathLenConstraint;
};
typedef CERT_BASIC_CONSTRAINTS2_INFO* PCERT_BASIC_CONSTRAINTS2_INFO;

struct CTL_USAGE {
    DWORD cUsageIdentifier;
    // An array of pointers to dotted OID strings, not one string with separators.
    LPSTR* rgpszUsageIdentifier;
};
typedef CTL_USAGE* PCTL_USAGE;
// Enhanced key usage has the same shape as CTL_USAGE, so both names are one type. Overloads or
// template specialisations for the two would collide.
typedef CTL_USAGE CERT_ENHKEY_USAGE;
typedef CTL_USAGE* PCERT_ENHKEY_USAGE;

struct CMSG_SIGNER_INFO {
    DWORD dwVersion;
    // Issuer and SerialNumber together identify the signer's certificate. Neither is enough alone,
    // as serial numbers are unique only within one issuer.
    CERT_NAME_BLOB Issuer;
    CRYPT_INTEGER_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedHash;  // the signature octets as in the SignerInfo (not reversed)
    // When signed attributes are present, CMS signs their DER encoding and the content is covered
    // through the message digest attribute. With none, the signature covers the content directly.
    CRYPT_ATTRIBUTES AuthAttrs;
    CRYPT_ATTRIBUTES UnauthAttrs;
};
typedef CMSG_SIGNER_INFO* PCMSG_SIGNER_INFO;

struct CMSG_CMS_SIGNER_INFO {
    DWORD dwVersion;
    // A choice between issuer with serial number, key identifier and hash, so check its
    // discriminator first. It takes 40 bytes where CMSG_SIGNER_INFO has 32 for its two blobs.
    // HashAlgorithm therefore starts at offset 48 here and 40 there, and the two structs can't be
    // cast to each other.
    CERT_ID SignerId;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
    CRYPT_DATA_BLOB EncryptedHash;  // the signature octets as in the SignerInfo (not reversed)
    CRYPT_ATTRIBUTES AuthAttrs;
    CRYPT_ATTRIBUTES UnauthAttrs;
};
typedef CMSG_CMS_SIGNER_INFO* PCMSG_CMS_SIGNER_INFO;

struct CRYPT_TIME_STAMP_REQUEST_INFO {
    LPSTR pszTimeStampAlgorithm;
    LPSTR pszContentType;
    // A counted blob: the length comes from cbData, and zero bytes inside it don't end it.
    CRYPT_OBJID_BLOB Content;
    DWORD cAttribute;
    PCRYPT_ATTRIBUTE rgAttribute;
};
typedef CRYPT_TIME_STAMP_REQUEST_INFO* PCRYPT_TIME_STAMP_REQUEST_INFO;

struct CRYPT_OID_INFO {
    // Size of the structure as its filler knows it, which lets a reader tell whether later members
    // such as pwszCNGAlgid are there.
    DWORD cbSize;
    LPCSTR pszOID;
    LPCWSTR pwszName;
    DWORD dwGroupId;
    // The three members share the same four bytes, and dwGroupId tells which reading applies. The
    // union fills the gap after dwGroupId, so both take one 8-byte slot and ExtraInfo starts at
    // offset 32.
    union {
        DWORD dwValue;
        ALG_ID Algid;
        DWORD dwLength;
    };
    CRYPT_DATA_BLOB ExtraInfo;
    LPCWSTR pwszCNGAlgid;
    LPCWSTR pwszCNGExtraAlgid;
};
typedef CRYPT_OID_INFO* PCRYPT_OID_INFO;
typedef const CRYPT_OID_INFO* PCCRYPT_OID_INFO;

// 8 for the pointer, 4 for the BOOL, 4 of padding and 16 for the blob. These assertions check
// totals only: swapping two members of equal size, such as NotBefore and NotAfter, would still
// compile while breaking the layout.
static_assert(sizeof(CERT_EXTENSION) == 32, "CERT_EXTENSION layout");
static_assert(sizeof(CRYPT_BIT_BLOB) == 24, "CRYPT_BIT_BLOB layout");
static_assert(sizeof(CERT_PUBLIC_KEY_INFO) == 48, "CERT_PUBLIC_KEY_INFO layout");
// Adds up as 8 for the padded version, 16 serial, 24 algorithm, 16 issuer, 8 + 8 times, 16
// subject, 48 public key, 24 + 24 unique identifiers, 8 for the padded count and 8 for the
// pointer.
static_assert(sizeof(CERT_INFO) == 208, "CERT_INFO layout");
static_assert(sizeof(CERT_CONTEXT) == 40, "CERT_CONTEXT layout");
static_assert(sizeof(CRL_ENTRY) == 40, "CRL_ENTRY layout");
// 8 version, 24 algorithm, 16 issuer, 8 + 8 times, then two pairs of padded count and pointer at
// 16 each.
static_assert(sizeof(CRL_INFO) == 96, "CRL_INFO layout");
static_assert(sizeof(CRL_CONTEXT) == 40, "CRL_CONTEXT layout");
static_assert(sizeof(CRYPT_KEY_PROV_INFO) == 48, "CRYPT_KEY_PROV_INFO layout");
static_assert(sizeof(CERT_RDN_ATTR) == 32, "CERT_RDN_ATTR layout");
static_assert(sizeof(CMSG_SIGNER_INFO) == 136, "CMSG_SIGNER_INFO layout");
// 8 more than CMSG_SIGNER_INFO, all of it from SignerId.
static_assert(sizeof(CMSG_CMS_SIGNER_INFO) == 144, "CMSG_CMS_SIGNER_INFO layout");
static_assert(sizeof(CRYPT_TIME_STAMP_REQUEST_INFO) == 48, "CRYPT_TIME_STAMP_REQUEST_INFO layout");
static_assert(sizeof(CRYPT_OID_INFO) == 64, "CRYPT_OID_INFO layout");

// ---------------------------------------------------------------------------------------------
// Algorithm identifiers

#define CALG_DH_SF 0x0000aa01
// Just the signature class bits of an ALG_ID, with algorithm type and number zero.
#define CALG_NO_SIGN 0x00002000

// ---------------------------------------------------------------------------------------------
// OID information

#define CRYPT_HASH_ALG_OID_GROUP_ID 1
// Groups are consecutive numbers, not bits, so they can't be combined with |.
#define CRYPT_ENCRYPT_ALG_OID_GROUP_ID 2
#define CRYPT_PUBKEY_ALG_OID_GROUP_ID 3
#define CRYPT_SIGN_ALG_OID_GROUP_ID 4
#define CRYPT_RDN_ATTR_OID_GROUP_ID 5
#define CRYPT_EXT_OR_ATTR_OID_GROUP_ID 6
#define CRYPT_ENHKEY_USAGE_OID_GROUP_ID 7
#define CRYPT_POLICY_OID_GROUP_ID 8
#define CRYPT_TEMPLATE_OID_GROUP_ID 9
// Equals the highest group above and has to move when a group is added, or loops up to it would
// miss the new one.
#define CRYPT_LAST_OID_GROUP_ID 9

// The key type decides what pvKey of CryptFindOIDInfo points to: narrow OID text here, a wide name
// for NAME_KEY, one ALG_ID for ALGID_KEY. The void* hides a mismatch from the compiler.
#define CRYPT_OID_INFO_OID_KEY 1
#define CRYPT_OID_INFO_NAME_KEY 2
#define CRYPT_OID_INFO_ALGID_KEY 3
// Here pvKey points to two ALG_IDs in a row, the hash algorithm and then the public key algorithm.
#define CRYPT_OID_INFO_SIGN_KEY 4

// Returning TRUE goes on to the next entry and FALSE ends the enumeration. pvArg is the caller's
// pointer, handed through unchanged.
typedef BOOL(WINAPI* PFN_CRYPT_ENUM_OID_INFO)(PCCRYPT_OID_INFO pInfo, void* pvArg);

// ---------------------------------------------------------------------------------------------
// Object coding: struct types (small integers passed as LPCSTR) and flags

#define X509_CERT ((LPCSTR)1)
// Pairs with CERT_INFO, while X509_CERT stands for the outer signed wrapper: the content, the
// algorithm and the signature.
#define X509_CERT_TO_BE_SIGNED ((LPCSTR)2)
// Pairs with CRL_INFO. Since the struct reaches the coder as void*, a wrong pairing compiles and
// misreads memory.
#define X509_CERT_CRL_TO_BE_SIGNED ((LPCSTR)3)
#define X509_EXTENSIONS ((LPCSTR)5)
#define X509_NAME_VALUE ((LPCSTR)6)
// Pairs with CERT_NAME_INFO. X509_UNICODE_NAME uses the same struct but holds string values as
// wide text.
#define X509_NAME ((LPCSTR)7)
#define X509_PUBLIC_KEY_INFO ((LPCSTR)8)
// Pairs with CRYPT_BIT_BLOB, whose first byte is tested with the CERT_..._KEY_USAGE masks.
#define X509_KEY_USAGE ((LPCSTR)14)
#define X509_BASIC_CONSTRAINTS2 ((LPCSTR)15)
#define X509_ENHANCED_KEY_USAGE ((LPCSTR)36)
#define PKCS_TIME_REQUEST ((LPCSTR)18)
#define X509_UNICODE_NAME ((LPCSTR)20)
#define PKCS_ATTRIBUTE ((LPCSTR)22)
#define X509_OCTET_STRING ((LPCSTR)25)
#define X509_BITS ((LPCSTR)26)
#define X509_INTEGER ((LPCSTR)27)
// Pairs with CRYPT_INTEGER_BLOB for numbers of arbitrary size, such as serial numbers.
// X509_INTEGER yields a plain int and can't hold those.
#define X509_MULTI_BYTE_INTEGER ((LPCSTR)28)
#define X509_CHOICE_OF_TIME ((LPCSTR)30)
#define X509_SEQUENCE_OF_ANY ((LPCSTR)34)
// Pairs with CMSG_SIGNER_INFO, and CMS_SIGNER_INFO with CMSG_CMS_SIGNER_INFO. The choice must
// match the struct because their layouts differ.
#define PKCS7_SIGNER_INFO ((LPCSTR)500)
#define CMS_SIGNER_INFO ((LPCSTR)501)
// The list isn't in numeric order: 74 and 48 follow 501. Search all of it before giving a new type
// a number.
#define X509_ALGORITHM_IDENTIFIER ((LPCSTR)74)
#define PKCS_ATTRIBUTES ((LPCSTR)48)

#define szOID_BASIC_CONSTRAINTS2 "2.5.29.19"
#define szOID_KEY_USAGE "2.5.29.15"
#define szOID_ENHANCED_KEY_USAGE "2.5.29.37"
#define szOID_SUBJECT_KEY_IDENTIFIER "2.5.29.14"
#define szOID_AUTHORITY_KEY_IDENTIFIER2 "2.5.29.35"
#define szOID_CRL_DIST_POINTS "2.5.29.31"
#define szOID_AUTHORITY_INFO_ACCESS "1.3.6.1.5.5.7.1.1"
#define szOID_CRL_NUMBER "2.5.29.20"
#define szOID_DELTA_CRL_INDICATOR "2.5.29.27"
#define szOID_ISSUING_DIST_POINT "2.5.29.28"

#define szOID_COMMON_NAME "2.5.4.3"
#define szOID_SUR_NAME "2.5.4.4"
#define szOID_DEVICE_SERIAL_NUMBER "2.5.4.5"
#define szOID_COUNTRY_NAME "2.5.4.6"
#define szOID_LOCALITY_NAME "2.5.4.7"
#define szOID_STATE_OR_PROVINCE_NAME "2.5.4.8"
#define szOID_STREET_ADDRESS "2.5.4.9"
#define szOID_ORGANIZATION_NAME "2.5.4.10"
#define szOID_ORGANIZATIONAL_UNIT_NAME "2.5.4.11"
#define szOID_TITLE "2.5.4.12"
#define szOID_GIVEN_NAME "2.5.4.42"
#define szOID_RSA_emailAddr "1.2.840.113549.1.9.1"
#define szOID_DOMAIN_COMPONENT "0.9.2342.19200300.100.1.25"
#define szOID_RSA_RSA "1.2.840.113549.1.1.1"
#define szOID_OIWSEC_sha1 "1.3.14.3.2.26"
#define szOID_RSA_data "1.2.840.113549.1.7.1"

// Signature bytes are normally reversed between the encoded form and the little-endian form in
// memory. The flag turns that off and has the same value for encoding and decoding, and both sides
// need the same choice.
#define CRYPT_ENCODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG 0x8
// Changes the meaning of the output argument: it becomes the address of a pointer that receives a
// new block, not a buffer to fill.
#define CRYPT_ENCODE_ALLOC_FLAG 0x8000
// Lets the decoded struct point into the encoded input, which must then stay unchanged and
// allocated as long as the struct is in use.
#define CRYPT_DECODE_NOCOPY_FLAG 0x1
#define CRYPT_DECODE_TO_BE_SIGNED_FLAG 0x2
#define CRYPT_DECODE_SHARE_OID_STRING_FLAG 0x4
#define CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG 0x8
#define CRYPT_DECODE_ALLOC_FLAG 0x8000

struct CRYPT_ENCODE_PARA {
    DWORD cbSize;
    // Used with the ALLOC flag. Without such a function the block comes from LocalAlloc and is
    // released with LocalFree. A block from a custom pfnAlloc needs the matching release.
    void*(WINAPI* pfnAlloc)(size_t cbSize);
    void(WINAPI* pfnFree)(void* pv);
};
typedef CRYPT_ENCODE_PARA* PCRYPT_ENCODE_PARA;

// Has the same members as CRYPT_ENCODE_PARA but is a distinct type, so pointers to the two don't
// convert implicitly.
struct CRYPT_DECODE_PARA {
    DWORD cbSize;
    void*(WINAPI* pfnAlloc)(size_t cbSize);
    void(WINAPI* pfnFree)(void* pv);
};
typedef CRYPT_DECODE_PARA* PCRYPT_DECODE_PARA;

// Value types of CERT_RDN_ATTR.dwValueType
#define CERT_RDN_ANY_TYPE 0
// The value is kept as an encoded blob, not as characters, so it must not be treated as text.
#define CERT_RDN_ENCODED_BLOB 1
#define CERT_RDN_OCTET_STRING 2
#define CERT_RDN_NUMERIC_STRING 3
#define CERT_RDN_PRINTABLE_STRING 4
#define CERT_RDN_TELETEX_STRING 5
// T61 is another name for TELETEX, both 5. The pairs at 9, 11 and 12 are the same kind of alias,
// and a switch listing both names of a pair fails to compile with a duplicate case.
#define CERT_RDN_T61_STRING 5
#define CERT_RDN_VIDEOTEX_STRING 6
#define CERT_RDN_IA5_STRING 7
#define CERT_RDN_GRAPHIC_STRING 8
#define CERT_RDN_VISIBLE_STRING 9
#define CERT_RDN_ISO646_STRING 9
#define CERT_RDN_GENERAL_STRING 10
#define CERT_RDN_UNIVERSAL_STRING 11
#define CERT_RDN_INT4_STRING 11
#define CERT_RDN_BMP_STRING 12
#define CERT_RDN_UNICODE_STRING 12
#define CERT_RDN_UTF8_STRING 13
// Splits dwValueType into type and flags. Bits 8 to 23 belong to neither mask.
#define CERT_RDN_TYPE_MASK 0x000000FF
#define CERT_RDN_FLAGS_MASK 0xFF000000

// Key usage bits (first byte of the CRYPT_BIT_BLOB)
#define CERT_DIGITAL_SIGNATURE_KEY_USAGE 0x80
// Bit 0 of an ASN.1 bit string is the top bit of the first byte, so bit 1 is 0x40 and bit 5
// (certificate signing) is 0x04. A CA allowed to sign certificates and CRLs has 0x04 | 0x02 =
// 0x06. Check that the blob has a byte before testing it.
#define CERT_NON_REPUDIATION_KEY_USAGE 0x40
#define CERT_KEY_ENCIPHERMENT_KEY_USAGE 0x20
#define CERT_DATA_ENCIPHERMENT_KEY_USAGE 0x10
#define CERT_KEY_AGREEMENT_KEY_USAGE 0x08
#define CERT_KEY_CERT_SIGN_KEY_USAGE 0x04
#define CERT_CRL_SIGN_KEY_USAGE 0x02

// ---------------------------------------------------------------------------------------------
// Properties

#define CERT_KEY_PROV_HANDLE_PROP_ID 1
#define CERT_KEY_PROV_INFO_PROP_ID 2
#define CERT_SHA1_HASH_PROP_ID 3
#define CERT_MD5_HASH_PROP_ID 4
// The generic hash property is the SHA-1 one, so its value is 20 bytes long.
#define CERT_HASH_PROP_ID CERT_SHA1_HASH_PROP_ID
#define CERT_KEY_CONTEXT_PROP_ID 5
#define CERT_KEY_SPEC_PROP_ID 6
#define CERT_ENHKEY_USAGE_PROP_ID 9
#define CERT_FRIENDLY_NAME_PROP_ID 11
#define CERT_DESCRIPTION_PROP_ID 13
#define CERT_SIGNATURE_HASH_PROP_ID 15
// Identifiers 20 and 19 stand out of numeric order here, so look through the whole list before
// adding one.
#define CERT_KEY_IDENTIFIER_PROP_ID 20
#define CERT_ARCHIVED_PROP_ID 19
#define CERT_ISSUER_PUBLIC_KEY_MD5_HASH_PROP_ID 24
#define CERT_SUBJECT_PUBLIC_KEY_MD5_HASH_PROP_ID 25
#define CERT_ISSUER_SERIAL_NUMBER_MD5_HASH_PROP_ID 28
#define CERT_SUBJECT_NAME_MD5_HASH_PROP_ID 29
#define CERT_CA_OCSP_AUTHORITY_INFO_ACCESS_PROP_ID 81
// Identifiers from 0x8000 to 0xFFFF, both ends included, are left for applications.
#define CERT_FIRST_USER_PROP_ID 0x8000
#define CERT_LAST_USER_PROP_ID 0xFFFF

#define CERT_SET_PROPERTY_IGNORE_PERSIST_ERROR_FLAG 0x80000000
#define CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG 0x40000000

// Flags of CRYPT_KEY_PROV_INFO.dwFlags
#define CERT_SET_KEY_PROV_HANDLE_PROP_ID 0x1
// Both names have the value 1, so code reading dwFlags can't tell which was set.
#define CERT_SET_KEY_CONTEXT_PROP_ID 0x1

// CryptAcquireCertificatePrivateKey
#define CRYPT_ACQUIRE_CACHE_FLAG 0x1
#define CRYPT_ACQUIRE_USE_PROV_INFO_FLAG 0x2
// Asks for the container's public key to be compared with the certificate's, which catches a
// property naming a container that holds another key.
#define CRYPT_ACQUIRE_COMPARE_KEY_FLAG 0x4
#define CRYPT_ACQUIRE_NO_HEALING 0x8
// Forbids user interface. A key that needs a prompt then fails to open, which suits services.
#define CRYPT_ACQUIRE_SILENT_FLAG 0x40

// ---------------------------------------------------------------------------------------------
// Stores

#define CERT_STORE_PROV_MSG ((LPCSTR)1)
// Provider values are small integers in a pointer type, but the sz_ names below are real strings.
// Code taking a provider must rule out the small values before it reads through the pointer.
#define CERT_STORE_PROV_MEMORY ((LPCSTR)2)
#define CERT_STORE_PROV_FILE ((LPCSTR)3)
#define CERT_STORE_PROV_SYSTEM_A ((LPCSTR)9)
#define CERT_STORE_PROV_SYSTEM_W ((LPCSTR)10)
// The unsuffixed name is the wide provider, so pvPara must be a wchar_t string. A narrow store
// name needs CERT_STORE_PROV_SYSTEM_A.
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W
#define CERT_STORE_PROV_COLLECTION ((LPCSTR)11)
#define sz_CERT_STORE_PROV_MEMORY "Memory"
#define sz_CERT_STORE_PROV_SYSTEM "System"
#define sz_CERT_STORE_PROV_COLLECTION "Collection"

#define CERT_STORE_NO_CRYPT_RELEASE_FLAG 0x00000001
#define CERT_STORE_SET_LOCALIZED_NAME_FLAG 0x00000002
// Keeps the store alive after closing until the last context taken from it is released.
#define CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG 0x00000004
// Removes the store instead of opening it. CertOpenStore then returns null even on success, and
// the last error, 0 or not, tells the outcome.
#define CERT_STORE_DELETE_FLAG 0x00000010
#define CERT_STORE_SHARE_STORE_FLAG 0x00000040
#define CERT_STORE_SHARE_CONTEXT_FLAG 0x00000080
#define CERT_STORE_MANIFOLD_FLAG 0x00000100
#define CERT_STORE_ENUM_ARCHIVED_FLAG 0x00000200
#define CERT_STORE_UPDATE_KEYID_FLAG 0x00000400
#define CERT_STORE_BACKUP_RESTORE_FLAG 0x00000800
#define CERT_STORE_MAXIMUM_ALLOWED_FLAG 0x00001000
#define CERT_STORE_CREATE_NEW_FLAG 0x00002000
#define CERT_STORE_OPEN_EXISTING_FLAG 0x00004000
#define CERT_STORE_READONLY_FLAG 0x00008000

// Isolates the location from the other open flags: (0x00024000 & mask) >> 16 = 2, the local
// machine, while 0x4000 (open existing) stays in the low word.
#define CERT_SYSTEM_STORE_LOCATION_MASK 0x00FF0000
#define CERT_SYSTEM_STORE_LOCATION_SHIFT 16
#define CERT_SYSTEM_STORE_CURRENT_USER 0x00010000
#define CERT_SYSTEM_STORE_LOCAL_MACHINE 0x00020000
#define CERT_SYSTEM_STORE_UNPROTECTED_FLAG 0x40000000
#define CERT_SYSTEM_STORE_RELOCATE_FLAG 0x80000000

// Frees the store even while contexts from it are still held, which leaves those pointers
// dangling.
#define CERT_CLOSE_STORE_FORCE_FLAG 0x00000001
// Reports contexts that are still outstanding. The handle is closed even when this makes the call
// fail, so it must not be closed again.
#define CERT_CLOSE_STORE_CHECK_FLAG 0x00000002

// Goes into dwUpdateFlags of CertAddStoreToCollection. A sibling added without it can be searched
// but doesn't receive certificates added to the collection.
#define CERT_PHYSICAL_STORE_ADD_ENABLE_FLAG 0x1

// Dispositions are alternatives, not bits. This one fails when the certificate or CRL already
// exists, where USE_EXISTING keeps the stored one and ALWAYS permits duplicates.
#define CERT_STORE_ADD_NEW 1
#define CERT_STORE_ADD_USE_EXISTING 2
#define CERT_STORE_ADD_REPLACE_EXISTING 3
#define CERT_STORE_ADD_ALWAYS 4
#define CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES 5
// Newer is judged by NotBefore for certificates and ThisUpdate for CRLs.
#define CERT_STORE_ADD_NEWER 6
#define CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES 7

// CertVerifySubjectCertificateContext flags
#define CERT_STORE_SIGNATURE_FLAG 0x00000001
// These are bits of *pdwFlags, which is both input and output: set the wanted checks before the
// call, then read what remains. A remaining 0x2 means the time check failed, even though the
// function returned TRUE.
#define CERT_STORE_TIME_VALIDITY_FLAG 0x00000002
#define CERT_STORE_REVOCATION_FLAG 0x00000004
#define CERT_STORE_NO_CRL_FLAG 0x00010000
#define CERT_STORE_NO_ISSUER_FLAG 0x00020000

// Find types
#define CERT_COMPARE_SHIFT 16
#define CERT_COMPARE_ANY 0
#define CERT_COMPARE_SHA1_HASH 1
#define CERT_COMPARE_NAME 2
#define CERT_COMPARE_NAME_STR_A 7
#define CERT_COMPARE_NAME_STR_W 8
#define CERT_COMPARE_SUBJECT_CERT 11
#define CERT_COMPARE_EXISTING 13
#define CERT_COMPARE_KEY_IDENTIFIER 15
#define CERT_COMPARE_CERT_ID 16
// Issuer 4 and subject 7 are numbers, not separate bits: 7 & 4 is 4, so a bit test for issuer
// would also match subject. Compare the whole low word.
#define CERT_INFO_ISSUER_FLAG 4
#define CERT_INFO_SUBJECT_FLAG 7

// A find type holds the comparison in the high word and the name selector in the low one. Shifting
// right by CERT_COMPARE_SHIFT gives the comparison back.
#define CERT_FIND_ANY (CERT_COMPARE_ANY << CERT_COMPARE_SHIFT)
#define CERT_FIND_SHA1_HASH (CERT_COMPARE_SHA1_HASH << CERT_COMPARE_SHIFT)
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH
// << binds tighter than |, so this is (2 << 16) | 7 = 0x20007. The issuer form is 0x20004.
#define CERT_FIND_SUBJECT_NAME (CERT_COMPARE_NAME << CERT_COMPARE_SHIFT | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_ISSUER_NAME (CERT_COMPARE_NAME << CERT_COMPARE_SHIFT | CERT_INFO_ISSUER_FLAG)
#define CERT_FIND_SUBJECT_STR_A \
    (CERT_COMPARE_NAME_STR_A << CERT_COMPARE_SHIFT | CERT_INFO_SUBJECT_FLAG)
#define CERT_FIND_SUBJECT_STR_W \
    (CERT_COMPARE_NAME_STR_W << CERT_COMPARE_SHIFT | CERT_INFO_SUBJECT_FLAG)
// Means the wide form, 0x80007, so pvFindPara must be a wchar_t string. The narrow form is
// 0x70007.
#define CERT_FIND_SUBJECT_STR CERT_FIND_SUBJECT_STR_W
#define CERT_FIND_ISSUER_STR_A \
    (CERT_COMPARE_NAME_STR_A << CERT_COMPARE_SHIFT | CERT_INFO_ISSUER_FLAG)
#define CERT_FIND_ISSUER_STR_W \
    (CERT_COMPARE_NAME_STR_W << CERT_COMPARE_SHIFT | CERT_INFO_ISSUER_FLAG)
#define CERT_FIND_SUBJECT_CERT (CERT_COMPARE_SUBJECT_CERT << CERT_COMPARE_SHIFT)
#define CERT_FIND_EXISTING (CERT_COMPARE_EXISTING << CERT_COMPARE_SHIFT)
#define CERT_FIND_KEY_IDENTIFIER (CERT_COMPARE_KEY_IDENTIFIER << CERT_COMPARE_SHIFT)
// 16 << 16 = 0x100000. pvFindPara is a CERT_ID, the same type that names a signer in
// CMSG_CMS_SIGNER_INFO.
#define CERT_FIND_CERT_ID (CERT_COMPARE_CERT_ID << CERT_COMPARE_SHIFT)

#define CRL_FIND_ANY 0
// CRL find types are plain numbers without the shifted layout of the certificate ones. The
// CRL_FIND_ISSUED_BY_ flags go into dwFindFlags, not into the type.
#define CRL_FIND_ISSUED_BY 1
#define CRL_FIND_EXISTING 2
#define CRL_FIND_ISSUED_FOR 3

#define CRL_FIND_ISSUED_BY_AKI_FLAG 0x1
#define CRL_FIND_ISSUED_BY_SIGNATURE_FLAG 0x2
#define CRL_FIND_ISSUED_BY_DELTA_FLAG 0x4
#define CRL_FIND_ISSUED_BY_BASE_FLAG 0x8

// ---------------------------------------------------------------------------------------------
// Names and text

#define CERT_SIMPLE_NAME_STR 1
#define CERT_OID_NAME_STR 2
#define CERT_X500_NAME_STR 3
#define CERT_XML_NAME_STR 4
// Flags are combined with one of the four string types: 3 | 0x02000000 asks for an X.500 string
// with the RDNs in reverse order. Remove the flag bits before comparing the type.
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000
#define CERT_NAME_STR_NO_PLUS_FLAG 0x20000000
#define CERT_NAME_STR_NO_QUOTING_FLAG 0x10000000
#define CERT_NAME_STR_CRLF_FLAG 0x08000000
#define CERT_NAME_STR_COMMA_FLAG 0x04000000
#define CERT_NAME_STR_REVERSE_FLAG 0x02000000
#define CERT_NAME_STR_FORWARD_FLAG 0x01000000
#define CERT_NAME_STR_DISABLE_IE4_UTF8_FLAG 0x00010000
#define CERT_NAME_STR_ENABLE_T61_UNICODE_FLAG 0x00020000
#define CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG 0x00040000
#define CERT_NAME_STR_FORCE_UTF8_DIR_STR_FLAG 0x00080000
#define CERT_NAME_STR_DISABLE_UTF8_DIR_STR_FLAG 0x00100000

#define CERT_NAME_EMAIL_TYPE 1
#define CERT_NAME_RDN_TYPE 2
// Needs pvTypePara to point to the OID text of the wanted attribute, such as szOID_COMMON_NAME.
#define CERT_NAME_ATTR_TYPE 3
#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4
#define CERT_NAME_FRIENDLY_DISPLAY_TYPE 5
// Selects the issuer's name in place of the subject's. It belongs to CertGetNameString and isn't
// the CERT_INFO_ISSUER_FLAG of the find types, which is 4.
#define CERT_NAME_ISSUER_FLAG 0x1

#define CRYPT_STRING_BASE64HEADER 0x00000000
// Formats are numbers, not bits: 1 | 2 would be 3, the request header format. BASE64HEADER is 0,
// so a dwFlags without a format gets header lines.
#define CRYPT_STRING_BASE64 0x00000001
#define CRYPT_STRING_BINARY 0x00000002
#define CRYPT_STRING_BASE64REQUESTHEADER 0x00000003
#define CRYPT_STRING_HEX 0x00000004
#define CRYPT_STRING_HEXASCII 0x00000005
// The _ANY formats are for decoding, where several are tried in turn. They name no single output
// format for encoding.
#define CRYPT_STRING_BASE64_ANY 0x00000006
#define CRYPT_STRING_ANY 0x00000007
#define CRYPT_STRING_HEX_ANY 0x00000008
#define CRYPT_STRING_BASE64X509CRLHEADER 0x00000009
#define CRYPT_STRING_HEXADDR 0x0000000a
#define CRYPT_STRING_HEXASCIIADDR 0x0000000b
#define CRYPT_STRING_HEXRAW 0x0000000c
#define CRYPT_STRING_STRICT 0x20000000
// Modifiers occupy the top bits and are combined with a format: 0x40000001 is Base64 on a single
// line.
#define CRYPT_STRING_NOCRLF 0x40000000
#define CRYPT_STRING_NOCR 0x80000000

// ---------------------------------------------------------------------------------------------
// Functions

extern "C" {

// Certificate contexts
PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                   const BYTE* pbCertEncoded, DWORD cbCertEncoded);
// Adds a reference, and each one taken needs its own CertFreeCertificateContext.
PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
// Compares issuer and serial number only, which is how X.509 identifies a certificate. It doesn't
// show that two encodings are the same.
BOOL WINAPI CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1,
                                   PCERT_INFO pCertId2);
BOOL WINAPI CertCompareCertificateName(DWORD dwCertEncodingType, PCERT_NAME_BLOB pCertName1,
                                       PCERT_NAME_BLOB pCertName2);
// The platform's own (CertCompareCertificateName compares bytes): whether two encoded Names name
// the same entity as RFC 5280 7.1 compares them, the chain builder's comparison (string values
// whatever their string types, ASCII case and surrounding or repeated white space aside). FALSE
// with last error 0 when they differ or one does not decode.
BOOL WINAPI TrvCompareCertificateNameRfc5280(PCERT_NAME_BLOB pCertName1,
                                             PCERT_NAME_BLOB pCertName2);
BOOL WINAPI CertComparePublicKeyInfo(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey1,
                                     PCERT_PUBLIC_KEY_INFO pPublicKey2);
// The length is in bits, not bytes, and 0 means failure.
DWORD WINAPI CertGetPublicKeyLength(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey);
// Returns a pointer into rgExtensions, or null when no OID matches. The caller doesn't free it,
// and it lasts only as long as the array.
PCERT_EXTENSION WINAPI CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                         CERT_EXTENSION rgExtensions[]);
PCRYPT_ATTRIBUTE WINAPI CertFindAttribute(LPCSTR pszObjId, DWORD cAttr, CRYPT_ATTRIBUTE rgAttr[]);
// Hashes the encoded bytes whole, signature included. With a null pbComputedHash it only reports
// the size, 20 for SHA-1.
BOOL WINAPI CryptHashCertificate(HCRYPTPROV_LEGACY hCryptProv, ALG_ID Algid, DWORD dwFlags,
                                 const BYTE* pbEncoded, DWORD cbEncoded, BYTE* pbComputedHash,
                                 DWORD* pcbComputedHash);
// Takes the complete signed object but hashes just its to-be-signed part, the bytes the issuer's
// signature covers.
BOOL WINAPI CryptHashToBeSigned(HCRYPTPROV_LEGACY hCryptProv, DWORD dwCertEncodingType,
                                const BYTE* pbEncoded, DWORD cbEncoded, BYTE* pbComputedHash,
                                DWORD* pcbComputedHash);
BOOL WINAPI CryptVerifyCertificateSignature(HCRYPTPROV_LEGACY hCryptProv, DWORD dwCertEncodingType,
                                            const BYTE* pbEncoded, DWORD cbEncoded,
                                            PCERT_PUBLIC_KEY_INFO pPublicKey);
// Subject and issuer types tell the function what pvSubject and pvIssuer point to: a blob, a
// certificate context or a CRL context for the subject. The numbers overlap between the two lists,
// so swapped arguments still compile.
#define CRYPT_VERIFY_CERT_SIGN_SUBJECT_BLOB 1
#define CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT 2
#define CRYPT_VERIFY_CERT_SIGN_SUBJECT_CRL 3
#define CRYPT_VERIFY_CERT_SIGN_ISSUER_PUBKEY 1
#define CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT 2
#define CRYPT_VERIFY_CERT_SIGN_ISSUER_CHAIN 3
// For a check without an issuer key, with pvIssuer null.
#define CRYPT_VERIFY_CERT_SIGN_ISSUER_NULL 4
BOOL WINAPI CryptVerifyCertificateSignatureEx(HCRYPTPROV_LEGACY hCryptProv,
                                              DWORD dwCertEncodingType, DWORD dwSubjectType,
                                              void* pvSubject, DWORD dwIssuerType, void* pvIssuer,
                                              DWORD dwFlags, void* pvReserved);
// Clears the flags of the checks that pass: signature (with the issuer's key), time validity
// (now), revocation (by the complete CRLs of the issuer's store that the issuer signed, that are
// current and cover the subject; when the store has none such, CERT_STORE_REVOCATION_FLAG stays
// and CERT_STORE_NO_CRL_FLAG is added).
BOOL WINAPI CertVerifySubjectCertificateContext(PCCERT_CONTEXT pSubject, PCCERT_CONTEXT pIssuer,
                                                DWORD* pdwFlags);
// -1 before NotBefore, 1 after NotAfter, 0 within (pTimeToVerify null: now). A null pCertInfo
// is an error: 1 (not valid) with the last error E_INVALIDARG.
LONG WINAPI CertVerifyTimeValidity(LPFILETIME pTimeToVerify, PCERT_INFO pCertInfo);

// Properties
BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                              void* pvData, DWORD* pcbData);
// What pvData must point to depends on dwPropId: CERT_KEY_PROV_INFO_PROP_ID takes a
// CRYPT_KEY_PROV_INFO, many others a data blob. A null pvData deletes the property.
BOOL WINAPI CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                              DWORD dwFlags, const void* pvData);
// Start with 0 and pass each returned identifier back in. A return of 0 ends the loop.
DWORD WINAPI CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId);
// Opens the key container named by the certificate's CERT_KEY_PROV_INFO_PROP_ID (or by that of the
// same certificate in the CurrentUser, then LocalMachine "My" store). The caller always gets its
// own provider reference (*pfCallerFree is TRUE).
BOOL WINAPI CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags,
                                              void* pvParameters,
                                              HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* phCryptProv,
                                              DWORD* pdwKeySpec, BOOL* pfCallerFreeProv);

// Whether two integers, least significant octet first, are the same number: sign-extension
// octets (00 before a clear top bit, FF before a set one) do not count. An empty blob equals none.
BOOL WINAPI CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2);

// CRL contexts
PCCRL_CONTEXT WINAPI CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                                          DWORD cbCrlEncoded);
PCCRL_CONTEXT WINAPI CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext);
BOOL WINAPI CertFreeCRLContext(PCCRL_CONTEXT pCrlContext);
// The CRL's entry for the certificate, or a null *ppCrlEntry. An entry belongs to the issuer named
// by the last certificateIssuer extension up to it, else to the CRL issuer (RFC 5280 5.3.3).
BOOL WINAPI CertFindCertificateInCRL(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrlContext, DWORD dwFlags,
                                     void* pvReserved, PCRL_ENTRY* ppCrlEntry);
// Whether the CRL speaks for the certificate: its issuer issued the certificate, or it is indirect
// and a distribution point of the certificate names it as cRLIssuer; an issuing distribution
// point narrows the scope. FALSE with CRYPT_E_NO_MATCH otherwise.
BOOL WINAPI CertIsValidCRLForCertificate(PCCERT_CONTEXT pCert, PCCRL_CONTEXT pCrl, DWORD dwFlags,
                                         void* pvReserved);

// Stores
HCERTSTORE WINAPI CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType,
                                HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags, const void* pvPara);
HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol);
HCERTSTORE WINAPI CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
// Releases one reference to the handle, so a handle from CertDuplicateStore needs its own call.
BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
HCERTSTORE WINAPI CertDuplicateStore(HCERTSTORE hCertStore);
BOOL WINAPI CertAddStoreToCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore,
                                     DWORD dwUpdateFlags, DWORD dwPriority);
void WINAPI CertRemoveStoreFromCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore);
// The store holds its own context and the caller still has to free pCertContext. A context
// returned through ppStoreContext is a further reference to release, and null may be passed when
// it isn't wanted.
BOOL WINAPI CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                             DWORD dwAddDisposition,
                                             PCCERT_CONTEXT* ppStoreContext);
BOOL WINAPI CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                             const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                             DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
BOOL WINAPI CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext,
                                     DWORD dwAddDisposition, PCCRL_CONTEXT* ppStoreContext);
BOOL WINAPI CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                     const BYTE* pbCrlEncoded, DWORD cbCrlEncoded,
                                     DWORD dwAddDisposition, PCCRL_CONTEXT* ppCrlContext);
// Frees pPrevCertContext on each call, so a loop that runs to null has nothing to release. Leaving
// early means freeing the current context, and keeping one means duplicating it first.
PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                  PCCERT_CONTEXT pPrevCertContext);
PCCRL_CONTEXT WINAPI CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext);
// Continues after pPrevCertContext and frees it, as the enumeration does. To collect every match,
// pass the last result back with the same criteria until null comes back.
PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                 DWORD dwFindFlags, DWORD dwFindType,
                                                 const void* pvFindPara,
                                                 PCCERT_CONTEXT pPrevCertContext);
PCCRL_CONTEXT WINAPI CertFindCRLInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                        DWORD dwFindFlags, DWORD dwFindType, const void* pvFindPara,
                                        PCCRL_CONTEXT pPrevCrlContext);
// Frees pCertContext even when the call fails. To go on using it, or to delete inside an
// enumeration, duplicate it first and pass the duplicate.
BOOL WINAPI CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);
BOOL WINAPI CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext);

// OID information
PCCRYPT_OID_INFO WINAPI CryptFindOIDInfo(DWORD dwKeyType, void* pvKey, DWORD dwGroupId);
BOOL WINAPI CryptEnumOIDInfo(DWORD dwGroupId, DWORD dwFlags, void* pvArg,
                             PFN_CRYPT_ENUM_OID_INFO pfnEnumOIDInfo);
// Returns 0 for an OID without an ALG_ID, so check the result before using it as an algorithm.
DWORD WINAPI CertOIDToAlgId(LPCSTR pszObjId);
LPCSTR WINAPI CertAlgIdToOID(DWORD dwAlgId);

// Object coding
BOOL WINAPI CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                              const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded);
// With CRYPT_ENCODE_ALLOC_FLAG, pvEncoded is really a BYTE**. CryptEncodeObject has no flags
// argument, so its callers ask for the size first and bring a buffer.
BOOL WINAPI CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                const void* pvStructInfo, DWORD dwFlags,
                                PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded, DWORD* pcbEncoded);
// The size reported is usually larger than the struct, since the strings and arrays it points to
// follow in the same block. Allocate that size, not sizeof, and free the block once.
BOOL WINAPI CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                              const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                              void* pvStructInfo, DWORD* pcbStructInfo);
BOOL WINAPI CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType,
                                const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                                PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo,
                                DWORD* pcbStructInfo);

// Names and text
DWORD WINAPI CertNameToStrA(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType,
                            LPSTR psz, DWORD csz);
// The returned count includes the terminating NUL, so "CN=A" gives 5. With a null psz or a csz of
// 0 it is the size needed.
DWORD WINAPI CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType,
                            LPWSTR psz, DWORD csz);
BOOL WINAPI CertStrToNameA(DWORD dwCertEncodingType, LPCSTR pszX500, DWORD dwStrType,
                           void* pvReserved, BYTE* pbEncoded, DWORD* pcbEncoded, LPCSTR* ppszError);
// On a syntax error ppszError points into pszX500 at the offending place, so it is valid only
// while that string is.
BOOL WINAPI CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType,
                           void* pvReserved, BYTE* pbEncoded, DWORD* pcbEncoded,
                           LPCWSTR* ppszError);
// A missing name isn't reported as 0: the result is an empty string and a count of 1, for the NUL.
// Test for a count above 1.
DWORD WINAPI CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                void* pvTypePara, LPSTR pszNameString, DWORD cchNameString);
DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                void* pvTypePara, LPWSTR pszNameString, DWORD cchNameString);
// A size query counts the NUL but a successful conversion doesn't: three bytes as Base64 without
// line breaks report 5 first and 4 afterwards.
BOOL WINAPI CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags,
                                 LPSTR pszString, DWORD* pcchString);
BOOL WINAPI CryptBinaryToStringW(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags,
                                 LPWSTR pszString, DWORD* pcchString);
// A cchString of 0 means the text ends at its NUL. pdwSkip receives the number of characters
// before the header and pdwFlags the format found, which matters with the _ANY formats.
BOOL WINAPI CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary,
                                 DWORD* pcbBinary, DWORD* pdwSkip, DWORD* pdwFlags);
BOOL WINAPI CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary,
                                 DWORD* pcbBinary, DWORD* pdwSkip, DWORD* pdwFlags);

}  // extern "C"

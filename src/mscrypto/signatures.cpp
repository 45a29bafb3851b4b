// Signature transforms over CryptoAPI: RSA with MD5/SHA-1/SHA-2, DSA with SHA-1 and GOST R 34.10
// with GOST R 34.11. XML carries signature values big-endian, CryptoAPI little-endian.
#include <xmlsec/keys.h>
#include <xmlsec/transforms.h>

#include <cstdlib>
#include <cstring>

#include "mscrypto/private.h"

namespace {

// Working state kept directly behind the library's transform object. Initialize zeroes it and
// fills in digestAlgId and keyId, SetKey adds data, the first Execute creates mscHash, and Verify
// or the last signing Execute uses that hash up. Finalize releases whatever is non-zero, so a zero
// field has to keep meaning "not held".
struct xmlSecMSCryptoSignatureCtx {
    xmlSecKeyDataPtr data;  // duplicate of the key's value, owned
    // Belongs either to the provider obtained from data or to fallbackProv. CryptoAPI ties a hash
    // to the provider it was created in, so the key used with it has to come from that same
    // provider.
    HCRYPTHASH mscHash;
    ALG_ID digestAlgId;
    // Key data class a key must have for this algorithm. SetKeyReq asks for it and SetKey checks
    // it.
    xmlSecKeyDataId keyId;
    // Set only when the key's provider cannot hash the algorithm: the container reopened in a
    // provider that can, and the public key imported there, so that hashing, signing and
    // verifying stay in one provider.
    HCRYPTPROV fallbackProv;
    // Public key imported from the certificate into fallbackProv. When it is non-zero, Verify uses
    // it instead of the key held by data.
    HCRYPTKEY fallbackKey;
};

// Object size given to the library in each klass below. It covers the library's own part plus the
// context, which is what makes the pointer arithmetic in signatureCtx valid.
const xmlSecSize xmlSecMSCryptoSignatureSize =
    sizeof(xmlSecTransform) + sizeof(xmlSecMSCryptoSignatureCtx);

// Steps over the library's part of the object to the context behind it. The result may be used
// only for an object allocated with xmlSecMSCryptoSignatureSize bytes, which is why the callbacks
// check the id and the size before they use it.
xmlSecMSCryptoSignatureCtx* signatureCtx(xmlSecTransformPtr transform) {
    return reinterpret_cast<xmlSecMSCryptoSignatureCtx*>(reinterpret_cast<xmlSecByte*>(transform) +
                                                         sizeof(xmlSecTransform));
}

// Declared ahead because of a circle: the klasses need the callbacks' addresses, while the
// callbacks look themselves up in kSignatureClasses, which needs the klasses' addresses.
int xmlSecMSCryptoSignatureInitialize(xmlSecTransformPtr transform);
void xmlSecMSCryptoSignatureFinalize(xmlSecTransformPtr transform);
int xmlSecMSCryptoSignatureSetKeyReq(xmlSecTransformPtr transform, xmlSecKeyReqPtr keyReq);
int xmlSecMSCryptoSignatureSetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key);
int xmlSecMSCryptoSignatureVerify(xmlSecTransformPtr transform, const xmlSecByte* data,
                                  xmlSecSize dataSize, xmlSecTransformCtxPtr transformCtx);
int xmlSecMSCryptoSignatureExecute(xmlSecTransformPtr transform, int last,
                                   xmlSecTransformCtxPtr transformCtx);

// The initializers are positional, so their order must follow the library's struct. The address of
// a klass is the transform's id, and all the signature klasses share the same callbacks; what
// differs in behaviour comes from the matching row in kSignatureClasses. The pushXml and popXml
// slots are NULL because the transform takes bytes, not nodes.
const xmlSecTransformKlass xmlSecMSCryptoRsaMd5Klass = {
    sizeof(xmlSecTransformKlass),         // klassSize
    xmlSecMSCryptoSignatureSize,          // objSize
    xmlSecNameRsaMd5,                     // name
    xmlSecHrefRsaMd5,                     // href
    xmlSecTransformUsageSignatureMethod,  // usage
    xmlSecMSCryptoSignatureInitialize,    // initialize
    xmlSecMSCryptoSignatureFinalize,      // finalize
    NULL,                                 // readNode
    NULL,                                 // writeNode
    xmlSecMSCryptoSignatureSetKeyReq,     // setKeyReq
    xmlSecMSCryptoSignatureSetKey,        // setKey
    xmlSecMSCryptoSignatureVerify,        // verify
    xmlSecTransformDefaultGetDataType,    // getDataType
    xmlSecTransformDefaultPushBin,        // pushBin
    xmlSecTransformDefaultPopBin,         // popBin
    NULL,                                 // pushXml
    NULL,                                 // popXml
    xmlSecMSCryptoSignatureExecute,       // execute
    NULL,                                 // reserved0
    NULL,                                 // reserved1
};

const xmlSecTransformKlass xmlSecMSCryptoRsaSha1Klass = {
    sizeof(xmlSecTransformKlass),         // klassSize
    xmlSecMSCryptoSignatureSize,          // objSize
    xmlSecNameRsaSha1,                    // name
    xmlSecHrefRsaSha1,                    // href
    xmlSecTransformUsageSignatureMethod,  // usage
    xmlSecMSCryptoSignatureInitialize,    // initialize
    xmlSecMSCryptoSignatureFinalize,      // finalize
    NULL,                                 // readNode
    NULL,                                 // writeNode
    xmlSecMSCryptoSignatureSetKeyReq,     // setKeyReq
    xmlSecMSCryptoSignatureSetKey,        // setKey
    xmlSecMSCryptoSignatureVerify,        // verify
    xmlSecTransformDefaultGetDataType,    // getDataType
    xmlSecTransformDefaultPushBin,        // pushBin
    xmlSecTransformDefaultPopBin,         // popBin
    NULL,                                 // pushXml
    NULL,                                 // popXml
    xmlSecMSCryptoSignatureExecute,       // execute
    NULL,                                 // reserved0
    NULL,                                 // reserved1
};

// Nothing here selects SHA-256: the name and href merely identify the algorithm in XML, and the
// digest is taken from the row in kSignatureClasses. A klass copied for a new algorithm therefore
// does nothing useful until it has its own row there.
const xmlSecTransformKlass xmlSecMSCryptoRsaSha256Klass = {
    sizeof(xmlSecTransformKlass),         // klassSize
    xmlSecMSCryptoSignatureSize,          // objSize
    xmlSecNameRsaSha256,                  // name
    xmlSecHrefRsaSha256,                  // href
    xmlSecTransformUsageSignatureMethod,  // usage
    xmlSecMSCryptoSignatureInitialize,    // initialize
    xmlSecMSCryptoSignatureFinalize,      // finalize
    NULL,                                 // readNode
    NULL,                                 // writeNode
    xmlSecMSCryptoSignatureSetKeyReq,     // setKeyReq
    xmlSecMSCryptoSignatureSetKey,        // setKey
    xmlSecMSCryptoSignatureVerify,        // verify
    xmlSecTransformDefaultGetDataType,    // getDataType
    xmlSecTransformDefaultPushBin,        // pushBin
    xmlSecTransformDefaultPopBin,         // popBin
    NULL,                                 // pushXml
    NULL,                                 // popXml
    xmlSecMSCryptoSignatureExecute,       // execute
    NULL,                                 // reserved0
    NULL,                                 // reserved1
};

const xmlSecTransformKlass xmlSecMSCryptoRsaSha384Klass = {
    sizeof(xmlSecTransformKlass),         // klassSize
    xmlSecMSCryptoSignatureSize,          // objSize
    xmlSecNameRsaSha384,                  // name
    xmlSecHrefRsaSha384,                  // href
    xmlSecTransformUsageSignatureMethod,  // usage
    xmlSecMSCryptoSignatureInitialize,    // initialize
    xmlSecMSCryptoSignatureFinalize,      // finalize
    NULL,                                 // readNode
    NULL,                                 // writeNode
    xmlSecMSCryptoSignatureSetKeyReq,     // setKeyReq
    xmlSecMSCryptoSignatureSetKey,        // setKey
    xmlSecMSCryptoSignatureVerify,        // verify
    xmlSecTransformDefaultGetDataType,    // getDataType
    xmlSecTransformDefaultPushBin,        // pushBin
    xmlSecTransformDefaultPopBin,         // popBin
    NULL,                                 // pushXml
    NULL,                                 // popXml
    xmlSecMSCryptoSignatureExecute,       // execute
    NULL,                                 // reserved0
    NULL,                                 // reserved1
};

const xmlSecTransformKlass xmlSecMSCryptoRsaSha512Klass = {
    sizeof(xmlSecTransformKlass),         // klassSize
    xmlSecMSCryptoSignatureSize,          // objSize
    xmlSecNameRsaSha512,                  // name
    xmlSecHrefRsaSha512,                  // href
    xmlSecTransformUsageSignatureMethod,  // usage
    xmlSecMSCryptoSignatureInitialize,    // initialize
    xmlSecMSCryptoSignatureFinalize,      // finalize
    NULL,                                 // readNode
    NULL,                                 // writeNode
    xmlSecMSCryptoSignatureSetKeyReq,     // setKeyReq
    xmlSecMSCryptoSignatureSetKey,        // setKey
    xmlSecMSCryptoSignatureVerify,        // verify
    xmlSecTransformDefaultGetDataType,    // getDataType
    xmlSecTransformDefaultPushBin,        // pushBin
    xmlSecTransformDefaultPopBin,         // popBin
    NULL,                                 // pushXml
    NULL,                                 // popXml
    xmlSecMSCryptoSignatureExecute,       // execute
    NULL,                                 // reserved0
    NULL,                                 // reserved1
};

// Uses the same callbacks as RSA. The different layout of a DSA value is handled by
// Order::DsaHalves in the class table, not by separate functions.
const xmlSecTransformKlass xmlSecMSCryptoDsaSha1Klass = {
    sizeof(xmlSecTransformKlass),         // klassSize
    xmlSecMSCryptoSignatureSize,          // objSize
    xmlSecNameDsaSha1,                    // name
    xmlSecHrefDsaSha1,                    // href
    xmlSecTransformUsageSignatureMethod,  // usage
    xmlSecMSCryptoSignatureInitialize,    // initialize
    xmlSecMSCryptoSignatureFinalize,      // finalize
    NULL,                                 // readNode
    NULL,                                 // writeNode
    xmlSecMSCryptoSignatureSetKeyReq,     // setKeyReq
    xmlSecMSCryptoSignatureSetKey,        // setKey
    xmlSecMSCryptoSignatureVerify,        // verify
    xmlSecTransformDefaultGetDataType,    // getDataType
    xmlSecTransformDefaultPushBin,        // pushBin
    xmlSecTransformDefaultPopBin,         // popBin
    NULL,                                 // pushXml
    NULL,                                 // popXml
    xmlSecMSCryptoSignatureExecute,       // execute
    NULL,                                 // reserved0
    NULL,                                 // reserved1
};

// Shares digest and key class with the klass that follows. The two differ in name and href, so one
// algorithm can be found under either identifier.
const xmlSecTransformKlass xmlSecMSCryptoGost2001GostR3411_94Klass = {
    sizeof(xmlSecTransformKlass),         // klassSize
    xmlSecMSCryptoSignatureSize,          // objSize
    xmlSecNameGost2001GostR3411_94,       // name
    xmlSecHrefGost2001GostR3411_94,       // href
    xmlSecTransformUsageSignatureMethod,  // usage
    xmlSecMSCryptoSignatureInitialize,    // initialize
    xmlSecMSCryptoSignatureFinalize,      // finalize
    NULL,                                 // readNode
    NULL,                                 // writeNode
    xmlSecMSCryptoSignatureSetKeyReq,     // setKeyReq
    xmlSecMSCryptoSignatureSetKey,        // setKey
    xmlSecMSCryptoSignatureVerify,        // verify
    xmlSecTransformDefaultGetDataType,    // getDataType
    xmlSecTransformDefaultPushBin,        // pushBin
    xmlSecTransformDefaultPopBin,         // popBin
    NULL,                                 // pushXml
    NULL,                                 // popXml
    xmlSecMSCryptoSignatureExecute,       // execute
    NULL,                                 // reserved0
    NULL,                                 // reserved1
};

const xmlSecTransformKlass xmlSecMSCryptoGost2001GostR3411_94TRVXMLSecKlass = {
    sizeof(xmlSecTransformKlass),             // klassSize
    xmlSecMSCryptoSignatureSize,              // objSize
    xmlSecNameGost2001GostR3411_94TRVXMLSec,  // name
    xmlSecHrefGost2001GostR3411_94TRVXMLSec,  // href
    xmlSecTransformUsageSignatureMethod,      // usage
    xmlSecMSCryptoSignatureInitialize,        // initialize
    xmlSecMSCryptoSignatureFinalize,          // finalize
    NULL,                                     // readNode
    NULL,                                     // writeNode
    xmlSecMSCryptoSignatureSetKeyReq,         // setKeyReq
    xmlSecMSCryptoSignatureSetKey,            // setKey
    xmlSecMSCryptoSignatureVerify,            // verify
    xmlSecTransformDefaultGetDataType,        // getDataType
    xmlSecTransformDefaultPushBin,            // pushBin
    xmlSecTransformDefaultPopBin,             // popBin
    NULL,                                     // pushXml
    NULL,                                     // popXml
    xmlSecMSCryptoSignatureExecute,           // execute
    NULL,                                     // reserved0
    NULL,                                     // reserved1
};

// The GOST 2012 klasses, here and below, are paired in the class table with the GOST 2001 key data
// class, so the digest is what separates them from the 2001 ones.
const xmlSecTransformKlass xmlSecMSCryptoGost2012GostR3411_256TRVXMLSecKlass = {
    sizeof(xmlSecTransformKlass),              // klassSize
    xmlSecMSCryptoSignatureSize,               // objSize
    xmlSecNameGost2012GostR3411_256TRVXMLSec,  // name
    xmlSecHrefGost2012GostR3411_256TRVXMLSec,  // href
    xmlSecTransformUsageSignatureMethod,       // usage
    xmlSecMSCryptoSignatureInitialize,         // initialize
    xmlSecMSCryptoSignatureFinalize,           // finalize
    NULL,                                      // readNode
    NULL,                                      // writeNode
    xmlSecMSCryptoSignatureSetKeyReq,          // setKeyReq
    xmlSecMSCryptoSignatureSetKey,             // setKey
    xmlSecMSCryptoSignatureVerify,             // verify
    xmlSecTransformDefaultGetDataType,         // getDataType
    xmlSecTransformDefaultPushBin,             // pushBin
    xmlSecTransformDefaultPopBin,              // popBin
    NULL,                                      // pushXml
    NULL,                                      // popXml
    xmlSecMSCryptoSignatureExecute,            // execute
    NULL,                                      // reserved0
    NULL,                                      // reserved1
};

const xmlSecTransformKlass xmlSecMSCryptoGost2012GostR3411_512TRVXMLSecKlass = {
    sizeof(xmlSecTransformKlass),              // klassSize
    xmlSecMSCryptoSignatureSize,               // objSize
    xmlSecNameGost2012GostR3411_512TRVXMLSec,  // name
    xmlSecHrefGost2012GostR3411_512TRVXMLSec,  // href
    xmlSecTransformUsageSignatureMethod,       // usage
    xmlSecMSCryptoSignatureInitialize,         // initialize
    xmlSecMSCryptoSignatureFinalize,           // finalize
    NULL,                                      // readNode
    NULL,                                      // writeNode
    xmlSecMSCryptoSignatureSetKeyReq,          // setKeyReq
    xmlSecMSCryptoSignatureSetKey,             // setKey
    xmlSecMSCryptoSignatureVerify,             // verify
    xmlSecTransformDefaultGetDataType,         // getDataType
    xmlSecTransformDefaultPushBin,             // pushBin
    xmlSecTransformDefaultPopBin,              // popBin
    NULL,                                      // pushXml
    NULL,                                      // popXml
    xmlSecMSCryptoSignatureExecute,            // execute
    NULL,                                      // reserved0
    NULL,                                      // reserved1
};

// How a signature value is turned between the two byte orders. Reversed mirrors the whole value;
// DsaHalves mirrors the two halves separately and leaves each in its place.
enum class Order { Reversed, DsaHalves };

// One row per algorithm, holding what the shared callbacks cannot tell from the klass. keyId is
// the getter's address rather than its result, so the table needs no calls while it is being
// initialized; Initialize makes the call.
struct SignatureClass {
    xmlSecTransformId id;
    ALG_ID digest;
    xmlSecKeyDataId (*keyId)(void);
    Order order;
};

// A klass without a row here fails the id check in every callback, starting with Initialize. For
// RSA-SHA256 the row gives CALG_SHA_256, the RSA key class and full reversal.
const SignatureClass kSignatureClasses[] = {
    {&xmlSecMSCryptoRsaMd5Klass, CALG_MD5, xmlSecMSCryptoKeyDataRsaGetKlass, Order::Reversed},
    {&xmlSecMSCryptoRsaSha1Klass, CALG_SHA1, xmlSecMSCryptoKeyDataRsaGetKlass, Order::Reversed},
    {&xmlSecMSCryptoRsaSha256Klass, CALG_SHA_256, xmlSecMSCryptoKeyDataRsaGetKlass,
     Order::Reversed},
    {&xmlSecMSCryptoRsaSha384Klass, CALG_SHA_384, xmlSecMSCryptoKeyDataRsaGetKlass,
     Order::Reversed},
    {&xmlSecMSCryptoRsaSha512Klass, CALG_SHA_512, xmlSecMSCryptoKeyDataRsaGetKlass,
     Order::Reversed},
    {&xmlSecMSCryptoDsaSha1Klass, CALG_SHA1, xmlSecMSCryptoKeyDataDsaGetKlass, Order::DsaHalves},
    {&xmlSecMSCryptoGost2001GostR3411_94Klass, CALG_GR3411, xmlSecMSCryptoKeyDataGost2001GetKlass,
     Order::Reversed},
    {&xmlSecMSCryptoGost2001GostR3411_94TRVXMLSecKlass, CALG_GR3411,
     xmlSecMSCryptoKeyDataGost2001GetKlass, Order::Reversed},
    {&xmlSecMSCryptoGost2012GostR3411_256TRVXMLSecKlass, CALG_GR3411_2012_256,
     xmlSecMSCryptoKeyDataGost2001GetKlass, Order::Reversed},
    {&xmlSecMSCryptoGost2012GostR3411_512TRVXMLSecKlass, CALG_GR3411_2012_512,
     xmlSecMSCryptoKeyDataGost2001GetKlass, Order::Reversed},
};

// Finds the row by comparing the transform's id with the klass addresses. The null result for an
// invalid or foreign transform is what the id check below relies on; code after that check may
// dereference the result directly.
const SignatureClass* signatureClass(xmlSecTransformPtr transform) {
    if (!xmlSecTransformIsValid(transform)) {
        return nullptr;
    }
    for (const SignatureClass& c : kSignatureClasses) {
        if (xmlSecTransformCheckId(transform, c.id)) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

// Stands in for the library's usual one-id check, since these callbacks serve several ids. It is
// used inside xmlSecAssert2, which reports and returns instead of aborting.
#define xmlSecMSCryptoSignatureCheckId(transform) (signatureClass(transform) != nullptr)

namespace {

// Two 20-byte integers, r and s, as DSA with SHA-1 produces them.
const xmlSecSize kDsaSignatureSize = 40;

// Brings a value between XML order and CryptoAPI order (the mapping is its own inverse).
int convertOrder(Order order, const xmlSecByte* src, xmlSecByte* dst, xmlSecSize size) {
    // The whole value is mirrored, so in a value made of two halves the halves change places as
    // well: of 64 bytes, byte 0 goes to position 63.
    if (order == Order::Reversed) {
        return ConvertEndian(src, dst, size);
    }
    // Both directions pass through here, so a DSA value of another length taken from a document is
    // refused before the fixed 20-byte steps below could run past its end.
    if (size != kDsaSignatureSize) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_INVALID_TYPE, "%s",
                    "Invalid signature algorithm");
        return -1;
    }
    // With 40 bytes, half is 20: byte 0 goes to position 19 and byte 20 to position 39. Mirroring
    // all 40 at once would put s where r is expected.
    const xmlSecSize half = kDsaSignatureSize / 2;
    if (ConvertEndian(src, dst, half) < 0 || ConvertEndian(src + half, dst + half, half) < 0) {
        return -1;
    }
    return 0;
}

int xmlSecMSCryptoSignatureInitialize(xmlSecTransformPtr transform) {
    xmlSecAssert2(xmlSecMSCryptoSignatureCheckId(transform), -1);
    xmlSecAssert2(xmlSecTransformCheckSize(transform, xmlSecMSCryptoSignatureSize), -1);
    xmlSecMSCryptoSignatureCtx* ctx = signatureCtx(transform);
    // The zeroes let Finalize run at any later point, for instance when no key was ever set or no
    // hash was created, and skip what is not held.
    memset(ctx, 0, sizeof(*ctx));
    const SignatureClass* c = signatureClass(transform);
    ctx->digestAlgId = c->digest;
    // Resolved once here; SetKeyReq and SetKey refuse to go on while it is NULL.
    ctx->keyId = c->keyId();
    return 0;
}

void xmlSecMSCryptoSignatureFinalize(xmlSecTransformPtr transform) {
    xmlSecAssert(xmlSecMSCryptoSignatureCheckId(transform));
    xmlSecAssert(xmlSecTransformCheckSize(transform, xmlSecMSCryptoSignatureSize));
    xmlSecMSCryptoSignatureCtx* ctx = signatureCtx(transform);
    // The order matters: the hash and the imported key live inside a provider, so they are
    // destroyed before fallbackProv is released and before the key data, through which the other
    // provider was obtained.
    if (ctx->mscHash != 0) {
        CryptDestroyHash(ctx->mscHash);
    }
    if (ctx->fallbackKey != 0) {
        CryptDestroyKey(ctx->fallbackKey);
    }
    if (ctx->fallbackProv != 0) {
        CryptReleaseContext(ctx->fallbackProv, 0);
    }
    if (ctx->data != NULL) {
        xmlSecKeyDataDestroy(ctx->data);
    }
    // Leaves no stale handle behind in the object.
    memset(ctx, 0, sizeof(*ctx));
}

// Tells the library which key to look for before SetKey is called. The operation must already be
// set, because it decides between the two kinds of key.
int xmlSecMSCryptoSignatureSetKeyReq(xmlSecTransformPtr transform, xmlSecKeyReqPtr keyReq) {
    xmlSecAssert2(xmlSecMSCryptoSignatureCheckId(transform), -1);
    xmlSecAssert2((transform->operation == xmlSecTransformOperationSign) ||
                      (transform->operation == xmlSecTransformOperationVerify),
                  -1);
    xmlSecAssert2(xmlSecTransformCheckSize(transform, xmlSecMSCryptoSignatureSize), -1);
    xmlSecAssert2(keyReq != NULL, -1);
    xmlSecMSCryptoSignatureCtx* ctx = signatureCtx(transform);
    xmlSecAssert2(ctx->keyId != NULL, -1);
    keyReq->keyId = ctx->keyId;
    // CryptSignHash needs the private key, while verifying needs just the public part, so a key
    // read from a certificate in the document can serve there.
    if (transform->operation == xmlSecTransformOperationSign) {
        keyReq->keyType = xmlSecKeyDataTypePrivate;
        keyReq->keyUsage = xmlSecKeyUsageSign;
    } else {
        keyReq->keyType = xmlSecKeyDataTypePublic;
        keyReq->keyUsage = xmlSecKeyUsageVerify;
    }
    return 0;
}

int xmlSecMSCryptoSignatureSetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key) {
    xmlSecAssert2(xmlSecMSCryptoSignatureCheckId(transform), -1);
    xmlSecAssert2((transform->operation == xmlSecTransformOperationSign) ||
                      (transform->operation == xmlSecTransformOperationVerify),
                  -1);
    xmlSecAssert2(xmlSecTransformCheckSize(transform, xmlSecMSCryptoSignatureSize), -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecMSCryptoSignatureCtx* ctx = signatureCtx(transform);
    xmlSecAssert2(ctx->digestAlgId != 0, -1);
    xmlSecAssert2(ctx->keyId != NULL, -1);
    // Stops, for example, a DSA key from being set on an RSA transform; later calls take the key's
    // class for granted.
    xmlSecAssert2(xmlSecKeyCheckId(key, ctx->keyId), -1);
    xmlSecKeyDataPtr value = xmlSecKeyGetValue(key);
    xmlSecAssert2(value != NULL, -1);
    // The transform holds its own duplicate, so the caller's key may be destroyed before hashing
    // ends. Finalize destroys the duplicate.
    ctx->data = xmlSecKeyDataDuplicate(value);
    if (ctx->data == NULL) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecTransformGetName(transform)), "xmlSecKeyDataDuplicate");
        return -1;
    }
    return 0;
}

// The key's provider cannot hash the algorithm: reopen the certificate's container in the
// provider named by its key link, else in the default provider of type 24, and hash there.
int createFallbackHash(xmlSecTransformPtr transform, xmlSecMSCryptoSignatureCtx* ctx) {
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));
    // The certificate is needed twice: its key link names the container to reopen, and its public
    // key is imported at the end. A bare key value without a certificate therefore has no
    // fallback.
    if (xmlSecMSCryptoKeyDataGetCert(ctx->data) == NULL) {
        MSC_CALL_ERROR(name, "xmlSecMSCryptoKeyDataGetMSCryptoProviderInfo");
        return -1;
    }
    // Allocated for this call and owned here. The returns above come before it exists; from here
    // on the paths run down to the free at the end.
    PCRYPT_KEY_PROV_INFO info = xmlSecMSCryptoKeyDataGetMSCryptoProviderInfo(ctx->data);
    if (info == NULL) {
        MSC_CALL_ERROR(name, "xmlSecMSCryptoKeyDataGetMSCryptoProviderInfo");
        return -1;
    }
    int res = -1;
    HCRYPTPROV prov = 0;
    // First attempt: the container in the provider that the key link names. No verify-only flag is
    // passed, because signing needs the container's private key.
    if (!CryptAcquireContextW(&prov, info->pwszContainerName, info->pwszProvName, info->dwProvType,
                              0)) {
        MSC_PLATFORM_ERROR(name, "CryptAcquireContext");
        prov = 0;
    } else if (!CryptCreateHash(prov, ctx->digestAlgId, 0, 0, &ctx->mscHash)) {
        // No report here, since failing to create the hash just leads to the second attempt. The
        // provider is released first, and prov set to 0 is the signal for that attempt.
        CryptReleaseContext(prov, 0);
        prov = 0;
    }
    if (prov == 0) {
        // Second attempt: the same container, but a NULL provider name selects the default
        // provider of type PROV_RSA_AES. For example, an RSA key linked to an older provider
        // without SHA-256 fails above with CALG_SHA_256 and can get its hash here.
        if (!CryptAcquireContextW(&prov, info->pwszContainerName, NULL, PROV_RSA_AES, 0)) {
            MSC_PLATFORM_ERROR(name, "CryptAcquireContext");
            prov = 0;
        } else if (!CryptCreateHash(prov, ctx->digestAlgId, 0, 0, &ctx->mscHash)) {
            MSC_PLATFORM_ERROR(name, "CryptCreateHash");
            CryptReleaseContext(prov, 0);
            prov = 0;
        }
    }
    if (prov != 0) {
        // Stored before the import, so that if the import fails, Finalize still finds and releases
        // the provider along with the hash already placed in ctx.
        ctx->fallbackProv = prov;
        PCCERT_CONTEXT cert = xmlSecMSCryptoKeyDataGetCert(ctx->data);
        // Verification needs a key handle from the provider that holds the hash, and the handle
        // kept by the key data belongs to another one. The import is done for signing too, so its
        // failure stops either operation.
        if (!CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                      &cert->pCertInfo->SubjectPublicKeyInfo, &ctx->fallbackKey)) {
            MSC_PLATFORM_ERROR(name, "CryptImportPublicKeyInfo");
        } else {
            res = 0;
        }
    }
    free(info);
    return res;
}

// Runs from None through Working to Finished, and one call may pass through several of the blocks.
// Given 10 bytes with last 0 and then 5 bytes with last 1, the first call creates the hash and
// feeds 10 bytes; the second feeds 5 and signs the digest of all 15. When verifying, the last call
// just closes the input, and the comparison is left to Verify.
int xmlSecMSCryptoSignatureExecute(xmlSecTransformPtr transform, int last,
                                   xmlSecTransformCtxPtr transformCtx) {
    xmlSecAssert2(xmlSecMSCryptoSignatureCheckId(transform), -1);
    xmlSecAssert2((transform->operation == xmlSecTransformOperationSign) ||
                      (transform->operation == xmlSecTransformOperationVerify),
                  -1);
    xmlSecAssert2(xmlSecTransformCheckSize(transform, xmlSecMSCryptoSignatureSize), -1);
    xmlSecAssert2(transformCtx != NULL, -1);
    xmlSecMSCryptoSignatureCtx* ctx = signatureCtx(transform);
    xmlSecAssert2(ctx->digestAlgId != 0, -1);
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));
    xmlSecBufferPtr in = &(transform->inBuf);
    xmlSecBufferPtr out = &(transform->outBuf);
    xmlSecSize inSize = xmlSecBufferGetSize(in);
    xmlSecSize outSize = xmlSecBufferGetSize(out);

    // First call: the hash is created here rather than in SetKey. The status moves on only once a
    // hash exists, so the blocks below can use mscHash without checking it.
    if (transform->status == xmlSecTransformStatusNone) {
        xmlSecAssert2(outSize == 0, -1);
        xmlSecAssert2(ctx->data != NULL, -1);
        HCRYPTPROV prov = xmlSecMSCryptoKeyDataGetMSCryptoProvider(ctx->data);
        if (prov == 0) {
            MSC_PLATFORM_ERROR(name, "xmlSecMSCryptoKeyDataGetMSCryptoProvider");
            return -1;
        }
        if (!CryptCreateHash(prov, ctx->digestAlgId, 0, 0, &ctx->mscHash)) {
            // Cleared so that a failed creation leaves nothing for Finalize to destroy; the
            // fallback then fills in the same field.
            ctx->mscHash = 0;
            if (createFallbackHash(transform, ctx) < 0) {
                return -1;
            }
        }
        transform->status = xmlSecTransformStatusWorking;
    }

    // Empty input skips this block, so an empty message with last set still goes on to be signed,
    // as the digest of no bytes.
    if (transform->status == xmlSecTransformStatusWorking && inSize > 0) {
        xmlSecAssert2(outSize == 0, -1);
        if (!CryptHashData(ctx->mscHash, xmlSecBufferGetData(in), (DWORD)inSize, 0)) {
            MSC_PLATFORM_ERROR(name, "CryptHashData");
            return -1;
        }
        // The bytes are dropped once hashed. Left in place, they would be hashed again by the next
        // call.
        if (xmlSecBufferRemoveHead(in, inSize) < 0) {
            MSC_CALL_ERROR(name, "xmlSecBufferRemoveHead");
            return -1;
        }
    }

    if (transform->status == xmlSecTransformStatusWorking && last) {
        xmlSecAssert2(outSize == 0, -1);
        if (transform->operation == xmlSecTransformOperationSign) {
            // Tells CryptSignHash which of the container's key pairs to use, the exchange or the
            // signature one. The container itself is not passed: it is the one opened by the
            // provider that owns the hash.
            DWORD keySpec = xmlSecMSCryptoKeyDataGetMSCryptoKeySpec(ctx->data);
            DWORD length = 0;
            // With no buffer the call just gives the length needed, for example 256 bytes for a
            // 2048-bit RSA key.
            if (!CryptSignHash(ctx->mscHash, keySpec, NULL, 0, NULL, &length)) {
                MSC_PLATFORM_ERROR(name, "CryptSignHash");
                return -1;
            }
            // CryptoAPI's little-endian value goes here first, because the conversion writes its
            // result from one buffer into another.
            xmlSecBuffer tmp;
            if (xmlSecBufferInitialize(&tmp, length) < 0) {
                xmlSecError(XMLSEC_ERRORS_HERE, name, "xmlSecBufferInitialize",
                            XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%d", (int)length);
                return -1;
            }
            xmlSecByte* tmpBuf = xmlSecBufferGetData(&tmp);
            int res = -1;
            // The second call updates length to the size really written, and that value, not the
            // first one, sizes the output and the conversion.
            if (!CryptSignHash(ctx->mscHash, keySpec, NULL, 0, tmpBuf, &length)) {
                MSC_PLATFORM_ERROR(name, "CryptSignHash");
            } else if (xmlSecBufferSetSize(out, length) < 0) {
                xmlSecError(XMLSEC_ERRORS_HERE, name, "xmlSecBufferSetSize",
                            XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%d", (int)length);
            } else if (convertOrder(signatureClass(transform)->order, tmpBuf,
                                    xmlSecBufferGetData(out), length) == 0) {
                res = 0;
            }
            // Reached by failures too, so the temporary buffer is freed before the result is
            // looked at.
            xmlSecBufferFinalize(&tmp);
            if (res < 0) {
                return -1;
            }
        }
        // When verifying, out stays empty and the hash stays open: Verify requires this status and
        // finishes the hash itself.
        transform->status = xmlSecTransformStatusFinished;
    } else if (transform->status == xmlSecTransformStatusWorking ||
               transform->status == xmlSecTransformStatusFinished) {
        // The size is read anew, because inSize still holds the count from before the bytes were
        // removed. While Working, the block above has emptied the buffer; once Finished, new input
        // is an error, since the digest can take no more.
        xmlSecAssert2(xmlSecBufferGetSize(&(transform->inBuf)) == 0, -1);
    } else {
        // Reached, for instance, when Execute is called after Verify has already set Ok or Fail.
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_STATUS,
                    "transformStatus=%d", (int)transform->status);
        return -1;
    }
    return 0;
}

// The return value and the status answer different questions. 0 means the check was carried out,
// and the status then says Ok or Fail; -1 means it could not be carried out. A caller that looks
// at the return value alone would take a wrong signature for a good one.
int xmlSecMSCryptoSignatureVerify(xmlSecTransformPtr transform, const xmlSecByte* data,
                                  xmlSecSize dataSize, xmlSecTransformCtxPtr transformCtx) {
    xmlSecAssert2(xmlSecMSCryptoSignatureCheckId(transform), -1);
    xmlSecAssert2(transform->operation == xmlSecTransformOperationVerify, -1);
    xmlSecAssert2(xmlSecTransformCheckSize(transform, xmlSecMSCryptoSignatureSize), -1);
    // The last Execute must have run, otherwise the hash would not yet cover the whole input.
    xmlSecAssert2(transform->status == xmlSecTransformStatusFinished, -1);
    xmlSecAssert2(data != NULL, -1);
    xmlSecAssert2(dataSize > 0, -1);
    xmlSecAssert2(transformCtx != NULL, -1);
    xmlSecMSCryptoSignatureCtx* ctx = signatureCtx(transform);
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));

    xmlSecBuffer tmp;
    // data is const and in XML order, so the CryptoAPI order is built in a buffer of the same
    // size.
    if (xmlSecBufferInitialize(&tmp, dataSize) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, "xmlSecBufferInitialize",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "dataSize=%d", (int)dataSize);
        return -1;
    }
    int res = -1;
    xmlSecByte* tmpBuf = xmlSecBufferGetData(&tmp);
    // Follows the hash: if it was created in the fallback provider, the key imported there has to
    // be used, as CryptoAPI does not accept a key handle from another provider.
    HCRYPTKEY key =
        ctx->fallbackKey != 0 ? ctx->fallbackKey : xmlSecMSCryptoKeyDataGetKey(ctx->data);
    // A DSA value of the wrong length ends here with -1 and the status unchanged, so it counts as
    // an error and not as a signature that does not match.
    if (convertOrder(signatureClass(transform)->order, data, tmpBuf, dataSize) < 0) {
        res = -1;
    } else if (key == 0) {
        MSC_CALL_ERROR(name, "xmlSecMSCryptoKeyDataGetKey");
    } else if (CryptVerifySignature(ctx->mscHash, tmpBuf, (DWORD)dataSize, key, NULL, 0)) {
        transform->status = xmlSecTransformStatusOk;
        // The one failure that is an answer about the signature. It is read right after the call,
        // before another call could replace the thread's last error; the cast is needed because
        // the constant is a signed HRESULT.
        res = 0;
    } else if (CSP_GetLastError() == (DWORD)NTE_BAD_SIGNATURE) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, "CryptVerifySignature",
                    XMLSEC_ERRORS_R_DATA_NOT_MATCH, "details=%s",
                    "CryptVerifySignature: signature does not verify");
        transform->status = xmlSecTransformStatusFail;
        // Deliberately 0: a mismatch is a completed check, and its outcome is in the status.
        res = 0;
    } else {
        // Other failures, such as an unusable key or hash handle, say nothing about the signature,
        // so the status stays Finished and -1 is returned.
        MSC_PLATFORM_ERROR(name, "CryptVerifySignature");
    }
    xmlSecBufferFinalize(&tmp);
    return res;
}

}  // namespace

extern "C" {

// Returns the address of a static klass, which needs no release. That address is also what
// signatureClass compares with, so a copy of the klass would not be recognized by the callbacks.
xmlSecTransformId xmlSecMSCryptoTransformRsaMd5GetKlass(void) {
    return &xmlSecMSCryptoRsaMd5Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformRsaSha1GetKlass(void) {
    return &xmlSecMSCryptoRsaSha1Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformRsaSha256GetKlass(void) {
    return &xmlSecMSCryptoRsaSha256Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformRsaSha384GetKlass(void) {
    return &xmlSecMSCryptoRsaSha384Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformRsaSha512GetKlass(void) {
    return &xmlSecMSCryptoRsaSha512Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformDsaSha1GetKlass(void) {
    return &xmlSecMSCryptoDsaSha1Klass;
}
// Gives the klass with the plain GOST 2001 name and href; the next getter gives its twin under the
// other identifier, with the same digest and key class.
xmlSecTransformId xmlSecMSCryptoTransformGost2001GostR3411_94GetKlass(void) {
    return &xmlSecMSCryptoGost2001GostR3411_94Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformGost2001GostR3411_94TRVXMLSecGetKlass(void) {
    return &xmlSecMSCryptoGost2001GostR3411_94TRVXMLSecKlass;
}
xmlSecTransformId xmlSecMSCryptoTransformGost2012GostR3411_256TRVXMLSecGetKlass(void) {
    return &xmlSecMSCryptoGost2012GostR3411_256TRVXMLSecKlass;
}
// The CALG_GR3411_2012_512 variant; its row in kSignatureClasses asks for the same GOST key class
// as the 256 one above.
xmlSecTransformId xmlSecMSCryptoTransformGost2012GostR3411_512TRVXMLSecGetKlass(void) {
    return &xmlSecMSCryptoGost2012GostR3411_512TRVXMLSecKlass;
}

}  // extern "C"

// HMAC signature methods (MD5, SHA-1, SHA-256, SHA-384, SHA-512) on CryptoAPI's HMAC hash, with
// the HMACOutputLength truncation checked against a process-wide minimum.
#include <xmlsec/buffer.h>
#include <xmlsec/keys.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmltree.h>

#include <cstdlib>
#include <cstring>

#include "mscrypto/private.h"

namespace {

// Computes keyed digests through CryptoAPI and plugs them into the XML Security Library as
// signature transforms, one static class per algorithm, all sharing the same callbacks. Each
// transform carries its own context behind the library's struct. Initialize opens a provider,
// NodeRead may record a truncated length, SetKey builds the keyed hash, Execute feeds it and reads
// the digest, Verify compares that digest with the signature value, and Finalize releases the
// handles. NodeRead has to run before the last Execute call, and Verify after it. The minimum
// output length is the one piece of mutable state that the transforms share.
const xmlSecMSCryptoProviderInfo kHmacProviders[] = {
    {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES}, {MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES},
    {MS_STRONG_PROV_A, PROV_RSA_FULL},     {MS_ENHANCED_PROV_A, PROV_RSA_FULL},
    {MS_DEF_PROV_A, PROV_RSA_FULL},        {nullptr, 0}};

// In bits, and compared only with a length given in the document; a signature without
// HMACOutputLength uses the full hash and never meets this limit.
int gHmacMinOutputLength = 80;

// Owns its CryptoAPI handles: zero means not acquired, which is how Finalize knows what to
// release. The hash depends on cryptKey, which is imported with the help of pubPrivKey, and all
// three belong to the provider.
struct xmlSecMSCryptoHmacCtx {
    HCRYPTPROV provider;
    HCRYPTKEY cryptKey;
    HCRYPTKEY pubPrivKey;
    ALG_ID alg_id;
    const xmlSecMSCryptoProviderInfo* providers;
    HCRYPTHASH mscHash;
    // Filled by the final Execute call and read by Verify. Its 256 bytes exceed the longest hash
    // listed in hashBits, 64 bytes for SHA-512.
    xmlSecByte dgst[256];
    // Counted in bits, not bytes. Zero means that no length was requested; Execute then replaces
    // it with the full size of the hash.
    size_t dgstSize;
    int ctxInitialized;
};

// Given to the library as the object size in each class, so that the allocation has room for the
// context directly after the transform.
const xmlSecSize kHmacSize = sizeof(xmlSecTransform) + sizeof(xmlSecMSCryptoHmacCtx);

// Valid only for a transform allocated with kHmacSize bytes, so the callbacks check the size
// before they use the pointer.
xmlSecMSCryptoHmacCtx* hmacCtx(xmlSecTransformPtr transform) {
    return reinterpret_cast<xmlSecMSCryptoHmacCtx*>(reinterpret_cast<xmlSecByte*>(transform) +
                                                    sizeof(xmlSecTransform));
}

// Declared ahead because the class tables below take the addresses of these callbacks, while the
// callbacks need the class addresses through hashOf.
int xmlSecMSCryptoHmacInitialize(xmlSecTransformPtr transform);
void xmlSecMSCryptoHmacFinalize(xmlSecTransformPtr transform);
int xmlSecMSCryptoHmacNodeRead(xmlSecTransformPtr transform, xmlNodePtr node,
                               xmlSecTransformCtxPtr transformCtx);
int xmlSecMSCryptoHmacSetKeyReq(xmlSecTransformPtr transform, xmlSecKeyReqPtr keyReq);
int xmlSecMSCryptoHmacSetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key);
int xmlSecMSCryptoHmacVerify(xmlSecTransformPtr transform, const xmlSecByte* data,
                             xmlSecSize dataSize, xmlSecTransformCtxPtr transformCtx);
int xmlSecMSCryptoHmacExecute(xmlSecTransformPtr transform, int last,
                              xmlSecTransformCtxPtr transformCtx);

// Classes differ only in name and href. The callbacks are shared, so they recover the algorithm
// from the address of the class, by way of hashOf.
#define MSC_HMAC_KLASS(name, href)                                                                 \
    {                                                                                              \
        sizeof(xmlSecTransformKlass), kHmacSize, name, href, xmlSecTransformUsageSignatureMethod,  \
            xmlSecMSCryptoHmacInitialize, xmlSecMSCryptoHmacFinalize, xmlSecMSCryptoHmacNodeRead,  \
            NULL, xmlSecMSCryptoHmacSetKeyReq, xmlSecMSCryptoHmacSetKey, xmlSecMSCryptoHmacVerify, \
            xmlSecTransformDefaultGetDataType, xmlSecTransformDefaultPushBin,                      \
            xmlSecTransformDefaultPopBin, NULL, NULL, xmlSecMSCryptoHmacExecute, NULL, NULL        \
    }

const xmlSecTransformKlass xmlSecMSCryptoHmacMd5Klass =
    MSC_HMAC_KLASS(xmlSecNameHmacMd5, xmlSecHrefHmacMd5);
const xmlSecTransformKlass xmlSecMSCryptoHmacRipemd160Klass =
    MSC_HMAC_KLASS(xmlSecNameHmacRipemd160, xmlSecHrefHmacRipemd160);
const xmlSecTransformKlass xmlSecMSCryptoHmacSha1Klass =
    MSC_HMAC_KLASS(xmlSecNameHmacSha1, xmlSecHrefHmacSha1);
const xmlSecTransformKlass xmlSecMSCryptoHmacSha224Klass =
    MSC_HMAC_KLASS(xmlSecNameHmacSha224, xmlSecHrefHmacSha224);
const xmlSecTransformKlass xmlSecMSCryptoHmacSha256Klass =
    MSC_HMAC_KLASS(xmlSecNameHmacSha256, xmlSecHrefHmacSha256);
const xmlSecTransformKlass xmlSecMSCryptoHmacSha384Klass =
    MSC_HMAC_KLASS(xmlSecNameHmacSha384, xmlSecHrefHmacSha384);
const xmlSecTransformKlass xmlSecMSCryptoHmacSha512Klass =
    MSC_HMAC_KLASS(xmlSecNameHmacSha512, xmlSecHrefHmacSha512);

// Only the classes with a hash of the platform are usable; RIPEMD-160 and SHA-224 have none.
ALG_ID hashOf(xmlSecTransformPtr transform) {
    // Pairs the address of a class with the CryptoAPI hash that runs inside the HMAC. A new
    // algorithm needs a row here and a case in hashBits; without the case, NodeRead would refuse
    // every positive length for it.
    struct Row {
        xmlSecTransformId id;
        ALG_ID alg;
    };
    static const Row kRows[] = {
        {&xmlSecMSCryptoHmacMd5Klass, CALG_MD5},
        {&xmlSecMSCryptoHmacSha1Klass, CALG_SHA1},
        {&xmlSecMSCryptoHmacSha256Klass, CALG_SHA_256},
        {&xmlSecMSCryptoHmacSha384Klass, CALG_SHA_384},
        {&xmlSecMSCryptoHmacSha512Klass, CALG_SHA_512},
    };
    for (const Row& r : kRows) {
        if (xmlSecTransformCheckId(transform, r.id)) {
            return r.alg;
        }
    }
    // Zero doubles as the "not usable" answer: xmlSecMSCryptoHmacCheckId tests for it, so
    // Initialize fails its assertion for a class that has no row.
    return 0;
}

// The output of the HMAC in bits, for the lengths a document may ask for.
long hashBits(ALG_ID alg) {
    switch (alg) {
        case CALG_MD5:
            return 128;
        case CALG_SHA1:
            return 160;
        case CALG_SHA_256:
            return 256;
        case CALG_SHA_384:
            return 384;
        case CALG_SHA_512:
            return 512;
        // With a limit of 0, any positive requested length counts as too long.
        default:
            return 0;
    }
}

#define xmlSecMSCryptoHmacCheckId(transform) (hashOf(transform) != 0)
// The asserts return ret from the enclosing function, so these macros belong at the top of a
// callback, before the context is touched.
#define MSC_ASSERT_HMAC(transform, ret)                       \
    xmlSecAssert2(xmlSecMSCryptoHmacCheckId(transform), ret); \
    xmlSecAssert2(xmlSecTransformCheckSize(transform, kHmacSize), ret)
#define MSC_ASSERT_SIGN_OPERATION(transform, ret)                                 \
    xmlSecAssert2(((transform)->operation == xmlSecTransformOperationSign) ||     \
                      ((transform)->operation == xmlSecTransformOperationVerify), \
                  ret)

int xmlSecMSCryptoHmacInitialize(xmlSecTransformPtr transform) {
    MSC_ASSERT_HMAC(transform, -1);
    xmlSecMSCryptoHmacCtx* ctx = hmacCtx(transform);
    // Must precede everything that can fail: Finalize tests the handles against zero, and a zero
    // dgstSize stands for "no truncation requested".
    memset(ctx, 0, sizeof(*ctx));
    // Set here because NodeRead needs it to bound the requested length, and SetKey to select the
    // inner hash.
    ctx->alg_id = hashOf(transform);
    ctx->providers = kHmacProviders;
    // CRYPT_VERIFYCONTEXT asks for a context without a persisted key container; the keys used here
    // are imported for the transform and dropped with it.
    ctx->provider = xmlSecMSCryptoFindProvider(ctx->providers, NULL, CRYPT_VERIFYCONTEXT, TRUE);
    if (ctx->provider == 0) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecTransformGetName(transform)), "xmlSecMSCryptoFindProvider");
        return -1;
    }
    return 0;
}

void xmlSecMSCryptoHmacFinalize(xmlSecTransformPtr transform) {
    xmlSecAssert(xmlSecMSCryptoHmacCheckId(transform));
    xmlSecAssert(xmlSecTransformCheckSize(transform, kHmacSize));
    xmlSecMSCryptoHmacCtx* ctx = hmacCtx(transform);
    // Released in reverse order of creation: the hash uses the key, and both keys live in the
    // provider, whose release invalidates whatever was made from it.
    if (ctx->mscHash != 0) {
        CryptDestroyHash(ctx->mscHash);
    }
    if (ctx->cryptKey != 0) {
        CryptDestroyKey(ctx->cryptKey);
    }
    if (ctx->pubPrivKey != 0) {
        CryptDestroyKey(ctx->pubPrivKey);
    }
    if (ctx->provider != 0) {
        CryptReleaseContext(ctx->provider, 0);
    }
    // Comes last, as the handles released above are read from this same memory.
    Trovane::secure_wipe(ctx, sizeof(*ctx));
}

// Accepts an optional HMACOutputLength as the only child element. With no child it leaves dgstSize
// at 0, which selects the full hash.
int xmlSecMSCryptoHmacNodeRead(xmlSecTransformPtr transform, xmlNodePtr node,
                               xmlSecTransformCtxPtr transformCtx) {
    MSC_ASSERT_HMAC(transform, -1);
    xmlSecAssert2(node != NULL, -1);
    xmlSecAssert2(transformCtx != NULL, -1);
    xmlSecMSCryptoHmacCtx* ctx = hmacCtx(transform);
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));
    xmlNodePtr cur = xmlSecGetNextElementNode(node->children);
    if (cur == NULL) {
        return 0;
    }
    if (xmlSecCheckNodeName(cur, xmlSecNodeHMACOutputLength, xmlSecDSigNs)) {
        xmlChar* content = xmlNodeGetContent(cur);
        // Stays 0 when the element has no content, and atol also gives 0 for text that does not
        // start with a number; the default minimum of 80 refuses both.
        long bits = 0;
        if (content != NULL) {
            bits = atol(reinterpret_cast<const char*>(content));
            xmlFree(content);
        }
        // Compared as a signed value: a negative or absurd length is refused here too.
        if (bits < gHmacMinOutputLength) {
            xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_DATA, "%s",
                        "HMAC output length is too small");
            return -1;
        }
        // A length beyond the hash is refused here, before any data flows: refused only when
        // the value is final, it would fail the canonical output that feeds the transform, and
        // the XML Security Library does not release that output on such a failure.
        if (bits > hashBits(ctx->alg_id) || bits > 8 * (long)sizeof(ctx->dgst)) {
            xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_DATA, "%s",
                        "HMAC output length is longer than the hash");
            return -1;
        }
        // For example, 80 under HMAC-SHA-1 passes both checks, being neither below 80 nor above
        // 160, whereas 160 under HMAC-MD5 is refused because that hash has only 128 bits.
        ctx->dgstSize = (size_t)bits;
        cur = xmlSecGetNextElementNode(cur->next);
    }
    // Reached with the element after HMACOutputLength, or with a first child of some other name;
    // either one is an error.
    if (cur != NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_UNEXPECTED_NODE, "node=%s",
                    (const char*)cur->name);
        return -1;
    }
    return 0;
}

// Tells the library's key search what SetKey will accept: a symmetric key of the HMAC key data
// class, usable for the current operation.
int xmlSecMSCryptoHmacSetKeyReq(xmlSecTransformPtr transform, xmlSecKeyReqPtr keyReq) {
    MSC_ASSERT_HMAC(transform, -1);
    MSC_ASSERT_SIGN_OPERATION(transform, -1);
    xmlSecAssert2(keyReq != NULL, -1);
    keyReq->keyId = xmlSecMSCryptoKeyDataHmacGetKlass();
    keyReq->keyType = xmlSecKeyDataTypeSymmetric;
    keyReq->keyUsage = transform->operation == xmlSecTransformOperationSign ? xmlSecKeyUsageSign
                                                                            : xmlSecKeyUsageVerify;
    return 0;
}

// Turns the raw key bytes into a keyed CryptoAPI hash. It works once per transform, as the asserts
// demand that no key or hash exists yet. On failure, handles already obtained stay in the context
// for Finalize to release.
int xmlSecMSCryptoHmacSetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key) {
    MSC_ASSERT_HMAC(transform, -1);
    MSC_ASSERT_SIGN_OPERATION(transform, -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecMSCryptoHmacCtx* ctx = hmacCtx(transform);
    xmlSecAssert2(ctx->ctxInitialized == 0, -1);
    xmlSecAssert2(ctx->provider != 0, -1);
    xmlSecAssert2(ctx->cryptKey == 0, -1);
    xmlSecAssert2(ctx->mscHash == 0, -1);
    xmlSecKeyDataPtr value = xmlSecKeyGetValue(key);
    xmlSecAssert2(xmlSecKeyDataCheckId(value, xmlSecMSCryptoKeyDataHmacGetKlass()), -1);
    xmlSecBufferPtr buffer = xmlSecKeyDataBinaryValueGetBuffer(value);
    xmlSecAssert2(buffer != NULL, -1);
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));
    if (xmlSecBufferGetSize(buffer) == 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_KEY_DATA_SIZE, "%s",
                    "invalid zero key data size");
        return -1;
    }
    // CryptoAPI takes session keys in wrapped form, so a key pair is needed first to import the
    // plain HMAC key under it.
    if (!mscrypto::exponentOneKey(ctx->provider, &ctx->pubPrivKey, name)) {
        return -1;
    }
    // RC2 serves only as the key type that holds the bytes; nothing here encrypts with it. The
    // HMAC hash takes its secret from this key handle.
    if (!xmlSecMSCryptoImportPlainSessionBlob(ctx->provider, ctx->pubPrivKey, CALG_RC2,
                                              xmlSecBufferGetData(buffer),
                                              xmlSecBufferGetSize(buffer), FALSE, &ctx->cryptKey) ||
        ctx->cryptKey == 0) {
        MSC_CALL_ERROR(name, "xmlSecMSCryptoImportPlainSessionBlob");
        return -1;
    }
    if (!CryptCreateHash(ctx->provider, CALG_HMAC, ctx->cryptKey, 0, &ctx->mscHash) ||
        ctx->mscHash == 0) {
        MSC_PLATFORM_ERROR(name, "CryptCreateHash");
        // Cleared so that Finalize does not try to destroy a handle that was never created.
        ctx->mscHash = 0;
        return -1;
    }
    HMAC_INFO info;
    // Zeroed inner and outer pad fields make CryptoAPI use the standard HMAC pads, so only the
    // hash algorithm has to be filled in.
    memset(&info, 0, sizeof(info));
    info.HashAlgid = ctx->alg_id;
    // Has to happen before any data is hashed, since a CALG_HMAC hash does not know its inner
    // algorithm until then.
    if (!CryptSetHashParam(ctx->mscHash, HP_HMAC_INFO, reinterpret_cast<const BYTE*>(&info), 0)) {
        MSC_PLATFORM_ERROR(name, "CryptSetHashParam");
        return -1;
    }
    // Set only after every step has succeeded; Execute refuses to run without it.
    ctx->ctxInitialized = 1;
    return 0;
}

// Reports a mismatch through transform->status and still returns 0; -1 is kept for failed
// preconditions. Callers must therefore look at the status, not just at the return value.
int xmlSecMSCryptoHmacVerify(xmlSecTransformPtr transform, const xmlSecByte* data,
                             xmlSecSize dataSize, xmlSecTransformCtxPtr transformCtx) {
    static const xmlSecByte last_byte_masks[] = {0xFF, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    MSC_ASSERT_HMAC(transform, -1);
    xmlSecAssert2(transform->operation == xmlSecTransformOperationVerify, -1);
    xmlSecAssert2(transform->status == xmlSecTransformStatusFinished, -1);
    xmlSecAssert2(data != NULL, -1);
    xmlSecAssert2(transformCtx != NULL, -1);
    xmlSecMSCryptoHmacCtx* ctx = hmacCtx(transform);
    xmlSecAssert2(ctx->dgstSize > 0, -1);
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));
    // Rounds bits up to whole bytes: 80 bits need 10 bytes, 84 bits need 11.
    xmlSecSize expected = (xmlSecSize)((ctx->dgstSize + 7) / 8);
    if (dataSize != expected) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is not equal to expected=%lu", "HMAC digest",
                    (unsigned long)dataSize, (unsigned long)expected);
        transform->status = xmlSecTransformStatusFail;
        return 0;
    }
    // Indexed by the number of bits used in the last byte, with 0 meaning all eight. For 84 bits
    // the index is 4 and the mask 0xF0, so only the high four bits of byte 11 count.
    xmlSecByte mask = last_byte_masks[ctx->dgstSize % 8];
    // The index cannot underflow: dgstSize is above 0, so the expected size, which dataSize equals
    // here, is at least 1.
    bool same = ((data[dataSize - 1] ^ ctx->dgst[dataSize - 1]) & mask) == 0;
    // The call stands left of && so that it runs even when the last byte already differs; the
    // other way round, a mismatch there would skip it and show in the timing.
    same = mscrypto::equalConstantTime(data, ctx->dgst, dataSize - 1) && same;
    if (!same) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_DATA_NOT_MATCH, "%s",
                    "data and digest do not match");
        transform->status = xmlSecTransformStatusFail;
        return 0;
    }
    transform->status = xmlSecTransformStatusOk;
    return 0;
}

// May be called many times: each call hashes what is in the input buffer, and the one with last
// set also reads out the digest. Status moves from None to Working to Finished.
int xmlSecMSCryptoHmacExecute(xmlSecTransformPtr transform, int last,
                              xmlSecTransformCtxPtr transformCtx) {
    xmlSecAssert2(xmlSecTransformIsValid(transform), -1);
    MSC_ASSERT_SIGN_OPERATION(transform, -1);
    xmlSecAssert2(xmlSecTransformCheckSize(transform, kHmacSize), -1);
    xmlSecAssert2(transformCtx != NULL, -1);
    xmlSecMSCryptoHmacCtx* ctx = hmacCtx(transform);
    xmlSecAssert2(ctx->ctxInitialized != 0, -1);
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));
    xmlSecBufferPtr in = &transform->inBuf;
    xmlSecBufferPtr out = &transform->outBuf;
    if (transform->status == xmlSecTransformStatusNone) {
        transform->status = xmlSecTransformStatusWorking;
    }
    if (transform->status == xmlSecTransformStatusWorking) {
        xmlSecSize inSize = xmlSecBufferGetSize(in);
        if (inSize > 0) {
            if (!CryptHashData(ctx->mscHash, xmlSecBufferGetData(in), inSize, 0)) {
                MSC_PLATFORM_ERROR(name, "CryptHashData");
                return -1;
            }
            // Drops the bytes just hashed; left in the buffer, they would be hashed again on the
            // next call.
            if (xmlSecBufferRemoveHead(in, inSize) < 0) {
                xmlSecError(XMLSEC_ERRORS_HERE, name, "xmlSecBufferRemoveHead",
                            XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu", (unsigned long)inSize);
                return -1;
            }
        }
        if (!last) {
            return 0;
        }
        // In and out: the capacity of dgst goes in, and the number of bytes written comes back.
        DWORD length = sizeof(ctx->dgst);
        if (!CryptGetHashParam(ctx->mscHash, HP_HASHVAL, ctx->dgst, &length, 0)) {
            MSC_PLATFORM_ERROR(name, "CryptGetHashParam");
            return -1;
        }
        xmlSecAssert2(length > 0, -1);
        // Without a requested length the full hash counts; SHA-256 returns 32 bytes, so dgstSize
        // becomes 256.
        if (ctx->dgstSize == 0) {
            ctx->dgstSize = (size_t)length * 8;
        } else if (ctx->dgstSize > (size_t)length * 8) {
            xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                        "invalid size for '%s': actual=%lu is more than expected=%lu",
                        "HMAC digest (bits)", (unsigned long)ctx->dgstSize,
                        (unsigned long)length * 8);
            return -1;
        } else {
            // Shortens only the count of bytes to emit, for example from 20 to 10 for 80 bits of
            // SHA-1. The digest in the context stays complete.
            length = (DWORD)((ctx->dgstSize + 7) / 8);
        }
        // Only signing produces output. When verifying, the digest stays in the context, where
        // Verify picks it up.
        if (transform->operation == xmlSecTransformOperationSign &&
            xmlSecBufferAppend(out, ctx->dgst, length) < 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, name, "xmlSecBufferAppend",
                        XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu", (unsigned long)length);
            return -1;
        }
        // Verify asserts this status, so it must not be set before dgst and dgstSize are final.
        transform->status = xmlSecTransformStatusFinished;
    } else if (transform->status == xmlSecTransformStatusFinished) {
        // A further call after the end is harmless as long as it brings no new input, since the
        // digest has already been read.
        xmlSecAssert2(xmlSecBufferGetSize(in) == 0, -1);
    } else {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_STATUS,
                    "transformStatus=%d", (int)transform->status);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int xmlSecMSCryptoHmacGetMinOutputLength(void) {
    return gHmacMinOutputLength;
}
// Takes effect for HMACOutputLength elements read from now on; a transform that has already read
// its length is not checked again.
void xmlSecMSCryptoHmacSetMinOutputLength(int min_length) {
    gHmacMinOutputLength = min_length;
}

// The getters hand out the address of a static class, and that address is the identity hashOf
// compares, so a copy of the class would not be recognised.
xmlSecTransformId xmlSecMSCryptoTransformHmacMd5GetKlass(void) {
    return &xmlSecMSCryptoHmacMd5Klass;
}
// The class can be looked up by name and href, but a transform made from it fails in Initialize,
// because hashOf has no row for it.
xmlSecTransformId xmlSecMSCryptoTransformHmacRipemd160GetKlass(void) {
    return &xmlSecMSCryptoHmacRipemd160Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformHmacSha1GetKlass(void) {
    return &xmlSecMSCryptoHmacSha1Klass;
}
// Behaves like the RIPEMD-160 class: it can be obtained, but its Initialize returns -1.
xmlSecTransformId xmlSecMSCryptoTransformHmacSha224GetKlass(void) {
    return &xmlSecMSCryptoHmacSha224Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformHmacSha256GetKlass(void) {
    return &xmlSecMSCryptoHmacSha256Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformHmacSha384GetKlass(void) {
    return &xmlSecMSCryptoHmacSha384Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformHmacSha512GetKlass(void) {
    return &xmlSecMSCryptoHmacSha512Klass;
}

}  // extern "C"

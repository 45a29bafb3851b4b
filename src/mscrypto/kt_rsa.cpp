// RSA key transport of XML Encryption: PKCS #1 v1.5 ("rsa-1_5") and OAEP with MGF1-SHA1
// ("rsa-oaep-mgf1p") in one CryptoAPI call each. XML carries the value big-endian, CryptoAPI
// little-endian.
#include <xmlsec/buffer.h>
#include <xmlsec/keys.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmltree.h>

#include <cstring>

#include "mscrypto/private.h"

namespace {

// Per-transform state, stored directly behind the base transform. The flags are CRYPT_OAEP or 0
// and tell the two algorithms apart after initialization. The key data is a duplicate owned by
// this context, and the buffer holds the decoded OAEP parameters, empty when there are none.
struct xmlSecMSCryptoRsaPkcs1OaepCtx {
    DWORD dwFlags;
    xmlSecKeyDataPtr data;
    xmlSecBuffer oaepParams;
};

// Both klasses give this as their object size, and the checks compare against it. It must grow
// with the context, because rsaCtx points just past the base transform.
const xmlSecSize kRsaSize = sizeof(xmlSecTransform) + sizeof(xmlSecMSCryptoRsaPkcs1OaepCtx);

// Valid only for a transform that passed MSC_ASSERT_RSA or the same checks; the cast itself
// verifies nothing.
xmlSecMSCryptoRsaPkcs1OaepCtx* rsaCtx(xmlSecTransformPtr transform) {
    return reinterpret_cast<xmlSecMSCryptoRsaPkcs1OaepCtx*>(
        reinterpret_cast<xmlSecByte*>(transform) + sizeof(xmlSecTransform));
}

int xmlSecMSCryptoRsaPkcs1OaepInitialize(xmlSecTransformPtr transform);
void xmlSecMSCryptoRsaPkcs1OaepFinalize(xmlSecTransformPtr transform);
int xmlSecMSCryptoRsaOaepNodeRead(xmlSecTransformPtr transform, xmlNodePtr node,
                                  xmlSecTransformCtxPtr transformCtx);
int xmlSecMSCryptoRsaPkcs1OaepSetKeyReq(xmlSecTransformPtr transform, xmlSecKeyReqPtr keyReq);
int xmlSecMSCryptoRsaPkcs1OaepSetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key);
int xmlSecMSCryptoRsaPkcs1OaepExecute(xmlSecTransformPtr transform, int last,
                                      xmlSecTransformCtxPtr transformCtx);

// Entries are positional. This klass shares its functions with the OAEP one but has no node
// reader, as PKCS #1 v1.5 takes no parameters from the XML.
const xmlSecTransformKlass xmlSecMSCryptoRsaPkcs1Klass = {
    sizeof(xmlSecTransformKlass),
    kRsaSize,
    xmlSecNameRsaPkcs1,
    xmlSecHrefRsaPkcs1,
    xmlSecTransformUsageEncryptionMethod,
    xmlSecMSCryptoRsaPkcs1OaepInitialize,
    xmlSecMSCryptoRsaPkcs1OaepFinalize,
    NULL,
    NULL,
    xmlSecMSCryptoRsaPkcs1OaepSetKeyReq,
    xmlSecMSCryptoRsaPkcs1OaepSetKey,
    NULL,
    xmlSecTransformDefaultGetDataType,
    xmlSecTransformDefaultPushBin,
    xmlSecTransformDefaultPopBin,
    NULL,
    NULL,
    xmlSecMSCryptoRsaPkcs1OaepExecute,
    NULL,
    NULL,
};

// Differs from the klass above in its name, its href and the node reader. The shared functions
// recognize OAEP by this klass's address or by the flag derived from it.
const xmlSecTransformKlass xmlSecMSCryptoRsaOaepKlass = {
    sizeof(xmlSecTransformKlass),
    kRsaSize,
    xmlSecNameRsaOaep,
    xmlSecHrefRsaOaep,
    xmlSecTransformUsageEncryptionMethod,
    xmlSecMSCryptoRsaPkcs1OaepInitialize,
    xmlSecMSCryptoRsaPkcs1OaepFinalize,
    xmlSecMSCryptoRsaOaepNodeRead,
    NULL,
    xmlSecMSCryptoRsaPkcs1OaepSetKeyReq,
    xmlSecMSCryptoRsaPkcs1OaepSetKey,
    NULL,
    xmlSecTransformDefaultGetDataType,
    xmlSecTransformDefaultPushBin,
    xmlSecTransformDefaultPopBin,
    NULL,
    NULL,
    xmlSecMSCryptoRsaPkcs1OaepExecute,
    NULL,
    NULL,
};

// The shared functions accept either klass. The macro names both objects, so it can be used only
// below their definitions.
#define xmlSecMSCryptoRsaPkcs1OaepCheckId(transform)                      \
    (xmlSecTransformCheckId((transform), &xmlSecMSCryptoRsaPkcs1Klass) || \
     xmlSecTransformCheckId((transform), &xmlSecMSCryptoRsaOaepKlass))
// Two statements, so it needs braces when placed under an if. Its return value makes it unusable
// in a void function, which is why the finalizer spells out the same checks.
#define MSC_ASSERT_RSA(transform, ret)                                \
    xmlSecAssert2(xmlSecMSCryptoRsaPkcs1OaepCheckId(transform), ret); \
    xmlSecAssert2(xmlSecTransformCheckSize(transform, kRsaSize), ret)
#define MSC_ASSERT_OPERATION(transform, ret)                                       \
    xmlSecAssert2(((transform)->operation == xmlSecTransformOperationEncrypt) ||   \
                      ((transform)->operation == xmlSecTransformOperationDecrypt), \
                  ret)

int xmlSecMSCryptoRsaPkcs1OaepInitialize(xmlSecTransformPtr transform) {
    MSC_ASSERT_RSA(transform, -1);
    xmlSecMSCryptoRsaPkcs1OaepCtx* ctx = rsaCtx(transform);
    // The memory behind the base object is cleared before any field is used, so data starts as
    // NULL. Both SetKey and the finalizer depend on that.
    memset(ctx, 0, sizeof(*ctx));
    if (xmlSecBufferInitialize(&ctx->oaepParams, 0) < 0) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecTransformGetName(transform)), "xmlSecBufferInitialize");
        return -1;
    }
    // The algorithm is decided once, here. Later steps look at the flag and pass it unchanged to
    // CryptEncrypt and CryptDecrypt.
    ctx->dwFlags = xmlSecTransformCheckId(transform, &xmlSecMSCryptoRsaOaepKlass) ? CRYPT_OAEP : 0;
    return 0;
}

void xmlSecMSCryptoRsaPkcs1OaepFinalize(xmlSecTransformPtr transform) {
    xmlSecAssert(xmlSecMSCryptoRsaPkcs1OaepCheckId(transform));
    xmlSecAssert(xmlSecTransformCheckSize(transform, kRsaSize));
    xmlSecMSCryptoRsaPkcs1OaepCtx* ctx = rsaCtx(transform);
    // The key data is absent when the transform ends before a key was set.
    if (ctx->data != NULL) {
        xmlSecKeyDataDestroy(ctx->data);
        ctx->data = NULL;
    }
    xmlSecBufferFinalize(&ctx->oaepParams);
    ctx->dwFlags = 0;
}

int xmlSecMSCryptoRsaOaepNodeRead(xmlSecTransformPtr transform, xmlNodePtr node,
                                  xmlSecTransformCtxPtr transformCtx) {
    MSC_ASSERT_RSA(transform, -1);
    xmlSecAssert2(node != NULL, -1);
    xmlSecAssert2(transformCtx != NULL, -1);
    xmlSecMSCryptoRsaPkcs1OaepCtx* ctx = rsaCtx(transform);
    // The parameters may be read only once per transform; a second reading would find the buffer
    // filled and stop here.
    xmlSecAssert2(xmlSecBufferGetSize(&(ctx->oaepParams)) == 0, -1);
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));
    for (xmlNodePtr cur = xmlSecGetNextElementNode(node->children); cur != NULL;
         cur = xmlSecGetNextElementNode(cur->next)) {
        if (xmlSecCheckNodeName(cur, xmlSecNodeRsaOAEPparams, xmlSecEncNs)) {
            // The decoded bytes are just kept here. They reach CryptoAPI in setOaepParams, once
            // the key is known.
            if (xmlSecBufferBase64NodeContentRead(&ctx->oaepParams, cur) < 0) {
                MSC_CALL_ERROR(name, "xmlSecBufferBase64NodeContentRead");
                return -1;
            }
        } else if (xmlSecCheckNodeName(cur, xmlSecNodeDigestMethod, xmlSecDSigNs)) {
            xmlChar* algorithm = xmlGetProp(cur, xmlSecAttrAlgorithm);
            // A DigestMethod element must name its algorithm. Leaving out the whole element is
            // accepted, and SHA-1 then applies.
            if (algorithm == NULL) {
                xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_NODE_ATTRIBUTE,
                            "node=%s; attribute=%s; reason=%s", (const char*)cur->name, "Algorithm",
                            "empty");
                return -1;
            }
            // The mask generation is always MGF1 with SHA-1, and so is the OAEP digest.
            if (!xmlStrEqual(algorithm, xmlSecHrefSha1)) {
                xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_TRANSFORM,
                            "digest algorithm=\"%s\" is not supported for rsa/oaep",
                            (const char*)algorithm);
                xmlFree(algorithm);
                return -1;
            }
            xmlFree(algorithm);
        } else {
            // Any other child is refused and not ignored, so a document asking for a setting this
            // code does not implement fails instead of being processed with different parameters.
            xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_UNEXPECTED_NODE, "node=%s",
                        (const char*)cur->name);
            return -1;
        }
    }
    return 0;
}

int xmlSecMSCryptoRsaPkcs1OaepSetKeyReq(xmlSecTransformPtr transform, xmlSecKeyReqPtr keyReq) {
    MSC_ASSERT_RSA(transform, -1);
    MSC_ASSERT_OPERATION(transform, -1);
    xmlSecAssert2(keyReq != NULL, -1);
    keyReq->keyId = xmlSecMSCryptoKeyDataRsaGetKlass();
    // Encryption needs the recipient's public key, decryption the private one. The operation must
    // be set on the transform before this call, as the assertion above requires.
    if (transform->operation == xmlSecTransformOperationEncrypt) {
        keyReq->keyType = xmlSecKeyDataTypePublic;
        keyReq->keyUsage = xmlSecKeyUsageEncrypt;
    } else {
        keyReq->keyType = xmlSecKeyDataTypePrivate;
        keyReq->keyUsage = xmlSecKeyUsageDecrypt;
    }
    return 0;
}

int xmlSecMSCryptoRsaPkcs1OaepSetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key) {
    MSC_ASSERT_RSA(transform, -1);
    MSC_ASSERT_OPERATION(transform, -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(xmlSecKeyDataCheckId(xmlSecKeyGetValue(key), xmlSecMSCryptoKeyDataRsaGetKlass()),
                  -1);
    xmlSecMSCryptoRsaPkcs1OaepCtx* ctx = rsaCtx(transform);
    // A transform takes one key. Setting a second would leak the first duplicate.
    xmlSecAssert2(ctx->data == NULL, -1);
    // The transform works on its own duplicate, so the caller may destroy the key while the
    // transform is still in use.
    ctx->data = xmlSecKeyDataDuplicate(xmlSecKeyGetValue(key));
    if (ctx->data == NULL) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecTransformGetName(transform)), "xmlSecKeyDataDuplicate");
        return -1;
    }
    return 0;
}

// OAEP parameters belong to one transform: encryption sets them on a duplicate of the key data's
// shared handle, and both directions set them every time (empty when the document has none), so
// that parameters of an earlier use of the same key never carry over.
int setOaepParams(xmlSecMSCryptoRsaPkcs1OaepCtx* ctx, HCRYPTKEY key, const char* name) {
    // PKCS #1 v1.5 has no such parameters, so the key is left as it is.
    if ((ctx->dwFlags & CRYPT_OAEP) == 0) {
        return 0;
    }
    static BYTE none = 0;
    CRYPT_DATA_BLOB blob;
    blob.cbData = xmlSecBufferGetSize(&ctx->oaepParams);
    // With no parameters the blob has length 0 but still points at a real byte, so CryptoAPI does
    // not receive a NULL data pointer.
    blob.pbData = blob.cbData > 0 ? xmlSecBufferGetData(&ctx->oaepParams) : &none;
    if (!CryptSetKeyParam(key, KP_OAEP_PARAMS, reinterpret_cast<BYTE*>(&blob), 0)) {
        MSC_PLATFORM_ERROR(name, "CryptSetKeyParam");
        return -1;
    }
    return 0;
}

int xmlSecMSCryptoRsaPkcs1OaepProcess(xmlSecTransformPtr transform) {
    xmlSecMSCryptoRsaPkcs1OaepCtx* ctx = rsaCtx(transform);
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));
    xmlSecAssert2(ctx->data != NULL, -1);
    // The key data reports its size in bits: 2048 bits give 256 bytes, the length of one RSA block
    // and of the encrypted value.
    xmlSecSize keySize = xmlSecKeyDataGetSize(ctx->data) / 8;
    xmlSecAssert2(keySize > 0, -1);
    xmlSecBufferPtr in = &transform->inBuf;
    xmlSecBufferPtr out = &transform->outBuf;
    xmlSecSize inSize = xmlSecBufferGetSize(in);
    xmlSecSize outSize = xmlSecBufferGetSize(out);
    // The result is written from the start of the output buffer, so anything already there would
    // be overwritten.
    xmlSecAssert2(outSize == 0, -1);
    const bool encrypt = transform->operation == xmlSecTransformOperationEncrypt;
    // This is a coarse limit that keeps the copy below within the output buffer. The padding takes
    // more room: with a 256-byte key, PKCS #1 v1.5 leaves 245 bytes for data and OAEP with SHA-1
    // leaves 214. An input of 250 bytes passes here and is left for CryptEncrypt to refuse.
    if (encrypt && inSize >= keySize) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is more than expected=%lu", "Input data",
                    (unsigned long)inSize, (unsigned long)keySize);
        return -1;
    }
    // An RSA ciphertext is as long as the modulus, so a value of any other length cannot belong to
    // this key.
    if (!encrypt && inSize != keySize) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is not equal to expected=%lu", "Input data",
                    (unsigned long)inSize, (unsigned long)keySize);
        return -1;
    }
    // Reserves room for a full block without changing the buffer's size. The size is set at the
    // end, when the length of the result is known.
    if (xmlSecBufferSetMaxSize(out, keySize) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, "xmlSecBufferSetMaxSize",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%d", (int)keySize);
        return -1;
    }
    BYTE* outBuf = xmlSecBufferGetData(out);
    xmlSecAssert2(outBuf != NULL, -1);
    // CryptoAPI reads the input length from this variable and writes the output length back to it.
    DWORD length = inSize;
    if (encrypt) {
        // CryptEncrypt works in place, so the plaintext is copied to the output buffer first and
        // the input stays unchanged.
        memcpy(outBuf, xmlSecBufferGetData(in), inSize);
        HCRYPTKEY shared = xmlSecMSCryptoKeyDataGetKey(ctx->data);
        if (shared == 0) {
            MSC_CALL_ERROR(name, "xmlSecMSCryptoKeyDataGetKey");
            return -1;
        }
        HCRYPTKEY key = 0;
        if (!CryptDuplicateKey(shared, NULL, 0, &key)) {
            MSC_PLATFORM_ERROR(name, "CryptDuplicateKey");
            return -1;
        }
        int res = setOaepParams(ctx, key, name);
        // The last argument is the capacity of the buffer. CryptoAPI needs it because the result,
        // a full block, is longer than the plaintext passed in.
        if (res == 0 && !CryptEncrypt(key, 0, TRUE, ctx->dwFlags, outBuf, &length, keySize)) {
            MSC_PLATFORM_ERROR(name, "CryptEncrypt");
            res = -1;
        }
        // The duplicate is destroyed before the result is tested, so a failed encryption does not
        // leak it.
        CryptDestroyKey(key);
        if (res < 0) {
            return -1;
        }
        // The ciphertext comes out little-endian and is reversed for XML. Reversal covers the
        // whole block, so leading zeros keep their places.
        ConvertEndianInPlace(outBuf, keySize);
        length = keySize;
    } else {
        // The XML value is reversed into the output buffer, where CryptDecrypt then replaces it
        // with the plaintext. The plaintext needs no reversal.
        ConvertEndian(xmlSecBufferGetData(in), outBuf, inSize);
        HCRYPTKEY key = xmlSecMSCryptoKeyDataGetDecryptKey(ctx->data);
        if (key == 0) {
            MSC_CALL_ERROR(name, "xmlSecMSCryptoKeyDataGetDecryptKey");
            return -1;
        }
        int res = setOaepParams(ctx, key, name);
        if (res == 0 && !CryptDecrypt(key, 0, TRUE, ctx->dwFlags, outBuf, &length)) {
            MSC_PLATFORM_ERROR(name, "CryptDecrypt");
            res = -1;
        }
        // The handle is released on success and on failure, before the result is tested.
        CryptDestroyKey(key);
        if (res < 0) {
            return -1;
        }
    }
    // Decryption usually ends with fewer bytes than the reserved block: a wrapped 256-bit key
    // gives length 32 out of 256.
    if (xmlSecBufferSetSize(out, length) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, "xmlSecBufferSetSize", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                    "size=%d", (int)length);
        return -1;
    }
    // The input is consumed only after success. Execute requires an empty input buffer when it is
    // called again in the finished state.
    if (xmlSecBufferRemoveHead(in, inSize) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, "xmlSecBufferRemoveHead",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%d", (int)inSize);
        return -1;
    }
    return 0;
}

int xmlSecMSCryptoRsaPkcs1OaepExecute(xmlSecTransformPtr transform, int last,
                                      xmlSecTransformCtxPtr transformCtx) {
    MSC_ASSERT_RSA(transform, -1);
    MSC_ASSERT_OPERATION(transform, -1);
    xmlSecAssert2(transformCtx != NULL, -1);
    if (transform->status == xmlSecTransformStatusNone) {
        transform->status = xmlSecTransformStatusWorking;
    }
    if (transform->status == xmlSecTransformStatusWorking) {
        // RSA handles the value as one block, so nothing is produced until the last piece has
        // arrived. Until then the data collects in the input buffer.
        if (last == 0) {
            return 0;
        }
        if (xmlSecMSCryptoRsaPkcs1OaepProcess(transform) < 0) {
            MSC_CALL_ERROR(MSC_NAME(xmlSecTransformGetName(transform)),
                           "xmlSecMSCryptoRsaPkcs1OaepProcess");
            return -1;
        }
        // Set only after success, so that the single RSA operation is not run again on later
        // calls.
        transform->status = xmlSecTransformStatusFinished;
    } else if (transform->status == xmlSecTransformStatusFinished) {
        // Calls after the end are allowed as long as no new input has come in.
        xmlSecAssert2(xmlSecBufferGetSize(&(transform->inBuf)) == 0, -1);
    } else {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(xmlSecTransformGetName(transform)), NULL,
                    XMLSEC_ERRORS_R_INVALID_STATUS, "transformStatus=%d", (int)transform->status);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

xmlSecTransformId xmlSecMSCryptoTransformRsaPkcs1GetKlass(void) {
    return &xmlSecMSCryptoRsaPkcs1Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformRsaOaepGetKlass(void) {
    return &xmlSecMSCryptoRsaOaepKlass;
}

}  // extern "C"

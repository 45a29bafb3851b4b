// Block cipher transforms of XML Encryption: AES-128/192/256-CBC and Triple DES CBC on CryptoAPI
// session keys imported from the key's bytes. The IV leads the cipher text; the XML Encryption
// padding of the last block is written and checked here, never by the provider.
#include <xmlsec/buffer.h>
#include <xmlsec/keys.h>
#include <xmlsec/transforms.h>

#include <cstring>

#include "mscrypto/private.h"

namespace {

// Names are tried through xmlSecMSCryptoFindProvider; the entry with a null name ends the list, so
// a new provider has to go before it. The second name is the one Windows XP uses for the AES
// provider.
const xmlSecMSCryptoProviderInfo kAesProviders[] = {
    {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES}, {MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES}, {nullptr, 0}};
// Both providers are of type PROV_RSA_FULL and offer CALG_3DES; the null entry ends this list too.
const xmlSecMSCryptoProviderInfo kDes3Providers[] = {
    {MS_STRONG_PROV_A, PROV_RSA_FULL}, {MS_ENHANCED_PROV_A, PROV_RSA_FULL}, {nullptr, 0}};

// Per-transform state, zeroed by the initializers and again by Finalize. A handle value of 0 means
// "not held", and both the cleanup and the checks in the SetKey methods rely on that.
struct xmlSecMSCryptoBlockCipherCtx {
    ALG_ID algorithmIdentifier;
    // Stays null for GOST, which takes its provider from the key rather than searching a list.
    const xmlSecMSCryptoProviderInfo* providers;
    xmlSecKeyDataId keyId;
    // In bytes; SetKeyReq multiplies it by 8 for the key request.
    xmlSecSize keySize;
    // Filled at initialization for AES and Triple DES, but not until SetKey for GOST. Finalize
    // releases it in both cases.
    HCRYPTPROV cryptProvider;
    // Helper key handed to the session key import. It stays 0 for GOST, and when set it lives
    // until Finalize.
    HCRYPTKEY pubPrivKey;
    // The session key. It also carries the CBC chaining state between calls, so one handle must
    // serve exactly one message, in order.
    HCRYPTKEY cryptKey;
    // Becomes 1 once the IV has been written out or taken from the input. While it is 0, Execute
    // neither encrypts nor decrypts data.
    int ctxInitialized;
};

// The context sits directly behind the xmlSecTransform in one allocation. The klass tables pass
// this sum as the object size, so the library reserves room for both.
const xmlSecSize xmlSecMSCryptoBlockCipherSize =
    sizeof(xmlSecTransform) + sizeof(xmlSecMSCryptoBlockCipherCtx);

// Valid only for a transform allocated with xmlSecMSCryptoBlockCipherSize, which is why the
// callers run the id and size checks first.
xmlSecMSCryptoBlockCipherCtx* cipherCtx(xmlSecTransformPtr transform) {
    return reinterpret_cast<xmlSecMSCryptoBlockCipherCtx*>(
        reinterpret_cast<xmlSecByte*>(transform) + sizeof(xmlSecTransform));
}

// Declared ahead of their bodies because the klass tables below store their addresses.
int xmlSecMSCryptoBlockCipherInitialize(xmlSecTransformPtr transform);
void xmlSecMSCryptoBlockCipherFinalize(xmlSecTransformPtr transform);
int xmlSecMSCryptoBlockCipherSetKeyReq(xmlSecTransformPtr transform, xmlSecKeyReqPtr keyReq);
int xmlSecMSCryptoBlockCipherSetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key);
int xmlSecMSCryptoBlockCipherExecute(xmlSecTransformPtr transform, int last,
                                     xmlSecTransformCtxPtr transformCtx);

// The initializers are positional and must follow the member order of xmlSecTransformKlass. The
// four CBC ciphers differ in name and href alone; whatever else sets them apart comes from
// kClasses at initialization.
#define MSC_CIPHER_KLASS(name, href)                                                           \
    {                                                                                          \
        sizeof(xmlSecTransformKlass), xmlSecMSCryptoBlockCipherSize, name, href,               \
            xmlSecTransformUsageEncryptionMethod, xmlSecMSCryptoBlockCipherInitialize,         \
            xmlSecMSCryptoBlockCipherFinalize, NULL, NULL, xmlSecMSCryptoBlockCipherSetKeyReq, \
            xmlSecMSCryptoBlockCipherSetKey, NULL, xmlSecTransformDefaultGetDataType,          \
            xmlSecTransformDefaultPushBin, xmlSecTransformDefaultPopBin, NULL, NULL,           \
            xmlSecMSCryptoBlockCipherExecute, NULL, NULL                                       \
    }

const xmlSecTransformKlass xmlSecMSCryptoAes128CbcKlass =
    MSC_CIPHER_KLASS(xmlSecNameAes128Cbc, xmlSecHrefAes128Cbc);
const xmlSecTransformKlass xmlSecMSCryptoAes192CbcKlass =
    MSC_CIPHER_KLASS(xmlSecNameAes192Cbc, xmlSecHrefAes192Cbc);
const xmlSecTransformKlass xmlSecMSCryptoAes256CbcKlass =
    MSC_CIPHER_KLASS(xmlSecNameAes256Cbc, xmlSecHrefAes256Cbc);
const xmlSecTransformKlass xmlSecMSCryptoDes3CbcKlass =
    MSC_CIPHER_KLASS(xmlSecNameDes3Cbc, xmlSecHrefDes3Cbc);

int xmlSecMSCryptoGost28147CipherInitialize(xmlSecTransformPtr transform);
int xmlSecMSCryptoGost28147CipherSetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key);

// GOST 28147-89 works on the session key of the GOST 28147 key data, with that key's IV, mode
// and padding; the provider pads the last block.
const xmlSecTransformKlass xmlSecMSCryptoTransformGost28147TRVXMLSecKlass = {
    sizeof(xmlSecTransformKlass),
    xmlSecMSCryptoBlockCipherSize,
    xmlSecNameGost28147TRVXMLSec,
    xmlSecHrefGost28147TRVXMLSec,
    xmlSecTransformUsageEncryptionMethod,
    xmlSecMSCryptoGost28147CipherInitialize,
    xmlSecMSCryptoBlockCipherFinalize,
    NULL,
    NULL,
    xmlSecMSCryptoBlockCipherSetKeyReq,
    xmlSecMSCryptoGost28147CipherSetKey,
    NULL,
    xmlSecTransformDefaultGetDataType,
    xmlSecTransformDefaultPushBin,
    xmlSecTransformDefaultPopBin,
    NULL,
    NULL,
    xmlSecMSCryptoBlockCipherExecute,
    NULL,
    NULL,
};

// One row per supported transform, tying the klass address to the parameters the shared code
// needs.
struct CipherClass {
    xmlSecTransformId id;
    ALG_ID alg;
    xmlSecSize keySize;
    bool aes;
};
// Key sizes are in bytes. Triple DES takes 24, three 8-byte DES keys with their parity bits. A
// transform without a row here fails every MSC_ASSERT_CIPHER check, so a new klass needs a row as
// well as a getter.
const CipherClass kClasses[] = {
    {&xmlSecMSCryptoAes128CbcKlass, CALG_AES_128, 16, true},
    {&xmlSecMSCryptoAes192CbcKlass, CALG_AES_192, 24, true},
    {&xmlSecMSCryptoAes256CbcKlass, CALG_AES_256, 32, true},
    {&xmlSecMSCryptoDes3CbcKlass, CALG_3DES, 24, false},
    {&xmlSecMSCryptoTransformGost28147TRVXMLSecKlass, CALG_G28147, 32, false},
};

// Depends on algorithmIdentifier, so it gives a meaningful answer only after one of the
// initializers has run.
bool isGost(const xmlSecMSCryptoBlockCipherCtx* ctx) {
    return ctx->algorithmIdentifier == CALG_G28147;
}

// Linear search by klass id. A null result means the transform belongs to some other
// implementation, and the check macro below is built on that.
const CipherClass* classOf(xmlSecTransformPtr transform) {
    for (const CipherClass& c : kClasses) {
        if (xmlSecTransformCheckId(transform, c.id)) {
            return &c;
        }
    }
    return nullptr;
}

#define xmlSecMSCryptoBlockCipherCheckId(transform) (classOf(transform) != nullptr)
// Expands to two statements that return ret from the enclosing function, so it must not be the
// body of an if without braces. Passing it guarantees that cipherCtx points into the allocation
// and that classOf is not null.
#define MSC_ASSERT_CIPHER(transform, ret)                            \
    xmlSecAssert2(xmlSecMSCryptoBlockCipherCheckId(transform), ret); \
    xmlSecAssert2(xmlSecTransformCheckSize(transform, xmlSecMSCryptoBlockCipherSize), ret)
#define MSC_ASSERT_OPERATION(transform, ret)                                       \
    xmlSecAssert2(((transform)->operation == xmlSecTransformOperationEncrypt) ||   \
                      ((transform)->operation == xmlSecTransformOperationDecrypt), \
                  ret)

// Sets up AES and Triple DES from the kClasses row. The provider is acquired here, before any key
// is known, because SetKeyReq insists on it and SetKey imports into it.
int xmlSecMSCryptoBlockCipherInitialize(xmlSecTransformPtr transform) {
    MSC_ASSERT_CIPHER(transform, -1);
    xmlSecMSCryptoBlockCipherCtx* ctx = cipherCtx(transform);
    const CipherClass* c = classOf(transform);
    // Must come before the first step that can fail: Finalize then finds zero handles and releases
    // nothing it does not hold.
    memset(ctx, 0, sizeof(*ctx));
    ctx->algorithmIdentifier = c->alg;
    ctx->keySize = c->keySize;
    ctx->keyId = c->aes ? xmlSecMSCryptoKeyDataAesGetKlass() : xmlSecMSCryptoKeyDataDesGetKlass();
    ctx->providers = c->aes ? kAesProviders : kDes3Providers;
    // CRYPT_VERIFYCONTEXT with no container name asks for a context without a persistent key
    // container, which is enough since the keys are imported for the life of the transform.
    ctx->cryptProvider =
        xmlSecMSCryptoFindProvider(ctx->providers, NULL, CRYPT_VERIFYCONTEXT, TRUE);
    if (ctx->cryptProvider == 0) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecTransformGetName(transform)), "xmlSecMSCryptoFindProvider");
        return -1;
    }
    ctx->ctxInitialized = 0;
    return 0;
}

// Shared by all five transforms. It tolerates a half-built context, such as one whose key was
// never set, because each handle is tested first.
void xmlSecMSCryptoBlockCipherFinalize(xmlSecTransformPtr transform) {
    xmlSecAssert(xmlSecMSCryptoBlockCipherCheckId(transform));
    xmlSecAssert(xmlSecTransformCheckSize(transform, xmlSecMSCryptoBlockCipherSize));
    xmlSecMSCryptoBlockCipherCtx* ctx = cipherCtx(transform);
    // Keys go before the provider context, since a key handle is no longer valid once its context
    // has been released.
    if (ctx->cryptKey != 0) {
        CryptDestroyKey(ctx->cryptKey);
    }
    if (ctx->pubPrivKey != 0) {
        CryptDestroyKey(ctx->pubPrivKey);
    }
    if (ctx->cryptProvider != 0) {
        CryptReleaseContext(ctx->cryptProvider, 0);
    }
    // Clears the handle values, so a repeated call would find nothing left to release.
    memset(ctx, 0, sizeof(*ctx));
}

// Tells the key search what to look for: a symmetric key of this cipher's type, usable for the
// direction of the operation. The operation therefore has to be set on the transform beforehand.
int xmlSecMSCryptoBlockCipherSetKeyReq(xmlSecTransformPtr transform, xmlSecKeyReqPtr keyReq) {
    MSC_ASSERT_CIPHER(transform, -1);
    MSC_ASSERT_OPERATION(transform, -1);
    xmlSecAssert2(keyReq != NULL, -1);
    xmlSecMSCryptoBlockCipherCtx* ctx = cipherCtx(transform);
    // GOST is exempt because its provider arrives with the key, after this request has been
    // answered.
    xmlSecAssert2(isGost(ctx) || ctx->cryptProvider != 0, -1);
    keyReq->keyId = ctx->keyId;
    keyReq->keyType = xmlSecKeyDataTypeSymmetric;
    keyReq->keyUsage = transform->operation == xmlSecTransformOperationEncrypt
                           ? xmlSecKeyUsageEncrypt
                           : xmlSecKeyUsageDecrypt;
    // The request is in bits: AES-128 asks for 8 * 16 = 128 and Triple DES for 8 * 24 = 192,
    // parity bits included.
    keyReq->keyBitsSize = 8 * ctx->keySize;
    return 0;
}

// Turns the raw key bytes into a CryptoAPI session key in ctx->cryptKey. The IV is not touched
// here; it is set when the first data is executed.
int xmlSecMSCryptoBlockCipherSetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key) {
    MSC_ASSERT_CIPHER(transform, -1);
    MSC_ASSERT_OPERATION(transform, -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecMSCryptoBlockCipherCtx* ctx = cipherCtx(transform);
    // A transform takes one key in its life. Importing a second would overwrite the handle and
    // leak the first.
    xmlSecAssert2(ctx->cryptKey == 0, -1);
    xmlSecAssert2(ctx->keyId != NULL, -1);
    xmlSecAssert2(xmlSecKeyCheckId(key, ctx->keyId), -1);
    xmlSecAssert2(ctx->keySize > 0, -1);
    xmlSecBufferPtr buffer = xmlSecKeyDataBinaryValueGetBuffer(xmlSecKeyGetValue(key));
    xmlSecAssert2(buffer != NULL, -1);
    xmlSecByte* bufData = xmlSecBufferGetData(buffer);
    xmlSecAssert2(bufData != NULL, -1);
    // A shorter key is refused; a longer one is accepted, and its first keySize bytes are
    // imported.
    if (xmlSecBufferGetSize(buffer) < ctx->keySize) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(xmlSecTransformGetName(transform)), NULL,
                    XMLSEC_ERRORS_R_INVALID_KEY_DATA_SIZE,
                    "invalid key data size: actual=%ld and expected=%ld",
                    (long)xmlSecBufferGetSize(buffer), (long)ctx->keySize);
        return -1;
    }
    // Has to precede the import, which takes pubPrivKey as the key that goes with the plain bytes.
    // The handle is stored in the context, so Finalize destroys it even when the import fails.
    if (!mscrypto::exponentOneKey(ctx->cryptProvider, &ctx->pubPrivKey,
                                  MSC_NAME(xmlSecTransformGetName(transform)))) {
        return -1;
    }
    if (!xmlSecMSCryptoImportPlainSessionBlob(ctx->cryptProvider, ctx->pubPrivKey,
                                              ctx->algorithmIdentifier, bufData, ctx->keySize, TRUE,
                                              &ctx->cryptKey)) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecTransformGetName(transform)),
                       "xmlSecMSCryptoImportPlainSessionBlob");
        return -1;
    }
    return 0;
}

// Asks the session key for its block length and converts it to bytes: KP_BLOCKLEN reports bits, so
// AES gives 128 / 8 = 16 and Triple DES 64 / 8 = 8. Fails if no key has been set.
int blockLength(xmlSecMSCryptoBlockCipherCtx* ctx, const xmlChar* name, DWORD* blockLen) {
    xmlSecAssert2(ctx->cryptKey != 0, -1);
    DWORD bits = 0;
    DWORD size = sizeof(bits);
    if (!CryptGetKeyParam(ctx->cryptKey, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&bits), &size, 0)) {
        MSC_PLATFORM_ERROR(MSC_NAME(name), "CryptGetKeyParam");
        return -1;
    }
    *blockLen = bits / 8;
    // Later code takes remainders by this value, so zero must not get through.
    xmlSecAssert2(*blockLen > 0, -1);
    return 0;
}

// Settles the IV for the message. Encryption appends it to out in the clear, ahead of any cipher
// text; decryption takes it off the head of in. A return of 0 does not prove that it is done: with
// too little input ctxInitialized stays 0, and the caller has to test that flag.
int xmlSecMSCryptoBlockCipherCtxInit(xmlSecMSCryptoBlockCipherCtx* ctx, xmlSecBufferPtr in,
                                     xmlSecBufferPtr out, int encrypt, const xmlChar* name) {
    DWORD blockLen = 0;
    if (blockLength(ctx, name, &blockLen) < 0) {
        return -1;
    }
    if (encrypt) {
        xmlSecSize outSize = xmlSecBufferGetSize(out);
        if (xmlSecBufferSetSize(out, outSize + blockLen) < 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), "xmlSecBufferSetSize",
                        XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu",
                        (unsigned long)(outSize + blockLen));
            return -1;
        }
        // Fetched after the resize, because growing the buffer may move its memory.
        BYTE* iv = xmlSecBufferGetData(out) + outSize;
        if (isGost(ctx)) {
            // The key's own IV, which its generation chose at random.
            DWORD dwIVLen = blockLen;
            if (!CryptGetKeyParam(ctx->cryptKey, KP_IV, iv, &dwIVLen, 0)) {
                MSC_PLATFORM_ERROR(MSC_NAME(name), "CryptGetKeyParam");
                return -1;
            }
            xmlSecAssert2(dwIVLen > 0, -1);
            ctx->ctxInitialized = 1;
            return 0;
        }
        // Each message gets a fresh random IV, so equal plain texts under one key do not give
        // equal cipher texts.
        if (!CryptGenRandom(ctx->cryptProvider, blockLen, iv)) {
            char prefix[32];
            snprintf(prefix, sizeof(prefix), "len=%d", (int)blockLen);
            xmlSecMSCryptoReportPlatformError(__FILE__, __LINE__, __XMLSEC_FUNCTION__,
                                              MSC_NAME(name), "CryptGenRandom", prefix);
            return -1;
        }
        // The same bytes that were written to out become the chaining value for the first block;
        // the receiver can decrypt that block only if the two agree.
        if (!CryptSetKeyParam(ctx->cryptKey, KP_IV, iv, 0)) {
            MSC_PLATFORM_ERROR(MSC_NAME(name), "CryptSetKeyParam");
            return -1;
        }
    } else {
        if (xmlSecBufferGetSize(in) < blockLen) {
            return 0;  // wait for the whole IV
        }
        xmlSecAssert2(xmlSecBufferGetData(in) != NULL, -1);
        // CryptoAPI reads one block's worth of bytes from the pointer without being told a length,
        // hence the size check above.
        if (!CryptSetKeyParam(ctx->cryptKey, KP_IV, xmlSecBufferGetData(in), 0)) {
            MSC_PLATFORM_ERROR(MSC_NAME(name), "CryptSetKeyParam");
            return -1;
        }
        // The IV must leave the input, or Update would decrypt it as the first block of data.
        if (xmlSecBufferRemoveHead(in, blockLen) < 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), "xmlSecBufferRemoveHead",
                        XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%d", (int)blockLen);
            return -1;
        }
    }
    ctx->ctxInitialized = 1;
    return 0;
}

// Runs count bytes of the output tail through the cipher, final = false always.
int crypt(xmlSecMSCryptoBlockCipherCtx* ctx, BYTE* data, DWORD count, DWORD room, int encrypt,
          const xmlChar* name) {
    // In and out parameter: the byte count goes in and the provider's count comes back.
    DWORD length = count;
    // With the final flag FALSE the provider neither adds nor removes padding and keeps the
    // chaining value in the key handle for the next call. In return count must be a multiple of
    // the block length. The work is done in place, and room is the space available at data.
    BOOL ok = encrypt ? CryptEncrypt(ctx->cryptKey, 0, FALSE, 0, data, &length, room)
                      : CryptDecrypt(ctx->cryptKey, 0, FALSE, 0, data, &length);
    if (!ok) {
        MSC_PLATFORM_ERROR(MSC_NAME(name), encrypt ? "CryptEncrypt" : "CryptDecrypt");
        return -1;
    }
    // Without provider padding the length cannot change, so a different count means the output is
    // not what the callers sized their buffers for.
    if (length != count) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), "CryptEn/Decrypt",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%u", (unsigned)length);
        return -1;
    }
    return 0;
}

// Moves as many whole blocks as allowed from in to the end of out. What remains in in is completed
// by later input or handled by the final step.
int xmlSecMSCryptoBlockCipherCtxUpdate(xmlSecMSCryptoBlockCipherCtx* ctx, xmlSecBufferPtr in,
                                       xmlSecBufferPtr out, int encrypt, const xmlChar* name) {
    DWORD blockLen = 0;
    if (blockLength(ctx, name, &blockLen) < 0) {
        return -1;
    }
    xmlSecSize inSize = xmlSecBufferGetSize(in);
    if (inSize < blockLen) {
        return 0;
    }
    // Decryption keeps at least the last block for the final step, which checks the padding.
    xmlSecSize count = encrypt ? inSize : inSize - 1;
    // Rounds down to whole blocks. With 16-byte blocks, encrypting 40 bytes takes 32 and leaves 8.
    // Decrypting 48 starts from 47 and takes 32, leaving a full block of 16; decrypting exactly 16
    // takes none.
    count -= count % blockLen;
    if (count == 0) {
        return 0;
    }
    xmlSecSize outSize = xmlSecBufferGetSize(out);
    // Reserves capacity without changing the size of out. The size grows only after the cipher
    // call succeeds, so a failure leaves no partial result counted as output.
    if (xmlSecBufferSetMaxSize(out, outSize + count + blockLen) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), "xmlSecBufferSetMaxSize",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu",
                    (unsigned long)(outSize + count + blockLen));
        return -1;
    }
    BYTE* data = xmlSecBufferGetData(out) + outSize;
    memcpy(data, xmlSecBufferGetData(in), count);
    if (crypt(ctx, data, count, count + blockLen, encrypt, name) < 0) {
        return -1;
    }
    if (xmlSecBufferSetSize(out, outSize + count) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), "xmlSecBufferSetSize",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu", (unsigned long)(outSize + count));
        return -1;
    }
    // Drops just the processed bytes; the remainder moves to the head and is joined by the next
    // input.
    if (xmlSecBufferRemoveHead(in, count) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), "xmlSecBufferRemoveHead",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu", (unsigned long)count);
        return -1;
    }
    return 0;
}

// Handles the last block for AES and Triple DES. It expects Update to have run on the same input
// first, leaving less than a block when encrypting and exactly one block when decrypting.
int xmlSecMSCryptoBlockCipherCtxFinal(xmlSecMSCryptoBlockCipherCtx* ctx, xmlSecBufferPtr in,
                                      xmlSecBufferPtr out, int encrypt, const xmlChar* name) {
    DWORD blockLen = 0;
    if (blockLength(ctx, name, &blockLen) < 0) {
        return -1;
    }
    xmlSecSize inSize = xmlSecBufferGetSize(in);
    if (encrypt) {
        xmlSecAssert2(inSize < (size_t)blockLen, -1);
        // Stretches the remainder to a full block in place, to hold the padding. An empty
        // remainder becomes a whole block of padding, so the receiver always has a pad count to
        // read.
        if (xmlSecBufferSetSize(in, blockLen) < 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), "xmlSecBufferSetSize",
                        XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%d", (int)blockLen);
            return -1;
        }
        BYTE* inBuf = xmlSecBufferGetData(in);
        // Fills the bytes between the data and the count at random. When 15 of 16 bytes are data
        // there is no gap, and the call is skipped.
        if (inSize + 1 < blockLen &&
            !CryptGenRandom(ctx->cryptProvider, blockLen - inSize - 1, inBuf + inSize)) {
            MSC_PLATFORM_ERROR(MSC_NAME(name), "CryptGenRandom");
            return -1;
        }
        // The last byte counts all padding including itself: 5 data bytes in a 16-byte block give
        // 10 random bytes and then 11; no data gives 15 random bytes and then 16.
        inBuf[blockLen - 1] = (BYTE)(blockLen - inSize);
    } else if (inSize != blockLen) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is not equal to expected=%lu", "Input data",
                    (unsigned long)inSize, (unsigned long)blockLen);
        return -1;
    }
    xmlSecSize outSize = xmlSecBufferGetSize(out);
    if (xmlSecBufferSetMaxSize(out, outSize + 2 * blockLen) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), "xmlSecBufferSetMaxSize",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu",
                    (unsigned long)(outSize + 2 * blockLen));
        return -1;
    }
    BYTE* data = xmlSecBufferGetData(out) + outSize;
    memcpy(data, xmlSecBufferGetData(in), blockLen);
    // Goes through crypt with the final flag off, so the provider leaves the padding bytes alone
    // in both directions.
    if (crypt(ctx, data, blockLen, 2 * blockLen, encrypt, name) < 0) {
        return -1;
    }
    xmlSecSize keep = blockLen;
    if (!encrypt) {
        // A pad count of 1 to the block length is the only valid one; anything else means the
        // cipher text or the key is wrong.
        DWORD pad = data[blockLen - 1];
        if (pad == 0 || pad > blockLen) {
            xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                        "invalid size for '%s': actual=%lu is less than expected=%lu",
                        "Input data padding", (unsigned long)blockLen, (unsigned long)pad);
            // The decrypted block already lies in out's memory beyond its recorded size, so it is
            // wiped before the error is returned.
            Trovane::secure_wipe(data, blockLen);
            return -1;
        }
        keep = blockLen - pad;
    }
    // For decryption this cuts the padding off by not counting it; for encryption keep is the full
    // block.
    if (xmlSecBufferSetSize(out, outSize + keep) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), "xmlSecBufferSetSize",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu", (unsigned long)(outSize + keep));
        return -1;
    }
    if (xmlSecBufferRemoveHead(in, blockLen) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), "xmlSecBufferRemoveHead",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%d", (int)blockLen);
        return -1;
    }
    return 0;
}

// Last step for GOST, where padding is the provider's work. It differs from the CBC version in
// passing the final flag as TRUE and in accepting whatever length the provider returns.
int xmlSecMSCryptoGost28147CipherFinal(xmlSecMSCryptoBlockCipherCtx* ctx, xmlSecBufferPtr in,
                                       xmlSecBufferPtr out, int encrypt, const xmlChar* name) {
    xmlSecAssert2(ctx->ctxInitialized != 0, -1);
    DWORD blockLen = 0;
    if (blockLength(ctx, name, &blockLen) < 0) {
        return -1;
    }
    xmlSecSize inSize = xmlSecBufferGetSize(in);
    if (!encrypt && inSize != blockLen) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is not equal to expected=%lu", "Input data",
                    (unsigned long)inSize, (unsigned long)blockLen);
        return -1;
    }
    if (encrypt) {
        xmlSecAssert2(inSize < (size_t)blockLen, -1);
    }
    xmlSecSize outSize = xmlSecBufferGetSize(out);
    // The extra block leaves room for the padding that encryption may add to the remainder.
    if (xmlSecBufferSetMaxSize(out, outSize + inSize + blockLen) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), "xmlSecBufferSetMaxSize",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu",
                    (unsigned long)(outSize + inSize + blockLen));
        return -1;
    }
    BYTE* data = xmlSecBufferGetData(out) + outSize;
    // Encryption may arrive here with nothing left over, when the data was a whole number of
    // blocks.
    if (inSize > 0) {
        memcpy(data, xmlSecBufferGetData(in), inSize);
    }
    // Holds the input count before the call and the result count after it: padding can make it
    // larger on encryption and smaller on decryption. The new size of out is therefore computed
    // from length, not inSize.
    DWORD length = inSize;
    BOOL ok = encrypt ? CryptEncrypt(ctx->cryptKey, 0, TRUE, 0, data, &length, inSize + blockLen)
                      : CryptDecrypt(ctx->cryptKey, 0, TRUE, 0, data, &length);
    if (!ok) {
        MSC_PLATFORM_ERROR(MSC_NAME(name), encrypt ? "CryptEncrypt" : "CryptDecrypt");
        return -1;
    }
    if (xmlSecBufferSetSize(out, outSize + length) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), "xmlSecBufferSetSize",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu", (unsigned long)(outSize + length));
        return -1;
    }
    if (xmlSecBufferRemoveHead(in, inSize) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), "xmlSecBufferRemoveHead",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu", (unsigned long)inSize);
        return -1;
    }
    return 0;
}

// Acquires no provider and leaves cryptProvider at 0 until SetKey. Setting algorithmIdentifier is
// what makes isGost true and steers Execute to the GOST final step.
int xmlSecMSCryptoGost28147CipherInitialize(xmlSecTransformPtr transform) {
    MSC_ASSERT_CIPHER(transform, -1);
    xmlSecMSCryptoBlockCipherCtx* ctx = cipherCtx(transform);
    memset(ctx, 0, sizeof(*ctx));
    ctx->algorithmIdentifier = CALG_G28147;
    ctx->keyId = xmlSecMSCryptoKeyDataGost28147GetKlass();
    ctx->keySize = 32;
    return 0;
}

// Takes a ready session key handle from the key data instead of importing bytes, so pubPrivKey is
// not needed.
int xmlSecMSCryptoGost28147CipherSetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key) {
    MSC_ASSERT_CIPHER(transform, -1);
    MSC_ASSERT_OPERATION(transform, -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecMSCryptoBlockCipherCtx* ctx = cipherCtx(transform);
    xmlSecAssert2(ctx->cryptKey == 0, -1);
    xmlSecAssert2(ctx->keyId != NULL, -1);
    xmlSecAssert2(xmlSecKeyCheckId(key, ctx->keyId), -1);
    xmlSecAssert2(ctx->keySize > 0, -1);
    // Fills both the key and the provider handle of the context. Finalize destroys the one and
    // releases the other, so both must be the transform's own to give up. The second argument
    // tells the key data whether the handle is for encryption.
    if (xmlSecMSCryptoKeyDataGost28147GetKeyHandle(
            key, transform->operation == xmlSecTransformOperationEncrypt, &ctx->cryptKey,
            &ctx->cryptProvider) < 0) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecTransformGetName(transform)),
                       "xmlSecMSCryptoKeyDataGost28147GetKeyHandle");
        return -1;
    }
    return 0;
}

// Driven repeatedly with input in pieces of any size; last marks the final call. AES-encrypting 20
// bytes in one call writes a 16-byte IV, one block from Update and one padded block, 48 bytes in
// all. Decrypting those takes off the IV, sends 16 bytes through Update and 16 through the final
// step, where a count of 12 keeps 4, giving 20 again.
int xmlSecMSCryptoBlockCipherExecute(xmlSecTransformPtr transform, int last,
                                     xmlSecTransformCtxPtr transformCtx) {
    MSC_ASSERT_CIPHER(transform, -1);
    MSC_ASSERT_OPERATION(transform, -1);
    xmlSecAssert2(transformCtx != NULL, -1);
    xmlSecMSCryptoBlockCipherCtx* ctx = cipherCtx(transform);
    xmlSecBufferPtr in = &transform->inBuf;
    xmlSecBufferPtr out = &transform->outBuf;
    const int encrypt = transform->operation == xmlSecTransformOperationEncrypt;
    const xmlChar* name = xmlSecTransformGetName(transform);

    if (transform->status == xmlSecTransformStatusNone) {
        transform->status = xmlSecTransformStatusWorking;
    }
    if (transform->status == xmlSecTransformStatusWorking) {
        // Retried on each call until the IV is settled, since a decryption's first pieces may be
        // shorter than one block.
        if (ctx->ctxInitialized == 0) {
            if (xmlSecMSCryptoBlockCipherCtxInit(ctx, in, out, encrypt, name) < 0) {
                MSC_CALL_ERROR(MSC_NAME(name), "xmlSecMSCryptoBlockCipherCtxInit");
                return -1;
            }
        }
        // The input ended before a whole IV arrived. This must be tested before the quiet return
        // below, or a truncated message would pass as success.
        if (ctx->ctxInitialized == 0 && last != 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), NULL, XMLSEC_ERRORS_R_INVALID_DATA,
                        "%s", "not enough data to initialize transform");
            return -1;
        }
        if (ctx->ctxInitialized == 0) {
            return 0;
        }
        // Runs on the last call as well, because both final steps count on the whole blocks having
        // been taken already.
        if (xmlSecMSCryptoBlockCipherCtxUpdate(ctx, in, out, encrypt, name) < 0) {
            MSC_CALL_ERROR(MSC_NAME(name), "xmlSecMSCryptoBlockCipherCtxUpdate");
            return -1;
        }
        if (last && isGost(ctx)) {
            if (xmlSecMSCryptoGost28147CipherFinal(ctx, in, out, encrypt, name) < 0) {
                MSC_CALL_ERROR(MSC_NAME(name), "xmlSecMSCryptoGost28147CipherFinal");
                return -1;
            }
            // Set only after the final step succeeds; from then on no further data is accepted.
            transform->status = xmlSecTransformStatusFinished;
        } else if (last) {
            if (xmlSecMSCryptoBlockCipherCtxFinal(ctx, in, out, encrypt, name) < 0) {
                MSC_CALL_ERROR(MSC_NAME(name), "xmlSecMSCryptoBlockCipherCtxFinal");
                return -1;
            }
            transform->status = xmlSecTransformStatusFinished;
        }
    } else if (transform->status == xmlSecTransformStatusFinished) {
        // Further calls after the end are harmless as long as they bring no new input.
        xmlSecAssert2(xmlSecBufferGetSize(in) == 0, -1);
    } else {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(name), NULL, XMLSEC_ERRORS_R_INVALID_STATUS,
                    "transformStatus=%d", (int)transform->status);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

// The getters return the address of the static klass, and that address is the transform's id:
// classOf recognizes a transform by comparing it with the same pointers in kClasses.
xmlSecTransformId xmlSecMSCryptoTransformAes128CbcGetKlass(void) {
    return &xmlSecMSCryptoAes128CbcKlass;
}
xmlSecTransformId xmlSecMSCryptoTransformAes192CbcGetKlass(void) {
    return &xmlSecMSCryptoAes192CbcKlass;
}
xmlSecTransformId xmlSecMSCryptoTransformAes256CbcGetKlass(void) {
    return &xmlSecMSCryptoAes256CbcKlass;
}
xmlSecTransformId xmlSecMSCryptoTransformDes3CbcGetKlass(void) {
    return &xmlSecMSCryptoDes3CbcKlass;
}
xmlSecTransformId xmlSecMSCryptoTransformGost28147TRVXMLSecGetKlass(void) {
    return &xmlSecMSCryptoTransformGost28147TRVXMLSecKlass;
}

}  // extern "C"

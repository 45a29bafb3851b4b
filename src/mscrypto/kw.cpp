// Key wrap of XML Encryption: AES key wrap (RFC 3394) with 128-, 192- and 256-bit keys and the
// Triple DES key wrap of RFC 3217, over CryptoAPI session keys imported from the key's bytes.
// The library does not export its wrap algorithms, so they are written here over the block
// primitives.
#include <xmlsec/buffer.h>
#include <xmlsec/keys.h>
#include <xmlsec/transforms.h>

#include <cstring>
#include <vector>

#include "mscrypto/private.h"

namespace {

// Wraps and unwraps a symmetric key for one whole input. A class table ties each transform id to
// its algorithm and key size, and the context behind the transform carries handles and key bytes
// between callbacks. kwInitialize must run first, then kwSetKey, then kwExecute, which lets input
// gather until the last call and hands it to aesWrap or des3Wrap. Both work on scratch vectors and
// import session keys from the stored bytes, and kwExecute copies their result to the output
// buffer. kwFinalize releases the handles.
const xmlSecMSCryptoProviderInfo kAesProviders[] = {
    {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES}, {MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES}, {nullptr, 0}};
// Each provider list closes with a null entry, so a new provider has to go before it.
const xmlSecMSCryptoProviderInfo kDes3Providers[] = {
    {MS_STRONG_PROV_A, PROV_RSA_FULL}, {MS_ENHANCED_PROV_A, PROV_RSA_FULL}, {nullptr, 0}};
// Hashing has its own list because it runs on a separate provider handle, which may come from a
// different provider than the cipher's.
const xmlSecMSCryptoProviderInfo kSha1Providers[] = {
    {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES}, {MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES},
    {MS_STRONG_PROV_A, PROV_RSA_FULL},     {MS_ENHANCED_PROV_A, PROV_RSA_FULL},
    {MS_DEF_PROV_A, PROV_RSA_FULL},        {nullptr, 0}};

// Start value of the register a when wrapping, and the value a must hold again after unwrapping.
// It is the integrity check of the AES wrap.
const xmlSecByte kAesIv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};
// IV of the outer Triple DES pass only; the inner pass uses eight random bytes that travel inside
// the wrapped data.
const xmlSecByte kDes3Iv[8] = {0x4a, 0xdd, 0xa2, 0x2c, 0x79, 0xe8, 0x21, 0x05};

// One context for both families; the Triple DES one also hashes.
struct xmlSecMSCryptoKWCtx {
    ALG_ID algorithmIdentifier;
    const xmlSecMSCryptoProviderInfo* providers;
    xmlSecKeyDataId keyId;
    // In bytes; kwSetKeyReq multiplies it by 8 for the key request.
    xmlSecSize keySize;
    HCRYPTPROV cryptProvider;
    // Stays 0 for AES, which needs no hash.
    HCRYPTPROV sha1CryptProvider;
    // Set by kwSetKey and passed to each session key import, so it has to outlive those imports.
    HCRYPTKEY pubPrivKey;
    // The context's own copy of exactly keySize key bytes. It is empty until kwSetKey succeeds,
    // which kwExecute uses to detect a missing key.
    xmlSecBuffer keyBuffer;
};

// The class structures give this as the object size, so the library allocates the transform and
// the context as one block.
const xmlSecSize kKWSize = sizeof(xmlSecTransform) + sizeof(xmlSecMSCryptoKWCtx);

// The context starts directly after the transform structure. The pointer is valid only if the
// object was allocated with kKWSize, so the callbacks check the size before calling this.
xmlSecMSCryptoKWCtx* kwCtx(xmlSecTransformPtr transform) {
    return reinterpret_cast<xmlSecMSCryptoKWCtx*>(reinterpret_cast<xmlSecByte*>(transform) +
                                                  sizeof(xmlSecTransform));
}

// Declared ahead because the class structures take these addresses, while the definitions reach
// the same structures through kClasses.
int kwInitialize(xmlSecTransformPtr transform);
void kwFinalize(xmlSecTransformPtr transform);
int kwSetKeyReq(xmlSecTransformPtr transform, xmlSecKeyReqPtr keyReq);
int kwSetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key);
int kwExecute(xmlSecTransformPtr transform, int last, xmlSecTransformCtxPtr transformCtx);

// The values are positional and must follow the field order of xmlSecTransformKlass. The default
// push and pop functions move data through inBuf and outBuf and call kwExecute to process it.
#define MSC_KW_KLASS(name, href)                                                                 \
    {                                                                                            \
        sizeof(xmlSecTransformKlass), kKWSize, name, href, xmlSecTransformUsageEncryptionMethod, \
            kwInitialize, kwFinalize, NULL, NULL, kwSetKeyReq, kwSetKey, NULL,                   \
            xmlSecTransformDefaultGetDataType, xmlSecTransformDefaultPushBin,                    \
            xmlSecTransformDefaultPopBin, NULL, NULL, kwExecute, NULL, NULL                      \
    }

const xmlSecTransformKlass xmlSecMSCryptoKWAes128Klass =
    MSC_KW_KLASS(xmlSecNameKWAes128, xmlSecHrefKWAes128);
const xmlSecTransformKlass xmlSecMSCryptoKWAes192Klass =
    MSC_KW_KLASS(xmlSecNameKWAes192, xmlSecHrefKWAes192);
const xmlSecTransformKlass xmlSecMSCryptoKWAes256Klass =
    MSC_KW_KLASS(xmlSecNameKWAes256, xmlSecHrefKWAes256);
const xmlSecTransformKlass xmlSecMSCryptoKWDes3Klass =
    MSC_KW_KLASS(xmlSecNameKWDes3, xmlSecHrefKWDes3);

struct KWClass {
    xmlSecTransformId id;
    ALG_ID alg;
    xmlSecSize keySize;
};
// Sizes are in bytes. The 24 of Triple DES counts three 8-byte DES keys with their parity bits, so
// it is requested as 192 bits, not 168.
const KWClass kClasses[] = {
    {&xmlSecMSCryptoKWAes128Klass, CALG_AES_128, 16},
    {&xmlSecMSCryptoKWAes192Klass, CALG_AES_192, 24},
    {&xmlSecMSCryptoKWAes256Klass, CALG_AES_256, 32},
    {&xmlSecMSCryptoKWDes3Klass, CALG_3DES, 24},
};

// Returns null for a transform of another class, which is what the assertions below test. A new
// wrap algorithm needs a row in kClasses or each callback will reject it.
const KWClass* classOf(xmlSecTransformPtr transform) {
    for (const KWClass& c : kClasses) {
        if (xmlSecTransformCheckId(transform, c.id)) {
            return &c;
        }
    }
    return nullptr;
}

// Expands to two statements, so it cannot be the unbraced body of an if.
#define MSC_ASSERT_KW(transform, ret)                  \
    xmlSecAssert2(classOf(transform) != nullptr, ret); \
    xmlSecAssert2(xmlSecTransformCheckSize(transform, kKWSize), ret)
#define MSC_ASSERT_OPERATION(transform, ret)                                       \
    xmlSecAssert2(((transform)->operation == xmlSecTransformOperationEncrypt) ||   \
                      ((transform)->operation == xmlSecTransformOperationDecrypt), \
                  ret)

// Relies on algorithmIdentifier, so kwInitialize must set that field before its first call here.
bool isDes3(const xmlSecMSCryptoKWCtx* ctx) {
    return ctx->algorithmIdentifier == CALG_3DES;
}

int kwInitialize(xmlSecTransformPtr transform) {
    MSC_ASSERT_KW(transform, -1);
    xmlSecMSCryptoKWCtx* ctx = kwCtx(transform);
    const KWClass* c = classOf(transform);
    // Zeroing comes before any acquisition, since kwFinalize takes 0 to mean that a handle was
    // never obtained. After a later failure, what was already acquired stays in the context for
    // kwFinalize to release.
    memset(ctx, 0, sizeof(*ctx));
    ctx->algorithmIdentifier = c->alg;
    ctx->keySize = c->keySize;
    ctx->keyId =
        isDes3(ctx) ? xmlSecMSCryptoKeyDataDesGetKlass() : xmlSecMSCryptoKeyDataAesGetKlass();
    ctx->providers = isDes3(ctx) ? kDes3Providers : kAesProviders;
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));
    if (xmlSecBufferInitialize(&ctx->keyBuffer, 0) < 0) {
        MSC_CALL_ERROR(name, "xmlSecBufferInitialize");
        return -1;
    }
    // CRYPT_VERIFYCONTEXT asks for a context without a persisted key container; the wrapping key
    // is imported from bytes instead.
    ctx->cryptProvider =
        xmlSecMSCryptoFindProvider(ctx->providers, NULL, CRYPT_VERIFYCONTEXT, TRUE);
    if (ctx->cryptProvider == 0) {
        MSC_CALL_ERROR(name, "xmlSecMSCryptoFindProvider");
        return -1;
    }
    if (isDes3(ctx)) {
        ctx->sha1CryptProvider =
            xmlSecMSCryptoFindProvider(kSha1Providers, NULL, CRYPT_VERIFYCONTEXT, TRUE);
        if (ctx->sha1CryptProvider == 0) {
            MSC_CALL_ERROR(name, "xmlSecMSCryptoFindProvider");
            return -1;
        }
    }
    return 0;
}

void kwFinalize(xmlSecTransformPtr transform) {
    xmlSecAssert(classOf(transform) != nullptr);
    xmlSecAssert(xmlSecTransformCheckSize(transform, kKWSize));
    xmlSecMSCryptoKWCtx* ctx = kwCtx(transform);
    // The key goes before its provider context, because a CryptoAPI key handle is not usable once
    // its context is released.
    if (ctx->pubPrivKey != 0) {
        CryptDestroyKey(ctx->pubPrivKey);
    }
    if (ctx->cryptProvider != 0) {
        CryptReleaseContext(ctx->cryptProvider, 0);
    }
    if (ctx->sha1CryptProvider != 0) {
        CryptReleaseContext(ctx->sha1CryptProvider, 0);
    }
    xmlSecBufferFinalize(&ctx->keyBuffer);
    memset(ctx, 0, sizeof(*ctx));
}

int kwSetKeyReq(xmlSecTransformPtr transform, xmlSecKeyReqPtr keyReq) {
    MSC_ASSERT_KW(transform, -1);
    MSC_ASSERT_OPERATION(transform, -1);
    xmlSecAssert2(keyReq != NULL, -1);
    xmlSecMSCryptoKWCtx* ctx = kwCtx(transform);
    xmlSecAssert2(ctx->cryptProvider != 0, -1);
    keyReq->keyId = ctx->keyId;
    keyReq->keyType = xmlSecKeyDataTypeSymmetric;
    // Wrapping asks for a key allowed to encrypt and unwrapping for one allowed to decrypt, so the
    // operation must be set before this call.
    keyReq->keyUsage = transform->operation == xmlSecTransformOperationEncrypt
                           ? xmlSecKeyUsageEncrypt
                           : xmlSecKeyUsageDecrypt;
    keyReq->keyBitsSize = 8 * ctx->keySize;
    return 0;
}

int kwSetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key) {
    MSC_ASSERT_KW(transform, -1);
    MSC_ASSERT_OPERATION(transform, -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecMSCryptoKWCtx* ctx = kwCtx(transform);
    xmlSecAssert2(xmlSecKeyDataCheckId(xmlSecKeyGetValue(key), ctx->keyId), -1);
    xmlSecBufferPtr buffer = xmlSecKeyDataBinaryValueGetBuffer(xmlSecKeyGetValue(key));
    xmlSecAssert2(buffer != NULL, -1);
    // A longer key passes and only its first keySize bytes are used: 32 bytes given to the 128-bit
    // wrap leave the first 16. A shorter one is refused.
    if (xmlSecBufferGetSize(buffer) < ctx->keySize) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(xmlSecTransformGetName(transform)), NULL,
                    XMLSEC_ERRORS_R_INVALID_KEY_DATA_SIZE,
                    "invalid key data size: actual=%ld and expected=%ld",
                    (long)xmlSecBufferGetSize(buffer), (long)ctx->keySize);
        return -1;
    }
    if (xmlSecBufferSetData(&ctx->keyBuffer, xmlSecBufferGetData(buffer), ctx->keySize) < 0) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecTransformGetName(transform)), "xmlSecBufferSetData");
        return -1;
    }
    // Creates the handle that importKey passes along with the plain key bytes, so no session key
    // can be imported before this succeeds.
    if (!mscrypto::exponentOneKey(ctx->cryptProvider, &ctx->pubPrivKey,
                                  MSC_NAME(xmlSecTransformGetName(transform)))) {
        return -1;
    }
    return 0;
}

// A session key of the wrapping key, ECB for AES blocks, CBC with the IV for Triple DES.
HCRYPTKEY importKey(xmlSecMSCryptoKWCtx* ctx, const xmlSecByte* iv) {
    // The caller owns the returned handle and must destroy it; 0 means failure, already reported.
    // The mode is set explicitly, and the IV only for CBC.
    HCRYPTKEY key = 0;
    if (!xmlSecMSCryptoImportPlainSessionBlob(
            ctx->cryptProvider, ctx->pubPrivKey, ctx->algorithmIdentifier,
            xmlSecBufferGetData(&ctx->keyBuffer), ctx->keySize, TRUE, &key)) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoImportPlainSessionBlob");
        return 0;
    }
    DWORD mode = iv == nullptr ? CRYPT_MODE_ECB : CRYPT_MODE_CBC;
    if (!CryptSetKeyParam(key, KP_MODE, reinterpret_cast<BYTE*>(&mode), 0) ||
        (iv != nullptr && !CryptSetKeyParam(key, KP_IV, iv, 0))) {
        MSC_PLATFORM_ERROR(NULL, "CryptSetKeyParam");
        CryptDestroyKey(key);
        return 0;
    }
    return key;
}

// Runs whole blocks in place; final = false, so the provider never pads.
bool cryptBlocks(HCRYPTKEY key, bool encrypt, xmlSecByte* data, DWORD size) {
    // In and out: the call replaces it with the number of bytes produced. Since the data must be
    // whole blocks and nothing is padded, any other count than size is a failure.
    DWORD length = size;
    BOOL ok = encrypt ? CryptEncrypt(key, 0, FALSE, 0, data, &length, size)
                      : CryptDecrypt(key, 0, FALSE, 0, data, &length);
    if (!ok || length != size) {
        MSC_PLATFORM_ERROR(NULL, encrypt ? "CryptEncrypt" : "CryptDecrypt");
        return false;
    }
    return true;
}

// RFC 3394 section 2.2.1 and 2.2.2.
int aesWrap(xmlSecMSCryptoKWCtx* ctx, bool encrypt, const xmlSecByte* in, xmlSecSize inSize,
            std::vector<xmlSecByte>& out) {
    // Wrapping needs at least two 8-byte blocks of key. Unwrapping needs one more, for the check
    // block in front.
    if ((encrypt && inSize < 16) || (!encrypt && inSize < 24)) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is less than expected=%lu", "Input data",
                    (unsigned long)inSize, (unsigned long)(encrypt ? 16 : 24));
        return -1;
    }
    HCRYPTKEY key = importKey(ctx, nullptr);
    if (key == 0) {
        return -1;
    }
    // Number of key blocks without the check block. A 16-byte key gives n = 2 and 24 bytes of
    // output; unwrapping those 24 bytes gives 24 / 8 - 1 = 2 again.
    const size_t n = encrypt ? inSize / 8 : inSize / 8 - 1;
    xmlSecByte a[8];
    std::vector<xmlSecByte> r(n * 8);
    if (encrypt) {
        memcpy(a, kAesIv, 8);
        memcpy(r.data(), in, n * 8);
    } else {
        memcpy(a, in, 8);
        memcpy(r.data(), in + 8, n * 8);
    }
    xmlSecByte b[16];
    bool ok = true;
    for (int step = 0; ok && step < 6; ++step) {
        // Unwrapping undoes the steps in exact reverse, so both the round and the block index run
        // backwards.
        const int j = encrypt ? step : 5 - step;
        for (size_t k = 0; ok && k < n; ++k) {
            const size_t i = encrypt ? k : n - 1 - k;
            // Counts the steps from 1 to 6n. With n = 2 it runs 1 to 12 when wrapping, and 12 (j =
            // 5, i = 1) down to 1 when unwrapping.
            uint64_t t = (uint64_t)n * (uint64_t)j + (uint64_t)(i + 1);
            if (encrypt) {
                memcpy(b, a, 8);
                memcpy(b + 8, &r[i * 8], 8);
                ok = cryptBlocks(key, true, b, 16);
                for (int x = 0; x < 8; ++x) {
                    // The counter is XORed in big-endian order: x = 7 takes the lowest byte, so t
                    // = 12 changes only a[7], by 0x0C.
                    a[x] = b[x] ^ (xmlSecByte)(t >> (8 * (7 - x)));
                }
            } else {
                // The counter was added after encryption, so it has to come off before decryption.
                for (int x = 0; x < 8; ++x) {
                    b[x] = a[x] ^ (xmlSecByte)(t >> (8 * (7 - x)));
                }
                memcpy(b + 8, &r[i * 8], 8);
                ok = cryptBlocks(key, false, b, 16);
                memcpy(a, b, 8);
            }
            memcpy(&r[i * 8], b + 8, 8);
        }
    }
    // Key and block buffer are cleaned up before ok is tested, so the failure path does too.
    CryptDestroyKey(key);
    Trovane::secure_wipe(b, sizeof(b));
    if (!ok) {
        return -1;
    }
    // The check register goes first, making the output 8 bytes longer than the input.
    if (encrypt) {
        out.assign(a, a + 8);
        out.insert(out.end(), r.begin(), r.end());
    } else {
        // A wrong wrapping key or altered data leaves a different value in a. The recovered bytes
        // are then wiped and out stays untouched.
        if (!mscrypto::equalConstantTime(a, kAesIv, 8)) {
            xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_INVALID_DATA, "%s",
                        "the unwrapped key's integrity check failed");
            Trovane::secure_wipe(r.data(), r.size());
            return -1;
        }
        out = r;
    }
    Trovane::secure_wipe(r.data(), r.size());
    return 0;
}

// The calls are chained, so the first failure stops the rest, and the hash object is still
// destroyed if it was created. Success also requires a full 20-byte digest.
bool sha1(xmlSecMSCryptoKWCtx* ctx, const xmlSecByte* in, size_t size, xmlSecByte out[20]) {
    HCRYPTHASH h = 0;
    DWORD len = 20;
    bool ok = CryptCreateHash(ctx->sha1CryptProvider, CALG_SHA1, 0, 0, &h) &&
              CryptHashData(h, in, (DWORD)size, 0) &&
              CryptGetHashParam(h, HP_HASHVAL, out, &len, 0);
    if (!ok) {
        MSC_PLATFORM_ERROR(NULL, "CryptHashData");
    }
    if (h != 0) {
        CryptDestroyHash(h);
    }
    return ok && len == 20;
}

// Imports a new key for each pass: with final = false the CBC chaining state stays in the key
// handle, so a reused one would not start from the given IV.
bool des3Cbc(xmlSecMSCryptoKWCtx* ctx, bool encrypt, const xmlSecByte* iv, xmlSecByte* data,
             size_t size) {
    HCRYPTKEY key = importKey(ctx, iv);
    if (key == 0) {
        return false;
    }
    bool ok = cryptBlocks(key, encrypt, data, (DWORD)size);
    CryptDestroyKey(key);
    return ok;
}

// RFC 3217 section 3.1 and 3.2.
int des3Wrap(xmlSecMSCryptoKWCtx* ctx, bool encrypt, const xmlSecByte* in, xmlSecSize inSize,
             std::vector<xmlSecByte>& out) {
    xmlSecByte digest[20];
    if (encrypt) {
        if (inSize == 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                        "invalid size for '%s': actual=%lu", "Input data", (unsigned long)inSize);
            return -1;
        }
        // Layout is random IV (8), key, checksum (8). A 24-byte key makes 40 bytes, which is also
        // the wrapped size.
        std::vector<xmlSecByte> buf(8 + inSize + 8);
        if (!sha1(ctx, in, inSize, digest) || !CryptGenRandom(ctx->cryptProvider, 8, buf.data())) {
            return -1;
        }
        memcpy(&buf[8], in, inSize);
        memcpy(&buf[8 + inSize], digest, 8);
        // Encrypts from offset 8, leaving the random IV readable at the front for the next pass to
        // cover.
        if (!des3Cbc(ctx, true, buf.data(), &buf[8], inSize + 8)) {
            return -1;
        }
        // Reverses all bytes, IV included, so the outer CBC pass runs over the inner result from
        // its end to its start.
        for (size_t i = 0, j = buf.size() - 1; i < j; ++i, --j) {
            std::swap(buf[i], buf[j]);
        }
        if (!des3Cbc(ctx, true, kDes3Iv, buf.data(), buf.size())) {
            return -1;
        }
        out = buf;
        return 0;
    }
    // The least that holds an IV, one 8-byte key block and the checksum. It also keeps the size
    // subtractions below from wrapping around.
    if (inSize < 24) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is less than expected=%lu", "Input data",
                    (unsigned long)inSize, 24UL);
        return -1;
    }
    std::vector<xmlSecByte> buf(in, in + inSize);
    if (!des3Cbc(ctx, false, kDes3Iv, buf.data(), buf.size())) {
        return -1;
    }
    // After the outer pass is removed, this restores the order, putting the random IV back in the
    // first 8 bytes, where the inner pass reads it.
    for (size_t i = 0, j = buf.size() - 1; i < j; ++i, --j) {
        std::swap(buf[i], buf[j]);
    }
    if (!des3Cbc(ctx, false, buf.data(), &buf[8], buf.size() - 8)) {
        return -1;
    }
    // Takes off the IV and the checksum: 40 bytes leave a 24-byte key.
    const size_t keyLen = buf.size() - 16;
    // Only the first 8 of the 20 digest bytes are stored and compared. A failed hash call ends in
    // the same error as a mismatch.
    bool ok = sha1(ctx, &buf[8], keyLen, digest) &&
              mscrypto::equalConstantTime(digest, &buf[8 + keyLen], 8);
    if (!ok) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_INVALID_DATA, "%s",
                    "the unwrapped key's checksum does not match");
        Trovane::secure_wipe(buf.data(), buf.size());
        return -1;
    }
    out.assign(buf.begin() + 8, buf.begin() + 8 + keyLen);
    Trovane::secure_wipe(buf.data(), buf.size());
    return 0;
}

int kwExecute(xmlSecTransformPtr transform, int last, xmlSecTransformCtxPtr transformCtx) {
    MSC_ASSERT_KW(transform, -1);
    MSC_ASSERT_OPERATION(transform, -1);
    xmlSecAssert2(transformCtx != NULL, -1);
    xmlSecMSCryptoKWCtx* ctx = kwCtx(transform);
    // Fails if kwSetKey has not stored a key.
    xmlSecAssert2(xmlSecBufferGetSize(&ctx->keyBuffer) == ctx->keySize, -1);
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));
    xmlSecBufferPtr in = &transform->inBuf;
    xmlSecBufferPtr out = &transform->outBuf;
    if (transform->status == xmlSecTransformStatusNone) {
        transform->status = xmlSecTransformStatusWorking;
    }
    if (transform->status == xmlSecTransformStatusWorking) {
        // Both wraps need the complete input, so earlier chunks stay in inBuf and nothing is
        // produced until the last call.
        if (last == 0) {
            return 0;
        }
        xmlSecAssert2(xmlSecBufferGetSize(out) == 0, -1);
        xmlSecSize inSize = xmlSecBufferGetSize(in);
        // Applies to both algorithms and directions; 20 bytes are refused here, before a provider
        // would see a partial block. Empty input passes and is refused by the size checks of the
        // wraps.
        if (inSize % 8 != 0) {
            xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                        "invalid size for '%s': actual=%lu is not a multiple of %d", "Input data",
                        (unsigned long)inSize, 8);
            return -1;
        }
        const bool encrypt = transform->operation == xmlSecTransformOperationEncrypt;
        std::vector<xmlSecByte> result;
        int res = isDes3(ctx) ? des3Wrap(ctx, encrypt, xmlSecBufferGetData(in), inSize, result)
                              : aesWrap(ctx, encrypt, xmlSecBufferGetData(in), inSize, result);
        if (res < 0) {
            MSC_CALL_ERROR(name, encrypt ? "xmlSecKWEncode" : "xmlSecKWDecode");
            return -1;
        }
        res = xmlSecBufferSetData(out, result.data(), (xmlSecSize)result.size());
        // The vector may hold an unwrapped key, so it is wiped before the result of the copy is
        // tested.
        Trovane::secure_wipe(result.data(), result.size());
        if (res < 0 || xmlSecBufferRemoveHead(in, inSize) < 0) {
            MSC_CALL_ERROR(name, "xmlSecBufferSetData");
            return -1;
        }
        // Marks the single pass as done. A further call succeeds without output, provided no new
        // input has arrived.
        transform->status = xmlSecTransformStatusFinished;
    } else if (transform->status == xmlSecTransformStatusFinished) {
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

// Each getter returns the address of a static structure, the same one kClasses lists. classOf
// recognises a transform by that identity, so a copy of the structure would not match.
xmlSecTransformId xmlSecMSCryptoTransformKWAes128GetKlass(void) {
    return &xmlSecMSCryptoKWAes128Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformKWAes192GetKlass(void) {
    return &xmlSecMSCryptoKWAes192Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformKWAes256GetKlass(void) {
    return &xmlSecMSCryptoKWAes256Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformKWDes3GetKlass(void) {
    return &xmlSecMSCryptoKWDes3Klass;
}

}  // extern "C"

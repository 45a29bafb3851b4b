// Digest transforms over CryptoAPI hash objects: MD5, SHA-1, SHA-2 and the GOST R 34.11 digests
// (GOST R 34.11-94 under two identifiers). Digest values are never byte-reversed.
#include <xmlsec/transforms.h>

#include <cstring>

#include "mscrypto/private.h"

namespace {

// Hashes the bytes passing through an XML security transform with a CryptoAPI hash object, then
// emits the digest when signing or keeps it for comparison when verifying. One set of callbacks
// serves every algorithm here: the klass tables differ only in name and href, and a lookup by
// klass address yields the algorithm and provider list. Initialize finds a provider, Execute
// creates the hash on its first call, feeds it piece by piece and reads the value on the last
// call, Verify compares, and Finalize releases the handles. They share this context, which lies in
// memory directly behind the library's transform object.
struct xmlSecMSCryptoDigestCtx {
    // Acquired in Initialize and released in Finalize. It has to outlive mscHash, which is created
    // inside it.
    HCRYPTPROV provider;
    ALG_ID alg_id;
    // Borrowed from the kDigestClasses row of this transform; Finalize does not free it.
    const xmlSecMSCryptoProviderInfo* providers;
    // Stays 0 until the first Execute call, so Finalize must cope with a transform that was set up
    // but never run.
    HCRYPTHASH mscHash;
    // Larger than any digest produced here: the longest, a 512-bit one, takes 64 of the 256 bytes.
    // Execute passes the full array size as the capacity, and only the first dgstSize bytes mean
    // anything.
    xmlSecByte dgst[256];
    size_t dgstSize;  // valid bytes of dgst; 0 until the final value is read
};

// The library allocates the transform and its private context as one block of this size. Every
// klass must give it as objSize, because digestCtx reaches past the end of xmlSecTransform without
// checking.
const xmlSecSize xmlSecMSCryptoDigestSize =
    sizeof(xmlSecTransform) + sizeof(xmlSecMSCryptoDigestCtx);

// Steps over the library's header to the context: if xmlSecTransform took 200 bytes, the context
// would begin at byte 200. Nothing is checked here, so each callback tests the klass and the
// object size before it uses the result.
xmlSecMSCryptoDigestCtx* digestCtx(xmlSecTransformPtr transform) {
    return reinterpret_cast<xmlSecMSCryptoDigestCtx*>(reinterpret_cast<xmlSecByte*>(transform) +
                                                      sizeof(xmlSecTransform));
}

// Declared ahead because of a circle: the klass tables need the addresses of these functions,
// kDigestClasses needs the addresses of the klasses, and the function bodies look themselves up in
// kDigestClasses.
int xmlSecMSCryptoDigestInitialize(xmlSecTransformPtr transform);
void xmlSecMSCryptoDigestFinalize(xmlSecTransformPtr transform);
int xmlSecMSCryptoDigestVerify(xmlSecTransformPtr transform, const xmlSecByte* data,
                               xmlSecSize dataSize, xmlSecTransformCtxPtr transformCtx);
int xmlSecMSCryptoDigestExecute(xmlSecTransformPtr transform, int last,
                                xmlSecTransformCtxPtr transformCtx);

// Slots are filled by position, so the order must follow the library's struct; the trailing labels
// help to check it. The key slots are NULL because a plain digest takes no key. The default
// pushBin and popBin move data through inBuf and outBuf and call execute, which is why Execute
// works only on those two buffers.
const xmlSecTransformKlass xmlSecMSCryptoMd5Klass = {
    sizeof(xmlSecTransformKlass),       // klassSize
    xmlSecMSCryptoDigestSize,           // objSize
    xmlSecNameMd5,                      // name
    xmlSecHrefMd5,                      // href
    xmlSecTransformUsageDigestMethod,   // usage
    xmlSecMSCryptoDigestInitialize,     // initialize
    xmlSecMSCryptoDigestFinalize,       // finalize
    NULL,                               // readNode
    NULL,                               // writeNode
    NULL,                               // setKeyReq
    NULL,                               // setKey
    xmlSecMSCryptoDigestVerify,         // verify
    xmlSecTransformDefaultGetDataType,  // getDataType
    xmlSecTransformDefaultPushBin,      // pushBin
    xmlSecTransformDefaultPopBin,       // popBin
    NULL,                               // pushXml
    NULL,                               // popXml
    xmlSecMSCryptoDigestExecute,        // execute
    NULL,                               // reserved0
    NULL,                               // reserved1
};

// Shares all its callbacks with the MD5 table. Nothing in the table names the hash function; that
// comes from the kDigestClasses row that holds this table's address.
const xmlSecTransformKlass xmlSecMSCryptoSha1Klass = {
    sizeof(xmlSecTransformKlass),       // klassSize
    xmlSecMSCryptoDigestSize,           // objSize
    xmlSecNameSha1,                     // name
    xmlSecHrefSha1,                     // href
    xmlSecTransformUsageDigestMethod,   // usage
    xmlSecMSCryptoDigestInitialize,     // initialize
    xmlSecMSCryptoDigestFinalize,       // finalize
    NULL,                               // readNode
    NULL,                               // writeNode
    NULL,                               // setKeyReq
    NULL,                               // setKey
    xmlSecMSCryptoDigestVerify,         // verify
    xmlSecTransformDefaultGetDataType,  // getDataType
    xmlSecTransformDefaultPushBin,      // pushBin
    xmlSecTransformDefaultPopBin,       // popBin
    NULL,                               // pushXml
    NULL,                               // popXml
    xmlSecMSCryptoDigestExecute,        // execute
    NULL,                               // reserved0
    NULL,                               // reserved1
};

const xmlSecTransformKlass xmlSecMSCryptoSha256Klass = {
    sizeof(xmlSecTransformKlass),       // klassSize
    xmlSecMSCryptoDigestSize,           // objSize
    xmlSecNameSha256,                   // name
    xmlSecHrefSha256,                   // href
    xmlSecTransformUsageDigestMethod,   // usage
    xmlSecMSCryptoDigestInitialize,     // initialize
    xmlSecMSCryptoDigestFinalize,       // finalize
    NULL,                               // readNode
    NULL,                               // writeNode
    NULL,                               // setKeyReq
    NULL,                               // setKey
    xmlSecMSCryptoDigestVerify,         // verify
    xmlSecTransformDefaultGetDataType,  // getDataType
    xmlSecTransformDefaultPushBin,      // pushBin
    xmlSecTransformDefaultPopBin,       // popBin
    NULL,                               // pushXml
    NULL,                               // popXml
    xmlSecMSCryptoDigestExecute,        // execute
    NULL,                               // reserved0
    NULL,                               // reserved1
};

const xmlSecTransformKlass xmlSecMSCryptoSha384Klass = {
    sizeof(xmlSecTransformKlass),       // klassSize
    xmlSecMSCryptoDigestSize,           // objSize
    xmlSecNameSha384,                   // name
    xmlSecHrefSha384,                   // href
    xmlSecTransformUsageDigestMethod,   // usage
    xmlSecMSCryptoDigestInitialize,     // initialize
    xmlSecMSCryptoDigestFinalize,       // finalize
    NULL,                               // readNode
    NULL,                               // writeNode
    NULL,                               // setKeyReq
    NULL,                               // setKey
    xmlSecMSCryptoDigestVerify,         // verify
    xmlSecTransformDefaultGetDataType,  // getDataType
    xmlSecTransformDefaultPushBin,      // pushBin
    xmlSecTransformDefaultPopBin,       // popBin
    NULL,                               // pushXml
    NULL,                               // popXml
    xmlSecMSCryptoDigestExecute,        // execute
    NULL,                               // reserved0
    NULL,                               // reserved1
};

const xmlSecTransformKlass xmlSecMSCryptoSha512Klass = {
    sizeof(xmlSecTransformKlass),       // klassSize
    xmlSecMSCryptoDigestSize,           // objSize
    xmlSecNameSha512,                   // name
    xmlSecHrefSha512,                   // href
    xmlSecTransformUsageDigestMethod,   // usage
    xmlSecMSCryptoDigestInitialize,     // initialize
    xmlSecMSCryptoDigestFinalize,       // finalize
    NULL,                               // readNode
    NULL,                               // writeNode
    NULL,                               // setKeyReq
    NULL,                               // setKey
    xmlSecMSCryptoDigestVerify,         // verify
    xmlSecTransformDefaultGetDataType,  // getDataType
    xmlSecTransformDefaultPushBin,      // pushBin
    xmlSecTransformDefaultPopBin,       // popBin
    NULL,                               // pushXml
    NULL,                               // popXml
    xmlSecMSCryptoDigestExecute,        // execute
    NULL,                               // reserved0
    NULL,                               // reserved1
};

// Leads to the same CALG_GR3411 hash as the TRVXMLSec table that follows. The two must stay
// separate objects, since the name and href belong to the klass and lookup goes by address.
const xmlSecTransformKlass xmlSecMSCryptoGostR3411_94Klass = {
    sizeof(xmlSecTransformKlass),       // klassSize
    xmlSecMSCryptoDigestSize,           // objSize
    xmlSecNameGostR3411_94,             // name
    xmlSecHrefGostR3411_94,             // href
    xmlSecTransformUsageDigestMethod,   // usage
    xmlSecMSCryptoDigestInitialize,     // initialize
    xmlSecMSCryptoDigestFinalize,       // finalize
    NULL,                               // readNode
    NULL,                               // writeNode
    NULL,                               // setKeyReq
    NULL,                               // setKey
    xmlSecMSCryptoDigestVerify,         // verify
    xmlSecTransformDefaultGetDataType,  // getDataType
    xmlSecTransformDefaultPushBin,      // pushBin
    xmlSecTransformDefaultPopBin,       // popBin
    NULL,                               // pushXml
    NULL,                               // popXml
    xmlSecMSCryptoDigestExecute,        // execute
    NULL,                               // reserved0
    NULL,                               // reserved1
};

const xmlSecTransformKlass xmlSecMSCryptoGostR3411_94TRVXMLSecKlass = {
    sizeof(xmlSecTransformKlass),       // klassSize
    xmlSecMSCryptoDigestSize,           // objSize
    xmlSecNameGostR3411_94TRVXMLSec,    // name
    xmlSecHrefGostR3411_94TRVXMLSec,    // href
    xmlSecTransformUsageDigestMethod,   // usage
    xmlSecMSCryptoDigestInitialize,     // initialize
    xmlSecMSCryptoDigestFinalize,       // finalize
    NULL,                               // readNode
    NULL,                               // writeNode
    NULL,                               // setKeyReq
    NULL,                               // setKey
    xmlSecMSCryptoDigestVerify,         // verify
    xmlSecTransformDefaultGetDataType,  // getDataType
    xmlSecTransformDefaultPushBin,      // pushBin
    xmlSecTransformDefaultPopBin,       // popBin
    NULL,                               // pushXml
    NULL,                               // popXml
    xmlSecMSCryptoDigestExecute,        // execute
    NULL,                               // reserved0
    NULL,                               // reserved1
};

// The 2012 digests differ from each other in algorithm id as well as in name: this one maps to
// CALG_GR3411_2012_256, the next to CALG_GR3411_2012_512, both with the GOST provider list.
const xmlSecTransformKlass xmlSecMSCryptoGostR3411_2012_256TRVXMLSecKlass = {
    sizeof(xmlSecTransformKlass),           // klassSize
    xmlSecMSCryptoDigestSize,               // objSize
    xmlSecNameGostR3411_2012_256TRVXMLSec,  // name
    xmlSecHrefGostR3411_2012_256TRVXMLSec,  // href
    xmlSecTransformUsageDigestMethod,       // usage
    xmlSecMSCryptoDigestInitialize,         // initialize
    xmlSecMSCryptoDigestFinalize,           // finalize
    NULL,                                   // readNode
    NULL,                                   // writeNode
    NULL,                                   // setKeyReq
    NULL,                                   // setKey
    xmlSecMSCryptoDigestVerify,             // verify
    xmlSecTransformDefaultGetDataType,      // getDataType
    xmlSecTransformDefaultPushBin,          // pushBin
    xmlSecTransformDefaultPopBin,           // popBin
    NULL,                                   // pushXml
    NULL,                                   // popXml
    xmlSecMSCryptoDigestExecute,            // execute
    NULL,                                   // reserved0
    NULL,                                   // reserved1
};

const xmlSecTransformKlass xmlSecMSCryptoGostR3411_2012_512TRVXMLSecKlass = {
    sizeof(xmlSecTransformKlass),           // klassSize
    xmlSecMSCryptoDigestSize,               // objSize
    xmlSecNameGostR3411_2012_512TRVXMLSec,  // name
    xmlSecHrefGostR3411_2012_512TRVXMLSec,  // href
    xmlSecTransformUsageDigestMethod,       // usage
    xmlSecMSCryptoDigestInitialize,         // initialize
    xmlSecMSCryptoDigestFinalize,           // finalize
    NULL,                                   // readNode
    NULL,                                   // writeNode
    NULL,                                   // setKeyReq
    NULL,                                   // setKey
    xmlSecMSCryptoDigestVerify,             // verify
    xmlSecTransformDefaultGetDataType,      // getDataType
    xmlSecTransformDefaultPushBin,          // pushBin
    xmlSecTransformDefaultPopBin,           // popBin
    NULL,                                   // pushXml
    NULL,                                   // popXml
    xmlSecMSCryptoDigestExecute,            // execute
    NULL,                                   // reserved0
    NULL,                                   // reserved1
};

// Ties a klass to what Initialize needs to run it, so that the callbacks hold no switch over
// algorithms.
struct DigestClass {
    // Compared by address, not by name or href, so it must point to the very object that the
    // matching GetKlass function returns.
    xmlSecTransformId id;
    ALG_ID alg;
    const xmlSecMSCryptoProviderInfo* providers;
};

// A new digest needs a row here as well as a klass table. Without the row digestClass returns null
// and the opening check of each callback fails, Initialize included. Row order does not matter,
// because no klass appears twice.
const DigestClass kDigestClasses[] = {
    {&xmlSecMSCryptoMd5Klass, CALG_MD5, mscrypto::kMd5Providers},
    {&xmlSecMSCryptoSha1Klass, CALG_SHA1, mscrypto::kSha1Providers},
    {&xmlSecMSCryptoSha256Klass, CALG_SHA_256, mscrypto::kSha2Providers},
    {&xmlSecMSCryptoSha384Klass, CALG_SHA_384, mscrypto::kSha2Providers},
    {&xmlSecMSCryptoSha512Klass, CALG_SHA_512, mscrypto::kSha2Providers},
    {&xmlSecMSCryptoGostR3411_94Klass, CALG_GR3411, mscrypto::kGostProviders},
    {&xmlSecMSCryptoGostR3411_94TRVXMLSecKlass, CALG_GR3411, mscrypto::kGostProviders},
    {&xmlSecMSCryptoGostR3411_2012_256TRVXMLSecKlass, CALG_GR3411_2012_256,
     mscrypto::kGostProviders},
    {&xmlSecMSCryptoGostR3411_2012_512TRVXMLSecKlass, CALG_GR3411_2012_512,
     mscrypto::kGostProviders},
};

// Finds the row for a transform by a linear scan, or returns null if the transform is invalid or
// belongs to another klass. It therefore serves both as the type check of the callbacks and as the
// source of the algorithm in Initialize.
const DigestClass* digestClass(xmlSecTransformPtr transform) {
    // Has to come first: the validity test covers a NULL transform, and the id comparison in the
    // loop reads through the pointer.
    if (!xmlSecTransformIsValid(transform)) {
        return nullptr;
    }
    for (const DigestClass& c : kDigestClasses) {
        if (xmlSecTransformCheckId(transform, c.id)) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

#define xmlSecMSCryptoDigestCheckId(transform) (digestClass(transform) != nullptr)

namespace {

// Returns -1 when no provider from the list can be had. No hash object is made yet; that waits for
// the first Execute call, so a transform that is created and dropped costs only a provider handle.
int xmlSecMSCryptoDigestInitialize(xmlSecTransformPtr transform) {
    xmlSecAssert2(xmlSecMSCryptoDigestCheckId(transform), -1);
    xmlSecAssert2(xmlSecTransformCheckSize(transform, xmlSecMSCryptoDigestSize), -1);
    xmlSecMSCryptoDigestCtx* ctx = digestCtx(transform);
    // The zeros carry meaning: a handle of 0 tells Finalize there is nothing to release, and a
    // dgstSize of 0 makes Verify refuse to compare. Clearing must come before the fields are
    // filled and before the first failure return.
    memset(ctx, 0, sizeof(*ctx));
    // Cannot be null here, since the check at the top of the function ran the same lookup.
    const DigestClass* c = digestClass(transform);
    ctx->alg_id = c->alg;
    ctx->providers = c->providers;
    // CRYPT_VERIFYCONTEXT asks for a context without a stored key container, which is enough
    // because hashing uses no private key.
    ctx->provider = xmlSecMSCryptoFindProvider(ctx->providers, NULL, CRYPT_VERIFYCONTEXT, TRUE);
    if (ctx->provider == 0) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecTransformGetName(transform)), "xmlSecMSCryptoFindProvider");
        return -1;
    }
    return 0;
}

// Copes with a context at any stage, including one whose Initialize found no provider, because
// each handle is tested against 0 first.
void xmlSecMSCryptoDigestFinalize(xmlSecTransformPtr transform) {
    xmlSecAssert(xmlSecMSCryptoDigestCheckId(transform));
    xmlSecAssert(xmlSecTransformCheckSize(transform, xmlSecMSCryptoDigestSize));
    xmlSecMSCryptoDigestCtx* ctx = digestCtx(transform);
    // The hash goes before the provider, since a hash handle is no longer usable once its context
    // has been released.
    if (ctx->mscHash != 0) {
        CryptDestroyHash(ctx->mscHash);
    }
    if (ctx->provider != 0) {
        CryptReleaseContext(ctx->provider, 0);
    }
    // Clears the digest along with the handles, so the context must not be used after this point.
    Trovane::secure_wipe(ctx, sizeof(*ctx));
}

// Reports on two channels. A return of -1 means the call itself was wrong, such as a digest not
// yet computed; a return of 0 means the comparison took place and its outcome is in
// transform->status, Ok or Fail. A caller that looks only at the return value would take a
// mismatch for a success.
int xmlSecMSCryptoDigestVerify(xmlSecTransformPtr transform, const xmlSecByte* data,
                               xmlSecSize dataSize, xmlSecTransformCtxPtr transformCtx) {
    xmlSecAssert2(xmlSecMSCryptoDigestCheckId(transform), -1);
    xmlSecAssert2(xmlSecTransformCheckSize(transform, xmlSecMSCryptoDigestSize), -1);
    xmlSecAssert2(transform->operation == xmlSecTransformOperationVerify, -1);
    // Only Execute with last set brings the status to Finished, so the whole input must have been
    // hashed before this call. It also rules out a second Verify, because the first one moves the
    // status on to Ok or Fail.
    xmlSecAssert2(transform->status == xmlSecTransformStatusFinished, -1);
    xmlSecAssert2(data != NULL, -1);
    xmlSecAssert2(transformCtx != NULL, -1);
    xmlSecMSCryptoDigestCtx* ctx = digestCtx(transform);
    xmlSecAssert2(ctx->dgstSize > 0, -1);

    // Lengths must be equal, so a shortened digest is not accepted: 20 bytes offered against a
    // SHA-256 value of 32 end in Fail. The test also keeps the comparison below within the valid
    // part of dgst.
    if (dataSize != ctx->dgstSize) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(xmlSecTransformGetName(transform)), NULL,
                    XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is not equal to expected=%lu", "Digest",
                    (unsigned long)dataSize, (unsigned long)ctx->dgstSize);
        transform->status = xmlSecTransformStatusFail;
        return 0;
    }
    // Constant time: the comparison must not tell how many leading bytes matched.
    if (!mscrypto::equalConstantTime(ctx->dgst, data, dataSize)) {
        xmlSecError(XMLSEC_ERRORS_HERE, MSC_NAME(xmlSecTransformGetName(transform)), NULL,
                    XMLSEC_ERRORS_R_INVALID_DATA, "%s", "data and digest do not match");
        transform->status = xmlSecTransformStatusFail;
        return 0;
    }
    transform->status = xmlSecTransformStatusOk;
    return 0;
}

// Runs as a small state machine on transform->status: None to Working when the hash is created,
// Working to Finished when the value is read. It can be called many times with parts of the input.
// An error returns -1 and leaves the status where it was.
int xmlSecMSCryptoDigestExecute(xmlSecTransformPtr transform, int last,
                                xmlSecTransformCtxPtr transformCtx) {
    xmlSecAssert2(xmlSecMSCryptoDigestCheckId(transform), -1);
    xmlSecAssert2((transform->operation == xmlSecTransformOperationSign) ||
                      (transform->operation == xmlSecTransformOperationVerify),
                  -1);
    xmlSecAssert2(xmlSecTransformCheckSize(transform, xmlSecMSCryptoDigestSize), -1);
    xmlSecAssert2(transformCtx != NULL, -1);
    xmlSecMSCryptoDigestCtx* ctx = digestCtx(transform);
    xmlSecBufferPtr in = &(transform->inBuf);
    xmlSecBufferPtr out = &(transform->outBuf);
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));

    // Tested with a separate if, not as part of the chain below, so the first call creates the
    // hash and goes straight on to consume the data it came with.
    if (transform->status == xmlSecTransformStatusNone) {
        // The two zeros are the key and the flags: these hashes are unkeyed. The handle is stored
        // in the context, where Finalize picks it up even if a later step fails.
        if (!CryptCreateHash(ctx->provider, ctx->alg_id, 0, 0, &ctx->mscHash) ||
            ctx->mscHash == 0) {
            MSC_PLATFORM_ERROR(name, "CryptCreateHash");
            return -1;
        }
        transform->status = xmlSecTransformStatusWorking;
    }

    if (transform->status == xmlSecTransformStatusWorking) {
        xmlSecSize inSize = xmlSecBufferGetSize(in);
        // An empty buffer is normal, for instance on a closing call that carries no data. A wholly
        // empty input still gives a proper digest, because the hash object exists by now and is
        // read below.
        if (inSize > 0) {
            if (!CryptHashData(ctx->mscHash, xmlSecBufferGetData(in), (DWORD)inSize, 0)) {
                char prefix[32];
                snprintf(prefix, sizeof prefix, "size=%d", (int)inSize);
                xmlSecMSCryptoReportPlatformError(XMLSEC_ERRORS_HERE, name, "CryptHashData",
                                                  prefix);
                return -1;
            }
            // Hashed bytes must leave the buffer, or the next call would hash them again. With
            // parts of 1000 and 24 bytes the hash sees 1024 bytes in all; without the removal it
            // would see 2024.
            if (xmlSecBufferRemoveHead(in, inSize) < 0) {
                xmlSecError(XMLSEC_ERRORS_HERE, name, "xmlSecBufferRemoveHead",
                            XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%d", (int)inSize);
                return -1;
            }
        }
        if (last) {
            // Works in both directions: it goes in as the capacity, 256, and comes back as the
            // digest length, for example 32 for SHA-256. That returned value becomes dgstSize.
            DWORD length = sizeof(ctx->dgst);
            // Reading HP_HASHVAL closes the hash object to further data, so this may happen only
            // on the last call.
            if (!CryptGetHashParam(ctx->mscHash, HP_HASHVAL, ctx->dgst, &length, 0)) {
                xmlSecMSCryptoReportPlatformError(XMLSEC_ERRORS_HERE, name,
                                                  "CryptGetHashParam(HP_HASHVAL)", "size=256");
                return -1;
            }
            ctx->dgstSize = length;
            xmlSecAssert2(ctx->dgstSize > 0, -1);
            // Only signing sends the digest downstream. When verifying, outBuf stays empty and the
            // value waits in the context for Verify.
            if (transform->operation == xmlSecTransformOperationSign) {
                if (xmlSecBufferAppend(out, ctx->dgst, (xmlSecSize)ctx->dgstSize) < 0) {
                    xmlSecError(XMLSEC_ERRORS_HERE, name, "xmlSecBufferAppend",
                                XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%lu",
                                (unsigned long)ctx->dgstSize);
                    return -1;
                }
            }
            // Set only after the digest has been stored and, for signing, appended, so Finished
            // guarantees a usable dgst.
            transform->status = xmlSecTransformStatusFinished;
        }
    } else if (transform->status == xmlSecTransformStatusFinished) {
        // Further calls after the end are harmless while they bring no data. New input is an
        // error, since it could no longer change the digest.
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

// Each of these getters returns the address of a static table. That address is the identity
// checked by digestClass, so a copy of the table would not be recognised.
xmlSecTransformId xmlSecMSCryptoTransformMd5GetKlass(void) {
    return &xmlSecMSCryptoMd5Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformSha1GetKlass(void) {
    return &xmlSecMSCryptoSha1Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformSha256GetKlass(void) {
    return &xmlSecMSCryptoSha256Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformSha384GetKlass(void) {
    return &xmlSecMSCryptoSha384Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformSha512GetKlass(void) {
    return &xmlSecMSCryptoSha512Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformGostR3411_94GetKlass(void) {
    return &xmlSecMSCryptoGostR3411_94Klass;
}
// Gives a different id from the getter above it although both run the same hash; which one is used
// decides the name and href the transform carries.
xmlSecTransformId xmlSecMSCryptoTransformGostR3411_94TRVXMLSecGetKlass(void) {
    return &xmlSecMSCryptoGostR3411_94TRVXMLSecKlass;
}
xmlSecTransformId xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass(void) {
    return &xmlSecMSCryptoGostR3411_2012_256TRVXMLSecKlass;
}
xmlSecTransformId xmlSecMSCryptoTransformGostR3411_2012_512TRVXMLSecGetKlass(void) {
    return &xmlSecMSCryptoGostR3411_2012_512TRVXMLSecKlass;
}

}  // extern "C"

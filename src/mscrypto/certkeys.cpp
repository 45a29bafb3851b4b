// The asymmetric key data "rsa", "dsa" and "gost2001": a CryptoAPI provider and key held in
// reference-counted holders that duplicates share, and the certificate they came from. Their
// KeyValue nodes are read and written in keyvalue.cpp.
#include <xmlsec/keys.h>
#include <xmlsec/keysdata.h>
#include <xmlsec/xmltree.h>

#include <cstdlib>
#include <cstring>

#include "mscrypto/private.h"

namespace {

// Provider and key handles live in holders of their own so that duplicates of a key data share
// one handle; the counts change only atomically.
struct ProviderHolder {
    // Zero means that no provider has been set yet, which is the state
    // xmlSecMSCryptoKeyDataInitialize leaves; the handle is then skipped at release.
    HCRYPTPROV hProv;
    BOOL fCallerFreeProv;  // release the handle with the last reference
    int32_t refCount;
};

// Unlike the provider holder this one has no ownership flag: a key handle that has been put in a
// holder is destroyed with the holder.
struct KeyHolder {
    HCRYPTKEY hKey;
    int32_t refCount;
};

// The backend's part of a key data object, stored directly behind the library's xmlSecKeyData and
// reached through keyDataCtx. It is filled either by xmlSecMSCryptoKeyDataAdoptKey (provider and
// key, no certificate) or by xmlSecMSCryptoKeyDataAdoptCert (provider, public key and
// certificate).
struct xmlSecMSCryptoKeyDataCtx {
    ProviderHolder* hProv;
    // For data made from a certificate this is the certificate's public key, even when the type
    // says private; the private key is then reached through the provider and dwKeySpec.
    KeyHolder* hKey;
    PCCERT_CONTEXT pCert;  // owned, never shared between key data
    // Set from the class at initialization and copied to duplicates; generate and the public
    // branch of xmlSecMSCryptoKeyDataAdoptCert pick their provider from it.
    const xmlSecMSCryptoProviderInfo* providers;
    // Which key pair of the provider's container belongs to this data: 0 for public keys,
    // otherwise what generate passed or what the certificate's private key lookup returned.
    DWORD dwKeySpec;
    // Stays 0, the library's unknown type, until a key or certificate is adopted, because
    // initialization clears the whole context.
    xmlSecKeyDataType type;
};

// The library allocates an object in one block of the class's objSize, so this sum is what makes
// room for the context. Each class table below must use it, and the size checks compare against
// it.
const xmlSecSize xmlSecMSCryptoKeyDataSize =
    sizeof(xmlSecKeyData) + sizeof(xmlSecMSCryptoKeyDataCtx);

// Does no checking of its own: the context lies outside plain xmlSecKeyData, so the caller must
// know that the object belongs to one of the classes in this backend before using the result.
xmlSecMSCryptoKeyDataCtx* keyDataCtx(xmlSecKeyDataPtr data) {
    return reinterpret_cast<xmlSecMSCryptoKeyDataCtx*>(reinterpret_cast<xmlSecByte*>(data) +
                                                       sizeof(xmlSecKeyData));
}

// Returns the value after the addition, not before it. The release functions depend on that:
// dropping the last of two references gives 1 and then 0, and the holder goes when the result is
// below 1.
int32_t atomicAdd(int32_t* p, int32_t v) {
    return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST);
}

// Returns a zeroed holder with a count of 0 and no handle. The setter that puts a handle in also
// sets the count to 1.
ProviderHolder* xmlSecMSCryptoKeyDataCtxCreateProvider() {
    ProviderHolder* h = static_cast<ProviderHolder*>(xmlMalloc(sizeof(ProviderHolder)));
    if (h == nullptr) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlMalloc", XMLSEC_ERRORS_R_MALLOC_FAILED,
                    "size=%lu", (unsigned long)sizeof(ProviderHolder));
        return nullptr;
    }
    memset(h, 0, sizeof(*h));
    return h;
}

// Counterpart for keys, with the same rule: the count is 0 until xmlSecMSCryptoKeyDataCtxSetKey
// stores a handle and sets it to 1.
KeyHolder* xmlSecMSCryptoKeyDataCtxCreateKey() {
    KeyHolder* h = static_cast<KeyHolder*>(xmlMalloc(sizeof(KeyHolder)));
    if (h == nullptr) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlMalloc", XMLSEC_ERRORS_R_MALLOC_FAILED,
                    "size=%lu", (unsigned long)sizeof(KeyHolder));
        return nullptr;
    }
    memset(h, 0, sizeof(*h));
    return h;
}

// Drops one reference and clears the caller's pointer whether or not the holder was freed, so a
// second call on the same field does nothing. A count of 2 becomes 1 and the holder lives on; 1
// becomes 0 and it is freed; an unused holder goes from 0 to -1 and is freed as well, which is why
// the test is "below 1" and not "equal to 0".
void releaseProvider(ProviderHolder** holder) {
    ProviderHolder* h = *holder;
    if (h != nullptr && atomicAdd(&h->refCount, -1) < 1) {
        // A handle that is not the holder's to release, as when a certificate lookup reports
        // callerFree as FALSE, is left alone; just the holder's memory goes.
        if (h->hProv != 0 && h->fCallerFreeProv) {
            CryptReleaseContext(h->hProv, 0);
        }
        memset(h, 0, sizeof(*h));
        xmlFree(h);
    }
    *holder = nullptr;
}

// Works as releaseProvider does, except that a nonzero key handle is destroyed without asking a
// flag.
void releaseKey(KeyHolder** holder) {
    KeyHolder* h = *holder;
    if (h != nullptr && atomicAdd(&h->refCount, -1) < 1) {
        if (h->hKey != 0) {
            CryptDestroyKey(h->hKey);
        }
        memset(h, 0, sizeof(*h));
        xmlFree(h);
    }
    *holder = nullptr;
}

// Certificates are counted by CryptoAPI itself, so no holder is needed: freeing the context gives
// back this data's reference, and duplicates hold references of their own from
// xmlSecMSCryptoCertDup.
void releaseCert(xmlSecMSCryptoKeyDataCtx* ctx) {
    if (ctx->pCert != nullptr) {
        CertFreeCertificateContext(ctx->pCert);
        ctx->pCert = nullptr;
    }
}

// Puts the provider into a new holder and drops this data's reference to the old one, so other key
// data sharing the old holder keep their provider. On -1 the new handle has not been taken and
// ctx->hProv is null; callers use exactly that to decide who must release the handle.
int xmlSecMSCryptoKeyDataCtxSetProvider(xmlSecMSCryptoKeyDataCtx* ctx, HCRYPTPROV hProv,
                                        BOOL fCallerFreeProv) {
    releaseProvider(&ctx->hProv);
    ctx->hProv = xmlSecMSCryptoKeyDataCtxCreateProvider();
    if (ctx->hProv == nullptr) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoKeyDataCtxCreateProvider");
        return -1;
    }
    ctx->hProv->hProv = hProv;
    ctx->hProv->fCallerFreeProv = fCallerFreeProv;
    ctx->hProv->refCount = 1;
    return 0;
}

// Stores the key handle and takes it over on success. On -1 ctx->hKey is null and the caller still
// has to destroy the handle.
int xmlSecMSCryptoKeyDataCtxSetKey(xmlSecMSCryptoKeyDataCtx* ctx, HCRYPTKEY hKey) {
    // With a count of 1 no other key data sees this holder, so the old handle can be destroyed and
    // the holder reused without an allocation. A shared holder must not be changed in place, since
    // that would swap the key under the duplicates; it goes to the other branch, as does the
    // unused holder from initialization, whose count is 0.
    if (ctx->hKey != nullptr && ctx->hKey->refCount == 1) {
        if (ctx->hKey->hKey != 0) {
            CryptDestroyKey(ctx->hKey->hKey);
        }
    } else {
        releaseKey(&ctx->hKey);
        ctx->hKey = xmlSecMSCryptoKeyDataCtxCreateKey();
        if (ctx->hKey == nullptr) {
            MSC_CALL_ERROR(NULL, "xmlSecMSCryptoKeyDataCtxCreateKey");
            return -1;
        }
    }
    ctx->hKey->hKey = hKey;
    ctx->hKey->refCount = 1;
    return 0;
}

// Gives the data two empty holders, so that the context has the same shape before and after a key
// is set. No handle is acquired here; the getters return 0 until something is adopted.
int xmlSecMSCryptoKeyDataInitialize(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecKeyDataCheckSize(data, xmlSecMSCryptoKeyDataSize), -1);
    xmlSecMSCryptoKeyDataCtx* ctx = keyDataCtx(data);
    // Must come before the holders are created: the release functions and the setters treat
    // nonzero pointers as live, so leftover bytes would be taken for holders.
    memset(ctx, 0, sizeof(*ctx));
    ctx->hProv = xmlSecMSCryptoKeyDataCtxCreateProvider();
    if (ctx->hProv == nullptr) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoKeyDataCtxCreateProvider");
        return -1;
    }
    ctx->hKey = xmlSecMSCryptoKeyDataCtxCreateKey();
    if (ctx->hKey == nullptr) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoKeyDataCtxCreateKey");
        return -1;
    }
    return 0;
}

// Shared initialization of the three classes, which differ just in their provider list. The list
// is stored after the common part because that part clears the context.
int classInitialize(xmlSecKeyDataPtr data, const xmlSecMSCryptoProviderInfo* providers) {
    if (xmlSecMSCryptoKeyDataInitialize(data) < 0) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecKeyDataGetName(data)), "xmlSecMSCryptoKeyDataInitialize");
        return -1;
    }
    keyDataCtx(data)->providers = providers;
    return 0;
}

// Makes dst refer to the same provider and key holders as src, with a certificate reference of its
// own. No key material is exported or copied, so this works for private keys that cannot leave
// their provider.
int xmlSecMSCryptoKeyDataDuplicate(xmlSecKeyDataPtr dst, xmlSecKeyDataPtr src) {
    xmlSecAssert2(xmlSecKeyDataCheckSize(dst, xmlSecMSCryptoKeyDataSize), -1);
    xmlSecAssert2(xmlSecKeyDataCheckSize(src, xmlSecMSCryptoKeyDataSize), -1);
    xmlSecMSCryptoKeyDataCtx* d = keyDataCtx(dst);
    xmlSecMSCryptoKeyDataCtx* s = keyDataCtx(src);

    // The library creates dst through the class's initialize first, so it arrives with empty
    // holders; they have to be released before the pointers are overwritten, or they would leak.
    releaseProvider(&d->hProv);
    if (s->hProv != nullptr) {
        // The count is raised before the pointer is stored: a provider set once, with a count of
        // 1, is at 2 when dst starts to use it, and finalizing either object then just brings it
        // back to 1.
        atomicAdd(&s->hProv->refCount, 1);
        d->hProv = s->hProv;
    }
    releaseKey(&d->hKey);
    if (s->hKey != nullptr) {
        atomicAdd(&s->hKey->refCount, 1);
        d->hKey = s->hKey;
    }
    releaseCert(d);
    if (s->pCert != nullptr) {
        // On failure dst already shares the provider and key holders but has no type yet;
        // finalizing dst gives those references back, so nothing needs undoing here.
        d->pCert = xmlSecMSCryptoCertDup(s->pCert);
        if (d->pCert == nullptr) {
            MSC_CALL_ERROR(MSC_NAME(xmlSecKeyDataGetName(dst)),
                           "xmlSecMSCryptoKeyDataCtxDuplicateCert");
            return -1;
        }
    }
    d->dwKeySpec = s->dwKeySpec;
    d->providers = s->providers;
    d->type = s->type;
    return 0;
}

// Undoes whatever initialization, adoption or duplication left, including a half-filled context,
// since each release accepts a null pointer.
void xmlSecMSCryptoKeyDataFinalize(xmlSecKeyDataPtr data) {
    xmlSecAssert(xmlSecKeyDataCheckSize(data, xmlSecMSCryptoKeyDataSize));
    xmlSecMSCryptoKeyDataCtx* ctx = keyDataCtx(data);
    // The key is released before the provider because a CryptoAPI key handle belongs to its
    // provider context and must not be used once that context is gone.
    releaseKey(&ctx->hKey);
    releaseCert(ctx);
    releaseProvider(&ctx->hProv);
    memset(ctx, 0, sizeof(*ctx));
}

// Takes over provider and key: from here on the key data releases them.
int xmlSecMSCryptoKeyDataAdoptKey(xmlSecKeyDataPtr data, HCRYPTPROV hProv, HCRYPTKEY hKey,
                                  DWORD dwKeySpec, xmlSecKeyDataType type) {
    // The checks come before anything is changed, so a refused call leaves the old value in place
    // and both handles with the caller.
    xmlSecAssert2(xmlSecKeyDataCheckSize(data, xmlSecMSCryptoKeyDataSize), -1);
    xmlSecAssert2(hKey != 0, -1);
    // A type with neither the public nor the private bit would describe no key; either bit or both
    // pass.
    xmlSecAssert2(type & (xmlSecKeyDataTypePublic | xmlSecKeyDataTypePrivate), -1);
    xmlSecMSCryptoKeyDataCtx* ctx = keyDataCtx(data);
    // TRUE hands over the duty to release the provider. From this point a later failure leaves the
    // provider with the key data although the function returns -1, so callers compare handles
    // before they clean up.
    if (xmlSecMSCryptoKeyDataCtxSetProvider(ctx, hProv, TRUE) < 0) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecKeyDataGetName(data)), "xmlSecMSCryptoKeyDataCtxSetProvider");
        return -1;
    }
    if (xmlSecMSCryptoKeyDataCtxSetKey(ctx, hKey) < 0) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecKeyDataGetName(data)), "xmlSecMSCryptoKeyDataCtxSetKey");
        return -1;
    }
    // A certificate left from an earlier value must go: xmlSecMSCryptoKeyDataGetSize asks the
    // certificate before the key and would otherwise report the length of the old key.
    releaseCert(ctx);
    ctx->dwKeySpec = dwKeySpec;
    ctx->type = type;
    return 0;
}

// Creates a key pair in a fresh provider context and adopts both handles. The caller must have
// checked the class of data, since the context is read here without a check; the algorithm and key
// spec come from the RSA or DSA wrapper.
int generate(xmlSecKeyDataPtr data, xmlSecSize sizeBits, ALG_ID alg, DWORD keySpec) {
    xmlSecAssert2(sizeBits > 0, -1);
    const char* name = MSC_NAME(xmlSecKeyDataGetName(data));
    xmlSecMSCryptoKeyDataCtx* ctx = keyDataCtx(data);
    // A verify context has no named key container, so the pair lives just as long as its handles
    // and is not stored on the machine.
    HCRYPTPROV hProv = xmlSecMSCryptoFindProvider(ctx->providers, NULL, CRYPT_VERIFYCONTEXT, TRUE);
    if (hProv == 0) {
        MSC_CALL_ERROR(name, "xmlSecMSCryptoFindProvider");
        return -1;
    }
    HCRYPTKEY hKey = 0;
    // CryptGenKey takes the length in bits in the upper 16 bits of its flags, so sizes up to 65535
    // fit. For 2048 bits the shift gives 0x08000000, and with CRYPT_EXPORTABLE, which is 1, the
    // flags are 0x08000001.
    if (!CryptGenKey(hProv, alg, ((DWORD)sizeBits << 16) | CRYPT_EXPORTABLE, &hKey)) {
        MSC_PLATFORM_ERROR(name, "CryptGenKey");
        CryptReleaseContext(hProv, 0);
        return -1;
    }
    if (xmlSecMSCryptoKeyDataAdoptKey(data, hProv, hKey, keySpec,
                                      xmlSecKeyDataTypePublic | xmlSecKeyDataTypePrivate) < 0) {
        MSC_CALL_ERROR(name, "xmlSecMSCryptoKeyDataAdoptKey");
        // A holder that took the provider already releases it with the key data.
        if (ctx->hProv == nullptr || ctx->hProv->hProv != hProv) {
            CryptReleaseContext(hProv, 0);
        }
        // Destroying the key here cannot free it twice: once the arguments have passed the checks,
        // adoption fails after the provider step just when no key holder could be allocated, and
        // then the key was not taken.
        CryptDestroyKey(hKey);
        return -1;
    }
    return 0;
}

xmlSecKeyDataType xmlSecMSCryptoKeyDataGetType(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecKeyDataCheckSize(data, xmlSecMSCryptoKeyDataSize),
                  xmlSecKeyDataTypeUnknown);
    return keyDataCtx(data)->type;
}

// Returns the key length in bits, or 0 when there is neither a certificate nor a key, or when the
// length cannot be read. The library's debug output and size checks go through this.
xmlSecSize xmlSecMSCryptoKeyDataGetSize(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecKeyDataCheckSize(data, xmlSecMSCryptoKeyDataSize), 0);
    xmlSecMSCryptoKeyDataCtx* ctx = keyDataCtx(data);
    // The certificate is asked first because it answers from its encoded public key, without a
    // call to the provider.
    if (ctx->pCert != nullptr) {
        return CertGetPublicKeyLength(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                      &ctx->pCert->pCertInfo->SubjectPublicKeyInfo);
    }
    if (ctx->hKey != nullptr && ctx->hKey->hKey != 0) {
        DWORD bits = 0;
        DWORD len = sizeof(bits);
        if (!CryptGetKeyParam(ctx->hKey->hKey, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &len,
                              0)) {
            MSC_PLATFORM_ERROR(MSC_NAME(xmlSecKeyDataGetName(data)), "CryptGetKeyParam");
            return 0;
        }
        return bits;
    }
    return 0;
}

// The format must contain exactly one %lu, which receives the length in bits; the class wrappers
// pass constant strings. A 2048-bit RSA key prints "=== rsa key: size = 2048".
void dump(xmlSecKeyDataPtr data, FILE* output, const char* format) {
    xmlSecAssert(output != NULL);
    fprintf(output, format, (unsigned long)xmlSecMSCryptoKeyDataGetSize(data));
}

// RSA.
int xmlSecMSCryptoKeyDataRsaInitialize(xmlSecKeyDataPtr data) {
    // The wrappers compare the object's class pointer, which the shared functions do not: those
    // check just the object size, and that is equal for all three classes, so an RSA object would
    // pass there as a DSA one.
    xmlSecAssert2(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataRsaGetKlass()), -1);
    return classInitialize(data, mscrypto::kRsaProviders);
}
int xmlSecMSCryptoKeyDataRsaDuplicate(xmlSecKeyDataPtr dst, xmlSecKeyDataPtr src) {
    xmlSecAssert2(xmlSecKeyDataCheckId(dst, xmlSecMSCryptoKeyDataRsaGetKlass()), -1);
    xmlSecAssert2(xmlSecKeyDataCheckId(src, xmlSecMSCryptoKeyDataRsaGetKlass()), -1);
    return xmlSecMSCryptoKeyDataDuplicate(dst, src);
}
void xmlSecMSCryptoKeyDataRsaFinalize(xmlSecKeyDataPtr data) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataRsaGetKlass()));
    xmlSecMSCryptoKeyDataFinalize(data);
}
// The requested key type is ignored; a generated value is marked both public and private.
int xmlSecMSCryptoKeyDataRsaGenerate(xmlSecKeyDataPtr data, xmlSecSize sizeBits,
                                     xmlSecKeyDataType) {
    xmlSecAssert2(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataRsaGetKlass()), -1);
    // Key spec 3 (either pair): the platform signs with it through the signature pair.
    return generate(data, sizeBits, CALG_RSA_SIGN, AT_KEYEXCHANGE | AT_SIGNATURE);
}
xmlSecKeyDataType xmlSecMSCryptoKeyDataRsaGetType(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataRsaGetKlass()),
                  xmlSecKeyDataTypeUnknown);
    return xmlSecMSCryptoKeyDataGetType(data);
}
xmlSecSize xmlSecMSCryptoKeyDataRsaGetSize(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataRsaGetKlass()), 0);
    return xmlSecMSCryptoKeyDataGetSize(data);
}
void xmlSecMSCryptoKeyDataRsaDebugDump(xmlSecKeyDataPtr data, FILE* output) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataRsaGetKlass()));
    dump(data, output, "=== rsa key: size = %lu\n");
}
void xmlSecMSCryptoKeyDataRsaDebugXmlDump(xmlSecKeyDataPtr data, FILE* output) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataRsaGetKlass()));
    dump(data, output, "<RSAKeyValue size=\"%lu\" />\n");
}

// DSA.
int xmlSecMSCryptoKeyDataDsaInitialize(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataDsaGetKlass()), -1);
    return classInitialize(data, mscrypto::kDssProviders);
}
int xmlSecMSCryptoKeyDataDsaDuplicate(xmlSecKeyDataPtr dst, xmlSecKeyDataPtr src) {
    xmlSecAssert2(xmlSecKeyDataCheckId(dst, xmlSecMSCryptoKeyDataDsaGetKlass()), -1);
    xmlSecAssert2(xmlSecKeyDataCheckId(src, xmlSecMSCryptoKeyDataDsaGetKlass()), -1);
    return xmlSecMSCryptoKeyDataDuplicate(dst, src);
}
void xmlSecMSCryptoKeyDataDsaFinalize(xmlSecKeyDataPtr data) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataDsaGetKlass()));
    xmlSecMSCryptoKeyDataFinalize(data);
}
int xmlSecMSCryptoKeyDataDsaGenerate(xmlSecKeyDataPtr data, xmlSecSize sizeBits,
                                     xmlSecKeyDataType) {
    xmlSecAssert2(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataDsaGetKlass()), -1);
    // DSA can sign but not encrypt or exchange keys, so the signature pair alone is named, unlike
    // for RSA.
    return generate(data, sizeBits, CALG_DSS_SIGN, AT_SIGNATURE);
}
xmlSecKeyDataType xmlSecMSCryptoKeyDataDsaGetType(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataDsaGetKlass()),
                  xmlSecKeyDataTypeUnknown);
    return xmlSecMSCryptoKeyDataGetType(data);
}
xmlSecSize xmlSecMSCryptoKeyDataDsaGetSize(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataDsaGetKlass()), 0);
    return xmlSecMSCryptoKeyDataGetSize(data);
}
void xmlSecMSCryptoKeyDataDsaDebugDump(xmlSecKeyDataPtr data, FILE* output) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataDsaGetKlass()));
    dump(data, output, "=== dsa key: size = %lu\n");
}
void xmlSecMSCryptoKeyDataDsaDebugXmlDump(xmlSecKeyDataPtr data, FILE* output) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataDsaGetKlass()));
    dump(data, output, "<DSAKeyValue size=\"%lu\" />\n");
}

// GOST R 34.10, every generation.
int xmlSecMSCryptoKeyDataGost2001Initialize(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataGost2001GetKlass()), -1);
    // GOST has no generate entry in its class table, so this list is used when a certificate is
    // adopted for its public key.
    return classInitialize(data, mscrypto::kGostProviders);
}
int xmlSecMSCryptoKeyDataGost2001Duplicate(xmlSecKeyDataPtr dst, xmlSecKeyDataPtr src) {
    xmlSecAssert2(xmlSecKeyDataCheckId(dst, xmlSecMSCryptoKeyDataGost2001GetKlass()), -1);
    xmlSecAssert2(xmlSecKeyDataCheckId(src, xmlSecMSCryptoKeyDataGost2001GetKlass()), -1);
    return xmlSecMSCryptoKeyDataDuplicate(dst, src);
}
void xmlSecMSCryptoKeyDataGost2001Finalize(xmlSecKeyDataPtr data) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataGost2001GetKlass()));
    xmlSecMSCryptoKeyDataFinalize(data);
}
xmlSecKeyDataType xmlSecMSCryptoKeyDataGost2001GetType(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataGost2001GetKlass()),
                  xmlSecKeyDataTypeUnknown);
    return xmlSecMSCryptoKeyDataGetType(data);
}
xmlSecSize xmlSecMSCryptoKeyDataGost2001GetSize(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataGost2001GetKlass()), 0);
    return xmlSecMSCryptoKeyDataGetSize(data);
}
void xmlSecMSCryptoKeyDataGost2001DebugDump(xmlSecKeyDataPtr data, FILE* output) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataGost2001GetKlass()));
    dump(data, output, "=== gost key: size = %lu\n");
}
void xmlSecMSCryptoKeyDataGost2001DebugXmlDump(xmlSecKeyDataPtr data, FILE* output) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, xmlSecMSCryptoKeyDataGost2001GetKlass()));
    dump(data, output, "<GOST2001KeyValue size=\"%lu\" />\n");
}

}  // namespace

namespace mscrypto {

// Imports the blob into a verify context of the class and makes it the key's value.
int importPublicBlob(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlSecBufferPtr blob) {
    const char* klass = MSC_NAME(id->name);
    // Every class other than RSA gets the DSS providers, so an id passed here must be RSA or DSA.
    const xmlSecMSCryptoProviderInfo* providers = (id == xmlSecMSCryptoKeyDataRsaGetKlass())
                                                      ? mscrypto::kRsaProviders
                                                      : mscrypto::kDssProviders;
    HCRYPTPROV hProv = xmlSecMSCryptoFindProvider(providers, NULL, CRYPT_VERIFYCONTEXT, TRUE);
    if (hProv == 0) {
        MSC_CALL_ERROR(klass, "xmlSecMSCryptoFindProvider");
        return -1;
    }
    HCRYPTKEY hKey = 0;
    // The two zeros say that the blob is not encrypted with another key and that no special import
    // flags, such as exportability, are set.
    if (!CryptImportKey(hProv, xmlSecBufferGetData(blob), (DWORD)xmlSecBufferGetSize(blob), 0, 0,
                        &hKey)) {
        MSC_PLATFORM_ERROR(klass, "CryptImportKey");
        CryptReleaseContext(hProv, 0);
        return -1;
    }
    xmlSecKeyDataPtr data = xmlSecKeyDataCreate(id);
    if (data == NULL) {
        MSC_CALL_ERROR(klass, "xmlSecKeyDataCreate");
        CryptDestroyKey(hKey);
        CryptReleaseContext(hProv, 0);
        return -1;
    }
    // The key spec is 0 because an imported public key does not stand for a key pair in a
    // container.
    if (xmlSecMSCryptoKeyDataAdoptKey(data, hProv, hKey, 0, xmlSecKeyDataTypePublic) < 0) {
        MSC_CALL_ERROR(klass, "xmlSecMSCryptoKeyDataAdoptKey");
        // The provider holder may already own the provider; the key data releases it then.
        xmlSecMSCryptoKeyDataCtx* ctx = keyDataCtx(data);
        if (ctx->hProv == nullptr || ctx->hProv->hProv != hProv) {
            CryptReleaseContext(hProv, 0);
        }
        // Same question for the key: it is destroyed here just when the key data did not take it,
        // since xmlSecKeyDataDestroy releases whatever the context holds.
        if (ctx->hKey == nullptr || ctx->hKey->hKey != hKey) {
            CryptDestroyKey(hKey);
        }
        xmlSecKeyDataDestroy(data);
        return -1;
    }
    // On success key owns data, and with it both handles. On failure data is still ours, and
    // destroying it is enough, because the handles went into it above.
    if (xmlSecKeySetValue(key, data) < 0) {
        MSC_CALL_ERROR(klass, "xmlSecKeySetValue");
        xmlSecKeyDataDestroy(data);
        return -1;
    }
    return 0;
}

}  // namespace mscrypto

namespace {

// The entries are positional and must keep the order of the library's struct. A NULL entry means
// that the class does not offer the operation, as with the binary read and write here. The address
// of this table is the class's identity.
const xmlSecKeyDataKlass xmlSecMSCryptoKeyDataRsaKlass = {
    sizeof(xmlSecKeyDataKlass),                                                 // klassSize
    xmlSecMSCryptoKeyDataSize,                                                  // objSize
    xmlSecNameRSAKeyValue,                                                      // name
    xmlSecKeyDataUsageKeyValueNode | xmlSecKeyDataUsageRetrievalMethodNodeXml,  // usage
    xmlSecHrefRSAKeyValue,                                                      // href
    xmlSecNodeRSAKeyValue,                                                      // dataNodeName
    xmlSecDSigNs,                                                               // dataNodeNs
    xmlSecMSCryptoKeyDataRsaInitialize,                                         // initialize
    xmlSecMSCryptoKeyDataRsaDuplicate,                                          // duplicate
    xmlSecMSCryptoKeyDataRsaFinalize,                                           // finalize
    xmlSecMSCryptoKeyDataRsaGenerate,                                           // generate
    xmlSecMSCryptoKeyDataRsaGetType,                                            // getType
    xmlSecMSCryptoKeyDataRsaGetSize,                                            // getSize
    NULL,                                                                       // getIdentifier
    mscrypto::xmlSecMSCryptoKeyDataRsaXmlRead,                                  // xmlRead
    mscrypto::xmlSecMSCryptoKeyDataRsaXmlWrite,                                 // xmlWrite
    NULL,                                                                       // binRead
    NULL,                                                                       // binWrite
    xmlSecMSCryptoKeyDataRsaDebugDump,                                          // debugDump
    xmlSecMSCryptoKeyDataRsaDebugXmlDump,                                       // debugXmlDump
    NULL,                                                                       // reserved0
    NULL,                                                                       // reserved1
};

// Same layout as the RSA table, with the DSA names and wrappers; the object size is the same
// because the classes share one context type.
const xmlSecKeyDataKlass xmlSecMSCryptoKeyDataDsaKlass = {
    sizeof(xmlSecKeyDataKlass),                                                 // klassSize
    xmlSecMSCryptoKeyDataSize,                                                  // objSize
    xmlSecNameDSAKeyValue,                                                      // name
    xmlSecKeyDataUsageKeyValueNode | xmlSecKeyDataUsageRetrievalMethodNodeXml,  // usage
    xmlSecHrefDSAKeyValue,                                                      // href
    xmlSecNodeDSAKeyValue,                                                      // dataNodeName
    xmlSecDSigNs,                                                               // dataNodeNs
    xmlSecMSCryptoKeyDataDsaInitialize,                                         // initialize
    xmlSecMSCryptoKeyDataDsaDuplicate,                                          // duplicate
    xmlSecMSCryptoKeyDataDsaFinalize,                                           // finalize
    xmlSecMSCryptoKeyDataDsaGenerate,                                           // generate
    xmlSecMSCryptoKeyDataDsaGetType,                                            // getType
    xmlSecMSCryptoKeyDataDsaGetSize,                                            // getSize
    NULL,                                                                       // getIdentifier
    mscrypto::xmlSecMSCryptoKeyDataDsaXmlRead,                                  // xmlRead
    mscrypto::xmlSecMSCryptoKeyDataDsaXmlWrite,                                 // xmlWrite
    NULL,                                                                       // binRead
    NULL,                                                                       // binWrite
    xmlSecMSCryptoKeyDataDsaDebugDump,                                          // debugDump
    xmlSecMSCryptoKeyDataDsaDebugXmlDump,                                       // debugXmlDump
    NULL,                                                                       // reserved0
    NULL,                                                                       // reserved1
};

// GOST keys enter only through certificates: no generation and no XML form.
const xmlSecKeyDataKlass xmlSecMSCryptoKeyDataGost2001Klass = {
    sizeof(xmlSecKeyDataKlass),                                                 // klassSize
    xmlSecMSCryptoKeyDataSize,                                                  // objSize
    xmlSecNameGOST2001KeyValue,                                                 // name
    xmlSecKeyDataUsageKeyValueNode | xmlSecKeyDataUsageRetrievalMethodNodeXml,  // usage
    xmlSecHrefGOST2001KeyValue,                                                 // href
    xmlSecNodeGOST2001KeyValue,                                                 // dataNodeName
    xmlSecDSigNs,                                                               // dataNodeNs
    xmlSecMSCryptoKeyDataGost2001Initialize,                                    // initialize
    xmlSecMSCryptoKeyDataGost2001Duplicate,                                     // duplicate
    xmlSecMSCryptoKeyDataGost2001Finalize,                                      // finalize
    NULL,                                                                       // generate
    xmlSecMSCryptoKeyDataGost2001GetType,                                       // getType
    xmlSecMSCryptoKeyDataGost2001GetSize,                                       // getSize
    NULL,                                                                       // getIdentifier
    NULL,                                                                       // xmlRead
    NULL,                                                                       // xmlWrite
    NULL,                                                                       // binRead
    NULL,                                                                       // binWrite
    xmlSecMSCryptoKeyDataGost2001DebugDump,                                     // debugDump
    xmlSecMSCryptoKeyDataGost2001DebugXmlDump,                                  // debugXmlDump
    NULL,                                                                       // reserved0
    NULL,                                                                       // reserved1
};

// Private key of the certificate: its own key link, else that of the same certificate in the
// current user's "My" store.
BOOL xmlSecFindInStoreAndAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, HCRYPTPROV* phProv,
                                                      DWORD* pdwKeySpec, BOOL* pfCallerFree) {
    // The first flag makes CryptoAPI compare the provider's public key with the one in the
    // certificate, so a key link that points to some other key counts as a failure. The second
    // lets it use and keep the handle cached with the certificate, in which case callerFree comes
    // back FALSE.
    const DWORD flags = CRYPT_ACQUIRE_COMPARE_KEY_FLAG | CRYPT_ACQUIRE_USE_PROV_INFO_FLAG;
    // A failure here is not reported, because a certificate read from a document or file often has
    // no key link, while its copy in the store does.
    if (CryptAcquireCertificatePrivateKey(pCert, flags, NULL, phProv, pdwKeySpec, pfCallerFree)) {
        return TRUE;
    }
    // Opened read-only and just if it exists, so the lookup cannot create or change the user's
    // store.
    HCERTSTORE store = CertOpenStore(
        CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG |
            CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG,
        L"My");
    if (store == NULL) {
        MSC_PLATFORM_ERROR(NULL, "CertOpenStore");
        return FALSE;
    }
    BOOL ok = FALSE;
    // CERT_FIND_EXISTING looks for the same certificate, not merely one with the same subject or
    // key, so the private key found really goes with pCert.
    PCCERT_CONTEXT found = CertFindCertificateInStore(
        store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_EXISTING, pCert, NULL);
    if (found != NULL) {
        ok =
            CryptAcquireCertificatePrivateKey(found, flags, NULL, phProv, pdwKeySpec, pfCallerFree);
        if (!ok) {
            MSC_PLATFORM_ERROR(NULL, "CryptAcquireCertificatePrivateKey");
        } else if (!*pfCallerFree) {
            // The backend keeps a reference of its own.
            if (CryptContextAddRef(*phProv, NULL, 0)) {
                *pfCallerFree = TRUE;
            } else {
                MSC_PLATFORM_ERROR(NULL, "CryptContextAddRef");
                // Without a reference of its own the handle would hang on the found certificate,
                // which is freed just below, so the lookup has to count as failed.
                ok = FALSE;
            }
        }
        CertFreeCertificateContext(found);
    }
    CertCloseStore(store, 0);
    return ok;
}

// Fills the data from a certificate: provider first, then the public key imported into it, then
// the certificate itself. pCert must not be NULL. It changes owner just on success; after -1 the
// data may be partly filled and should be destroyed, while the caller still owns pCert.
int xmlSecMSCryptoKeyDataAdoptCert(xmlSecKeyDataPtr data, PCCERT_CONTEXT pCert,
                                   xmlSecKeyDataType type) {
    xmlSecAssert2(xmlSecKeyDataCheckSize(data, xmlSecMSCryptoKeyDataSize), -1);
    xmlSecAssert2(pCert->pCertInfo != NULL, -1);
    xmlSecAssert2((type & (xmlSecKeyDataTypePublic | xmlSecKeyDataTypePrivate)) != 0, -1);
    xmlSecMSCryptoKeyDataCtx* ctx = keyDataCtx(data);
    releaseProvider(&ctx->hProv);
    releaseKey(&ctx->hKey);
    releaseCert(ctx);
    ctx->type = type;

    // Asking for public and private together takes this branch too, so a missing private key makes
    // the whole call fail and does not fall back to a public key.
    if (type & xmlSecKeyDataTypePrivate) {
        HCRYPTPROV hProv = 0;
        BOOL callerFree = FALSE;
        if (!xmlSecFindInStoreAndAcquireCertificatePrivateKey(pCert, &hProv, &ctx->dwKeySpec,
                                                              &callerFree)) {
            MSC_PLATFORM_ERROR(NULL, "CryptAcquireCertificatePrivateKey");
            return -1;
        }
        // The answer from the lookup is passed on: with callerFree FALSE the handle stays tied to
        // the certificate, which this data goes on to own, and the holder must not release it.
        if (xmlSecMSCryptoKeyDataCtxSetProvider(ctx, hProv, callerFree) < 0) {
            MSC_CALL_ERROR(NULL, "xmlSecMSCryptoKeyDataCtxSetProvider");
            // The setter fails before it takes the handle, so it is still ours to release,
            // provided that CryptoAPI gave it to us to free.
            if (callerFree) {
                CryptReleaseContext(hProv, 0);
            }
            return -1;
        }
    } else {
        // Verifying or encrypting with a public key needs no container, so any fitting provider of
        // the class will do and no stored keys are opened.
        HCRYPTPROV hProv =
            xmlSecMSCryptoFindProvider(ctx->providers, NULL, CRYPT_VERIFYCONTEXT, FALSE);
        if (hProv == 0) {
            MSC_CALL_ERROR(NULL, "xmlSecMSCryptoFindProvider");
            return -1;
        }
        if (xmlSecMSCryptoKeyDataCtxSetProvider(ctx, hProv, TRUE) < 0) {
            MSC_CALL_ERROR(NULL, "xmlSecMSCryptoKeyDataCtxSetProvider");
            CryptReleaseContext(hProv, 0);
            return -1;
        }
        ctx->dwKeySpec = 0;
    }

    HCRYPTKEY hKey = 0;
    // Done for private types as well: the holder gets the certificate's public key in either case,
    // imported into the provider chosen above so that both handles work together.
    if (!CryptImportPublicKeyInfo(ctx->hProv->hProv, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                  &pCert->pCertInfo->SubjectPublicKeyInfo, &hKey)) {
        MSC_PLATFORM_ERROR(NULL, "CryptImportPublicKeyInfo");
        return -1;
    }
    if (xmlSecMSCryptoKeyDataCtxSetKey(ctx, hKey) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoKeyDataCtxSetKey");
        CryptDestroyKey(hKey);
        return -1;
    }
    // Stored after the last step that can fail. Doing it earlier would make finalization of the
    // data free a certificate that the caller also frees after an error.
    ctx->pCert = pCert;
    return 0;
}

}  // namespace

extern "C" {

// Returns the same static table on each call; class checks throughout the backend compare this
// address, so it must not be a copy.
xmlSecKeyDataId xmlSecMSCryptoKeyDataRsaGetKlass(void) {
    return &xmlSecMSCryptoKeyDataRsaKlass;
}
xmlSecKeyDataId xmlSecMSCryptoKeyDataDsaGetKlass(void) {
    return &xmlSecMSCryptoKeyDataDsaKlass;
}
xmlSecKeyDataId xmlSecMSCryptoKeyDataGost2001GetKlass(void) {
    return &xmlSecMSCryptoKeyDataGost2001Klass;
}

// Chooses the key data class by the algorithm identifier of the certificate's public key and lets
// the new data adopt the certificate. On success the returned data owns pCert; on NULL the caller
// still owns it and must free it.
xmlSecKeyDataPtr xmlSecMSCryptoCertAdopt(PCCERT_CONTEXT pCert, xmlSecKeyDataType type) {
    xmlSecAssert2(pCert != NULL, NULL);
    xmlSecAssert2(pCert->pCertInfo != NULL, NULL);
    xmlSecAssert2(pCert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId != NULL, NULL);

    struct OidClass {
        const char* oid;
        xmlSecKeyDataId id;
        const char* subject;
    };
    // Several identifiers lead to the one GOST class, whose provider list serves them all. A new
    // key algorithm needs a row here, and the subject is the call name reported if creating the
    // data fails.
    static const OidClass kClasses[] = {
        {"1.2.840.113549.1.1.1", &xmlSecMSCryptoKeyDataRsaKlass,
         "xmlSecKeyDataCreate(KeyDataRsaId)"},
        {"1.2.840.10040.4.1", &xmlSecMSCryptoKeyDataDsaKlass, "xmlSecKeyDataCreate(KeyDataDsaId)"},
        {"1.2.643.2.2.19", &xmlSecMSCryptoKeyDataGost2001Klass,
         "xmlSecKeyDataCreate(KeyDataGost2001Id)"},
        {"1.2.643.2.9.1.5.4", &xmlSecMSCryptoKeyDataGost2001Klass,
         "xmlSecKeyDataCreate(KeyDataGost2001Id)"},
        {"1.2.643.2.2.20", &xmlSecMSCryptoKeyDataGost2001Klass,
         "xmlSecKeyDataCreate(KeyDataGost2001Id)"},
        {"1.2.643.7.1.1.1.1", &xmlSecMSCryptoKeyDataGost2001Klass,
         "xmlSecKeyDataCreate(KeyDataGost2001Id)"},
        {"1.2.643.7.1.1.1.2", &xmlSecMSCryptoKeyDataGost2001Klass,
         "xmlSecKeyDataCreate(KeyDataGost2001Id)"},
    };
    const char* oid = pCert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    const OidClass* chosen = nullptr;
    for (const OidClass& c : kClasses) {
        // The whole identifier has to match, not a prefix: "1.2.643.7.1.1.1.1" and
        // "1.2.643.7.1.1.1.2" are separate rows, and a longer identifier beneath either of them is
        // refused.
        if (strcmp(oid, c.oid) == 0) {
            chosen = &c;
            break;
        }
    }
    if (chosen == nullptr) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_INVALID_TYPE,
                    "invalid type for '%s': actual='%s' and expected %s", "PCCERT_CONTEXT key type",
                    oid, "unsupported keytype");
        return NULL;
    }
    xmlSecKeyDataPtr data = xmlSecKeyDataCreate(chosen->id);
    if (data == NULL) {
        MSC_CALL_ERROR(NULL, chosen->subject);
        return NULL;
    }
    if (xmlSecMSCryptoKeyDataAdoptCert(data, pCert, type) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoPCCDataAdoptPCC");
        // Safe for pCert, because a failed adoption has not stored it in data; this releases just
        // the provider and key that were already set.
        xmlSecKeyDataDestroy(data);
        return NULL;
    }
    return data;
}

// Gives a further reference to the same certificate context, not a new copy of its contents. The
// caller frees it with CertFreeCertificateContext, and NULL means failure.
PCCERT_CONTEXT xmlSecMSCryptoCertDup(PCCERT_CONTEXT pCert) {
    xmlSecAssert2(pCert != NULL, NULL);
    PCCERT_CONTEXT dup = CertDuplicateCertificateContext(pCert);
    if (dup == NULL) {
        MSC_PLATFORM_ERROR(NULL, "CertDuplicateCertificateContext");
    }
    return dup;
}

// Makes the enclosing function return ret if data is not a valid key data or is too small to hold
// the context. It expands to two statements, so it must stand alone in a block and not as the body
// of an if without braces.
#define MSC_ASSERT_KEY_DATA(data, ret)              \
    xmlSecAssert2(xmlSecKeyDataIsValid(data), ret); \
    xmlSecAssert2(xmlSecKeyDataCheckSize(data, xmlSecMSCryptoKeyDataSize), ret)

// The handle is borrowed: it stays valid while a key data sharing the holder lives, and the caller
// must not destroy it. 0 means that no key is set.
HCRYPTKEY xmlSecMSCryptoKeyDataGetKey(xmlSecKeyDataPtr data) {
    MSC_ASSERT_KEY_DATA(data, 0);
    xmlSecMSCryptoKeyDataCtx* ctx = keyDataCtx(data);
    return ctx->hKey != nullptr ? ctx->hKey->hKey : 0;
}

// Fetches the private exchange key from the provider's container, which the holder lacks for
// certificate data, since that keeps the public key. Each call opens a new handle that the caller
// must destroy, unlike the one from xmlSecMSCryptoKeyDataGetKey.
HCRYPTKEY xmlSecMSCryptoKeyDataGetDecryptKey(xmlSecKeyDataPtr data) {
    MSC_ASSERT_KEY_DATA(data, 0);
    HCRYPTKEY hKey = 0;
    if (!CryptGetUserKey(xmlSecMSCryptoKeyDataGetMSCryptoProvider(data), AT_KEYEXCHANGE, &hKey)) {
        MSC_PLATFORM_ERROR(NULL, "CryptGetUserKey");
        return 0;
    }
    return hKey;
}

// Borrowed as well; a caller that wants to keep it takes its own reference with
// xmlSecMSCryptoCertDup. NULL for generated keys and for keys imported from a blob.
PCCERT_CONTEXT xmlSecMSCryptoKeyDataGetCert(xmlSecKeyDataPtr data) {
    MSC_ASSERT_KEY_DATA(data, NULL);
    return keyDataCtx(data)->pCert;
}

// Borrowed from the shared holder, so releasing it would also take it away from every duplicate. 0
// means that no provider is set.
HCRYPTPROV xmlSecMSCryptoKeyDataGetMSCryptoProvider(xmlSecKeyDataPtr data) {
    MSC_ASSERT_KEY_DATA(data, 0);
    xmlSecMSCryptoKeyDataCtx* ctx = keyDataCtx(data);
    return ctx->hProv != nullptr ? ctx->hProv->hProv : 0;
}

// A result of 0 is ambiguous: it stands for a public key as well as for a data object that failed
// the checks.
DWORD xmlSecMSCryptoKeyDataGetMSCryptoKeySpec(xmlSecKeyDataPtr data) {
    MSC_ASSERT_KEY_DATA(data, 0);
    return keyDataCtx(data)->dwKeySpec;
}

// Reads the key link stored with the certificate, which names the container and provider of its
// private key. Returns a block that the caller releases with free, or NULL when there is no
// certificate or no such link.
PCRYPT_KEY_PROV_INFO xmlSecMSCryptoKeyDataGetMSCryptoProviderInfo(xmlSecKeyDataPtr data) {
    xmlSecMSCryptoKeyDataCtx* ctx = keyDataCtx(data);
    xmlSecAssert2(ctx->pCert != NULL, NULL);
    DWORD size = 0;
    // The first call, with no buffer, just asks for the size in bytes; it fails when the
    // certificate does not carry the property.
    if (!CertGetCertificateContextProperty(ctx->pCert, CERT_KEY_PROV_INFO_PROP_ID, NULL, &size)) {
        MSC_PLATFORM_ERROR(NULL, "CertGetCertificateContextProperty");
        return NULL;
    }
    if (size == 0) {
        return NULL;
    }
    // The size covers more than the struct: the strings its pointers refer to lie in the same
    // block, so one free releases everything, and copying the struct alone would leave those
    // pointers hanging on this block.
    PCRYPT_KEY_PROV_INFO info = static_cast<PCRYPT_KEY_PROV_INFO>(malloc(size));
    if (info == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "malloc", XMLSEC_ERRORS_R_MALLOC_FAILED, "size=%lu",
                    (unsigned long)size);
        return NULL;
    }
    if (!CertGetCertificateContextProperty(ctx->pCert, CERT_KEY_PROV_INFO_PROP_ID, info, &size)) {
        MSC_PLATFORM_ERROR(NULL, "CertGetCertificateContextProperty");
        free(info);
        return NULL;
    }
    return info;
}

}  // extern "C"

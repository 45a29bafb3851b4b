// The symmetric key data "aes", "des" and "hmac" (key bytes in the library's binary value), and
// the import of plain key bytes as a CryptoAPI session key through an RSA key whose exponents are
// one, so that the provider's unwrapping of the SIMPLEBLOB is the identity.
#include <xmlsec/buffer.h>
#include <xmlsec/keys.h>
#include <xmlsec/keysdata.h>

#include <cstring>
#include <mutex>

#include "mscrypto/private.h"
#include "support/work.h"

// The library exports its binary-value key data methods without declaring them; the symmetric
// key data are exactly that object, so they reuse them.
extern "C" {
int xmlSecKeyDataBinaryValueInitialize(xmlSecKeyDataPtr data);
int xmlSecKeyDataBinaryValueDuplicate(xmlSecKeyDataPtr dst, xmlSecKeyDataPtr src);
void xmlSecKeyDataBinaryValueFinalize(xmlSecKeyDataPtr data);
int xmlSecKeyDataBinaryValueXmlRead(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                    xmlSecKeyInfoCtxPtr keyInfoCtx);
int xmlSecKeyDataBinaryValueXmlWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                     xmlSecKeyInfoCtxPtr keyInfoCtx);
int xmlSecKeyDataBinaryValueBinRead(xmlSecKeyDataId id, xmlSecKeyPtr key, const xmlSecByte* buf,
                                    xmlSecSize bufSize, xmlSecKeyInfoCtxPtr keyInfoCtx);
int xmlSecKeyDataBinaryValueBinWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlSecByte** buf,
                                     xmlSecSize* bufSize, xmlSecKeyInfoCtxPtr keyInfoCtx);
void xmlSecKeyDataBinaryValueDebugDump(xmlSecKeyDataPtr data, FILE* output);
void xmlSecKeyDataBinaryValueDebugXmlDump(xmlSecKeyDataPtr data, FILE* output);
}

namespace {

// The library allocates this many bytes per object, and the binary-value functions look for their
// xmlSecBuffer directly behind the xmlSecKeyData header. The size must cover both, or those
// functions would write past the end of the object.
const xmlSecSize kSymKeyDataSize = sizeof(xmlSecKeyData) + sizeof(xmlSecBuffer);

// Declared ahead because the klass tables below take the addresses of these functions, while the
// functions check their arguments against the addresses of those same tables.
int xmlSecMSCryptoSymKeyDataInitialize(xmlSecKeyDataPtr data);
int xmlSecMSCryptoSymKeyDataDuplicate(xmlSecKeyDataPtr dst, xmlSecKeyDataPtr src);
void xmlSecMSCryptoSymKeyDataFinalize(xmlSecKeyDataPtr data);
int xmlSecMSCryptoSymKeyDataXmlRead(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                    xmlSecKeyInfoCtxPtr keyInfoCtx);
int xmlSecMSCryptoSymKeyDataXmlWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                     xmlSecKeyInfoCtxPtr keyInfoCtx);
int xmlSecMSCryptoSymKeyDataBinRead(xmlSecKeyDataId id, xmlSecKeyPtr key, const xmlSecByte* buf,
                                    xmlSecSize bufSize, xmlSecKeyInfoCtxPtr keyInfoCtx);
int xmlSecMSCryptoSymKeyDataBinWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlSecByte** buf,
                                     xmlSecSize* bufSize, xmlSecKeyInfoCtxPtr keyInfoCtx);
int xmlSecMSCryptoSymKeyDataGenerate(xmlSecKeyDataPtr data, xmlSecSize sizeBits,
                                     xmlSecKeyDataType type);
xmlSecKeyDataType xmlSecMSCryptoSymKeyDataGetType(xmlSecKeyDataPtr data);
xmlSecSize xmlSecMSCryptoSymKeyDataGetSize(xmlSecKeyDataPtr data);
void xmlSecMSCryptoSymKeyDataDebugDump(xmlSecKeyDataPtr data, FILE* output);
void xmlSecMSCryptoSymKeyDataDebugXmlDump(xmlSecKeyDataPtr data, FILE* output);

// The initializer is positional, so its order must follow the fields of xmlSecKeyDataKlass; a
// value moved by one place would put a function in the wrong slot. The three klasses differ in
// name, href and node name and share the functions, which is why those functions accept any of the
// three ids. The NULL after the size function is the identifier slot, as symmetric data have no
// identifier.
#define MSC_SYM_KLASS(name, href, node)                                                            \
    {                                                                                              \
        sizeof(xmlSecKeyDataKlass), kSymKeyDataSize, name,                                         \
            xmlSecKeyDataUsageKeyValueNode | xmlSecKeyDataUsageRetrievalMethodNodeXml, href, node, \
            xmlSecNs, xmlSecMSCryptoSymKeyDataInitialize, xmlSecMSCryptoSymKeyDataDuplicate,       \
            xmlSecMSCryptoSymKeyDataFinalize, xmlSecMSCryptoSymKeyDataGenerate,                    \
            xmlSecMSCryptoSymKeyDataGetType, xmlSecMSCryptoSymKeyDataGetSize, NULL,                \
            xmlSecMSCryptoSymKeyDataXmlRead, xmlSecMSCryptoSymKeyDataXmlWrite,                     \
            xmlSecMSCryptoSymKeyDataBinRead, xmlSecMSCryptoSymKeyDataBinWrite,                     \
            xmlSecMSCryptoSymKeyDataDebugDump, xmlSecMSCryptoSymKeyDataDebugXmlDump, NULL, NULL    \
    }

const xmlSecKeyDataKlass xmlSecMSCryptoKeyDataAesKlass =
    MSC_SYM_KLASS(xmlSecNameAESKeyValue, xmlSecHrefAESKeyValue, xmlSecNodeAESKeyValue);
const xmlSecKeyDataKlass xmlSecMSCryptoKeyDataDesKlass =
    MSC_SYM_KLASS(xmlSecNameDESKeyValue, xmlSecHrefDESKeyValue, xmlSecNodeDESKeyValue);
const xmlSecKeyDataKlass xmlSecMSCryptoKeyDataHmacKlass =
    MSC_SYM_KLASS(xmlSecNameHMACKeyValue, xmlSecHrefHMACKeyValue, xmlSecNodeHMACKeyValue);

// A klass is recognised by the address of its table, not by its name, so a copy of a table with
// equal contents would be refused.
bool symKlass(xmlSecKeyDataId id) {
    return id == &xmlSecMSCryptoKeyDataAesKlass || id == &xmlSecMSCryptoKeyDataDesKlass ||
           id == &xmlSecMSCryptoKeyDataHmacKlass;
}

// The validity test comes first, so that data->id is read only once the object has passed it. The
// argument is expanded more than once, so pass a plain variable and no expression with side
// effects.
#define xmlSecMSCryptoSymKeyDataCheckId(data) (xmlSecKeyDataIsValid((data)) && symKlass((data)->id))
#define xmlSecMSCryptoSymKeyDataKlassCheck(id) symKlass(id)

// Like the other wrappers here, this one checks that the object belongs to one of the three
// klasses and then hands over to the library. The check matters because the library function
// relies on the buffer lying behind the header.
int xmlSecMSCryptoSymKeyDataInitialize(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecMSCryptoSymKeyDataCheckId(data), -1);
    return xmlSecKeyDataBinaryValueInitialize(data);
}

// Both objects must have the same klass, so the bytes of an "hmac" key cannot end up in an "aes"
// object through duplication.
int xmlSecMSCryptoSymKeyDataDuplicate(xmlSecKeyDataPtr dst, xmlSecKeyDataPtr src) {
    xmlSecAssert2(xmlSecMSCryptoSymKeyDataCheckId(dst), -1);
    xmlSecAssert2(xmlSecMSCryptoSymKeyDataCheckId(src), -1);
    xmlSecAssert2(dst->id == src->id, -1);
    return xmlSecKeyDataBinaryValueDuplicate(dst, src);
}

void xmlSecMSCryptoSymKeyDataFinalize(xmlSecKeyDataPtr data) {
    xmlSecAssert(xmlSecMSCryptoSymKeyDataCheckId(data));
    xmlSecKeyDataBinaryValueFinalize(data);
}

// The readers and writers receive a klass id and a key instead of a data object, so the id alone
// is checked here. When reading, the library creates the data object for that id and attaches it
// to the key.
int xmlSecMSCryptoSymKeyDataXmlRead(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                    xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(xmlSecMSCryptoSymKeyDataKlassCheck(id), -1);
    return xmlSecKeyDataBinaryValueXmlRead(id, key, node, keyInfoCtx);
}

int xmlSecMSCryptoSymKeyDataXmlWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlNodePtr node,
                                     xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(xmlSecMSCryptoSymKeyDataKlassCheck(id), -1);
    return xmlSecKeyDataBinaryValueXmlWrite(id, key, node, keyInfoCtx);
}

int xmlSecMSCryptoSymKeyDataBinRead(xmlSecKeyDataId id, xmlSecKeyPtr key, const xmlSecByte* buf,
                                    xmlSecSize bufSize, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(xmlSecMSCryptoSymKeyDataKlassCheck(id), -1);
    return xmlSecKeyDataBinaryValueBinRead(id, key, buf, bufSize, keyInfoCtx);
}

int xmlSecMSCryptoSymKeyDataBinWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlSecByte** buf,
                                     xmlSecSize* bufSize, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(xmlSecMSCryptoSymKeyDataKlassCheck(id), -1);
    return xmlSecKeyDataBinaryValueBinWrite(id, key, buf, bufSize, keyInfoCtx);
}

// Fills the buffer with fresh random bytes. The type argument is ignored, as a symmetric key has
// no public or private form.
int xmlSecMSCryptoSymKeyDataGenerate(xmlSecKeyDataPtr data, xmlSecSize sizeBits,
                                     xmlSecKeyDataType) {
    xmlSecAssert2(xmlSecMSCryptoSymKeyDataCheckId(data), -1);
    xmlSecAssert2(sizeBits > 0, -1);
    xmlSecBufferPtr buffer = xmlSecKeyDataBinaryValueGetBuffer(data);
    xmlSecAssert2(buffer != NULL, -1);
    // Sizes come in bits and are rounded up to whole bytes: 256 bits give (256 + 7) / 8 = 32
    // bytes, and 129 bits give 17.
    return xmlSecMSCryptoGenerateRandom(buffer, (sizeBits + 7) / 8);
}

// An object that has been initialized but holds no bytes yet reports an unknown type, so an empty
// buffer does not pass for a symmetric key.
xmlSecKeyDataType xmlSecMSCryptoSymKeyDataGetType(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecMSCryptoSymKeyDataCheckId(data), xmlSecKeyDataTypeUnknown);
    xmlSecBufferPtr buffer = xmlSecKeyDataBinaryValueGetBuffer(data);
    xmlSecAssert2(buffer != NULL, xmlSecKeyDataTypeUnknown);
    return xmlSecBufferGetSize(buffer) > 0 ? xmlSecKeyDataTypeSymmetric : xmlSecKeyDataTypeUnknown;
}

// The library's function answers in bits, the same unit that the generate function takes, although
// the buffer itself counts bytes.
xmlSecSize xmlSecMSCryptoSymKeyDataGetSize(xmlSecKeyDataPtr data) {
    xmlSecAssert2(xmlSecMSCryptoSymKeyDataCheckId(data), 0);
    return xmlSecKeyDataBinaryValueGetSize(data);
}

void xmlSecMSCryptoSymKeyDataDebugDump(xmlSecKeyDataPtr data, FILE* output) {
    xmlSecAssert(xmlSecMSCryptoSymKeyDataCheckId(data));
    xmlSecKeyDataBinaryValueDebugDump(data, output);
}

void xmlSecMSCryptoSymKeyDataDebugXmlDump(xmlSecKeyDataPtr data, FILE* output) {
    xmlSecAssert(xmlSecMSCryptoSymKeyDataCheckId(data));
    xmlSecKeyDataBinaryValueDebugXmlDump(data, output);
}

// Shared by the public setters. It compares with one exact id, unlike the wrappers above, so the
// AES setter refuses an HMAC object. Empty input is refused too. The bytes are copied into the
// object's buffer in place of earlier ones, so the caller keeps ownership of its own memory.
int setValue(xmlSecKeyDataPtr data, xmlSecKeyDataId id, const xmlSecByte* buf, xmlSecSize bufSize) {
    xmlSecAssert2(xmlSecKeyDataCheckId(data, id), -1);
    xmlSecAssert2(buf != NULL, -1);
    xmlSecAssert2(bufSize > 0, -1);
    xmlSecBufferPtr buffer = xmlSecKeyDataBinaryValueGetBuffer(data);
    xmlSecAssert2(buffer != NULL, -1);
    return xmlSecBufferSetData(buffer, buf, bufSize);
}

// Takes the source position as arguments, so that the report names the place where the macro below
// was expanded and not this function.
void platformErrorWith(const char* file, int line, const char* func, const char* subject,
                       const char* prefix) {
    xmlSecMSCryptoReportPlatformError(file, line, func, NULL, subject, prefix);
}

// Formats a detail text and reports it with the failing call. Text beyond 127 characters is cut
// off by snprintf. The do/while wrapper makes the macro a single statement, which keeps it correct
// in an if without braces.
#define MSC_PLATFORM_ERROR_MSG(subject, ...)                                          \
    do {                                                                              \
        char prefix_[128];                                                            \
        snprintf(prefix_, sizeof(prefix_), __VA_ARGS__);                              \
        platformErrorWith(__FILE__, __LINE__, __XMLSEC_FUNCTION__, subject, prefix_); \
    } while (0)

// The process's exponent-one keys, one per provider type, each in a verify context of its own
// that nothing else uses. Generating an RSA key pair costs far more than a whole small document,
// so it is done when a first transform imports key bytes, not for every transform. Kept for the
// life of the process: the handles stay listed in the platform's tables, so nothing leaks.
struct SharedExponentOneKey {
    DWORD type = 0;
    // Must stay open as long as the key is in use, because a CryptoAPI key handle is valid only
    // while its provider context is.
    HCRYPTPROV prov = 0;
    // Zero marks a free slot; a nonzero value means that the type and the context are filled in as
    // well.
    HCRYPTKEY key = 0;
};
// Guards the table below, both for searching it and for filling a slot.
std::mutex gExponentOneLock;
SharedExponentOneKey gExponentOneKeys[8];  // more than the platform has provider types

// The kept key of the provider's type, made on first use; 0 after a reported failure.
HCRYPTKEY sharedExponentOneKey(HCRYPTPROV hProv, const char* obj) {
    // The provider type is what the table is searched by, so callers with different contexts of
    // one type share a key.
    DWORD type = 0;
    DWORD size = sizeof(type);
    if (!CryptGetProvParam(hProv, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &size, 0)) {
        MSC_PLATFORM_ERROR(obj, "CryptGetProvParam(PP_PROVTYPE)");
        return 0;
    }
    // The name is needed to open a second context on the same provider. It is read before the lock
    // is taken, which keeps these queries out of the locked part.
    char name[256];
    size = sizeof(name);
    if (!CryptGetProvParam(hProv, PP_NAME, reinterpret_cast<BYTE*>(name), &size, 0)) {
        MSC_PLATFORM_ERROR(obj, "CryptGetProvParam(PP_NAME)");
        return 0;
    }
    // Held while a key is generated, so that threads arriving at once make one key, not several.
    std::lock_guard<std::mutex> lock(gExponentOneLock);
    // One pass looks for a match and remembers the first free slot on the way. With types 24 and 1
    // in the first two slots, a request for 24 returns at once, while a request for 12 goes
    // through the whole table and leaves room at the third slot.
    SharedExponentOneKey* room = nullptr;
    for (SharedExponentOneKey& k : gExponentOneKeys) {
        if (k.key != 0 && k.type == type) {
            return k.key;
        }
        if (k.key == 0 && room == nullptr) {
            room = &k;
        }
    }
    // A full table is reported as a failure; no entry is evicted to make space.
    if (room == nullptr) {
        xmlSecError(XMLSEC_ERRORS_HERE, obj, NULL, XMLSEC_ERRORS_R_CRYPTO_FAILED,
                    "no room for the exponent-one key of provider type %lu", (unsigned long)type);
        return 0;
    }
    HCRYPTPROV prov = 0;
    // A verify context has no named key container, so the key pair generated in it is not stored
    // persistently and needs no cleaning up on disk.
    if (!CryptAcquireContextA(&prov, NULL, name, type, CRYPT_VERIFYCONTEXT) || prov == 0) {
        MSC_PLATFORM_ERROR(obj, "CryptAcquireContext");
        return 0;
    }
    HCRYPTKEY key = 0;
    // On failure the new context is released and the slot keeps its zero key, so a later call can
    // try again.
    if (!xmlSecMSCryptoCreatePrivateExponentOneKey(prov, &key)) {
        MSC_PLATFORM_ERROR(obj, "xmlSecMSCryptoCreatePrivateExponentOneKey");
        CryptReleaseContext(prov, 0);
        return 0;
    }
    // The slot is filled after both steps have succeeded, so a search cannot find an entry that is
    // half made.
    room->type = type;
    room->prov = prov;
    room->key = key;
    return key;
}

}  // namespace

extern "C" {

// The address returned here is the klass id that the checks above compare with, so callers must
// pass this pointer and not a copy of the table.
xmlSecKeyDataId xmlSecMSCryptoKeyDataAesGetKlass(void) {
    return &xmlSecMSCryptoKeyDataAesKlass;
}
xmlSecKeyDataId xmlSecMSCryptoKeyDataDesGetKlass(void) {
    return &xmlSecMSCryptoKeyDataDesKlass;
}
xmlSecKeyDataId xmlSecMSCryptoKeyDataHmacGetKlass(void) {
    return &xmlSecMSCryptoKeyDataHmacKlass;
}

int xmlSecMSCryptoKeyDataAesSet(xmlSecKeyDataPtr data, const xmlSecByte* buf, xmlSecSize bufSize) {
    return setValue(data, &xmlSecMSCryptoKeyDataAesKlass, buf, bufSize);
}

int xmlSecMSCryptoKeyDataHmacSet(xmlSecKeyDataPtr data, const xmlSecByte* buf, xmlSecSize bufSize) {
    return setValue(data, &xmlSecMSCryptoKeyDataHmacKlass, buf, bufSize);
}

// CryptoAPI offers no way to ask for an exponent of one, so a normal key pair is generated,
// exported as a private key blob, patched in memory and imported again. Modulus and primes stay as
// generated. On success the caller owns the returned handle; on failure it is set to 0.
BOOL xmlSecMSCryptoCreatePrivateExponentOneKey(HCRYPTPROV hProv, HCRYPTKEY* hPrivateKey) {
    xmlSecAssert2(hProv != 0, FALSE);
    xmlSecAssert2(hPrivateKey != NULL, FALSE);
    *hPrivateKey = 0;
    HCRYPTKEY hKey = 0;
    // Counted before the attempt, so a generation that fails is included in the count.
    trv::work::Count(trv::work::Event::kExponentOneKeysMade);
    // The key must be exportable, since otherwise the private blob could not be read back for
    // patching.
    if (!CryptGenKey(hProv, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &hKey)) {
        MSC_PLATFORM_ERROR(NULL, "CryptGenKey");
        return FALSE;
    }
    // The first export passes no buffer and merely asks for the size; the second one fills the
    // allocated blob.
    DWORD len = 0;
    if (!CryptExportKey(hKey, 0, PRIVATEKEYBLOB, 0, NULL, &len)) {
        MSC_PLATFORM_ERROR(NULL, "CryptExportKey");
        CryptDestroyKey(hKey);
        return FALSE;
    }
    BYTE* blob = static_cast<BYTE*>(xmlMalloc(len));
    if (blob == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlMalloc", XMLSEC_ERRORS_R_MALLOC_FAILED,
                    "size=%lu", (unsigned long)len);
        CryptDestroyKey(hKey);
        return FALSE;
    }
    BOOL ok = CryptExportKey(hKey, 0, PRIVATEKEYBLOB, 0, blob, &len);
    // The generated pair is no longer needed once the export has been tried, whatever its result,
    // so it is destroyed before the result is looked at.
    CryptDestroyKey(hKey);
    if (!ok) {
        MSC_PLATFORM_ERROR(NULL, "CryptExportKey");
        Trovane::secure_wipe(blob, len);
        xmlFree(blob);
        return FALSE;
    }
    // The blob starts with the general header (8 bytes) and the RSA header (12 bytes), so the
    // key's numbers begin at offset 20.
    const DWORD header = sizeof(PUBLICKEYSTRUC) + sizeof(RSAPUBKEY);
    PUBLICKEYSTRUC* pubKeyStruc = reinterpret_cast<PUBLICKEYSTRUC*>(blob);
    RSAPUBKEY* rsaPubKey = reinterpret_cast<RSAPUBKEY*>(blob + sizeof(PUBLICKEYSTRUC));
    const char* problem = nullptr;
    char prefix[96] = "";
    // The order of these tests matters: the length is compared with the header size first, so the
    // later branches read header fields that really lie inside the blob.
    if (len < header) {
        snprintf(prefix, sizeof(prefix), "len=%u", (unsigned)len);
        problem = prefix;
    } else if (pubKeyStruc->bVersion != 2) {
        snprintf(prefix, sizeof(prefix), "pubKeyStruc->bVersion=%ld", (long)pubKeyStruc->bVersion);
        problem = prefix;
    } else if (pubKeyStruc->bType != PRIVATEKEYBLOB) {
        snprintf(prefix, sizeof(prefix), "pubKeyStruc->bType=%ld", (long)pubKeyStruc->bType);
        problem = prefix;
    } else if (rsaPubKey->magic != 0x32415352) {
        snprintf(prefix, sizeof(prefix), "rsaPubKey->magic=0x%08u", (unsigned)rsaPubKey->magic);
        problem = prefix;
    } else if (len < header + rsaPubKey->bitlen / 2 + rsaPubKey->bitlen / 16) {
        snprintf(prefix, sizeof(prefix), "len=%u", (unsigned)len);
        problem = prefix;
    }
    if (problem != nullptr) {
        xmlSecMSCryptoReportPlatformError(__FILE__, __LINE__, __XMLSEC_FUNCTION__, NULL,
                                          "CryptExportKey", problem);
        Trovane::secure_wipe(blob, len);
        xmlFree(blob);
        return FALSE;
    }
    rsaPubKey->pubexp = 1;
    const DWORD n = rsaPubKey->bitlen / 8;
    const DWORD half = rsaPubKey->bitlen / 16;
    // The numbers follow each other without gaps: modulus, prime1, prime2, exponent1, exponent2,
    // coefficient, private exponent. With 1024 bits, n is 128 and half is 64, so exponent1 starts
    // at 276, exponent2 at 340, the coefficient at 404 and the private exponent at 468, ending at
    // 596.
    BYTE* p = blob + header + n + half + half;  // past modulus, prime1, prime2
    // Numbers in the blob are little-endian, so the value one is a first byte of 1 followed by
    // zeros.
    auto one = [](BYTE* q, DWORD size) {
        memset(q, 0, size);
        q[0] = 1;
    };
    // The exponents for the two primes are the private exponent reduced modulo each prime minus
    // one, so they become one as well; a provider that computes by the primes would otherwise
    // still use the old exponent. The coefficient depends on the primes alone and is left as it
    // is.
    if (header + n + 5 * half + n <= len) {
        one(p, half);         // exponent1
        one(p + half, half);  // exponent2
        p += 3 * half;        // past the coefficient
        one(p, n);            // private exponent
    }
    // Imported without the exportable flag, so the patched key cannot be exported from its new
    // handle. The blob still holds the primes and is wiped before it is freed.
    ok = CryptImportKey(hProv, blob, len, 0, 0, hPrivateKey);
    Trovane::secure_wipe(blob, len);
    xmlFree(blob);
    if (!ok) {
        MSC_PLATFORM_ERROR(NULL, "CryptImportKey");
        *hPrivateKey = 0;
        return FALSE;
    }
    return TRUE;
}

// Builds by hand the blob that an RSA-encrypted session key would have, with the padded key bytes
// standing where the ciphertext belongs, and lets the provider import it through hPrivateKey. That
// key must have exponent one, as other keys would turn the block into something else. On success
// the caller owns the session key and has to destroy it.
BOOL xmlSecMSCryptoImportPlainSessionBlob(HCRYPTPROV hProv, HCRYPTKEY hPrivateKey, ALG_ID dwAlgId,
                                          LPBYTE pbKeyMaterial, DWORD dwKeyMaterial,
                                          BOOL bCheckKeyLength, HCRYPTKEY* hSessionKey) {
    xmlSecAssert2(hProv != 0, FALSE);
    xmlSecAssert2(hPrivateKey != 0, FALSE);
    xmlSecAssert2(pbKeyMaterial != NULL, FALSE);
    xmlSecAssert2(dwKeyMaterial > 0, FALSE);
    xmlSecAssert2(hSessionKey != NULL, FALSE);

    PROV_ENUMALGS_EX info;
    bool found = false;
    // CRYPT_FIRST starts the provider's list of algorithms and zero continues it. The loop ends at
    // a match or at the first call that fails, which is also how the end of the list shows.
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        DWORD size = sizeof(info);
        if (!CryptGetProvParam(hProv, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&info), &size,
                               flags)) {
            break;
        }
        if (info.aiAlgid == dwAlgId) {
            found = true;
            break;
        }
    }
    if (!found) {
        MSC_PLATFORM_ERROR_MSG("CryptGetProvParam", "algId=%ld is not supported", (long)dwAlgId);
        return FALSE;
    }
    if (bCheckKeyLength) {
        // The length is learned from a throwaway key that the provider generates for the
        // algorithm. It serves as an upper limit only: where the provider reports 128 bits, 16
        // bytes pass and 24 bytes (192 bits) are refused, while shorter material is let through.
        HCRYPTKEY tmp = 0;
        if (!CryptGenKey(hProv, dwAlgId, 0, &tmp)) {
            MSC_PLATFORM_ERROR_MSG("CryptGenKey", "algId=%ld", (long)dwAlgId);
            return FALSE;
        }
        DWORD bits = 0;
        DWORD size = sizeof(bits);
        BOOL ok = CryptGetKeyParam(tmp, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0);
        CryptDestroyKey(tmp);
        if (!ok) {
            MSC_PLATFORM_ERROR_MSG("CryptGetKeyParam(KP_KEYLEN)", "algId=%ld", (long)dwAlgId);
            return FALSE;
        }
        if ((unsigned long)dwKeyMaterial * 8 > bits) {
            xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_NOT_IMPLEMENTED,
                        "invalid size for '%s': actual=%lu is more than expected=%lu",
                        "Key value (bits)", (unsigned long)dwKeyMaterial * 8, (unsigned long)bits);
            return FALSE;
        }
    }
    // The blob has to name the algorithm of the key that wraps it, so it is asked from the private
    // key instead of being assumed.
    ALG_ID keyAlg = 0;
    DWORD size = sizeof(keyAlg);
    if (!CryptGetKeyParam(hPrivateKey, KP_ALGID, reinterpret_cast<BYTE*>(&keyAlg), &size, 0)) {
        MSC_PLATFORM_ERROR_MSG("CryptGetKeyParam(KP_ALGID)", "algId=%ld", (long)dwAlgId);
        return FALSE;
    }
    DWORD keyBits = 0;
    size = sizeof(keyBits);
    if (!CryptGetKeyParam(hPrivateKey, KP_KEYLEN, reinterpret_cast<BYTE*>(&keyBits), &size, 0)) {
        MSC_PLATFORM_ERROR_MSG("CryptGetKeyParam(KP_KEYLEN)", "algId=%ld", (long)dwAlgId);
        return FALSE;
    }
    // The padded block is as long as the modulus, and three of its bytes are fixed: the zero
    // behind the key and the two closing bytes. A 1024-bit key gives L = 128 and so takes at most
    // 125 key bytes.
    const DWORD L = keyBits / 8;
    if (L < dwKeyMaterial + 3) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is less than expected=%lu", "Key value",
                    (unsigned long)L, (unsigned long)dwKeyMaterial + 3);
        return FALSE;
    }
    // Twelve bytes come before the block: the 8-byte blob header and the 4-byte id of the wrapping
    // algorithm.
    const DWORD blobLen = L + 12;
    BYTE* blob = static_cast<BYTE*>(xmlMalloc(blobLen));
    if (blob == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlMalloc", XMLSEC_ERRORS_R_MALLOC_FAILED,
                    "size=%lu", (unsigned long)blobLen);
        return FALSE;
    }
    // Two zeros are not written again later and come from here: the reserved header field at
    // offsets 2 and 3, and the separator directly behind the key bytes.
    memset(blob, 0, blobLen);
    blob[0] = SIMPLEBLOB;
    blob[1] = 2;
    memcpy(blob + 4, &dwAlgId, 4);
    memcpy(blob + 8, &keyAlg, 4);
    // The block is little-endian, so the key is stored backwards: the bytes 01 02 03 are laid down
    // as 03 02 01 from offset 12.
    for (DWORD i = 0; i < dwKeyMaterial; ++i) {
        blob[12 + i] = pbKeyMaterial[dwKeyMaterial - 1 - i];
    }
    // The rest of the block is random padding. With L = 128 and a 16-byte key, the key takes
    // offsets 12 to 27, the separator 28, 109 random bytes 29 to 137, and the closing bytes 138
    // and 139 of a 140-byte blob.
    const DWORD rnd = L - dwKeyMaterial - 3;
    if (rnd > 0) {
        BYTE* r = blob + 13 + dwKeyMaterial;
        if (!CryptGenRandom(hProv, rnd, r)) {
            MSC_PLATFORM_ERROR_MSG("CryptGenRandom", "rndBlobSize=%u", (unsigned)rnd);
            Trovane::secure_wipe(blob, blobLen);
            xmlFree(blob);
            return FALSE;
        }
        // The provider finds the key by the zero byte that ends the padding. A zero among the
        // random bytes would end it too early and yield a wrong key, so such bytes are replaced by
        // 1.
        for (DWORD i = 0; i < rnd; ++i) {
            if (r[i] == 0) {
                r[i] = 1;
            }
        }
    }
    // These are the two leading bytes of PKCS #1 encryption padding, 0 and then block type 2. They
    // stand at the end because the block is little-endian.
    blob[10 + L] = 2;
    blob[11 + L] = 0;
    BOOL ok = CryptImportKey(hProv, blob, blobLen, hPrivateKey, CRYPT_EXPORTABLE, hSessionKey);
    // The blob contains the session key in the clear, so it is wiped whether or not the import
    // worked.
    Trovane::secure_wipe(blob, blobLen);
    xmlFree(blob);
    if (!ok) {
        MSC_PLATFORM_ERROR_MSG("CryptImportKey", "algId=%ld", (long)dwAlgId);
        return FALSE;
    }
    return TRUE;
}

}  // extern "C"

namespace mscrypto {

// Gives the caller a handle of its own, duplicated from the shared key, so destroying it leaves
// the shared one usable. The handle must be 0 before the first call: a nonzero value is taken as a
// key already obtained and is kept, which makes repeated calls cheap. After a failed duplication
// it is 0 again, so the next call starts afresh.
bool exponentOneKey(HCRYPTPROV hProv, HCRYPTKEY* hKey, const char* obj) {
    xmlSecAssert2(hProv != 0, false);
    xmlSecAssert2(hKey != NULL, false);
    if (*hKey != 0) {
        return true;
    }
    HCRYPTKEY shared = sharedExponentOneKey(hProv, obj);
    if (shared == 0) {
        return false;
    }
    if (!CryptDuplicateKey(shared, NULL, 0, hKey)) {
        MSC_PLATFORM_ERROR(obj, "CryptDuplicateKey");
        *hKey = 0;
        return false;
    }
    return true;
}

}  // namespace mscrypto

extern "C" {

// Forms a pair with the function below: memory obtained here has to be released there, so that
// both sides go through libxml2's allocator even if an application has replaced it.
void* EnvelopedMessageAlloc(size_t size) {
    return xmlMalloc(size);
}

void EnvelopedMessageFree(void* p) {
    xmlFree(p);
}

}  // extern "C"

// GOST 28147-89 session keys ("key-value" key data) and GOST key transport for 2001 and 2012
// recipients. The session key never leaves the provider: between a key transport and the key
// data the library's binary key channel carries a token (a random id of an entry in this
// process's registry, checked on use), never handles or pointers, and bytes that did not come
// from the registry are refused.
#include <xmlsec/buffer.h>
#include <xmlsec/keys.h>
#include <xmlsec/transforms.h>

#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "mscrypto/private.h"
#include "provider/rnetmsg.h"

extern "C" {
// Carries a GOST 28147-89 session key between key data and key transport as a 16-byte token. For
// encryption, Generate creates the key and registers its content-encryption information, BinWrite
// emits the token, and Encrypt looks the information up and has the key wrapped for the
// recipient's certificate. For decryption, Decrypt unwraps the key into a provider handle and
// registers it, and BinRead takes it out of the registry into new key data. The registry is shared
// by the whole process under a mutex. Whichever object holds the handles at the time releases
// them, key first and provider after.
const xmlChar xmlSecNameGost28147TRVXMLSec[] = "gost28147";
const xmlChar xmlSecHrefGost28147TRVXMLSec[] =
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gost28147";
const xmlChar xmlSecNameGostTransport2001TRVXMLSec[] = "kt-gost2001";
const xmlChar xmlSecHrefGostTransport2001TRVXMLSec[] =
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:transport-gost2001";
const xmlChar xmlSecNameGostTransport2012_256TRVXMLSec[] = "kt-gost2012-256";
const xmlChar xmlSecHrefGostTransport2012_256TRVXMLSec[] =
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:transport-gost2012-256";
const xmlChar xmlSecNameGostTransport2012_512TRVXMLSec[] = "kt-gost2012-512";
const xmlChar xmlSecHrefGostTransport2012_512TRVXMLSec[] =
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:transport-gost2012-512";
}

namespace {

// ---- The token registry --------------------------------------------------------------------

enum TokenKind : uint32_t {
    kContentEncrypt = 1,  // a generated key data's content-encryption information, lent
    kImported = 2,        // an imported session key and its provider, owned by the entry
};

// A key handle with the provider reference that keeps it usable. The two travel together: either
// releaseImported frees both, or BinRead moves both into key data and deletes only this struct.
struct ImportedKey {
    HCRYPTPROV hProv;
    HCRYPTKEY hKey;
};

// Compared as raw bytes in memory. On little-endian Windows 0x4b565254 is stored as 54 52 56 4B,
// which reads "TRVK".
const uint32_t kTokenMagic = 0x4b565254;  // "TRVK"
// Four bytes of magic, four of kind and eight of id: 4 + 4 + 8 = 16. An AES-128 key has the same
// length, so size alone proves nothing and findToken also checks the magic and the registry.
const xmlSecSize kTokenSize = 16;

// Holds plain pointers and never frees what they point to. Whoever removes an entry must know from
// its kind whether the object was lent or is now theirs to release.
struct Registry {
    std::mutex lock;
    std::map<uint64_t, std::pair<TokenKind, void*>> entries;
    // The generator changes its state with every draw, so it may be used only with the lock held,
    // as addToken does.
    std::mt19937_64 ids{std::random_device{}()};
};

// The function-local static is created on first use, and C++ makes that initialisation
// thread-safe, so callers need no setup step.
Registry& registry() {
    static Registry* r = new Registry();  // outlives static destructors of other sources
    return *r;
}

// Stores the pointer as it is and returns the new id. The object must stay at the same address
// until its entry is removed.
uint64_t addToken(TokenKind kind, void* object) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    uint64_t id = 0;
    // Draws again on 0, because the contexts use a token of 0 to mean that they hold none, and on
    // an id already in use, because storing under it would overwrite another key's entry.
    do {
        id = r.ids();
    } while (id == 0 || r.entries.count(id) != 0);
    r.entries[id] = std::make_pair(kind, object);
    return id;
}

// Writes magic, kind and id in that order in the machine's own byte order; findToken reads them
// back the same way. For kind kImported, bytes 4 to 7 are 02 00 00 00 on a little-endian machine.
// The caller must supply all 16 bytes of room.
void tokenBytes(uint64_t id, TokenKind kind, xmlSecByte out[kTokenSize]) {
    memcpy(out, &kTokenMagic, 4);
    uint32_t k = kind;
    memcpy(out + 4, &k, 4);
    memcpy(out + 8, &id, 8);
}

// The entry a token names, when the bytes are a token of this kind; taken out when asked.
void* findToken(const xmlSecByte* buf, xmlSecSize size, TokenKind kind, bool take,
                uint64_t* idOut = nullptr) {
    // The size test comes before the fixed-offset reads, so shorter input is turned away before
    // any byte of it is read.
    if (buf == NULL || size != kTokenSize || memcmp(buf, &kTokenMagic, 4) != 0) {
        return nullptr;
    }
    uint32_t k = 0;
    uint64_t id = 0;
    memcpy(&k, buf + 4, 4);
    memcpy(&id, buf + 8, 8);
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.entries.find(id);
    // The kind is checked twice, in the bytes and in the entry. Without the second test, a token
    // with an altered kind field could make a caller cast an ImportedKey to content-encryption
    // information.
    if (k != (uint32_t)kind || it == r.entries.end() || it->second.first != kind) {
        return nullptr;
    }
    // The lock protects the map and not the object. After return, a lent object is usable only
    // while the key data that lent it still exists.
    void* object = it->second.second;
    // Taking the entry out under the same lock as the lookup means that only one caller can ever
    // receive a given imported key.
    if (take) {
        r.entries.erase(it);
    }
    if (idOut != nullptr) {
        *idOut = id;
    }
    return object;
}

// Removes an entry; returns its object when it was still there.
void* dropToken(uint64_t id) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.entries.find(id);
    // A missing entry is an ordinary case: BinRead may have taken the key already, and the
    // transport that registered it still asks at Finalize.
    if (it == r.entries.end()) {
        return nullptr;
    }
    void* object = it->second.second;
    r.entries.erase(it);
    return object;
}

// Accepts null, so the result of dropToken can be passed straight in.
void releaseImported(ImportedKey* k) {
    if (k == nullptr) {
        return;
    }
    // The key is destroyed while its provider context is still held, because a key handle is not
    // valid beyond its context.
    if (k->hKey != 0) {
        CryptDestroyKey(k->hKey);
    }
    if (k->hProv != 0) {
        CryptReleaseContext(k->hProv, 0);
    }
    delete k;
}

// ---- GOST 28147 key data -------------------------------------------------------------------

struct xmlSecMSCryptoGost28147KeyDataCtx {
    // Provider of the generated key, set by Generate. The imported pair below is filled by BinRead
    // instead, and one key data holds a generated key or an imported one, not both.
    HCRYPTPROV hContentEncryptProv;
    DWORD dwProvType;
    HCRYPTPROV hImportedProv;
    HCRYPTKEY hImportedKey;
    // Kept as fields because CryptSetKeyParam takes the address of the value. Initialize sets
    // them, and both Generate and BinRead apply them, so generated and imported keys are
    // configured alike.
    DWORD dwPadding;
    DWORD dwMode;
    // The registry holds the address of this member while a generated key exists, so the context
    // must not be copied or moved.
    CMSG_CONTENT_ENCRYPT_INFO contentEncryptInfo;
    uint64_t token;  // registry id of contentEncryptInfo while a generated key is held
};

const xmlSecSize kGostKeyDataSize =
    sizeof(xmlSecKeyData) + sizeof(xmlSecMSCryptoGost28147KeyDataCtx);
const char kKeyValue[] = "key-value";

// The context lies directly behind the library's key data header. The cast checks nothing, so
// callers verify the klass and size first.
xmlSecMSCryptoGost28147KeyDataCtx* gostCtx(xmlSecKeyDataPtr data) {
    return reinterpret_cast<xmlSecMSCryptoGost28147KeyDataCtx*>(
        reinterpret_cast<xmlSecByte*>(data) + sizeof(xmlSecKeyData));
}

int xmlSecMSCryptoGost28147KeyDataInitialize(xmlSecKeyDataPtr data);
void xmlSecMSCryptoGost28147KeyDataFinalize(xmlSecKeyDataPtr data);
int xmlSecMSCryptoGost28147KeyDataGenerate(xmlSecKeyDataPtr data, xmlSecSize sizeBits,
                                           xmlSecKeyDataType type);
xmlSecKeyDataType xmlSecMSCryptoGost28147KeyDataGetType(xmlSecKeyDataPtr data);
xmlSecSize xmlSecMSCryptoGost28147KeyDataGetSize(xmlSecKeyDataPtr data);
int xmlSecMSCryptoGost28147KeyDataBinRead(xmlSecKeyDataId id, xmlSecKeyPtr key,
                                          const xmlSecByte* buf, xmlSecSize bufSize,
                                          xmlSecKeyInfoCtxPtr keyInfoCtx);
int xmlSecMSCryptoGost28147KeyDataBinWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlSecByte** buf,
                                           xmlSecSize* bufSize, xmlSecKeyInfoCtxPtr keyInfoCtx);
void xmlSecMSCryptoGost28147DebugDump(xmlSecKeyDataPtr data, FILE* output);

// Slots go by position. The NULL after Initialize is the duplicate slot, so the library cannot
// copy this key data; a copy would share handles, and the token would still point into the first
// object. The three NULLs after GetSize include the XML read and write slots: the key passes only
// through BinRead and BinWrite.
const xmlSecKeyDataKlass xmlSecMSCryptoKeyDataGost28147Klass = {
    sizeof(xmlSecKeyDataKlass),
    kGostKeyDataSize,
    xmlSecNameKeyValue,
    xmlSecKeyDataUsageKeyValueNode | xmlSecKeyDataUsageRetrievalMethodNodeXml,
    xmlSecNameKeyValue,
    xmlSecNodeKeyValue,
    xmlSecNs,
    xmlSecMSCryptoGost28147KeyDataInitialize,
    NULL,
    xmlSecMSCryptoGost28147KeyDataFinalize,
    xmlSecMSCryptoGost28147KeyDataGenerate,
    xmlSecMSCryptoGost28147KeyDataGetType,
    xmlSecMSCryptoGost28147KeyDataGetSize,
    NULL,
    NULL,
    NULL,
    xmlSecMSCryptoGost28147KeyDataBinRead,
    xmlSecMSCryptoGost28147KeyDataBinWrite,
    xmlSecMSCryptoGost28147DebugDump,
    xmlSecMSCryptoGost28147DebugDump,
    NULL,
    NULL,
};

// Expands to two statements that may return from the calling function, so it needs a scope of its
// own and cannot be the body of an if without braces. The void functions write out the checks
// themselves because there is no value to return.
#define MSC_ASSERT_GOST_DATA(data, ret)                                                   \
    xmlSecAssert2(xmlSecKeyDataCheckId(data, &xmlSecMSCryptoKeyDataGost28147Klass), ret); \
    xmlSecAssert2(xmlSecKeyDataCheckSize(data, kGostKeyDataSize), ret)

// Runs for every new key data, including the one BinRead creates, which relies on the mode and
// padding values set here.
int xmlSecMSCryptoGost28147KeyDataInitialize(xmlSecKeyDataPtr data) {
    MSC_ASSERT_GOST_DATA(data, -1);
    xmlSecMSCryptoGost28147KeyDataCtx* ctx = gostCtx(data);
    memset(ctx, 0, sizeof(*ctx));
    ctx->dwProvType = PROV_GOST_2012_256;
    ctx->dwPadding = 4;
    ctx->dwMode = 1;
    ctx->contentEncryptInfo.cbSize = sizeof(CMSG_CONTENT_ENCRYPT_INFO);
    return 0;
}

// Releases whatever the context holds, whether Generate or BinRead filled it and however far they
// got. Each step is guarded by a zero or NULL test.
void xmlSecMSCryptoGost28147KeyDataFinalize(xmlSecKeyDataPtr data) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, &xmlSecMSCryptoKeyDataGost28147Klass));
    xmlSecAssert(xmlSecKeyDataCheckSize(data, kGostKeyDataSize));
    xmlSecMSCryptoGost28147KeyDataCtx* ctx = gostCtx(data);
    // The token goes first, so no later lookup can return a pointer to information whose handles
    // are being released.
    if (ctx->token != 0) {
        dropToken(ctx->token);
    }
    if (ctx->hImportedKey != 0) {
        CryptDestroyKey(ctx->hImportedKey);
    }
    if (ctx->hImportedProv != 0) {
        CryptReleaseContext(ctx->hImportedProv, 0);
    }
    CMSG_CONTENT_ENCRYPT_INFO& info = ctx->contentEncryptInfo;
    if (info.hContentEncryptKey != 0) {
        CryptDestroyKey(info.hContentEncryptKey);
    }
    // Releases the provider in the information block only if the flag asks for it and it is not
    // the one Generate acquired. Generate stores the same handle in both places, so without the
    // comparison it could be released here and again below.
    if ((info.dwFlags & CMSG_CONTENT_ENCRYPT_RELEASE_CONTEXT_FLAG) != 0 && info.hCryptProv != 0 &&
        info.hCryptProv != ctx->hContentEncryptProv) {
        CryptReleaseContext(info.hCryptProv, 0);
    }
    if (ctx->hContentEncryptProv != 0) {
        CryptReleaseContext(ctx->hContentEncryptProv, 0);
    }
    // The parameter block is freed only when the flag hands it over, and through the callback
    // stored beside it. Before Generate has run, pfnFree is NULL and nothing is called.
    if ((info.dwFlags & CMSG_CONTENT_ENCRYPT_FREE_PARA_FLAG) != 0 && info.pfnFree != NULL &&
        info.ContentEncryptionAlgorithm.Parameters.pbData != NULL) {
        info.pfnFree(info.ContentEncryptionAlgorithm.Parameters.pbData);
    }
    memset(ctx, 0, sizeof(*ctx));
}

// Creates the key inside a fresh provider context and registers it for transport. The size and
// type arguments are not used. When a step after the provider call fails, the handles stay in the
// context for Finalize to release, and the checks on entry then refuse another attempt on the same
// key data.
int xmlSecMSCryptoGost28147KeyDataGenerate(xmlSecKeyDataPtr data, xmlSecSize, xmlSecKeyDataType) {
    MSC_ASSERT_GOST_DATA(data, -1);
    xmlSecMSCryptoGost28147KeyDataCtx* ctx = gostCtx(data);
    // These three checks keep a key data to a single key. Generating over an existing one would
    // lose its handles.
    xmlSecAssert2(ctx->hImportedKey == 0, -1);
    xmlSecAssert2(ctx->contentEncryptInfo.hContentEncryptKey == 0, -1);
    xmlSecAssert2(ctx->hContentEncryptProv == 0, -1);
    if (!CryptAcquireContextA(&ctx->hContentEncryptProv, NULL, NULL, ctx->dwProvType,
                              CRYPT_VERIFYCONTEXT)) {
        MSC_PLATFORM_ERROR(NULL, "CryptAcquireContext");
        // Back to 0 so that Finalize does not release a context that was never acquired; it also
        // leaves the key data fit for another try.
        ctx->hContentEncryptProv = 0;
        return -1;
    }
    xmlSecAssert2(ctx->hContentEncryptProv != 0, -1);
    CMSG_CONTENT_ENCRYPT_INFO& info = ctx->contentEncryptInfo;
    info.hCryptProv = ctx->hContentEncryptProv;
    info.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(szOID_GOST_28147_89);
    info.ContentEncryptionAlgorithm.Parameters.cbData = 0;
    info.ContentEncryptionAlgorithm.Parameters.pbData = NULL;
    // This pair also serves the transport: Encrypt frees the wrapped key through info->pfnFree, so
    // the allocator and the release function must match.
    info.pfnAlloc = EnvelopedMessageAlloc;
    info.pfnFree = EnvelopedMessageFree;
    // Finalize reads these flags to decide what it must free, so they start out claiming nothing.
    info.dwFlags = 0;
    if (!RNetMsgDllGenContentEncryptKey(&info, 0, NULL)) {
        MSC_CALL_ERROR(NULL, "RNetMsgDllGenContentEncryptKey");
        return -1;
    }
    if (info.hContentEncryptKey == 0) {
        MSC_PLATFORM_ERROR(NULL, " Empty Key");
        return -1;
    }
    if (!CryptSetKeyParam(info.hContentEncryptKey, KP_MODE, reinterpret_cast<BYTE*>(&ctx->dwMode),
                          0)) {
        MSC_PLATFORM_ERROR(NULL, "CryptSetKeyParam KP_MODE");
        return -1;
    }
    if (!CryptSetKeyParam(info.hContentEncryptKey, KP_PADDING,
                          reinterpret_cast<BYTE*>(&ctx->dwPadding), 0)) {
        MSC_PLATFORM_ERROR(NULL, "CryptGetKeyParam KP_PADDING");
        return -1;
    }
    // Comes last on purpose: only a key that is complete and configured gets a token. After any
    // earlier failure the token is still 0 and BinWrite refuses the key data.
    ctx->token = addToken(kContentEncrypt, &ctx->contentEncryptInfo);
    return 0;
}

// Reports a symmetric key when either handle is present, generated or imported, and an unknown
// type for key data that is still empty.
xmlSecKeyDataType xmlSecMSCryptoGost28147KeyDataGetType(xmlSecKeyDataPtr data) {
    MSC_ASSERT_GOST_DATA(data, xmlSecKeyDataTypeUnknown);
    xmlSecMSCryptoGost28147KeyDataCtx* ctx = gostCtx(data);
    return (ctx->contentEncryptInfo.hContentEncryptKey != 0 || ctx->hImportedKey != 0)
               ? xmlSecKeyDataTypeSymmetric
               : xmlSecKeyDataTypeUnknown;
}

// Returns the length in bits, which is the unit KP_KEYLEN uses: a 32-byte key gives 256. The
// result 0 stands for any failure, including key data without a key.
xmlSecSize xmlSecMSCryptoGost28147KeyDataGetSize(xmlSecKeyDataPtr data) {
    MSC_ASSERT_GOST_DATA(data, 0);
    xmlSecMSCryptoGost28147KeyDataCtx* ctx = gostCtx(data);
    HCRYPTKEY hKey = ctx->contentEncryptInfo.hContentEncryptKey != 0
                         ? ctx->contentEncryptInfo.hContentEncryptKey
                         : ctx->hImportedKey;
    xmlSecAssert2(hKey != 0, 0);
    DWORD bits = 0;
    DWORD size = sizeof(bits);
    if (!CryptGetKeyParam(hKey, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &size, 0)) {
        MSC_PLATFORM_ERROR(NULL, "CryptGetKeyParam");
        return 0;
    }
    return bits;
}

// The binary form is the token of the generated key's content-encryption information: it means
// something only to this process's key transports, and only while the key data lives.
int xmlSecMSCryptoGost28147KeyDataBinWrite(xmlSecKeyDataId id, xmlSecKeyPtr key, xmlSecByte** buf,
                                           xmlSecSize* bufSize, xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(id == &xmlSecMSCryptoKeyDataGost28147Klass, -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(buf != NULL, -1);
    xmlSecAssert2(bufSize != NULL, -1);
    xmlSecAssert2(keyInfoCtx != NULL, -1);
    // If the request does not include symmetric keys, this succeeds without writing anything. A
    // caller must not assume that *buf was set just because 0 came back.
    if ((keyInfoCtx->keyReq.keyType & xmlSecKeyDataTypeSymmetric) == 0) {
        return 0;
    }
    xmlSecKeyDataPtr value = xmlSecKeyGetValue(key);
    MSC_ASSERT_GOST_DATA(value, -1);
    xmlSecMSCryptoGost28147KeyDataCtx* ctx = gostCtx(value);
    xmlSecAssert2(ctx->contentEncryptInfo.cbSize != 0, -1);
    // Only a generated key can be written. An imported one leaves this handle at 0 and is refused
    // here, so a received key cannot be passed on through a second transport.
    xmlSecAssert2(ctx->contentEncryptInfo.hContentEncryptKey != 0, -1);
    xmlSecAssert2(ctx->token != 0, -1);
    *buf = static_cast<xmlSecByte*>(xmlMalloc(kTokenSize));
    // On success the buffer belongs to the caller, who has to free it with xmlFree, as it comes
    // from the libxml2 allocator.
    if (*buf == NULL) {
        xmlSecError(XMLSEC_ERRORS_HERE, kKeyValue, NULL, XMLSEC_ERRORS_R_MALLOC_FAILED, "size=%lu",
                    (unsigned long)kTokenSize);
        return -1;
    }
    tokenBytes(ctx->token, kContentEncrypt, *buf);
    *bufSize = kTokenSize;
    return 0;
}

// Accepts only the token of a key that a GOST key transport of this process imported; any other
// bytes (for example a key that another EncryptedKey method decrypted) are refused.
int xmlSecMSCryptoGost28147KeyDataBinRead(xmlSecKeyDataId id, xmlSecKeyPtr key,
                                          const xmlSecByte* buf, xmlSecSize bufSize,
                                          xmlSecKeyInfoCtxPtr keyInfoCtx) {
    xmlSecAssert2(id == &xmlSecMSCryptoKeyDataGost28147Klass, -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(buf != NULL, -1);
    xmlSecAssert2(bufSize != 0, -1);
    xmlSecAssert2(keyInfoCtx != NULL, -1);
    if (bufSize != kTokenSize) {
        xmlSecError(XMLSEC_ERRORS_HERE, kKeyValue, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is not equal to expected=%lu", "Input data",
                    (unsigned long)bufSize, (unsigned long)kTokenSize);
        return -1;
    }
    // The lookup also removes the entry, so each token works once: reading the same 16 bytes again
    // finds nothing and fails. From here until the handles are moved into key data, this function
    // has to release them on every error path.
    ImportedKey* imported = static_cast<ImportedKey*>(findToken(buf, bufSize, kImported, true));
    if (imported == nullptr) {
        xmlSecError(XMLSEC_ERRORS_HERE, kKeyValue, NULL, XMLSEC_ERRORS_R_INVALID_KEY_DATA, "%s",
                    "not a session key of a GOST key transport");
        return -1;
    }
    // Runs the Initialize callback, which is what makes dwMode and dwPadding valid for the calls
    // below.
    xmlSecKeyDataPtr data = xmlSecKeyDataCreate(id);
    if (data == NULL) {
        MSC_CALL_ERROR(kKeyValue, "xmlSecKeyDataCreate");
        releaseImported(imported);
        return -1;
    }
    xmlSecMSCryptoGost28147KeyDataCtx* ctx = gostCtx(data);
    ctx->hImportedProv = imported->hProv;
    ctx->hImportedKey = imported->hKey;
    // Deletes the struct only; the handles now belong to data. Calling releaseImported here would
    // destroy the key that was just handed over.
    delete imported;
    if (!CryptSetKeyParam(ctx->hImportedKey, KP_MODE, reinterpret_cast<BYTE*>(&ctx->dwMode), 0)) {
        MSC_CALL_ERROR(kKeyValue, "CryptSetKeyParam KP_MODE");
        // Destroying the key data runs Finalize, which releases the key and its provider. The
        // error returns below depend on this too.
        xmlSecKeyDataDestroy(data);
        return -1;
    }
    if (!CryptSetKeyParam(ctx->hImportedKey, KP_PADDING, reinterpret_cast<BYTE*>(&ctx->dwPadding),
                          0)) {
        MSC_CALL_ERROR(kKeyValue, "CryptGetKeyParam KP_PADDING");
        xmlSecKeyDataDestroy(data);
        return -1;
    }
    // On success the key owns data, so it must not be destroyed here; on failure it is still ours.
    if (xmlSecKeySetValue(key, data) < 0) {
        MSC_CALL_ERROR(kKeyValue, "xmlSecKeySetValue");
        xmlSecKeyDataDestroy(data);
        return -1;
    }
    return 0;
}

void xmlSecMSCryptoGost28147DebugDump(xmlSecKeyDataPtr data, FILE* output) {
    xmlSecAssert(xmlSecKeyDataCheckId(data, &xmlSecMSCryptoKeyDataGost28147Klass));
    xmlSecAssert(output != NULL);
    // The key never leaves the provider: only its presence and length are shown.
    fprintf(output, "=== gost28147 key: type=%d\n", (int)xmlSecKeyDataGetType(data));
}

// ---- GOST key transport --------------------------------------------------------------------

struct xmlSecMSCryptoGost2012Ctx {
    // A private duplicate of the recipient's key, made by SetKey and destroyed in Finalize.
    xmlSecKeyDataPtr data;
    uint64_t imported;  // token handed out by the last decryption, dropped at Finalize
};

const xmlSecSize xmlSecMSCryptoGost2012CtxSize =
    sizeof(xmlSecTransform) + sizeof(xmlSecMSCryptoGost2012Ctx);

xmlSecMSCryptoGost2012Ctx* ktCtx(xmlSecTransformPtr transform) {
    return reinterpret_cast<xmlSecMSCryptoGost2012Ctx*>(reinterpret_cast<xmlSecByte*>(transform) +
                                                        sizeof(xmlSecTransform));
}

int xmlSecMSCryptoGost2012Initialize(xmlSecTransformPtr transform);
void xmlSecMSCryptoGost2012Finalize(xmlSecTransformPtr transform);
int xmlSecMSCryptoGost2012SetKeyReq(xmlSecTransformPtr transform, xmlSecKeyReqPtr keyReq);
int xmlSecMSCryptoGost2012SetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key);
int xmlSecMSCryptoGost2012Execute(xmlSecTransformPtr transform, int last,
                                  xmlSecTransformCtxPtr transformCtx);

// The slots go by position, in the order labelled in the digest klass tables. Verify is NULL,
// because a transport only encrypts or decrypts, while both key slots are set, because it cannot
// run without a key. The three transports differ only in name and href and share one
// implementation.
#define MSC_KT_KLASS(name, href)                                                         \
    {                                                                                    \
        sizeof(xmlSecTransformKlass), xmlSecMSCryptoGost2012CtxSize, name, href,         \
            xmlSecTransformUsageEncryptionMethod, xmlSecMSCryptoGost2012Initialize,      \
            xmlSecMSCryptoGost2012Finalize, NULL, NULL, xmlSecMSCryptoGost2012SetKeyReq, \
            xmlSecMSCryptoGost2012SetKey, NULL, xmlSecTransformDefaultGetDataType,       \
            xmlSecTransformDefaultPushBin, xmlSecTransformDefaultPopBin, NULL, NULL,     \
            xmlSecMSCryptoGost2012Execute, NULL, NULL                                    \
    }

const xmlSecTransformKlass xmlSecMSCryptoTransformGostTransport2001Klass =
    MSC_KT_KLASS(xmlSecNameGostTransport2001TRVXMLSec, xmlSecHrefGostTransport2001TRVXMLSec);
const xmlSecTransformKlass xmlSecMSCryptoTransformGostTransport2012_256Klass = MSC_KT_KLASS(
    xmlSecNameGostTransport2012_256TRVXMLSec, xmlSecHrefGostTransport2012_256TRVXMLSec);
const xmlSecTransformKlass xmlSecMSCryptoTransformGostTransport2012_512Klass = MSC_KT_KLASS(
    xmlSecNameGostTransport2012_512TRVXMLSec, xmlSecHrefGostTransport2012_512TRVXMLSec);

// Validity is tested first because the comparisons read t->id, which a NULL transform does not
// have. A further transport klass must be added here, or each of its callbacks will refuse it.
bool ktFamily(xmlSecTransformPtr t) {
    return xmlSecTransformIsValid(t) &&
           (t->id == &xmlSecMSCryptoTransformGostTransport2001Klass ||
            t->id == &xmlSecMSCryptoTransformGostTransport2012_256Klass ||
            t->id == &xmlSecMSCryptoTransformGostTransport2012_512Klass);
}

#define xmlSecMSCryptoGost2012CheckId(transform) ktFamily(transform)
#define MSC_ASSERT_KT(transform, ret)                             \
    xmlSecAssert2(xmlSecMSCryptoGost2012CheckId(transform), ret); \
    xmlSecAssert2(xmlSecTransformCheckSize(transform, xmlSecMSCryptoGost2012CtxSize), ret)
// The else branches in SetKeyReq and Execute treat anything that is not encryption as decryption,
// and this check makes that correct.
#define MSC_ASSERT_OPERATION(transform, ret)                                       \
    xmlSecAssert2(((transform)->operation == xmlSecTransformOperationEncrypt) ||   \
                      ((transform)->operation == xmlSecTransformOperationDecrypt), \
                  ret)

int xmlSecMSCryptoGost2012Initialize(xmlSecTransformPtr transform) {
    MSC_ASSERT_KT(transform, -1);
    memset(ktCtx(transform), 0, sizeof(xmlSecMSCryptoGost2012Ctx));
    return 0;
}

// Destroys the key copy and gives up the claim on the last imported key. If BinRead has already
// taken that key, dropToken returns null and the key data keeps it untouched.
void xmlSecMSCryptoGost2012Finalize(xmlSecTransformPtr transform) {
    xmlSecAssert(xmlSecMSCryptoGost2012CheckId(transform));
    xmlSecAssert(xmlSecTransformCheckSize(transform, xmlSecMSCryptoGost2012CtxSize));
    xmlSecMSCryptoGost2012Ctx* ctx = ktCtx(transform);
    if (ctx->data != NULL) {
        xmlSecKeyDataDestroy(ctx->data);
    }
    if (ctx->imported != 0) {
        // A session key that no key data took is released here.
        releaseImported(static_cast<ImportedKey*>(dropToken(ctx->imported)));
    }
    memset(ctx, 0, sizeof(*ctx));
}

// Tells the library which key to look for. Wrapping a session key needs only the recipient's
// public key; unwrapping needs the private one.
int xmlSecMSCryptoGost2012SetKeyReq(xmlSecTransformPtr transform, xmlSecKeyReqPtr keyReq) {
    MSC_ASSERT_KT(transform, -1);
    MSC_ASSERT_OPERATION(transform, -1);
    xmlSecAssert2(keyReq != NULL, -1);
    if (transform->id != &xmlSecMSCryptoTransformGostTransport2001Klass) {
        keyReq->keyId = xmlSecMSCryptoKeyDataGost2001GetKlass();
    }
    if (transform->operation == xmlSecTransformOperationEncrypt) {
        keyReq->keyType = xmlSecKeyDataTypePublic;
        keyReq->keyUsage = xmlSecKeyUsageEncrypt;
    } else {
        keyReq->keyType = xmlSecKeyDataTypePrivate;
        keyReq->keyUsage = xmlSecKeyUsageDecrypt;
    }
    return 0;
}

// Accepts a key once per transform. The key data is duplicated, so the caller may destroy its key
// while the transform is still in use.
int xmlSecMSCryptoGost2012SetKey(xmlSecTransformPtr transform, xmlSecKeyPtr key) {
    MSC_ASSERT_KT(transform, -1);
    MSC_ASSERT_OPERATION(transform, -1);
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(
        xmlSecKeyDataCheckId(xmlSecKeyGetValue(key), xmlSecMSCryptoKeyDataGost2001GetKlass()), -1);
    xmlSecMSCryptoGost2012Ctx* ctx = ktCtx(transform);
    // A second key would overwrite the pointer to the first copy and leak it.
    xmlSecAssert2(ctx->data == NULL, -1);
    ctx->data = xmlSecKeyDataDuplicate(xmlSecKeyGetValue(key));
    if (ctx->data == NULL) {
        MSC_CALL_ERROR(MSC_NAME(xmlSecTransformGetName(transform)), "xmlSecKeyDataDuplicate");
        return -1;
    }
    return 0;
}

// Replaces the token in inBuf with the wrapped session key in outBuf. The certificate in the key
// data supplies both the algorithm and the recipient's public key, so a key without a certificate
// cannot be used here.
int xmlSecMSCryptoGost2012Encrypt(xmlSecTransformPtr transform) {
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));
    xmlSecMSCryptoGost2012Ctx* ctx = ktCtx(transform);
    CMSG_KEY_TRANS_RECIPIENT_ENCODE_INFO encode;
    CMSG_KEY_TRANS_ENCRYPT_INFO encrypt;
    memset(&encode, 0, sizeof(encode));
    memset(&encrypt, 0, sizeof(encrypt));
    encode.cbSize = sizeof(encode);
    encrypt.cbSize = sizeof(encrypt);
    xmlSecAssert2(ctx->data != NULL, -1);
    // xmlSecBufferSetData replaces the contents, so anything already waiting in outBuf would be
    // lost.
    xmlSecAssert2(xmlSecBufferGetSize(&(transform->outBuf)) == 0, -1);
    xmlSecBufferPtr in = &transform->inBuf;
    xmlSecSize inSize = xmlSecBufferGetSize(in);
    if (inSize != kTokenSize) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_SIZE,
                    "invalid size for '%s': actual=%lu is not equal to expected=%lu", "Input data",
                    (unsigned long)inSize, (unsigned long)kTokenSize);
        return -1;
    }
    // Only a GOST 28147 key generated in this process can be transported.
    CMSG_CONTENT_ENCRYPT_INFO* info = static_cast<CMSG_CONTENT_ENCRYPT_INFO*>(
        findToken(xmlSecBufferGetData(in), inSize, kContentEncrypt, false));
    if (info == nullptr) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_DATA, "%s",
                    "not a GOST 28147 session key of this process");
        return -1;
    }
    // The session key exists only inside its own provider context, so the export has to run there
    // and not in a context of the recipient's key.
    encode.hCryptProv = info->hCryptProv;
    PCCERT_CONTEXT cert = xmlSecMSCryptoKeyDataGetCert(ctx->data);
    if (cert == NULL) {
        MSC_CALL_ERROR(name, "xmlSecMSCryptoKeyDataGetCert");
        return -1;
    }
    // These assignments copy structs whose pointers still lead into the certificate, so the
    // certificate must stay alive until the export has finished.
    encode.KeyEncryptionAlgorithm = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm;
    encode.RecipientPublicKey = cert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
    encrypt.dwRecipientIndex = 0;
    encrypt.KeyEncryptionAlgorithm = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm;
    if (!RNetMsgDllExportKeyTrans(info, &encode, &encrypt, 0, NULL)) {
        MSC_CALL_ERROR(name, "RNetMsgDllExportKeyTrans");
        return -1;
    }
    int res = 0;
    if (xmlSecBufferSetData(&transform->outBuf, encrypt.EncryptedKey.pbData,
                            encrypt.EncryptedKey.cbData) < 0) {
        MSC_CALL_ERROR(name, "xmlSecBufferSetData");
        res = -1;
    }
    // The output buffer has its own copy by now, so the provider's block is freed whether or not
    // storing it succeeded. That is why a failure above sets res instead of returning.
    if (encrypt.EncryptedKey.pbData != NULL) {
        info->pfnFree(encrypt.EncryptedKey.pbData);
    }
    // Without the flag, Parameters.pbData may still be the pointer copied from the certificate,
    // which is not ours to free.
    if ((encrypt.dwFlags & CMSG_KEY_TRANS_ENCRYPT_FREE_PARA_FLAG) != 0 &&
        encrypt.KeyEncryptionAlgorithm.Parameters.pbData != NULL) {
        info->pfnFree(encrypt.KeyEncryptionAlgorithm.Parameters.pbData);
    }
    // The token leaves the input only after success. It must be gone by then, since Execute
    // insists on an empty inBuf once the transform has finished.
    if (res == 0 && xmlSecBufferRemoveHead(in, kTokenSize) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, "xmlSecBufferRemoveHead",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%d", (int)kTokenSize);
        res = -1;
    }
    return res;
}

// SEQUENCE { OCTET STRING (8), OID 1.2.643.7.1.2.5.1.1 }: the form of GOST 28147-89 parameters.
// The vector only fills the form; the content's own IV comes with the cipher text.
const BYTE kContentParams[] = {0x30, 0x15, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x06, 0x09, 0x2A, 0x85,
                               0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};

// Unwraps the session key with the recipient's private key into a provider handle, and puts a
// token for it in outBuf. The key's own bytes are not written to the buffer; BinRead later
// exchanges the token for the handle.
int xmlSecMSCryptoGost2012Decrypt(xmlSecTransformPtr transform) {
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));
    xmlSecMSCryptoGost2012Ctx* ctx = ktCtx(transform);
    CMSG_CTRL_KEY_TRANS_DECRYPT_PARA para;
    CMSG_KEY_TRANS_RECIPIENT_INFO recipient;
    CRYPT_ALGORITHM_IDENTIFIER content;
    memset(&para, 0, sizeof(para));
    memset(&recipient, 0, sizeof(recipient));
    memset(&content, 0, sizeof(content));
    para.cbSize = sizeof(para);
    content.pszObjId = const_cast<LPSTR>(szOID_GOST_28147_89);
    content.Parameters.cbData = sizeof(kContentParams);
    content.Parameters.pbData = const_cast<BYTE*>(kContentParams);
    xmlSecAssert2(ctx->data != NULL, -1);
    xmlSecAssert2(xmlSecBufferGetSize(&(transform->outBuf)) == 0, -1);
    xmlSecBufferPtr in = &transform->inBuf;
    xmlSecSize inSize = xmlSecBufferGetSize(in);
    HCRYPTPROV prov = xmlSecMSCryptoKeyDataGetMSCryptoProvider(ctx->data);
    if (prov == 0) {
        MSC_CALL_ERROR(name, "xmlSecMSCryptoKeyDataGetMSCryptoProvider");
        return -1;
    }
    PCCERT_CONTEXT cert = xmlSecMSCryptoKeyDataGetCert(ctx->data);
    if (cert == NULL) {
        MSC_CALL_ERROR(name, "xmlSecMSCryptoKeyDataGetCert");
        return -1;
    }
    para.hCryptProv = prov;
    para.dwKeySpec = xmlSecMSCryptoKeyDataGetMSCryptoKeySpec(ctx->data);
    para.pKeyTrans = &recipient;
    para.dwRecipientIndex = 0;
    recipient.dwVersion = 0;
    recipient.RecipientId.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
    // The recipient is named by the issuer and serial number of our own certificate. The structs
    // are copied but their data stays in the certificate, which must outlive the import call.
    recipient.RecipientId.IssuerSerialNumber.Issuer = cert->pCertInfo->Issuer;
    recipient.RecipientId.IssuerSerialNumber.SerialNumber = cert->pCertInfo->SerialNumber;
    recipient.KeyEncryptionAlgorithm = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm;
    // The wrapped key is used in place, so inBuf must not change before the import returns.
    recipient.EncryptedKey.cbData = inSize;
    recipient.EncryptedKey.pbData = xmlSecBufferGetData(in);
    HCRYPTKEY hKey = 0;
    if (!RNetMsgDllImportKeyTrans(&content, &para, 0, NULL, &hKey)) {
        MSC_CALL_ERROR(name, "RNetMsgDllImportKeyTrans_GR3412");
        return -1;
    }
    // The registry entry needs a provider reference of its own, because ctx->data is destroyed
    // with this transform while the session key may live on in key data. If the reference cannot
    // be had, the key is destroyed, as nothing else holds it yet.
    if (!CryptContextAddRef(prov, NULL, 0)) {
        MSC_CALL_ERROR(name, "CryptContextAddRef");
        CryptDestroyKey(hKey);
        return -1;
    }
    ImportedKey* imported = new ImportedKey{prov, hKey};
    // A failed run leaves the status at Working, so a retry can arrive with an earlier token still
    // stored. Its key is released first if nobody took it; overwriting the id would leave that
    // entry in the registry for good.
    if (ctx->imported != 0) {
        releaseImported(static_cast<ImportedKey*>(dropToken(ctx->imported)));
    }
    // From here the registry owns the handles and ctx->imported remembers the entry, so the error
    // returns below need no cleanup: Finalize drops the key.
    ctx->imported = addToken(kImported, imported);
    xmlSecByte token[kTokenSize];
    tokenBytes(ctx->imported, kImported, token);
    if (xmlSecBufferSetData(&transform->outBuf, token, kTokenSize) < 0) {
        MSC_CALL_ERROR(name, "xmlSecBufferSetData");
        return -1;
    }
    if (xmlSecBufferRemoveHead(in, inSize) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, name, "xmlSecBufferRemoveHead",
                    XMLSEC_ERRORS_R_XMLSEC_FAILED, "size=%d", (int)inSize);
        return -1;
    }
    return 0;
}

// Does all its work in one step on the last call. The status becomes Finished only after success,
// and an error leaves it at Working.
int xmlSecMSCryptoGost2012Execute(xmlSecTransformPtr transform, int last,
                                  xmlSecTransformCtxPtr transformCtx) {
    MSC_ASSERT_KT(transform, -1);
    MSC_ASSERT_OPERATION(transform, -1);
    xmlSecAssert2(transformCtx != NULL, -1);
    const char* name = MSC_NAME(xmlSecTransformGetName(transform));
    if (transform->status == xmlSecTransformStatusNone) {
        transform->status = xmlSecTransformStatusWorking;
    }
    if (transform->status == xmlSecTransformStatusWorking) {
        // Neither direction can start on part of its input, so the bytes are left to gather in
        // inBuf until the last call. A wrapped key that arrives in two pieces is imported once, as
        // a whole.
        if (last == 0) {
            return 0;
        }
        if (transform->operation == xmlSecTransformOperationEncrypt) {
            if (xmlSecMSCryptoGost2012Encrypt(transform) < 0) {
                MSC_CALL_ERROR(name, "xmlSecMSCryptoGost2012Encrypt");
                return -1;
            }
        } else if (xmlSecMSCryptoGost2012Decrypt(transform) < 0) {
            MSC_CALL_ERROR(name, "xmlSecMSCryptoGost2012Decrypt");
            return -1;
        }
        transform->status = xmlSecTransformStatusFinished;
    } else if (transform->status == xmlSecTransformStatusFinished) {
        // Calls after the end are accepted as long as they bring no new input.
        xmlSecAssert2(xmlSecBufferGetSize(&(transform->inBuf)) == 0, -1);
    } else {
        xmlSecError(XMLSEC_ERRORS_HERE, name, NULL, XMLSEC_ERRORS_R_INVALID_STATUS,
                    "transformStatus=%d", (int)transform->status);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

// The address returned here is the klass identity that the checks in this code compare with, so it
// must remain the one static object.
xmlSecKeyDataId xmlSecMSCryptoKeyDataGost28147GetKlass(void) {
    return &xmlSecMSCryptoKeyDataGost28147Klass;
}

xmlSecTransformId xmlSecMSCryptoTransformGostTransport2001GetKlass(void) {
    return &xmlSecMSCryptoTransformGostTransport2001Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformGostTransport2012_256GetKlass(void) {
    return &xmlSecMSCryptoTransformGostTransport2012_256Klass;
}
xmlSecTransformId xmlSecMSCryptoTransformGostTransport2012_512GetKlass(void) {
    return &xmlSecMSCryptoTransformGostTransport2012_512Klass;
}

// Gives a cipher its own handles to the session key: the generated key when encrypt is true, the
// imported one when it is false. On success the caller owns both results and has to destroy the
// key and then release the provider.
int xmlSecMSCryptoKeyDataGost28147GetKeyHandle(xmlSecKeyPtr key, BOOL encrypt, HCRYPTKEY* phKey,
                                               HCRYPTPROV* phProv) {
    xmlSecAssert2(key != NULL, -1);
    xmlSecAssert2(phKey != NULL, -1);
    xmlSecAssert2(phProv != NULL, -1);
    xmlSecKeyDataPtr data = xmlSecKeyGetValue(key);
    MSC_ASSERT_GOST_DATA(data, -1);
    xmlSecMSCryptoGost28147KeyDataCtx* ctx = gostCtx(data);
    HCRYPTKEY hKey = encrypt ? ctx->contentEncryptInfo.hContentEncryptKey : ctx->hImportedKey;
    HCRYPTPROV hProv = encrypt ? ctx->hContentEncryptProv : ctx->hImportedProv;
    const char* name = MSC_NAME(xmlSecKeyGetName(key));
    // A duplicate carries its own cipher state, so a caller that sets an IV on it or runs data
    // through it does not disturb the handle kept in the key data.
    if (!CryptDuplicateKey(hKey, NULL, 0, phKey)) {
        MSC_PLATFORM_ERROR(name, "CryptDuplicateKey");
        return -1;
    }
    // The added reference keeps the provider alive for the caller even if the key data is
    // destroyed first. On failure the duplicate is destroyed and *phKey cleared, so no half result
    // is left behind.
    if (!CryptContextAddRef(hProv, NULL, 0)) {
        MSC_PLATFORM_ERROR(name, "CryptContextAddRef");
        CryptDestroyKey(*phKey);
        *phKey = 0;
        return -1;
    }
    *phProv = hProv;
    return 0;
}

// Acts on the generated key only, never on an imported one. It changes the handle kept in the key
// data, so duplicates made later start from the new setting while earlier ones keep theirs.
int xmlSecMSCryptoKeyDataGost28147SetContentEncryptKeyParam(xmlSecKeyDataPtr data, DWORD dwParam,
                                                            const BYTE* pbData, DWORD dwFlag) {
    MSC_ASSERT_GOST_DATA(data, -1);
    xmlSecMSCryptoGost28147KeyDataCtx* keyDataCtx = gostCtx(data);
    // The platform call is the condition itself: xmlSecAssert2 evaluates it in every build and
    // returns -1 when it fails.
    xmlSecAssert2(CryptSetKeyParam(keyDataCtx->contentEncryptInfo.hContentEncryptKey, dwParam,
                                   pbData, dwFlag),
                  -1);
    return 0;
}

// Reads from the generated key only. As usual in CryptoAPI, *pdwDataLen goes in as the size of
// pbData and comes back as the number of bytes of the value.
int xmlSecMSCryptoKeyDataGost28147GetContentEncryptKeyParam(xmlSecKeyDataPtr data, DWORD dwParam,
                                                            BYTE* pbData, DWORD* pdwDataLen,
                                                            DWORD dwFlag) {
    MSC_ASSERT_GOST_DATA(data, -1);
    xmlSecMSCryptoGost28147KeyDataCtx* keyDataCtx = gostCtx(data);
    xmlSecAssert2(CryptGetKeyParam(keyDataCtx->contentEncryptInfo.hContentEncryptKey, dwParam,
                                   pbData, pdwDataLen, dwFlag),
                  -1);
    return 0;
}

}  // extern "C"

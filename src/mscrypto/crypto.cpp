// The backend's functions table, its registration with the library's class registries, start-up,
// and the utilities every other source uses (provider search, random bytes, error text, text
// conversions, byte order).
#include <xmlsec/keysdata.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmlsec.h>

#include <cstring>

#include "mscrypto/private.h"
#include "win32/win32.h"

extern "C" {

// Start-up fills one static table of function pointers, walks it to register key data and
// transform classes with the library, then swaps the stock Base64 transform for a checked one. The
// slot number is the only link between filling and reading: it decides which pointer type an entry
// is cast back to. Key managers later take their X509 store class from the same table. The
// remaining functions share no state: they open providers from ordered lists, draw random bytes,
// build error text and convert strings or byte order. The library itself must be initialised
// before xmlSecMSCryptoInit, because its registries are written to.
const xmlChar xmlSecNameGostR3411_94TRVXMLSec[] = "gostr3411-trvxmlsec";
// A const at namespace scope has internal linkage in C++ unless an earlier declaration says
// extern, and the braces of extern "C" do not change that. Other sources can link to these strings
// only if an included header declares them first.
const xmlChar xmlSecHrefGostR3411_94TRVXMLSec[] =
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr3411";
const xmlChar xmlSecNameGostR3411_2012_256TRVXMLSec[] = "gostr3411-2012-256-trvxmlsec";
const xmlChar xmlSecHrefGostR3411_2012_256TRVXMLSec[] =
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34112012-256";
const xmlChar xmlSecNameGostR3411_2012_512TRVXMLSec[] = "gostr3411-2012-512-trvxmlsec";
const xmlChar xmlSecHrefGostR3411_2012_512TRVXMLSec[] =
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34112012-512";
const xmlChar xmlSecNameGost2001GostR3411_94TRVXMLSec[] = "gostr34102001-gostr3411-trvxmlsec";
const xmlChar xmlSecHrefGost2001GostR3411_94TRVXMLSec[] =
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34102001-gostr3411";
const xmlChar xmlSecNameGost2012GostR3411_256TRVXMLSec[] = "gostr34102012-256-gostr3411-trvxmlsec";
const xmlChar xmlSecHrefGost2012GostR3411_256TRVXMLSec[] =
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34102012-gostr34112012-256";
const xmlChar xmlSecNameGost2012GostR3411_512TRVXMLSec[] = "gostr34102012-512-gostr3411-trvxmlsec";
const xmlChar xmlSecHrefGost2012GostR3411_512TRVXMLSec[] =
    "urn:ietf:params:xml:ns:trvxmlsec:algorithms:gostr34102012-gostr34112012-512";

}  // extern "C"

namespace mscrypto {

// Each provider list is in order of preference and must end with the {nullptr, 0} entry, because
// xmlSecMSCryptoFindProvider takes no length and stops at the first null name or zero type.
const xmlSecMSCryptoProviderInfo kRandomProviders[] = {
    {MS_STRONG_PROV_A, PROV_RSA_FULL}, {MS_ENHANCED_PROV_A, PROV_RSA_FULL}, {nullptr, 0}};
// The AES-capable type comes first because the PROV_RSA_FULL providers lack AES and SHA-2. The XP
// entry covers the different name that the same provider has on Windows XP.
const xmlSecMSCryptoProviderInfo kRsaProviders[] = {
    {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES}, {MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES},
    {MS_STRONG_PROV_A, PROV_RSA_FULL},     {MS_ENHANCED_PROV_A, PROV_RSA_FULL},
    {MS_DEF_PROV_A, PROV_RSA_FULL},        {nullptr, 0}};
const xmlSecMSCryptoProviderInfo kDssProviders[] = {{MS_DEF_DSS_PROV_A, PROV_DSS}, {nullptr, 0}};
// GOST work prefers the 512-bit 2012 type, then the 256-bit one, then 2001.
const xmlSecMSCryptoProviderInfo kGostProviders[] = {
    {"", PROV_GOST_2012_512}, {"", PROV_GOST_2012_256}, {"", PROV_GOST_2001_DH}, {nullptr, 0}};
const xmlSecMSCryptoProviderInfo kMd5Providers[] = {{MS_STRONG_PROV_A, PROV_RSA_FULL},
                                                    {MS_ENHANCED_PROV_A, PROV_RSA_FULL},
                                                    {MS_DEF_PROV_A, PROV_RSA_FULL},
                                                    {nullptr, 0}};
const xmlSecMSCryptoProviderInfo kSha1Providers[] = {
    {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES}, {MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES},
    {MS_STRONG_PROV_A, PROV_RSA_FULL},     {MS_ENHANCED_PROV_A, PROV_RSA_FULL},
    {MS_DEF_PROV_A, PROV_RSA_FULL},        {nullptr, 0}};
// There is no PROV_RSA_FULL fallback here, unlike in the SHA-1 list: those providers cannot create
// SHA-2 hashes, so finding one would only move the failure to a later call.
const xmlSecMSCryptoProviderInfo kSha2Providers[] = {
    {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES}, {MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES}, {nullptr, 0}};

}  // namespace mscrypto

namespace {

const char kContainerName[] = "xmlsec-key-container";
const xmlSecSize kErrorTextSize = 4096;

// A null slot means that the backend does not offer that class, and both registration loops skip
// it.
xmlSecMSCryptoFunctionSlot gXmlSecMSCryptoFunctionsTable[XMLSEC_MSCRYPTO_FUNCTIONS_SLOTS];
xmlSecMSCryptoFunctionsPtr gXmlSecMSCryptoFunctions = nullptr;

// Function pointers of different types are stored as one slot type. The language allows this cast
// only as a round trip: an entry must be cast back to its exact original type before it is called.
template <class F>
xmlSecMSCryptoFunctionSlot slot(F f) {
    return reinterpret_cast<xmlSecMSCryptoFunctionSlot>(f);
}

// These three types are what the readers cast slots back to, so a getter placed in a key data,
// transform or store slot must have the matching signature.
typedef xmlSecKeyDataId (*KeyDataGetter)(void);
typedef xmlSecTransformId (*TransformGetter)(void);
typedef xmlSecKeyDataStoreId (*DataStoreGetter)(void);

const int kX509StoreSlot = 14;
const int kFirstAddedSlot = 30;
const int kLastAddedSlot = 37;

// True for slots 30-33, 35-37 and 59-61. Slot 34 lies inside the first run but is left out. The
// result only affects how a failed registration is named in the error report, not whether a slot
// is registered.
bool isAddedSlot(int i) {
    return (i >= kFirstAddedSlot && i <= 33) || (i >= 35 && i <= kLastAddedSlot) ||
           (i >= 59 && i <= 61);
}

}  // namespace

extern "C" {

// Builds the table on the first call and returns the same pointer afterwards, so callers must not
// free it. No lock guards the filling, so the first call has to finish before other threads use
// the table.
xmlSecMSCryptoFunctionsPtr xmlSecCryptoGetFunctions_mscrypto(void) {
    if (gXmlSecMSCryptoFunctions != nullptr) {
        return gXmlSecMSCryptoFunctions;
    }
    xmlSecMSCryptoFunctionSlot* t = gXmlSecMSCryptoFunctionsTable;
    memset(t, 0, sizeof(gXmlSecMSCryptoFunctionsTable));
    gXmlSecMSCryptoFunctions = t;

    t[0] = slot(xmlSecMSCryptoInit);
    t[1] = slot(xmlSecMSCryptoShutdown);
    t[2] = slot(xmlSecMSCryptoKeysMngrInit);
    // Key data: 3 aes, 4 des, 5 dsa, 6 ecdsa, 7 gost2001, 8-9 gost2012, 10 hmac, 11 rsa, 12 x509,
    // 13 raw x509; 14 the X509 store. Classes whose sources are not built stay null.
    t[3] = slot(xmlSecMSCryptoKeyDataAesGetKlass);
    // Indices are fixed positions, not a running count: 6, 8 and 9 get no assignment and stay null
    // from the memset. Moving an entry out of 3-13 would make registration skip it or read it as
    // another type.
    t[4] = slot(xmlSecMSCryptoKeyDataDesGetKlass);
    t[5] = slot(xmlSecMSCryptoKeyDataDsaGetKlass);
    t[7] = slot(xmlSecMSCryptoKeyDataGost2001GetKlass);
    t[10] = slot(xmlSecMSCryptoKeyDataHmacGetKlass);
    t[11] = slot(xmlSecMSCryptoKeyDataRsaGetKlass);
    t[12] = slot(xmlSecMSCryptoKeyDataX509GetKlass);
    t[13] = slot(xmlSecMSCryptoKeyDataRawX509CertGetKlass);
    t[kX509StoreSlot] = slot(xmlSecMSCryptoX509StoreGetKlass);
    // Transforms.
    t[15] = slot(xmlSecMSCryptoTransformAes128CbcGetKlass);
    t[16] = slot(xmlSecMSCryptoTransformAes192CbcGetKlass);
    t[17] = slot(xmlSecMSCryptoTransformAes256CbcGetKlass);
    t[18] = slot(xmlSecMSCryptoTransformKWAes128GetKlass);
    t[19] = slot(xmlSecMSCryptoTransformKWAes192GetKlass);
    t[20] = slot(xmlSecMSCryptoTransformKWAes256GetKlass);
    t[21] = slot(xmlSecMSCryptoTransformDes3CbcGetKlass);
    t[22] = slot(xmlSecMSCryptoTransformKWDes3GetKlass);
    t[23] = slot(xmlSecMSCryptoTransformDsaSha1GetKlass);
    // Slots 30-37 are registered ahead of 23-29, so their place in the table is not their place in
    // the registry; see the ranges in xmlSecMSCryptoFunctionsRegisterKeyDataAndTransforms.
    t[30] = slot(xmlSecMSCryptoTransformGost28147TRVXMLSecGetKlass);
    t[31] = slot(xmlSecMSCryptoTransformGostTransport2001GetKlass);
    t[32] = slot(xmlSecMSCryptoTransformGostTransport2012_256GetKlass);
    t[33] = slot(xmlSecMSCryptoTransformGostTransport2012_512GetKlass);
    t[34] = slot(xmlSecMSCryptoTransformGost2001GostR3411_94GetKlass);
    t[35] = slot(xmlSecMSCryptoTransformGost2001GostR3411_94TRVXMLSecGetKlass);
    t[36] = slot(xmlSecMSCryptoTransformGost2012GostR3411_256TRVXMLSecGetKlass);
    t[37] = slot(xmlSecMSCryptoTransformGost2012GostR3411_512TRVXMLSecGetKlass);
    t[40] = slot(xmlSecMSCryptoTransformHmacMd5GetKlass);
    t[42] = slot(xmlSecMSCryptoTransformHmacSha1GetKlass);
    t[44] = slot(xmlSecMSCryptoTransformHmacSha256GetKlass);
    t[45] = slot(xmlSecMSCryptoTransformHmacSha384GetKlass);
    t[46] = slot(xmlSecMSCryptoTransformHmacSha512GetKlass);
    t[47] = slot(xmlSecMSCryptoTransformMd5GetKlass);
    t[49] = slot(xmlSecMSCryptoTransformRsaMd5GetKlass);
    t[51] = slot(xmlSecMSCryptoTransformRsaSha1GetKlass);
    t[53] = slot(xmlSecMSCryptoTransformRsaSha256GetKlass);
    t[54] = slot(xmlSecMSCryptoTransformRsaSha384GetKlass);
    t[55] = slot(xmlSecMSCryptoTransformRsaSha512GetKlass);
    t[56] = slot(xmlSecMSCryptoTransformRsaPkcs1GetKlass);
    t[57] = slot(xmlSecMSCryptoTransformRsaOaepGetKlass);
    t[58] = slot(xmlSecMSCryptoTransformGostR3411_94GetKlass);
    t[59] = slot(xmlSecMSCryptoTransformGostR3411_94TRVXMLSecGetKlass);
    t[60] = slot(xmlSecMSCryptoTransformGostR3411_2012_256TRVXMLSecGetKlass);
    t[61] = slot(xmlSecMSCryptoTransformGostR3411_2012_512TRVXMLSecGetKlass);
    t[64] = slot(xmlSecMSCryptoTransformSha1GetKlass);
    t[66] = slot(xmlSecMSCryptoTransformSha256GetKlass);
    t[67] = slot(xmlSecMSCryptoTransformSha384GetKlass);
    t[68] = slot(xmlSecMSCryptoTransformSha512GetKlass);
    // From here on the slots hold application-level calls. Registration stops at 68, so these are
    // never called as class getters.
    t[69] = slot(xmlSecMSCryptoAppInit);
    t[70] = slot(xmlSecMSCryptoAppShutdown);
    t[71] = slot(xmlSecMSCryptoAppDefaultKeysMngrInit);
    t[72] = slot(xmlSecMSCryptoAppDefaultKeysMngrAdoptKey);
    t[73] = slot(xmlSecMSCryptoAppDefaultKeysMngrLoad);
    t[74] = slot(xmlSecMSCryptoAppDefaultKeysMngrSave);
    t[75] = slot(xmlSecMSCryptoAppKeysMngrCertLoad);
    t[76] = slot(xmlSecMSCryptoAppKeysMngrCertLoadMemory);
    t[77] = slot(xmlSecMSCryptoAppKeyLoad);
    t[78] = slot(xmlSecMSCryptoAppKeyLoadMemory);
    t[79] = slot(xmlSecMSCryptoAppPkcs12Load);
    t[80] = slot(xmlSecMSCryptoAppPkcs12LoadMemory);
    t[81] = slot(xmlSecMSCryptoAppKeyCertLoad);
    t[82] = slot(xmlSecMSCryptoAppKeyCertLoadMemory);
    // The backend has no default password callback: slot 83 holds what the getter returns (null).
    void* pwdCallback = xmlSecMSCryptoAppGetDefaultPwdCallback();
    static_assert(sizeof pwdCallback == sizeof t[83], "slots are pointer-sized");
    // The bits are copied because C++ does not guarantee a cast from an object pointer to a
    // function pointer. The assertion above ensures that the copy fills the slot exactly.
    memcpy(&t[83], &pwdCallback, sizeof pwdCallback);
    return t;
}

namespace {

// The checked Base64 transform in the library's place among the registered transforms, so that
// every context that finds transforms by their URI gets it.
int ReplaceBase64Transform() {
    xmlSecPtrListPtr ids = xmlSecTransformIdsGet();
    const xmlSecSize size = xmlSecPtrListGetSize(ids);
    for (xmlSecSize i = 0; i < size; ++i) {
        // Classes are compared by address, which works because a class getter returns a pointer to
        // one static structure.
        if (xmlSecPtrListGetItem(ids, i) == xmlSecTransformBase64GetKlass()) {
            const void* checked = xmlSecMSCryptoTransformBase64CheckedGetKlass();
            // Setting the entry at the same index keeps the list's length and order, so there is
            // no second entry with the same URI for a search to meet first.
            return xmlSecPtrListSet(ids, const_cast<void*>(checked), i);
        }
    }
    // A list without the stock class is not an error; nothing is replaced and start-up continues.
    return 0;
}

}  // namespace

// Returns 0 on success and -1 at the first failing step. Steps already done are not undone, so
// classes registered before a failure stay in the library's lists.
int xmlSecMSCryptoInit(void) {
    // Compared with the library the backend was compiled against, not with an older release.
    if (xmlSecCheckVersionExact() != 1) {
        MSC_CALL_ERROR(NULL, "xmlSecCheckVersionExact");
        return -1;
    }
    // Set before registration so that errors raised there already go through this callback; a
    // version mismatch above is still reported through whichever callback was installed earlier.
    xmlSecErrorsSetCallback(xmlSecMSCryptoErrorsDefaultCallback);
    if (xmlSecMSCryptoFunctionsRegisterKeyDataAndTransforms(xmlSecCryptoGetFunctions_mscrypto()) <
        0) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoFunctionsRegisterKeyDataAndTransforms");
        return -1;
    }
    if (ReplaceBase64Transform() < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecPtrListSet");
        return -1;
    }
    return 0;
}

// Nothing is released here: the table is static, and the registered classes stay in the library's
// lists until the library clears them.
int xmlSecMSCryptoShutdown(void) {
    return 0;
}

// Ensures that the manager has the backend's X509 store. Calling it again for the same manager
// returns 0 without creating a second store.
int xmlSecMSCryptoKeysMngrInit(xmlSecKeysMngrPtr mngr) {
    xmlSecAssert2(mngr != NULL, -1);
    DataStoreGetter getter =
        reinterpret_cast<DataStoreGetter>(xmlSecCryptoGetFunctions_mscrypto()[kX509StoreSlot]);
    if (getter == nullptr) {
        // No X509 store is built into this backend: nothing to attach.
        return 0;
    }
    xmlSecKeyDataStoreId id = getter();
    if (xmlSecKeysMngrGetDataStore(mngr, id) != NULL) {
        return 0;
    }
    xmlSecKeyDataStorePtr store = xmlSecKeyDataStoreCreate(id);
    if (store == NULL) {
        MSC_CALL_ERROR(NULL, "xmlSecKeyDataStoreCreate(xmlSecMSCryptoX509StoreId)");
        return -1;
    }
    if (xmlSecKeysMngrAdoptDataStore(mngr, store) < 0) {
        MSC_CALL_ERROR(NULL, "xmlSecKeysMngrAdoptDataStore");
        // A manager owns the store only after a successful adoption, so on failure it still
        // belongs to this function and must be destroyed here.
        xmlSecKeyDataStoreDestroy(store);
        return -1;
    }
    return 0;
}

// Forwards to the library's default handler unchanged. Windows error codes are already part of msg
// when the report comes from xmlSecMSCryptoReportPlatformError.
void xmlSecMSCryptoErrorsDefaultCallback(const char* file, int line, const char* func,
                                         const char* errorObject, const char* errorSubject,
                                         int reason, const char* msg) {
    xmlSecErrorsDefaultCallback(file, line, func, errorObject, errorSubject, reason, msg);
}

// Registers key data from slots 3-13, then transforms from slots 15-68. Slot 14 is left out
// because it holds a store class, which xmlSecMSCryptoKeysMngrInit attaches to each manager
// instead. The first failure ends the work with -1.
int xmlSecMSCryptoFunctionsRegisterKeyDataAndTransforms(xmlSecMSCryptoFunctionsPtr functions) {
    xmlSecAssert2(functions != NULL, -1);
    for (int i = 3; i <= 13; ++i) {
        KeyDataGetter getter = reinterpret_cast<KeyDataGetter>(functions[i]);
        if (getter == nullptr) {
            continue;
        }
        xmlSecKeyDataId id = getter();
        if (xmlSecKeyDataIdsRegister(id) < 0) {
            MSC_CALL_ERROR(MSC_NAME(xmlSecKeyDataKlassGetName(id)), "xmlSecKeyDataIdsRegister");
            return -1;
        }
    }
    // The added GOST slots (30-39) come right after the 3DES key wrap, before DSA-SHA1.
    static const int kRanges[][2] = {{15, 22}, {30, 39}, {23, 29}, {40, 68}};
    // The four ranges together cover 15-68 once each, with no gap or overlap, and are visited as
    // 15-22, 30-39, 23-29, 40-68. A new transform slot outside them would never be registered.
    for (const auto& range : kRanges) {
        for (int i = range[0]; i <= range[1]; ++i) {
            TransformGetter getter = reinterpret_cast<TransformGetter>(functions[i]);
            if (getter == nullptr) {
                continue;
            }
            xmlSecTransformId id = getter();
            if (xmlSecTransformIdsRegister(id) < 0) {
                // The null check comes first because reading the name of a null class would
                // dereference it. For added slots the text "NULL" then stands in for the missing
                // name.
                const xmlChar* name = (id != NULL) ? xmlSecTransformKlassGetName(id) : NULL;
                if (name == NULL && isAddedSlot(i)) {
                    name = BAD_CAST "NULL";
                }
                MSC_CALL_ERROR(MSC_NAME(name), "xmlSecTransformIdsRegister");
                return -1;
            }
        }
    }
    return 0;
}

void xmlSecMSCryptoReportPlatformError(const char* file, int line, const char* func,
                                       const char* obj, const char* subject, const char* prefix) {
    // The code has to be read before anything else, since later system calls, including those that
    // fetch the message text, may overwrite the thread's last error.
    DWORD code = CSP_GetLastError();
    xmlChar text[kErrorTextSize];
    xmlSecMSCryptoGetErrorMessage(code, text, kErrorTextSize);
    // The code is printed as signed decimal and as hex. NTE_BAD_KEYSET, 0x80090016, appears as
    // -2146893802; without the int32_t step a 64-bit long would show 2148073494. If no message
    // text was found, the numbers are still reported.
    xmlSecError(file, line, func, obj, subject, XMLSEC_ERRORS_R_CRYPTO_FAILED,
                "%sMSCrypto error: %ld: 0x%08lx: %s", prefix, (long)(int32_t)code,
                (unsigned long)code, (const char*)text);
}

// Tries the providers in list order and returns the first context that opens, or 0 if none does.
// The caller owns the handle and must release it with CryptReleaseContext.
HCRYPTPROV xmlSecMSCryptoFindProvider(const xmlSecMSCryptoProviderInfo* providers,
                                      LPCSTR pszContainer, DWORD dwFlags,
                                      BOOL bUseXmlSecContainer) {
    xmlSecAssert2(providers != NULL, 0);
    for (const xmlSecMSCryptoProviderInfo* p = providers;
         p->providerName != nullptr && p->providerType != 0; ++p) {
        HCRYPTPROV h = 0;
        if (CryptAcquireContextA(&h, pszContainer, p->providerName, p->providerType, dwFlags) &&
            h != 0) {
            return h;
        }
        // A failed call that still left a nonzero handle ends the whole search instead of moving
        // on to the next provider.
        if (h != 0) {
            return 0;
        }
        DWORD err = CSP_GetLastError();
        // This error means that the key container does not exist for this provider, so the same
        // request is repeated with CRYPT_NEWKEYSET to create it.
        if (err == (DWORD)NTE_BAD_KEYSET) {
            if (CryptAcquireContextA(&h, pszContainer, p->providerName, p->providerType,
                                     dwFlags | CRYPT_NEWKEYSET) &&
                h != 0) {
                return h;
            }
        } else if (err == (DWORD)NTE_EXISTS && bUseXmlSecContainer == TRUE) {
            // This retry uses the fixed container name in place of the caller's, so it happens
            // only when the caller opted in. The test is against TRUE exactly; another nonzero
            // value does not enable it.
            if (CryptAcquireContextA(&h, kContainerName, p->providerName, p->providerType,
                                     dwFlags | CRYPT_NEWKEYSET) &&
                h != 0) {
                return h;
            }
        }
        if (h != 0) {
            return 0;
        }
    }
    return 0;
}

// Resizes the buffer to size bytes and fills it from a provider opened for this call alone. After
// a -1 the buffer may already have the new size, so its contents must not be used as random data.
int xmlSecMSCryptoGenerateRandom(xmlSecBufferPtr buffer, xmlSecSize size) {
    xmlSecAssert2(buffer != NULL, -1);
    xmlSecAssert2(size > 0, -1);
    if (xmlSecBufferSetSize(buffer, size) < 0) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlSecBufferSetSize", XMLSEC_ERRORS_R_XMLSEC_FAILED,
                    "size=%lu", (unsigned long)size);
        return -1;
    }
    // CRYPT_VERIFYCONTEXT asks for a context without a stored key container, which is why the
    // container name is NULL. No private keys are needed to draw random bytes.
    HCRYPTPROV h =
        xmlSecMSCryptoFindProvider(mscrypto::kRandomProviders, NULL, CRYPT_VERIFYCONTEXT, FALSE);
    if (h == 0) {
        MSC_CALL_ERROR(NULL, "xmlSecMSCryptoFindProvider");
        return -1;
    }
    if (!CryptGenRandom(h, (DWORD)size, xmlSecBufferGetData(buffer))) {
        // Reported before the context is released, because CryptReleaseContext could replace the
        // last error that the report reads.
        MSC_PLATFORM_ERROR(NULL, "CryptGenRandom");
        CryptReleaseContext(h, 0);
        return -1;
    }
    CryptReleaseContext(h, 0);
    return 0;
}

// Writes the system's text for dwError to out as UTF-8. If there is no text or it cannot be
// converted, out becomes an empty string, so callers can print it either way.
void xmlSecMSCryptoGetErrorMessage(DWORD dwError, xmlChar* out, xmlSecSize outSize) {
    xmlSecAssert(out != NULL);
    xmlSecAssert(outSize > 0);
    LPSTR text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the cast of &text. IGNORE_INSERTS is needed because no arguments are
    // supplied for placeholders such as %1.
    DWORD n = CSP_FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        NULL, dwError, 0, reinterpret_cast<LPSTR>(&text), 0, NULL);
    out[0] = '\0';
    if (n == 0 || text == nullptr) {
        return;
    }
    static const int kWide = 4096;
    wchar_t wide[kWide];
    // The text goes from the ANSI code page to UTF-16 and then to UTF-8. The length -1 includes
    // the terminator, so a successful result is terminated. A message too long for either buffer
    // fails and gives an empty string, not a shortened one.
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, kWide) <= 0 ||
        WideCharToMultiByte(CP_UTF8, 0, wide, -1, reinterpret_cast<LPSTR>(out), (int)outSize, NULL,
                            NULL) <= 0) {
        // A failed conversion can leave partial, unterminated bytes in out, so it is cleared
        // again.
        out[0] = '\0';
    }
    LocalFree(text);
}

}  // extern "C"

namespace {

// One narrow-to-wide step; extra is the number of spare wide characters allocated past the count.
LPWSTR toWide(UINT codePage, const char* str, int extra) {
    // Called without an output buffer, this returns the size needed, terminator included. "abc"
    // gives 4; with one extra character 5 are allocated, which is 10 bytes where wchar_t is 2
    // bytes.
    int count = MultiByteToWideChar(codePage, 0, str, -1, NULL, 0);
    if (count <= 0) {
        return nullptr;
    }
    size_t bytes = sizeof(wchar_t) * (size_t)(count + extra);
    LPWSTR res = static_cast<LPWSTR>(xmlMalloc(bytes));
    if (res == nullptr) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlMalloc", XMLSEC_ERRORS_R_MALLOC_FAILED,
                    "size=%lu", (unsigned long)bytes);
        return nullptr;
    }
    // A failed conversion frees the block and returns null without a report, whereas a failed
    // allocation is reported above. On success the caller frees the result with xmlFree.
    if (MultiByteToWideChar(codePage, 0, str, -1, res, count + extra) <= 0) {
        xmlFree(res);
        return nullptr;
    }
    return res;
}

// Sizes, allocates and converts as toWide does, always with one spare byte: "abc" needs 4 and gets
// 5. With an ANSI code page, characters it lacks are replaced by a default character, so the
// result can lose information without an error.
char* toNarrow(UINT codePage, LPCWSTR str) {
    int count = WideCharToMultiByte(codePage, 0, str, -1, NULL, 0, NULL, NULL);
    if (count <= 0) {
        return nullptr;
    }
    size_t bytes = (size_t)count + 1;
    char* res = static_cast<char*>(xmlMalloc(bytes));
    if (res == nullptr) {
        xmlSecError(XMLSEC_ERRORS_HERE, NULL, "xmlMalloc", XMLSEC_ERRORS_R_MALLOC_FAILED,
                    "size=%lu", (unsigned long)bytes);
        return nullptr;
    }
    if (WideCharToMultiByte(codePage, 0, str, -1, res, count + 1, NULL, NULL) <= 0) {
        xmlFree(res);
        return nullptr;
    }
    return res;
}

}  // namespace

extern "C" {

LPWSTR xmlSecMSCryptoConvertUtf8ToUnicode(const xmlChar* str) {
    xmlSecAssert2(str != NULL, NULL);
    return toWide(CP_UTF8, reinterpret_cast<const char*>(str), 1);
}

xmlChar* xmlSecMSCryptoConvertUnicodeToUtf8(LPCWSTR str) {
    xmlSecAssert2(str != NULL, NULL);
    return reinterpret_cast<xmlChar*>(toNarrow(CP_UTF8, str));
}

// Unlike the UTF-8 variant, this asks for no spare character, so the block ends exactly at the
// terminator and has no room for an appended one.
LPWSTR xmlSecMSCryptoConvertLocaleToUnicode(const char* str) {
    xmlSecAssert2(str != NULL, NULL);
    return toWide(CP_ACP, str, 0);
}

xmlChar* xmlSecMSCryptoConvertLocaleToUtf8(const char* str) {
    xmlSecAssert2(str != NULL, NULL);
    LPWSTR wide = xmlSecMSCryptoConvertLocaleToUnicode(str);
    if (wide == nullptr) {
        return nullptr;
    }
    char* res = toNarrow(CP_ACP, wide);
    xmlFree(wide);
    return reinterpret_cast<xmlChar*>(res);
}

// Windows has no direct conversion between two narrow encodings, so the text passes through
// UTF-16. The caller frees the result with xmlFree.
char* xmlSecMSCryptoConvertUtf8ToLocale(const xmlChar* str) {
    xmlSecAssert2(str != NULL, NULL);
    LPWSTR wide = xmlSecMSCryptoConvertUtf8ToUnicode(str);
    if (wide == nullptr) {
        return nullptr;
    }
    char* res = toNarrow(CP_ACP, wide);
    // The intermediate string is freed whether or not the second step succeeded; res may be null
    // here and is passed on as the failure result.
    xmlFree(wide);
    return res;
}

xmlChar* xmlSecMSCryptoConvertTstrToUtf8(LPCSTR str) {
    return xmlSecMSCryptoConvertLocaleToUtf8(str);
}

LPSTR xmlSecMSCryptoConvertUtf8ToTstr(const xmlChar* str) {
    return xmlSecMSCryptoConvertUtf8ToLocale(str);
}

// Writes src to dst in reverse, so {1, 2, 3} becomes {3, 2, 1}. CryptoAPI keeps large integers
// little-endian while XML signatures use big-endian. The buffers must not overlap: with src equal
// to dst, {1, 2} would end as {1, 1}.
int ConvertEndian(const xmlSecByte* src, xmlSecByte* dst, xmlSecSize size) {
    xmlSecAssert2(src != NULL, -1);
    xmlSecAssert2(dst != NULL, -1);
    xmlSecAssert2(size > 0, -1);
    for (xmlSecSize i = 0; i < size; ++i) {
        dst[size - 1 - i] = src[i];
    }
    return 0;
}

int ConvertEndianInPlace(xmlSecByte* buf, xmlSecSize size) {
    xmlSecAssert2(buf != NULL, -1);
    xmlSecAssert2(size > 0, -1);
    // Swaps pairs from both ends until the indices meet. With 5 bytes it swaps 0 with 4 and 1 with
    // 3, and byte 2 stays. The size check above matters because size - 1 is unsigned and would
    // wrap for an empty buffer.
    for (xmlSecSize i = 0, j = size - 1; i < j; ++i, --j) {
        xmlSecByte t = buf[i];
        buf[i] = buf[j];
        buf[j] = t;
    }
    return 0;
}

}  // extern "C"

/*
 * Finds a CryptoAPI provider by trial and, separately, holds a given provider's type against the
 * GOST types when strict mode is on. Walk steps through a platform enumeration and hands each
 * readable name to a callback, which acquires that provider, asks for its algorithms and stops the
 * walk at the first match, leaving the open handle in the search object. Callbacks answer true to
 * go on while Enumerate answers true when stopped, so a match is false in the callback and true to
 * the searcher. The search object releases its handle, so the caller is given a reference of its
 * own.
 */
#include "common/provider_lookup.h"

#include <cstring>

#include "atl/atlexcept.h"
#include "common/trace_line.h"
#include "provider/rnetmsg.h"
#include "support/support.h"
#include "trovane_common.h"

namespace ATL2 {

namespace {

// Larger names than this are not believed: the walk ends instead of allocating without bound.
const DWORD kMaxNameSize = 0x10000;
// The installed-provider walk passes over unreadable indexes; this many in a row end it.
const int kMaxSkippedInRow = 64;

enum class Step { Deliver, Retry, Skip, End };

// What one enumeration call means for the walk. size is what the platform reported; capacity is
// the buffer the name was asked into.
Step Classify(BOOL ok, DWORD size, size_t capacity, bool retried, bool skipUnreadable) {
    if (ok) {
        return Step::Deliver;
    }
    DWORD err = CSP_GetLastError();
    if (err == ERROR_NO_MORE_ITEMS) {
        return Step::End;
    }
    if (err == ERROR_MORE_DATA) {
        // This ends even the walk that skips unreadable indexes: growing the buffer cannot help
        // when the reported size already fits.
        if (size <= capacity) {
            return Step::End;  // the platform contradicts itself
        }
        // One retry per index, and only for a believable size. Otherwise control falls to the last
        // line: the provider walk skips the index, the type walk ends.
        if (!retried && size <= kMaxNameSize) {
            return Step::Retry;
        }
    }
    return skipUnreadable ? Step::Skip : Step::End;
}

// One walk over the indexes of an enumeration; deliver(type, name) answers true to go on.
template <class Buffer, class Deliver>
bool Walk(Buffer& buffer, size_t initialSize, PFN_ENUM_PROVIDERS_A enumerate, bool skipUnreadable,
          Deliver deliver) {
    size_t capacity = initialSize;
    char* name = buffer.Reallocate(capacity);
    bool retried = false;
    int skippedInRow = 0;
    for (DWORD index = 0;;) {
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(capacity);
        BOOL ok = enumerate(index, nullptr, 0, &type, name, &size);
        // A name is only believed with its NUL inside what was written.
        if (ok && std::memchr(name, '\0', size < capacity ? size : capacity) == nullptr) {
            ok = FALSE;
            CSP_SetLastError(ERROR_INVALID_DATA);
        }
        switch (Classify(ok, size, capacity, retried, skipUnreadable)) {
            case Step::Deliver:
                if (!deliver(type, name)) {
                    return true;
                }
                skippedInRow = 0;
                break;
            case Step::Retry:
                // A name of 300 bytes against a capacity of 256 gives 600. The larger buffer is
                // kept for the indexes that follow.
                capacity = static_cast<size_t>(size) * 2;
                name = buffer.Reallocate(capacity);
                retried = true;
                continue;  // the same index once more
            case Step::Skip:
                // Only consecutive skips count, since a delivered name sets the counter back to 0;
                // the 64th in a row ends the walk.
                if (++skippedInRow >= kMaxSkippedInRow) {
                    return false;
                }
                break;
            case Step::End:
                return false;
        }
        // Reached after a delivery or a skip, so the next index gets a retry of its own.
        retried = false;
        ++index;
    }
}

}  // namespace

bool CCryptProviderTypesEnumT<char>::Enumerate(PFN_ENUM_PROVIDERS_A enumTypes) {
    return Walk(m_typeName, 128, enumTypes, false,
                [this](DWORD type, const char* name) { return OnType(type, name); });
}

bool CCryptProvidersEnumT<char>::Enumerate(PFN_ENUM_PROVIDERS_A enumProviders) {
    return Walk(m_providerName, 256, enumProviders, true,
                [this](DWORD type, const char* name) { return OnProv(name, type); });
}

}  // namespace ATL2

namespace Trovane {

CFindAlgIdIn::~CFindAlgIdIn() noexcept {
    if (m_hProv != 0) {
        CryptReleaseContext(m_hProv, 0);
    }
}

bool CFindAlgIdIn::Supports(ALG_ID algId) const {
    // CRYPT_FIRST restarts the provider's list and 0 continues it. Each call therefore searches
    // from the start, and asking for m_algId2 after m_algId misses nothing.
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        PROV_ENUMALGS_EX record;
        std::memset(&record, 0, sizeof record);
        DWORD size = sizeof record;
        if (!CryptGetProvParam(m_hProv, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&record), &size,
                               flags)) {
            if (CSP_GetLastError() == ERROR_NO_MORE_ITEMS) {
                return false;
            }
            ATL::AtlThrowLastWin32();
        }
        if (record.aiAlgid == algId) {
            return true;
        }
        flags = 0;
    }
}

bool CFindAlgIdIn::TryNextProv(DWORD type, const char* providerName) {
    if (m_hProv != 0) {
        // The member is cleared before the release, so that when a failed release throws, the
        // destructor does not release the same handle again.
        HCRYPTPROV old = m_hProv;
        m_hProv = 0;
        if (!CryptReleaseContext(old, 0)) {
            ATL::AtlThrowLastWin32();
        }
    }
    if (!CryptAcquireContextA(&m_hProv, nullptr, providerName, type, CRYPT_VERIFYCONTEXT)) {
        m_hProv = 0;
        ATL::AtlThrowLastWin32();
    }
    if (!Supports(m_algId)) {
        return false;
    }
    return m_algId2 == 0 || Supports(m_algId2);
}

bool CFindAlgIdInDefaultProviders::OnType(DWORD type, const char*) {
    return !TryNextProv(type, nullptr);
}

bool CFindAlgIdInProviders::OnProv(const char* providerName, DWORD type) {
    return !TryNextProv(type, providerName);
}

namespace {

// One more reference to the provider a search found, for the caller.
HCRYPTPROV TakeReference(HCRYPTPROV found) {
    // The search object releases its handle when it goes out of scope; without this extra
    // reference the caller would get a dead one.
    if (!CryptContextAddRef(found, nullptr, 0)) {
        ATL::AtlThrowLastWin32();
    }
    return found;
}

}  // namespace

HCRYPTPROV TRVGetDefaultCSPThrow(ALG_ID algId, ALG_ID algId2) {
    if (algId == 0) {
        return 0;
    }
    if (HCRYPTPROV prov = TRVCAPI_I_CryptGetDefaultCryptProv(algId, algId2)) {
        return prov;
    }
    {
        // The inner scope releases the last provider tried here before the second search opens
        // any.
        CFindAlgIdInDefaultProviders search(algId, algId2);
        if (search.Enumerate()) {
            return TakeReference(search.m_hProv);
        }
    }
    CFindAlgIdInProviders search(algId, algId2);
    if (search.Enumerate()) {
        return TakeReference(search.m_hProv);
    }
    return 0;
}

HCRYPTPROV TRVGetAnyCSP() {
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT)) {
        ATL::AtlThrowLastWin32();
    }
    return prov;
}

}  // namespace Trovane

namespace {

const char kStrictModePath[] = "\\config\\CAdES\\ProviderTypeStrictMode";

void TraceTo(TSupportDbContext_* ctx, const char* func, int line, const char* text) {
    // The text goes through "%s", so a percent sign in it is not read as a format. The line number
    // comes from the caller, so the trace points at the check and not at this helper.
    TRV_TRACE_AT(ctx, line, func, "%s", text);
}

}  // namespace

HRESULT CheckProvider(ATL::CCryptProv& provider) {
    return CheckProvider(provider, ades_db_ctx, "CheckProvider");
}

HRESULT CheckProvider(ATL::CCryptProv& provider, TSupportDbContext_* traceContext,
                      const char* traceName) {
    long strict = 0;
    // A setting that cannot be read counts as strict mode off, the same as a stored 0.
    if (support_registry_get_long(kStrictModePath, &strict) != 0 || strict == 0) {
        return S_OK;
    }
    TraceTo(traceContext, traceName, __LINE__, "Strict Mode for provider type is set\n");
    DWORD type = 0;
    DWORD size = sizeof type;
    if (!CryptGetProvParam(provider, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &size, 0)) {
        return NTE_BAD_PROVIDER;
    }
    if (type == PROV_GOST_2001_DH || type == PROV_GOST_2012_256 || type == PROV_GOST_2012_512) {
        return S_OK;
    }
    TraceTo(traceContext, traceName, __LINE__,
            "Strict Mode for provider type is set and provider type mismatch \n");
    return NTE_BAD_PROVIDER;
}

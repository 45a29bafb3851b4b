// Provider contexts: acquisition, reference counts, provider parameters, enumeration of providers
// and random numbers.
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwchar>

#include "base/openssl_init.h"
#include "capi/csp/prov_container.h"
#include "capi/csp/prov_internal.h"
#include "support/work.h"
#include "win32/utf8.h"

namespace trv::capi {

namespace {

// Lengths are in bits. The position of a row in its list is also its enumeration index:
// CryptGetProvParam steps through the list by number, so reordering rows changes what callers see.
struct AlgInfo {
    ALG_ID alg;
    DWORD default_len;
    DWORD min_len;
    DWORD max_len;
    const char* name;
    const char* long_name;
};

// Algorithms each family announces through PP_ENUMALGS(_EX); the default-provider look-up
// walks these lists.
const std::vector<AlgInfo>& algs_of(Family f, DWORD type) {
    // Rows up to SHA-1 have fixed places: rsa_aes copies this list and inserts by index, so adding
    // or removing a row near the top means recounting the offsets there.
    static const std::vector<AlgInfo> rsa_full = {
        {CALG_RC2, 128, 40, 128, "RC2", "RSA Data Security's RC2"},
        {CALG_DES, 56, 56, 56, "DES", "Data Encryption Standard (DES)"},
        {CALG_3DES_112, 112, 112, 112, "3DES TWO KEY", "Two Key Triple DES"},
        {CALG_3DES, 168, 168, 168, "3DES", "Three Key Triple DES"},
        {CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
        {CALG_MD5, 128, 128, 128, "MD5", "Message Digest 5 (MD5)"},
        {CALG_HMAC, 0, 0, 0, "HMAC", "Hugo's MAC (HMAC)"},
        {CALG_RSA_SIGN, 2048, 512, 16384, "RSA_SIGN", "RSA Signature"},
        {CALG_RSA_KEYX, 2048, 512, 16384, "RSA_KEYX", "RSA Key Exchange"},
    };
    // Built once from a copy of rsa_full, which must be initialised first. Each insert position
    // counts the rows already inserted: the four ciphers hold 0 to 3, AES takes 4 to 6, SHA-1 is
    // thereby pushed to 7, the SHA-2 rows take 8 to 10, and MD5 ends up at 11.
    static const std::vector<AlgInfo> rsa_aes = [] {
        std::vector<AlgInfo> v = rsa_full;
        v.insert(v.begin() + 4, {CALG_AES_128, 128, 128, 128, "AES 128",
                                 "Advanced Encryption Standard (AES) 128"});
        v.insert(v.begin() + 5, {CALG_AES_192, 192, 192, 192, "AES 192",
                                 "Advanced Encryption Standard (AES) 192"});
        v.insert(v.begin() + 6, {CALG_AES_256, 256, 256, 256, "AES 256",
                                 "Advanced Encryption Standard (AES) 256"});
        v.insert(v.begin() + 8,
                 {CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"});
        v.insert(v.begin() + 9,
                 {CALG_SHA_384, 384, 384, 384, "SHA-384", "Secure Hash Algorithm (SHA-384)"});
        v.insert(v.begin() + 10,
                 {CALG_SHA_512, 512, 512, 512, "SHA-512", "Secure Hash Algorithm (SHA-512)"});
        return v;
    }();
    static const std::vector<AlgInfo> dss = {
        {CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
        {CALG_MD5, 128, 128, 128, "MD5", "Message Digest 5 (MD5)"},
        {CALG_DSS_SIGN, 1024, 512, 1024, "DSA_SIGN", "Digital Signature Algorithm"},
    };
    // All GOST provider types share this one list, so a 2001 provider also announces the 2012
    // algorithms; preferred_gost_type is what tells the generations apart. The GOST R 34.10 rows
    // give the size of the public point, two coordinates: 512 for a 256-bit curve and 1024 for a
    // 512-bit one.
    static const std::vector<AlgInfo> gost = {
        {CALG_G28147, 256, 256, 256, "GOST 28147-89", "GOST 28147-89"},
        {CALG_GR3411, 256, 256, 256, "GOST R 34.11-94", "GOST R 34.11-94"},
        {CALG_GR3411_2012_256, 256, 256, 256, "GR 34.11-2012 256", "GOST R 34.11-2012 256 bit"},
        {CALG_GR3411_2012_512, 512, 512, 512, "GR 34.11-2012 512", "GOST R 34.11-2012 512 bit"},
        {CALG_HMAC, 0, 0, 0, "HMAC", "HMAC"},
        {CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
        {CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"},
        {CALG_GR3410EL, 512, 512, 512, "GOST R 34.10-2001", "GOST R 34.10-2001 signature"},
        {CALG_DH_EL_SF, 512, 512, 512, "GOST 2001 DH", "GOST R 34.10-2001 key exchange"},
        {CALG_GR3410_12_256, 512, 512, 512, "GR 34.10-2012 256",
         "GOST R 34.10-2012 256 bit signature"},
        {CALG_DH_GR3410_12_256_SF, 512, 512, 512, "GR 2012 256 DH",
         "GOST R 34.10-2012 256 bit key exchange"},
        {CALG_GR3410_12_512, 1024, 1024, 1024, "GR 34.10-2012 512",
         "GOST R 34.10-2012 512 bit signature"},
        {CALG_DH_GR3410_12_512_SF, 1024, 1024, 1024, "GR 2012 512 DH",
         "GOST R 34.10-2012 512 bit key exchange"},
    };
    // The provider type matters only within the RSA family, where PROV_RSA_FULL and PROV_RSA_AES
    // providers share Family::Rsa but announce different lists.
    switch (f) {
        case Family::Gost:
            return gost;
        case Family::Dss:
            return dss;
        case Family::Rsa:
        default:
            return type == PROV_RSA_AES ? rsa_aes : rsa_full;
    }
}

// The fields are called type and name as in ProviderInfo, because the enum_entry template reads
// both kinds of entry through these names.
struct TypeInfo {
    DWORD type;
    const char* name;
};

// Serves two callers: the CryptEnumProviderTypes functions, for which a row's place is its index,
// and find_provider, which uses it to tell an unknown type from an unknown name. A type missing
// here is refused even if a provider is registered with it.
const std::vector<TypeInfo>& provider_types() {
    static const std::vector<TypeInfo> types = {
        {PROV_RSA_FULL, "RSA Full (Signature and Key Exchange)"},
        {PROV_DSS, "DSS Signature"},
        {PROV_RSA_AES, "RSA Full and AES"},
        {PROV_GOST_2001_DH, "GOST R 34.10-2001 Signature with Diffie-Hellman Key Exchange"},
        {PROV_GOST_2012_256, "GOST R 34.10-2012 (256) Signature with Diffie-Hellman Key Exchange"},
        {PROV_GOST_2012_512, "GOST R 34.10-2012 (512) Signature with Diffie-Hellman Key Exchange"},
    };
    return types;
}

// Against the registered names as they are: no string is made per provider compared.
bool iequal(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    // The sizes are compared first because this form of std::equal takes no end for the second
    // range and would otherwise read past the end of b.
    return a.size() == n && std::equal(a.begin(), a.end(), b, [](char x, char y) {
               // The casts are needed because tolower is undefined for negative values, which a
               // plain char above 0x7F can be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Smart-card style names "\\.\READER\name" address the container "name".
std::string strip_reader(const std::string& name) {
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // scanning the whole name.
    if (name.rfind("\\\\.\\", 0) == 0) {
        // The search starts after the four prefix characters. In "\\.\READER\name" it finds the
        // backslash at 10 and returns "name"; "\\.\READER" has none and gives an empty string,
        // which acquire turns into the default container.
        size_t sep = name.find('\\', 4);
        return sep == std::string::npos ? std::string() : name.substr(sep + 1);
    }
    return name;
}

// Checks the flags, then the provider, then the container, and puts the context into prov_table
// only when all of that has succeeded, so a failure leaves no handle behind. Errors leave through
// check and fail, so callers must run it inside guarded. Set kept only for a context shared by the
// whole process, since CryptReleaseContext then leaves it alone.
HCRYPTPROV acquire(const std::string* container, const std::string* provider, DWORD type,
                   DWORD flags, bool kept = false) {
    const DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET |
                        CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
    check((flags & ~known) == 0, NTE_BAD_FLAGS);
    static const std::string kNone;
    const ProviderInfo* info = find_provider(provider != nullptr ? *provider : kNone, type);
    // No context loads the gost engine for itself (SHA-2 digests of messages run in GOST
    // providers too): what brings a GOST key, digest, cipher or parameter set loads it.
    openssl_base_init();

    trv::work::Count(trv::work::Event::kProviderAcquires);
    auto prov = std::make_shared<Provider>();
    prov->info = info;
    prov->machine = (flags & CRYPT_MACHINE_KEYSET) != 0;
    // CRYPT_VERIFYCONTEXT has several bits set (0xF0000000 in the Windows headers), so the whole
    // mask is compared; a nonzero test would also accept a part of it.
    bool verify = (flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
    // Deletion takes precedence: with both flags set, control goes on to the container branch
    // below instead of making an ephemeral context.
    if (verify && (flags & CRYPT_DELETEKEYSET) == 0) {
        // An ephemeral context: a container name is ignored, keys live in memory only.
        prov->verify = true;
        prov->kept = kept;
        return prov_table().add(std::move(prov));
    }
    std::string name = container != nullptr ? strip_reader(*container) : std::string();
    // A null name, an empty one and a reader prefix without a container all arrive here and share
    // one container.
    if (name.empty()) {
        name = "default";
    }
    prov->container = name;
    prov->dir = container_dir(name, prov->machine);
    // Tested before CRYPT_NEWKEYSET, so a call with both flags only deletes. Success gives the
    // handle 0, as there is nothing left to open, and the Provider built above is dropped.
    if ((flags & CRYPT_DELETEKEYSET) != 0) {
        delete_container(prov->dir);
        return 0;
    }
    if ((flags & CRYPT_NEWKEYSET) != 0) {
        create_container(prov->dir);
    } else if (!container_exists(prov->dir)) {
        fail(NTE_BAD_KEYSET);
    }
    return prov_table().add(std::move(prov));
}

// The terminating zero is written and counted: "default" needs 8 bytes.
void put_string(BYTE* pb, DWORD* pcb, const std::string& s) {
    put_out(pb, pcb, s.c_str(), s.size() + 1);
}

// Serves the A and W entry points from the same narrow names. The size exchanged through pcb is in
// bytes for both: "DSS Signature" takes 14 as char and 14 * sizeof(wchar_t) when widened.
template <class Char>
void enum_out(const std::string& s, Char* out, DWORD* pcb) {
    check(pcb != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    if constexpr (sizeof(Char) == 1) {
        put_out(reinterpret_cast<BYTE*>(out), pcb, s.c_str(), s.size() + 1);
    } else {
        std::wstring w = widen(s);
        put_out(reinterpret_cast<BYTE*>(out), pcb, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
    }
}

// One entry of the provider or provider-type enumeration: its name and its type.
template <class Entry, class Char>
BOOL enum_entry(const std::vector<Entry>& list, DWORD index, DWORD* reserved, DWORD flags,
                DWORD* type, Char* name, DWORD* pcb) {
    return guarded([&] {
        check(reserved == nullptr && flags == 0 && type != nullptr,
              HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        // Callers count up from 0 until this error tells them the list has ended.
        if (index >= list.size()) {
            fail_win32(ERROR_NO_MORE_ITEMS);
        }
        // The name goes first: when its buffer is too short, put_out fails here and *type stays
        // untouched. A null name only asks for the size, and the type is still delivered.
        enum_out(list[index].name, name, pcb);
        *type = list[index].type;
    });
}

}  // namespace

// The size protocol shared by the parameter and enumeration calls. A null pb asks for the size and
// succeeds; a short buffer gets the size and ERROR_MORE_DATA; otherwise the data is copied and
// *pcb becomes the bytes written. For a 4-byte value, *pcb of 2 fails and comes back as 4, while
// 10 succeeds and also comes back as 4.
void put_out(BYTE* pb, DWORD* pcb, const void* data, size_t n) {
    check(pcb != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    // The size is reported in a DWORD, so a longer one would be cut off by the casts below.
    check(n <= 0xFFFFFFFFu, NTE_BAD_LEN);
    if (pb == nullptr) {
        *pcb = static_cast<DWORD>(n);
        return;
    }
    if (*pcb < n) {
        *pcb = static_cast<DWORD>(n);
        fail_win32(ERROR_MORE_DATA);
    }
    // memcpy must not be given a null pointer even for zero bytes, and data may be null when n is
    // 0.
    if (n != 0) {
        std::memcpy(pb, data, n);
    }
    *pcb = static_cast<DWORD>(n);
}

// The order carries meaning. find_provider with an empty name takes the first row of the type, so
// MS_STRONG_PROV_A is the default for PROV_RSA_FULL; default_provider also takes the first fit,
// and kept_default_prov uses a row's place as its slot. The list is never changed once built, so
// pointers to its rows stay valid.
const std::vector<ProviderInfo>& providers() {
    static const std::vector<ProviderInfo> list = {
        {MS_STRONG_PROV_A, PROV_RSA_FULL, Family::Rsa},
        {MS_ENHANCED_PROV_A, PROV_RSA_FULL, Family::Rsa},
        {MS_DEF_PROV_A, PROV_RSA_FULL, Family::Rsa},
        {MS_DEF_DSS_PROV_A, PROV_DSS, Family::Dss},
        {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES, Family::Rsa},
        {MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES, Family::Rsa},
        {TRV_GOST_2001_PROV_A, PROV_GOST_2001_DH, Family::Gost},
        {TRV_GOST_2012_256_PROV_A, PROV_GOST_2012_256, Family::Gost},
        {TRV_GOST_2012_512_PROV_A, PROV_GOST_2012_512, Family::Gost},
    };
    return list;
}

// Resolves a name and type to a registered row or fails with one of three codes: the type is
// unknown, the name belongs to a provider of another type, or no provider has that name. It does
// not return null.
const ProviderInfo* find_provider(const std::string& name, DWORD type) {
    bool type_known = false;
    for (const auto& t : provider_types()) {
        type_known = type_known || t.type == type;
    }
    if (!type_known) {
        fail(NTE_BAD_PROV_TYPE);
    }
    for (const auto& p : providers()) {
        // An empty name matches by type alone, so the type check inside can fail only for a
        // provider that was named.
        if (name.empty() ? p.type == type : iequal(name, p.name)) {
            if (p.type != type) {
                fail(NTE_PROV_TYPE_NO_MATCH);
            }
            return &p;
        }
    }
    fail(NTE_KEYSET_NOT_DEF);
}

bool provider_supports(const ProviderInfo& info, ALG_ID alg) {
    const auto& algs = algs_of(info.family, info.type);
    return std::any_of(algs.begin(), algs.end(), [alg](const AlgInfo& a) { return a.alg == alg; });
}

namespace {

// The default branch covers the 2001 algorithms and also those of no GOST generation, such as
// CALG_SHA1; default_provider therefore reads PROV_GOST_2001_DH from alg2 as no preference.
DWORD preferred_gost_type(ALG_ID alg) {
    switch (alg) {
        case CALG_GR3411_2012_512:
        case CALG_GR3410_12_512:
        case CALG_DH_GR3410_12_512_SF:
            return PROV_GOST_2012_512;
        case CALG_GR3411_2012_256:
        case CALG_GR3410_12_256:
        case CALG_DH_GR3410_12_256_SF:
            return PROV_GOST_2012_256;
        default:
            return PROV_GOST_2001_DH;
    }
}

}  // namespace

// Returns the first provider that supports both algorithms; a zero stands for no requirement.
// CALG_SHA1 with CALG_GR3410_12_512 wants PROV_GOST_2012_512, whose list holds both, so the first
// pass settles it.
const ProviderInfo* default_provider(ALG_ID alg, ALG_ID alg2) {
    // The stronger requirement of the pair decides the GOST generation.
    const DWORD want = preferred_gost_type(
        alg2 != 0 && preferred_gost_type(alg2) != PROV_GOST_2001_DH ? alg2 : alg);
    for (int pass = 0; pass < 2; ++pass) {
        for (const ProviderInfo& p : providers()) {
            const bool gost = p.family == Family::Gost;
            // The first pass looks only at the GOST provider of the wanted type, the second at all
            // the others. CALG_SHA_256 alone thus goes to the GOST 2001 provider, which lists it,
            // while CALG_AES_128 is in no GOST list and falls through to the first PROV_RSA_AES
            // provider.
            if ((pass == 0) != (gost && p.type == want)) {
                continue;
            }
            if ((alg != 0 && !provider_supports(p, alg)) ||
                (alg2 != 0 && !provider_supports(p, alg2))) {
                continue;
            }
            return &p;
        }
    }
    // Reached when no single list holds both, as with CALG_MD5 and CALG_GR3411.
    return nullptr;
}

// Makes the context on first use and returns the same handle afterwards; callers need not release
// it. This function is not run inside guarded, so it reports errors by setting the last error
// itself and returning 0.
HCRYPTPROV kept_default_prov(ALG_ID alg, ALG_ID alg2) {
    // One per registered provider; a verify-only context holds no key and no state that a
    // digest or a public-key import changes, so every thread shares it.
    static std::atomic<HCRYPTPROV> kept[16] = {};
    const ProviderInfo* info = default_provider(alg, alg2);
    if (info == nullptr) {
        CSP_SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
        return 0;
    }
    // default_provider returns a pointer into the providers() vector, so the subtraction gives the
    // row's index. It would be meaningless for a copied ProviderInfo.
    const size_t index = static_cast<size_t>(info - providers().data());
    if (index >= sizeof kept / sizeof kept[0]) {
        CSP_SetLastError(static_cast<DWORD>(NTE_FAIL));  // a provider registered past the slots
        return 0;
    }
    // The acquire load pairs with the exchange below, so a thread that sees a handle also sees the
    // work done before it was stored.
    HCRYPTPROV h = kept[index].load(std::memory_order_acquire);
    if (h != 0) {
        return h;
    }
    HCRYPTPROV made = 0;
    if (!guarded([&] {
            const std::string name = info->name;
            made = acquire(nullptr, &name, info->type, CRYPT_VERIFYCONTEXT, true);
        })) {
        return 0;
    }
    // Several threads may get this far and each make a context, but only one exchange from 0
    // succeeds. On failure h receives the winner's handle. The spare is erased from the table
    // directly, because CryptReleaseContext does nothing for a kept context.
    if (!kept[index].compare_exchange_strong(h, made, std::memory_order_acq_rel)) {
        prov_table().erase(made);  // another thread kept one first
        return h;
    }
    return made;
}

// A function-local static is built on first use, and by one thread only, so the table works even
// when called during the static initialisation of another source file.
HandleTable<Provider>& prov_table() {
    static HandleTable<Provider> t;
    return t;
}
HandleTable<Key>& key_table() {
    static HandleTable<Key> t;
    return t;
}
HandleTable<Hash>& hash_table() {
    static HandleTable<Hash> t;
    return t;
}

// One look-up each: the object comes back with the check, so it cannot go between the two.
std::shared_ptr<Provider> get_prov(HCRYPTPROV h) {
    // The caller's shared_ptr keeps the object alive for the rest of its call, even if another
    // thread releases the handle meanwhile.
    auto prov = prov_table().find(h);
    check(prov != nullptr, NTE_BAD_UID);
    return prov;
}
std::shared_ptr<Key> get_key(HCRYPTKEY h) {
    auto key = key_table().find(h);
    check(key != nullptr, NTE_BAD_KEY);
    return key;
}
std::shared_ptr<Hash> get_hash(HCRYPTHASH h) {
    auto hash = hash_table().find(h);
    check(hash != nullptr, NTE_BAD_HASH);
    return hash;
}
HCRYPTKEY add_key(std::shared_ptr<Key> key) {
    return key_table().add(std::move(key));
}

void random_bytes(void* p, size_t n) {
    // RAND_bytes takes an int: a DWORD length past INT_MAX goes in parts.
    auto* out = static_cast<unsigned char*>(p);
    // Zero length does no work, which is why CryptGenRandom may pass a null buffer with it.
    while (n != 0) {
        // Parts are at most 1 GiB, so a request for 2.5 GiB takes three calls: two full ones and
        // one of half a GiB.
        size_t part = std::min<size_t>(n, 1u << 30);
        // Anything but 1 is a failure. Parts already filled stay in the buffer, so its contents
        // must not be used after an error.
        if (RAND_bytes(out, static_cast<int>(part)) != 1) {
            fail(NTE_FAIL);
        }
        out += part;
        n -= part;
    }
}

// Encodes in two passes, the first with no buffer to learn the size and the second to write. Null
// gives an empty string; text that cannot be encoded fails with NTE_BAD_DATA before anything is
// allocated.
std::string narrow(LPCWSTR s) {
    if (s == nullptr) {
        return std::string();
    }
    const size_t n = std::wcslen(s);
    size_t needed = 0;
    if (utf8::encode(s, n, nullptr, 0, &needed) != utf8::Status::ok) {
        fail(NTE_BAD_DATA);
    }
    std::string out(needed, '\0');
    utf8::encode(s, n, out.data(), needed, &needed);
    return out;
}

// Decodes UTF-8 by hand, one wchar_t per sequence. The bytes D0 93 show the steps: one byte
// follows, D0 masked with 1F leaves 10, and shifting by 6 and adding the low bits 13 gives U+0413.
std::wstring widen(const std::string& s) {
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        uint32_t c = b;
        // The lead byte tells how many bytes follow: none below 0x80, three from 0xF0, two from
        // 0xE0, otherwise one.
        size_t extra = b < 0x80 ? 0 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
        if (extra != 0) {
            // The mask drops the length marker: 0x1F, 0x0F or 0x07 remain for one, two or three
            // following bytes.
            c = b & (0x3F >> extra);
        }
        ++i;
        // The bound on i ends a sequence that the string cuts short, so no byte past the end is
        // read.
        for (size_t k = 0; k < extra && i < s.size(); ++k, ++i) {
            c = (c << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

}  // namespace trv::capi

using namespace trv::capi;
using trv::fail;
using trv::guarded;

extern "C" {

BOOL CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags) {
    return guarded([&] {
        // Checked before the handle is cleared. From there on *phProv is 0 unless acquire
        // succeeds, and it also stays 0 after a successful CRYPT_DELETEKEYSET.
        check(phProv != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        std::string container = szContainer != nullptr ? szContainer : "";
        std::string provider = szProvider != nullptr ? szProvider : "";
        *phProv = 0;
        *phProv =
            acquire(szContainer != nullptr ? &container : nullptr, &provider, dwProvType, dwFlags);
    });
}

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags) {
    return guarded([&] {
        check(phProv != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        // Both names are converted before *phProv is touched, so one that cannot be encoded fails
        // with the caller's variable unchanged.
        std::string container = narrow(szContainer);
        std::string provider = narrow(szProvider);
        *phProv = 0;
        *phProv =
            acquire(szContainer != nullptr ? &container : nullptr, &provider, dwProvType, dwFlags);
    });
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    return guarded([&] {
        auto prov = get_prov(hProv);
        // A nonzero flag fails before the count is lowered, so the context is still held after the
        // error.
        check(dwFlags == 0, NTE_BAD_FLAGS);
        if (prov->kept) {
            return;  // shared by every digest of the process
        }
        // Each CryptContextAddRef calls for one more release before the handle goes. The local
        // prov keeps the object alive until this call ends, even after the erase.
        if (--prov->refs == 0) {
            prov_table().erase(hProv);  // a release racing this one may have removed it
        }
    });
}

BOOL CryptContextAddRef(HCRYPTPROV hProv, DWORD* pdwReserved, DWORD dwFlags) {
    return guarded([&] {
        auto prov = get_prov(hProv);
        check(pdwReserved == nullptr && dwFlags == 0, NTE_BAD_FLAGS);
        ++prov->refs;
    });
}

BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
    return guarded([&] {
        auto prov = get_prov(hProv);
        check(pdwDataLen != nullptr, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        // lock_guard takes the shared mutex exclusively, which the enumeration cases need because
        // they read and then advance a position stored in the context.
        std::lock_guard<std::shared_mutex> lock(prov->mutex);
        switch (dwParam) {
            case PP_PROVTYPE:
            case PP_IMPTYPE:
            case PP_VERSION: {
                DWORD v = dwParam == PP_PROVTYPE  ? prov->info->type
                          : dwParam == PP_IMPTYPE ? CRYPT_IMPL_SOFTWARE
                                                  : 0x200;
                put_out(pbData, pdwDataLen, &v, sizeof(v));
                return;
            }
            case PP_NAME:
                put_string(pbData, pdwDataLen, prov->info->name);
                return;
            case PP_CONTAINER:
            case PP_UNIQUE_CONTAINER:
                // An ephemeral context has no container. Otherwise both parameters give the same
                // name, the one left after acquire removed a reader prefix and filled in the
                // default.
                check(!prov->verify, NTE_BAD_KEYSET);
                put_string(pbData, pdwDataLen, prov->container);
                return;
            case PP_ENUMALGS:
            case PP_ENUMALGS_EX: {
                const auto& algs = algs_of(prov->info->family, prov->info->type);
                // PP_ENUMALGS and PP_ENUMALGS_EX share one position, so switching between them
                // goes on from where the other stopped. CRYPT_FIRST starts again at the first row.
                size_t index = (dwFlags & CRYPT_FIRST) != 0 ? 0 : prov->enum_alg;
                if (index >= algs.size()) {
                    fail_win32(ERROR_NO_MORE_ITEMS);
                }
                const AlgInfo& a = algs[index];
                if (dwParam == PP_ENUMALGS) {
                    PROV_ENUMALGS e{};
                    e.aiAlgid = a.alg;
                    e.dwBitLen = a.default_len;
                    // The struct starts zeroed and the copy stops one byte short of the field, so
                    // a name too long for it is cut but still terminated. The length below is
                    // therefore taken from the copy, not from the list.
                    std::strncpy(e.szName, a.name, sizeof(e.szName) - 1);
                    e.dwNameLen = static_cast<DWORD>(std::strlen(e.szName) + 1);
                    put_out(pbData, pdwDataLen, &e, sizeof(e));
                } else {
                    PROV_ENUMALGS_EX e{};
                    e.aiAlgid = a.alg;
                    e.dwDefaultLen = a.default_len;
                    e.dwMinLen = a.min_len;
                    e.dwMaxLen = a.max_len;
                    std::strncpy(e.szName, a.name, sizeof(e.szName) - 1);
                    e.dwNameLen = static_cast<DWORD>(std::strlen(e.szName) + 1);
                    std::strncpy(e.szLongName, a.long_name, sizeof(e.szLongName) - 1);
                    e.dwLongNameLen = static_cast<DWORD>(std::strlen(e.szLongName) + 1);
                    put_out(pbData, pdwDataLen, &e, sizeof(e));
                }
                // Asking for the size does not advance, and a short buffer has already failed
                // inside put_out, so the retry gets the same entry.
                if (pbData != nullptr) {
                    prov->enum_alg = index + 1;
                }
                return;
            }
            case PP_ENUMCONTAINERS: {
                // The names are read anew on each call and the stored position is only an index
                // into them, so creating or deleting containers during an enumeration can shift
                // the entries.
                std::vector<std::string> names = container_names(prov->machine);
                size_t index = (dwFlags & CRYPT_FIRST) != 0 ? 0 : prov->enum_container;
                if (index >= names.size()) {
                    fail_win32(ERROR_NO_MORE_ITEMS);
                }
                put_string(pbData, pdwDataLen, names[index]);
                if (pbData != nullptr) {
                    prov->enum_container = index + 1;
                }
                return;
            }
            default:
                fail(NTE_BAD_TYPE);
        }
    });
}

BOOL CryptSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    return guarded([&] {
        auto prov = get_prov(hProv);
        check(dwFlags == 0, NTE_BAD_FLAGS);
        switch (dwParam) {
            case PP_KEYEXCHANGE_PIN:
            case PP_SIGNATURE_PIN: {
                // One PIN protects the whole container; a wrong one is refused here already.
                secure_string pin(pbData != nullptr ? reinterpret_cast<const char*>(pbData) : "");
                std::vector<container_key_ptr> opened;
                // An ephemeral context has no directory to check against, so its PIN is stored
                // unverified.
                if (!prov->verify) {
                    opened = check_container_pin(prov->dir, pin);
                }
                // The lock is taken only after the check, so reading and decrypting key files does
                // not hold up other users of the context. A wrong PIN fails before this point and
                // leaves the earlier PIN and opened keys in place.
                std::lock_guard<std::shared_mutex> lock(prov->mutex);
                prov->pin = std::move(pin);
                prov->has_pin = true;
                // Holding the opened keys keeps their parsed form alive for later loads, since a
                // PIN-protected key stays cached only while a context holds it. Keys held from an
                // earlier PIN are replaced.
                prov->pin_opened.assign(opened.begin(), opened.end());
                return;
            }
            default:
                fail(NTE_BAD_TYPE);
        }
    });
}

BOOL CryptGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    return guarded([&] {
        // Called only to reject an invalid handle; the random numbers do not depend on the
        // provider.
        get_prov(hProv);
        check(pbBuffer != nullptr || dwLen == 0, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
        random_bytes(pbBuffer, dwLen);
    });
}

// enum_entry does its own guarding, so these four functions only choose the list and the character
// type. No context is needed, and the caller's index is the only enumeration state.
BOOL CryptEnumProvidersA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPSTR szProvName, DWORD* pcbProvName) {
    return enum_entry(providers(), dwIndex, pdwReserved, dwFlags, pdwProvType, szProvName,
                      pcbProvName);
}

BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPWSTR szProvName, DWORD* pcbProvName) {
    return enum_entry(providers(), dwIndex, pdwReserved, dwFlags, pdwProvType, szProvName,
                      pcbProvName);
}

// Shorter than the provider enumeration, because several providers share a type: the three
// PROV_RSA_FULL providers appear here as one row. An index from one enumeration is not valid in
// the other.
BOOL CryptEnumProviderTypesA(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                             LPSTR szTypeName, DWORD* pcbTypeName) {
    return enum_entry(provider_types(), dwIndex, pdwReserved, dwFlags, pdwProvType, szTypeName,
                      pcbTypeName);
}

BOOL CryptEnumProviderTypesW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                             LPWSTR szTypeName, DWORD* pcbTypeName) {
    return enum_entry(provider_types(), dwIndex, pdwReserved, dwFlags, pdwProvType, szTypeName,
                      pcbTypeName);
}

}  // extern "C"

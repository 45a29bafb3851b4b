// Provider look-up: the default provider of an algorithm pair, the walks over provider types and
// installed providers (with stand-ins for the platform's enumerations where a case needs names
// or failures the platform never gives), any GOST provider, and the strict provider-type mode.
#include "common/provider_lookup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"
#include "test_home.h"

namespace {

DWORD prov_type(HCRYPTPROV h) {
    DWORD type = 0;
    DWORD size = sizeof type;
    EXPECT_TRUE(CryptGetProvParam(h, PP_PROVTYPE, (BYTE*)&type, &size, 0));
    return type;
}

bool supports(HCRYPTPROV h, ALG_ID alg) {
    PROV_ENUMALGS_EX rec;
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        DWORD size = sizeof rec;
        if (!CryptGetProvParam(h, PP_ENUMALGS_EX, (BYTE*)&rec, &size, flags)) {
            return false;
        }
        if (rec.aiAlgid == alg) {
            return true;
        }
        flags = 0;
    }
}

// Releases until the platform refuses; handles are checked, so the refused call touches nothing.
int drain(HCRYPTPROV h) {
    int n = 0;
    while (n < 100 && CryptReleaseContext(h, 0)) {
        ++n;
    }
    return n;
}

// A scripted stand-in for CryptEnumProviderTypesA / CryptEnumProvidersA.
struct Entry {
    DWORD type;
    std::string name;
    DWORD error;        // 0: answer with the name (when it fits)
    int moreDataTimes;  // answer ERROR_MORE_DATA this many times first
    DWORD claimedSize;  // with moreDataTimes: the size claimed (0: the real one, 1: one byte
                        // more than the room given)
};
struct Script {
    std::vector<Entry> entries;
    std::vector<int> calls;   // calls per index
    std::vector<DWORD> room;  // room given on each call
};
Script g_script;

BOOL WINAPI scripted_enum(DWORD index, DWORD* reserved, DWORD flags, DWORD* type, LPSTR name,
                          DWORD* size) {
    EXPECT_EQ(reserved, nullptr);
    EXPECT_EQ(flags, 0u);
    g_script.room.push_back(*size);
    if (index >= g_script.entries.size()) {
        CSP_SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    if (g_script.calls.size() <= index) {
        g_script.calls.resize(index + 1);
    }
    int call = g_script.calls[index]++;
    const Entry& e = g_script.entries[index];
    if (e.error != 0) {
        CSP_SetLastError(e.error == ~0u ? 0 : e.error);
        return FALSE;
    }
    DWORD need = (DWORD)e.name.size() + 1;
    if (call < e.moreDataTimes || *size < need) {
        *size = e.claimedSize == 0 ? need : e.claimedSize == 1 ? *size + 1 : e.claimedSize;
        CSP_SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    memcpy(name, e.name.c_str(), need);
    *size = need;
    *type = e.type;
    return TRUE;
}

struct RecordTypes : ATL2::CCryptProviderTypesEnumT<char> {
    std::vector<std::pair<DWORD, std::string>> seen;
    bool OnType(DWORD type, const char* name) override {
        seen.emplace_back(type, name);
        return true;
    }
};

struct RecordProviders : ATL2::CCryptProvidersEnumT<char> {
    std::vector<std::pair<DWORD, std::string>> seen;
    bool OnProv(const char* name, DWORD type) override {
        seen.emplace_back(type, name);
        return true;
    }
};

using Seen = std::vector<std::pair<DWORD, std::string>>;

const DWORD kNoLastError = ~0u;  // fail and leave the last error 0

}  // namespace

TEST(DefaultProvider, SupportsTheAlgorithmsAndCarriesOneReference) {
    EXPECT_EQ(Trovane::TRVGetDefaultCSPThrow(0, CALG_SHA1), 0u);

    struct Case {
        ALG_ID alg;
        ALG_ID alg2;
        DWORD type;  // 0: any type
    } cases[] = {
        {CALG_GR3411, 0, PROV_GOST_2001_DH},
        {CALG_GR3411_2012_256, 0, PROV_GOST_2012_256},
        {CALG_GR3411_2012_512, CALG_GR3410_12_512, PROV_GOST_2012_512},
        {CALG_SHA_256, CALG_RSA_SIGN, 0},
        {CALG_SHA1, CALG_DSS_SIGN, PROV_DSS},
    };
    for (const Case& c : cases) {
        HCRYPTPROV h = Trovane::TRVGetDefaultCSPThrow(c.alg, c.alg2);
        ASSERT_NE(h, 0u) << std::hex << c.alg;
        EXPECT_TRUE(supports(h, c.alg));
        if (c.alg2 != 0) {
            EXPECT_TRUE(supports(h, c.alg2));
        }
        if (c.type != 0) {
            EXPECT_EQ(prov_type(h), c.type);
        }
        EXPECT_EQ(drain(h), 1);
    }
    // No provider supports the algorithm, or both of a pair.
    EXPECT_EQ(Trovane::TRVGetDefaultCSPThrow(0x7777, 0), 0u);
    EXPECT_EQ(Trovane::TRVGetDefaultCSPThrow(CALG_GR3411, CALG_RSA_SIGN), 0u);
}

TEST(DefaultProvider, TypeWalkOverThePlatform) {
    // Every type's default provider is tried in the platform's order until one supports the
    // algorithms: the first GOST type offers every GOST hash.
    Trovane::CFindAlgIdInDefaultProviders search(CALG_GR3411_2012_256, CALG_SHA_256);
    ASSERT_TRUE(search.Enumerate());
    ASSERT_NE(search.m_hProv, 0u);
    EXPECT_TRUE(supports(search.m_hProv, CALG_GR3411_2012_256));
    EXPECT_EQ(prov_type(search.m_hProv), (DWORD)PROV_GOST_2001_DH);

    Trovane::CFindAlgIdInDefaultProviders none(0x7777, 0);
    EXPECT_FALSE(none.Enumerate());

    RecordTypes types;
    EXPECT_FALSE(types.Enumerate());
    EXPECT_EQ(types.seen.size(), 6u);
    RecordProviders providers;
    EXPECT_FALSE(providers.Enumerate());
    EXPECT_GE(providers.seen.size(), 9u);
    EXPECT_EQ(providers.seen.back().first, (DWORD)PROV_GOST_2012_512);
}

// A type name longer than 127 bytes is read after one growth, and the grown buffer serves the
// following types.
TEST(ProviderWalks, LongTypeNameGrowsTheBufferOnce) {
    std::string longName(200, 'x');
    g_script = Script{{{PROV_RSA_FULL, "short", 0, 0, 0},
                       {PROV_DSS, longName, 0, 0, 0},
                       {PROV_GOST_2001_DH, "after", 0, 0, 0}},
                      {},
                      {}};
    RecordTypes walk;
    EXPECT_FALSE(walk.Enumerate(scripted_enum));
    EXPECT_EQ(walk.seen,
              (Seen{{PROV_RSA_FULL, "short"}, {PROV_DSS, longName}, {PROV_GOST_2001_DH, "after"}}));
    EXPECT_EQ(g_script.room, (std::vector<DWORD>{128, 128, 402, 402, 402}));
}

// The type walk ends on any failure but the one growth; the provider walk passes over an index
// it cannot read and ends only when the platform contradicts itself (or runs out).
TEST(ProviderWalks, FailuresEndOrSkip) {
    const std::vector<Entry> entries = {
        {PROV_RSA_FULL, "first", 0, 0, 0},
        {PROV_DSS, "denied", ERROR_ACCESS_DENIED, 0, 0},
        {PROV_DSS, "no last error", kNoLastError, 0, 0},
        {PROV_DSS, "always more", 0, 5, 1},
        {PROV_GOST_2001_DH, "last", 0, 0, 0},
    };
    g_script = Script{entries, {}, {}};
    RecordTypes types;
    EXPECT_FALSE(types.Enumerate(scripted_enum));
    EXPECT_EQ(types.seen, (Seen{{PROV_RSA_FULL, "first"}}));

    g_script = Script{entries, {}, {}};
    RecordProviders providers;
    EXPECT_FALSE(providers.Enumerate(scripted_enum));
    EXPECT_EQ(providers.seen, (Seen{{PROV_RSA_FULL, "first"}, {PROV_GOST_2001_DH, "last"}}));
    EXPECT_EQ(g_script.calls[3], 2);  // the same index asked once more, then passed over

    // "More data" claiming no more than the room given ends both walks.
    const std::vector<Entry> contradicting = {
        {PROV_RSA_FULL, "liar", 0, 1, 10},
        {PROV_GOST_2001_DH, "never seen", 0, 0, 0},
    };
    g_script = Script{contradicting, {}, {}};
    RecordProviders liars;
    EXPECT_FALSE(liars.Enumerate(scripted_enum));
    EXPECT_TRUE(liars.seen.empty());

    // A walk that meets nothing but unreadable indexes ends.
    g_script = Script{std::vector<Entry>(1000, {PROV_DSS, "", ERROR_ACCESS_DENIED, 0, 0}), {}, {}};
    RecordProviders stuck;
    EXPECT_FALSE(stuck.Enumerate(scripted_enum));
    EXPECT_LT(g_script.room.size(), 1000u);
}

// The installed-provider search finds a named provider; with a second algorithm a provider that
// supports only the first is passed over.
TEST(ProviderWalks, NamedProviderSearch) {
    g_script = Script{{{PROV_DSS, MS_DEF_DSS_PROV_A, 0, 0, 0},
                       {PROV_RSA_FULL, MS_ENHANCED_PROV_A, 0, 0, 0},
                       {PROV_GOST_2001_DH, TRV_GOST_2001_PROV_A, 0, 0, 0}},
                      {},
                      {}};
    {
        Trovane::CFindAlgIdInProviders search(CALG_SHA1, CALG_RSA_SIGN);
        ASSERT_TRUE(search.Enumerate(scripted_enum));
        EXPECT_EQ(prov_type(search.m_hProv), (DWORD)PROV_RSA_FULL);
        char name[256];
        DWORD size = sizeof name;
        ASSERT_TRUE(CryptGetProvParam(search.m_hProv, PP_NAME, (BYTE*)name, &size, 0));
        EXPECT_STREQ(name, MS_ENHANCED_PROV_A);
    }
    g_script.calls.clear();
    Trovane::CFindAlgIdInProviders gost(CALG_GR3411, 0);
    ASSERT_TRUE(gost.Enumerate(scripted_enum));
    EXPECT_EQ(prov_type(gost.m_hProv), (DWORD)PROV_GOST_2001_DH);

    g_script.calls.clear();
    Trovane::CFindAlgIdInProviders none(CALG_GR3411, CALG_RSA_SIGN);
    EXPECT_FALSE(none.Enumerate(scripted_enum));
}

// A provider that cannot be acquired raises the platform's error; the search object gives back
// what it held.
TEST(ProviderWalks, UnacquirableProviderRaises) {
    g_script = Script{{{PROV_GOST_2001_DH, "No Such Provider", 0, 0, 0}}, {}, {}};
    Trovane::CFindAlgIdInProviders search(CALG_GR3411, 0);
    try {
        search.Enumerate(scripted_enum);
        ADD_FAILURE() << "an unknown provider was acquired";
    } catch (const ATL::CAtlException& e) {
        EXPECT_TRUE(FAILED(e.m_hr));
        EXPECT_NE(e.m_hr, E_FAIL) << "the platform's own error is expected";
    }
    EXPECT_EQ(search.m_hProv, 0u);

    Trovane::CFindAlgIdIn direct(CALG_GR3411, 0);
    EXPECT_TRUE(direct.TryNextProv(PROV_GOST_2001_DH, nullptr));
    HCRYPTPROV first = direct.m_hProv;
    ASSERT_TRUE(CryptContextAddRef(first, nullptr, 0));
    EXPECT_FALSE(direct.TryNextProv(PROV_RSA_FULL, nullptr));
    EXPECT_NE(direct.m_hProv, 0u);
    // The first provider was given back when the second was tried: only the test's reference
    // is left.
    EXPECT_EQ(drain(first), 1);
}

TEST(AnyProvider, IsAVerifyOnlyGostProviderOwnedByTheCaller) {
    HCRYPTPROV h = Trovane::TRVGetAnyCSP();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(prov_type(h), (DWORD)PROV_GOST_2001_DH);
    BYTE random[16] = {};
    EXPECT_TRUE(CryptGenRandom(h, sizeof random, random));
    EXPECT_EQ(drain(h), 1);
}

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const char kStrict[] = "\\config\\CAdES\\ProviderTypeStrictMode";
const char kFirstLine[] = "Strict Mode for provider type is set\n";
const char kSecondLine[] = "Strict Mode for provider type is set and provider type mismatch \n";

}  // namespace

TEST(StrictProviderType, ReadAtEveryCallAndTraced) {
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\ades\\Level", 8), 0);
    ASSERT_EQ(support_registry_set_string("\\config\\trace\\ades\\File", "ades.log"), 0);
    const std::string log = trv_test::home() + "/ades.log";

    ATL::CCryptProv rsa, gost2012, gost2001;
    ASSERT_EQ(rsa.InitVerifyContext(PROV_RSA_FULL, nullptr), S_OK);
    ASSERT_EQ(gost2012.InitVerifyContext(PROV_GOST_2012_256, nullptr), S_OK);
    ASSERT_EQ(gost2001.InitVerifyContext(PROV_GOST_2001_DH, nullptr), S_OK);
    ATL::CCryptProv none;

    // Off: any provider passes, nothing is traced.
    EXPECT_EQ(CheckProvider(rsa), S_OK);
    EXPECT_EQ(CheckProvider(none), S_OK);
    ASSERT_EQ(support_registry_set_long(kStrict, 0), 0);
    EXPECT_EQ(CheckProvider(rsa), S_OK);
    EXPECT_EQ(read_file(log).find("Strict"), std::string::npos);

    ASSERT_EQ(support_registry_set_long(kStrict, 1), 0);
    EXPECT_EQ(CheckProvider(gost2012), S_OK);
    EXPECT_EQ(CheckProvider(gost2001), S_OK);
    std::string text = read_file(log);
    EXPECT_NE(text.find(kFirstLine), std::string::npos);
    EXPECT_EQ(text.find("mismatch"), std::string::npos);
    EXPECT_NE(text.find("CheckProvider"), std::string::npos);

    EXPECT_EQ(CheckProvider(rsa), NTE_BAD_PROVIDER);
    EXPECT_NE(read_file(log).find(kSecondLine), std::string::npos);
    // A provider whose type cannot be read fails as well.
    EXPECT_EQ(CheckProvider(none), NTE_BAD_PROVIDER);

    // The setting is read anew at every call.
    ASSERT_EQ(support_registry_delete_value(kStrict), 0);
    EXPECT_EQ(CheckProvider(rsa), S_OK);
}

// Provider contexts, enumeration and key containers.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "pki_paths.h"
#include "prov_test_util.h"
#include "support/support.h"

using namespace prov_test;

namespace {

// Exercises the provider layer through its CryptoAPI-style calls and, for named containers, also
// looks at the key files those calls leave on disk. Tests of plain contexts use
// CRYPT_VERIFYCONTEXT, while the container tests create a container, put keys in its exchange and
// signature slots, then reopen it and inspect keys/user. A container's folder is named by the
// lower-case hex of its name, so "life" is kept in 6c696665. The helper below reads the last
// error, a single value that a later call may replace, so it has to be read straight after the
// failing call. Some tests change process-wide state such as TROVANE_HOME, file size limits or
// folder modes, and put it back before they end.
DWORD err() {
    return CSP_GetLastError();
}

// Reads the type and name back from the acquired context, so a call that succeeds with some other
// provider is noticed too.
TEST(CapiContext, NamedProvidersAndTypesAcquire) {
    struct Case {
        const char* name;
        DWORD type;
    };
    const Case cases[] = {
        {MS_ENH_RSA_AES_PROV_A, PROV_RSA_AES},
        {MS_ENH_RSA_AES_PROV_XP_A, PROV_RSA_AES},
        {MS_STRONG_PROV_A, PROV_RSA_FULL},
        {MS_ENHANCED_PROV_A, PROV_RSA_FULL},
        {MS_DEF_PROV_A, PROV_RSA_FULL},
        {MS_DEF_DSS_PROV_A, PROV_DSS},
        {"", PROV_GOST_2012_512},
        {"", PROV_GOST_2012_256},
        {nullptr, PROV_GOST_2001_DH},
        {TRV_GOST_2012_256_PROV_A, PROV_GOST_2012_256},
    };
    for (const auto& c : cases) {
        HCRYPTPROV h = 0;
        ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, c.name, c.type, CRYPT_VERIFYCONTEXT))
            << (c.name ? c.name : "null") << " " << std::hex << err();
        DWORD type = 0;
        DWORD cb = sizeof(type);
        ASSERT_TRUE(CryptGetProvParam(h, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &cb, 0));
        EXPECT_EQ(type, c.type);
        char name[128];
        // The size is both input and output. Left at the size of a DWORD from the type query, it
        // would describe a buffer far shorter than the name array.
        cb = sizeof(name);
        ASSERT_TRUE(CryptGetProvParam(h, PP_NAME, reinterpret_cast<BYTE*>(name), &cb, 0));
        // With a null or empty name the provider is chosen by type alone, so there is no requested
        // name to compare and the type check above has to do.
        if (c.name != nullptr && *c.name != '\0') {
            EXPECT_STREQ(name, c.name);
        }
        EXPECT_TRUE(CryptReleaseContext(h, 0));
    }
}

TEST(CapiContext, WrongProviderOrTypeFails) {
    // Starts non-zero so that the check for 0 below proves that a failed acquire clears the
    // handle.
    HCRYPTPROV h = 123;
    EXPECT_FALSE(
        CryptAcquireContextA(&h, nullptr, "No Such Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(err(), (DWORD)NTE_KEYSET_NOT_DEF);
    EXPECT_EQ(h, 0u);
    // This provider does exist, as the test above acquires it with PROV_DSS. Only the pairing with
    // PROV_RSA_FULL is wrong, which gives a different error from an unknown name.
    EXPECT_FALSE(
        CryptAcquireContextA(&h, nullptr, MS_DEF_DSS_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(err(), (DWORD)NTE_PROV_TYPE_NO_MATCH);
    // No name is given here, so the type alone decides. 77 is not among the types the enumeration
    // test expects.
    EXPECT_FALSE(CryptAcquireContextA(&h, nullptr, nullptr, 77, CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_PROV_TYPE);
    EXPECT_FALSE(CryptAcquireContextA(&h, nullptr, nullptr, PROV_RSA_FULL, 0x4000));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_FLAGS);
}

TEST(CapiContext, ReferenceCountsAndBadHandles) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(
        CryptAcquireContextA(&h, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    // The acquire gave one reference and this adds a second, so it takes two releases to end the
    // context.
    ASSERT_TRUE(CryptContextAddRef(h, nullptr, 0));
    EXPECT_TRUE(CryptReleaseContext(h, 0));
    BYTE rnd[16] = {};
    EXPECT_TRUE(CryptGenRandom(h, sizeof(rnd), rnd));  // still alive: one reference left
    EXPECT_TRUE(CryptReleaseContext(h, 0));
    // The second release ended the context: using the handle now reports NTE_BAD_UID, and a third
    // release fails instead of being accepted silently.
    EXPECT_FALSE(CryptGenRandom(h, sizeof(rnd), rnd));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_UID);
    EXPECT_FALSE(CryptReleaseContext(h, 0));
    EXPECT_FALSE(CryptReleaseContext(0xDEADBEEF, 0));
    HCRYPTHASH hh = 0;
    // None of these numbers was handed out as a handle. The error follows the kind the call
    // expects: NTE_BAD_UID for a provider, NTE_BAD_HASH for a hash and NTE_BAD_KEY for a key.
    EXPECT_FALSE(CryptCreateHash(0x1234, CALG_SHA1, 0, 0, &hh));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_UID);
    EXPECT_FALSE(CryptHashData(0x1234, rnd, 1, 0));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_HASH);
    EXPECT_FALSE(CryptDestroyKey(0x1234));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_KEY);
}

// Each CryptGetUserKey gives a handle of its own: destroying one leaves the other working, and
// a handle of one kind is never taken as another kind.
TEST(CapiContext, EveryUserKeyHandleIsItsOwn) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(
        CryptAcquireContextA(&h, nullptr, nullptr, PROV_GOST_2012_256, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY gen = 0;
    // The generated key also fills the signature slot of this context, which is where the two
    // CryptGetUserKey calls below find it, although no container is involved.
    ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, 0, &gen));
    HCRYPTKEY first = 0;
    HCRYPTKEY second = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &first));
    ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &second));
    EXPECT_NE(first, second);
    EXPECT_NE(first, gen);
    EXPECT_TRUE(CryptDestroyKey(second));
    ALG_ID alg = 0;
    DWORD cb = sizeof(alg);
    // With the second handle gone, both the generating handle and the first user handle must still
    // answer.
    for (HCRYPTKEY k : {gen, first}) {
        EXPECT_TRUE(CryptGetKeyParam(k, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &cb, 0));
    }
    EXPECT_FALSE(CryptDestroyKey(second));
    // A live handle of another kind is a stronger check than a made-up number: the calls below
    // must refuse it for its kind, not because it is unknown.
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(h, CALG_GR3411_2012_256, 0, 0, &hash));
    EXPECT_FALSE(CryptDestroyKey(static_cast<HCRYPTKEY>(hash)));
    EXPECT_FALSE(CryptDestroyHash(static_cast<HCRYPTHASH>(first)));
    EXPECT_FALSE(CryptReleaseContext(static_cast<HCRYPTPROV>(hash), 0));
    // These three handles were just passed to destroy and release calls of the wrong kind. That
    // they can still be destroyed properly shows the refused calls freed nothing.
    EXPECT_TRUE(CryptDestroyHash(hash));
    EXPECT_TRUE(CryptDestroyKey(first));
    EXPECT_TRUE(CryptDestroyKey(gen));
    CryptReleaseContext(h, 0);
}

TEST(CapiContext, EnumeratesProvidersAndTypes) {
    // The walk the default-provider search does: ERROR_MORE_DATA, then the name, until
    // ERROR_NO_MORE_ITEMS.
    std::vector<std::pair<std::string, DWORD>> seen;
    for (DWORD i = 0;; ++i) {
        DWORD type = 0;
        // Too short for a provider name, so the first call fails with ERROR_MORE_DATA and leaves
        // the needed size in cb for the second call with the same index.
        char small[4];
        DWORD cb = sizeof(small);
        if (!CryptEnumProvidersA(i, nullptr, 0, &type, small, &cb)) {
            if (err() == ERROR_NO_MORE_ITEMS) {
                break;
            }
            ASSERT_EQ(err(), (DWORD)ERROR_MORE_DATA);
        }
        std::string name(cb, '\0');
        ASSERT_TRUE(CryptEnumProvidersA(i, nullptr, 0, &type, name.data(), &cb));
        // Going through c_str() cuts the string at its terminator. The buffer of cb characters
        // would otherwise keep the trailing NUL and never compare equal to the plain name searched
        // for below.
        seen.emplace_back(name.c_str(), type);
    }
    // An exact count, so adding or removing an enumerated provider means changing it here too.
    EXPECT_EQ(seen.size(), 9u);
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        std::make_pair(std::string(MS_ENH_RSA_AES_PROV_A), (DWORD)PROV_RSA_AES)),
              seen.end());
    std::vector<DWORD> types;
    for (DWORD i = 0;; ++i) {
        DWORD type = 0;
        DWORD cb = 0;
        // Unlike the short buffer above, a null buffer is a plain size query that succeeds, so a
        // false return can only mean the end of the list.
        if (!CryptEnumProviderTypesA(i, nullptr, 0, &type, nullptr, &cb)) {
            EXPECT_EQ(err(), (DWORD)ERROR_NO_MORE_ITEMS);
            break;
        }
        std::wstring wname(cb, L'\0');  // cb narrow bytes: as many wide characters
        // The wide call takes its size in bytes, not characters: with a 4-byte wchar_t, 40
        // characters are passed as 160.
        DWORD wcb = static_cast<DWORD>(wname.size() * sizeof(wchar_t));
        ASSERT_TRUE(CryptEnumProviderTypesW(i, nullptr, 0, &type, wname.data(), &wcb));
        types.push_back(type);
    }
    // Compares order as well as content: each type once, in ascending order, even where several
    // providers share a type.
    EXPECT_EQ(types, (std::vector<DWORD>{1, 3, 24, 75, 80, 81}));
}

TEST(CapiContext, EnumeratesAlgorithmsEx) {
    Ctx ctx(PROV_GOST_2012_256);
    std::vector<ALG_ID> algs;
    PROV_ENUMALGS_EX e;
    DWORD cb = sizeof(e);
    // The position is kept by the context, not by the caller: CRYPT_FIRST starts the walk and 0 on
    // later calls moves it on.
    DWORD flags = CRYPT_FIRST;
    while (CryptGetProvParam(ctx.h, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&e), &cb, flags)) {
        // 88 is the full size of PROV_ENUMALGS_EX: seven 4-byte fields and names of 20 and 40
        // bytes. As cb comes back unchanged, the loop can pass it again without resetting it.
        EXPECT_EQ(cb, 88u);
        algs.push_back(e.aiAlgid);
        flags = 0;
    }
    EXPECT_EQ(err(), (DWORD)ERROR_NO_MORE_ITEMS);
    for (ALG_ID a : {CALG_GR3411, CALG_GR3411_2012_256, CALG_G28147, CALG_GR3410_12_256}) {
        EXPECT_NE(std::find(algs.begin(), algs.end(), a), algs.end()) << std::hex << a;
    }
    // CRYPT_FIRST starts again.
    cb = sizeof(e);
    ASSERT_TRUE(
        CryptGetProvParam(ctx.h, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&e), &cb, CRYPT_FIRST));
    EXPECT_EQ(e.aiAlgid, algs.front());
    // A short buffer asks for more and leaves the position.
    cb = 10;
    // The size given was 10. The failed call must replace it with the 88 bytes needed, so that a
    // caller can retry from cb alone.
    EXPECT_FALSE(CryptGetProvParam(ctx.h, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&e), &cb, 0));
    EXPECT_EQ(err(), (DWORD)ERROR_MORE_DATA);
    EXPECT_EQ(cb, 88u);
}

// Follows one container through its states: opening fails before it exists, creating works once,
// the key survives the release, and after deletion opening fails with the first error again.
TEST(CapiContainer, CreateOpenDeleteLifecycle) {
    HCRYPTPROV h = 0;
    EXPECT_FALSE(CryptAcquireContextA(&h, "life", nullptr, PROV_GOST_2012_256, 0));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_KEYSET);
    ASSERT_TRUE(CryptAcquireContextA(&h, "life", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
    char name[64];
    DWORD cb = sizeof(name);
    ASSERT_TRUE(CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &cb, 0));
    EXPECT_STREQ(name, "life");
    HCRYPTKEY key = 0;
    // A container without a key is told apart from a missing container: NTE_NO_KEY here,
    // NTE_BAD_KEYSET above.
    EXPECT_FALSE(CryptGetUserKey(h, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(err(), (DWORD)NTE_NO_KEY);
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 0, &key));
    // Destroying the handle and releasing the context give up only the open objects. The stored
    // key stays, as the reopening below relies on.
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);

    HCRYPTPROV h2 = 0;
    EXPECT_FALSE(CryptAcquireContextA(&h2, "life", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
    EXPECT_EQ(err(), (DWORD)NTE_EXISTS);
    // The key persists and reopens in another context, also through the reader form.
    ASSERT_TRUE(CryptAcquireContextW(&h2, L"\\\\.\\HDIMAGE\\life", nullptr, PROV_GOST_2012_256, 0));
    ASSERT_TRUE(CryptGetUserKey(h2, AT_KEYEXCHANGE, &key));
    ALG_ID alg = 0;
    cb = sizeof(alg);
    ASSERT_TRUE(CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&alg), &cb, 0));
    EXPECT_EQ(alg, (ALG_ID)CALG_DH_GR3410_12_256_SF);
    CryptDestroyKey(key);
    CryptReleaseContext(h2, 0);

    // A temporary file left by a writer that crashed does not keep the container from going.
    write_file(path("keys/user/6c696665/exchange.key.Ab12Cd"), Bytes{1});
    // Starts non-zero to show that deleting sets it to 0. A delete opens no context, so nothing
    // has to be released afterwards.
    HCRYPTPROV h3 = 77;
    ASSERT_TRUE(CryptAcquireContextA(&h3, "life", nullptr, PROV_GOST_2012_256, CRYPT_DELETEKEYSET));
    EXPECT_EQ(h3, 0u);
    EXPECT_FALSE(CryptAcquireContextA(&h3, "life", nullptr, PROV_GOST_2012_256, 0));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_KEYSET);
}

// A platform home whose parent folder is missing is reported as a path that cannot be found, for a
// new container, an existing one and an imported key alike: no container is what is missing.
TEST(CapiContainer, HomeThatCannotBeMadeIsReportedAsAMissingPath) {
    const std::string home = trv_test::home();
    // Only the last folder of this path could be made, because its parent does not exist.
    setenv("TROVANE_HOME", (home + "/no-such-folder/home").c_str(), 1);
    HCRYPTPROV h = 0;
    EXPECT_FALSE(CryptAcquireContextA(&h, "c", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
    // Each error is saved at once, before the next call or the change of environment can replace
    // it.
    const DWORD created = err();
    // Opening with no flags would give NTE_BAD_KEYSET for a container that is merely absent. Here
    // the missing path must win.
    EXPECT_FALSE(CryptAcquireContextA(&h, "c", nullptr, PROV_RSA_AES, 0));
    const DWORD opened = err();
    // The environment belongs to the whole process, so the home is put back before the checks and
    // before other tests run.
    setenv("TROVANE_HOME", home.c_str(), 1);
    EXPECT_EQ(created, (DWORD)ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(opened, (DWORD)ERROR_PATH_NOT_FOUND);
}

TEST(CapiContainer, FilesArePrivateAndNamesCannotEscape) {
    // Holds parent steps and both kinds of slash. Used as it stands, it would name a place outside
    // keys/user.
    const char* name = "../../escape/..\\x";
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, name, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    // For RSA the upper 16 bits of the flags carry the key length, here 1024 bits.
    ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, 1024u << 16, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);
    struct stat st {};
    EXPECT_NE(stat(path("../escape").c_str(), &st), 0);
    std::string dir = path("keys/user/");
    // Builds the expected folder name, two lower-case digits a byte: "." becomes 2e and "/"
    // becomes 2f, so "../" turns into 2e2e2f and no separator is left.
    for (const char* c = name; *c; ++c) {
        char hex[3];
        // The cast keeps a byte of 0x80 or more from being sign-extended, which would print as
        // ffffff80 and be cut to "ff" by the three-character buffer.
        snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(*c));
        dir += hex;
    }
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits. The folder must be open to its owner alone, and the key
    // file below must be readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((dir + "/signature.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// PP_ENUMCONTAINERS lists the containers by name; what else lies in the keys directory (signed or
// upper-case "hex", files) is no container and is not listed.
TEST(CapiContainer, EnumeratesContainerNames) {
    // Created out of alphabetical order, while the list expected at the end is sorted.
    for (const char* name : {"beta", "alpha"}) {
        HCRYPTPROV c = 0;
        ASSERT_TRUE(CryptAcquireContextA(&c, name, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
        CryptReleaseContext(c, 0);
    }
    // The first three would pass a lenient number parser, which takes a sign or a leading space.
    // "4A" has an upper-case digit, and "zz" is not hex.
    for (const char* stray : {"-1", "+f", " a", "4A", "zz"}) {
        ASSERT_EQ(mkdir(path(std::string("keys/user/") + stray).c_str(), 0700), 0) << stray;
    }
    // This name is proper lower-case hex, for "ab", but it belongs to a file and not to a folder.
    write_file(path("keys/user/6162"), Bytes{1});
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    std::vector<std::string> names;
    // The flag changes only after a whole round, so the size query, the short call and the real
    // call all ask for the same entry. The first two must therefore not move the position.
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        DWORD cb = 0;
        if (!CryptGetProvParam(h, PP_ENUMCONTAINERS, nullptr, &cb, flags)) {
            EXPECT_EQ(err(), (DWORD)ERROR_NO_MORE_ITEMS);
            break;
        }
        std::string name(cb, '\0');
        // One byte too few must fail and put the full size back, without skipping the entry that
        // is fetched next.
        DWORD small = cb - 1;
        EXPECT_FALSE(CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(&name[0]),
                                       &small, flags));
        EXPECT_EQ(err(), (DWORD)ERROR_MORE_DATA);
        EXPECT_EQ(small, cb);
        ASSERT_TRUE(
            CryptGetProvParam(h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(&name[0]), &cb, flags));
        names.push_back(name.c_str());
        // Ends the test if the enumeration never reports its end, since the loop has no other
        // limit.
        ASSERT_LT(names.size(), 10u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
    CryptReleaseContext(h, 0);
}

// Contexts of one container saving keys at the same time: every save succeeds, the key left is
// whole (with its public half), and no temporary file stays behind.
TEST(CapiContainer, ConcurrentSavesOfOneContainer) {
    // One key is generated in a context without a container and exported, so that the threads
    // import the same blob and spend their time on saving, not on generating.
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY gen = 0;
    // Without CRYPT_EXPORTABLE the private key could not be exported below.
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, (1024u << 16) | CRYPT_EXPORTABLE, &gen));
    DWORD cb = 0;
    ASSERT_TRUE(CryptExportKey(gen, 0, PRIVATEKEYBLOB, 0, nullptr, &cb));
    Bytes blob(cb);
    ASSERT_TRUE(CryptExportKey(gen, 0, PRIVATEKEYBLOB, 0, blob.data(), &cb));
    CryptDestroyKey(gen);
    CryptReleaseContext(h, 0);
    // Made once, before the threads start. They open it with no flags, since CRYPT_NEWKEYSET on an
    // existing container fails with NTE_EXISTS.
    ASSERT_TRUE(CryptAcquireContextA(&h, "race", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
    CryptReleaseContext(h, 0);
    // Counted by several threads at once, hence atomic. The checks themselves are made on the main
    // thread after the join.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&failures, &blob] {
            HCRYPTPROV c = 0;
            if (!CryptAcquireContextA(&c, "race", nullptr, PROV_RSA_AES, 0)) {
                ++failures;
                return;
            }
            for (int i = 0; i < 15; ++i) {
                HCRYPTKEY k = 0;
                // Importing into a container context is what saves the key, so six threads with 15
                // rounds each make 90 saves to one slot.
                if (!CryptImportKey(c, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &k)) {
                    ++failures;
                    continue;
                }
                CryptDestroyKey(k);
            }
            CryptReleaseContext(c, 0);
        });
    }
    // The threads hold references to the counter and the blob, so they must end before the counter
    // is read and before these locals go away.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(CryptAcquireContextA(&h, "race", nullptr, PROV_RSA_AES, 0));
    HCRYPTKEY key = 0;
    // Loads what the last save left. A file mixed from two writers would fail here.
    EXPECT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &key)) << std::hex << err();
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(path("keys/user/72616365"))) {
        files.push_back(e.path().filename().string());
    }
    // A directory iterator gives no fixed order, so the names are sorted before being compared
    // with the exact list, in which any leftover temporary file would show.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"exchange.key", "exchange.pub"}));
}

// GOST keys generated on several threads at once: all succeed, and (under the sanitizer) the
// gost engine leaks nothing.
TEST(CapiContext, ConcurrentGostKeyGeneration) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&failures] {
            HCRYPTPROV c = 0;
            if (!CryptAcquireContextA(&c, nullptr, nullptr, PROV_GOST_2012_256,
                                      CRYPT_VERIFYCONTEXT)) {
                ++failures;
                return;
            }
            for (int i = 0; i < 25; ++i) {
                HCRYPTKEY k = 0;
                // Alternates the slots: of the 25 rounds, the 13 even ones make exchange keys and
                // the 12 odd ones signature keys. Each thread has a context of its own, so only
                // what lies beneath the contexts is shared.
                if (!CryptGenKey(c, i % 2 == 0 ? AT_KEYEXCHANGE : AT_SIGNATURE, 0, &k)) {
                    ++failures;
                    continue;
                }
                CryptDestroyKey(k);
            }
            CryptReleaseContext(c, 0);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

TEST(CapiContainer, PinEncryptsAndWrongPinFails) {
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, "pinned", nullptr, PROV_GOST_2012_512, CRYPT_NEWKEYSET));
    // The PIN has to be set before the key is generated, because the key is written to its file
    // during generation and is encrypted only if a PIN is known by then.
    ASSERT_TRUE(
        CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, 0, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);
    Bytes file = read_file(path("keys/user/70696e6e6564/signature.key"));
    std::string text(file.begin(), file.end());
    EXPECT_NE(text.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);

    // The container itself opens without a PIN. Only loading the key asks for it.
    ASSERT_TRUE(CryptAcquireContextA(&h, "pinned", nullptr, PROV_GOST_2012_512, 0));
    EXPECT_FALSE(CryptGetUserKey(h, AT_SIGNATURE, &key));  // no PIN given
    EXPECT_EQ(err(), (DWORD)SCARD_W_WRONG_CHV);
    // A wrong PIN is refused when it is set, not only when the key is next used, and the key stays
    // locked after the refusal.
    EXPECT_FALSE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("1111"), 0));
    EXPECT_EQ(err(), (DWORD)SCARD_W_WRONG_CHV);
    EXPECT_FALSE(CryptGetUserKey(h, AT_SIGNATURE, &key));
    ASSERT_TRUE(
        CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
    ASSERT_TRUE(CryptGetUserKey(h, AT_SIGNATURE, &key)) << std::hex << err();
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);

    // A context without the PIN cannot add (or replace) a key of the container in the clear.
    ASSERT_TRUE(CryptAcquireContextA(&h, "pinned", nullptr, PROV_GOST_2012_512, 0));
    // The exchange slot is still empty and the signature slot is filled. Both are refused, because
    // one protected key is enough to protect the whole container.
    for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        EXPECT_FALSE(CryptGenKey(h, spec, 0, &key));
        EXPECT_EQ(err(), (DWORD)SCARD_W_WRONG_CHV);
    }
    // Nothing read means that the refused generation put no key in the exchange slot.
    EXPECT_TRUE(read_file(path("keys/user/70696e6e6564/exchange.key")).empty());
    // The PIN is given here for the exchange key although only a signature key exists so far. It
    // must be the container's PIN, and the new key is then written encrypted as well.
    ASSERT_TRUE(
        CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("12345678"), 0));
    ASSERT_TRUE(CryptGenKey(h, AT_KEYEXCHANGE, 0, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);
    file = read_file(path("keys/user/70696e6e6564/exchange.key"));
    text.assign(file.begin(), file.end());
    EXPECT_NE(text.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
}

TEST(CapiContainer, VerifyContextKeysAreEphemeral) {
    HCRYPTPROV h = 0;
    // With CRYPT_VERIFYCONTEXT the container name is accepted but has no effect: no name can be
    // read back and no folder appears.
    ASSERT_TRUE(CryptAcquireContextA(&h, "ignored", nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY key = 0;
    // Asking by algorithm fills a slot just as AT_KEYEXCHANGE does, which is why CryptGetUserKey
    // finds the key below.
    ASSERT_TRUE(CryptGenKey(h, CALG_RSA_KEYX, (1024u << 16) | CRYPT_EXPORTABLE, &key));
    HCRYPTKEY again = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &again));
    CryptDestroyKey(again);
    CryptDestroyKey(key);
    char name[8];
    DWORD cb = sizeof(name);
    EXPECT_FALSE(CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &cb, 0));
    CryptReleaseContext(h, 0);
    struct stat st {};
    EXPECT_NE(stat(path("keys/user/69676e6f726564").c_str(), &st), 0);
}

// Two secrets are at work: "filepw" opens the PEM file being imported, and "0000" becomes the PIN
// that protects the key in the container.
TEST(CapiContainer, ImportsPkcs8FromOpenssl) {
    // Keys made by the openssl command line land in a container and sign there.
    ASSERT_EQ(run("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " +
                  path("k.pem") + " -pass pass:filepw -aes-256-cbc"),
              0);
    // A wrong file password is reported as bad data, and a file that is not there as not found, so
    // a caller can tell the two apart.
    EXPECT_FALSE(trv_import_pkcs8_container("imp", AT_KEYEXCHANGE, path("k.pem").c_str(), "bad",
                                            nullptr, 0));
    EXPECT_EQ(err(), (DWORD)NTE_BAD_DATA);
    EXPECT_FALSE(trv_import_pkcs8_container("imp", AT_KEYEXCHANGE, path("none.pem").c_str(),
                                            nullptr, nullptr, 0));
    EXPECT_EQ(err(), (DWORD)ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(trv_import_pkcs8_container("imp", AT_KEYEXCHANGE, path("k.pem").c_str(), "filepw",
                                           "0000", 0))
        << std::hex << err();
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, "imp", nullptr, PROV_GOST_2012_256, 0));
    ASSERT_TRUE(CryptSetProvParam(h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>("0000"), 0));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGetUserKey(h, AT_KEYEXCHANGE, &key)) << std::hex << err();
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);
    // The other slot of the PIN-protected container takes only the same PIN.
    for (const char* pin : {static_cast<const char*>(nullptr), "", "1111"}) {
        EXPECT_FALSE(trv_import_pkcs8_container("imp", AT_SIGNATURE, path("k.pem").c_str(),
                                                "filepw", pin, 0));
        EXPECT_EQ(err(), (DWORD)SCARD_W_WRONG_CHV);
    }
    // The three refused imports must leave no signature key behind. The same call with the right
    // PIN then succeeds.
    EXPECT_TRUE(read_file(path("keys/user/696d70/signature.key")).empty());
    EXPECT_TRUE(trv_import_pkcs8_container("imp", AT_SIGNATURE, path("k.pem").c_str(), "filepw",
                                           "0000", 0));
}

// A key slot whose file is something else than a regular file holds no key, and the trace says
// why; a key file that cannot be written takes back the container the import made for it.
TEST(CapiContainer, OddKeyFilesAreTracedAndFailedImportsLeaveNothing) {
    ASSERT_EQ(run("openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out " +
                  path("odd.pem")),
              0);
    ASSERT_TRUE(trv_import_pkcs8_container("odd", AT_KEYEXCHANGE, path("odd.pem").c_str(), nullptr,
                                           nullptr, 0))
        << std::hex << err();
    const std::string slot = path("keys/user/6f6464/exchange.key");
    const std::string kept = path("odd-kept.key");
    // Moves the real key aside to free its place for each odd entry. The symbolic link below
    // points to this good key, so refusing it shows that the link itself is turned down and not
    // what it leads to.
    ASSERT_EQ(std::rename(slot.c_str(), kept.c_str()), 0);
    struct Case {
        const char* what;
        // Returns void because the ASSERT macros used in these functions need that. A failing one
        // leaves only the function, not the test.
        std::function<void()> make;
    } cases[] = {
        {"a directory", [&] { std::filesystem::create_directory(slot); }},
        {"a named pipe", [&] { ASSERT_EQ(mkfifo(slot.c_str(), 0600), 0); }},
        {"a symbolic link", [&] { ASSERT_EQ(symlink(kept.c_str(), slot.c_str()), 0); }},
    };
    // Raises the trace level so that the reason for passing over the file is written to stderr,
    // where each round captures it.
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\capi\\Level", 0x7F), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        testing::internal::CaptureStderr();
        HCRYPTPROV h = 0;
        ASSERT_TRUE(CryptAcquireContextA(&h, "odd", nullptr, PROV_GOST_2012_256, 0));
        HCRYPTKEY key = 0;
        EXPECT_FALSE(CryptGetUserKey(h, AT_KEYEXCHANGE, &key));
        EXPECT_EQ(err(), (DWORD)NTE_NO_KEY);
        CryptReleaseContext(h, 0);
        std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_NE(trace.find("exchange.key passed over: " + std::string(c.what)), std::string::npos)
            << trace;
        // Removes the entry itself, for a link not its target, so the next case finds the place
        // free and the kept key unharmed.
        std::filesystem::remove(slot);
    }
    support_registry_delete_value("\\config\\trace\\capi\\Level");

    // Files over a few bytes cannot be written (root too is held to the limit): the failure says
    // that the write failed, not that the container is missing.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // A write past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with an error instead, and that is what the import has to report.
    void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = saved;
    // Lowers only the soft limit. The hard limit stays as it was, so the saved value can be
    // restored without privileges.
    tiny.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    BOOL imported = trv_import_pkcs8_container("unwritten", AT_SIGNATURE, path("odd.pem").c_str(),
                                               nullptr, nullptr, CRYPT_EXPORTABLE);
    DWORD error = err();
    // The limit holds for any file this process writes, so it and the signal handler are restored
    // before the checks can produce output.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(imported);
    EXPECT_EQ(error, (DWORD)ERROR_WRITE_FAULT);
    // The import creates the container when there is none, so after a failed write it also has to
    // remove the folder, here the hex of "unwritten".
    EXPECT_FALSE(std::filesystem::exists(path("keys/user/756e7772697474656e")));
}

// A key that cannot be written into a folder the user may not write says so (access denied), for
// a new container and for a new key in one that is there. Root writes anyway: skipped then.
TEST(CapiContainer, KeyWriteIntoAReadOnlyFolderIsAccessDenied) {
    // Permission bits do not hold root back, so the denied writes below would succeed.
    if (geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    HCRYPTPROV h = 0;
    // The container must exist before the folders are closed, as one half of the test adds a key
    // to it.
    ASSERT_TRUE(CryptAcquireContextA(&h, "there", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET))
        << std::hex << err();
    const std::string users = path("keys/user");
    // Mode 0500 still allows listing and entering but no new entries. Closing the container's
    // folder blocks the new key, and closing its parent below blocks the new container.
    ASSERT_EQ(chmod((users + "/7468657265").c_str(), 0500), 0);
    ASSERT_EQ(chmod(users.c_str(), 0500), 0);
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGenKey(h, AT_KEYEXCHANGE, 0, &key));
    EXPECT_EQ(err(), (DWORD)ERROR_ACCESS_DENIED);
    HCRYPTPROV fresh = 0;
    EXPECT_FALSE(
        CryptAcquireContextA(&fresh, "fresh", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET));
    EXPECT_EQ(err(), (DWORD)ERROR_ACCESS_DENIED);
    // Gives the write permission back, since nothing can be created or removed in these folders
    // without it.
    chmod(users.c_str(), 0700);
    chmod((users + "/7468657265").c_str(), 0700);
    CryptReleaseContext(h, 0);
}

// A key imported, or a container made, in a home where no folder may be made says access denied:
// /sys/kernel stands for a read-only file system that root too is held to (sysfs refuses folders
// with EPERM, with EROFS where it is mounted read-only, and with EACCES to other users). A home
// whose parent folder is missing still says that the path cannot be found.
TEST(CapiContainer, KeyImportIntoAHomeThatCannotBeWrittenIsAccessDenied) {
    struct stat st {};
    if (stat("/sys/kernel", &st) != 0 || !S_ISDIR(st.st_mode)) {
        GTEST_SKIP() << "no /sys/kernel: no folder here refuses root";
    }
    // Fetched before the variable is changed, because each round needs it to restore the real
    // home.
    const std::string home = trv_test::home();
    const std::string key = trv_test::pki_file("signer-rsa.key.pem");
    struct Case {
        std::string home;
        DWORD error;
    };
    const Case cases[] = {
        {"/sys/kernel", ERROR_ACCESS_DENIED},
        {home + "/no-such-folder/home", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        // The unusable home is in force only for the two calls that follow. Their results and
        // errors are saved and the real home is restored before anything is checked.
        setenv("TROVANE_HOME", c.home.c_str(), 1);
        // No container has been made beforehand, so the import has to create the folders itself
        // and meets the same obstacle as the plain creation below. Both must report the same
        // error.
        const BOOL imported = trv_import_pkcs8_container("imported", AT_KEYEXCHANGE, key.c_str(),
                                                         nullptr, nullptr, 0);
        const DWORD importError = err();
        HCRYPTPROV h = 0;
        const BOOL created =
            CryptAcquireContextA(&h, "made", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET);
        const DWORD createError = err();
        setenv("TROVANE_HOME", home.c_str(), 1);
        EXPECT_FALSE(imported);
        EXPECT_EQ(importError, c.error);
        EXPECT_FALSE(created);
        EXPECT_EQ(createError, c.error);
    }
}

}  // namespace

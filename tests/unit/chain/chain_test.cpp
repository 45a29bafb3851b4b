// Chains of the test PKI: trust bits at a time asked for, the stores an engine may use and trust,
// application usage, chain references, and bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "capi/cert/store_impl.h"
#include "capi/chain/chain_impl.h"
#include "chain_util.h"
#include "common/atl2.h"
#include "support/call_stores.h"
#include "support/support.h"
#include "support/work.h"
#include "test_home.h"

using namespace chain_test;

namespace {

const FILETIME kIn2026 = day(2026, 1, 1);

// The current user's Root store holding exactly the named certificates.
void system_roots(const std::vector<std::string>& names) {
    Store root(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root"));
    ASSERT_NE(root, nullptr) << std::hex << CSP_GetLastError();
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertEnumCertificatesInStore(root.get(), nullptr)) != nullptr) {
        ASSERT_TRUE(CertDeleteCertificateFromStore(c));
    }
    for (const std::string& n : names) {
        add(root.get(), capi_test::cert(n).get());
    }
}

Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An engine with restricted root and "other" stores (either may be null).
Engine restricted_engine(HCERTSTORE root, HCERTSTORE other) {
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = CERT_CHAIN_ENGINE_CONFIG_CLASSIC_SIZE;
    config.hRestrictedRoot = root;
    config.hRestrictedOther = other;
    HCERTCHAINENGINE h = nullptr;
    EXPECT_TRUE(CertCreateCertificateChainEngine(&config, &h)) << std::hex << CSP_GetLastError();
    return Engine(h);
}

// The path of the first .cer file in a store's directory; empty when there is none.
std::string first_cer_file(const std::string& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".cer") {
            return e.path().string();
        }
    }
    return std::string();
}

// A new engine over the system stores, as a validation makes one.
Engine new_engine() {
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof(config);
    HCERTCHAINENGINE h = nullptr;
    EXPECT_TRUE(CertCreateCertificateChainEngine(&config, &h));
    return Engine(h);
}

struct TrustCase {
    const char* name;
    const char* end;
    FILETIME time;
    bool with_intermediate;
    DWORD errors;
    DWORD end_info;
};

}  // namespace

// Every family of the test PKI: the expected bits of the chain and of its end element.
TEST(ChainTrust, TestPkiCases) {
    const TrustCase cases[] = {
        {"valid rsa", "signer-rsa", kIn2026, true, 0, CERT_TRUST_HAS_KEY_MATCH_ISSUER},
        {"valid gost 2012", "signer-gost2012-256", kIn2026, true, 0,
         CERT_TRUST_HAS_KEY_MATCH_ISSUER},
        {"valid gost 2001", "signer-gost2001", kIn2026, true, 0, CERT_TRUST_HAS_KEY_MATCH_ISSUER},
        {"expired", "expired-rsa", kIn2026, true, CERT_TRUST_IS_NOT_TIME_VALID,
         CERT_TRUST_HAS_KEY_MATCH_ISSUER},
        {"valid while it was", "expired-gost", day(2025, 3, 1), true, 0,
         CERT_TRUST_HAS_KEY_MATCH_ISSUER},
        {"not yet valid", "signer-gost2012-512", day(2024, 6, 1), true,
         CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_HAS_KEY_MATCH_ISSUER},
        {"unknown issuer", "signer-rsa", kIn2026, false, CERT_TRUST_IS_PARTIAL_CHAIN, 0},
    };
    Store roots = pki_store({"root-rsa", "root-gost"});
    Engine engine = exclusive_engine(roots.get());
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(c.name);
        Store extra = c.with_intermediate ? pki_store({"inter-rsa", "inter-gost"})
                                          : capi_test::memory_store();
        Cert end = capi_test::cert(c.end);
        Chain chain = build(engine.get(), end.get(), c.time, extra.get());
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, c.errors)
            << std::hex << chain->TrustStatus.dwErrorStatus;
        EXPECT_EQ(element(chain.get(), 0).TrustStatus.dwInfoStatus, c.end_info);
        ASSERT_EQ(chain->cChain, 1u);
        EXPECT_EQ(chain->rgpChain[0]->cElement, c.with_intermediate ? 3u : 1u);
        EXPECT_EQ(chain->cLowerQualityChainContext, 0u);
        if (c.with_intermediate) {
            const CERT_CHAIN_ELEMENT& root = element(chain.get(), 2);
            EXPECT_EQ(root.TrustStatus.dwInfoStatus,
                      DWORD(CERT_TRUST_IS_SELF_SIGNED | CERT_TRUST_IS_FROM_EXCLUSIVE_TRUST_STORE));
        }
    }
}

// The anchors of an engine: the exclusive root store alone; the system Root store otherwise,
// narrowed by a restricted root store; issuers from a restricted "other" store only.
TEST(ChainTrust, EnginesChooseAnchorsAndIssuers) {
    system_roots({"root-rsa"});
    Cert signer = capi_test::cert("signer-rsa");
    Store inter = pki_store({"inter-rsa"});

    Chain by_system = build(HCCE_CURRENT_USER, signer.get(), kIn2026, inter.get());
    EXPECT_EQ(by_system->TrustStatus.dwErrorStatus, 0u);
    EXPECT_EQ(element(by_system.get(), 2).TrustStatus.dwInfoStatus,
              DWORD(CERT_TRUST_IS_SELF_SIGNED));

    // Exclusive: the system's root is not an anchor of this engine.
    Store other_root = pki_store({"root-gost"});
    Engine exclusive = exclusive_engine(other_root.get());
    Chain refused = build(exclusive.get(), signer.get(), kIn2026, inter.get());
    EXPECT_NE(refused->TrustStatus.dwErrorStatus &
                  (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN),
              0u);

    // Restricted root: only roots both in the restricted store and in the system's.
    struct Restriction {
        const char* name;
        std::vector<std::string> restricted;
        DWORD errors;
    };
    const Restriction restrictions[] = {
        {"allowed", {"root-rsa"}, 0},
        {"another root only", {"root-gost"}, CERT_TRUST_IS_UNTRUSTED_ROOT},
    };
    for (const Restriction& r : restrictions) {
        SCOPED_TRACE(r.name);
        Store restricted = pki_store(r.restricted);
        Engine engine = restricted_engine(restricted.get(), nullptr);
        Chain chain = build(engine.get(), signer.get(), kIn2026, inter.get());
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, r.errors);
    }
    // A root in the restricted store but not in the system's is no anchor.
    system_roots({});
    {
        Store restricted = pki_store({"root-rsa"});
        Engine engine = restricted_engine(restricted.get(), inter.get());
        Chain chain = build(engine.get(), signer.get(), kIn2026);
        // The intermediate came from the restricted "other" store; the root from nowhere.
        EXPECT_EQ(chain->rgpChain[0]->cElement, 2u);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, DWORD(CERT_TRUST_IS_PARTIAL_CHAIN));
    }
}

// The default engine keeps the system stores open between calls, and still sees every change
// made to them through other handles, and the stores of a new platform home.
TEST(ChainTrust, DefaultEngineFollowsTheSystemStores) {
    Cert signer = capi_test::cert("signer-rsa");
    Store inter = pki_store({"inter-rsa"});
    auto errors = [&] {
        Chain chain = build(HCCE_CURRENT_USER, signer.get(), kIn2026, inter.get());
        return chain->TrustStatus.dwErrorStatus;
    };
    system_roots({"root-rsa"});
    EXPECT_EQ(errors(), 0u);
    system_roots({});
    EXPECT_NE(errors(), 0u);
    system_roots({"root-rsa"});
    EXPECT_EQ(errors(), 0u);

    const std::string home = trv_test::home();
    const std::string moved = home + "/moved-home";
    ASSERT_EQ(setenv("TROVANE_HOME", moved.c_str(), 1), 0);
    const DWORD in_new_home = errors();
    ASSERT_EQ(setenv("TROVANE_HOME", home.c_str(), 1), 0);
    EXPECT_NE(in_new_home, 0u);
    EXPECT_EQ(errors(), 0u);
}

// Engines keep the system stores open between builds, and the host's Root is what another process
// makes of it: a root taken out of the directory (by a child process through the store functions,
// or by removing its file) is no anchor at the next build of the engine that trusted it a moment
// before, of an engine made afterwards, nor in a new open of Root; put back the same way (a file
// copied in under a name of its own), it is an anchor again at the next build.
TEST(ChainTrust, RootsChangedByAnotherProcessCountAtTheNextBuild) {
    Cert signer = capi_test::cert("signer-rsa");
    Store inter = pki_store({"inter-rsa"});
    const Bytes rootDer = file_bytes(trv_test::pki_file("root-rsa.der"));
    auto open_root = [](DWORD location, DWORD flags = 0) {
        return Store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | flags, L"Root"));
    };
    auto count = [](HCERTSTORE s) {
        DWORD n = 0;
        for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr); c != nullptr;
             c = CertEnumCertificatesInStore(s, c)) {
            ++n;
        }
        return n;
    };
    // Through the store functions, in this process or in a child.
    auto by_api = [&](DWORD location, bool add) {
        Store root = open_root(location);
        if (root == nullptr) {
            return false;
        }
        if (add) {
            return CertAddCertificateContextToStore(root.get(), capi_test::cert("root-rsa").get(),
                                                    CERT_STORE_ADD_NEW, nullptr) != FALSE;
        }
        PCCERT_CONTEXT c = CertEnumCertificatesInStore(root.get(), nullptr);
        return c != nullptr && CertDeleteCertificateFromStore(c) != FALSE;
    };
    struct Change {
        const char* what;
        std::function<void(DWORD location, const std::string& dir, bool add)> apply;
    } changes[] = {
        {"by a child process",
         [&](DWORD location, const std::string&, bool add) {
             pid_t pid = fork();
             ASSERT_GE(pid, 0);
             if (pid == 0) {
                 _exit(by_api(location, add) ? 0 : 1);
             }
             int status = -1;
             ASSERT_EQ(waitpid(pid, &status, 0), pid);
             EXPECT_EQ(status, 0);
         }},
        {"by the file",
         [&](DWORD, const std::string& dir, bool add) {
             if (add) {
                 std::filesystem::copy_file(trv_test::pki_file("root-rsa.der"),
                                            dir + "/copied-root.cer");
                 return;
             }
             for (const auto& e : std::filesystem::directory_iterator(dir)) {
                 if (e.path().extension() == ".cer" && file_bytes(e.path().string()) == rootDer) {
                     std::filesystem::remove(e.path());
                 }
             }
         }},
    };
    auto new_engine = [](DWORD flags) {
        CERT_CHAIN_ENGINE_CONFIG config{};
        config.cbSize = sizeof(config);
        config.dwFlags = flags;
        HCERTCHAINENGINE h = nullptr;
        EXPECT_TRUE(CertCreateCertificateChainEngine(&config, &h));
        return h;
    };
    struct EngineCase {
        const char* what;
        DWORD location;
        std::function<HCERTCHAINENGINE()> make;
    } engines[] = {
        {"the null engine", CERT_SYSTEM_STORE_CURRENT_USER, [] { return HCCE_CURRENT_USER; }},
        {"the local machine's engine", CERT_SYSTEM_STORE_LOCAL_MACHINE,
         [] { return HCCE_LOCAL_MACHINE; }},
        {"an engine made for it", CERT_SYSTEM_STORE_CURRENT_USER, [&] { return new_engine(0); }},
        {"a local machine engine made for it", CERT_SYSTEM_STORE_LOCAL_MACHINE,
         [&] { return new_engine(CERT_CHAIN_USE_LOCAL_MACHINE_STORE); }},
    };
    auto errors = [&](HCERTCHAINENGINE engine) {
        Chain chain = build(engine, signer.get(), kIn2026, inter.get());
        return chain ? chain->TrustStatus.dwErrorStatus : ~0u;
    };
    auto free_engine = [](HCERTCHAINENGINE h) {
        if (h != HCCE_CURRENT_USER && h != HCCE_LOCAL_MACHINE) {
            CertFreeCertificateChainEngine(h);
        }
    };
    for (const EngineCase& e : engines) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(e.what) + ", " + change.what);
            const std::string dir =
                trv_test::home() + "/stores/" +
                (e.location == CERT_SYSTEM_STORE_CURRENT_USER ? "CurrentUser" : "LocalMachine") +
                "/root";
            ASSERT_TRUE(by_api(e.location, true));
            HCERTCHAINENGINE engine = e.make();
            EXPECT_EQ(errors(engine), 0u);

            change.apply(e.location, dir, false);
            EXPECT_NE(errors(engine), 0u);
            HCERTCHAINENGINE later = e.make();
            EXPECT_NE(errors(later), 0u);
            free_engine(later);
            EXPECT_EQ(count(open_root(e.location, CERT_STORE_READONLY_FLAG).get()), 0u);

            change.apply(e.location, dir, true);
            EXPECT_EQ(errors(engine), 0u);
            EXPECT_EQ(count(open_root(e.location, CERT_STORE_READONLY_FLAG).get()), 1u);
            free_engine(engine);
            change.apply(e.location, dir, false);
        }
    }
}

// Builds within a call (CallStores) share the call's one open of each system store: a root taken
// out of the directory meanwhile is still an anchor there, and no build of the call stamps a
// directory again. The next build after the call, by an engine that built within it (its own or a
// default one) or by a new one, sees the root gone, and sees it put back.
TEST(ChainTrust, BuildsWithinACallShareItsOpensAndTheNextBuildAfterItSeesChanges) {
    Cert signer = capi_test::cert("signer-rsa");
    Store inter = pki_store({"inter-rsa"});
    const std::string dir = trv_test::home() + "/stores/CurrentUser/root";
    auto errors = [&](HCERTCHAINENGINE engine) {
        Chain chain = build(engine, signer.get(), kIn2026, inter.get());
        return chain ? chain->TrustStatus.dwErrorStatus : ~0u;
    };
    auto rootFile = [&] { return first_cer_file(dir); };
    system_roots({"root-rsa"});
    Engine own = new_engine();
    const std::string kept = trv_test::home() + "/root-rsa.kept";
    {
        trv::CallStores call;
        EXPECT_EQ(errors(own.get()), 0u);
        EXPECT_EQ(errors(HCCE_CURRENT_USER), 0u);
        const std::string file = rootFile();
        ASSERT_FALSE(file.empty());
        std::filesystem::rename(file, kept);
        const uint64_t stamps = trv::work::Read(trv::work::Event::kSystemStoreStamps);
        EXPECT_EQ(errors(own.get()), 0u);
        EXPECT_EQ(errors(HCCE_CURRENT_USER), 0u);
        Engine later = new_engine();
        EXPECT_EQ(errors(later.get()), 0u);
        EXPECT_EQ(trv::work::Read(trv::work::Event::kSystemStoreStamps), stamps);
    }
    EXPECT_NE(errors(own.get()), 0u);
    EXPECT_NE(errors(HCCE_CURRENT_USER), 0u);
    EXPECT_NE(errors(new_engine().get()), 0u);
    std::filesystem::rename(kept, dir + "/back.cer");
    EXPECT_EQ(errors(own.get()), 0u);
    EXPECT_EQ(errors(HCCE_CURRENT_USER), 0u);
    EXPECT_EQ(errors(new_engine().get()), 0u);
}

// The engines one call makes (one per validation, say) take the system store sets its first build
// opened instead of opening them again. A root taken out of Root between two calls, by the API or
// by another process's file change, fails the next call's chains, whether that call looked at Root
// before its first build or not; put back, it is trusted again.
TEST(ChainTrust, EnginesOfACallShareItsSystemStoreSetsAndTheNextCallSeesChanges) {
    Cert signer = capi_test::cert("signer-rsa");
    Store inter = pki_store({"inter-rsa"});
    const std::string dir = trv_test::home() + "/stores/CurrentUser/root";
    auto errors = [&] {
        Chain chain = build(new_engine().get(), signer.get(), kIn2026, inter.get());
        return chain ? chain->TrustStatus.dwErrorStatus : ~0u;
    };
    auto rootFile = [&] { return first_cer_file(dir); };
    const std::string kept = trv_test::home() + "/root-rsa.away";
    struct Change {
        const char* what;
        std::function<void(bool)> apply;  // false: the root goes; true: it comes back
    } changes[] = {
        {"by the API",
         [](bool back) {
             system_roots(back ? std::vector<std::string>{"root-rsa"} : std::vector<std::string>{});
         }},
        {"by a file's rename",
         [&](bool back) {
             if (back) {
                 std::filesystem::rename(kept, dir + "/back.cer");
             } else {
                 const std::string file = rootFile();
                 ASSERT_FALSE(file.empty());
                 std::filesystem::rename(file, kept);
             }
         }},
    };
    system_roots({"root-rsa"});
    {
        trv::CallStores call;
        EXPECT_EQ(errors(), 0u);
        const uint64_t opened = trv::work::Read(trv::work::Event::kSystemStoreSetsOpened);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(errors(), 0u);
        }
        EXPECT_EQ(trv::work::Read(trv::work::Event::kSystemStoreSetsOpened), opened);
    }
    for (const Change& change : changes) {
        for (bool looks_first : {false, true}) {
            SCOPED_TRACE(std::string(change.what) + (looks_first ? ", Root opened first" : ""));
            auto call = [&](DWORD expected_errors) {
                trv::CallStores stores;
                if (looks_first) {
                    Store root(CertOpenStore(
                        CERT_STORE_PROV_SYSTEM_W, 0, 0,
                        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"Root"));
                    ASSERT_NE(root, nullptr);
                }
                for (int i = 0; i < 2; ++i) {
                    EXPECT_EQ(errors() != 0, expected_errors != 0);
                }
            };
            call(0);
            change.apply(false);
            call(1);
            change.apply(true);
            call(0);
        }
    }
}

// The Root and CA folders, the files in them and the folders of the home above them, supply
// certificates only while no other local user may write them, as an authorized_keys file: a write
// bit for the group or others, or an owner that is neither this user nor root, makes the store's
// folder read as empty (a chain to the anchor it holds is not trusted) or the file skipped, each
// with a trace line saying why. Put right, they count again at the next build. Only root can give
// a file to another owner: those rows are skipped otherwise.
TEST(ChainTrust, StoreFoldersOthersMayWriteSupplyNothing) {
    Cert signer = capi_test::cert("signer-rsa");
    system_roots({"root-rsa"});
    {
        Store ca(
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"CA"));
        ASSERT_NE(ca, nullptr);
        add(ca.get(), capi_test::cert("inter-rsa").get());
    }
    const std::string storesDir = trv_test::home() + "/stores";
    const std::string stores = storesDir + "/CurrentUser";
    const std::string rootDir = stores + "/root", caDir = stores + "/ca";
    const std::string rootFile = first_cer_file(rootDir), caFile = first_cer_file(caDir);
    ASSERT_FALSE(rootFile.empty());
    ASSERT_FALSE(caFile.empty());
    auto errors = [&] {
        Chain chain = build(HCCE_CURRENT_USER, signer.get(), kIn2026);
        return chain ? chain->TrustStatus.dwErrorStatus : ~0u;
    };
    const uid_t me = geteuid();
    const uid_t other = capi_test::kOtherUser;
    // Rows without a trace line: the chain is trusted.
    const capi_test::ModeCase cases[] = {
        {"Root folder of mode 0700", rootDir, 0700, me, nullptr},
        {"Root folder of mode 0755", rootDir, 0755, me, nullptr},
        {"Root file of mode 0644", rootFile, 0644, me, nullptr},
        {"Root folder others may write", rootDir, 0777, me, "store folder "},
        {"Root folder its group may write", rootDir, 0770, me, "store folder "},
        {"Root folder others may write, sticky", rootDir, 01777, me, "store folder "},
        {"Root file others may write", rootFile, 0666, me, "store file "},
        {"Root file its group may write", rootFile, 0620, me, "store file "},
        {"CA folder others may write", caDir, 0777, me, "store folder "},
        {"CA file others may write", caFile, 0646, me, "store file "},
        {"Root folder of another user", rootDir, 0700, other, "store folder "},
        {"Root file of another user", rootFile, 0600, other, "store file "},
        {"CA folder of another user", caDir, 0755, other, "store folder "},
        // Whoever may write a folder above may put another folder in place of the store's.
        {"CurrentUser folder of mode 0755", stores, 0755, me, nullptr},
        {"CurrentUser folder others may write", stores, 0777, me, "store folder "},
        {"CurrentUser folder its group may write", stores, 0770, me, "store folder "},
        {"stores folder others may write", storesDir, 0757, me, "store folder "},
        {"CurrentUser folder of another user", stores, 0700, other, "store folder "},
        {"stores folder of another user", storesDir, 0755, other, "store folder "},
    };
    ASSERT_EQ(errors(), 0u);
    ASSERT_EQ(support_registry_set_long("\\config\\trace\\capi\\Level", 0x7F), 0);
    for (const capi_test::ModeCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != me && me != 0) {
            continue;
        }
        const bool folder = &c.path != &rootFile && &c.path != &caFile;
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(c.path.c_str(), c.owner, (gid_t)-1), 0);
        testing::internal::CaptureStderr();
        const DWORD refused = errors();
        const std::string trace = testing::internal::GetCapturedStderr();
        if (c.trace == nullptr) {
            EXPECT_EQ(refused, 0u);
        } else {
            EXPECT_NE(refused, 0u);
            EXPECT_EQ(refused & CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0u);
            EXPECT_TRUE(capi_test::says_why_unread(trace, c.trace + c.path, c.owner != me));
        }
        ASSERT_EQ(chown(c.path.c_str(), me, (gid_t)-1), 0);
        ASSERT_EQ(chmod(c.path.c_str(), folder ? 0700 : 0600), 0);
        EXPECT_EQ(errors(), 0u) << "not trusted again once put right";
    }
    support_registry_delete_value("\\config\\trace\\capi\\Level");
}

// A candidate issuer's key identifier is taken from what was read of its bytes: builds whose
// issuers come in stores of their own (a message's, say) compute none again. A key identifier
// the candidate's element holds otherwise (set by hand) still decides the match.
TEST(ChainTrust, CandidateKeyIdentifiersAreReadWithTheFacts) {
    Store roots = pki_store({"root-rsa"});
    Cert signer = capi_test::cert("signer-rsa");
    Engine engine = exclusive_engine(roots.get());
    const DWORD kMatch = CERT_TRUST_HAS_KEY_MATCH_ISSUER | CERT_TRUST_HAS_NAME_MATCH_ISSUER;
    auto first_link = [&](HCERTSTORE extra) {
        Chain chain = build(engine.get(), signer.get(), kIn2026, extra);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
        return element(chain.get(), 0).TrustStatus.dwInfoStatus & kMatch;
    };
    EXPECT_EQ(first_link(pki_store({"inter-rsa"}).get()), DWORD(CERT_TRUST_HAS_KEY_MATCH_ISSUER));
    const uint64_t before = trv::work::Read(trv::work::Event::kChainKeyIdsComputed);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(first_link(pki_store({"inter-rsa"}).get()),
                  DWORD(CERT_TRUST_HAS_KEY_MATCH_ISSUER));
    }
    EXPECT_EQ(trv::work::Read(trv::work::Event::kChainKeyIdsComputed), before);

    Store other = pki_store({"inter-rsa"});
    PCCERT_CONTEXT held = CertEnumCertificatesInStore(other.get(), nullptr);
    ASSERT_NE(held, nullptr);
    BYTE elsewhere[] = {1, 2, 3, 4};
    CRYPT_DATA_BLOB id{sizeof(elsewhere), elsewhere};
    ASSERT_TRUE(CertSetCertificateContextProperty(held, CERT_KEY_IDENTIFIER_PROP_ID, 0, &id));
    CertFreeCertificateContext(held);
    EXPECT_EQ(first_link(other.get()), DWORD(CERT_TRUST_HAS_NAME_MATCH_ISSUER));
}

// The process remembers signature verdicts, for every engine: a certificate that differs from a
// good one only in its signature gets a verdict of its own, before and after the good one is
// judged, by the same engine and by an engine made afterwards.
TEST(ChainTrust, SignatureVerdictsBelongToTheExactCertificate) {
    Store roots = pki_store({"root-rsa"});
    Store inter = pki_store({"inter-rsa"});
    Bytes der = capi_test::pki("signer-rsa.der");
    Bytes spoilt = der;
    spoilt.back() ^= 0x01;
    Cert good = cert_of(der);
    Cert bad = cert_of(spoilt);
    for (int engines = 0; engines < 2; ++engines) {
        Engine engine = exclusive_engine(roots.get(), inter.get());
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(build(engine.get(), bad.get(), kIn2026)->TrustStatus.dwErrorStatus,
                      DWORD(CERT_TRUST_IS_NOT_SIGNATURE_VALID));
            EXPECT_EQ(build(engine.get(), good.get(), kIn2026)->TrustStatus.dwErrorStatus, 0u);
        }
    }
}

// A verdict that the issuer's key does not verify a signature is the key's answer, kept like a
// good one: a certificate with a spoilt signature (RSA and GOST R 34.10-2012) checks its
// signature at its first build, and never again at the next ones, on any engine.
TEST(ChainTrust, TheKeysAnswerThatASignatureDoesNotVerifyIsKept) {
    const struct {
        const char* end;
        const char* inter;
        const char* root;
    } families[] = {{"signer-rsa", "inter-rsa", "root-rsa"},
                    {"signer-gost2012-256", "inter-gost", "root-gost"}};
    for (const auto& f : families) {
        SCOPED_TRACE(f.end);
        Store roots = pki_store({f.root});
        Store inter = pki_store({f.inter});
        Bytes der = capi_test::pki(std::string(f.end) + ".der");
        der[der.size() - 4] ^= 0x42;  // a signature no other test spoils so
        Cert spoilt = cert_of(der);
        const uint64_t before = trv::work::Read(trv::work::Event::kChainSignatureChecks);
        for (int engines = 0; engines < 2; ++engines) {
            Engine engine = exclusive_engine(roots.get(), inter.get());
            for (int round = 0; round < 2; ++round) {
                EXPECT_EQ(build(engine.get(), spoilt.get(), kIn2026)->TrustStatus.dwErrorStatus,
                          DWORD(CERT_TRUST_IS_NOT_SIGNATURE_VALID));
            }
        }
        // The spoilt link once (and at most the intermediate's and the root's own the first time).
        const uint64_t checks = trv::work::Read(trv::work::Event::kChainSignatureChecks) - before;
        EXPECT_GE(checks, 1u);
        EXPECT_LE(checks, 3u);
        const uint64_t again = trv::work::Read(trv::work::Event::kChainSignatureChecks);
        Engine engine = exclusive_engine(roots.get(), inter.get());
        EXPECT_EQ(build(engine.get(), spoilt.get(), kIn2026)->TrustStatus.dwErrorStatus,
                  DWORD(CERT_TRUST_IS_NOT_SIGNATURE_VALID));
        EXPECT_EQ(trv::work::Read(trv::work::Event::kChainSignatureChecks), again);
    }
}

// A fault that passes (OpenSSL's allocations failing during one build) makes no lasting "not
// signed": the chain verifies again at the next build, on the same engine and on a new one.
// OpenSSL takes allocators only before its first allocation, so the faults run in a process of
// their own: every allocation of one build of signer-rsa's chain refused, then, for chains made
// there, each single allocation of a build in turn.
TEST(ChainTrust, APassingFaultInASignatureCheckIsNotKept) {
    const std::string cmd =
        std::string("'") + TRV_CHAIN_AFTER_ALLOC_FAULT + "' '" + trv_test::pki_dir() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    ASSERT_EQ(pclose(p), 0) << text;
    std::map<std::string, std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        lines[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    SCOPED_TRACE(text);
    const std::string invalid =
        "built " + (std::ostringstream() << std::hex << CERT_TRUST_IS_NOT_SIGNATURE_VALID).str();
    // The fault was met: the faulty build could not verify the signature.
    EXPECT_EQ(lines["faulty"], invalid);
    EXPECT_NE(lines["all-failed-allocations"], "0");
    EXPECT_EQ(lines["again"], "built 0");
    EXPECT_EQ(lines["new-engine"], "built 0");
    EXPECT_EQ(lines["sweep-clean"], "0");
    EXPECT_GT(std::stoul(lines["sweep-trials"]), 100u);
    EXPECT_NE(lines["sweep-faults-seen"], "0");
    EXPECT_EQ(lines["sweep-later-wrong"], "0");
    EXPECT_EQ(lines["sweep-new-engine-wrong"], "0");
}

// A certificate's names and extensions are read once however many builds meet it: the second
// build of the same chain reads none, and the first reads each certificate at most once (the
// builder and the policy and name checks of one build share what was read). Facts are found by
// thumbprint and bytes: a certificate given another's thumbprint gets its own.
TEST(ChainTrust, CertificateFactsAreReadOncePerCertificate) {
    Store roots = pki_store({"root-rsa"});
    Store inter = pki_store({"inter-rsa"});
    // Bytes no other test has shown the process: their facts are not kept yet.
    Bytes der = capi_test::pki("signer-rsa.der");
    der[der.size() - 2] ^= 0x5a;  // a signature no other test spoils so
    Cert end = cert_of(der);
    Engine engine = exclusive_engine(roots.get(), inter.get());
    const uint64_t before = trv::work::Read(trv::work::Event::kChainFactsRead);
    EXPECT_EQ(build(engine.get(), end.get(), kIn2026)->TrustStatus.dwErrorStatus,
              DWORD(CERT_TRUST_IS_NOT_SIGNATURE_VALID));
    const uint64_t first = trv::work::Read(trv::work::Event::kChainFactsRead) - before;
    EXPECT_GE(first, 1u);
    EXPECT_LE(first, 3u);  // the end, the intermediate and the root at most once each
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(build(engine.get(), end.get(), kIn2026)->TrustStatus.dwErrorStatus,
                  DWORD(CERT_TRUST_IS_NOT_SIGNATURE_VALID));
    }
    EXPECT_EQ(trv::work::Read(trv::work::Event::kChainFactsRead) - before, first);

    Cert ca = capi_test::cert("inter-rsa");
    Cert leaf = cert_of(capi_test::pki("signer-rsa.der"));
    ASSERT_TRUE(trv::chain::facts_of(ca.get())->constraints.fCA);
    BYTE thumb[20];
    DWORD n = sizeof(thumb);
    ASSERT_TRUE(CertGetCertificateContextProperty(ca.get(), CERT_SHA1_HASH_PROP_ID, thumb, &n));
    CRYPT_HASH_BLOB forged{n, thumb};
    ASSERT_TRUE(CertSetCertificateContextProperty(leaf.get(), CERT_SHA1_HASH_PROP_ID, 0, &forged));
    EXPECT_FALSE(trv::chain::facts_of(leaf.get())->constraints.fCA);
    EXPECT_TRUE(trv::chain::facts_of(ca.get())->constraints.fCA);
}

// A context of the platform's is known by the thumbprint of its own bytes: a SHA-1 property set by
// hand to another certificate's neither finds that one's facts nor pushes them out, so they are
// not read again.
TEST(ChainTrust, CertificateFactsFollowTheBytesNotAHandSetThumbprint) {
    Cert ca = capi_test::cert("inter-gost");
    ASSERT_TRUE(trv::chain::facts_of(ca.get())->constraints.fCA);
    Bytes der = capi_test::pki("signer-gost2012-256.der");
    der[der.size() - 2] ^= 0x3c;  // bytes no other test has shown the process
    Cert leaf = cert_of(der);
    BYTE thumb[20];
    DWORD n = sizeof(thumb);
    ASSERT_TRUE(CertGetCertificateContextProperty(ca.get(), CERT_SHA1_HASH_PROP_ID, thumb, &n));
    CRYPT_HASH_BLOB forged{n, thumb};
    ASSERT_TRUE(CertSetCertificateContextProperty(leaf.get(), CERT_SHA1_HASH_PROP_ID, 0, &forged));
    const uint64_t before = trv::work::Read(trv::work::Event::kChainFactsRead);
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(trv::chain::facts_of(leaf.get())->constraints.fCA);
        EXPECT_TRUE(trv::chain::facts_of(ca.get())->constraints.fCA);
    }
    // The leaf's facts once, the CA's never again.
    EXPECT_EQ(trv::work::Read(trv::work::Event::kChainFactsRead) - before, 1u);
}

// A certificate's policy extensions are read with its other facts, once: builds of a chain that
// judge its valid-policy tree read none again.
TEST(ChainTrust, PolicyExtensionsAreReadWithTheFacts) {
    Store roots = pki_store({"root-gost"});
    Store inter = pki_store({"inter-gost"});
    Cert signer = capi_test::cert("signer-gost2012-256");
    Engine engine = exclusive_engine(roots.get(), inter.get());
    EXPECT_EQ(build(engine.get(), signer.get(), kIn2026)->TrustStatus.dwErrorStatus, 0u);
    const uint64_t before = trv::work::Read(trv::work::Event::kChainPoliciesRead);
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(build(engine.get(), signer.get(), kIn2026)->TrustStatus.dwErrorStatus, 0u);
    }
    EXPECT_EQ(trv::work::Read(trv::work::Event::kChainPoliciesRead), before);
}

// Signature verdicts are found by the two thumbprints and checked against both encodings: a
// spoilt certificate carrying the good one's thumbprint gets a verdict of its own, and a look-up
// hashes the short key, never the certificates.
TEST(ChainTrust, SignatureVerdictsAreFoundByThumbprintsAndCheckedAgainstTheBytes) {
    Store roots = pki_store({"root-rsa"});
    Store inter = pki_store({"inter-rsa"});
    Bytes der = capi_test::pki("signer-rsa.der");
    Bytes spoilt = der;
    spoilt[spoilt.size() - 3] ^= 0x21;
    Cert good = cert_of(der);
    Cert bad = cert_of(spoilt);
    BYTE thumb[20];
    DWORD n = sizeof(thumb);
    ASSERT_TRUE(CertGetCertificateContextProperty(good.get(), CERT_SHA1_HASH_PROP_ID, thumb, &n));
    CRYPT_HASH_BLOB forged{n, thumb};
    ASSERT_TRUE(CertSetCertificateContextProperty(bad.get(), CERT_SHA1_HASH_PROP_ID, 0, &forged));
    Engine engine = exclusive_engine(roots.get(), inter.get());
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(build(engine.get(), good.get(), kIn2026)->TrustStatus.dwErrorStatus, 0u);
        EXPECT_EQ(build(engine.get(), bad.get(), kIn2026)->TrustStatus.dwErrorStatus,
                  DWORD(CERT_TRUST_IS_NOT_SIGNATURE_VALID));
    }
    // Three links (end, intermediate, the root's own signature), each a look-up and at most a
    // store: a few short keys, far fewer bytes than one certificate.
    const uint64_t before = trv::work::Read(trv::work::Event::kChainVerdictKeyBytes);
    EXPECT_EQ(build(engine.get(), good.get(), kIn2026)->TrustStatus.dwErrorStatus, 0u);
    const uint64_t hashed = trv::work::Read(trv::work::Event::kChainVerdictKeyBytes) - before;
    EXPECT_GT(hashed, 0u);
    EXPECT_LE(hashed, 6u * 40u);
    EXPECT_LT(hashed, der.size());
}

// A certificate that several stores of a build hold (the call's extra store, the engine's own,
// its roots) is one candidate, looked at once: its copies are known by their bytes before anything
// is read of them.
TEST(ChainTrust, AnIssuerInManyStoresIsLookedAtOnce) {
    Store roots = pki_store({"root-rsa"});
    Store copies = pki_store({"inter-rsa", "root-rsa"});
    Store extra = pki_store({"inter-rsa", "root-rsa"});
    Cert signer = capi_test::cert("signer-rsa");
    Engine engine = exclusive_engine(roots.get(), copies.get());
    const uint64_t before = trv::work::Read(trv::work::Event::kChainNodesMade);
    Chain chain = build(engine.get(), signer.get(), kIn2026, extra.get());
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
    ASSERT_EQ(chain->rgpChain[0]->cElement, 3u);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kChainNodesMade) - before,
              3u);  // the end, the intermediate, the root
}

// The stores a build searches are listed once for the whole build, not again at each look-up of
// an issuer: a call's extra store is often a collection of many, each with a copy of the issuers.
TEST(ChainTrust, TheSourcesAreListedOncePerBuild) {
    Store roots = pki_store({"root-rsa"});
    Store others = capi_test::memory_store();
    Store extra(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    std::vector<Store> members;
    for (int i = 0; i < 6; ++i) {
        members.push_back(pki_store({"inter-rsa", "root-rsa"}));
        ASSERT_TRUE(CertAddStoreToCollection(extra.get(), members.back().get(), 0, 0));
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof(config);
    config.hExclusiveRoot = roots.get();
    config.hRestrictedOther = others.get();
    HCERTCHAINENGINE h = nullptr;
    ASSERT_TRUE(CertCreateCertificateChainEngine(&config, &h));
    Engine engine(h);
    Cert signer = capi_test::cert("signer-rsa");
    const uint64_t walked = trv::work::Read(trv::work::Event::kStoreWalkSegments);
    const uint64_t listed = trv::work::Read(trv::work::Event::kChainSourceStoresListed);
    Chain chain = build(engine.get(), signer.get(), kIn2026, extra.get());
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
    ASSERT_EQ(chain->rgpChain[0]->cElement, 3u);
    // The six members, the root store and the other store.
    EXPECT_EQ(trv::work::Read(trv::work::Event::kStoreWalkSegments) - walked +
                  trv::work::Read(trv::work::Event::kChainSourceStoresListed) - listed,
              8u);
}

// A certificate outside the restricted root store is looked up in no other root store, and a
// change of the system roots is still seen at the next build.
TEST(ChainTrust, TheRestrictedRootStoreIsAskedFirst) {
    Cert signer = capi_test::cert("signer-rsa");
    Store inter = pki_store({"inter-rsa"});
    Store restricted = pki_store({"root-rsa"});
    system_roots({"root-rsa"});
    // The local machine's Root exists (empty): a look-up there is one more look-up.
    Store machine(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
    ASSERT_NE(machine, nullptr);
    machine.reset();
    auto errors = [&] {
        Engine engine = restricted_engine(restricted.get(), nullptr);
        Chain chain = build(engine.get(), signer.get(), kIn2026, inter.get());
        return chain ? chain->TrustStatus.dwErrorStatus : ~0u;
    };
    EXPECT_EQ(errors(), 0u);
    const uint64_t lookups = trv::work::Read(trv::work::Event::kChainAnchorLookups);
    EXPECT_EQ(errors(), 0u);
    // The end and the intermediate: the restricted store each; the root: it and the user's Root.
    EXPECT_EQ(trv::work::Read(trv::work::Event::kChainAnchorLookups) - lookups, 4u);
    system_roots({});
    EXPECT_NE(errors(), 0u);
    system_roots({"root-rsa"});
    EXPECT_EQ(errors(), 0u);
}

// The store the end certificate belongs to is searched for its issuers.
TEST(ChainTrust, EndCertificateStoreHoldsIssuers) {
    Store roots = pki_store({"root-rsa"});
    Engine engine = exclusive_engine(roots.get());
    Store own = pki_store({"inter-rsa", "signer-rsa"});
    Cert signer = capi_test::cert("signer-rsa");
    PCCERT_CONTEXT in_store =
        CertFindCertificateInStore(own.get(), kEnc, 0, CERT_FIND_EXISTING, signer.get(), nullptr);
    ASSERT_NE(in_store, nullptr);
    Cert held(in_store);
    EXPECT_EQ(build(engine.get(), held.get(), kIn2026)->TrustStatus.dwErrorStatus, 0u);
    EXPECT_EQ(build(engine.get(), signer.get(), kIn2026)->TrustStatus.dwErrorStatus,
              DWORD(CERT_TRUST_IS_PARTIAL_CHAIN));
}

// An engine's additional stores serve every chain of the engine; an end certificate in the
// exclusive trusted-people store is trusted by itself.
TEST(ChainTrust, AdditionalStoresAndTrustedPeople) {
    Store roots = pki_store({"root-gost"});
    Store inter = pki_store({"inter-gost"});
    Cert signer = capi_test::cert("signer-gost2012-256");
    Engine engine = exclusive_engine(roots.get(), inter.get());
    Chain chain = build(engine.get(), signer.get(), kIn2026);
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
    EXPECT_EQ(chain->rgpChain[0]->cElement, 3u);

    Store people = pki_store({"signer-gost2012-256"});
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof(config);
    config.hExclusiveRoot = roots.get();
    config.hExclusiveTrustedPeople = people.get();
    HCERTCHAINENGINE h = nullptr;
    ASSERT_TRUE(CertCreateCertificateChainEngine(&config, &h));
    Engine peer_engine(h);
    Chain peer = build(peer_engine.get(), signer.get(), kIn2026);
    EXPECT_EQ(peer->TrustStatus.dwErrorStatus, 0u);
    EXPECT_EQ(peer->rgpChain[0]->cElement, 1u);
    EXPECT_EQ(element(peer.get(), 0).TrustStatus.dwInfoStatus, DWORD(CERT_TRUST_IS_PEER_TRUSTED));
}

// Application usage: null means any usage, an empty list none; the requested usage is judged on
// the end element.
TEST(ChainUsage, IntersectionOfTheExtendedKeyUsages) {
    Store roots = pki_store({"root-rsa"});
    Store inter = pki_store({"inter-rsa"});
    Engine engine = exclusive_engine(roots.get(), inter.get());

    Cert signer = capi_test::cert("signer-rsa");
    Chain any = build(engine.get(), signer.get(), kIn2026);
    EXPECT_EQ(element(any.get(), 0).pApplicationUsage, nullptr);

    Cert tsa = capi_test::cert("tsa-rsa");
    Chain stamping = build(engine.get(), tsa.get(), kIn2026, nullptr, 0, "1.3.6.1.5.5.7.3.8");
    EXPECT_EQ(stamping->TrustStatus.dwErrorStatus, 0u);
    const CERT_ENHKEY_USAGE* usage = element(stamping.get(), 0).pApplicationUsage;
    ASSERT_NE(usage, nullptr);
    ASSERT_EQ(usage->cUsageIdentifier, 1u);
    EXPECT_STREQ(usage->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.8");
    EXPECT_EQ(element(stamping.get(), 1).pApplicationUsage, nullptr);

    Chain wrong = build(engine.get(), tsa.get(), kIn2026, nullptr, 0, "1.3.6.1.5.5.7.3.9");
    EXPECT_EQ(wrong->TrustStatus.dwErrorStatus, DWORD(CERT_TRUST_IS_NOT_VALID_FOR_USAGE));
    EXPECT_EQ(base_policy(wrong.get()), DWORD(CERT_E_WRONG_USAGE));
}

// Revocation asked for without a revocation provider reachable: every element checked says
// "unknown", the root is left out when asked, and the chain is still built.
TEST(ChainRevocation, ElementsCheckedFollowTheFlags) {
    Store roots = pki_store({"root-rsa"});
    Store inter = pki_store({"inter-rsa"});
    Engine engine = exclusive_engine(roots.get(), inter.get());
    Cert signer = capi_test::cert("signer-rsa");
    struct FlagCase {
        DWORD flags;
        DWORD checked;
    };
    const FlagCase cases[] = {
        {0, 0},
        {CERT_CHAIN_REVOCATION_CHECK_END_CERT, 1},
        {CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE,
         2},
        {CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY, 3},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.flags);
        Chain chain = build(engine.get(), signer.get(), kIn2026, nullptr, c.flags);
        ASSERT_NE(chain, nullptr);
        for (DWORD i = 0; i < 3; ++i) {
            const CERT_CHAIN_ELEMENT& e = element(chain.get(), i);
            EXPECT_EQ(e.pRevocationInfo != nullptr, i < c.checked) << i;
            if (e.pRevocationInfo != nullptr) {
                EXPECT_EQ(e.pRevocationInfo->cbSize, sizeof(CERT_REVOCATION_INFO));
                EXPECT_EQ(e.TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED, 0u);
            }
        }
    }
}

// References: a duplicate outlives the original; the owner gives every reference back; a freed
// chain is refused, never read.
TEST(ChainContext, ReferencesAndOwner) {
    Store roots = pki_store({"root-rsa"});
    Store inter = pki_store({"inter-rsa"});
    Engine engine = exclusive_engine(roots.get(), inter.get());
    Cert signer = capi_test::cert("signer-rsa");
    PCCERT_CHAIN_CONTEXT raw = build(engine.get(), signer.get(), kIn2026).release();
    {
        ATL2::CCertChainContext owner(CertDuplicateCertificateChain(raw));
        ATL2::CCertChainContext copy(owner);
        EXPECT_EQ(copy.GetHandle(), raw);
        ATL2::CCertChainContext moved(std::move(copy));
        EXPECT_TRUE(copy.IsEmpty());
        CertFreeCertificateChain(raw);
        // The owners still hold the chain, and it is whole.
        EXPECT_EQ(moved->rgpChain[0]->rgpElement[0]->pCertContext->cbCertEncoded,
                  signer->cbCertEncoded);
    }
    CSP_SetLastError(0);
    EXPECT_EQ(CertDuplicateCertificateChain(raw), nullptr);
    EXPECT_NE(CSP_GetLastError(), 0u);
    // The engine may go before its chains.
    Chain kept = build(engine.get(), signer.get(), kIn2026);
    engine.reset();
    EXPECT_EQ(kept->TrustStatus.dwErrorStatus, 0u);
}

// One engine serves several threads at once, and may be freed while they build: each call holds
// the engine it started with.
TEST(ChainContext, ConcurrentBuildsShareOneEngine) {
    Store roots = pki_store({"root-rsa", "root-gost"});
    Store inter = pki_store({"inter-rsa", "inter-gost"});
    Engine engine = exclusive_engine(roots.get(), inter.get());
    Cert rsa = capi_test::cert("signer-rsa");
    Cert gost = capi_test::cert("signer-gost2012-256");
    HCERTCHAINENGINE h = engine.get();
    std::atomic<int> good{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                CERT_CHAIN_PARA para{};
                para.cbSize = CERT_CHAIN_PARA_CLASSIC_SIZE;
                FILETIME when = kIn2026;
                PCCERT_CHAIN_CONTEXT chain = nullptr;
                PCCERT_CONTEXT c = (t + i) % 2 ? rsa.get() : gost.get();
                if (CertGetCertificateChain(h, c, &when, nullptr, &para, 0, nullptr, &chain)) {
                    good += chain->TrustStatus.dwErrorStatus == 0 ? 1 : 0;
                    CertFreeCertificateChain(CertDuplicateCertificateChain(chain));
                    CertFreeCertificateChain(chain);
                } else {
                    refused += CSP_GetLastError() == ERROR_INVALID_HANDLE ? 1 : 0;
                }
            }
        });
    }
    engine.reset();
    for (std::thread& th : threads) {
        th.join();
    }
    // Every call either built a good chain or found the engine already gone.
    EXPECT_EQ(good + refused, 32);
}

// Bad arguments and handles fail with a non-zero last error and leave the outputs null.
TEST(ChainContext, BadInput) {
    Cert signer = capi_test::cert("signer-rsa");
    CERT_CHAIN_PARA para{};
    para.cbSize = CERT_CHAIN_PARA_CLASSIC_SIZE;
    FILETIME t = kIn2026;
    PCCERT_CHAIN_CONTEXT chain = reinterpret_cast<PCCERT_CHAIN_CONTEXT>(0x1234);
    auto refused = [&](HCERTCHAINENGINE engine, PCCERT_CONTEXT c, PCERT_CHAIN_PARA p) {
        CSP_SetLastError(0);
        BOOL ok = CertGetCertificateChain(engine, c, &t, nullptr, p, 0, nullptr, &chain);
        return !ok && CSP_GetLastError() != 0 && chain == nullptr;
    };
    EXPECT_TRUE(refused(nullptr, nullptr, &para));
    EXPECT_TRUE(refused(nullptr, signer.get(), nullptr));
    CERT_CONTEXT forged = *signer;
    EXPECT_TRUE(refused(nullptr, &forged, &para));
    EXPECT_TRUE(refused(reinterpret_cast<HCERTCHAINENGINE>(0x5678), signer.get(), &para));
    CERT_CHAIN_PARA small = para;
    small.cbSize = 8;
    EXPECT_TRUE(refused(nullptr, signer.get(), &small));
    CERT_CHAIN_PARA no_list = para;
    no_list.RequestedUsage.Usage.cUsageIdentifier = 2;
    EXPECT_TRUE(refused(nullptr, signer.get(), &no_list));

    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = 40;
    HCERTCHAINENGINE h = reinterpret_cast<HCERTCHAINENGINE>(0x99);
    CSP_SetLastError(0);
    EXPECT_FALSE(CertCreateCertificateChainEngine(&config, &h));
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(CSP_GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    config.cbSize = sizeof(config);
    config.cAdditionalStore = 1;
    EXPECT_FALSE(CertCreateCertificateChainEngine(&config, &h));
    HCERTSTORE bogus = reinterpret_cast<HCERTSTORE>(0x4242);
    config.rghAdditionalStore = &bogus;
    CSP_SetLastError(0);
    EXPECT_FALSE(CertCreateCertificateChainEngine(&config, &h));
    EXPECT_NE(CSP_GetLastError(), 0u);
    // Freeing what is not an engine or a chain touches nothing.
    CertFreeCertificateChainEngine(reinterpret_cast<HCERTCHAINENGINE>(0x7777));
    CertFreeCertificateChain(reinterpret_cast<PCCERT_CHAIN_CONTEXT>(0x7777));
}

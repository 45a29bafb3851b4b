// Chain policies: the built-in base and basic-constraints policies, dispatch of OID-string and
// numbered policies to installed functions, registrations, and the revocation verdicts.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "capi/chain/chain_impl.h"
#include "chain_util.h"
#include "support/work.h"

using namespace chain_test;

namespace {

const FILETIME kIn2026 = day(2026, 1, 1);

struct Fixture {
    Store roots = pki_store({"root-rsa"});
    Store inter = pki_store({"inter-rsa"});
    Engine engine = exclusive_engine(roots.get(), inter.get());

    Chain chain_of(const char* name, FILETIME t = kIn2026) {
        Cert c = capi_test::cert(name);
        return build(engine.get(), c.get(), t);
    }
};

CERT_CHAIN_POLICY_STATUS run(LPCSTR policy, PCCERT_CHAIN_CONTEXT chain, DWORD flags,
                             BOOL* result = nullptr) {
    CERT_CHAIN_POLICY_PARA para{sizeof(para), flags, nullptr};
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    BOOL ok = CertVerifyCertificateChainPolicy(policy, chain, &para, &status);
    if (result != nullptr) {
        *result = ok;
    } else {
        EXPECT_TRUE(ok) << std::hex << CSP_GetLastError();
    }
    return status;
}

// What the installed policy function saw.
struct Seen {
    LPCSTR oid = nullptr;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    DWORD flags = 0;
    int calls = 0;
};
Seen g_seen;

BOOL WINAPI recording_policy(LPCSTR oid, PCCERT_CHAIN_CONTEXT chain, PCERT_CHAIN_POLICY_PARA para,
                             PCERT_CHAIN_POLICY_STATUS status) {
    g_seen.oid = oid;
    g_seen.chain = chain;
    g_seen.flags = para != nullptr ? para->dwFlags : 0;
    ++g_seen.calls;
    status->dwError = static_cast<DWORD>(CERT_E_WRONG_USAGE);
    status->lChainIndex = 0;
    status->lElementIndex = 0;
    return TRUE;
}

BOOL WINAPI failing_policy(LPCSTR, PCCERT_CHAIN_CONTEXT, PCERT_CHAIN_POLICY_PARA,
                           PCERT_CHAIN_POLICY_STATUS) {
    CSP_SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

void install(LPCSTR oid, PFN_CERT_DLL_VERIFY_CERTIFICATE_CHAIN_POLICY fn) {
    void* address = nullptr;
    std::memcpy(&address, &fn, sizeof(address));
    CRYPT_OID_FUNC_ENTRY entry{oid, address};
    ASSERT_TRUE(CryptInstallOIDFunctionAddress(
        nullptr, X509_ASN_ENCODING, CRYPT_OID_VERIFY_CERTIFICATE_CHAIN_POLICY_FUNC, 1, &entry, 0));
}

}  // namespace

// The base policy: the gravest fault decides, with the index of the element showing it; the
// waiver flags set faults aside.
TEST(ChainPolicy, BaseVerdictsAndWaivers) {
    Fixture f;
    Chain good = f.chain_of("signer-rsa");
    CERT_CHAIN_POLICY_STATUS s = run(CERT_CHAIN_POLICY_BASE, good.get(), 0);
    EXPECT_EQ(s.dwError, 0u);
    EXPECT_EQ(s.lChainIndex, -1);
    EXPECT_EQ(s.lElementIndex, -1);

    Chain expired = f.chain_of("expired-rsa");
    s = run(CERT_CHAIN_POLICY_BASE, expired.get(), 0);
    EXPECT_EQ(s.dwError, DWORD(CERT_E_EXPIRED));
    EXPECT_EQ(s.lChainIndex, 0);
    EXPECT_EQ(s.lElementIndex, 0);
    EXPECT_EQ(base_policy(expired.get(), CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG), 0u);

    // Before 2025 the whole chain is out of time; the root was already untrusted elsewhere.
    Store other = pki_store({"root-gost"});
    Engine foreign = exclusive_engine(other.get(), f.inter.get());
    Cert signer = capi_test::cert("signer-rsa");
    Store root = pki_store({"root-rsa"});
    Chain untrusted = build(foreign.get(), signer.get(), kIn2026, root.get());
    EXPECT_EQ(untrusted->TrustStatus.dwErrorStatus, DWORD(CERT_TRUST_IS_UNTRUSTED_ROOT));
    s = run(CERT_CHAIN_POLICY_BASE, untrusted.get(), 0);
    EXPECT_EQ(s.dwError, DWORD(CERT_E_UNTRUSTEDROOT));
    EXPECT_EQ(s.lElementIndex, 2);
    EXPECT_EQ(base_policy(untrusted.get(), CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG), 0u);

    // Revocation not checked: a verdict unless waived for the element's place.
    Cert c = capi_test::cert("signer-rsa");
    Chain unknown = build(f.engine.get(), c.get(), kIn2026, nullptr,
                          CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
    if (unknown->TrustStatus.dwErrorStatus & CERT_TRUST_REVOCATION_STATUS_UNKNOWN) {
        EXPECT_EQ(base_policy(unknown.get()), DWORD(CRYPT_E_NO_REVOCATION_CHECK));
        EXPECT_EQ(base_policy(unknown.get(), CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG),
                  DWORD(CRYPT_E_NO_REVOCATION_CHECK));
        EXPECT_EQ(base_policy(unknown.get(), CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG |
                                                 CERT_CHAIN_POLICY_IGNORE_CA_REV_UNKNOWN_FLAG),
                  0u);
    }
}

// Basic constraints: the end element's role as asked, every issuer a CA.
TEST(ChainPolicy, BasicConstraints) {
    Fixture f;
    Chain signer = f.chain_of("signer-rsa");
    Chain ca = f.chain_of("inter-rsa");
    struct Row {
        PCCERT_CHAIN_CONTEXT chain;
        DWORD flags;
        DWORD error;
    };
    const Row rows[] = {
        {signer.get(), 0, 0},
        {signer.get(), BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_END_ENTITY_FLAG, 0},
        {signer.get(), BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_CA_FLAG,
         DWORD(TRUST_E_BASIC_CONSTRAINTS)},
        {ca.get(), BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_CA_FLAG, 0},
        {ca.get(), BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_END_ENTITY_FLAG,
         DWORD(TRUST_E_BASIC_CONSTRAINTS)},
        {ca.get(),
         BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_CA_FLAG |
             BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_END_ENTITY_FLAG,
         0},
    };
    for (const Row& r : rows) {
        CERT_CHAIN_POLICY_STATUS s = run(CERT_CHAIN_POLICY_BASIC_CONSTRAINTS, r.chain, r.flags);
        EXPECT_EQ(s.dwError, r.error) << std::hex << r.flags;
        if (r.error != 0) {
            EXPECT_EQ(s.lElementIndex, 0);
        }
    }
}

// OID-string policies reach the function installed for them with the caller's arguments; an
// installed numbered policy comes before the built-in one; a policy nobody installed is an
// error.
TEST(ChainPolicy, DispatchToInstalledFunctions) {
    Fixture f;
    Chain chain = f.chain_of("signer-rsa");
    const char* oid = "{B52FF66F-13A5-402C-B958-A3A6B5300FB6}";
    install(oid, recording_policy);
    g_seen = Seen();
    std::string copy = oid;  // looked up by value, not by pointer
    CERT_CHAIN_POLICY_STATUS s = run(copy.c_str(), chain.get(), 0x20000);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_STREQ(g_seen.oid, oid);
    EXPECT_EQ(g_seen.chain, chain.get());
    EXPECT_EQ(g_seen.flags, 0x20000u);
    EXPECT_EQ(s.dwError, DWORD(CERT_E_WRONG_USAGE));

    install(CERT_CHAIN_POLICY_BASIC_CONSTRAINTS, recording_policy);
    g_seen = Seen();
    s = run(CERT_CHAIN_POLICY_BASIC_CONSTRAINTS, chain.get(), 0);
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.oid, CERT_CHAIN_POLICY_BASIC_CONSTRAINTS);

    install("1.2.3.4.5.failing", failing_policy);
    BOOL ok = TRUE;
    run("1.2.3.4.5.failing", chain.get(), 0, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(CSP_GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    CSP_SetLastError(0);
    run("1.2.3.4.5.nobody", chain.get(), 0, &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(CSP_GetLastError(), 0u);

    // A chain that is not one, and a status too small, are refused before any policy runs.
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    EXPECT_FALSE(CertVerifyCertificateChainPolicy(
        CERT_CHAIN_POLICY_BASE, reinterpret_cast<PCCERT_CHAIN_CONTEXT>(&status), nullptr, &status));
    status.cbSize = 8;
    EXPECT_FALSE(
        CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain.get(), nullptr, &status));
}

// An address the process installed is handed out without taking a module reference (every
// policy check looks its policy up), by OID string and by number alike, and its handle frees.
TEST(ChainPolicy, InstalledAddressesTakeNoModuleReference) {
    const char* oid = "1.2.3.4.5.installed-lookup";
    install(oid, recording_policy);
    install(reinterpret_cast<LPCSTR>(uintptr_t(4077)), recording_policy);
    HCRYPTOIDFUNCSET set =
        CryptInitOIDFunctionSet(CRYPT_OID_VERIFY_CERTIFICATE_CHAIN_POLICY_FUNC, 0);
    ASSERT_NE(set, nullptr);
    const uint64_t before = trv::work::Read(trv::work::Event::kOidModuleReferences);
    for (LPCSTR id : {oid, reinterpret_cast<LPCSTR>(uintptr_t(4077))}) {
        for (int round = 0; round < 3; ++round) {
            void* address = nullptr;
            HCRYPTOIDFUNCADDR hold = nullptr;
            ASSERT_TRUE(CryptGetOIDFunctionAddress(
                set, X509_ASN_ENCODING, id, CRYPT_GET_INSTALLED_OID_FUNC_FLAG, &address, &hold));
            EXPECT_NE(address, nullptr);
            EXPECT_NE(hold, nullptr);
            EXPECT_TRUE(CryptFreeOIDFunctionAddress(hold, 0));
        }
    }
    EXPECT_EQ(trv::work::Read(trv::work::Event::kOidModuleReferences), before);
    // Another number is not it.
    void* address = nullptr;
    HCRYPTOIDFUNCADDR hold = nullptr;
    EXPECT_FALSE(CryptGetOIDFunctionAddress(set, X509_ASN_ENCODING,
                                            reinterpret_cast<LPCSTR>(uintptr_t(407)),
                                            CRYPT_GET_INSTALLED_OID_FUNC_FLAG, &address, &hold));
}

// A registration names a function of a module that is already loaded; a module that is not
// loaded is never loaded because of one.
TEST(ChainPolicy, RegisteredFunctionsComeFromLoadedModulesOnly) {
    const char* func = "TrvTestFunctionSet";
    ASSERT_TRUE(CryptRegisterOIDFunction(0, func, "1.2.3.9.1", L"libc.so.6", "abs"));
    ASSERT_TRUE(CryptRegisterOIDFunction(0, func, "1.2.3.9.2", L"libtrv-never-there.so.7", "abs"));
    HCRYPTOIDFUNCSET set = CryptInitOIDFunctionSet(func, 0);
    ASSERT_NE(set, nullptr);
    void* address = nullptr;
    HCRYPTOIDFUNCADDR hold = nullptr;
    ASSERT_TRUE(CryptGetOIDFunctionAddress(set, X509_ASN_ENCODING, "1.2.3.9.1", 0, &address, &hold))
        << std::hex << CSP_GetLastError();
    EXPECT_EQ(address, dlsym(RTLD_DEFAULT, "abs"));
    EXPECT_TRUE(CryptFreeOIDFunctionAddress(hold, 0));
    EXPECT_FALSE(CryptFreeOIDFunctionAddress(hold, 0));

    CSP_SetLastError(0);
    EXPECT_FALSE(
        CryptGetOIDFunctionAddress(set, X509_ASN_ENCODING, "1.2.3.9.2", 0, &address, &hold));
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(CSP_GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // Installed functions only.
    EXPECT_FALSE(CryptGetOIDFunctionAddress(set, X509_ASN_ENCODING, "1.2.3.9.1",
                                            CRYPT_GET_INSTALLED_OID_FUNC_FLAG, &address, &hold));
    ASSERT_TRUE(CryptUnregisterOIDFunction(0, func, "1.2.3.9.1"));
    EXPECT_FALSE(
        CryptGetOIDFunctionAddress(set, X509_ASN_ENCODING, "1.2.3.9.1", 0, &address, &hold));
    EXPECT_FALSE(CryptGetOIDFunctionAddress(reinterpret_cast<HCRYPTOIDFUNCSET>(&address),
                                            X509_ASN_ENCODING, "1.2.3.9.1", 0, &address, &hold));
}

// The trust bits a revocation result stands for.
TEST(ChainRevocation, ResultsToTrustBits) {
    struct Row {
        HRESULT result;
        DWORD bits;
    };
    const Row rows[] = {
        {S_OK, 0},
        {CRYPT_E_REVOKED, CERT_TRUST_IS_REVOKED},
        {CRYPT_E_REVOCATION_OFFLINE,
         CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION},
        {CRYPT_E_NO_REVOCATION_CHECK, CERT_TRUST_REVOCATION_STATUS_UNKNOWN},
        {E_FAIL, CERT_TRUST_REVOCATION_STATUS_UNKNOWN},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(trv::chain::revocation_trust_errors(static_cast<DWORD>(r.result)), r.bits)
            << std::hex << r.result;
    }
}

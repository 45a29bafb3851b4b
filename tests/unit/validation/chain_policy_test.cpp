// The library's chain-policy callbacks over chains of the test PKI: signature, time-stamp
// signing and OCSP signing through CertVerifyCertificateChainPolicy, the basic-constraints
// policy, and the checks of the structures callers pass.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "chain_util.h"
#include "support/process_state.h"
#include "support/support.h"
#include "support/work.h"
#include "trovane_validation.h"
#include "validation/engine/policy_verification.h"

using namespace chain_test;

namespace {

const FILETIME kIn2026 = day(2026, 1, 1);

struct Fixture {
    Store roots = pki_store({"root-rsa", "root-gost"});
    Store inter = pki_store({"inter-rsa", "inter-gost"});
    Engine engine = exclusive_engine(roots.get(), inter.get());

    Fixture() { EXPECT_TRUE(TrvRegisterChainPolicies()); }

    Chain chain_of(const char* name, FILETIME t = kIn2026) {
        Cert c = capi_test::cert(name);
        return build(engine.get(), c.get(), t);
    }
};

struct Outcome {
    BOOL ok;
    DWORD lastError;
    CERT_CHAIN_POLICY_STATUS status;
};

Outcome run(LPCSTR policy, PCCERT_CHAIN_CONTEXT chain, DWORD flags, void* extraPara = nullptr,
            void* extraStatus = nullptr, DWORD statusSize = sizeof(CERT_CHAIN_POLICY_STATUS)) {
    CERT_CHAIN_POLICY_PARA para{sizeof(para), flags, extraPara};
    Outcome o{};
    o.status.cbSize = statusSize;
    o.status.pvExtraPolicyStatus = extraStatus;
    o.ok = CertVerifyCertificateChainPolicy(policy, chain, &para, &o.status);
    o.lastError = CSP_GetLastError();
    return o;
}

Bytes sha1(const CRYPTOAPI_BLOB& b) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(b.pbData, b.cbData, out.data());
    return out;
}
Bytes sha1(const CRYPT_BIT_BLOB& b) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(b.pbData, b.cbData, out.data());
    return out;
}

// The CertID (SHA-1) of a certificate, with its serial little-endian as CERT_INFO holds it.
struct CertId {
    Bytes nameHash, keyHash, serial;
    OCSP_CERT_ID id{};

    CertId(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer)
        : nameHash(sha1(cert->pCertInfo->Issuer)),
          keyHash(sha1(issuer->pCertInfo->SubjectPublicKeyInfo.PublicKey)),
          serial(capi_test::blob_bytes(cert->pCertInfo->SerialNumber)) {
        id.HashAlgorithm.pszObjId = const_cast<LPSTR>("1.3.14.3.2.26");
        id.IssuerNameHash = {static_cast<DWORD>(nameHash.size()), nameHash.data()};
        id.IssuerKeyHash = {static_cast<DWORD>(keyHash.size()), keyHash.data()};
        id.SerialNumber = {static_cast<DWORD>(serial.size()), serial.data()};
    }
};

TEST(ChainPolicyCallbacks, SignaturePolicyTable) {
    Fixture f;
    struct Row {
        const char* cert;
        DWORD dwError;    // without an extra status
        DWORD extraBits;  // with one (dwError then stays 0)
    } rows[] = {
        {"signer-rsa", 0, 0},
        {"signer-gost2012-256", 0, 0},
        {"tsa-rsa", 0, 0},  // digitalSignature
        {"kx-rsa", static_cast<DWORD>(CERT_E_WRONG_USAGE), TRV_SIGNATURE_KEY_USAGE_MISSING},
        {"kx-gost2012-256", static_cast<DWORD>(CERT_E_WRONG_USAGE),
         TRV_SIGNATURE_KEY_USAGE_MISSING},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cert);
        Chain chain = f.chain_of(r.cert);
        Outcome plain = run(TRV_CERT_CHAIN_POLICY_SIGNATURE, chain.get(),
                            TRV_CHAIN_POLICY_NO_KEY_USAGE_TIME_FLAG);
        ASSERT_TRUE(plain.ok) << std::hex << plain.lastError;
        EXPECT_EQ(plain.status.dwError, r.dwError);
        EXPECT_EQ(plain.status.lElementIndex, r.dwError != 0 ? 0 : -1);

        TRVPRIVATEKEY_USAGE_PERIOD_EXTRA_CERT_CHAIN_POLICY_STATUS extra{sizeof(extra), 99, 5, 5};
        Outcome withExtra = run(TRV_CERT_CHAIN_POLICY_SIGNATURE, chain.get(),
                                TRV_CHAIN_POLICY_NO_KEY_USAGE_TIME_FLAG, nullptr, &extra);
        ASSERT_TRUE(withExtra.ok);
        EXPECT_EQ(withExtra.status.dwError, 0u);
        EXPECT_EQ(extra.dwError, r.extraBits);
    }
}

TEST(ChainPolicyCallbacks, TimestampSigningPolicyTable) {
    Fixture f;
    struct Row {
        const char* cert;
        DWORD flags;
        bool ok;      // callback result
        bool passes;  // dwError 0
    } rows[] = {
        {"tsa-rsa", 0, true, true},
        {"tsa-gost", TRV_CHAIN_POLICY_TSP_EKU_NOT_SOLE_FLAG, true, true},
        {"signer-rsa", 0, true, false},  // no id-kp-timeStamping
        {"ocsp-rsa", 0, true, false},
        {"tsa-rsa", 0x10000, false, false},  // unknown flag
        {"tsa-rsa", 0x60000, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cert) + " flags " + std::to_string(r.flags));
        Chain chain = f.chain_of(r.cert);
        Outcome o = run(TRV_CERT_CHAIN_POLICY_TIMESTAMP_SIGNING, chain.get(), r.flags);
        EXPECT_EQ(o.ok, r.ok ? TRUE : FALSE);
        if (!r.ok) {
            EXPECT_EQ(o.lastError, 87u);
            continue;
        }
        EXPECT_EQ(o.status.dwError == 0, r.passes) << std::hex << o.status.dwError;
        if (!r.passes) {
            EXPECT_EQ(o.status.dwError, static_cast<DWORD>(CERT_E_WRONG_USAGE));
        }
    }
}

TEST(ChainPolicyCallbacks, OcspSigningPolicyTable) {
    Fixture f;
    Cert signerRsa = capi_test::cert("signer-rsa");
    Cert interRsa = capi_test::cert("inter-rsa");
    Cert rootRsa = capi_test::cert("root-rsa");
    Cert signerGost = capi_test::cert("signer-gost2012-256");
    Cert interGost = capi_test::cert("inter-gost");
    Cert ocspRsa = capi_test::cert("ocsp-rsa");
    CertId underInterRsa(signerRsa.get(), interRsa.get());
    CertId underRootRsa(interRsa.get(), rootRsa.get());
    CertId underInterGost(signerGost.get(), interGost.get());
    CertId itself(ocspRsa.get(), interRsa.get());               // the responder's own status
    CertId sameNameOtherKey(signerRsa.get(), interGost.get());  // inter-rsa's name, another key

    struct Row {
        const char* responder;
        std::vector<OCSP_CERT_ID> ids;
        DWORD extraBits;
        std::vector<DWORD> statuses;
    } rows[] = {
        // Delegated responder of inter-rsa: only what inter-rsa issued.
        {"ocsp-rsa", {underInterRsa.id}, 0, {1}},
        {"ocsp-rsa",
         {underInterRsa.id, underInterGost.id, underInterRsa.id},
         TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED,
         {1, 0, 1}},
        {"ocsp-rsa", {underRootRsa.id}, TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED, {0}},
        {"ocsp-rsa", {itself.id}, TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED, {0}},  // cyclic
        // A CA signs for what it issued with the key that issued it, whatever its key usage says
        // of digitalSignature and nonRepudiation (the test CAs have keyCertSign and cRLSign).
        {"inter-rsa", {underInterRsa.id}, 0, {1}},
        {"inter-rsa", {underInterRsa.id, underInterRsa.id}, 0, {1, 1}},
        {"root-rsa", {underRootRsa.id}, 0, {1}},
        // For what another CA issued it is any signer: the signature policy holds, and the CertID
        // is not its own.
        {"inter-rsa",
         {underInterGost.id},
         TRV_SIGNATURE_KEY_USAGE_MISSING | TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED,
         {0}},
        {"root-rsa",
         {underInterRsa.id},
         TRV_SIGNATURE_KEY_USAGE_MISSING | TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED,
         {0}},
        {"inter-rsa",
         {underInterRsa.id, underInterGost.id},
         TRV_SIGNATURE_KEY_USAGE_MISSING | TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED,
         {1, 0}},
        // The issuer's name with another CA's key: neither the delegated responder nor the CA
        // of that name answers for it.
        {"ocsp-rsa", {sameNameOtherKey.id}, TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED, {0}},
        {"inter-rsa",
         {sameNameOtherKey.id},
         TRV_SIGNATURE_KEY_USAGE_MISSING | TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED,
         {0}},
        // An end entity without id-kp-OCSPSigning: no CertID is checked.
        {"signer-rsa", {underInterRsa.id}, TRV_OCSP_SIGNING_EKU_MISSING, {0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.responder) + " with " + std::to_string(r.ids.size()));
        Chain chain = f.chain_of(r.responder);
        std::vector<OCSP_CERT_ID> ids = r.ids;
        TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA para{
            sizeof(para), nullptr, static_cast<DWORD>(ids.size()), ids.data(), nullptr};
        std::vector<DWORD> statuses(ids.size(), 7);
        TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS extra{sizeof(extra),  0, 0, 0, 0,
                                                             statuses.data()};
        Outcome o = run(TRV_CERT_CHAIN_POLICY_OCSP_SIGNING, chain.get(), 0, &para, &extra);
        ASSERT_TRUE(o.ok) << std::hex << o.lastError;
        EXPECT_EQ(o.status.dwError, 0u);
        EXPECT_EQ(extra.dwError, r.extraBits);
        EXPECT_EQ(statuses, r.statuses);
        EXPECT_EQ(extra.fOcspNoCheck, std::string(r.responder) == "ocsp-rsa" ? 1 : 0);

        // Without an extra status the first refusal is the verdict.
        Outcome bare = run(TRV_CERT_CHAIN_POLICY_OCSP_SIGNING, chain.get(), 0, &para);
        ASSERT_TRUE(bare.ok);
        EXPECT_EQ(bare.status.dwError,
                  r.extraBits != 0 ? static_cast<DWORD>(CERT_E_WRONG_USAGE) : 0u);
    }
}

TEST(ChainPolicyCallbacks, AuthorizedResponderSignsForAnyIssuer) {
    Fixture f;
    Cert signerGost = capi_test::cert("signer-gost2012-256");
    Cert interGost = capi_test::cert("inter-gost");
    CertId foreign(signerGost.get(), interGost.get());
    Chain chain = f.chain_of("ocsp-rsa");
    static int calls;
    calls = 0;  // also when the program runs its tests more than once
    PFN_TRV_IS_OCSP_AUTHORIZED yes = [](PCCERT_CONTEXT) -> BOOL { return ++calls, TRUE; };
    DWORD status = 0;
    TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA para{sizeof(para), nullptr, 1, &foreign.id, yes};
    TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS extra{sizeof(extra), 0, 0, 0, 0, &status};
    Outcome o = run(TRV_CERT_CHAIN_POLICY_OCSP_SIGNING, chain.get(), 0, &para, &extra);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(extra.dwError, 0u);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(calls, 1);

    // A parameter structure of 32 bytes carries no authorization function.
    para.cbSize = 32;
    status = 0;
    o = run(TRV_CERT_CHAIN_POLICY_OCSP_SIGNING, chain.get(), 0, &para, &extra);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(extra.dwError, TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(calls, 1);
}

// A CertID whose hashes are made with the EVP digest md and labelled with oid (which need not be
// md's, to make a CertID of the wrong hash length).
struct CertIdUnder {
    Bytes nameHash, keyHash, serial;
    OCSP_CERT_ID id{};

    static Bytes digest(const EVP_MD* md, const BYTE* data, DWORD size) {
        Bytes out(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        EXPECT_EQ(EVP_Digest(data, size, out.data(), &n, md, nullptr), 1);
        out.resize(n);
        return out;
    }
    CertIdUnder(PCCERT_CONTEXT cert, PCCERT_CONTEXT issuer, const EVP_MD* md, const char* oid)
        : nameHash(digest(md, cert->pCertInfo->Issuer.pbData, cert->pCertInfo->Issuer.cbData)),
          keyHash(digest(md, issuer->pCertInfo->SubjectPublicKeyInfo.PublicKey.pbData,
                         issuer->pCertInfo->SubjectPublicKeyInfo.PublicKey.cbData)),
          serial(capi_test::blob_bytes(cert->pCertInfo->SerialNumber)) {
        id.HashAlgorithm.pszObjId = const_cast<LPSTR>(oid);
        id.IssuerNameHash = {static_cast<DWORD>(nameHash.size()), nameHash.data()};
        id.IssuerKeyHash = {static_cast<DWORD>(keyHash.size()), keyHash.data()};
        id.SerialNumber = {static_cast<DWORD>(serial.size()), serial.data()};
    }
};

// The responder's issuer (or, for a CA, its own name and key) is hashed under each CertID's own
// algorithm, a call with CertIDs of several algorithms included.
TEST(ChainPolicyCallbacks, OcspSigningPolicyCertIdsOfEachHashAlgorithm) {
    Fixture f;
    Cert signerRsa = capi_test::cert("signer-rsa");
    Cert interRsa = capi_test::cert("inter-rsa");
    Cert signerGost = capi_test::cert("signer-gost2012-256");
    Cert interGost = capi_test::cert("inter-gost");
    const char* kSha1 = "1.3.14.3.2.26";
    const char* kSha256 = "2.16.840.1.101.3.4.2.1";
    const char* kSha384 = "2.16.840.1.101.3.4.2.2";
    const char* kSha512 = "2.16.840.1.101.3.4.2.3";
    CertIdUnder sha1(signerRsa.get(), interRsa.get(), EVP_sha1(), kSha1);
    CertIdUnder sha256(signerRsa.get(), interRsa.get(), EVP_sha256(), kSha256);
    CertIdUnder sha384(signerRsa.get(), interRsa.get(), EVP_sha384(), kSha384);
    CertIdUnder sha512(signerRsa.get(), interRsa.get(), EVP_sha512(), kSha512);
    CertIdUnder foreign256(signerGost.get(), interGost.get(), EVP_sha256(), kSha256);
    CertIdUnder unknown(signerRsa.get(), interRsa.get(), EVP_sha256(), "1.2.3.4.5");
    CertIdUnder mislabelled(signerRsa.get(), interRsa.get(), EVP_sha256(), kSha1);

    const DWORD kNotAllowed = TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED;
    const DWORD kOtherCa = TRV_SIGNATURE_KEY_USAGE_MISSING | kNotAllowed;
    struct Row {
        const char* responder;
        std::vector<OCSP_CERT_ID> ids;
        DWORD extraBits;
        std::vector<DWORD> statuses;
    } rows[] = {
        {"ocsp-rsa", {sha256.id}, 0, {1}},
        {"ocsp-rsa", {sha512.id, sha1.id}, 0, {1, 1}},
        // Four algorithms in one call, each asked twice.
        {"ocsp-rsa",
         {sha1.id, sha256.id, sha384.id, sha512.id, sha384.id, sha1.id, sha512.id},
         0,
         {1, 1, 1, 1, 1, 1, 1}},
        {"ocsp-rsa", {sha256.id, foreign256.id, sha384.id}, kNotAllowed, {1, 0, 1}},
        {"ocsp-rsa", {unknown.id, sha256.id}, kNotAllowed, {0, 1}},
        {"ocsp-rsa", {mislabelled.id}, kNotAllowed, {0}},
        // The CA itself: every CertID must name it, whatever their algorithms.
        {"inter-rsa", {sha256.id, sha1.id, sha384.id, sha512.id}, 0, {1, 1, 1, 1}},
        {"inter-rsa", {sha256.id, foreign256.id}, kOtherCa, {1, 0}},
        {"inter-rsa", {sha384.id, unknown.id}, kOtherCa, {1, 0}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.responder) + " with " + std::to_string(r.ids.size()));
        Chain chain = f.chain_of(r.responder);
        std::vector<OCSP_CERT_ID> ids = r.ids;
        TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA para{
            sizeof(para), nullptr, static_cast<DWORD>(ids.size()), ids.data(), nullptr};
        std::vector<DWORD> statuses(ids.size(), 7);
        TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS extra{sizeof(extra),  0, 0, 0, 0,
                                                             statuses.data()};
        Outcome o = run(TRV_CERT_CHAIN_POLICY_OCSP_SIGNING, chain.get(), 0, &para, &extra);
        ASSERT_TRUE(o.ok) << std::hex << o.lastError;
        EXPECT_EQ(o.status.dwError, 0u);
        EXPECT_EQ(extra.dwError, r.extraBits);
        EXPECT_EQ(statuses, r.statuses);
    }
}

TEST(ChainPolicyCallbacks, StructuresOfTheWrongSizeAreRefused) {
    Fixture f;
    Chain chain = f.chain_of("signer-rsa");
    for (LPCSTR policy : {TRV_CERT_CHAIN_POLICY_SIGNATURE, TRV_CERT_CHAIN_POLICY_TIMESTAMP_SIGNING,
                          TRV_CERT_CHAIN_POLICY_OCSP_SIGNING}) {
        SCOPED_TRACE(policy);
        // A status of 32 bytes: refused.
        Outcome o = run(policy, chain.get(), 0, nullptr, nullptr, 32);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.lastError, 87u);

        // An extra status of the wrong size.
        DWORD junk[8] = {12};
        o = run(policy, chain.get(), 0, nullptr, junk);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.lastError, 87u);

        // An extra parameter structure larger than its type.
        DWORD bigPara[12] = {48};
        o = run(policy, chain.get(), 0, bigPara);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.lastError, 87u);
    }
    // A CertID array with a hole.
    OCSP_CERT_ID empty{};
    TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA para{sizeof(para), nullptr, 1, &empty, nullptr};
    Outcome o = run(TRV_CERT_CHAIN_POLICY_OCSP_SIGNING, chain.get(), 0, &para);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.lastError, 87u);
    // OCSP flags must stay below 0x10000.
    o = run(TRV_CERT_CHAIN_POLICY_OCSP_SIGNING, chain.get(), 0x10000);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.lastError, 87u);
}

TEST(ChainPolicyCallbacks, PoliciesWithoutParametersCheckWithFlagsZero) {
    Fixture f;
    Chain tsa = f.chain_of("tsa-rsa");
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    ASSERT_TRUE(CertVerifyCertificateChainPolicy(TRV_CERT_CHAIN_POLICY_TIMESTAMP_SIGNING, tsa.get(),
                                                 nullptr, &status));
    EXPECT_EQ(status.dwError, 0u);
    Chain ocsp = f.chain_of("ocsp-rsa");
    ASSERT_TRUE(CertVerifyCertificateChainPolicy(TRV_CERT_CHAIN_POLICY_OCSP_SIGNING, ocsp.get(),
                                                 nullptr, &status));
    EXPECT_EQ(status.dwError, 0u);
}

TEST(ChainPolicyCallbacks, BasicConstraintsCaOnly) {
    Fixture f;
    Chain signer = f.chain_of("signer-rsa");
    Chain inter = f.chain_of("inter-rsa");
    Chain root = f.chain_of("root-rsa");
    struct Row {
        PCCERT_CHAIN_CONTEXT chain;
        bool withPara;
        DWORD flags;
        BOOL ok;
        DWORD dwError;
        DWORD lastError;
    } rows[] = {
        {signer.get(), false, 0, TRUE, 0, 0},
        {signer.get(), true, 0xC0000000, TRUE, 0, 0},
        {signer.get(), true, BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_CA_FLAG, TRUE,
         static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS), 0},
        {inter.get(), true, BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_CA_FLAG, TRUE, 0, 0},
        {root.get(), true, BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_CA_FLAG, TRUE, 0, 0},
        {signer.get(), true, BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_END_ENTITY_FLAG, FALSE,
         static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS), static_cast<DWORD>(E_NOTIMPL)},
    };
    for (const Row& r : rows) {
        CERT_CHAIN_POLICY_PARA para{sizeof(para), r.flags, nullptr};
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof(status);
        BOOL ok = CertDllVerifyBasicConstraintsCertificateChainPolicy(
            CERT_CHAIN_POLICY_BASIC_CONSTRAINTS, r.chain, r.withPara ? &para : nullptr, &status);
        EXPECT_EQ(ok, r.ok);
        EXPECT_EQ(status.dwError, r.dwError);
        if (!ok) {
            EXPECT_EQ(CSP_GetLastError(), r.lastError);
        }
        EXPECT_EQ(status.lChainIndex, r.dwError != 0 ? 0 : -1);
    }
}

// The key usage of the signature policy and the basic constraints of the CA-only policy are
// each decoded in one call: they fit the room the policies decode them into.
TEST(ChainPolicyCallbacks, SmallExtensionsAreDecodedInOneCall) {
    Fixture f;
    Chain signer = f.chain_of("signer-rsa");
    Chain inter = f.chain_of("inter-rsa");
    ChainPolicyForgetExtensionReadings();  // earlier checks of these certificates read them
    uint64_t before = trv::work::Read(trv::work::Event::kChainPolicyExtensionDecodes);
    Outcome o =
        run(TRV_CERT_CHAIN_POLICY_SIGNATURE, signer.get(), TRV_CHAIN_POLICY_NO_KEY_USAGE_TIME_FLAG);
    ASSERT_TRUE(o.ok) << std::hex << o.lastError;
    EXPECT_EQ(o.status.dwError, 0u);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kChainPolicyExtensionDecodes) - before, 1u);

    before = trv::work::Read(trv::work::Event::kChainPolicyExtensionDecodes);
    CERT_CHAIN_POLICY_PARA para{sizeof(para), BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_CA_FLAG, nullptr};
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    EXPECT_TRUE(CertDllVerifyBasicConstraintsCertificateChainPolicy(
        CERT_CHAIN_POLICY_BASIC_CONSTRAINTS, inter.get(), &para, &status));
    EXPECT_EQ(status.dwError, 0u);
    EXPECT_EQ(trv::work::Read(trv::work::Event::kChainPolicyExtensionDecodes) - before, 1u);
}

// A certificate's key usage and basic constraints are read once on a thread: the policies judge
// the same certificates again in one verification, and the same bytes always read the same. The
// verdicts stay those of a first reading, for extensions that allow and that refuse.
TEST(ChainPolicyCallbacks, SmallExtensionsAreReadOncePerCertificate) {
    Fixture f;
    struct Row {
        const char* cert;
        LPCSTR policy;  // null: the CA-only basic-constraints policy
        DWORD error;
    } rows[] = {
        {"signer-rsa", TRV_CERT_CHAIN_POLICY_SIGNATURE, 0},
        {"inter-rsa", nullptr, 0},
        {"signer-rsa", nullptr, static_cast<DWORD>(TRUST_E_BASIC_CONSTRAINTS)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cert) + (r.policy != nullptr ? " signature" : " CA only"));
        Chain chain = f.chain_of(r.cert);
        ChainPolicyForgetExtensionReadings();
        DWORD errors[2] = {};
        uint64_t decodes[2] = {};
        for (int pass = 0; pass < 2; ++pass) {
            const uint64_t before = trv::work::Read(trv::work::Event::kChainPolicyExtensionDecodes);
            if (r.policy != nullptr) {
                Outcome o = run(r.policy, chain.get(), TRV_CHAIN_POLICY_NO_KEY_USAGE_TIME_FLAG);
                ASSERT_TRUE(o.ok) << std::hex << o.lastError;
                errors[pass] = o.status.dwError;
            } else {
                CERT_CHAIN_POLICY_PARA para{sizeof(para),
                                            BASIC_CONSTRAINTS_CERT_CHAIN_POLICY_CA_FLAG, nullptr};
                CERT_CHAIN_POLICY_STATUS status{};
                status.cbSize = sizeof(status);
                EXPECT_TRUE(CertDllVerifyBasicConstraintsCertificateChainPolicy(
                    CERT_CHAIN_POLICY_BASIC_CONSTRAINTS, chain.get(), &para, &status));
                errors[pass] = status.dwError;
            }
            decodes[pass] =
                trv::work::Read(trv::work::Event::kChainPolicyExtensionDecodes) - before;
        }
        EXPECT_EQ(errors[0], r.error);
        EXPECT_EQ(errors[1], r.error);
        EXPECT_EQ(decodes[0], 1u);
        EXPECT_EQ(decodes[1], 0u);
    }
}

// The responders of the path-validation OCSP cases (tests/pathval/ocsp.txt) under the OCSP-signing
// policy: the responder's chain under the path-validation root, the CertID of the certificate
// the case asks about; the extra status's error bits must be those of the table's policy column.
TEST(ChainPolicyCallbacks, OcspSigningPolicyOnThePathValidationResponders) {
    EXPECT_TRUE(TrvRegisterChainPolicies());
    const char* data = std::getenv("TRV_TEST_DATA");
    std::ifstream in(std::string(data != nullptr ? data : "") + "/pathval/ocsp.txt");
    ASSERT_TRUE(in.good()) << "tests/pathval/ocsp.txt not found (TRV_TEST_DATA)";
    const std::map<std::string, DWORD> bitsByName = {
        {"KEY_USAGE", TRV_SIGNATURE_KEY_USAGE_MISSING},
        {"EKU", TRV_OCSP_SIGNING_EKU_MISSING},
        {"CERT_ID", TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED},
    };
    Store anchors = capi_test::memory_store();
    add(anchors.get(), pathval_cert("root").get());
    Store cas = capi_test::memory_store();
    add(cas.get(), pathval_cert("inter").get());
    add(cas.get(), pathval_cert("decoy1").get());
    Engine engine = exclusive_engine(anchors.get(), cas.get());
    Cert inter = pathval_cert("inter");
    int rows = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream cols(line);
        std::string name, cert, responder, status, openssl, policy;
        cols >> name >> cert >> responder >> status >> openssl >> policy;
        SCOPED_TRACE(name);
        ASSERT_FALSE(policy.empty()) << "short line: " << line;
        DWORD want = 0;
        std::istringstream names(policy == "-" ? "" : policy);
        for (std::string bit; std::getline(names, bit, '|');) {
            ASSERT_EQ(bitsByName.count(bit), 1u) << bit;
            want |= bitsByName.at(bit);
        }
        Cert subject = pathval_cert(cert);
        Cert signer = pathval_cert(responder);
        Chain chain = build(engine.get(), signer.get(), day(2026, 1, 1));
        ASSERT_NE(chain, nullptr);
        CertId id(subject.get(), inter.get());
        TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_PARA para{sizeof(para), nullptr, 1, &id.id,
                                                          nullptr};
        DWORD allowed = 7;
        TRVOCSP_SIGNING_EXTRA_CERT_CHAIN_POLICY_STATUS extra{sizeof(extra), 0, 0, 0, 0, &allowed};
        Outcome o = run(TRV_CERT_CHAIN_POLICY_OCSP_SIGNING, chain.get(), 0, &para, &extra);
        ASSERT_TRUE(o.ok) << std::hex << o.lastError;
        EXPECT_EQ(extra.dwError, want) << std::hex << extra.dwError;
        // The CertID counts exactly when the policy found nothing against it.
        EXPECT_EQ(allowed, (want & (TRV_OCSP_SIGNING_CERT_ID_NOT_ALLOWED |
                                    TRV_OCSP_SIGNING_EKU_MISSING)) == 0
                               ? 1u
                               : 0u);
        ++rows;
    }
    EXPECT_GT(rows, 0);  // the table was read
}

}  // namespace

// A process that dropped its installed OID functions (a host moving to another home does) gets
// the policies back from the next registration, which earlier ran only once per process.
TEST(ChainPolicyRegistration, InstalledAgainAfterTheProcessDroppedThem) {
    const DWORD kFlags = TRV_CHAIN_POLICY_NO_KEY_USAGE_TIME_FLAG;
    Fixture f;
    Chain chain = f.chain_of("signer-rsa");
    EXPECT_TRUE(run(TRV_CERT_CHAIN_POLICY_SIGNATURE, chain.get(), kFlags).ok);
    // In place: later registrations (one before every policy check of the engine) find them so.
    uint64_t checks = trv::work::Read(trv::work::Event::kChainPolicyRegistrationChecks);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(TrvRegisterChainPolicies());
    }
    EXPECT_EQ(trv::work::Read(trv::work::Event::kChainPolicyRegistrationChecks), checks);
    support_forget_process_state();
    EXPECT_FALSE(run(TRV_CERT_CHAIN_POLICY_SIGNATURE, chain.get(), kFlags).ok);
    EXPECT_TRUE(TrvRegisterChainPolicies());
    EXPECT_EQ(trv::work::Read(trv::work::Event::kChainPolicyRegistrationChecks), checks + 1);
    HCRYPTOIDFUNCSET set =
        CryptInitOIDFunctionSet(CRYPT_OID_VERIFY_CERTIFICATE_CHAIN_POLICY_FUNC, 0);
    for (LPCSTR policy : {TRV_CERT_CHAIN_POLICY_SIGNATURE, TRV_CERT_CHAIN_POLICY_TIMESTAMP_SIGNING,
                          TRV_CERT_CHAIN_POLICY_OCSP_SIGNING}) {
        void* address = nullptr;
        HCRYPTOIDFUNCADDR hold = nullptr;
        EXPECT_TRUE(CryptGetOIDFunctionAddress(set, X509_ASN_ENCODING, policy,
                                               CRYPT_GET_INSTALLED_OID_FUNC_FLAG, &address, &hold))
            << policy;
        CryptFreeOIDFunctionAddress(hold, 0);
    }
    Outcome again = run(TRV_CERT_CHAIN_POLICY_SIGNATURE, chain.get(), kFlags);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.status.dwError, 0u);
}

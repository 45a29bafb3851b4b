// Helpers of the chain and validation tests: stores filled with certificates of the test PKI or
// of the path-validation cases, engines, chains and times.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "capi_cert_util.h"
#include "util/capi_owner.h"

namespace chain_test {

using capi_test::Bytes;
using capi_test::Cert;
using capi_test::kEnc;
using capi_test::Store;

using Chain = Trovane::chain_ptr;
using Engine = Trovane::unique_c_ptr<void, CertFreeCertificateChainEngine>;

// 00:00 UTC of a day, as FILETIME.
inline FILETIME day(int y, unsigned m, unsigned d) {
    // Days from 1970-01-01 (civil calendar, proleptic Gregorian).
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long long days = era * 146097LL + static_cast<long long>(doe) - 719468;
    const unsigned long long t = (days * 86400ULL + 11644473600ULL) * 10000000ULL;
    return FILETIME{static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
}

// A certificate from DER bytes.
inline Cert cert_of(const Bytes& der) {
    Cert c(CertCreateCertificateContext(kEnc, der.data(), static_cast<DWORD>(der.size())));
    EXPECT_NE(c, nullptr) << std::hex << CSP_GetLastError();
    return c;
}

// A file of the path-validation cases, issued beside the test PKI (<build>/pathval).
inline Bytes pathval_file(const std::string& name) {
    std::ifstream in(trv_test::pki_dir() + "/../pathval/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "path-validation file " << name << " missing";
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Cert pathval_cert(const std::string& name) {
    return cert_of(pathval_file(name + ".der"));
}

using capi_test::Crl;

inline Crl pathval_crl(const std::string& name) {
    Bytes der = pathval_file(name + ".der");
    return Crl(CertCreateCRLContext(kEnc, der.data(), static_cast<DWORD>(der.size())));
}

inline void add(HCERTSTORE store, PCCERT_CONTEXT c) {
    ASSERT_TRUE(CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_ALWAYS, nullptr));
}

// A memory store holding the named certificates of the test PKI.
inline Store pki_store(const std::vector<std::string>& names) {
    Store s = capi_test::memory_store();
    for (const std::string& n : names) {
        add(s.get(), capi_test::cert(n).get());
    }
    return s;
}

// An engine whose only anchors are those of `roots`, with `others` as an extra store of it.
inline Engine exclusive_engine(HCERTSTORE roots, HCERTSTORE others = nullptr) {
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof(config);
    config.hExclusiveRoot = roots;
    if (others != nullptr) {
        config.cAdditionalStore = 1;
        config.rghAdditionalStore = &others;
    }
    HCERTCHAINENGINE h = nullptr;
    EXPECT_TRUE(CertCreateCertificateChainEngine(&config, &h)) << std::hex << CSP_GetLastError();
    return Engine(h);
}

// Builds a chain; a failure is a test failure. An issuance policy asked for takes the whole
// CERT_CHAIN_PARA.
inline Chain build(HCERTCHAINENGINE engine, PCCERT_CONTEXT c, FILETIME time,
                   HCERTSTORE extra = nullptr, DWORD flags = 0, const char* usage = nullptr,
                   const char* issuance = nullptr) {
    CERT_CHAIN_PARA para{};
    para.cbSize = CERT_CHAIN_PARA_CLASSIC_SIZE;
    LPSTR oids[] = {const_cast<LPSTR>(usage)};
    if (usage != nullptr) {
        para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = oids;
    }
    LPSTR policies[] = {const_cast<LPSTR>(issuance)};
    if (issuance != nullptr) {
        para.cbSize = sizeof(para);
        para.RequestedIssuancePolicy.dwType = USAGE_MATCH_TYPE_AND;
        para.RequestedIssuancePolicy.Usage.cUsageIdentifier = 1;
        para.RequestedIssuancePolicy.Usage.rgpszUsageIdentifier = policies;
    }
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_TRUE(CertGetCertificateChain(engine, c, &time, extra, &para, flags, nullptr, &chain))
        << std::hex << CSP_GetLastError();
    return Chain(chain);
}

inline const CERT_CHAIN_ELEMENT& element(PCCERT_CHAIN_CONTEXT chain, DWORD i) {
    return *chain->rgpChain[0]->rgpElement[i];
}

// The base policy's verdict on a chain.
inline DWORD base_policy(PCCERT_CHAIN_CONTEXT chain, DWORD flags = 0) {
    CERT_CHAIN_POLICY_PARA para{sizeof(para), flags, nullptr};
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof(status);
    EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &para, &status));
    return status.dwError;
}

}  // namespace chain_test

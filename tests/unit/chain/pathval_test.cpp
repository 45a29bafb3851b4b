// The path-validation table (tests/pathval/cases.txt): each case built with an engine whose only
// anchor is the case's anchor, the intermediates in the extra store, at the case's time; the
// chain's error bits and the base policy's verdict must be those of the table. openssl's verdict
// on the same files is checked by interop_pathval_openssl.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "chain_util.h"

using namespace chain_test;

namespace {

struct Case {
    std::string name, end, inters, anchor, time, usage, errors, policy;
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

std::vector<Case> read_cases() {
    std::vector<Case> cases;
    std::ifstream in(env("TRV_TEST_DATA") + "/pathval/cases.txt");
    EXPECT_TRUE(in.good()) << "tests/pathval/cases.txt not found (TRV_TEST_DATA)";
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream cols(line);
        Case c;
        std::string openssl;
        cols >> c.name >> c.end >> c.inters >> c.anchor >> c.time >> c.usage >> c.errors >>
            c.policy >> openssl;
        EXPECT_FALSE(openssl.empty()) << "short line: " << line;
        cases.push_back(c);
    }
    return cases;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::istringstream in(s);
    std::string p;
    while (std::getline(in, p, sep)) {
        if (p != "-") {
            parts.push_back(p);
        }
    }
    return parts;
}

DWORD error_bits(const std::string& names) {
    static const std::map<std::string, DWORD> bits = {
        {"NOT_TIME_VALID", CERT_TRUST_IS_NOT_TIME_VALID},
        {"NOT_SIGNATURE_VALID", CERT_TRUST_IS_NOT_SIGNATURE_VALID},
        {"NOT_VALID_FOR_USAGE", CERT_TRUST_IS_NOT_VALID_FOR_USAGE},
        {"UNTRUSTED_ROOT", CERT_TRUST_IS_UNTRUSTED_ROOT},
        {"IS_CYCLIC", CERT_TRUST_IS_CYCLIC},
        {"INVALID_BASIC_CONSTRAINTS", CERT_TRUST_INVALID_BASIC_CONSTRAINTS},
        {"PARTIAL_CHAIN", CERT_TRUST_IS_PARTIAL_CHAIN},
        {"INVALID_EXTENSION", CERT_TRUST_INVALID_EXTENSION},
        {"HAS_NOT_SUPPORTED_CRITICAL_EXT", CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT},
    };
    DWORD v = 0;
    for (const std::string& n : split(names, '|')) {
        auto it = bits.find(n);
        EXPECT_NE(it, bits.end()) << "unknown error name " << n;
        v |= it != bits.end() ? it->second : 0;
    }
    return v;
}

DWORD policy_error(const std::string& name) {
    static const std::map<std::string, HRESULT> errors = {
        {"0", S_OK},
        {"CERT_E_EXPIRED", CERT_E_EXPIRED},
        {"TRUST_E_CERT_SIGNATURE", TRUST_E_CERT_SIGNATURE},
        {"TRUST_E_BASIC_CONSTRAINTS", TRUST_E_BASIC_CONSTRAINTS},
        {"CERT_E_WRONG_USAGE", CERT_E_WRONG_USAGE},
        {"CERT_E_CRITICAL", CERT_E_CRITICAL},
        {"CERT_E_CHAINING", CERT_E_CHAINING},
        {"CERT_E_UNTRUSTEDROOT", CERT_E_UNTRUSTEDROOT},
        {"CERT_E_INVALID_POLICY", CERT_E_INVALID_POLICY},
    };
    auto it = errors.find(name);
    EXPECT_NE(it, errors.end()) << "unknown policy error " << name;
    return it != errors.end() ? static_cast<DWORD>(it->second) : 0;
}

FILETIME parse_day(const std::string& s) {
    int y = 0;
    unsigned m = 0, d = 0;
    EXPECT_EQ(std::sscanf(s.c_str(), "%d-%u-%u", &y, &m, &d), 3) << s;
    return day(y, m, d);
}

}  // namespace

TEST(PathValidation, EveryCaseOfTheTable) {
    std::vector<Case> cases = read_cases();
    ASSERT_GE(cases.size(), 10u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store anchors = capi_test::memory_store();
        add(anchors.get(), pathval_cert(c.anchor).get());
        Store extra = capi_test::memory_store();
        for (const std::string& n : split(c.inters, ',')) {
            add(extra.get(), pathval_cert(n).get());
        }
        Engine engine = exclusive_engine(anchors.get());
        Cert end = pathval_cert(c.end);
        ASSERT_NE(end, nullptr);
        Chain chain = build(engine.get(), end.get(), parse_day(c.time), extra.get(), 0,
                            c.usage == "-" ? nullptr : c.usage.c_str());
        ASSERT_NE(chain, nullptr);
        EXPECT_EQ(chain->TrustStatus.dwErrorStatus, error_bits(c.errors))
            << std::hex << chain->TrustStatus.dwErrorStatus;
        EXPECT_EQ(base_policy(chain.get()), policy_error(c.policy));
        // The walk never leaves the certificates it was given, and never runs away.
        EXPECT_LE(chain->rgpChain[0]->cElement, 16u);
    }
}

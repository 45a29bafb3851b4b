// The OCSP verdicts that rest on the library's chain policies are the same in a fresh process and
// in one whose host installed the policies first: each order runs in a process of its own
// (the ocsp_verdicts program), since an installation cannot be undone within a process.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "atl/atlexcept.h"
#include "ocsp_test_util.h"

using namespace ocsp_test;

namespace {

// "<phase> <what> <value>" lines of one run of the program, by phase and what.
std::map<std::string, std::map<std::string, std::string>> run_verdicts(const std::string& order,
                                                                       const std::string& dir) {
    std::map<std::string, std::map<std::string, std::string>> out;
    std::string cmd = std::string("'") + TRV_OCSP_VERDICTS + "' " + order + " '" + dir + "'";
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (p == nullptr) {
        return out;
    }
    std::string text;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    EXPECT_EQ(pclose(p), 0) << order << ":\n" << text;
    std::istringstream lines(text);
    std::string phase, what, value;
    while (lines >> phase >> what >> value) {
        out[phase][what] = value;
    }
    return out;
}

}  // namespace

TEST(OcspVerdicts, SameWhetherOrNotTheHostInstalledTheChainPolicies) {
    install_test_pki_trust();
    const std::string dir = tmp("policy-order");
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    for (const char* name : {"inter-rsa", "root-rsa", "ocsp-rsa"}) {
        write_file(dir + "/" + name + ".der", der(name));
    }
    // The root's own answer for its intermediate, signed with the key that issued it: accepted
    // although the root's key usage (keyCertSign, cRLSign) names no digitalSignature.
    bool ok = false;
    std::string text = openssl_output("ocsp -issuer root-rsa.pem -cert inter-rsa.pem -url '" +
                                          trv_test::peer_url("ocsp-root-rsa") + "' -respout '" +
                                          dir + "/root-signed.resp' -no_nonce -noverify",
                                      &ok);
    ASSERT_TRUE(ok) << text;
    // A request signed with a key-exchange certificate (keyEncipherment, dataEncipherment).
    text = openssl_output(
        "ocsp -issuer inter-rsa.pem -cert signer-rsa.pem -signer kx-rsa.pem "
        "-signkey kx-rsa.key.pem -no_nonce -reqout '" +
            dir + "/kx-signed.req'",
        &ok);
    ASSERT_TRUE(ok) << text;

    auto freshFirst = run_verdicts("fresh-first", dir);
    auto registeredFirst = run_verdicts("registered-first", dir);
    ASSERT_EQ(freshFirst.count("fresh"), 1u);
    ASSERT_EQ(freshFirst.count("registered"), 1u);
    ASSERT_EQ(registeredFirst.count("registered"), 1u);
    const std::map<std::string, std::string>& fresh = freshFirst["fresh"];
    EXPECT_EQ(fresh, freshFirst["registered"]);
    EXPECT_EQ(fresh, registeredFirst["registered"]);
    const std::map<std::string, std::string> expected = {
        {"ocspVerifyResponse", "0"},
        {"RequestVerifyCertificate", "800b0110"},  // no digitalSignature, no nonRepudiation
        {"IsOCSPAuthorized", "0"},
        // The engine takes the root's answer too (its nested validation of the responder).
        {"EngineOcspCheck", "0"},
        {"EngineOcspStatus", "0"},  // good
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.first);
        EXPECT_EQ(fresh.count(e.first) ? fresh.at(e.first) : "", e.second);
    }
}

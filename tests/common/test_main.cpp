// Every test program runs in a fresh platform home, removed when the program ends, so no test
// sees another's configuration, stores or key containers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_home.h"

namespace {
std::string g_home;
}

const std::string& trv_test::home() { return g_home; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/trovane-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        return 2;
    }
    g_home = pattern;
    setenv("TROVANE_HOME", g_home.c_str(), 1);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(g_home, ec);
    return rc;
}

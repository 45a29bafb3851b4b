// Every test runs in a fresh platform home, removed when it ends, and from a process state it can
// name: the configuration is read from that home, no system store, back-off of an unreachable
// origin or OID function installed at run time is left from an earlier test (chain policies
// included: a test that needs the system's policies has them registered, as a host does). So no
// test sees another's configuration, stores, key containers, cached objects or registrations, in
// whatever order the tests of a program run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process_state.h"
#include "support/support.h"
#include "test_home.h"

namespace {

std::string g_root;     // everything of this run, removed at its end
std::string g_between;  // the home outside of tests
std::string g_scratch;
std::string g_home;

std::vector<void (*)()>& preparations() {
    static std::vector<void (*)()> list;
    return list;
}

std::string make_dir(const std::string& pattern) {
    std::string path = pattern;
    if (mkdtemp(path.data()) == nullptr) {
        perror("mkdtemp");
        std::exit(2);
    }
    return path;
}

void use_home(const std::string& home) {
    g_home = home;
    setenv("TROVANE_HOME", g_home.c_str(), 1);
    support_forget_process_state();
}

class FreshHome : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        use_home(make_dir(g_root + "/home-XXXXXX"));
        for (void (*prepare)() : preparations()) {
            prepare();
        }
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::string done = g_home;
        use_home(g_between);
        std::error_code ec;
        std::filesystem::remove_all(done, ec);
    }
};

}  // namespace

const std::string& trv_test::home() {
    return g_home;
}

const std::string& trv_test::scratch_dir() {
    return g_scratch;
}

bool trv_test::each_home(void (*prepare)()) {
    preparations().push_back(prepare);
    return true;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Store and cache folders that the group may write are not read: those the tests make by
    // hand are the user's alone to write, whatever umask the run was started with.
    umask(umask(0) | 022);
    const char* tmp = std::getenv("TMPDIR");
    g_root = make_dir(std::string(tmp && *tmp ? tmp : "/tmp") + "/trovane-test-XXXXXX");
    g_between = make_dir(g_root + "/between-XXXXXX");
    g_scratch = make_dir(g_root + "/scratch-XXXXXX");
    use_home(g_between);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshHome);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
    return rc;
}

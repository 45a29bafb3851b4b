/*
 * Checks how the platform home is located, which names may be joined below it, and the permissions
 * of what gets created there. Several tests point TROVANE_HOME somewhere else and then set it back
 * to trv_test::home(), because the environment belongs to the whole process and later tests would
 * otherwise work in the wrong directory. Refused names show up as ATL::CAtlException from the path
 * builders.
 */
#include "support/home.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "atl/atlexcept.h"
#include "support_fixture.h"

namespace {

using Home = SupportTest;

TEST_F(Home, ComesFromTheEnvironmentWithAPerUserDefault) {
    EXPECT_EQ(std::string(support_platform_home()), trv_test::home());
    // Kept across the change of environment below, to be compared again at the end.
    const char* first = support_platform_home();
    std::string saved = trv_test::home();
    const char* home = std::getenv("HOME");
    const std::string savedHome = home != nullptr ? home : "";
    // An empty value counts as unset, so the home falls back to .trovane under HOME.
    setenv("TROVANE_HOME", "", 1);
    setenv("HOME", "/home/someone", 1);
    EXPECT_STREQ(support_platform_home(), "/home/someone/.trovane");
    EXPECT_EQ(trv::platform_home(), "/home/someone/.trovane");
    setenv("TROVANE_HOME", saved.c_str(), 1);
    if (home != nullptr) {
        setenv("HOME", savedHome.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    EXPECT_STREQ(first, saved.c_str()) << "earlier pointers stay valid";
}

TEST_F(Home, NamesCannotLeaveTheHome) {
    // Bytes outside ASCII pass when they are valid UTF-8. C0 AF is an overlong encoding of "/" and
    // FF never occurs in UTF-8, so both are refused, as is a name of 256 bytes.
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {
        {"My", true},
        {"trovane.conf", true},
        {"\xD0\x9C\xD0\xBE\xD0\xB9", true},
        {"..x", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/etc", false},
        {"a\\b", false},
        {"a\nb", false},
        {"\xC0\xAF", false},
        {"cache-0123456789abcdef\xFF", false},
        {std::string(256, 'a'), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trv::safe_name(c.name), c.safe) << c.name;
        if (c.safe) {
            EXPECT_EQ(trv::home_path({"stores", c.name}), trv_test::home() + "/stores/" + c.name);
        } else {
            EXPECT_THROW(trv::home_path({"stores", c.name}), ATL::CAtlException) << c.name;
        }
    }
}

TEST_F(Home, DirectoriesAreCreatedPrivate) {
    std::string sub = trv_test::home() + "/fresh";
    setenv("TROVANE_HOME", sub.c_str(), 1);
    std::string dir = trv::make_home_dir({"keys", "c1"});
    // Restored before the checks, since a failing ASSERT_EQ in the loop returns from the test at
    // once.
    setenv("TROVANE_HOME", trv_test::home().c_str(), 1);
    EXPECT_EQ(dir, sub + "/keys/c1");
    // Each level that had to be created is checked, the home itself included, not just the last
    // one.
    for (const std::string& d : {sub, sub + "/keys", dir}) {
        struct stat st {};
        ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    EXPECT_THROW(trv::make_home_dir({".."}), ATL::CAtlException);
}

TEST_F(Home, SaveCreatesAMissingHome) {
    // Nothing creates this directory beforehand, so the save has to make it before it can write
    // trovane.conf.
    std::string sub = trv_test::home() + "/later";
    setenv("TROVANE_HOME", sub.c_str(), 1);
    ASSERT_EQ(support_registry_set_long("\\k\\v", 3), 0);
    EXPECT_EQ(support_registry_save(), 0);
    struct stat st {};
    EXPECT_EQ(stat((sub + "/trovane.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    setenv("TROVANE_HOME", trv_test::home().c_str(), 1);
}

}  // namespace

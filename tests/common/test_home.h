#pragma once

#include <string>

namespace trv_test {
// The platform home of the running test (also in the TROVANE_HOME environment variable). Every
// test gets a new, empty one, removed when the test ends; between tests (SetUpTestSuite) it names
// a home of the program that no test sees.
const std::string& home();

// A directory of the test program for files that a suite makes once (keys and certificates made
// with openssl): it lives as long as the program and is never a platform home.
const std::string& scratch_dir();

// A preparation that runs in every test's fresh home before the test itself (trusted roots or
// configuration that every test of the program expects). Register it from a namespace-scope
// initialiser: `const bool kPrepared = trv_test::each_home(&prepare);`.
bool each_home(void (*prepare)());
}  // namespace trv_test

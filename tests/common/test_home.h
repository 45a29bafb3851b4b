#pragma once

#include <string>

namespace trv_test {
// The platform home of this test program (also in the TROVANE_HOME environment variable).
const std::string& home();
}  // namespace trv_test

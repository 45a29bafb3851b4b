// Self-wiping holders of secrets: what a PIN leaves in memory once its holder is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "capi/csp/prov_internal.h"

namespace {

using trv::capi::secure_string;

bool holds(const unsigned char* p, size_t n, const char* text) {
    size_t len = std::strlen(text);
    return std::search(p, p + n, text, text + len) != p + n;
}

// A short PIN must not stay in the holder's own bytes (as it would in a string's inline buffer)
// after the holder is destroyed or moved from.
TEST(SecureString, ShortPinLeavesNothingInTheHolder) {
    alignas(secure_string) unsigned char a[sizeof(secure_string)];
    alignas(secure_string) unsigned char b[sizeof(secure_string)];
    auto* pin = new (a) secure_string("1234");
    ASSERT_EQ(pin->size(), 4u);
    ASSERT_EQ(std::memcmp(pin->data(), "1234", 4), 0);
    auto* moved = new (b) secure_string(std::move(*pin));
    pin->~secure_string();
    EXPECT_FALSE(holds(a, sizeof(a), "1234"));
    EXPECT_EQ(std::memcmp(moved->data(), "1234", 4), 0);
    moved->~secure_string();
    EXPECT_FALSE(holds(b, sizeof(b), "1234"));
}

}  // namespace

/*
 * Checks that the string proxies own a copy of their text and compare it exactly, by length and
 * case, and that CStringList keeps insertion order. Null pointers count as empty text, and copies
 * of proxies and lists are independent of their source.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <map>
#include <string>

#include "util/util.h"

using Trovane::CStringList;
using Trovane::CStringProxy;
using Trovane::CWStringProxy;

TEST(StringProxy, OwnsItsTextAndComparesExactly) {
    char buffer[] = "1.2.643.2.2.3";
    CStringProxy oid(buffer);
    // Changing the source buffer shows that the proxy made its own copy.
    buffer[0] = 'X';
    EXPECT_STREQ(oid.c_str(), "1.2.643.2.2.3");
    const char* viaConversion = oid;
    // Compares addresses: the conversion hands out the same buffer as c_str().
    EXPECT_EQ(viaConversion, oid.c_str());
    EXPECT_EQ(oid.length(), 13u);

    EXPECT_TRUE(oid == "1.2.643.2.2.3");
    EXPECT_TRUE("1.2.643.2.2.3" == oid);
    EXPECT_TRUE(oid != "1.2.643.2.2.30");  // a prefix is not equal
    EXPECT_TRUE(oid != "1.2.643.2.2");
    EXPECT_TRUE(oid == CStringProxy(std::string("1.2.643.2.2.3")));
    EXPECT_TRUE(CStringProxy("abc") != CStringProxy("ABC"));  // case matters

    // Null and empty both give an empty string; text with a length may hold a zero.
    EXPECT_TRUE(CStringProxy(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(CStringProxy() == static_cast<const char*>(nullptr));
    EXPECT_TRUE(CStringProxy() == "");
    // The explicit length keeps what follows the zero; read as a C string the text would end after
    // the a and equal it.
    const CStringProxy withZero("a\0b", 3);
    EXPECT_EQ(withZero.length(), 3u);
    EXPECT_TRUE(withZero != "a");
    EXPECT_TRUE(withZero != CStringProxy("a"));

    CStringProxy copy = oid;
    copy = "2.5.4.3";
    EXPECT_TRUE(oid == "1.2.643.2.2.3");
    std::map<CStringProxy, int> byOid{{"2.5.4.3", 1}, {"1.2.840", 2}};
    EXPECT_EQ(byOid.begin()->second, 2);
}

TEST(StringProxy, Wide) {
    CWStringProxy name(L"CN=\u0418\u0432\u0430\u043d");
    const wchar_t* text = name;
    EXPECT_EQ(std::wcscmp(text, L"CN=\u0418\u0432\u0430\u043d"), 0);
    EXPECT_EQ(name.length(), 7u);
    EXPECT_TRUE(name == L"CN=\u0418\u0432\u0430\u043d");
    // Only the case of the first Cyrillic letter differs.
    EXPECT_TRUE(name != L"CN=\u0438\u0432\u0430\u043d");
    EXPECT_TRUE(CWStringProxy(static_cast<const wchar_t*>(nullptr)) == L"");
}

TEST(StringList, KeepsOrder) {
    CStringList list{"1.3.6.1.5.5.7.48.1.1", "1.2.643.2.2.47.1"};
    list.push_back("1.3.6.1.5.5.7.48.1.2");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(list.front() == "1.3.6.1.5.5.7.48.1.1");
    EXPECT_TRUE(list.back() == "1.3.6.1.5.5.7.48.1.2");
    CStringList copy = list;
    list.erase(list.begin());
    EXPECT_EQ(copy.size(), 3u);
    EXPECT_TRUE(list.front() == "1.2.643.2.2.47.1");
}

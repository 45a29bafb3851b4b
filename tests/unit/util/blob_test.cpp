/*
 * Exercises the byte container CBlob and the list CBlobList through their public operations:
 * construction, copying, resizing, appending, reversing, ordering and hexadecimal text. Expected
 * values are built by a small helper from byte lists and compared with the blobs' own equality, so
 * a broken operator== would blur most results here. Refused arguments are checked as the HRESULT
 * that hresultOf yields for a callable, and several cases then confirm that the blob kept its old
 * bytes. The tests share no state and can run in any order.
 */
#include "util/blob.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "atl/atlexcept.h"
#include "hresult_of.h"

using Trovane::CBlob;
using Trovane::CBlobList;

namespace {

// An empty list may give a null data pointer with size 0, a pair the constructor has to accept for
// the empty rows below to work.
CBlob bytes(std::vector<unsigned char> v) {
    return CBlob(v.data(), v.size());
}

}  // namespace

TEST(Blob, ConstructionAndAccess) {
    CBlob empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.cbData(), 0u);
    EXPECT_EQ(empty.pbData(), nullptr);

    CBlob zeros(5);
    ASSERT_EQ(zeros.cbData(), 5u);
    EXPECT_EQ(zeros, bytes({0, 0, 0, 0, 0}));

    const unsigned char raw[] = {1, 2, 3};
    CBlob b(raw, sizeof raw);
    ASSERT_EQ(b.cbData(), 3u);
    EXPECT_NE(b.pbData(), raw);  // a copy, not a view
    b.pbData()[0] = 9;
    EXPECT_EQ(raw[0], 1);

    // Null is accepted only together with a zero length; a null pointer that claims one byte is
    // refused.
    EXPECT_EQ(CBlob(nullptr, 0), CBlob());
    EXPECT_EQ(hresultOf([] { CBlob(nullptr, 1); }), E_INVALIDARG);
}

TEST(Blob, ValueSemantics) {
    CBlob a = bytes({1, 2, 3});
    CBlob copy(a);
    copy.pbData()[0] = 7;
    EXPECT_EQ(a, bytes({1, 2, 3}));

    CBlob assigned;
    assigned = a;
    EXPECT_EQ(assigned, a);
    CBlob moved(std::move(assigned));
    EXPECT_EQ(moved, a);
}

TEST(Blob, ResizeAppendReverse) {
    CBlob b = bytes({1, 2, 3, 4});
    b.resize(2);
    EXPECT_EQ(b, bytes({1, 2}));
    b.resize(4);
    EXPECT_EQ(b, bytes({1, 2, 0, 0}));  // grown bytes are zero

    b.append(bytes({5}));
    const unsigned char more[] = {6, 7};
    b.append(more, sizeof more);
    EXPECT_EQ(b, bytes({1, 2, 0, 0, 5, 6, 7}));

    // Appending a blob to itself, or a range of its own bytes, copies what it held before.
    CBlob self = bytes({1, 2});
    self.append(self);
    EXPECT_EQ(self, bytes({1, 2, 1, 2}));
    // The source lies inside the blob's own buffer, which growing may move. Offset 1, length 2 of
    // {1, 2, 1, 2} is {2, 1}, giving six bytes.
    self.append(self.pbData() + 1, 2);
    EXPECT_EQ(self, bytes({1, 2, 1, 2, 2, 1}));
    EXPECT_EQ(hresultOf([&] { self.append(nullptr, 1); }), E_INVALIDARG);
    // The refused append left the length at 6.
    EXPECT_EQ(self.cbData(), 6u);

    CBlob r = bytes({1, 2, 3});
    EXPECT_EQ(r.reversed(), bytes({3, 2, 1}));
    EXPECT_EQ(r, bytes({1, 2, 3}));
    r.reverse();
    EXPECT_EQ(r, bytes({3, 2, 1}));
    CBlob none;
    none.reverse();
    EXPECT_TRUE(none.empty());
}

TEST(Blob, OrderIsBytewiseThenLength) {
    // Each row is strictly less than the next.
    const std::vector<CBlob> ascending = {
        CBlob(),       bytes({0x00}), bytes({0x00, 0x00}), bytes({0x01}), bytes({0x01, 0xFF, 0x00}),
        bytes({0x7F}), bytes({0x80}),  // bytes compare unsigned
        bytes({0xFF}),
    };
    // Every pair is tried in both directions, so the row index serves as the expected order.
    // {0x01, 0xFF, 0x00} before {0x7F} shows that the first differing byte outranks length.
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            SCOPED_TRACE(testing::Message() << i << " vs " << j);
            EXPECT_EQ(ascending[i] < ascending[j], i < j);
            EXPECT_EQ(ascending[i] == ascending[j], i == j);
            EXPECT_EQ(ascending[i] != ascending[j], i != j);
            EXPECT_EQ(ascending[i] >= ascending[j], i >= j);
            int c = ascending[i].compare(ascending[j]);
            // Only the sign of compare() is checked, so its magnitude may vary.
            EXPECT_EQ(c < 0 ? -1 : (c > 0 ? 1 : 0), i < j ? -1 : (i > j ? 1 : 0));
        }
    }
    // Keys go in as 2, then 1, so finding 1 first proves the map sorts by the blob's operator<.
    std::map<CBlob, int> keyed;
    keyed[bytes({2})] = 2;
    keyed[bytes({1})] = 1;
    EXPECT_EQ(keyed.begin()->second, 1);
}

TEST(Blob, HexText) {
    struct Case {
        std::vector<unsigned char> data;
        const char* plain;
        const char* dump;
    } cases[] = {
        {{}, "", ""},
        {{0x00}, "00", "00 "},
        {{0x0A, 0xFF, 0x10}, "0AFF10", "0A FF 10 "},
        {{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89},
         "DEADBEEF0123456789",
         "DE AD BE EF 01 23 45 67 89 "},
    };
    for (const auto& c : cases) {
        CBlob b = bytes(c.data);
        EXPECT_EQ(b.writeToHexString(0), c.plain);
        EXPECT_EQ(b.writeToHexString(1), c.dump);
        // Each byte takes two digits and a space, the last one included: 9 bytes give 27
        // characters.
        EXPECT_EQ(b.writeToHexString(1).size(), 3 * b.cbData());
        // Starts non-empty so that reading "" must clear the old byte rather than leave it.
        CBlob back = bytes({0x55});
        back.readFromHexString(c.plain);
        EXPECT_EQ(back, b) << c.plain;
    }
    EXPECT_EQ(hresultOf([] { CBlob().writeToHexString(2); }), E_INVALIDARG);

    CBlob lower;
    lower.readFromHexString("0aff");
    EXPECT_EQ(lower, bytes({0x0A, 0xFF}));
}

TEST(Blob, BadHexIsRefusedAndChangesNothing) {
    // The explicit length 4 keeps the NUL and the F after it; without it the string would end at
    // "0A", which is valid hex.
    const std::string bad[] = {"0",   "ABC",  "0G",   "G0",   "0A FF",
                               " 0A", "0A\n", "0x0A", "0A-F", std::string("0A\0F", 4)};
    for (const auto& text : bad) {
        CBlob b = bytes({1, 2, 3});
        EXPECT_EQ(hresultOf([&] { b.readFromHexString(text); }), E_INVALIDARG) << text;
        EXPECT_EQ(b, bytes({1, 2, 3})) << text;
    }
    CBlob b = bytes({1});
    EXPECT_EQ(hresultOf([&] { b.readFromHexString(static_cast<const char*>(nullptr)); }),
              E_INVALIDARG);
    EXPECT_EQ(b, bytes({1}));
}

TEST(BlobList, KeepsOrderAndValues) {
    CBlobList list;
    EXPECT_TRUE(list.empty());
    list.push_back(bytes({1}));
    list.push_back(bytes({2}));
    list.push_front(bytes({0}));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.front(), bytes({0}));
    EXPECT_EQ(list.back(), bytes({2}));

    CBlobList copy = list;
    // Emptying the copy's first blob must not reach the original, so the list copies its elements'
    // bytes.
    copy.front().resize(0);
    EXPECT_EQ(list.front(), bytes({0}));
    list.erase(list.begin());
    EXPECT_EQ(list.front(), bytes({1}));
    EXPECT_TRUE(copy != list);
}

// The registry of handles: its slots come in chunks that double in size, so every handle is
// checked here across the chunk boundaries a few thousand live handles cross.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "base/handles.h"

namespace {

using Table = trv::HandleTable<int>;

// Tables live as long as the process, as the platform's do: a thread keeps the slot it freed last
// and gives it back to its table when it ends.
Table& fresh_table() {
    static auto* tables = new std::vector<Table*>();  // never destroyed, as the tables
    tables->push_back(new Table);
    return *tables->back();
}

}  // namespace

TEST(HandleTable, HandlesOfEveryChunkAreFoundUntilRemovedAndNeverRepeat) {
    Table& table = fresh_table();
    // Chunks of 64, 128, 256, ... slots: 5000 handles reach the seventh.
    const int kCount = 5000;
    std::vector<uintptr_t> handles;
    for (int i = 0; i < kCount; ++i) {
        handles.push_back(table.add(std::make_shared<int>(i)));
    }
    for (int i = 0; i < kCount; ++i) {
        std::shared_ptr<int> v = table.find(handles[i]);
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, i);
    }
    for (int i = 0; i < kCount; i += 2) {
        EXPECT_TRUE(table.erase(handles[i])) << i;
    }
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(table.find(handles[i]) != nullptr, i % 2 == 1) << i;
    }
    // The freed slots are taken again under new handle values; the old ones stay dead.
    std::set<uintptr_t> seen(handles.begin(), handles.end());
    for (int i = 0; i < kCount; i += 2) {
        uintptr_t h = table.add(std::make_shared<int>(-i));
        EXPECT_TRUE(seen.insert(h).second) << i;
        ASSERT_NE(table.find(h), nullptr);
        EXPECT_EQ(*table.find(h), -i);
        EXPECT_EQ(table.find(handles[i]), nullptr) << i;
    }
    for (int i = 1; i < kCount; i += 2) {
        ASSERT_NE(table.find(handles[i]), nullptr);
        EXPECT_EQ(*table.find(handles[i]), i);
    }
}

TEST(HandleTable, ValuesThatNameNoHandedOutSlotAreRefused) {
    Table& table = fresh_table();
    uintptr_t first = table.add(std::make_shared<int>(7));
    const uintptr_t serial = first >> trv::handle_detail::kSlotBits;
    const uint32_t kLast = trv::handle_detail::kMaxSlots - 1;
    struct Case {
        const char* what;
        uintptr_t value;
    } cases[] = {
        {"zero", 0},
        {"slot 0 without a serial", first & ((uintptr_t(1) << trv::handle_detail::kSlotBits) - 1)},
        {"the next slot of the first chunk", (serial << trv::handle_detail::kSlotBits) | 1},
        {"the first slot of the second chunk", (serial << trv::handle_detail::kSlotBits) | 64},
        {"the last slot of all", (serial << trv::handle_detail::kSlotBits) | kLast},
        {"a later serial", first + (uintptr_t(1) << trv::handle_detail::kSlotBits)},
        {"all ones", ~uintptr_t(0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(table.find(c.value), nullptr) << c.what;
        EXPECT_FALSE(table.contains(c.value)) << c.what;
        EXPECT_FALSE(table.erase(c.value)) << c.what;
    }
    ASSERT_NE(table.find(first), nullptr);
    EXPECT_EQ(*table.find(first), 7);
}

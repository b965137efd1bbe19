#include "split_cameras/id_map.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <unordered_map>

namespace {

using splat::split_cameras::IdMap;

TEST(IdMap, AgreesWithAChainedMapThroughGrowth) {
    // Starts with room for nothing, so the table grows many times; the keys
    // include 0, all ones (the table's own vacancy marker) and clusters that
    // land in neighbouring slots.
    IdMap map;
    std::unordered_map<std::uint64_t, std::uint64_t> expected;
    std::mt19937_64 random(3);
    const std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();
    for (int i = 0; i < 50000; ++i) {
        std::uint64_t key = i % 7 == 0 ? random() : static_cast<std::uint64_t>(i / 3) << 20;
        if (i == 100) key = all_ones;
        if (i == 200) key = 0;
        const std::uint64_t value = i % 5 == 0 ? all_ones : random();
        map.set(key, value);
        expected[key] = value;
    }
    ASSERT_EQ(map.size(), expected.size());
    for (const auto& [key, value] : expected) {
        const std::uint64_t* found = map.find(key);
        ASSERT_NE(found, nullptr) << key;
        EXPECT_EQ(*found, value) << key;
    }
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t absent = random() | 1;  // odd, never a cluster key
        if (!expected.count(absent)) {
            EXPECT_EQ(map.find(absent), nullptr);
        }
    }
    IdMap empty(10);
    EXPECT_EQ(empty.find(all_ones), nullptr);
    EXPECT_EQ(empty.find(0), nullptr);
    EXPECT_EQ(empty.size(), 0u);
}

}  // namespace

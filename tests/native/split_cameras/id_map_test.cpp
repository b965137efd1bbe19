#include "split_cameras/id_map.hpp"
#include "split_cameras/selected_ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

using splat::split_cameras::IdMap;
using splat::split_cameras::SelectedIds;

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

// Selects `chosen` (a subset of `model_ids`, which are ascending) as a patch
// does, numbers the selected ids, and checks every lookup against a plain
// map: the selected ids, the model's ids left out, and ids around and beyond
// the model's range.
void check_selection(SelectedIds& selection, const std::vector<std::uint64_t>& model_ids,
                     const std::vector<std::uint64_t>& chosen) {
    selection.reset(model_ids.front(), model_ids.back(), model_ids.size(), chosen.size());
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) selection.add(*it);
    selection.finish();
    std::map<std::uint64_t, std::uint64_t> expected;
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        ASSERT_NE(selection.new_id(chosen[k]), nullptr) << chosen[k];
        EXPECT_EQ(*selection.new_id(chosen[k]), 0u);
        // Every third stays at 0, as a dropped point does; the others are
        // numbered through the lookup or by their rank among the selected.
        if (k % 3 == 1)
            *selection.new_id(chosen[k]) = k + 1;
        else if (k % 3 == 2)
            selection.set_new_id(k, chosen[k], k + 1);
        expected[chosen[k]] = k % 3 == 0 ? 0 : k + 1;
    }
    std::vector<std::uint64_t> probes = model_ids;
    const std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t id :
         {std::uint64_t{0}, std::uint64_t{1}, all_ones, all_ones - 1, model_ids.front() - 1,
          model_ids.back() + 1, model_ids.back() + 64, model_ids.front() + 1})
        probes.push_back(id);
    for (std::uint64_t id : probes) {
        const auto at = expected.find(id);
        selection.prefetch(id);
        selection.prefetch_new_id(id);
        EXPECT_EQ(selection.contains(id), at != expected.end()) << id;
        const std::uint64_t* value = std::as_const(selection).new_id(id);
        if (at == expected.end()) {
            EXPECT_EQ(value, nullptr) << id;
        } else {
            ASSERT_NE(value, nullptr) << id;
            EXPECT_EQ(*value, at->second) << id;
        }
    }
}

TEST(SelectedIds, AgreesWithAPlainMapForIdsCloseTogetherAndSpreadWide) {
    // Ids counted up with gaps (kept as bits), ids at the widest spread kept
    // as bits and just beyond it, ids spread over the whole 64-bit range and
    // a model of one point (kept in the hash map). One selection object runs
    // them all in turn, as a worker's storage does from patch to patch.
    std::mt19937_64 random(17);
    auto model_of = [&](std::size_t count, const std::function<std::uint64_t(std::size_t)>& id) {
        std::vector<std::uint64_t> ids;
        for (std::size_t k = 0; k < count; ++k) ids.push_back(id(k));
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    };
    const std::vector<std::vector<std::uint64_t>> models{
        model_of(5000, [](std::size_t k) { return 1 + k + k / 7 * 3; }),
        model_of(1000, [](std::size_t k) { return 40 + k * 8; }),  // range 7992 / 8 < 1000
        model_of(1000, [](std::size_t k) { return 40 + k * 9; }),  // range 8991 / 8 > 1000
        model_of(3000, [&](std::size_t) { return random(); }),
        model_of(200,
                 [](std::size_t k) {
                     return k < 100 ? k : std::numeric_limits<std::uint64_t>::max() - k;
                 }),
        {12},
        model_of(300, [](std::size_t k) { return 1000 + k; }),
    };
    SelectedIds selection;
    for (const auto& ids : models) {
        std::vector<std::uint64_t> chosen;
        for (std::uint64_t id : ids)
            if (random() % 4 != 0) chosen.push_back(id);
        check_selection(selection, ids, chosen);
        check_selection(selection, ids, {});
        check_selection(selection, ids, ids);
    }
}

}  // namespace

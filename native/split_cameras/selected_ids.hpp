// The 3-D points that one patch selected, by their old id: whether an id is
// selected, and the new id it is given (0 until it is numbered, and for a
// point that is dropped).
//
// The ids of a model usually lie close together (counted up from 1, with the
// gaps that deleted points leave). Then the selection is one bit per id of
// the model's id range, with a running count of the set bits per 64 ids and
// the new ids in one array in ascending old id order: a lookup reads a bit
// word, a count and an array entry, all in tables of a few bytes per point,
// small enough to stay in the processor's cache while the patch runs. Ids
// spread wider than that go to a hash map.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "split_cameras/id_map.hpp"

namespace splat::split_cameras {

class SelectedIds {
public:
    // Empties the selection for `count` ids of a model whose `model_points`
    // point ids all lie in [lowest, highest]. Storage is reused from one
    // patch to the next.
    void reset(std::uint64_t lowest, std::uint64_t highest, std::size_t model_points,
               std::size_t count) {
        dense_ = model_points > 0 && (highest - lowest) / ids_per_point < model_points;
        if (!dense_) {
            map_.reset(count);
            return;
        }
        lowest_ = lowest;
        span_ = highest - lowest + 1;
        const std::size_t words = static_cast<std::size_t>((span_ + 63) / 64);
        bits_.assign(words, 0);
        counts_.resize(words);
        values_.assign(count, 0);
    }

    // Selects an id. With ids close together, every id must be selected
    // before the first lookup, and finish() called in between.
    void add(std::uint64_t id) {
        if (!dense_) {
            map_.set(id, 0);
            return;
        }
        const std::uint64_t offset = id - lowest_;
        bits_[offset / 64] |= std::uint64_t{1} << (offset % 64);
    }

    // Ends the adding: counts the selected ids below each word.
    void finish() noexcept {
        if (!dense_) return;
        std::uint64_t before = 0;
        for (std::size_t w = 0; w < bits_.size(); ++w) {
            counts_[w] = before;
            before += static_cast<unsigned>(std::popcount(bits_[w]));
        }
    }

    bool contains(std::uint64_t id) const noexcept {
        if (!dense_) return map_.find(id) != nullptr;
        const std::uint64_t offset = id - lowest_;  // wraps for an id below the range
        return offset < span_ && (bits_[offset / 64] >> (offset % 64) & 1) != 0;
    }

    // The new id of a selected id, to read or set, or nullptr for an id that
    // is not selected. New ids of different old ids may be set by different
    // threads at once.
    std::uint64_t* new_id(std::uint64_t id) noexcept {
        if (!dense_) return map_.find(id);
        const std::uint64_t offset = id - lowest_;
        if (offset >= span_) return nullptr;
        const std::uint64_t word = bits_[offset / 64];
        const unsigned bit = offset % 64;
        if ((word >> bit & 1) == 0) return nullptr;
        const std::uint64_t below = word & ((std::uint64_t{1} << bit) - 1);
        return &values_[counts_[offset / 64] + static_cast<unsigned>(std::popcount(below))];
    }
    const std::uint64_t* new_id(std::uint64_t id) const noexcept {
        return const_cast<SelectedIds*>(this)->new_id(id);
    }

    // Starts loading what a lookup of id reads first, for a lookup that
    // follows shortly.
    void prefetch(std::uint64_t id) const noexcept {
        if (!dense_) {
            map_.prefetch(id);
            return;
        }
        const std::uint64_t offset = id - lowest_;
        if (offset < span_) __builtin_prefetch(bits_.data() + offset / 64);
    }

private:
    // The widest spread of ids kept as bits: their range may be this many
    // times the number of points, which costs at most two bytes per point.
    static constexpr std::uint64_t ids_per_point = 8;

    bool dense_ = false;
    IdMap map_;
    std::uint64_t lowest_ = 0;
    std::uint64_t span_ = 0;
    std::vector<std::uint64_t> bits_;    // bit k: id lowest_ + k is selected
    std::vector<std::uint64_t> counts_;  // selected ids below each word
    std::vector<std::uint64_t> values_;  // new ids, ascending by old id
};

}  // namespace splat::split_cameras

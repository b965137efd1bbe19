// The 3-D points that one patch selected, by their old id: whether an id is
// selected, and the new id it is given (0 until it is numbered, and for a
// point that is dropped).
//
// The ids of a model usually lie close together (counted up from 1, with the
// gaps that deleted points leave). Then the selection is one bit per id of
// the model's id range, each word of 64 bits beside the count of the bits set
// before it, and the new ids in one array in ascending old id order: a lookup
// reads a word with its count (one cache line) and an array entry, in tables
// of a few bytes per point, small enough to stay in the processor's cache
// while the patch runs. Ids spread wider than that go to a hash map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bit_count.hpp"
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
        words_.assign(static_cast<std::size_t>((span_ + 63) / 64), Word{});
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
        words_[offset / 64].bits |= std::uint64_t{1} << (offset % 64);
    }

    // Ends the adding: counts the selected ids below each word.
    void finish() noexcept {
        if (!dense_) return;
        std::uint64_t before = 0;
        for (Word& word : words_) {
            word.before = before;
            before += bit_count(word.bits);
        }
    }

    bool contains(std::uint64_t id) const noexcept {
        if (!dense_) return map_.find(id) != nullptr;
        const std::uint64_t offset = id - lowest_;  // wraps for an id below the range
        return offset < span_ && (words_[offset / 64].bits >> (offset % 64) & 1) != 0;
    }

    // The new id of a selected id, to read or set, or nullptr for an id that
    // is not selected. New ids of different old ids may be set by different
    // threads at once.
    std::uint64_t* new_id(std::uint64_t id) noexcept {
        if (!dense_) return map_.find(id);
        const std::uint64_t offset = id - lowest_;
        if (offset >= span_) return nullptr;
        const Word& word = words_[offset / 64];
        const unsigned bit = offset % 64;
        if ((word.bits >> bit & 1) == 0) return nullptr;
        const std::uint64_t below = word.bits & ((std::uint64_t{1} << bit) - 1);
        return &values_[word.before + bit_count(below)];
    }
    const std::uint64_t* new_id(std::uint64_t id) const noexcept {
        return const_cast<SelectedIds*>(this)->new_id(id);
    }

    // Sets the new id of the selected id `id`, the rank-th smallest of the
    // selection; as new_id(id), the new ids of different old ids may be set
    // by different threads at once. The id is taken by reference, as it is
    // read only with ids spread wide.
    void set_new_id(std::size_t rank, const std::uint64_t& id, std::uint64_t value) noexcept {
        if (dense_)
            values_[rank] = value;
        else
            *map_.find(id) = value;
    }

    // Starts loading what a lookup of id reads first, for a lookup that
    // follows shortly.
    void prefetch(std::uint64_t id) const noexcept {
        if (!dense_) {
            map_.prefetch(id);
            return;
        }
        const std::uint64_t offset = id - lowest_;
        if (offset < span_) __builtin_prefetch(words_.data() + offset / 64);
    }

    // Starts loading the new id of id, for a lookup that follows shortly;
    // reads the word of id, which prefetch(id) should have started loading a
    // little earlier.
    void prefetch_new_id(std::uint64_t id) const noexcept {
        if (!dense_) return;
        const std::uint64_t offset = id - lowest_;
        if (offset >= span_) return;
        const Word& word = words_[offset / 64];
        const unsigned bit = offset % 64;
        const std::uint64_t below = word.bits & ((std::uint64_t{1} << bit) - 1);
        // An id that is not selected prefetches a neighbour's entry, which is
        // harmless; the end of the array is never passed.
        const std::uint64_t at = word.before + bit_count(below);
        if (at < values_.size()) __builtin_prefetch(values_.data() + at);
    }

private:
    // The widest spread of ids kept as bits: their range may be this many
    // times the number of points, which costs at most two bytes per point.
    static constexpr std::uint64_t ids_per_point = 8;

    bool dense_ = false;
    IdMap map_;
    std::uint64_t lowest_ = 0;
    std::uint64_t span_ = 0;
    struct Word {
        std::uint64_t bits = 0;    // bit k: id lowest_ + 64 w + k is selected, for word w
        std::uint64_t before = 0;  // selected ids below the word's
    };

    std::vector<Word> words_;
    std::vector<std::uint64_t> values_;  // new ids, ascending by old id
};

}  // namespace splat::split_cameras

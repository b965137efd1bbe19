// A hash map from 64-bit ids to 64-bit values: open addressing with linear
// probing in flat arrays, so that a lookup costs a cache line or two rather
// than the node walk of a chained map, and releasing it is two frees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace splat::split_cameras {

class IdMap {
public:
    // Room for `expected` keys before the table has to grow.
    explicit IdMap(std::size_t expected = 0) { rebuild(capacity_for(expected)); }

    // Empties the map and makes room for `expected` keys, reusing its storage
    // where it is large enough.
    void reset(std::size_t expected) {
        size_ = 0;
        has_empty_key_ = false;
        rebuild(capacity_for(expected));
    }

    std::size_t size() const noexcept { return size_ + (has_empty_key_ ? 1 : 0); }

    // Inserts key with value, or replaces the value of a present key.
    void set(std::uint64_t key, std::uint64_t value) {
        if (key == empty_key) {
            has_empty_key_ = true;
            empty_key_value_ = value;
            return;
        }
        std::size_t at = slot_of(key);
        if (keys_[at] == empty_key) {
            if ((size_ + 1) * 2 > keys_.size()) {
                grow();
                at = slot_of(key);
            }
            keys_[at] = key;
            ++size_;
        }
        values_[at] = value;
    }

    // The value stored for key, or nullptr.
    const std::uint64_t* find(std::uint64_t key) const noexcept {
        if (key == empty_key) return has_empty_key_ ? &empty_key_value_ : nullptr;
        const std::size_t at = slot_of(key);
        return keys_[at] == empty_key ? nullptr : &values_[at];
    }

    // The value stored for key, to change in place, or nullptr. Values of
    // different keys may be changed by different threads at once.
    std::uint64_t* find(std::uint64_t key) noexcept {
        return const_cast<std::uint64_t*>(static_cast<const IdMap&>(*this).find(key));
    }

    // Starts loading the table slot where a lookup of key begins, for a
    // lookup that follows shortly.
    void prefetch(std::uint64_t key) const noexcept {
        __builtin_prefetch(keys_.data() + home_slot(key));
    }

private:
    // The key that marks a vacant slot; the one entry with this key is kept
    // beside the table. Keys and values lie in separate arrays, so a probe
    // reads only keys.
    static constexpr std::uint64_t empty_key = std::numeric_limits<std::uint64_t>::max();

    static std::size_t capacity_for(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity / 2 < expected) capacity *= 2;
        return capacity;
    }

    void rebuild(std::size_t capacity) {
        keys_.assign(capacity, empty_key);
        values_.resize(capacity);
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
        mask_ = capacity - 1;
    }

    void grow() {
        std::vector<std::uint64_t> old_keys = std::move(keys_);
        std::vector<std::uint64_t> old_values = std::move(values_);
        rebuild(old_keys.size() * 2);
        for (std::size_t i = 0; i < old_keys.size(); ++i) {
            if (old_keys[i] == empty_key) continue;
            const std::size_t at = slot_of(old_keys[i]);
            keys_[at] = old_keys[i];
            values_[at] = old_values[i];
        }
    }

    // The slot that holds key, or the vacant slot where it belongs.
    std::size_t home_slot(std::uint64_t key) const noexcept {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    std::size_t slot_of(std::uint64_t key) const noexcept {
        std::size_t at = home_slot(key);
        while (keys_[at] != key && keys_[at] != empty_key) at = (at + 1) & mask_;
        return at;
    }

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint64_t> values_;
    unsigned shift_ = 0;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;  // keys in the table
    bool has_empty_key_ = false;
    std::uint64_t empty_key_value_ = 0;
};

}  // namespace splat::split_cameras

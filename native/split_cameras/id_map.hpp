// A hash map from 64-bit ids to 64-bit values: open addressing with linear
// probing in one flat array, so that a lookup costs a cache line or two
// rather than the node walk of a chained map, and releasing it is one free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace splat::split_cameras {

class IdMap {
public:
    // The one value that cannot be stored: it marks a vacant slot. Any id
    // may be a key.
    static constexpr std::uint64_t vacant = std::numeric_limits<std::uint64_t>::max();

    // Room for `expected` keys before the table has to grow.
    explicit IdMap(std::size_t expected = 0) { rebuild(capacity_for(expected)); }

    std::size_t size() const noexcept { return size_; }

    // Inserts key with value, or replaces the value of a present key.
    // value must not be `vacant`.
    void set(std::uint64_t key, std::uint64_t value) {
        std::size_t at = slot_of(key);
        if (slots_[at].value == vacant) {
            if ((size_ + 1) * 2 > slots_.size()) {
                grow();
                at = slot_of(key);
            }
            slots_[at].key = key;
            ++size_;
        }
        slots_[at].value = value;
    }

    // The value stored for key, or nullptr.
    const std::uint64_t* find(std::uint64_t key) const noexcept {
        const Slot& slot = slots_[slot_of(key)];
        return slot.value == vacant ? nullptr : &slot.value;
    }

private:
    struct Slot {
        std::uint64_t key;
        std::uint64_t value;
    };

    static std::size_t capacity_for(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity / 2 < expected) capacity *= 2;
        return capacity;
    }

    void rebuild(std::size_t capacity) {
        slots_.assign(capacity, Slot{0, vacant});
        shift_ = 64 - static_cast<unsigned>(__builtin_ctzll(capacity));
        mask_ = capacity - 1;
    }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        rebuild(old.size() * 2);
        for (const Slot& slot : old)
            if (slot.value != vacant) slots_[slot_of(slot.key)] = slot;
    }

    // The slot that holds key, or the vacant slot where it belongs.
    std::size_t slot_of(std::uint64_t key) const noexcept {
        std::size_t at = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
        while (slots_[at].value != vacant && slots_[at].key != key) at = (at + 1) & mask_;
        return at;
    }

    std::vector<Slot> slots_;
    unsigned shift_ = 0;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace splat::split_cameras

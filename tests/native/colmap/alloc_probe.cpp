/*
 * Replaces the global operator new and delete so tests can see allocation sizes. Every request
 * updates the largest size seen and, at or above a threshold, a counter. Once armed, the first
 * request at or above a second threshold gets its own anonymous mapping and sets a caller's flag
 * instead of going to malloc. Freeing that mapping records how many of its pages were resident,
 * then unmaps it. The alloc_probe functions set the thresholds and read the results; set_flag_at
 * must run before the allocation it is meant to catch.
 */
#include "alloc_probe.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> largest_request{0};
// The all-ones threshold counts only a request of the maximum size, so in practice nothing is
// counted until reset passes a smaller one.
std::atomic<std::size_t> counted_from{~std::size_t{0}};
std::atomic<std::size_t> counted_requests{0};

std::atomic<std::size_t> flag_from{~std::size_t{0}};
std::atomic<std::atomic<bool>*> flag_to_set{nullptr};
std::atomic<void*> flagged{nullptr};
std::atomic<std::size_t> flagged_size{0};
std::atomic<std::size_t> resident_at_release{0};

void* allocate(std::size_t size) {
    std::size_t seen = largest_request.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends once the stored value is at least size.
    while (size > seen && !largest_request.compare_exchange_weak(seen, size)) {
    }
    if (size >= counted_from.load(std::memory_order_relaxed))
        counted_requests.fetch_add(1, std::memory_order_relaxed);
    if (size >= flag_from.load(std::memory_order_relaxed)) {
        // Taking the flag pointer with exchange lets only one allocation claim it, even when
        // several threads pass the size test together.
        if (std::atomic<bool>* flag = flag_to_set.exchange(nullptr)) {
            // Disarmed at once so every later request goes back to malloc.
            flag_from.store(~std::size_t{0});
            // Pages of their own, none of them in memory yet, so that what is
            // in memory at the release is what the program touched.
            void* p =
                ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            // The size is stored before the pointer, so a release that matches the pointer reads
            // the size of this mapping.
            flagged_size.store(size);
            flagged.store(p);
            flag->store(true);
            return p;
        }
    }
    // Asking for at least one byte keeps a null result meaning only failure, even for zero-byte
    // requests.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

// The pages of [p, p + size) that are in memory.
std::size_t resident_pages(void* p, std::size_t size) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds down to the page start. With 4096-byte pages, p = 4100 and size 8192 give first =
    // 4096 and pages = (4100 + 8192 - 4096 + 4095) / 4096 = 3.
    const auto first = reinterpret_cast<std::uintptr_t>(p) / page * page;
    const std::size_t pages =
        (reinterpret_cast<std::uintptr_t>(p) + size - first + page - 1) / page;
    // mincore's vector, outside operator new: this runs inside operator delete.
    auto* in_memory = static_cast<unsigned char*>(std::malloc(pages));
    if (in_memory == nullptr) return 0;
    std::size_t resident = 0;
    // mincore needs a page-aligned start; bit 0 of each entry marks a resident page. If the call
    // fails, the count stays 0.
    if (::mincore(reinterpret_cast<void*>(first), pages * page, in_memory) == 0)
        for (std::size_t i = 0; i < pages; ++i) resident += in_memory[i] & 1;
    std::free(in_memory);
    return resident;
}

void release(void* p) noexcept {
    // The null check keeps a delete of nullptr from matching an unarmed probe, whose flagged
    // pointer is also null.
    if (p != nullptr && p == flagged.load(std::memory_order_relaxed)) {
        resident_at_release.store(resident_pages(p, flagged_size.load()));
        flagged.store(nullptr);
        ::munmap(p, flagged_size.load());
        return;
    }
    std::free(p);
}
}  // namespace

namespace alloc_probe {
void reset(std::size_t count_from) noexcept {
    largest_request.store(0);
    counted_from.store(count_from);
    counted_requests.store(0);
}
std::size_t largest() noexcept { return largest_request.load(); }
std::size_t counted() noexcept { return counted_requests.load(); }

void set_flag_at(std::size_t from_bytes, std::atomic<bool>* flag) noexcept {
    // Earlier results are cleared first, and the threshold is stored last, so an allocation that
    // passes the new threshold finds the new flag.
    flagged.store(nullptr);
    flagged_size.store(0);
    resident_at_release.store(0);
    flag_to_set.store(flag);
    flag_from.store(from_bytes);
}
std::size_t flagged_pages_resident() noexcept { return resident_at_release.load(); }
std::size_t flagged_pages() noexcept {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up. A 10,000-byte mapping on 4096-byte pages counts as 3 pages.
    return (flagged_size.load() + page - 1) / page;
}
}  // namespace alloc_probe

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
// The sized forms ignore the size; release tells the mapped block apart by its pointer alone.
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

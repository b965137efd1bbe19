#include "alloc_probe.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> largest_request{0};
std::atomic<std::size_t> counted_from{~std::size_t{0}};
std::atomic<std::size_t> counted_requests{0};

void* allocate(std::size_t size) {
    std::size_t seen = largest_request.load(std::memory_order_relaxed);
    while (size > seen && !largest_request.compare_exchange_weak(seen, size)) {
    }
    if (size >= counted_from.load(std::memory_order_relaxed))
        counted_requests.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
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
}  // namespace alloc_probe

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

// Work sharing between the workers of the pool: a worker that owns a long
// task (a patch of the camera split, say) publishes parts of it, and workers
// that have run out of tasks of their own take those parts, so that the last
// tasks end sooner. Two forms: SharedLoop, a loop cut into chunks that run in
// any order, and SharedWrite, a file written in chunks that are encoded in
// any order but reach the file in chunk order.
//
// The contract of both:
// - One owner thread calls run(); at most one run() of an object is under
//   way at a time, and the object outlives every thread that may call
//   take_one() on it.
// - Any number of other threads may call take_one() at any time, also
//   between runs and on an object that has never run: it does one part of
//   the run under way, if one is open, and tells whether it did; it never
//   blocks on the owner.
// - run() returns, or throws, only once every part has ended and no helper
//   works on it any more, so the body and the encoder may refer to the
//   owner's stack. A part that throws does not stop the others; run()
//   re-throws the exception of the lowest failing part (SharedLoop) or stops
//   at the first failing chunk in file order (SharedWrite) after every
//   claimed part has ended.
// - A part runs exactly once, on the owner or on one helper, and what the
//   owner sees after run() includes everything the parts wrote (release and
//   acquire on the counters that end them).
// - Bodies and encoders must not call run() of the same object.
//
// Why this lives in common/: it needs nothing but the standard library and
// common/fault.hpp, and any tool that runs uneven per-item work on the pool
// (cells, patches, files) can lend its idle workers the same way; its tests
// then sit beside the pool's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/fault.hpp"
#include "common/memory_sink.hpp"

namespace splat {

// Tells the processor that the thread waits in a spin loop.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Waits until done() holds: spinning at first, then yielding the processor,
// which matters when there are more threads than processors free.
template <typename Done>
void wait_until(Done&& done) {
    for (unsigned round = 0; !done(); ++round) {
        if (round < 64)
            spin_pause();
        else
            std::this_thread::yield();
    }
}

// A loop cut into chunks, which workers that have run out of tasks of their
// own take part in: the owner publishes the loop, every
// taker claims chunks one at a time, and the owner returns once every chunk
// has ended. The chunk number, the chunk count and a generation that tells
// one loop from the next share one atomic word, so that a chunk is claimed
// only of the loop that the claimer has seen published.
class SharedLoop {
public:
    // Runs body(c) for every c in [0, chunks) on this thread and on helpers;
    // after all chunks have ended, re-throws the exception of the lowest
    // failing chunk.
    template <typename Body>
    void run(std::size_t chunks, Body& body) {
        if (chunks == 0) return;
        SPLAT_ASSERT(chunks <= max_chunks, "too many chunks for a shared loop");
        body_ = [](void* context, std::size_t chunk) { (*static_cast<Body*>(context))(chunk); };
        context_ = &body;
        fault_ = nullptr;
        fault_chunk_ = max_chunks;
        done_.store(0, std::memory_order_relaxed);
        generation_ = (generation_ + 1) & generation_mask;
        state_.store(generation_ << 40 | std::uint64_t{chunks} << 20, std::memory_order_release);
        while (take_one()) {
        }
        wait_until([&] { return done_.load(std::memory_order_acquire) == chunks; });
        if (fault_) std::rethrow_exception(fault_);
    }

    // Runs one open chunk of the published loop, if there is one; tells
    // whether it did.
    bool take_one() {
        std::uint64_t state = state_.load(std::memory_order_acquire);
        for (;;) {
            const std::uint64_t next = state & field_mask;
            const std::uint64_t chunks = state >> 20 & field_mask;
            if (next >= chunks) return false;
            if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                break;
        }
        const std::size_t chunk = state & field_mask;
        try {
            body_(context_, chunk);
        } catch (...) {
            std::lock_guard<std::mutex> lock(fault_mutex_);
            if (chunk < fault_chunk_) {
                fault_chunk_ = chunk;
                fault_ = std::current_exception();
            }
        }
        done_.fetch_add(1, std::memory_order_release);
        return true;
    }

    static constexpr std::size_t max_chunks = (std::size_t{1} << 20) - 1;

private:
    static constexpr std::uint64_t field_mask = (std::uint64_t{1} << 20) - 1;
    static constexpr std::uint64_t generation_mask = (std::uint64_t{1} << 24) - 1;

    std::atomic<std::uint64_t> state_{0};  // generation:24 | chunks:20 | next:20
    std::atomic<std::size_t> done_{0};
    std::uint64_t generation_ = 0;  // the owner's own copy
    void (*body_)(void*, std::size_t) = nullptr;
    void* context_ = nullptr;
    std::mutex fault_mutex_;
    std::exception_ptr fault_;
    std::size_t fault_chunk_ = max_chunks;
};

// The writing of a file cut into chunks that follow each other in the file.
// Every chunk is encoded into memory and handed to the output (a BufWriter,
// or any sink with write(span of bytes)) whole, in chunk order, by the owner;
// a chunk larger than a BufWriter's buffer then goes to the file in one
// write, as a buffered writer passes on any large write, which costs the
// kernel far less than a write per 8 KiB when many files are written at
// once. The owner encodes its chunks itself, and workers that have run out
// of tasks of their own may encode chunks a little ahead of it,
// which the owner then passes on in their turn. One atomic word holds
// a generation, the owner's chunk, the next chunk to claim and the chunk
// count, so that a helper claims a chunk only of the file it has seen
// published and only while the chunk's memory is free.
class SharedWrite {
public:
    static constexpr std::size_t max_chunks = 0xFFFF;

    // Writes the bytes of encode(c, memory) for chunks c in [0, chunks) to
    // out, whether the owner or a helper encoded them. Returns, or throws,
    // only once no helper works on this file.
    template <typename Out, typename Encode>
    void run(Out& out, std::size_t chunks, Encode& encode) {
        if (chunks == 0) return;
        SPLAT_ASSERT(chunks <= max_chunks, "too many chunks for a shared write");
        encode_to_memory_ = [](void* context, std::size_t chunk, MemorySink& sink) {
            (*static_cast<Encode*>(context))(chunk, sink);
        };
        context_ = &encode;
        helpers_done_.store(0, std::memory_order_relaxed);
        for (Slot& slot : slots_) slot.ready.store(0, std::memory_order_relaxed);
        generation_ = (generation_ + 1) & field_mask;
        state_.store(generation_ << 48 | std::uint64_t{chunks}, std::memory_order_release);
        std::size_t helped = 0;  // chunks claimed by helpers
        try {
            for (std::size_t k = 0; k < chunks; ++k) {
                if (claim_own(k)) {
                    own_bytes_.clear();
                    MemorySink sink{own_bytes_};
                    encode(k, sink);
                    out.write(std::span<const std::byte>(own_bytes_));
                    continue;
                }
                ++helped;
                Slot& slot = slots_[k % window];
                const std::uint64_t tag = ready_tag(k);
                wait_until([&] { return slot.ready.load(std::memory_order_acquire) == tag; });
                if (slot.fault) std::rethrow_exception(slot.fault);
                out.write(std::span<const std::byte>(slot.bytes));
            }
        } catch (...) {
            helped += close();
            wait_until([&] { return helpers_done_.load(std::memory_order_acquire) == helped; });
            throw;
        }
        wait_until([&] { return helpers_done_.load(std::memory_order_acquire) == helped; });
    }

    // Encodes one chunk ahead of the owner, if one may be taken; tells
    // whether it did.
    bool take_one() {
        std::uint64_t state = state_.load(std::memory_order_acquire);
        for (;;) {
            const std::uint64_t at = state >> 32 & field_mask;
            const std::uint64_t next = state >> 16 & field_mask;
            const std::uint64_t chunks = state & field_mask;
            if (next >= chunks || next >= at + window || next == at) return false;
            if (state_.compare_exchange_weak(state, state + (std::uint64_t{1} << 16),
                                             std::memory_order_acq_rel, std::memory_order_acquire))
                break;
        }
        const std::size_t chunk = state >> 16 & field_mask;
        Slot& slot = slots_[chunk % window];
        slot.fault = nullptr;
        try {
            slot.bytes.clear();
            MemorySink sink{slot.bytes};
            encode_to_memory_(context_, chunk, sink);
        } catch (...) {
            slot.fault = std::current_exception();
        }
        slot.ready.store(ready_tag(chunk, state >> 48), std::memory_order_release);
        helpers_done_.fetch_add(1, std::memory_order_release);
        return true;
    }

private:
    static constexpr std::uint64_t field_mask = 0xFFFF;
    static constexpr std::size_t window = 8;

    struct Slot {
        std::vector<std::byte> bytes;
        std::exception_ptr fault;
        std::atomic<std::uint64_t> ready{0};
    };

    std::uint64_t ready_tag(std::uint64_t chunk) const noexcept {
        return ready_tag(chunk, generation_);
    }
    static std::uint64_t ready_tag(std::uint64_t chunk, std::uint64_t generation) noexcept {
        return (generation << 16 | chunk) + 1;
    }

    // Moves the owner to chunk k and claims it unless a helper has; tells
    // whether the owner has it.
    bool claim_own(std::size_t k) {
        std::uint64_t state = state_.load(std::memory_order_acquire);
        for (;;) {
            const std::uint64_t next = state >> 16 & field_mask;
            std::uint64_t wanted = (state & ~(field_mask << 32)) | std::uint64_t{k} << 32;
            const bool own = next == k;
            if (own) wanted += std::uint64_t{1} << 16;
            if (state_.compare_exchange_weak(state, wanted, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                return own;
        }
    }

    // Stops further claims; returns how many chunks helpers claimed beyond
    // the owner's current one.
    std::size_t close() {
        std::uint64_t state = state_.load(std::memory_order_acquire);
        for (;;) {
            const std::uint64_t chunks = state & field_mask;
            const std::uint64_t next = state >> 16 & field_mask;
            const std::uint64_t at = state >> 32 & field_mask;
            const std::uint64_t closed = (state & ~(field_mask << 16)) | chunks << 16;
            if (state_.compare_exchange_weak(state, closed, std::memory_order_acq_rel,
                                             std::memory_order_acquire))
                return next > at + 1 ? next - at - 1 : 0;
        }
    }

    std::atomic<std::uint64_t> state_{0};  // generation | owner's chunk | next | chunks
    std::atomic<std::size_t> helpers_done_{0};
    std::uint64_t generation_ = 0;
    void (*encode_to_memory_)(void*, std::size_t, MemorySink&) = nullptr;
    void* context_ = nullptr;
    Slot slots_[window];
    std::vector<std::byte> own_bytes_;  // the owner's chunk
};

}  // namespace splat

#include "split_cameras/splitter.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/bit_count.hpp"
#include "common/fault.hpp"
#include "common/parallel.hpp"
#include "split_cameras/id_map.hpp"
#include "split_cameras/selected_ids.hpp"

namespace splat::split_cameras {
namespace {

using colmap::Camera;
using colmap::Point2D;
using colmap::StoredImage;
using colmap::StoredPoint3D;
using colmap::TrackElement;

struct Box {
    double min_x, max_x, min_y, max_y, min_z, max_z;

    // Closed on all six sides; a NaN coordinate is never inside.
    bool contains(double x, double y, double z) const {
        return min_x <= x && x <= max_x && min_y <= y && y <= max_y && min_z <= z && z <= max_z;
    }
};

// 64 observations of a selected image: which of them survive, and how many
// of the image's observations before them survive. The new index of a
// surviving observation is `before` plus the survivors below it in `bits`,
// counted as an unsigned 32-bit number.
struct SurvivorWord {
    std::uint64_t bits;
    std::uint32_t before;
};

struct SelectedImage {
    const StoredImage* image;
    std::size_t first_word;  // its SurvivorWords in PatchSelection::survivors
    std::uint64_t surviving;  // the number of surviving observations
};

// One run of consecutive selected points in descending id order: the points
// of the run that stay take the new ids first_id, first_id + 1, ...
struct PointRun {
    std::uint64_t first_id = 0;
    std::uint64_t staying = 0;  // how many of its points stay
};

// What a patch keeps, by reference into the loaded model: the patch images
// are written from the loaded observations and the survivor bits, the new
// points from the loaded points, their tracks rebuilt as they are written.
struct PatchSelection {
    std::vector<Camera> cameras;
    std::vector<SelectedImage> images;  // ascending image_id
    IdMap image_slot;  // image_id to its position in images
    std::vector<SurvivorWord> survivors;
    // The selected points, largest id first, and whether each stays (its
    // rebuilt track is not empty).
    std::vector<const StoredPoint3D*> descending;
    std::vector<std::uint8_t> stays;
    // Every selected old point id to its new id; 0 for a dropped point.
    SelectedIds new_point_id;
    // The selected points in runs of run_points consecutive ones (the last
    // may be shorter): new ids ascend through the runs.
    std::vector<PointRun> runs;
    std::size_t run_points = 0;
    std::uint64_t new_point_count = 0;
};

// How far ahead the lookup loops start loading what a later iteration reads.
constexpr std::size_t prefetch_distance = 16;

// Starts loading [data, data + bytes): its first and last cache line, which
// covers a record that straddles two lines and a short list.
inline void prefetch_span(const void* data, std::size_t bytes) noexcept {
    __builtin_prefetch(data);
    if (bytes > 1) __builtin_prefetch(static_cast<const char*>(data) + bytes - 1);
}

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

// A loop of a patch step cut into chunks, which workers that have run out of
// patches of their own take part in: the owner publishes the loop, every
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

// Bytes of a file encoded ahead into memory, in the BufWriter's manner.
struct MemorySink {
    std::vector<std::byte>& bytes;
    void write(std::span<const std::byte> data) { bytes.insert(bytes.end(), data.begin(), data.end()); }
    void write(std::string_view text) { write(std::as_bytes(std::span<const char>(text.data(), text.size()))); }
    template <typename T>
    void write_le(const T& value) {  // the host is little-endian
        write(std::as_bytes(std::span<const T, 1>(&value, 1)));
    }
};

// The writing of a file cut into chunks that follow each other in the file.
// Every chunk is encoded into memory and handed to the file's buffer whole, in
// chunk order, by the owner; a chunk larger than the buffer then goes to the
// file in one write, as a buffered writer passes on any large write, which
// costs the kernel far less than a write per 8 KiB when many files are
// written at once. The owner encodes its chunks itself, and workers that have
// run out of patches of their own may encode chunks a little ahead of it,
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
    template <typename Encode>
    void run(BufWriter& out, std::size_t chunks, Encode& encode) {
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
                                             std::memory_order_acq_rel,
                                             std::memory_order_acquire))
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

// An idle worker looks for chunks to help with this many times before it
// naps between looks, for this long.
constexpr unsigned idle_rounds_before_napping = 1024;
constexpr std::chrono::microseconds idle_nap{20};

// Selected points rebuilt, and encoded into points3D.bin, per chunk: a
// patch's points in up to this many chunks of at least this many points, and
// at most this many points in a chunk unless the chunk count would exceed
// what one file can take. A chunk's encoded records are held in memory, so
// the last bound keeps that memory small for the largest patches too.
constexpr std::size_t least_points_per_chunk = 2048;
constexpr std::size_t chunks_per_patch = 32;
constexpr std::size_t most_points_per_chunk = 16384;
// Selected images filtered per chunk.
constexpr std::size_t image_chunks_per_patch = 64;
// The records of images.bin are encoded in chunks of about this many bytes
// (more for a file beyond what chunks of this size can cover).
constexpr std::uint64_t image_chunk_bytes = 256 * 1024;

}  // namespace

// The working storage of the per-patch step. A worker keeps one from patch to
// patch, so that later patches reuse memory that is already mapped instead of
// faulting in fresh pages.
struct PatchScratch {
    PatchSelection selection;
    std::vector<std::uint64_t> chosen;  // selected points, one bit per rank
    SharedLoop shared;  // the loop of this worker's patch that others may join
    SharedWrite shared_write;  // the file of this worker's patch that others may help encode
    std::vector<std::size_t> image_chunk_starts;  // of images.bin, and its end
};

namespace {

// Makes room for n elements; storage that has to grow takes a quarter more,
// so that a slightly larger need later reuses it.
template <typename T>
void reserve_ahead(std::vector<T>& v, std::size_t n) {
    if (v.capacity() < n) v.reserve(n + n / 4);
}

// The track element of a selected point as the patch keeps it, if it stays:
// its image is selected and the observation it names survives; the index of
// the observation becomes its index among the image's survivors.
inline bool kept_element(const PatchSelection& selection, const TrackElement& element,
                         TrackElement& kept) {
    const std::uint64_t* slot = selection.image_slot.find(element.image_id);
    if (slot == nullptr) return false;
    const SelectedImage& image = selection.images[*slot];
    if (element.point2d_idx >= image.image->list_size) return false;
    const SurvivorWord& word = selection.survivors[image.first_word + element.point2d_idx / 64];
    const unsigned bit = element.point2d_idx % 64;
    if ((word.bits >> bit & 1) == 0) return false;
    const std::uint64_t below = word.bits & ((std::uint64_t{1} << bit) - 1);
    kept = TrackElement{element.image_id, word.before + static_cast<std::uint32_t>(bit_count(below))};
    return true;
}

// Whether any element of the point's track stays.
inline bool point_stays(const PatchSelection& selection, std::span<const TrackElement> track) {
    TrackElement kept;
    for (const TrackElement& element : track)
        if (kept_element(selection, element, kept)) return true;
    return false;
}

// Marks which selected points at positions [begin, end) of the descending
// list stay; returns how many do.
std::uint64_t mark_staying(const LoadedModel& model, PatchSelection& selection, std::size_t begin,
                           std::size_t end) {
    const colmap::Point3DMap& points = model.points3d;
    const auto& descending = selection.descending;
    std::uint64_t staying = 0;
    for (std::size_t k = begin; k < end; ++k) {
        if (k + 2 * prefetch_distance < end)
            __builtin_prefetch(descending[k + 2 * prefetch_distance]);
        if (k + prefetch_distance < end) {
            const StoredPoint3D& ahead = *descending[k + prefetch_distance];
            if (ahead.list_size != 0) __builtin_prefetch(points.track(ahead).data());
        }
        const bool stays = point_stays(selection, points.track(*descending[k]));
        selection.stays[k] = stays;
        staying += stays;
    }
    return staying;
}

// Fills scratch.selection for the patch.
void select_patch(const LoadedModel& model, const json::CameraPatchConfig& patch,
                  const RunSettings& settings, PatchScratch& scratch) {
    const Box box{patch.min_x, patch.max_x, patch.min_y, patch.max_y,
                  settings.min_z, settings.max_z};
    PatchSelection& result = scratch.selection;
    result.cameras.clear();
    result.images.clear();
    result.survivors.clear();
    result.runs.clear();
    result.new_point_count = 0;
    std::vector<std::uint64_t>& chosen = scratch.chosen;
    std::vector<const StoredPoint3D*>& descending = result.descending;
    IdMap& image_slot = result.image_slot;
    chosen.clear();
    descending.clear();

    // Images by camera centre, ascending by id.
    for (const StoredImage& image : model.images.records()) {
        if (!image.current) continue;
        const CameraCenter c = camera_center(image);
        if (box.contains(c.x, c.y, c.z)) result.images.push_back(SelectedImage{&image, 0, 0});
    }
    auto by_image_id = [](const SelectedImage& a, const SelectedImage& b) {
        return a.image->image_id < b.image->image_id;
    };
    if (!std::is_sorted(result.images.begin(), result.images.end(), by_image_id))
        std::sort(result.images.begin(), result.images.end(), by_image_id);

    // Cameras used by the selected images; an id naming no camera adds none.
    {
        std::unordered_set<std::uint32_t> used_camera_ids;
        for (const SelectedImage& s : result.images) used_camera_ids.insert(s.image->camera_id);
        for (std::uint32_t id : used_camera_ids) {
            auto found = model.cameras.find(id);
            if (found != model.cameras.end()) result.cameras.push_back(found->second);
        }
    }

    // Points by position: the grid offers those of the cells that the
    // rectangle overlaps. The selected ones are marked by rank, so that they
    // can be taken in descending id order without a sort.
    const colmap::Point3DMap& points = model.points3d;
    if (box.min_z <= box.max_z) {
        chosen.assign((points.size() + 63) / 64, 0);
        model.point_grid.for_each_candidate(
            box.min_x, box.max_x, box.min_y, box.max_y, [&](std::uint64_t rank) {
                const StoredPoint3D& point = points.by_rank(rank);
                if (!box.contains(point.x, point.y, point.z)) return;
                chosen[rank / 64] |= std::uint64_t{1} << (rank % 64);
            },
            [&](std::uint64_t rank) { prefetch_span(&points.by_rank(rank), sizeof(StoredPoint3D)); },
            prefetch_distance);
    }
    // The selected points, largest id first, each in the id map. The list is
    // sized ahead: growing it step by step would copy it and map fresh pages
    // for every step.
    std::size_t selected_count = 0;
    for (const std::uint64_t bits : chosen) selected_count += bit_count(bits);
    descending.reserve(selected_count);
    for (std::size_t w = chosen.size(); w-- > 0;) {
        std::uint64_t bits = chosen[w];
        while (bits != 0) {
            const unsigned b = 63u - static_cast<unsigned>(__builtin_clzll(bits));
            bits &= ~(std::uint64_t{1} << b);
            descending.push_back(&points.by_rank(w * 64 + b));
        }
    }
    if (points.empty())
        result.new_point_id.reset(0, 0, 0, 0);
    else
        result.new_point_id.reset(points.by_rank(0).point3d_id,
                                  points.by_rank(points.size() - 1).point3d_id, points.size(),
                                  descending.size());
    for (std::size_t k = 0; k < descending.size(); ++k) {
        if (k + 2 * prefetch_distance < descending.size())
            __builtin_prefetch(descending[k + 2 * prefetch_distance]);
        if (k + prefetch_distance < descending.size())
            result.new_point_id.prefetch(descending[k + prefetch_distance]->point3d_id);
        result.new_point_id.add(descending[k]->point3d_id);
    }
    result.new_point_id.finish();

    // Observations of selected points survive, in their order. Each image
    // has its own words, placed first; chunks of images may be taken by idle
    // workers.
    const std::size_t image_count = result.images.size();
    std::size_t words = 0;
    for (SelectedImage& selected : result.images) {
        selected.first_word = words;
        words += (selected.image->list_size + 63) / 64;
    }
    result.survivors.resize(words);
    const std::size_t images_per_chunk =
        std::max<std::size_t>(1, (image_count + image_chunks_per_patch - 1) / image_chunks_per_patch);
    auto filter_chunk = [&](std::size_t c) {
        const std::size_t end = std::min(image_count, (c + 1) * images_per_chunk);
        for (std::size_t k = c * images_per_chunk; k < end; ++k) {
            SelectedImage& selected = result.images[k];
            const std::span<const Point2D> observations = model.images.points2d(*selected.image);
            const std::size_t n = observations.size();
            SurvivorWord* word = result.survivors.data() + selected.first_word;
            std::uint32_t before = 0;
            std::uint64_t surviving = 0;
            for (std::size_t w = 0; w * 64 < n; ++w) {
                const std::size_t last = std::min(n, w * 64 + 64);
                std::uint64_t bits = 0;
                for (std::size_t i = w * 64; i < last; ++i) {
                    if (i + prefetch_distance < n)
                        result.new_point_id.prefetch(observations[i + prefetch_distance].point3d_id);
                    if (result.new_point_id.contains(observations[i].point3d_id))
                        bits |= std::uint64_t{1} << (i - w * 64);
                }
                word[w] = SurvivorWord{bits, before};
                const unsigned count = static_cast<unsigned>(bit_count(bits));
                before += count;
                surviving += count;
            }
            selected.surviving = surviving;
        }
    };
    scratch.shared.run((image_count + images_per_chunk - 1) / images_per_chunk, filter_chunk);
    image_slot.reset(image_count);
    for (std::size_t k = 0; k < image_count; ++k) image_slot.set(result.images[k].image->image_id, k);

    // Renumbering: the largest old id first. A point whose rebuilt track is
    // empty is dropped and takes no id. Which points stay is found in runs of
    // consecutive positions, which idle workers may take; once all runs have
    // ended, the ids of each run follow those of the runs before it. The
    // tracks themselves are rebuilt again as points3D.bin is written, which
    // costs less than keeping them: most points are known to stay from
    // their first track element.
    const std::size_t n = descending.size();
    result.stays.resize(n);
    result.run_points = std::max(
        {least_points_per_chunk,
         std::min((n + chunks_per_patch - 1) / chunks_per_patch, most_points_per_chunk),
         (n + SharedWrite::max_chunks - 1) / SharedWrite::max_chunks});
    const std::size_t run_points = result.run_points;
    result.runs.assign((n + run_points - 1) / run_points, PointRun{});
    auto mark_chunk = [&](std::size_t c) {
        const std::size_t begin = c * run_points;
        result.runs[c].staying = mark_staying(model, result, begin, std::min(n, begin + run_points));
    };
    scratch.shared.run(result.runs.size(), mark_chunk);
    std::uint64_t next_id = 1;
    for (PointRun& run : result.runs) {
        run.first_id = next_id;
        next_id += run.staying;
    }
    result.new_point_count = next_id - 1;
    auto number_chunk = [&](std::size_t c) {
        const std::size_t begin = c * run_points;
        const std::size_t end = std::min(n, begin + run_points);
        std::uint64_t id = result.runs[c].first_id;
        for (std::size_t k = begin; k < end; ++k) {
            if (!result.stays[k]) continue;
            // The k-th largest selected id is the (n - 1 - k)-th smallest.
            result.new_point_id.set_new_id(n - 1 - k, descending[k]->point3d_id, id++);
        }
    };
    scratch.shared.run(result.runs.size(), number_chunk);
}

template <typename T>
void store(std::byte* at, const T& value) {  // the host is little-endian
    std::memcpy(at, &value, sizeof value);
}

// The records of images.bin for selection.images[begin, end): each selected
// image as loaded, with its surviving observations; each observation takes
// its point's new id, or keeps its old id when that point was dropped.
template <typename Sink>
void encode_images(Sink& out, const LoadedModel& model, const PatchSelection& selection,
                   std::size_t begin, std::size_t end) {
    constexpr std::size_t block_size = BufWriter::capacity / sizeof(Point2D);
    Point2D block[block_size];
    for (std::size_t s = begin; s < end; ++s) {
        const SelectedImage& selected = selection.images[s];
        const StoredImage& image = *selected.image;
        std::byte head[64];
        store(head + 0, image.image_id);
        std::memcpy(head + 4, image.qvec.data(), 32);
        std::memcpy(head + 36, image.tvec.data(), 24);
        store(head + 60, image.camera_id);
        out.write(std::span<const std::byte>(head));
        out.write(image.name);
        out.write_le(std::uint8_t{0});
        out.write_le(std::uint64_t{selected.surviving});

        const std::span<const Point2D> observations = model.images.points2d(image);
        const SurvivorWord* words = selection.survivors.data() + selected.first_word;
        std::size_t used = 0;
        for (std::size_t w = 0; w * 64 < observations.size(); ++w) {
            std::uint64_t bits = words[w].bits;
            while (bits != 0) {
                const unsigned b = static_cast<unsigned>(__builtin_ctzll(bits));
                bits &= bits - 1;
                const std::size_t i = w * 64 + b;
                // The word of an id a little ahead, and the new id of one
                // whose word has had the time to arrive.
                if (i + 2 * prefetch_distance < observations.size())
                    selection.new_point_id.prefetch(
                        observations[i + 2 * prefetch_distance].point3d_id);
                if (i + prefetch_distance < observations.size())
                    selection.new_point_id.prefetch_new_id(
                        observations[i + prefetch_distance].point3d_id);
                const Point2D& observation = observations[i];
                const std::uint64_t renumbered =
                    *selection.new_point_id.new_id(observation.point3d_id);
                block[used++] = Point2D{observation.x, observation.y,
                                        renumbered != 0 ? renumbered : observation.point3d_id};
                if (used == block_size) {
                    out.write(std::as_bytes(std::span<const Point2D>(block, used)));
                    used = 0;
                }
            }
        }
        out.write(std::as_bytes(std::span<const Point2D>(block, used)));
    }
}

// images.bin of a patch: the count, then the selected images in chunks of
// consecutive images, cut where a chunk's records reach the chunk size.
void write_patch_images(const std::string& dir, const LoadedModel& model,
                        const PatchSelection& selection, SharedWrite& shared,
                        std::vector<std::size_t>& chunk_starts) {
    const std::size_t n = selection.images.size();
    auto record_bytes = [](const SelectedImage& s) {
        return 64 + s.image->name.size() + 1 + 8 + s.surviving * sizeof(Point2D);
    };
    std::uint64_t total = 0;
    for (const SelectedImage& s : selection.images) total += record_bytes(s);
    const std::uint64_t target = std::max(image_chunk_bytes, total / SharedWrite::max_chunks + 1);
    chunk_starts.clear();
    std::uint64_t filled = 0;
    for (std::size_t k = 0; k < n; ++k) {
        if (filled == 0) chunk_starts.push_back(k);
        filled += record_bytes(selection.images[k]);
        if (filled >= target) filled = 0;
    }
    const std::size_t chunks = chunk_starts.size();
    chunk_starts.push_back(n);
    colmap::write_model_file(dir, "images.bin", [&](BufWriter& out) {
        out.write_le<std::uint64_t>(n);
        auto encode = [&](std::size_t c, auto& sink) {
            encode_images(sink, model, selection, chunk_starts[c], chunk_starts[c + 1]);
        };
        shared.run(out, chunks, encode);
    });
}

// The records of points3D.bin for the staying points of run r: ids counted
// on from the run's first, positions and colours as loaded, error -1.0 and
// the rebuilt tracks, sorted by image id, then observation index.
template <typename Sink>
void encode_points3d(Sink& out, const LoadedModel& model, const PatchSelection& selection,
                     std::size_t r) {
    const colmap::Point3DMap& points = model.points3d;
    const auto& descending = selection.descending;
    const std::size_t begin = r * selection.run_points;
    const std::size_t end = std::min(descending.size(), begin + selection.run_points);
    std::vector<TrackElement> track;  // of one point, its storage reused for the next
    std::uint64_t id = selection.runs[r].first_id;
    for (std::size_t k = begin; k < end; ++k) {
        if (k + 2 * prefetch_distance < end)
            prefetch_span(descending[k + 2 * prefetch_distance], sizeof(StoredPoint3D));
        if (k + prefetch_distance < end && selection.stays[k + prefetch_distance]) {
            const auto ahead_track = points.track(*descending[k + prefetch_distance]);
            if (!ahead_track.empty()) prefetch_span(ahead_track.data(), ahead_track.size_bytes());
        }
        if (!selection.stays[k]) continue;
        const StoredPoint3D& point = *descending[k];
        const auto loaded_track = points.track(point);
        track.clear();
        reserve_ahead(track, loaded_track.size());
        TrackElement kept;
        for (const TrackElement& element : loaded_track)
            if (kept_element(selection, element, kept)) track.push_back(kept);
        auto by_image_then_index = [](const TrackElement& a, const TrackElement& b) {
            return a.image_id != b.image_id ? a.image_id < b.image_id
                                            : a.point2d_idx < b.point2d_idx;
        };
        if (!std::is_sorted(track.begin(), track.end(), by_image_then_index))
            std::sort(track.begin(), track.end(), by_image_then_index);
        std::byte head[51];
        store<std::uint64_t>(head + 0, id++);
        store(head + 8, point.x);
        store(head + 16, point.y);
        store(head + 24, point.z);
        store(head + 32, point.r);
        store(head + 33, point.g);
        store(head + 34, point.b);
        store(head + 35, -1.0);
        store<std::uint64_t>(head + 43, track.size());
        out.write(std::span<const std::byte>(head));
        out.write(std::as_bytes(std::span<const TrackElement>(track)));
    }
}

// points3D.bin of a patch: the count, then the new points run by run, with
// ids 1, 2, 3, ...
void write_patch_points3d(const std::string& dir, const LoadedModel& model,
                          const PatchSelection& selection, SharedWrite& shared) {
    colmap::write_model_file(dir, "points3D.bin", [&](BufWriter& out) {
        out.write_le<std::uint64_t>(selection.new_point_count);
        auto encode = [&](std::size_t r, auto& sink) { encode_points3d(sink, model, selection, r); };
        shared.run(out, selection.runs.size(), encode);
    });
}

}  // namespace

CameraCenter camera_center(const std::array<double, 4>& qvec, const std::array<double, 3>& tvec) {
    // Compiled without floating-point contraction: every product and sum is
    // its own rounding step, in the grouping written here.
    const double w = qvec[0], x = qvec[1], y = qvec[2], z = qvec[3];
    const double tx = tvec[0], ty = tvec[1], tz = tvec[2];
    const double r00 = 1.0 - 2.0 * (y * y + z * z);
    const double r10 = 2.0 * (x * y + w * z);
    const double r20 = 2.0 * (x * z - w * y);
    const double r01 = 2.0 * (x * y - w * z);
    const double r11 = 1.0 - 2.0 * (x * x + z * z);
    const double r21 = 2.0 * (w * x + y * z);
    const double r02 = 2.0 * (w * y + x * z);
    const double r12 = 2.0 * (y * z - w * x);
    const double r22 = 1.0 - 2.0 * (x * x + y * y);
    return CameraCenter{
        -((r00 * tx + r10 * ty) + r20 * tz),
        -((r01 * tx + r11 * ty) + r21 * tz),
        -((r02 * tx + r12 * ty) + r22 * tz),
    };
}

LoadedModel load_model(const std::string& input_path) {
    LoadedModel model;
    model.cameras = colmap::read_cameras_bin(colmap::join_path(input_path, "cameras.bin"));
    model.images = colmap::read_images_bin(colmap::join_path(input_path, "images.bin"));
    model.points3d = colmap::read_points3d_bin(colmap::join_path(input_path, "points3D.bin"));
    model.point_grid = PointGrid(model.points3d);
    return model;
}

namespace {

PatchOutcome split_patch_with(const LoadedModel& model, const json::CameraPatchConfig& patch,
                              const RunSettings& settings, PatchScratch& scratch) {
    select_patch(model, patch, settings, scratch);
    const PatchSelection& selection = scratch.selection;
    try {
        create_dir_all(patch.output_path);
        colmap::write_cameras_bin(patch.output_path, selection.cameras);
        write_patch_images(patch.output_path, model, selection, scratch.shared_write,
                           scratch.image_chunk_starts);
        if (settings.save_points3d)
            write_patch_points3d(patch.output_path, model, selection, scratch.shared_write);
    } catch (const IoError& error) {
        return error;
    }
    return PatchCounts{1, selection.cameras.size(), selection.images.size(),
                       selection.new_point_count};
}

}  // namespace

PatchOutcome split_patch(const LoadedModel& model, const json::CameraPatchConfig& patch,
                         const RunSettings& settings) {
    PatchScratch scratch;
    return split_patch_with(model, patch, settings, scratch);
}

namespace {

// The path by its components: "/" for an absolute path, then the names
// joined by "/", without empty and "." components.
std::string path_key(std::string_view path) {
    std::string key = !path.empty() && path.front() == '/' ? "/" : "";
    bool first = true;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (!first) key.push_back('/');
        key.append(part);
        first = false;
    }
    return key;
}

}  // namespace

std::vector<std::vector<std::size_t>> group_by_output_path(
    std::span<const json::CameraPatchConfig> patches) {
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    for (std::size_t i = 0; i < patches.size(); ++i) {
        auto [at, added] = group_of.emplace(path_key(patches[i].output_path), groups.size());
        if (added) groups.emplace_back();
        groups[at->second].push_back(i);
    }
    return groups;
}

std::vector<PatchOutcome> split_patches(const LoadedModel& model,
                                        std::span<const json::CameraPatchConfig> patches,
                                        const RunSettings& settings) {
    const auto groups = group_by_output_path(patches);
    std::vector<std::optional<PatchOutcome>> outcomes(patches.size());
    std::vector<std::exception_ptr> faults(patches.size());
    std::vector<PatchScratch> scratches(parallel::worker_count());
    // Each worker takes groups until none is left, then joins the shared
    // loops of the patches still running until every group has ended.
    std::atomic<std::size_t> next_group{0};
    std::atomic<std::size_t> groups_ended{0};
    parallel::for_each(
        scratches.size(),
        [&](std::size_t) {
            const std::size_t worker = parallel::worker_index();
            SPLAT_ASSERT(worker < scratches.size(), "worker index beyond the worker count");
            for (std::size_t g; (g = next_group.fetch_add(1)) < groups.size();) {
                // One group writes one directory: its patches run in patch order.
                for (std::size_t i : groups[g]) {
                    try {
                        outcomes[i].emplace(
                            split_patch_with(model, patches[i], settings, scratches[worker]));
                    } catch (...) {
                        faults[i] = std::current_exception();
                    }
                }
                groups_ended.fetch_add(1, std::memory_order_release);
            }
            // Looking for work: spinning at first, then yielding, then, after
            // long without any, napping between looks, so that with more
            // workers than processors the idle ones leave the processors to
            // the patches still running.
            for (unsigned idle = 0;
                 groups_ended.load(std::memory_order_acquire) != groups.size();) {
                bool helped = false;
                for (PatchScratch& other : scratches)
                    while (other.shared.take_one() || other.shared_write.take_one()) helped = true;
                if (helped)
                    idle = 0;
                else if (++idle < 64)
                    spin_pause();
                else if (idle < idle_rounds_before_napping)
                    std::this_thread::yield();
                else
                    std::this_thread::sleep_for(idle_nap);
            }
        },
        parallel::Grain{1});

    for (const std::exception_ptr& fault : faults)
        if (fault) std::rethrow_exception(fault);
    std::vector<PatchOutcome> results;
    results.reserve(outcomes.size());
    for (auto& outcome : outcomes) results.push_back(std::move(*outcome));
    return results;
}

ColmapSplitter::ColmapSplitter(json::SplitCamerasConfig config)
    : input_path_(std::move(config.input_path)),
      patches_(std::move(config.patches)),
      min_z_(config.min_z),
      max_z_(config.max_z),
      save_points3d_(config.save_points3d) {}

SplitResult ColmapSplitter::split_cameras() {
    const LoadedModel model = load_model(input_path_);

    SplitResult result;
    result.cameras_loaded = model.cameras.size();
    result.images_loaded = model.images.size();
    result.points3d_loaded = model.points3d.size();

    const std::vector<PatchOutcome> outcomes =
        split_patches(model, patches_, RunSettings{min_z_, max_z_, save_points3d_});
    for (const PatchOutcome& outcome : outcomes)
        if (const IoError* error = std::get_if<IoError>(&outcome)) throw *error;
    for (const PatchOutcome& outcome : outcomes) {
        const PatchCounts& counts = std::get<PatchCounts>(outcome);
        result.patches_written = checked_add(result.patches_written, counts.patches);
        result.total_cameras_written = checked_add(result.total_cameras_written, counts.cameras);
        result.total_images_written = checked_add(result.total_images_written, counts.images);
        result.total_points3d_written =
            checked_add(result.total_points3d_written, counts.points3d);
    }
    return result;
}

}  // namespace splat::split_cameras

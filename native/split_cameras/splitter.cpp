#include "split_cameras/splitter.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "colmap/records.hpp"
#include "common/bit_count.hpp"
#include "common/fault.hpp"
#include "common/parallel.hpp"
#include "common/same_path.hpp"
#include "common/shared_work.hpp"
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
    std::size_t first_word;   // its SurvivorWords in PatchSelection::survivors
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
    IdMap image_slot;                   // image_id to its position in images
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
    SharedLoop shared;                  // the loop of this worker's patch that others may join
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
    kept =
        TrackElement{element.image_id, word.before + static_cast<std::uint32_t>(bit_count(below))};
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

// The images whose camera centre lies in the box, ascending by id.
void select_images(const LoadedModel& model, const Box& box, PatchSelection& result) {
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
}

// The cameras used by the selected images; an id naming no camera
// adds none.
void select_cameras(const LoadedModel& model, PatchSelection& result) {
    std::unordered_set<std::uint32_t> used_camera_ids;
    for (const SelectedImage& s : result.images) used_camera_ids.insert(s.image->camera_id);
    for (std::uint32_t id : used_camera_ids) {
        auto found = model.cameras.find(id);
        if (found != model.cameras.end()) result.cameras.push_back(found->second);
    }
}

// The points inside the box, largest id first, each entered in the
// map of new ids (still without one). The grid offers the points of the
// cells that the rectangle overlaps; the selected ones are marked by rank in
// `chosen`, so that they can be taken in descending id order without a sort.
void select_points(const LoadedModel& model, const Box& box, std::vector<std::uint64_t>& chosen,
                   PatchSelection& result) {
    const colmap::Point3DMap& points = model.points3d;
    std::vector<const StoredPoint3D*>& descending = result.descending;
    if (box.min_z <= box.max_z) {
        chosen.assign((points.size() + 63) / 64, 0);
        model.point_grid.for_each_candidate(
            box.min_x, box.max_x, box.min_y, box.max_y,
            [&](std::uint64_t rank) {
                const StoredPoint3D& point = points.by_rank(rank);
                if (!box.contains(point.x, point.y, point.z)) return;
                chosen[rank / 64] |= std::uint64_t{1} << (rank % 64);
            },
            [&](std::uint64_t rank) {
                prefetch_span(&points.by_rank(rank), sizeof(StoredPoint3D));
            },
            prefetch_distance);
    }
    // The list is sized ahead: growing it step by step would copy it and map
    // fresh pages for every step.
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
}

// Which observations of the selected images survive (those of
// selected points, in their order), as survivor words. Each image has its own
// words, placed first; chunks of images may be taken by idle workers. Then
// the lookup from image id to selected image.
void filter_observations(const LoadedModel& model, SharedLoop& shared, PatchSelection& result) {
    const std::size_t image_count = result.images.size();
    std::size_t words = 0;
    for (SelectedImage& selected : result.images) {
        selected.first_word = words;
        words += (selected.image->list_size + 63) / 64;
    }
    result.survivors.resize(words);
    const std::size_t images_per_chunk =
        std::max<std::size_t>(1,
                              (image_count + image_chunks_per_patch - 1) / image_chunks_per_patch);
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
                        result.new_point_id.prefetch(
                            observations[i + prefetch_distance].point3d_id);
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
    shared.run((image_count + images_per_chunk - 1) / images_per_chunk, filter_chunk);
    result.image_slot.reset(image_count);
    for (std::size_t k = 0; k < image_count; ++k)
        result.image_slot.set(result.images[k].image->image_id, k);
}

// Renumbering, the largest old id first. A point whose rebuilt track
// is empty is dropped and takes no id. Which points stay is found in runs of
// consecutive positions, which idle workers may take; once all runs have
// ended, the ids of each run follow those of the runs before it. The tracks
// themselves are rebuilt again as points3D.bin is written, which costs less
// than keeping them: most points are known to stay from their first track
// element.
void renumber_points(const LoadedModel& model, SharedLoop& shared, PatchSelection& result) {
    const std::vector<const StoredPoint3D*>& descending = result.descending;
    const std::size_t n = descending.size();
    result.stays.resize(n);
    result.run_points =
        std::max({least_points_per_chunk,
                  std::min((n + chunks_per_patch - 1) / chunks_per_patch, most_points_per_chunk),
                  (n + SharedWrite::max_chunks - 1) / SharedWrite::max_chunks});
    const std::size_t run_points = result.run_points;
    result.runs.assign((n + run_points - 1) / run_points, PointRun{});
    auto mark_chunk = [&](std::size_t c) {
        const std::size_t begin = c * run_points;
        result.runs[c].staying =
            mark_staying(model, result, begin, std::min(n, begin + run_points));
    };
    shared.run(result.runs.size(), mark_chunk);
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
    shared.run(result.runs.size(), number_chunk);
}

// Fills scratch.selection for the patch, step by step.
void select_patch(const LoadedModel& model, const json::CameraPatchConfig& patch,
                  const RunSettings& settings, PatchScratch& scratch) {
    const Box box{patch.min_x, patch.max_x,    patch.min_y,
                  patch.max_y, settings.min_z, settings.max_z};
    PatchSelection& result = scratch.selection;
    result.cameras.clear();
    result.images.clear();
    result.survivors.clear();
    result.runs.clear();
    result.descending.clear();
    result.new_point_count = 0;
    scratch.chosen.clear();

    select_images(model, box, result);
    select_cameras(model, result);
    select_points(model, box, scratch.chosen, result);
    filter_observations(model, scratch.shared, result);
    renumber_points(model, scratch.shared, result);
}

// The records of images.bin for selection.images[begin, end): each selected
// image as loaded, with its surviving observations; each observation takes
// its point's new id, or keeps its old id when that point was dropped.
template <typename Sink>
void encode_images(Sink& out, const LoadedModel& model, const PatchSelection& selection,
                   std::size_t begin, std::size_t end) {
    constexpr std::size_t block_size = BufWriter::capacity / colmap::point2d_size;
    Point2D block[block_size];
    for (std::size_t s = begin; s < end; ++s) {
        const SelectedImage& selected = selection.images[s];
        const StoredImage& image = *selected.image;
        colmap::put_image_start(out, {image.image_id, image.qvec, image.tvec, image.camera_id},
                                image.name, selected.surviving);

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
                    colmap::put_list(out, std::span<const Point2D>(block, used));
                    used = 0;
                }
            }
        }
        colmap::put_list(out, std::span<const Point2D>(block, used));
    }
}

// images.bin of a patch: the count, then the selected images in chunks of
// consecutive images, cut where a chunk's records reach the chunk size.
void write_patch_images(const std::string& dir, const LoadedModel& model,
                        const PatchSelection& selection, SharedWrite& shared,
                        std::vector<std::size_t>& chunk_starts) {
    const std::size_t n = selection.images.size();
    auto record_bytes = [](const SelectedImage& s) {
        return colmap::image_record_size(s.image->name.size(), s.surviving);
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
        colmap::put_count(out, n);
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
        // Every new point carries the error -1.0, whatever was loaded.
        colmap::put_point3d(
            out, {id++, point.x, point.y, point.z, point.r, point.g, point.b, -1.0, track.size()},
            std::span<const TrackElement>(track));
    }
}

// points3D.bin of a patch: the count, then the new points run by run, with
// ids 1, 2, 3, ...
void write_patch_points3d(const std::string& dir, const LoadedModel& model,
                          const PatchSelection& selection, SharedWrite& shared) {
    colmap::write_model_file(dir, "points3D.bin", [&](BufWriter& out) {
        colmap::put_count(out, selection.new_point_count);
        auto encode = [&](std::size_t r, auto& sink) {
            encode_points3d(sink, model, selection, r);
        };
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

namespace {

// An open that found no descriptor free (for the process or the system):
// while the other model file is open, that is no failure of the model.
bool descriptor_shortage(const IoError& error) noexcept {
    return error.os_errno() == EMFILE || error.os_errno() == ENFILE;
}

}  // namespace

LoadedModel load_model(const std::string& input_path) {
    return load_model(input_path,
                      LargeFileReaders{[](const std::string& path, const std::atomic<bool>* stop) {
                                           return colmap::read_images_bin(
                                               path, colmap::Indexing::by_caller, stop);
                                       },
                                       [](const std::string& path, const std::atomic<bool>* stop) {
                                           return colmap::read_points3d_bin(
                                               path, colmap::Indexing::by_caller, stop);
                                       }});
}

LoadedModel load_model(const std::string& input_path, const LargeFileReaders& readers) {
    LoadedModel model;
    // cameras.bin, small, comes first and alone: when it fails, no other
    // model file is opened.
    model.cameras = colmap::read_cameras_bin(colmap::join_path(input_path, "cameras.bin"));

    // images.bin and points3D.bin are read side by side on the pool. Of the
    // two, a failure of images.bin is the one reported, so it stops the
    // points where they are (before the storage of their records, while it
    // is mapped, at the next record or within a long track); a failure of
    // the points lets the images be read to their end, whose own failure
    // would come first. A file that found no descriptor free is read again
    // once the other is closed.
    const std::string images_path = colmap::join_path(input_path, "images.bin");
    const std::string points_path = colmap::join_path(input_path, "points3D.bin");
    std::atomic<bool> images_failed{false};
    std::exception_ptr failures[2];
    bool postponed[2] = {false, false};
    const auto read_file = [&](std::size_t file) {
        if (file == 0)
            model.images = readers.images(images_path, nullptr);
        else
            model.points3d = readers.points3d(points_path, &images_failed);
    };
    parallel::for_each(
        2,
        [&](std::size_t file) {
            try {
                read_file(file);
            } catch (const colmap::ReadStopped&) {
                // images.bin failed: its failure stands.
            } catch (const IoError& error) {
                if (descriptor_shortage(error)) {
                    postponed[file] = true;
                    return;
                }
                failures[file] = std::current_exception();
                if (file == 0) images_failed.store(true, std::memory_order_relaxed);
            } catch (...) {
                failures[file] = std::current_exception();
                if (file == 0) images_failed.store(true, std::memory_order_relaxed);
            }
        },
        parallel::Grain{1});
    if (postponed[0]) {
        try {
            read_file(0);
        } catch (...) {
            failures[0] = std::current_exception();
        }
    }
    if (failures[0]) std::rethrow_exception(failures[0]);
    if (failures[1]) std::rethrow_exception(failures[1]);
    if (postponed[1]) read_file(1);

    // The lookups by id, built on all the workers.
    model.images.index_by_id();
    model.points3d.index_by_id();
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

std::vector<std::vector<std::size_t>> group_by_output_path(
    std::span<const json::CameraPatchConfig> patches) {
    struct KeyHash {
        std::size_t operator()(const PathKey& k) const noexcept {
            const std::size_t text = std::hash<std::string>{}(k.resolved);
            return text ^ (std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.device)) * 31 +
                           std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.inode)));
        }
    };
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<PathKey, std::size_t, KeyHash> group_of;
    for (std::size_t i = 0; i < patches.size(); ++i) {
        // An empty output path writes into the working directory.
        const std::string& path = patches[i].output_path;
        auto [at, added] = group_of.emplace(path_key(path.empty() ? "." : path), groups.size());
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
        result.total_points3d_written = checked_add(result.total_points3d_written, counts.points3d);
    }
    return result;
}

}  // namespace splat::split_cameras

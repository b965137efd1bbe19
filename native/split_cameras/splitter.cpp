#include "split_cameras/splitter.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/fault.hpp"
#include "common/parallel.hpp"
#include "split_cameras/id_map.hpp"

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

// What a patch keeps, by reference into the loaded model: the patch images
// are written from the loaded observations and the survivor bits, the new
// points from the loaded points and their rebuilt tracks.
struct PatchSelection {
    std::vector<Camera> cameras;
    std::vector<SelectedImage> images;  // ascending image_id
    std::vector<SurvivorWord> survivors;
    // Every selected old point id to its new id; 0 for a dropped point.
    IdMap new_point_id;
    // New point i + 1 is new_points[i]; its track is
    // tracks[track_end[i - 1] .. track_end[i]) (from 0 for the first).
    std::vector<const StoredPoint3D*> new_points;
    std::vector<std::uint64_t> track_end;
    std::vector<TrackElement> tracks;
};

// The number of bits set, without relying on a processor instruction that
// the build does not assume.
inline unsigned bit_count(std::uint64_t v) noexcept {
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return static_cast<unsigned>((v * 0x0101010101010101ull) >> 56);
}

// How far ahead the lookup loops start loading what a later iteration reads.
constexpr std::size_t prefetch_distance = 16;

// Starts loading [data, data + bytes): its first and last cache line, which
// covers a record that straddles two lines and a short list.
inline void prefetch_span(const void* data, std::size_t bytes) noexcept {
    __builtin_prefetch(data);
    if (bytes > 1) __builtin_prefetch(static_cast<const char*>(data) + bytes - 1);
}

}  // namespace

// The working storage of the per-patch step. A worker keeps one from patch to
// patch, so that later patches reuse memory that is already mapped instead of
// faulting in fresh pages.
struct PatchScratch {
    PatchSelection selection;
    std::vector<std::uint64_t> chosen;  // selected points, one bit per rank
    std::vector<const StoredPoint3D*> descending;
    std::vector<TrackElement> track;
    IdMap image_slot;  // image_id to its position in selection.images
};

namespace {

// Fills scratch.selection for the patch.
void select_patch(const LoadedModel& model, const json::CameraPatchConfig& patch,
                  const RunSettings& settings, PatchScratch& scratch) {
    const Box box{patch.min_x, patch.max_x, patch.min_y, patch.max_y,
                  settings.min_z, settings.max_z};
    PatchSelection& result = scratch.selection;
    result.cameras.clear();
    result.images.clear();
    result.survivors.clear();
    result.new_points.clear();
    result.track_end.clear();
    result.tracks.clear();
    std::vector<std::uint64_t>& chosen = scratch.chosen;
    std::vector<const StoredPoint3D*>& descending = scratch.descending;
    std::vector<TrackElement>& track = scratch.track;
    IdMap& image_slot = scratch.image_slot;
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
    // The selected points, largest id first, each in the id map. The lists
    // that grow with the points are sized ahead: growing them step by step
    // would copy them and map fresh pages for every step.
    std::size_t selected_count = 0;
    for (const std::uint64_t bits : chosen) selected_count += bit_count(bits);
    descending.reserve(selected_count);
    result.new_points.reserve(selected_count);
    result.track_end.reserve(selected_count);
    for (std::size_t w = chosen.size(); w-- > 0;) {
        std::uint64_t bits = chosen[w];
        while (bits != 0) {
            const unsigned b = 63u - static_cast<unsigned>(__builtin_clzll(bits));
            bits &= ~(std::uint64_t{1} << b);
            descending.push_back(&points.by_rank(w * 64 + b));
        }
    }
    result.new_point_id.reset(descending.size());
    for (std::size_t k = 0; k < descending.size(); ++k) {
        if (k + 2 * prefetch_distance < descending.size())
            __builtin_prefetch(descending[k + 2 * prefetch_distance]);
        if (k + prefetch_distance < descending.size())
            result.new_point_id.prefetch(descending[k + prefetch_distance]->point3d_id);
        result.new_point_id.set(descending[k]->point3d_id, 0);
    }

    // Observations of selected points survive, in their order.
    image_slot.reset(result.images.size());
    for (std::size_t k = 0; k < result.images.size(); ++k) {
        SelectedImage& selected = result.images[k];
        const std::span<const Point2D> observations = model.images.points2d(*selected.image);
        const std::size_t n = observations.size();
        selected.first_word = result.survivors.size();
        result.survivors.resize(selected.first_word + (n + 63) / 64);
        SurvivorWord* word = result.survivors.data() + selected.first_word;
        std::uint32_t before = 0;
        std::uint64_t surviving = 0;
        for (std::size_t w = 0; w * 64 < n; ++w) {
            const std::size_t last = std::min(n, w * 64 + 64);
            std::uint64_t bits = 0;
            for (std::size_t i = w * 64; i < last; ++i) {
                if (i + prefetch_distance < n)
                    result.new_point_id.prefetch(observations[i + prefetch_distance].point3d_id);
                if (result.new_point_id.find(observations[i].point3d_id) != nullptr)
                    bits |= std::uint64_t{1} << (i - w * 64);
            }
            word[w] = SurvivorWord{bits, before};
            const unsigned count = static_cast<unsigned>(bit_count(bits));
            before += count;
            surviving += count;
        }
        selected.surviving = surviving;
        image_slot.set(selected.image->image_id, k);
    }

    // Renumbering: the largest old id first. A point whose rebuilt track is
    // empty is dropped and takes no id. Each kept track element names a
    // surviving observation, so their number bounds the rebuilt tracks of a
    // model whose tracks hold no duplicates.
    std::uint64_t surviving_total = 0;
    for (const SelectedImage& selected : result.images) surviving_total += selected.surviving;
    result.tracks.reserve(surviving_total);
    std::uint64_t next_id = 1;
    for (std::size_t k = 0; k < descending.size(); ++k) {
        if (k + 2 * prefetch_distance < descending.size())
            prefetch_span(descending[k + 2 * prefetch_distance], sizeof(StoredPoint3D));
        if (k + prefetch_distance < descending.size()) {
            const StoredPoint3D* ahead = descending[k + prefetch_distance];
            const auto ahead_track = points.track(*ahead);
            if (!ahead_track.empty()) prefetch_span(ahead_track.data(), ahead_track.size_bytes());
            result.new_point_id.prefetch(ahead->point3d_id);
        }
        const StoredPoint3D& point = *descending[k];
        track.clear();
        for (const TrackElement& element : points.track(point)) {
            const std::uint64_t* slot = image_slot.find(element.image_id);
            if (slot == nullptr) continue;
            const SelectedImage& image = result.images[*slot];
            if (element.point2d_idx >= image.image->list_size) continue;
            const SurvivorWord& word =
                result.survivors[image.first_word + element.point2d_idx / 64];
            const unsigned bit = element.point2d_idx % 64;
            if ((word.bits >> bit & 1) == 0) continue;
            const std::uint64_t below = word.bits & ((std::uint64_t{1} << bit) - 1);
            track.push_back(TrackElement{
                element.image_id,
                word.before + static_cast<std::uint32_t>(bit_count(below))});
        }
        if (track.empty()) continue;
        std::sort(track.begin(), track.end(), [](const TrackElement& a, const TrackElement& b) {
            return a.image_id != b.image_id ? a.image_id < b.image_id
                                            : a.point2d_idx < b.point2d_idx;
        });
        result.new_point_id.set(point.point3d_id, next_id);
        result.new_points.push_back(&point);
        result.tracks.insert(result.tracks.end(), track.begin(), track.end());
        result.track_end.push_back(result.tracks.size());
        ++next_id;
    }
}

template <typename T>
void store(std::byte* at, const T& value) {  // the host is little-endian
    std::memcpy(at, &value, sizeof value);
}

// images.bin of a patch: each selected image as loaded, with its surviving
// observations; each observation takes its point's new id, or keeps its old
// id when that point was dropped.
void write_patch_images(const std::string& dir, const LoadedModel& model,
                        const PatchSelection& selection) {
    colmap::write_model_file(dir, "images.bin", [&](BufWriter& out) {
        out.write_le<std::uint64_t>(selection.images.size());
        constexpr std::size_t block_size = BufWriter::capacity / sizeof(Point2D);
        Point2D block[block_size];
        for (const SelectedImage& selected : selection.images) {
            const StoredImage& image = *selected.image;
            std::byte head[64];
            store(head + 0, image.image_id);
            std::memcpy(head + 4, image.qvec.data(), 32);
            std::memcpy(head + 36, image.tvec.data(), 24);
            store(head + 60, image.camera_id);
            out.write(std::span<const std::byte>(head));
            out.write(image.name);
            out.write_le<std::uint8_t>(0);
            out.write_le<std::uint64_t>(selected.surviving);

            const std::span<const Point2D> observations = model.images.points2d(image);
            const SurvivorWord* words = selection.survivors.data() + selected.first_word;
            std::size_t used = 0;
            for (std::size_t w = 0; w * 64 < observations.size(); ++w) {
                std::uint64_t bits = words[w].bits;
                while (bits != 0) {
                    const unsigned b = static_cast<unsigned>(__builtin_ctzll(bits));
                    bits &= bits - 1;
                    const Point2D& observation = observations[w * 64 + b];
                    const std::uint64_t renumbered =
                        *selection.new_point_id.find(observation.point3d_id);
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
    });
}

// points3D.bin of a patch: the new points with ids 1, 2, 3, ..., their
// positions and colours as loaded, error -1.0 and the rebuilt tracks.
void write_patch_points3d(const std::string& dir, const PatchSelection& selection) {
    colmap::write_model_file(dir, "points3D.bin", [&](BufWriter& out) {
        out.write_le<std::uint64_t>(selection.new_points.size());
        std::uint64_t track_begin = 0;
        for (std::size_t i = 0; i < selection.new_points.size(); ++i) {
            const StoredPoint3D& point = *selection.new_points[i];
            const std::uint64_t track_size = selection.track_end[i] - track_begin;
            std::byte head[51];
            store<std::uint64_t>(head + 0, i + 1);
            store(head + 8, point.x);
            store(head + 16, point.y);
            store(head + 24, point.z);
            store(head + 32, point.r);
            store(head + 33, point.g);
            store(head + 34, point.b);
            store(head + 35, -1.0);
            store(head + 43, track_size);
            out.write(std::span<const std::byte>(head));
            out.write(std::as_bytes(std::span<const TrackElement>(
                selection.tracks.data() + track_begin, track_size)));
            track_begin = selection.track_end[i];
        }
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
        write_patch_images(patch.output_path, model, selection);
        if (settings.save_points3d) write_patch_points3d(patch.output_path, selection);
    } catch (const IoError& error) {
        return error;
    }
    return PatchCounts{1, selection.cameras.size(), selection.images.size(),
                       selection.new_points.size()};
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
    parallel::for_each(
        groups.size(),
        [&](std::size_t g) {
            const std::size_t worker = parallel::worker_index();
            SPLAT_ASSERT(worker < scratches.size(), "worker index beyond the worker count");
            // One group writes one directory: its patches run in patch order.
            for (std::size_t i : groups[g]) {
                try {
                    outcomes[i].emplace(
                        split_patch_with(model, patches[i], settings, scratches[worker]));
                } catch (...) {
                    faults[i] = std::current_exception();
                }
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

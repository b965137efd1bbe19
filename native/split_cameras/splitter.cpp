#include "split_cameras/splitter.hpp"

#include <algorithm>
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
using colmap::Image;
using colmap::Point2D;
using colmap::Point3D;
using colmap::StoredImage;
using colmap::StoredPoint3D;
using colmap::TrackElement;

// An old observation index whose observation did not survive.
constexpr std::uint32_t dropped_index = std::numeric_limits<std::uint32_t>::max();

struct Box {
    double min_x, max_x, min_y, max_y, min_z, max_z;

    // Closed on all six sides; a NaN coordinate is never inside.
    bool contains(double x, double y, double z) const {
        return min_x <= x && x <= max_x && min_y <= y && y <= max_y && min_z <= z && z <= max_z;
    }
};

// A selected image on its way into the patch model: its filtered copy and the
// map from old to new observation index (dropped_index where the observation
// did not survive).
struct PatchImage {
    Image image;
    std::vector<std::uint32_t> new_index;
};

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
    return model;
}

PatchModel build_patch_model(const LoadedModel& model, const json::CameraPatchConfig& patch,
                             const RunSettings& settings) {
    const Box box{patch.min_x, patch.max_x, patch.min_y, patch.max_y,
                  settings.min_z, settings.max_z};

    // Images by camera centre.
    std::vector<const StoredImage*> selected_images;
    for (const StoredImage& image : model.images.records()) {
        if (!image.current) continue;
        const CameraCenter c = camera_center(image);
        if (box.contains(c.x, c.y, c.z)) selected_images.push_back(&image);
    }

    // Points by position, with their old ids.
    std::vector<std::pair<std::uint64_t, const StoredPoint3D*>> selected_points;
    for (const StoredPoint3D& point : model.points3d.records())
        if (point.current && box.contains(point.x, point.y, point.z))
            selected_points.emplace_back(point.point3d_id, &point);

    // Each selected old id maps to its new id, 0 until (and unless) the point
    // is renumbered.
    IdMap new_point_id(selected_points.size());
    for (const auto& [id, point] : selected_points) new_point_id.set(id, 0);

    PatchModel result;
    {
        // Room for every selected point and its whole track, so that the
        // renumbered points never move while they are added.
        std::size_t track_entries = 0;
        for (const auto& [id, point] : selected_points) track_entries += point->list_size;
        result.points3d.reserve(selected_points.size(), track_entries);
    }

    // Cameras used by the selected images; an id naming no camera adds none.
    std::unordered_set<std::uint32_t> used_camera_ids;
    for (const StoredImage* image : selected_images) used_camera_ids.insert(image->camera_id);
    for (std::uint32_t id : used_camera_ids) {
        auto found = model.cameras.find(id);
        if (found != model.cameras.end()) result.cameras.push_back(found->second);
    }

    // Observations of selected points survive, in their order; each image
    // keeps the map from old to new observation index.
    std::vector<PatchImage> images(selected_images.size());
    IdMap image_slot(selected_images.size());
    for (std::size_t k = 0; k < selected_images.size(); ++k) {
        const StoredImage& source = *selected_images[k];
        const std::span<const Point2D> observations = model.images.points2d(source);
        PatchImage& target = images[k];
        target.image.image_id = source.image_id;
        target.image.qvec = source.qvec;
        target.image.tvec = source.tvec;
        target.image.camera_id = source.camera_id;
        target.image.name = source.name;
        target.image.points2d.reserve(observations.size());
        target.new_index.assign(observations.size(), dropped_index);
        std::uint32_t next = 0;
        for (std::size_t i = 0; i < observations.size(); ++i) {
            const Point2D& observation = observations[i];
            if (new_point_id.find(observation.point3d_id) != nullptr) {
                target.image.points2d.push_back(observation);
                target.new_index[i] = next++;
            }
        }
        image_slot.set(source.image_id, k);
    }

    // Renumbering: the largest old id first. A point whose rebuilt track is
    // empty is dropped and takes no id.
    std::sort(selected_points.begin(), selected_points.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    std::uint64_t next_id = 1;
    std::vector<TrackElement> track;
    for (const auto& [old_id, point] : selected_points) {
        track.clear();
        for (const TrackElement& element : model.points3d.track(*point)) {
            const std::uint64_t* slot = image_slot.find(element.image_id);
            if (slot == nullptr) continue;
            const std::vector<std::uint32_t>& new_index = images[*slot].new_index;
            if (element.point2d_idx >= new_index.size()) continue;
            const std::uint32_t index = new_index[element.point2d_idx];
            if (index == dropped_index) continue;
            track.push_back(TrackElement{element.image_id, index});
        }
        if (track.empty()) continue;
        std::sort(track.begin(), track.end(), [](const TrackElement& a, const TrackElement& b) {
            return a.image_id != b.image_id ? a.image_id < b.image_id
                                            : a.point2d_idx < b.point2d_idx;
        });
        new_point_id.set(old_id, next_id);
        StoredPoint3D renumbered = *point;
        renumbered.point3d_id = next_id;
        renumbered.error = -1.0;
        result.points3d.append(renumbered, track);
        ++next_id;
    }

    // Surviving observations take their point's new id; an observation whose
    // point was dropped keeps its old id.
    result.images.reserve(images.size());
    for (PatchImage& patch_image : images) {
        for (Point2D& observation : patch_image.image.points2d) {
            const std::uint64_t renumbered = *new_point_id.find(observation.point3d_id);
            if (renumbered != 0) observation.point3d_id = renumbered;
        }
        result.images.push_back(std::move(patch_image.image));
    }
    return result;
}

void write_patch_model(const PatchModel& patch_model, const std::string& output_path,
                       bool save_points3d) {
    create_dir_all(output_path);
    colmap::write_cameras_bin(output_path, patch_model.cameras);
    colmap::write_images_bin(output_path, patch_model.images);
    if (save_points3d) colmap::write_points3d_bin(output_path, patch_model.points3d);
}

PatchOutcome split_patch(const LoadedModel& model, const json::CameraPatchConfig& patch,
                         const RunSettings& settings) {
    PatchModel patch_model = build_patch_model(model, patch, settings);
    try {
        write_patch_model(patch_model, patch.output_path, settings.save_points3d);
    } catch (const IoError& error) {
        return error;
    }
    return PatchCounts{1, patch_model.cameras.size(), patch_model.images.size(),
                       patch_model.points3d.size()};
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

    const RunSettings settings{min_z_, max_z_, save_points3d_};
    const auto groups = group_by_output_path(patches_);
    std::vector<std::optional<PatchOutcome>> outcomes(patches_.size());
    std::vector<std::exception_ptr> faults(patches_.size());
    parallel::for_each(
        groups.size(),
        [&](std::size_t g) {
            // One group writes one directory: its patches run in patch order.
            for (std::size_t i : groups[g]) {
                try {
                    outcomes[i].emplace(split_patch(model, patches_[i], settings));
                } catch (...) {
                    faults[i] = std::current_exception();
                }
            }
        },
        parallel::Grain{1});

    for (const std::exception_ptr& fault : faults)
        if (fault) std::rethrow_exception(fault);
    for (const auto& outcome : outcomes)
        if (const IoError* error = std::get_if<IoError>(&*outcome)) throw *error;
    for (const auto& outcome : outcomes) {
        const PatchCounts& counts = std::get<PatchCounts>(*outcome);
        result.patches_written = checked_add(result.patches_written, counts.patches);
        result.total_cameras_written = checked_add(result.total_cameras_written, counts.cameras);
        result.total_images_written = checked_add(result.total_images_written, counts.images);
        result.total_points3d_written =
            checked_add(result.total_points3d_written, counts.points3d);
    }
    return result;
}

}  // namespace splat::split_cameras

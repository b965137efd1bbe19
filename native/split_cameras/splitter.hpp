// Splitting one COLMAP model into one model per rectangular patch.
//
// ColmapSplitter loads cameras.bin, images.bin and points3D.bin once, then
// runs split_patch for every patch on the worker pool. A patch takes the
// images whose camera centre lies in its box (its rectangle and the run's
// height range, closed on all six sides), the 3-D points inside the same box
// and the cameras of its images; keeps only the observations of those points;
// renumbers the points that stay observed 1, 2, 3, ... from the largest old id
// down; and writes the result into its own output directory.
//
// Patches whose output paths name the same directory run one after the other
// in patch order, so no file is ever written by two workers at once and the
// files of the later patch are the ones left on disk.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "colmap/model.hpp"
#include "common/io.hpp"
#include "json/records.hpp"
#include "split_cameras/point_grid.hpp"

namespace splat::split_cameras {

// The three maps of a loaded model, and the points bucketed by position;
// shared read-only by all patches.
struct LoadedModel {
    colmap::CameraMap cameras;
    colmap::ImageMap images;
    colmap::Point3DMap points3d;
    PointGrid point_grid;
};

// Reads cameras.bin from input_path, then images.bin and points3D.bin side
// by side on the worker pool, then buckets the points. Throws the reader's
// IoError; when several files fail, that of the first in the order cameras,
// images, points (a failing cameras.bin opens no other file).
LoadedModel load_model(const std::string& input_path);

// The readers of images.bin and points3D.bin that the load calls, given the
// file's path and the stop flag of that read (none for the images), with
// the lookup by id left to the load; the colmap readers unless a test
// stands in for the files.
struct LargeFileReaders {
    std::function<colmap::ImageMap(const std::string&, const std::atomic<bool>*)> images;
    std::function<colmap::Point3DMap(const std::string&, const std::atomic<bool>*)> points3d;
};
LoadedModel load_model(const std::string& input_path, const LargeFileReaders& readers);

// The settings of a run that apply to every patch.
struct RunSettings {
    double min_z = 0;
    double max_z = 0;
    bool save_points3d = false;
};

struct CameraCenter {
    double x;
    double y;
    double z;
};

// The camera centre -R^T t of an image, from its quaternion as stored (not
// normalised) and its translation.
CameraCenter camera_center(const std::array<double, 4>& qvec, const std::array<double, 3>& tvec);
inline CameraCenter camera_center(const colmap::Image& image) {
    return camera_center(image.qvec, image.tvec);
}
inline CameraCenter camera_center(const colmap::StoredImage& image) {
    return camera_center(image.qvec, image.tvec);
}

// The counts of one patch that succeeded: 1 for the patch itself, then the
// cameras, images and 3-D points of its model (points counted whether or not
// points3D.bin was written).
struct PatchCounts {
    std::uint64_t patches = 0;
    std::uint64_t cameras = 0;
    std::uint64_t images = 0;
    std::uint64_t points3d = 0;
};

// A patch's outcome: its counts, or the I/O error that ended its writing.
using PatchOutcome = std::variant<PatchCounts, IoError>;

// The whole per-patch step: selection, observation filtering and renumbering,
// then writing cameras.bin, images.bin and, when asked, points3D.bin into the
// patch's output_path. I/O failures come back as the outcome; faults
// propagate.
PatchOutcome split_patch(const LoadedModel& model, const json::CameraPatchConfig& patch,
                         const RunSettings& settings);

// split_patch for every patch on the worker pool, each worker reusing its
// working storage from one patch to the next; patches that write the same
// directory run one after the other in patch order. A worker out of patches
// takes chunks of the steps still running (observation filtering, finding
// and numbering the points that stay, encoding the records of images.bin and
// points3D.bin ahead of their writer), so that the last patches end sooner; the bytes written are
// the same whoever computes them. The i-th outcome is the
// i-th patch's. After all have run, a fault of any patch is re-thrown, that
// of the first in patch order.
std::vector<PatchOutcome> split_patches(const LoadedModel& model,
                                        std::span<const json::CameraPatchConfig> patches,
                                        const RunSettings& settings);

// The patches, as lists of indices in patch order, grouped by the directory
// they write to, however its path is spelled: relative or absolute, with "."
// or ".." parts, repeated or trailing slashes, or through a symbolic link
// (common/same_path.hpp; an empty path is the working directory). The paths
// are resolved once, before any patch runs. Groups come in the order of
// their first patch.
std::vector<std::vector<std::size_t>> group_by_output_path(
    std::span<const json::CameraPatchConfig> patches);

struct SplitResult {
    std::uint64_t cameras_loaded = 0;
    std::uint64_t images_loaded = 0;
    std::uint64_t points3d_loaded = 0;
    std::uint64_t patches_written = 0;
    std::uint64_t total_cameras_written = 0;
    std::uint64_t total_images_written = 0;
    std::uint64_t total_points3d_written = 0;
    bool operator==(const SplitResult&) const = default;
};

class ColmapSplitter {
public:
    explicit ColmapSplitter(json::SplitCamerasConfig config);

    // Loads the model and runs every patch. Throws the IoError of the loader
    // or, when patches fail, that of the first failing patch in patch order
    // (after every patch has run). A fault on any patch is re-thrown as well.
    SplitResult split_cameras();

private:
    std::string input_path_;
    std::vector<json::CameraPatchConfig> patches_;
    double min_z_;
    double max_z_;
    bool save_points3d_;
};

}  // namespace splat::split_cameras

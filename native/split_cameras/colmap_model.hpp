// COLMAP sparse models in their binary form: cameras.bin, images.bin and
// points3D.bin, the records that hold them in memory, the readers that load a
// whole file into a map keyed by id, and the writers.
//
// Every file is a little-endian unsigned 64-bit record count followed by
// exactly that many records. Counts read from a file are never trusted:
// storage reserved ahead from a count is limited to what the rest of the file
// can hold, so a count that promises more than the file holds ends in
// "failed to fill whole buffer" without a large allocation.
//
// Readers and writers throw splat::IoError; its display text is the failure
// text ("failed to fill whole buffer", "Unknown camera model: 6", an invalid
// UTF-8 name, the system's error text).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace splat::colmap {

// The number of parameters of each camera model id, from 0 to 5.
inline constexpr std::array<std::uint32_t, 6> CAMERA_MODEL_PARAMS = {3, 4, 4, 5, 8, 8};

// The marker in Point2D::point3d_id of an observation without a 3-D point.
inline constexpr std::uint64_t NO_POINT3D = ~std::uint64_t{0};

struct Camera {
    std::uint32_t camera_id = 0;
    std::uint32_t model_id = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<double> params;
};

struct Point2D {
    double x;
    double y;
    std::uint64_t point3d_id;
};
static_assert(sizeof(Point2D) == 24, "Point2D is read and written as one 24-byte block");

struct Image {
    std::uint32_t image_id = 0;
    std::array<double, 4> qvec{};  // w, x, y, z
    std::array<double, 3> tvec{};
    std::uint32_t camera_id = 0;
    std::string name;  // UTF-8, without its terminating zero byte
    std::vector<Point2D> points2d;
};

struct TrackElement {
    std::uint32_t image_id;
    std::uint32_t point2d_idx;
    bool operator==(const TrackElement&) const = default;
};
static_assert(sizeof(TrackElement) == 8, "TrackElement is read and written as one 8-byte block");

struct Point3D {
    std::uint64_t point3d_id = 0;
    double x = 0;
    double y = 0;
    double z = 0;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    double error = 0;
    std::vector<TrackElement> track;
};

using CameraMap = std::unordered_map<std::uint32_t, Camera>;
using ImageMap = std::unordered_map<std::uint32_t, Image>;
using Point3DMap = std::unordered_map<std::uint64_t, Point3D>;

// Readers, given the full path of the file. A record whose id was already
// read replaces the earlier record.
CameraMap read_cameras_bin(std::string_view path);
ImageMap read_images_bin(std::string_view path);
Point3DMap read_points3d_bin(std::string_view path);

// Writers, given the output directory (created with its parents when
// missing; an empty path means the current working directory). Each writes
// its file there, records in ascending order of their id.
void write_cameras_bin(std::string_view dir, std::span<const Camera> cameras);
void write_images_bin(std::string_view dir, std::span<const Image> images);
void write_points3d_bin(std::string_view dir, std::span<const Point3D> points);

// `dir` joined with `name` as a path component: a "/" between the two unless
// dir is empty or already ends with one.
std::string join_path(std::string_view dir, std::string_view name);

// The text of the first UTF-8 fault in bytes, worded as the name check
// reports it ("invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I"); none when they are valid.
std::optional<std::string> utf8_error_text(std::string_view bytes);

}  // namespace splat::colmap

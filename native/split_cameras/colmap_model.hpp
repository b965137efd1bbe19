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
    // Left uninitialised, so that a list sized for reading is not first
    // filled with zeros.
    Point2D() noexcept {}
    Point2D(double x_, double y_, std::uint64_t point3d_id_) noexcept
        : x(x_), y(y_), point3d_id(point3d_id_) {}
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
    TrackElement() noexcept {}  // uninitialised, as Point2D
    TrackElement(std::uint32_t image_id_, std::uint32_t point2d_idx_) noexcept
        : image_id(image_id_), point2d_idx(point2d_idx_) {}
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

// A point as the point map stores it: the fields of Point3D, its track kept
// in the map's shared track storage.
struct StoredPoint3D {
    std::uint64_t point3d_id;
    double x;
    double y;
    double z;
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
    bool current;  // false once a later record with the same id replaced it
    double error;
    std::uint64_t track_begin;
    std::uint64_t track_size;
};

// The point map: point3D_id to point. Models hold a million points and more,
// so the records lie in one array in file order and all tracks back to back
// in another; loading and releasing cost a few allocations, not two per
// point, and scanning the points walks memory in order.
class Point3DMap {
public:
    // The number of distinct ids.
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size() == 0; }

    // The point with this id, or nullptr.
    const StoredPoint3D* find(std::uint64_t id) const noexcept;

    std::span<const TrackElement> track(const StoredPoint3D& point) const noexcept {
        return std::span<const TrackElement>(tracks_).subspan(point.track_begin, point.track_size);
    }

    // Every record read, in file order; those replaced by a later record with
    // the same id have `current` false and are not part of the map.
    std::span<const StoredPoint3D> records() const noexcept { return records_; }

    // A copy of the point with this id, track included; throws
    // std::out_of_range when there is none.
    Point3D at(std::uint64_t id) const;

    // Calls visit(point, track) for every current point, ascending by id.
    template <typename Visit>
    void for_each_by_id(Visit&& visit) const {
        if (sorted_) {
            for (const StoredPoint3D& point : records_) visit(point, track(point));
        } else {
            for (std::uint64_t i : by_id_) visit(records_[i], track(records_[i]));
        }
    }

    // Adds a point (its track_begin and track_size are set here) after those
    // already held; its id must be larger than theirs.
    void append(StoredPoint3D point, std::span<const TrackElement> track);

private:
    friend Point3DMap read_points3d_bin(std::string_view path);
    // Marks the records replaced by a later record with the same id and
    // builds the lookup by id.
    void index_records();

    std::vector<StoredPoint3D> records_;
    std::vector<TrackElement> tracks_;
    // Whether records_ is strictly ascending by id; otherwise by_id_ holds
    // the positions of the current records, ascending by id.
    bool sorted_ = true;
    std::vector<std::uint64_t> by_id_;
    std::size_t size_ = 0;
};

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
void write_points3d_bin(std::string_view dir, const Point3DMap& points);

// `dir` joined with `name` as a path component: a "/" between the two unless
// dir is empty or already ends with one.
std::string join_path(std::string_view dir, std::string_view name);

// The text of the first UTF-8 fault in bytes, worded as the name check
// reports it ("invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I"); none when they are valid.
std::optional<std::string> utf8_error_text(std::string_view bytes);

}  // namespace splat::colmap

// The fixed-size parts of the COLMAP binary model records, each layout stated
// once: every reader, writer and chunk encoder of the model files goes
// through these encoders and decoders. All values are little-endian; there
// is no padding anywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "common/endian.hpp"

namespace splat::colmap {

// The head of a cameras.bin record; the camera model's parameters follow it
// directly, as many 64-bit floats as CAMERA_MODEL_PARAMS gives for model_id.
struct CameraHead {
    std::uint32_t camera_id = 0;
    std::uint32_t model_id = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

inline constexpr std::size_t camera_head_size = 24;

// The number of parameters of each camera model id, from 0 to 5; any larger
// id is unknown.
inline constexpr std::array<std::uint32_t, 6> CAMERA_MODEL_PARAMS = {3, 4, 4, 5, 8, 8};

inline void encode_camera_head(std::byte* out, const CameraHead& c) noexcept {
    store_le(out + 0, c.camera_id);
    store_le(out + 4, c.model_id);
    store_le(out + 8, c.width);
    store_le(out + 16, c.height);
}

inline CameraHead decode_camera_head(const std::byte* in) noexcept {
    CameraHead c;
    c.camera_id = load_le<std::uint32_t>(in + 0);
    c.model_id = load_le<std::uint32_t>(in + 4);
    c.width = load_le<std::uint64_t>(in + 8);
    c.height = load_le<std::uint64_t>(in + 16);
    return c;
}

// The head of an images.bin record. It is followed by the name's bytes and
// one zero byte, then the number of observations (an unsigned 64-bit count,
// image_tail_count_size bytes) and that many Point2D records.
struct ImageHead {
    std::uint32_t image_id = 0;
    std::array<double, 4> qvec{};  // w, x, y, z
    std::array<double, 3> tvec{};
    std::uint32_t camera_id = 0;
};

inline constexpr std::size_t image_head_size = 64;
inline constexpr std::size_t image_tail_count_size = 8;
// The smallest image record: an empty name and no observation.
inline constexpr std::size_t least_image_record_size = image_head_size + 1 + image_tail_count_size;

inline void encode_image_head(std::byte* out, const ImageHead& i) noexcept {
    store_le(out + 0, i.image_id);
    for (std::size_t k = 0; k < 4; ++k) store_le(out + 4 + 8 * k, i.qvec[k]);
    for (std::size_t k = 0; k < 3; ++k) store_le(out + 36 + 8 * k, i.tvec[k]);
    store_le(out + 60, i.camera_id);
}

inline ImageHead decode_image_head(const std::byte* in) noexcept {
    ImageHead i;
    i.image_id = load_le<std::uint32_t>(in + 0);
    for (std::size_t k = 0; k < 4; ++k) i.qvec[k] = load_le<double>(in + 4 + 8 * k);
    for (std::size_t k = 0; k < 3; ++k) i.tvec[k] = load_le<double>(in + 36 + 8 * k);
    i.camera_id = load_le<std::uint32_t>(in + 60);
    return i;
}

// One observation of an image: a position in the image and the 3-D point it
// belongs to (NO_POINT3D for none). Its index in the image's list is the
// point2d_idx that track elements name.
struct Point2D {
    double x = 0;
    double y = 0;
    std::uint64_t point3d_id = 0;
    bool operator==(const Point2D&) const = default;
};

inline constexpr std::size_t point2d_size = 24;

// The marker in Point2D::point3d_id of an observation without a 3-D point.
inline constexpr std::uint64_t NO_POINT3D = ~std::uint64_t{0};

inline void encode_point2d(std::byte* out, const Point2D& p) noexcept {
    store_le(out + 0, p.x);
    store_le(out + 8, p.y);
    store_le(out + 16, p.point3d_id);
}

inline Point2D decode_point2d(const std::byte* in) noexcept {
    return {load_le<double>(in + 0), load_le<double>(in + 8), load_le<std::uint64_t>(in + 16)};
}

// The head of a points3D.bin record; its track of track_length elements
// follows it directly.
struct Point3DHead {
    std::uint64_t point3d_id = 0;
    double x = 0, y = 0, z = 0;
    std::uint8_t r = 0, g = 0, b = 0;
    double error = 0;
    std::uint64_t track_length = 0;
};

inline constexpr std::size_t point3d_head_size = 51;

inline void encode_point3d_head(std::byte* out, const Point3DHead& p) noexcept {
    store_le(out + 0, p.point3d_id);
    store_le(out + 8, p.x);
    store_le(out + 16, p.y);
    store_le(out + 24, p.z);
    store_le(out + 32, p.r);
    store_le(out + 33, p.g);
    store_le(out + 34, p.b);
    store_le(out + 35, p.error);
    store_le(out + 43, p.track_length);
}

inline Point3DHead decode_point3d_head(const std::byte* in) noexcept {
    Point3DHead p;
    p.point3d_id = load_le<std::uint64_t>(in + 0);
    p.x = load_le<double>(in + 8);
    p.y = load_le<double>(in + 16);
    p.z = load_le<double>(in + 24);
    p.r = load_le<std::uint8_t>(in + 32);
    p.g = load_le<std::uint8_t>(in + 33);
    p.b = load_le<std::uint8_t>(in + 34);
    p.error = load_le<double>(in + 35);
    p.track_length = load_le<std::uint64_t>(in + 43);
    return p;
}

// One element of a point's track: an image that observes the point and the
// observation's index in that image's list.
struct TrackElement {
    std::uint32_t image_id = 0;
    std::uint32_t point2d_idx = 0;
    bool operator==(const TrackElement&) const = default;
};

inline constexpr std::size_t track_element_size = 8;

inline void encode_track_element(std::byte* out, const TrackElement& t) noexcept {
    store_le(out + 0, t.image_id);
    store_le(out + 4, t.point2d_idx);
}

inline TrackElement decode_track_element(const std::byte* in) noexcept {
    return {load_le<std::uint32_t>(in + 0), load_le<std::uint32_t>(in + 4)};
}

// Observation lists and tracks are long, so they are read and written as
// whole blocks: in memory, a Point2D and a TrackElement lie exactly as their
// records do in the file (on the little-endian host), and a list of them is
// its own encoding.
static_assert(sizeof(Point2D) == point2d_size && offsetof(Point2D, x) == 0 &&
              offsetof(Point2D, y) == 8 && offsetof(Point2D, point3d_id) == 16);
static_assert(sizeof(TrackElement) == track_element_size && offsetof(TrackElement, image_id) == 0 &&
              offsetof(TrackElement, point2d_idx) == 4);

template <typename Entry>
inline std::span<const std::byte> list_bytes(std::span<const Entry> list) noexcept {
    static_assert(std::is_same_v<Entry, Point2D> || std::is_same_v<Entry, TrackElement>);
    return std::as_bytes(list);
}

template <typename Entry>
inline std::span<std::byte> writable_list_bytes(std::span<Entry> list) noexcept {
    static_assert(std::is_same_v<Entry, Point2D> || std::is_same_v<Entry, TrackElement>);
    return std::as_writable_bytes(list);
}

}  // namespace splat::colmap

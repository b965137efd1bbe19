// The fixed-size parts of the COLMAP binary model records, each layout stated
// once: every reader, writer and chunk encoder of the model files goes
// through these encoders and decoders. All values are little-endian; there
// is no padding anywhere.
//
// A layout is the list of a record's fields in file order (`fields` below):
// each field takes as many bytes as its type, right after the one before, so
// the encoders, the decoders and the record sizes all follow from that list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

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

// The number of parameters of each camera model id, from 0 to 5; any larger
// id is unknown.
inline constexpr std::array<std::uint32_t, 6> CAMERA_MODEL_PARAMS = {3, 4, 4, 5, 8, 8};

// The head of an images.bin record. It is followed by the name's bytes and
// one zero byte, then the number of observations (an unsigned 64-bit count,
// image_tail_count_size bytes) and that many Point2D records.
struct ImageHead {
    std::uint32_t image_id = 0;
    std::array<double, 4> qvec{};  // w, x, y, z
    std::array<double, 3> tvec{};
    std::uint32_t camera_id = 0;
};

// One observation of an image: a position in the image and the 3-D point it
// belongs to (NO_POINT3D for none). Its index in the image's list is the
// point2d_idx that track elements name.
struct Point2D {
    double x = 0;
    double y = 0;
    std::uint64_t point3d_id = 0;
    bool operator==(const Point2D&) const = default;
};

// The marker in Point2D::point3d_id of an observation without a 3-D point.
inline constexpr std::uint64_t NO_POINT3D = ~std::uint64_t{0};

// The head of a points3D.bin record; its track of track_length elements
// follows it directly.
struct Point3DHead {
    std::uint64_t point3d_id = 0;
    double x = 0, y = 0, z = 0;
    std::uint8_t r = 0, g = 0, b = 0;
    double error = 0;
    std::uint64_t track_length = 0;
};

// One element of a point's track: an image that observes the point and the
// observation's index in that image's list.
struct TrackElement {
    std::uint32_t image_id = 0;
    std::uint32_t point2d_idx = 0;
    bool operator==(const TrackElement&) const = default;
};

// ---- the layouts: each record's fields in file order ----

template <typename R>
requires std::is_same_v<std::remove_const_t<R>, CameraHead>
constexpr auto fields(R& c) noexcept {
    return std::tie(c.camera_id, c.model_id, c.width, c.height);
}

template <typename R>
requires std::is_same_v<std::remove_const_t<R>, ImageHead>
constexpr auto fields(R& i) noexcept { return std::tie(i.image_id, i.qvec, i.tvec, i.camera_id); }

template <typename R>
requires std::is_same_v<std::remove_const_t<R>, Point2D>
constexpr auto fields(R& p) noexcept { return std::tie(p.x, p.y, p.point3d_id); }

template <typename R>
requires std::is_same_v<std::remove_const_t<R>, Point3DHead>
constexpr auto fields(R& p) noexcept {
    return std::tie(p.point3d_id, p.x, p.y, p.z, p.r, p.g, p.b, p.error, p.track_length);
}

template <typename R>
requires std::is_same_v<std::remove_const_t<R>, TrackElement>
constexpr auto fields(R& t) noexcept { return std::tie(t.image_id, t.point2d_idx); }

namespace detail {
template <typename Fields>
struct FieldsSize;
template <typename... Field>
struct FieldsSize<std::tuple<Field...>> {
    static constexpr std::size_t value = (std::size_t{0} + ... + sizeof(Field));
};
}  // namespace detail

// The bytes of a record with the layout of R.
template <typename R>
inline constexpr std::size_t record_size =
    detail::FieldsSize<decltype(fields(std::declval<const R&>()))>::value;

// Stores the fields of a record at out, one after the other.
template <typename R>
inline void encode_record(std::byte* out, const R& record) noexcept {
    std::apply(
        [out](const auto&... field) {
            std::size_t at = 0;
            ((store_le(out + at, field), at += sizeof(field)), ...);
        },
        fields(record));
}

// Loads a record from in, field by field.
template <typename R>
inline R decode_record(const std::byte* in) noexcept {
    R record;
    std::apply(
        [in](auto&... field) {
            std::size_t at = 0;
            ((field = load_le<std::remove_reference_t<decltype(field)>>(in + at),
              at += sizeof(field)),
             ...);
        },
        fields(record));
    return record;
}

inline constexpr std::size_t camera_head_size = record_size<CameraHead>;
inline constexpr std::size_t image_head_size = record_size<ImageHead>;
inline constexpr std::size_t point2d_size = record_size<Point2D>;
inline constexpr std::size_t point3d_head_size = record_size<Point3DHead>;
inline constexpr std::size_t track_element_size = record_size<TrackElement>;
static_assert(camera_head_size == 24 && image_head_size == 64 && point2d_size == 24 &&
              point3d_head_size == 51 && track_element_size == 8);

inline constexpr std::size_t image_tail_count_size = 8;
// The smallest image record: an empty name and no observation.
inline constexpr std::size_t least_image_record_size = image_head_size + 1 + image_tail_count_size;

inline void encode_camera_head(std::byte* out, const CameraHead& c) noexcept {
    encode_record(out, c);
}
inline CameraHead decode_camera_head(const std::byte* in) noexcept {
    return decode_record<CameraHead>(in);
}

inline void encode_image_head(std::byte* out, const ImageHead& i) noexcept {
    encode_record(out, i);
}
inline ImageHead decode_image_head(const std::byte* in) noexcept {
    return decode_record<ImageHead>(in);
}

inline void encode_point2d(std::byte* out, const Point2D& p) noexcept { encode_record(out, p); }
inline Point2D decode_point2d(const std::byte* in) noexcept { return decode_record<Point2D>(in); }

inline void encode_point3d_head(std::byte* out, const Point3DHead& p) noexcept {
    encode_record(out, p);
}
inline Point3DHead decode_point3d_head(const std::byte* in) noexcept {
    return decode_record<Point3DHead>(in);
}

inline void encode_track_element(std::byte* out, const TrackElement& t) noexcept {
    encode_record(out, t);
}
inline TrackElement decode_track_element(const std::byte* in) noexcept {
    return decode_record<TrackElement>(in);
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

}  // namespace splat::colmap

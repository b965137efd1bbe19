// The fixed-size parts of the COLMAP binary model records, each layout stated
// once: every reader, writer and chunk encoder of the model files goes
// through these encoders and decoders. All values are little-endian; there
// is no padding anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/endian.hpp"

namespace splat::colmap {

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
};

inline constexpr std::size_t track_element_size = 8;

inline void encode_track_element(std::byte* out, const TrackElement& t) noexcept {
    store_le(out + 0, t.image_id);
    store_le(out + 4, t.point2d_idx);
}

inline TrackElement decode_track_element(const std::byte* in) noexcept {
    return {load_le<std::uint32_t>(in + 0), load_le<std::uint32_t>(in + 4)};
}

}  // namespace splat::colmap

#include "split_point_cloud/patch_writer.hpp"

#include <cstdint>
#include <string>

#include "colmap/records.hpp"
#include "common/endian.hpp"
#include "common/fault.hpp"
#include "common/io.hpp"

namespace splat::split_point_cloud {
namespace {

constexpr std::size_t buffer_bytes = 8192;

}  // namespace

std::string_view parent_of(std::string_view path) noexcept {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return {};
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    return parent.empty() ? path.substr(0, 1) : parent;
}

void write_colmap_file(std::string_view path, std::span<const CloudPoint> points,
                       std::span<const std::size_t> indices) {
    const std::string_view parent = parent_of(path);
    if (!parent.empty()) create_dir_all(parent);
    File file = File::create(path);

    // Whole records are encoded into the buffer, which goes to the file each
    // time the next record would not fit.
    std::byte buffer[buffer_bytes];
    store_le(buffer, static_cast<std::uint64_t>(indices.size()));
    std::size_t used = 8;
    colmap::Point3DHead head;
    head.error = -1.0;
    head.track_length = 0;
    std::uint64_t id = 0;
    // A patch's points lie spread over the kept list, in ascending order but
    // with gaps that the processor's own prefetching does not follow: ask for
    // them a little ahead.
    constexpr std::size_t prefetch_ahead = 16;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        const std::size_t index = indices[i];
        SPLAT_ASSERT(index < points.size(), "a patch names a point that was not kept");
        if (i + prefetch_ahead < indices.size() && indices[i + prefetch_ahead] < points.size())
            __builtin_prefetch(&points[indices[i + prefetch_ahead]]);
        if (used + colmap::point3d_head_size > buffer_bytes) {
            file.write_all(std::span<const std::byte>(buffer, used));
            used = 0;
        }
        const CloudPoint& p = points[index];
        head.point3d_id = ++id;
        head.x = p.x;
        head.y = p.y;
        head.z = p.z;
        head.r = p.r;
        head.g = p.g;
        head.b = p.b;
        colmap::encode_point3d_head(buffer + used, head);
        used += colmap::point3d_head_size;
    }
    file.write_all(std::span<const std::byte>(buffer, used));
}

}  // namespace splat::split_point_cloud

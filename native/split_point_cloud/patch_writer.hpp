// Writes one patch's points as a file in COLMAP's points3D.bin layout: the
// record count, then one 51-byte record per point with a running id from 1,
// the point's position and colour, the error -1.0 and an empty track.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "split_point_cloud/cloud_reader.hpp"

namespace splat::split_point_cloud {

// The path without its last component; empty for a bare file name (and for
// "/", which has none).
std::string_view parent_of(std::string_view path) noexcept;

// Creates the path's missing parent directories, then creates or truncates
// the file and writes the records of points[indices[0]], points[indices[1]],
// ... in that order, through an 8 KiB buffer. Throws IoError; a failure after
// the file was opened leaves it as far as the data reached it. An index out
// of range is a fault.
void write_colmap_file(std::string_view path, std::span<const CloudPoint> points,
                       std::span<const std::size_t> indices);

}  // namespace splat::split_point_cloud

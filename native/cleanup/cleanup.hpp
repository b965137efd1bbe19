// Splat cleanup: reads a Gaussian-splat PLY file, keeps each splat that lies
// inside the given bounds, is small enough and has enough COLMAP points near
// it, and writes the kept (and optionally the discarded) splats as PLY files
// under the input's own header with the count changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cleanup/grid.hpp"
#include "common/io.hpp"
#include "json/records.hpp"

namespace splat::cleanup {

// A splat file's header as the cleanup reads it.
struct PlyHeader {
    // Every line exactly as read, line ends included, through "end_header"
    // (or through the last line of the file).
    std::string header_text;
    // The bytes of header_text: the file offset of the first record.
    std::uint64_t header_size = 0;
    // From the last line starting with "element vertex" (0 without one).
    std::uint64_t vertex_count = 0;
    // The record size: the sum of the sizes of every property of the header.
    std::uint64_t vertex_size = 0;
    // Offsets inside a record of the properties the keep test reads (0 when
    // a property is missing; the later of two of one name counts).
    std::uint64_t x_offset = 0, y_offset = 0, z_offset = 0;
    std::uint64_t scale_0_offset = 0, scale_1_offset = 0, scale_2_offset = 0;
};

// Reads a header line by line from the start of the file. Throws IoError
// when a line cannot be read or is not UTF-8, and Error(OSError) with the
// parse error's text when a vertex count is not an unsigned 64-bit decimal.
PlyHeader read_ply_header(BufReader& reader);

// What the keep test looks at besides the records.
struct KeepRules {
    // All six bounds (min x, y, z, then max x, y, z) when all are given.
    std::optional<std::array<double, 6>> bounds;
    double max_area = 0;
    std::uint64_t min_neighbors = 0;
    double radius = 0;
    const NeighbourGrid* grid = nullptr;  // none: no neighbour test
};

// The keep test of one record (header.vertex_size bytes). The header's six
// offsets plus 4 must lie within the record.
bool keep_splat(const std::byte* record, const PlyHeader& header, const KeepRules& rules) noexcept;

// The keep test of count records (header.vertex_size bytes each) on the
// worker pool: flags[i] becomes 1 when record i is kept, 0 otherwise. With a
// neighbour test, the splats that pass the other two tests have their
// neighbours counted in the order of their cells, not in file order, so that
// the grid's cells stay in the caches from one splat to the next.
void filter_splats(const std::byte* records, std::size_t count, const PlyHeader& header,
                   const KeepRules& rules, std::uint8_t* flags);

// One side of the split of the vertex block by the keep flags: the records
// whose flag equals side (1 kept, 0 discarded), in input order.
struct SplitSide {
    const std::byte* records = nullptr;   // count records of stride bytes
    const std::uint8_t* flags = nullptr;  // count flags
    std::size_t count = 0;
    std::size_t stride = 0;
    std::uint8_t side = 1;
};

// Writes the header with every "element vertex {old_count}" replaced by
// "element vertex {new_count}", then the records of one side. Neither
// creates, flushes nor closes the file.
void write_ply_data(BufWriter& writer, std::string_view header_text, std::uint64_t old_count,
                    std::uint64_t new_count, const SplitSide& records);

// The cleanup proper; prints its progress lines on standard output. Throws
// Error (ValueError; OSError for a count that does not parse), IoError for
// any file that cannot be opened, read or written, and a fault for a record
// layout it cannot judge.
void cleanup_ply(const json::CleanConfig& config);

}  // namespace splat::cleanup

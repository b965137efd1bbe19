// Orthographic cells: a splat PLY held in memory (its trimmed header lines
// and its raw vertex block), the extent of its vertices, a raw PLY writer
// under the loaded header, and the cutting of the vertices into rectangular
// cells with one PLY file per non-empty cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.hpp"

namespace splat::ortho_cells {

// A block of bytes allocated once at its full size and left uninitialised:
// it is filled from the file straight away, so zeroing it first would only
// touch every page twice.
class ByteBlock {
public:
    ByteBlock() = default;
    // Throws std::bad_alloc when the block cannot be allocated.
    explicit ByteBlock(std::size_t size);

    // Maps the block's pages in on the worker pool, before the block is
    // filled on one thread.
    void touch_pages();

    std::byte* data() noexcept { return data_.get(); }
    const std::byte* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::span<const std::byte> bytes() const noexcept { return {data_.get(), size_}; }

private:
    std::unique_ptr<std::byte[]> data_;
    std::size_t size_ = 0;
};

// One loaded file. Every field is set by load() and never changed after.
struct OrthoCells {
    // Every header line read, trimmed, in file order, through "end_header"
    // (or to the end of the file when it has none).
    std::vector<std::string> header_lines;
    // The vertex_count × vertex_size bytes right after the header.
    ByteBlock vertex_data;
    std::uint64_t x_offset = 0;
    std::uint64_t y_offset = 0;
    std::uint64_t z_offset = 0;
    std::uint64_t vertex_size = 0;
    std::uint64_t vertex_count = 0;
};

// What load() learns from the header alone.
struct HeaderInfo {
    std::vector<std::string> header_lines;
    std::uint64_t header_size = 0;  // raw bytes of the lines read: where the block begins
    std::uint64_t x_offset = 0;
    std::uint64_t y_offset = 0;
    std::uint64_t z_offset = 0;
    std::uint64_t vertex_size = 0;
    std::uint64_t vertex_count = 0;
};

// Reads the header through reader. Throws IoError for a line that cannot be
// read or is not UTF-8, and Error(ValueError) "Invalid vertex count".
HeaderInfo read_header(BufReader& reader);

// Loads the file at ply_path, showing the "Reading {file name}" byte bar.
// Throws IoError (mapped by kind at the entry), Error(ValueError) for a bad
// count, and a fault when the block is too large to hold.
OrthoCells load(std::string_view ply_path);

// The last component of a path: what the reading bar names.
std::string_view file_name_of(std::string_view path) noexcept;

// Min x, max x, min y, max y (extremes that ignore NaN) and the mean z.
struct Bounds {
    double min_x, max_x, min_y, max_y, mean_z;
};

// Faults when a coordinate would lie outside its record.
Bounds get_bounds(const OrthoCells& cells);

// Writes header_lines (each ended by a line feed, every element-vertex line
// given vertex_count alone) and then records, unchanged. Returns the error
// that stopped it; a file already created is left as far as it was written.
std::optional<IoError> write_ply_file(std::span<const std::string> header_lines,
                                      std::string_view output_path,
                                      std::span<const std::byte> records,
                                      std::uint64_t vertex_count);

// One rectangle of the x-y plane, closed on all four sides, and its file.
struct CellSpec {
    double x_min, x_max, y_min, y_max;
    std::string output_path;
};

// For each cell, the indices of the vertices inside it, ascending. Shows the
// assigning bar; faults when x or y would lie outside its record.
std::vector<std::vector<std::uint64_t>> assign_to_cells(const OrthoCells& cells,
                                                        std::span<const CellSpec> specs);

// The cells whose output paths name one file, each group in cell order, the
// groups in the order of their first cell.
std::vector<std::vector<std::size_t>> group_by_output_path(std::span<const CellSpec> specs);

// Assigns the vertices, then writes one file per non-empty cell on the worker
// pool with the writing bar. A cell that cannot be written is reported on
// standard error and does not fail the call.
void extract_all_cells(const OrthoCells& cells, std::span<const CellSpec> specs);

// How a cell's write failure is described on its failure line: the name of
// the OSError subclass of the error's kind, ": " and the error's text.
std::string describe_write_error(const IoError& error);

}  // namespace splat::ortho_cells

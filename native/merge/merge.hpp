// PLY merging: joins several binary PLY files into one whose header is the
// first input's with the summed vertex count, followed by every input's bytes
// after its own header, in input order.
#pragma once

#include <cstdint>
#include <string>

#include "common/io.hpp"
#include "json/records.hpp"

namespace splat::merge {

// One input's header as the merge reads it.
struct PlyHeader {
    // The header exactly as read, every line with its terminator, up to and
    // including the "end_header" line (or to the end of the file).
    std::string header_text;
    // From the last line starting with "element vertex" (0 without one).
    std::uint64_t vertex_count = 0;
    // The bytes in header_text: the file offset where the data begins.
    std::uint64_t header_size = 0;
};

// Reads a header line by line from the start of the file. Throws IoError when
// a line cannot be read or is not UTF-8, and Error(OSError) with the parse
// error's text when the vertex count is not an unsigned 64-bit decimal.
PlyHeader read_ply_header(BufReader& reader);

// The merge proper; prints its progress lines on standard output. Throws
// Error (ValueError, OSError) for the failures it reports as text, and lets
// the IoError of the inputs' metadata query through so that the entry maps it
// by kind.
void merge_ply_files(const json::MergeConfig& config);

}  // namespace splat::merge

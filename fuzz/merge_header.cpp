// The merge's PLY header reader (read_ply_header) against a plain reading of
// the rules: lines up to and including each line feed, each valid UTF-8,
// trimmed of Unicode white space; "end_header" ends the header; the last line
// beginning with the 14 bytes "element vertex" gives the count as its third
// word ("0" without one), an unsigned decimal with an optional "+".
//
// Either both read the same header (its bytes, size and count) or both fail
// with the same text; the heap stays within a few times the input's size.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/io.hpp"
#include "merge/merge.hpp"
#include "ply_header_oracle.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    fuzz::ply::input_file().set(file);
    const fuzz::ply::PlainHeader expected = fuzz::ply::plain_header(file, {});

    splat::merge::PlyHeader header;
    const std::optional<std::string> error = fuzz::ply::read_with(
        [](splat::BufReader& reader) { return splat::merge::read_ply_header(reader); }, header,
        splat::ErrorType::OSError, size, 4, "read_ply_header");

    if (fuzz::ply::failed_alike(error, expected)) return 0;
    fuzz::ply::check_size_and_count(header.header_size, header.vertex_count, expected);
    fuzz::check(header.header_text == file.substr(0, expected.header_size),
                "header text is not the file's first header_size bytes");
    return 0;
}

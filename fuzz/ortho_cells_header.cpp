// The orthographic cells' PLY header reader (ortho_cells::read_header)
// against the plain reading of the shared rules with this reader's own: both
// prefixes end in a blank ("element vertex ", "property "); a count word that
// does not parse is "Invalid vertex count"; every trimmed line is kept; types
// are sized by the table (1: char int8 uchar uint8, 2: short int16 ushort
// uint16, 4: int uint float int32 uint32 float32, 8: double float64, any
// other name 0); the offsets of x, y and z are those of the last property of
// each name.
//
// Either both read the same header or both fail with the same text; the heap
// stays within a few times the input's size.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/io.hpp"
#include "ortho_cells/ortho_cells.hpp"
#include "ply_header_oracle.hpp"
#include "support.hpp"

namespace {

std::uint64_t size_of_type(const std::string& t) {
    for (const char* n : {"char", "int8", "uchar", "uint8"})
        if (t == n) return 1;
    for (const char* n : {"short", "int16", "ushort", "uint16"})
        if (t == n) return 2;
    for (const char* n : {"int", "uint", "float", "int32", "uint32", "float32"})
        if (t == n) return 4;
    if (t == "double" || t == "float64") return 8;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    fuzz::ply::input_file().set(file);
    fuzz::ply::PlainHeader expected =
        fuzz::ply::plain_header(file, {.vertex = "element vertex ", .property = "property "});
    if (expected.error && *expected.error != "stream did not contain valid UTF-8")
        expected.error = "Invalid vertex count";

    splat::ortho_cells::HeaderInfo header;
    const std::optional<std::string> error = fuzz::ply::read_with(
        [](splat::BufReader& reader) { return splat::ortho_cells::read_header(reader); }, header,
        splat::ErrorType::ValueError, size, 48, "ortho_cells::read_header");

    if (fuzz::ply::failed_alike(error, expected)) return 0;
    fuzz::ply::check_size_and_count(header.header_size, header.vertex_count, expected);
    fuzz::check(header.header_lines == expected.trimmed_lines, "the trimmed lines differ");
    std::uint64_t offset = 0, x = 0, y = 0, z = 0;
    for (const auto& [type, name] : expected.properties) {
        if (name == "x") x = offset;
        if (name == "y") y = offset;
        if (name == "z") z = offset;
        offset += size_of_type(type);
    }
    fuzz::check(header.vertex_size == offset, "record size " + std::to_string(header.vertex_size) +
                                                  ", expected " + std::to_string(offset));
    fuzz::check(header.x_offset == x && header.y_offset == y && header.z_offset == z,
                "the offsets of x, y or z differ");
    return 0;
}

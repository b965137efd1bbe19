// The cleanup's PLY header reader (cleanup::read_ply_header) against the
// plain reading of the shared rules with this reader's own: every line that
// begins with "property" (no blank needed) and has three words adds a
// property, sized by the cleanup's table ("u8"/"uchar" 1, "f32"/"float" 4,
// "f64"/"double" 8, any other name 4); the record size is their sum, and the
// offsets of x, y, z and scale_0..2 are those of the last property of each
// name (0 when there is none).
//
// Either both read the same header or both fail with the same text; the heap
// stays within a few times the input's size.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cleanup/cleanup.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "ply_header_oracle.hpp"
#include "support.hpp"

namespace {

std::uint64_t size_of_type(const std::string& t) {
    if (t == "u8" || t == "uchar") return 1;
    if (t == "f64" || t == "double") return 8;
    return 4;  // "f32", "float" and every name not listed
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    fuzz::ply::input_file().set(file);
    const fuzz::ply::PlainHeader expected = fuzz::ply::plain_header(file, {.property = "property"});

    splat::cleanup::PlyHeader header;
    const std::optional<std::string> error = fuzz::ply::read_with(
        [](splat::BufReader& reader) { return splat::cleanup::read_ply_header(reader); }, header,
        splat::ErrorType::OSError, size, 8, "cleanup::read_ply_header");

    if (fuzz::ply::failed_alike(error, expected)) return 0;
    fuzz::ply::check_size_and_count(header.header_size, header.vertex_count, expected);
    fuzz::check(header.header_text == file.substr(0, expected.header_size),
                "header text is not the file's first header_size bytes");

    std::uint64_t offset = 0, x = 0, y = 0, z = 0, s0 = 0, s1 = 0, s2 = 0;
    for (const auto& [type, name] : expected.properties) {
        if (name == "x") x = offset;
        if (name == "y") y = offset;
        if (name == "z") z = offset;
        if (name == "scale_0") s0 = offset;
        if (name == "scale_1") s1 = offset;
        if (name == "scale_2") s2 = offset;
        offset += size_of_type(type);
    }
    fuzz::check(header.vertex_size == offset, "record size " + std::to_string(header.vertex_size) +
                                                  ", expected " + std::to_string(offset));
    fuzz::check(header.x_offset == x && header.y_offset == y && header.z_offset == z &&
                    header.scale_0_offset == s0 && header.scale_1_offset == s1 &&
                    header.scale_2_offset == s2,
                "the offsets of x, y, z or the scales differ");
    return 0;
}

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

fuzz::MemoryFile& input_file() {
    static fuzz::MemoryFile file;
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    input_file().set(file);
    fuzz::ply::PlainHeader expected =
        fuzz::ply::plain_header(file, {.vertex = "element vertex ", .property = "property "});
    if (expected.error && *expected.error != "stream did not contain valid UTF-8")
        expected.error = "Invalid vertex count";

    std::optional<std::string> error;
    splat::ortho_cells::HeaderInfo header;
    {
        fuzz::HeapPeak heap;
        try {
            splat::BufReader reader(splat::File::open_read(input_file().path()));
            header = splat::ortho_cells::read_header(reader);
        } catch (const splat::IoError& e) {
            error = e.display();
        } catch (const splat::Error& e) {
            fuzz::check(e.type() == splat::ErrorType::ValueError,
                        "a count error that is not ValueError");
            error = e.text();
        }
        // The trimmed lines (a few dozen bytes each at the least), the line
        // being read and the property words.
        heap.check_within(size, 48, 64 << 10, "ortho_cells::read_header");
    }

    if (expected.error || error) {
        fuzz::check(error == expected.error, "failure text: got \"" + error.value_or("(none)") +
                                                 "\", expected \"" +
                                                 expected.error.value_or("(none)") + "\"");
        return 0;
    }
    fuzz::check(header.header_size == expected.header_size,
                "header size " + std::to_string(header.header_size) + ", expected " +
                    std::to_string(expected.header_size));
    fuzz::check(header.header_lines == expected.trimmed_lines, "the trimmed lines differ");
    fuzz::check(header.vertex_count == expected.vertex_count,
                "vertex count " + std::to_string(header.vertex_count) + ", expected " +
                    std::to_string(expected.vertex_count));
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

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

namespace {

fuzz::MemoryFile& input_file() {
    static fuzz::MemoryFile file;
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    input_file().set(file);
    const fuzz::ply::PlainHeader expected = fuzz::ply::plain_header(file, {});

    std::optional<std::string> error;
    splat::merge::PlyHeader header;
    {
        fuzz::HeapPeak heap;
        try {
            splat::BufReader reader(splat::File::open_read(input_file().path()));
            header = splat::merge::read_ply_header(reader);
        } catch (const splat::IoError& e) {
            error = e.display();
        } catch (const splat::Error& e) {
            fuzz::check(e.type() == splat::ErrorType::OSError, "a count error that is not OSError");
            error = e.text();
        }
        // The header and the line being read, each at most the file's size.
        heap.check_within(size, 4, 64 << 10, "read_ply_header");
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
    fuzz::check(header.header_text == file.substr(0, expected.header_size),
                "header text is not the file's first header_size bytes");
    fuzz::check(header.vertex_count == expected.vertex_count,
                "vertex count " + std::to_string(header.vertex_count) + ", expected " +
                    std::to_string(expected.vertex_count));
    return 0;
}

// The point-cloud split's PLY header reader (read_cloud_header) against the
// plain reading of the shared rules with this reader's own: both prefixes end
// in a blank ("element vertex ", "property "), a count word that does not
// parse fails with "PLY read error: " and the parser's text, and every
// property line of three words or more is kept as its (type, name) words.
//
// Either both read the same header or both fail with the same text; the heap
// stays within a few times the input's size.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/io.hpp"
#include "ply_header_oracle.hpp"
#include "split_point_cloud/cloud_reader.hpp"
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
    fuzz::ply::PlainHeader expected =
        fuzz::ply::plain_header(file, {.vertex = "element vertex ", .property = "property "});
    if (expected.error && *expected.error != "stream did not contain valid UTF-8")
        expected.error = "PLY read error: " + *expected.error;

    std::optional<std::string> error;
    splat::split_point_cloud::CloudHeader header;
    {
        fuzz::HeapPeak heap;
        try {
            splat::BufReader reader(splat::File::open_read(input_file().path()));
            header = splat::split_point_cloud::read_cloud_header(reader);
        } catch (const splat::IoError& e) {
            error = e.display();
        } catch (const splat::Error& e) {
            fuzz::check(e.type() == splat::ErrorType::OSError, "a count error that is not OSError");
            error = e.text();
        }
        // The line being read and the property words (a few dozen bytes
        // each at the least).
        heap.check_within(size, 48, 64 << 10, "read_cloud_header");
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
    fuzz::check(header.vertex_count == expected.vertex_count,
                "vertex count " + std::to_string(header.vertex_count) + ", expected " +
                    std::to_string(expected.vertex_count));
    bool same = header.properties.size() == expected.properties.size();
    for (std::size_t i = 0; same && i < expected.properties.size(); ++i)
        same = header.properties[i].type_name == expected.properties[i].first &&
               header.properties[i].name == expected.properties[i].second;
    fuzz::check(same, "the property lines read differ");
    return 0;
}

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    fuzz::ply::input_file().set(file);
    fuzz::ply::PlainHeader expected =
        fuzz::ply::plain_header(file, {.vertex = "element vertex ", .property = "property "});
    if (expected.error && *expected.error != "stream did not contain valid UTF-8")
        expected.error = "PLY read error: " + *expected.error;

    splat::split_point_cloud::CloudHeader header;
    const std::optional<std::string> error = fuzz::ply::read_with(
        [](splat::BufReader& reader) {
            return splat::split_point_cloud::read_cloud_header(reader);
        },
        header, splat::ErrorType::OSError, size, 48, "read_cloud_header");

    if (fuzz::ply::failed_alike(error, expected)) return 0;
    fuzz::ply::check_size_and_count(header.header_size, header.vertex_count, expected);
    bool same = header.properties.size() == expected.properties.size();
    for (std::size_t i = 0; same && i < expected.properties.size(); ++i)
        same = header.properties[i].type_name == expected.properties[i].first &&
               header.properties[i].name == expected.properties[i].second;
    fuzz::check(same, "the property lines read differ");
    return 0;
}

#include "merge/merge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "console/console.hpp"
#include "ply/header_lines.hpp"

namespace splat::merge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t copy_chunk = 8192;
constexpr std::string_view vertex_prefix = "element vertex";

// The merge's own header rules: the vertex prefix without a trailing blank,
// and no property sizes (the merge copies records without looking at them).
constexpr ply::HeaderRules header_rules{
    .vertex_prefix = vertex_prefix,
    .property_prefix = "property",
    .type_sizes = {},
    .unknown_type_size = 0,
};

// ---- errors ----

[[noreturn]] void raise_os_error(const IoError& error) {
    throw Error(ErrorType::OSError, error.display());
}

// Runs one step whose I/O failures are reported as a plain OSError.
template <typename F>
auto plain_os_errors(F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const IoError& error) {
        raise_os_error(error);
    }
}

// The metadata query of an open input: its failure is mapped by kind at the
// entry, so the IoError goes through unchanged.
FileIdentity query_metadata(const File& file) {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) throw IoError::from_errno(errno);
    return FileIdentity{st.st_dev, st.st_ino};
}

// The identity of the output path when it names an existing file.
std::optional<FileIdentity> existing_identity(const std::string& path) {
    try {
        return file_identity(path);
    } catch (const IoError&) {
        // No such file, or one that cannot be reached: opening it for writing
        // reports whatever is wrong in its own words.
        return std::nullopt;
    }
}

struct InputInfo {
    std::uint64_t vertex_count;
    std::uint64_t header_size;
    FileIdentity identity;
};

// Copies everything from offset start to the end of the file into out, with
// plain reads into a fresh buffer. A read error of any kind (an interrupted
// read too) ends the copy.
void copy_data(const std::string& path, std::uint64_t start, BufWriter& out) {
    File file = File::open_read(path);
    file.seek(start);
    std::vector<std::byte> buffer(copy_chunk);
    for (;;) {
        ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
        if (n < 0) throw IoError::from_errno(errno);
        if (n == 0) break;
        out.write(std::span<const std::byte>(buffer.data(), static_cast<size_t>(n)));
    }
}

}  // namespace

PlyHeader read_ply_header(BufReader& reader) {
    PlyHeader header;
    ply::HeaderLineReader lines(reader);
    while (lines.next()) {
        header.header_text.append(lines.raw());
        header.header_size = lines.header_size();
        ply::LineKind kind = ply::classify(lines.trimmed(), header_rules);
        if (kind == ply::LineKind::EndHeader) break;
        if (kind == ply::LineKind::ElementVertex) {
            header.vertex_count = ply::plain_vertex_count(lines.trimmed());
        }
    }
    return header;
}

void merge_ply_files(const json::MergeConfig& config) {
    const auto start = Clock::now();
    console::print("Starting PLY merge process...\n");

    if (config.input_files.empty())
        throw Error(ErrorType::ValueError, "No input files provided for merging.");

    console::print("Reading PLY headers and counting vertices...\n");
    std::string first_header;
    std::vector<InputInfo> inputs;
    inputs.reserve(config.input_files.size());
    std::uint64_t total = 0;
    for (const std::string& path : config.input_files) {
        BufReader reader = plain_os_errors([&] { return BufReader(File::open_read(path)); });
        PlyHeader header = plain_os_errors([&] { return read_ply_header(reader); });
        total += header.vertex_count;  // modulo 2^64
        FileIdentity identity = query_metadata(reader.file());
        console::print("  " + path + ": " + std::to_string(header.vertex_count) + " vertices\n");
        // Only the first header is written out; the others need just their
        // count and length.
        if (inputs.empty()) first_header = std::move(header.header_text);
        inputs.push_back({header.vertex_count, header.header_size, identity});
    }
    console::print("Total vertices across all files: " + std::to_string(total) + "\n");

    // Creating the output truncates it; if it is one of the inputs, that
    // input's data would be gone before it is copied.
    if (std::optional<FileIdentity> output = existing_identity(config.output_file)) {
        for (const InputInfo& input : inputs) {
            if (input.identity == *output)
                throw Error(ErrorType::ValueError,
                            "Output file is also an input file: " + config.output_file);
        }
    }

    BufWriter out = plain_os_errors([&] { return BufWriter(File::create(config.output_file)); });
    const std::string new_header =
        ply::with_vertex_count(first_header, inputs[0].vertex_count, total);
    plain_os_errors([&] { out.write(new_header); });

    console::print("Concatenating vertex data...\n");
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string& path = config.input_files[i];
        console::print("  Reading vertex data from " + path + "...\n");
        const auto input_start = Clock::now();
        plain_os_errors([&] { copy_data(path, inputs[i].header_size, out); });
        console::print("    Added " + std::to_string(inputs[i].vertex_count) + " vertices in " +
                       console::elapsed_since(input_start) + "\n");
    }

    plain_os_errors([&] { out.flush(); });

    console::print("PLY merge process completed in " + console::elapsed_since(start) + "\n");
    console::print("Successfully merged " + std::to_string(config.input_files.size()) +
                   " files into " + config.output_file + "\n");
    console::print("Total vertices: " + std::to_string(total) + "\n");
}

}  // namespace splat::merge

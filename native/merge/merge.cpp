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
#include "common/number.hpp"
#include "console/console.hpp"

namespace splat::merge {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t copy_chunk = 8192;
constexpr std::string_view vertex_prefix = "element vertex";
constexpr std::string_view vertex_needle = "element vertex ";

// ---- white space as Unicode defines it, on valid UTF-8 ----

bool is_unicode_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the UTF-8 sequence that starts with lead byte b.
size_t sequence_length(unsigned char b) noexcept {
    if (b < 0x80) return 1;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    return 4;
}

char32_t decode_at(std::string_view s, size_t i, size_t len) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    switch (len) {
        case 1: return p[0];
        case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        default:
            return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                   (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    }
}

// Length of the white-space character at byte i, or 0 when there is none.
size_t space_at(std::string_view s, size_t i) noexcept {
    size_t len = sequence_length(static_cast<unsigned char>(s[i]));
    if (i + len > s.size()) return 0;
    return is_unicode_space(decode_at(s, i, len)) ? len : 0;
}

// Length of the white-space character that ends at byte end, or 0.
size_t space_before(std::string_view s, size_t end) noexcept {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
        --start;
    size_t len = end - start;
    if (sequence_length(static_cast<unsigned char>(s[start])) != len) return 0;
    return is_unicode_space(decode_at(s, start, len)) ? len : 0;
}

std::string_view trim(std::string_view s) noexcept {
    size_t n;
    while (!s.empty() && (n = space_at(s, 0)) != 0) s.remove_prefix(n);
    while (!s.empty() && (n = space_before(s, s.size())) != 0) s.remove_suffix(n);
    return s;
}

// The third word of s split at runs of white space, if there is one.
std::optional<std::string_view> third_word(std::string_view s) noexcept {
    size_t i = 0;
    for (int word = 0; word < 3; ++word) {
        size_t n;
        while (i < s.size() && (n = space_at(s, i)) != 0) i += n;
        if (i == s.size()) return std::nullopt;
        size_t begin = i;
        while (i < s.size() && space_at(s, i) == 0) i += sequence_length(static_cast<unsigned char>(s[i]));
        if (word == 2) return s.substr(begin, i - begin);
    }
    return std::nullopt;
}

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

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    for (;;) {
        size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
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
    std::string line;
    for (;;) {
        line.clear();
        size_t n = reader.read_line(line);
        if (n == 0) break;
        header.header_text.append(line);
        header.header_size += n;
        std::string_view t = trim(line);
        if (t == "end_header") break;
        if (t.starts_with(vertex_prefix)) {
            std::string_view word = third_word(t).value_or("0");
            UnsignedParse parsed = parse_unsigned(word);
            if (parsed.error)
                throw Error(ErrorType::OSError, std::string(unsigned_parse_error_text(*parsed.error)));
            header.vertex_count = parsed.value;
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
        replace_all(first_header, std::string(vertex_needle) + std::to_string(inputs[0].vertex_count),
                    std::string(vertex_needle) + std::to_string(total));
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

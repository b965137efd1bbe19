#include "split_point_cloud/cloud_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/endian.hpp"
#include "common/error.hpp"
#include "common/fault.hpp"
#include "common/number.hpp"
#include "common/parallel.hpp"
#include "console/console.hpp"
#include "ply/header_lines.hpp"
#include "split_point_cloud/random.hpp"

namespace splat::split_point_cloud {
namespace {

// This reader's rules: both prefixes end in a blank, so "element vertex" with
// no count and an element line whose words are split by a tab are ignored;
// every type the table does not name counts 4 bytes ("float64" and "uint8"
// included).
constexpr ply::TypeSize type_sizes[] = {
    {"double", 8},
    {"float", 4},
    {"uchar", 1},
};

constexpr ply::HeaderRules header_rules{
    .vertex_prefix = "element vertex ",
    .property_prefix = "property ",
    .type_sizes = type_sizes,
    .unknown_type_size = 4,
};

constexpr std::uint64_t check_interval = 10000;  // records between signal checks
constexpr std::uint64_t bar_interval = 50000;    // records between bar updates
constexpr const char* bar_template = "{msg} [{bar:40.cyan/blue}] {pos}/{len} ({per_sec})";

[[noreturn]] void read_error(std::string_view text) {
    throw Error(ErrorType::OSError, "PLY read error: " + std::string(text));
}

bool is_regular(const File& file) {
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) throw IoError::from_errno(errno);
    return S_ISREG(st.st_mode);
}

// Reads the record block of `bytes` bytes from the file's current position,
// in one request for a regular file. A block larger than what the file holds
// after the header fails before any memory is taken for it, so that a hostile
// count cannot make the call allocate for records that are not there. Other
// kinds of files have no size to compare with: they are read in pieces into a
// buffer that grows only as data arrives.
LargeBuffer read_block(File& file, std::uint64_t header_size, std::uint64_t bytes) {
    if (bytes == 0) return {};
    if (is_regular(file)) {
        const std::uint64_t file_size = file.size();
        const std::uint64_t available = file_size > header_size ? file_size - header_size : 0;
        if (bytes > available) throw IoError::unexpected_eof();
        LargeBuffer block(bytes);
        file.read_exact(block.bytes());
        return block;
    }
    constexpr std::uint64_t first_piece = std::uint64_t{64} << 20;
    LargeBuffer block(std::min(bytes, first_piece));
    std::uint64_t filled = 0;
    for (;;) {
        while (filled < block.size()) {
            const std::size_t n = file.read_some(block.bytes().subspan(filled));
            if (n == 0) throw IoError::unexpected_eof();
            filled += n;
        }
        if (filled == bytes) return block;
        LargeBuffer larger(std::min(bytes, block.size() * 2));
        std::memcpy(larger.data(), block.data(), filled);
        block = std::move(larger);
    }
}

std::string sampled_line(double percentage, std::size_t kept) {
    // "%.1f" rounds the exact binary value, so huge values print in full.
    const int n = std::snprintf(nullptr, 0, "Sampled %.1f%%: %zu points\n", percentage, kept);
    std::string line(static_cast<std::size_t>(n), '\0');
    std::snprintf(line.data(), line.size() + 1, "Sampled %.1f%%: %zu points\n", percentage, kept);
    return line;
}

enum class Sampling { KeepAll, Draw, KeepNone };

// What one pass over records needs, taken out of the header and the Config.
struct RecordPass {
    const std::byte* block;
    RecordLayout layout;
    double min_z, max_z;
    Sampling sampling;
    double q;  // sample_percentage / 100

    // Filters and samples records [first, last), writing the kept points to
    // out; returns how many were kept.
    std::size_t run(std::uint64_t first, std::uint64_t last, CloudPoint* out) const {
        const std::uint64_t stride = layout.vertex_size;
        const std::uint64_t xo = layout.x_offset, yo = layout.y_offset, zo = layout.z_offset;
        RandomGenerator* random = sampling == Sampling::Draw ? &thread_generator() : nullptr;
        std::size_t kept = 0;
        const std::byte* record = block + first * stride;
        for (std::uint64_t k = first; k < last; ++k, record += stride) {
            const double z = load_le<float>(record + zo);
            if (!(min_z <= z && z < max_z)) continue;
            if (random != nullptr && !(random->next_unit() < q)) continue;
            CloudPoint& p = out[kept++];
            p.x = load_le<float>(record + xo);
            p.y = load_le<float>(record + yo);
            p.z = static_cast<float>(z);
            p.r = layout.red.present ? static_cast<std::uint8_t>(record[layout.red.offset]) : 255;
            p.g = layout.green.present ? static_cast<std::uint8_t>(record[layout.green.offset]) : 255;
            p.b = layout.blue.present ? static_cast<std::uint8_t>(record[layout.blue.offset]) : 255;
        }
        return kept;
    }
};

void check_positions_fit(const RecordLayout& layout) {
    const auto check = [&](const char* name, std::uint64_t offset) {
        if (layout.vertex_size < 4 || offset > layout.vertex_size - 4)
            raise_fault(std::string("the ") + name + " position at byte " + std::to_string(offset) +
                        " does not fit in a record of " + std::to_string(layout.vertex_size) +
                        " bytes");
    };
    check("x", layout.x_offset);
    check("y", layout.y_offset);
    check("z", layout.z_offset);
}

}  // namespace

std::uint64_t property_size(std::string_view type_name) noexcept {
    return ply::type_size(header_rules, type_name);
}

CloudHeader read_cloud_header(BufReader& reader) {
    CloudHeader header;
    ply::HeaderLineReader lines(reader);
    while (lines.next()) {
        header.header_size = lines.header_size();
        const std::string_view t = lines.trimmed();
        switch (ply::classify(t, header_rules)) {
            case ply::LineKind::EndHeader:
                return header;
            case ply::LineKind::ElementVertex: {
                // A trimmed line that begins with the prefix always has a
                // third word.
                const UnsignedParse parsed = parse_unsigned(ply::word_at(t, 2).value_or(""));
                if (parsed.error) read_error(unsigned_parse_error_text(*parsed.error));
                header.vertex_count = parsed.value;
                break;
            }
            case ply::LineKind::Property:
                if (auto words = ply::property_words(t))
                    header.properties.push_back({std::string(words->type), std::string(words->name)});
                break;
            case ply::LineKind::Other:
                break;
        }
    }
    return header;
}

RecordLayout layout_of(const std::vector<PlyProperty>& properties) {
    RecordLayout layout;
    std::uint64_t offset = 0;
    for (const PlyProperty& property : properties) {
        const std::string_view name = property.name;
        if (name == "x") layout.x_offset = offset;
        else if (name == "y") layout.y_offset = offset;
        else if (name == "z") layout.z_offset = offset;
        else if (name == "r" || name == "red") layout.red = {offset, true};
        else if (name == "g" || name == "green") layout.green = {offset, true};
        else if (name == "b" || name == "blue") layout.blue = {offset, true};
        offset = checked_add(offset, property_size(property.type_name));
    }
    layout.vertex_size = offset;
    return layout;
}

KeptPoints read_points(const json::ConfigRecord& config, const SignalCheck& check_signals) {
    try {
        BufReader reader(File::open_read(config.input_file));
        const CloudHeader header = read_cloud_header(reader);
        const RecordLayout layout = layout_of(header.properties);
        const std::uint64_t count = header.vertex_count;

        File& file = reader.file();
        file.seek(header.header_size);
        const std::uint64_t block_bytes = checked_mul(count, layout.vertex_size);
        const LargeBuffer block = read_block(file, header.header_size, block_bytes);

        console::ProgressBar bar(count);
        bar.set_style(bar_template);
        bar.set_message("Extracting points");

        const double p = config.sample_percentage;
        const Sampling sampling =
            p >= 100 ? Sampling::KeepAll : p > 0 ? Sampling::Draw : Sampling::KeepNone;
        const RecordPass pass{block.data(), layout, config.min_z, config.max_z, sampling, p / 100};
        // Every colour property lies inside the record by construction (each
        // type counts at least one byte), so only the positions can break
        // the layout's limits; they are checked at record 0, after its
        // signal check.

        // Room for every record's point; only the pages of kept points are
        // ever touched.
        LargeBuffer kept_storage(checked_mul(count, sizeof(CloudPoint)));
        auto* kept = reinterpret_cast<CloudPoint*>(kept_storage.data());
        std::size_t kept_count = 0;

        // The records go in rounds of one slice of check_interval records
        // per worker. The calling thread checks for signals before each
        // round, which takes about as long as one thread needs for
        // check_interval records, so checks come at least as often as a
        // single thread checking every check_interval records would make
        // them. Each slice keeps its points in its own scratch area; they are
        // then copied to the kept list in slice order, so the list stays in
        // file order.
        const std::size_t workers = std::max<std::size_t>(1, parallel::worker_count());
        const std::uint64_t round_records = check_interval * workers;
        std::vector<CloudPoint> scratch(sampling == Sampling::KeepNone ? 0 : round_records);
        std::vector<std::size_t> slice_kept(workers), slice_offset(workers);
        for (std::uint64_t start = 0; start < count; start += round_records) {
            if (std::optional<std::string> failed = check_signals()) read_error(*failed);
            if (start == 0) check_positions_fit(layout);
            const std::uint64_t end = std::min(count, start + round_records);
            if (sampling != Sampling::KeepNone) {
                const std::size_t slices = static_cast<std::size_t>(
                    (end - start + check_interval - 1) / check_interval);
                parallel::for_each(
                    slices,
                    [&](std::size_t s) {
                        const std::uint64_t first = start + s * check_interval;
                        const std::uint64_t last = std::min(end, first + check_interval);
                        slice_kept[s] = pass.run(first, last, scratch.data() + s * check_interval);
                    },
                    parallel::Grain{1});
                for (std::size_t s = 0; s < slices; ++s) {
                    slice_offset[s] = kept_count;
                    kept_count += slice_kept[s];
                }
                parallel::for_each(
                    slices,
                    [&](std::size_t s) {
                        std::memcpy(kept + slice_offset[s], scratch.data() + s * check_interval,
                                    slice_kept[s] * sizeof(CloudPoint));
                    },
                    parallel::Grain{1});
            }
            const std::uint64_t last_mark = (end - 1) / bar_interval * bar_interval;
            if (last_mark >= start) bar.set_position(last_mark);
        }
        bar.finish_with_message("Extraction complete");

        if (p < 100) console::print(sampled_line(p, kept_count));
        return KeptPoints(std::move(kept_storage), kept_count);
    } catch (const IoError& error) {
        read_error(error.display());
    }
}

}  // namespace splat::split_point_cloud

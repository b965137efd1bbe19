#include "split_point_cloud/cloud_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "common/read_at.hpp"
#include "console/console.hpp"
#include "ply/header_lines.hpp"
#include "split_point_cloud/random.hpp"
#include "split_point_cloud/watched_loop.hpp"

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

// Reads the record block of `bytes` bytes that starts at offset header_size.
// A block larger than what the file holds after the header fails before any
// memory is taken for it, so that a hostile count cannot make the call
// allocate for records that are not there. Files other than regular ones
// have no size to compare with: they are read from their current position
// in pieces, into a buffer that grows only as data arrives.
LargeBuffer read_block(File& file, std::uint64_t header_size, std::uint64_t bytes) {
    if (bytes == 0) return {};
    if (is_regular(file)) {
        const std::uint64_t file_size = file.size();
        const std::uint64_t available = file_size > header_size ? file_size - header_size : 0;
        if (bytes > available) throw IoError::unexpected_eof();
        LargeBuffer block(bytes);
        // Pieces of at least 8 MiB, one per worker at most: the page cache
        // copies faster so, and the buffer's fresh pages are faulted in on
        // several processors.
        constexpr std::uint64_t min_piece = std::uint64_t{8} << 20;
        const std::uint64_t workers = parallel::worker_count();
        read_exact_at(file, block.bytes(), header_size,
                      static_cast<std::size_t>(
                          std::max(min_piece, (bytes + workers - 1) / workers)));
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
        RandomGenerator* random =
            sampling == Sampling::Draw ? &thread_generator(last - first) : nullptr;
        std::size_t kept = 0;
        const std::byte* record = block + first * stride;
        for (std::uint64_t k = first; k < last; ++k, record += stride) {
            const double z = load_le<float>(record + zo);
            if (!(min_z <= z && z < max_z)) continue;
            // The sampling's outcome is a coin toss the processor cannot
            // predict, so it decides without a branch whether the point just
            // written stays (the next point overwrites it otherwise).
            const bool keep = random == nullptr || random->next_unit() < q;
            CloudPoint& p = out[kept];
            kept += keep;
            p.x = load_le<float>(record + xo);
            p.y = load_le<float>(record + yo);
            p.z = static_cast<float>(z);
            p.r = layout.red.present ? static_cast<std::uint8_t>(record[layout.red.offset]) : 255;
            p.g =
                layout.green.present ? static_cast<std::uint8_t>(record[layout.green.offset]) : 255;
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
            case ply::LineKind::EndHeader: return header;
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
                    header.properties.push_back(
                        {std::string(words->type), std::string(words->name)});
                break;
            case ply::LineKind::Other: break;
        }
    }
    return header;
}

RecordLayout layout_of(const std::vector<PlyProperty>& properties) {
    RecordLayout layout;
    std::uint64_t offset = 0;
    for (const PlyProperty& property : properties) {
        const std::string_view name = property.name;
        if (name == "x")
            layout.x_offset = offset;
        else if (name == "y")
            layout.y_offset = offset;
        else if (name == "z")
            layout.z_offset = offset;
        else if (name == "r" || name == "red")
            layout.red = {offset, true};
        else if (name == "g" || name == "green")
            layout.green = {offset, true};
        else if (name == "b" || name == "blue")
            layout.blue = {offset, true};
        offset = checked_add(offset, property_size(property.type_name));
    }
    layout.vertex_size = offset;
    return layout;
}

KeptPoints::KeptPoints(LargeBuffer storage, std::vector<std::uint32_t> chunk_kept)
    : storage_(std::move(storage)), chunk_kept_(std::move(chunk_kept)) {
    for (const std::uint32_t n : chunk_kept_) size_ += n;
}

KeptPoints KeptPoints::from_points(std::span<const CloudPoint> points) {
    const std::size_t chunks = (points.size() + chunk_records - 1) / chunk_records;
    LargeBuffer storage(points.size() * sizeof(CloudPoint));
    if (!points.empty())
        std::memcpy(storage.data(), points.data(), points.size() * sizeof(CloudPoint));
    std::vector<std::uint32_t> kept(chunks, static_cast<std::uint32_t>(chunk_records));
    if (chunks > 0)
        kept.back() = static_cast<std::uint32_t>(points.size() - (chunks - 1) * chunk_records);
    return KeptPoints(std::move(storage), std::move(kept));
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
        const Sampling sampling = p >= 100 ? Sampling::KeepAll
                                  : p > 0  ? Sampling::Draw
                                           : Sampling::KeepNone;
        const RecordPass pass{block.data(), layout, config.min_z, config.max_z, sampling, p / 100};
        // Every colour property lies inside the record by construction (each
        // type counts at least one byte), so only the positions can break
        // the layout's limits; they are checked at record 0, after its
        // signal check.

        // The check for record 0 comes before any record is looked at.
        if (count > 0) {
            if (std::optional<std::string> failed = check_signals()) read_error(*failed);
            check_positions_fit(layout);
        }
        // One slot per record; only the slots of kept points are touched.
        // Records are at least 4 bytes now and all of them are in memory,
        // so the slots take at most 4 bytes of address space per byte read.
        constexpr std::uint64_t chunk = KeptPoints::chunk_records;
        LargeBuffer kept_storage(checked_mul(count, sizeof(CloudPoint)));
        auto* slots = reinterpret_cast<CloudPoint*>(kept_storage.data());
        const std::size_t chunks = static_cast<std::size_t>((count + chunk - 1) / chunk);
        std::vector<std::uint32_t> chunk_kept(chunks, 0);
        // The chunks go to the workers and the calling thread, which checks
        // for signals between its chunks and moves the bar.
        WatchedLoop loop(check_signals);
        std::atomic<std::uint64_t> chunks_done{0};
        loop.run(
            chunks,
            [&](std::size_t c, std::size_t) {
                const std::uint64_t first = c * chunk;
                const std::uint64_t last = std::min(count, first + chunk);
                if (sampling != Sampling::KeepNone)
                    chunk_kept[c] =
                        static_cast<std::uint32_t>(pass.run(first, last, slots + first));
                chunks_done.fetch_add(1, std::memory_order_relaxed);
            },
            [&] {
                const std::uint64_t done = chunks_done.load(std::memory_order_relaxed) * chunk;
                const std::uint64_t mark = std::min(done, count - 1) / bar_interval * bar_interval;
                if (mark > bar.position()) bar.set_position(mark);
            });
        if (loop.failure()) read_error(*loop.failure());
        bar.finish_with_message("Extraction complete");

        KeptPoints kept(std::move(kept_storage), std::move(chunk_kept));
        if (p < 100) console::print(sampled_line(p, kept.size()));
        return kept;
    } catch (const IoError& error) {
        read_error(error.display());
    }
}

}  // namespace splat::split_point_cloud

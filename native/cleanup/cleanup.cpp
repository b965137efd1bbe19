#include "cleanup/cleanup.hpp"

#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/fresh_memory.hpp"
#include "cleanup/order.hpp"
#include "common/endian.hpp"
#include "common/error.hpp"
#include "common/fault.hpp"
#include "common/parallel.hpp"
#include "common/read_at.hpp"
#include "common/same_path.hpp"
#include "common/syscall.hpp"
#include "console/console.hpp"
#include "ply/header_lines.hpp"

namespace splat::cleanup {

namespace {

using Clock = std::chrono::steady_clock;

// The cleanup's own property sizes: exact names only, so "uint8" and "char"
// count 4 bytes and "float64" counts 4, as every name not listed here does.
constexpr ply::TypeSize type_sizes[] = {
    {"u8", 1}, {"uchar", 1}, {"f32", 4}, {"float", 4}, {"f64", 8}, {"double", 8},
};

// The cleanup's header rules: both prefixes without a trailing blank, so
// "element vertex12" and "propertyx" lines count too.
constexpr ply::HeaderRules header_rules{
    .vertex_prefix = "element vertex",
    .property_prefix = "property",
    .type_sizes = type_sizes,
    .unknown_type_size = 4,
};

// A block of records, left uninitialised until it is filled: the vertex
// block is as large as the file, and zeroing it first would cost a pass.
// (It gets no huge-page advice: it is read front to back, and asking for
// huge pages can stall the first fill for as long as the kernel compacts
// memory.)
class Block {
public:
    explicit Block(std::uint64_t size)
        : owned_(size > 0 ? new std::byte[static_cast<std::size_t>(size)] : nullptr),
          data_(owned_.get()),
          size_(static_cast<std::size_t>(size)) {}
    explicit Block(std::vector<std::byte> bytes)
        : grown_(std::move(bytes)), data_(grown_.data()), size_(grown_.size()) {}

    const std::byte* data() const noexcept { return data_; }
    std::span<std::byte> bytes() noexcept { return {data_, size_}; }

private:
    std::unique_ptr<std::byte[]> owned_;
    std::vector<std::byte> grown_;
    std::byte* data_;
    std::size_t size_;
};

// Reads the size bytes that follow the header. The size comes from the
// header, so it is compared with what the file really holds before anything
// is allocated for it: a block that the file cannot fill is an early end.
Block read_vertex_block(File& file, std::uint64_t header_size, std::uint64_t count,
                        std::uint64_t vertex_size) {
    file.seek(header_size);
    std::uint64_t size;
    const bool wraps = __builtin_mul_overflow(count, vertex_size, &size);
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) throw IoError::from_errno(errno);
    if (S_ISREG(st.st_mode)) {
        const std::uint64_t file_size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t room = file_size > header_size ? file_size - header_size : 0;
        if (wraps || size > room) throw IoError::unexpected_eof();
        Block block(size);
        read_exact_at(file, block.bytes(), header_size, std::size_t{4} << 20);
        return block;
    }
    // A pipe or device has no size to compare with: the block grows only as
    // its bytes arrive.
    if (wraps) throw IoError::unexpected_eof();
    std::vector<std::byte> bytes;
    constexpr std::uint64_t piece = 1 << 24;
    while (bytes.size() < size) {
        const std::size_t done = bytes.size();
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - done));
        bytes.resize(done + want);
        file.read_exact(std::span<std::byte>(bytes.data() + done, want));
    }
    return Block(std::move(bytes));
}

// Records are written about 1 MiB at a time.
constexpr std::size_t write_piece = std::size_t{1} << 20;

bool fits(std::uint64_t offset, std::uint64_t vertex_size) noexcept {
    return offset <= vertex_size && vertex_size - offset >= 4;
}

bool neighbours_pass(double x, double y, double z, const KeepRules& rules) noexcept {
    if (rules.min_neighbors == 0) return true;
    const CellKey centre = grid_cell(x, y, z, rules.radius);
    return rules.grid->count_near(centre, x, y, z, rules.radius * rules.radius,
                                  rules.min_neighbors) >= rules.min_neighbors;
}

// The bounds and the area test of a record whose position is (x, y, z).
bool bounds_and_area_pass(const std::byte* record, double x, double y, double z, const PlyHeader& h,
                          const KeepRules& rules) noexcept {
    if (rules.bounds) {
        const std::array<double, 6>& b = *rules.bounds;
        if (!(b[0] <= x && x < b[3] && b[1] <= y && y < b[4] && b[2] <= z && z < b[5]))
            return false;
    }
    const double e0 = std::exp(static_cast<double>(load_le<float>(record + h.scale_0_offset)));
    const double e1 = std::exp(static_cast<double>(load_le<float>(record + h.scale_1_offset)));
    const double e2 = std::exp(static_cast<double>(load_le<float>(record + h.scale_2_offset)));
    const double area = (e0 * e0 + e1 * e1) + e2 * e2;
    return !(area >= rules.max_area);  // a NaN area passes
}

// The discarded file, opened before the kept splats are written: when the
// call ends before its turn comes, a file that its open made is removed
// again, so that the call leaves no discarded file it never wrote.
struct PendingOutput {
    explicit PendingOutput(OpenedOutput opened) : opened(std::move(opened)) {}
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;
    ~PendingOutput() {
        if (!written) remove_created_output(opened);
    }

    OpenedOutput opened;
    bool written = false;  // its turn has come
};

struct Position {
    double x, y, z;
};

Position position_of(const std::byte* record, const PlyHeader& h) noexcept {
    return {load_le<float>(record + h.x_offset), load_le<float>(record + h.y_offset),
            load_le<float>(record + h.z_offset)};
}

}  // namespace

PlyHeader read_ply_header(BufReader& reader) {
    PlyHeader header;
    ply::HeaderLineReader lines(reader);
    std::vector<std::string> names;  // the words live only as long as their line
    std::vector<std::uint32_t> sizes;
    while (lines.next()) {
        header.header_text.append(lines.raw());
        header.header_size = lines.header_size();
        const ply::LineKind kind = ply::classify(lines.trimmed(), header_rules);
        if (kind == ply::LineKind::EndHeader) break;
        if (kind == ply::LineKind::ElementVertex) {
            header.vertex_count = ply::plain_vertex_count(lines.trimmed());
        } else if (kind == ply::LineKind::Property) {
            if (std::optional<ply::PropertyWords> words = ply::property_words(lines.trimmed())) {
                names.emplace_back(words->name);
                sizes.push_back(ply::type_size(header_rules, words->type));
            }
        }
    }

    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name == "x")
            header.x_offset = offset;
        else if (name == "y")
            header.y_offset = offset;
        else if (name == "z")
            header.z_offset = offset;
        else if (name == "scale_0")
            header.scale_0_offset = offset;
        else if (name == "scale_1")
            header.scale_1_offset = offset;
        else if (name == "scale_2")
            header.scale_2_offset = offset;
        offset = checked_add(offset, sizes[i]);
    }
    header.vertex_size = offset;
    return header;
}

bool keep_splat(const std::byte* record, const PlyHeader& h, const KeepRules& rules) noexcept {
    const Position p = position_of(record, h);
    return bounds_and_area_pass(record, p.x, p.y, p.z, h, rules) &&
           (rules.grid == nullptr || neighbours_pass(p.x, p.y, p.z, rules));
}

void filter_splats(const std::byte* records, std::size_t count, const PlyHeader& h,
                   const KeepRules& rules, std::uint8_t* flags) {
    const std::size_t stride = static_cast<std::size_t>(h.vertex_size);
    if (rules.grid == nullptr || rules.min_neighbors == 0 ||
        count > std::numeric_limits<std::uint32_t>::max()) {
        parallel::for_each(count, [&](std::size_t i) {
            flags[i] = keep_splat(records + i * stride, h, rules) ? 1 : 0;
        });
        return;
    }
    // First, in file order, the two tests that need only the record; each
    // splat that passes them becomes a candidate, which carries its
    // position and its cell's place on the curve. Then the candidates are
    // sorted by that place and their neighbours counted in that order: the
    // splats of one cell and of nearby cells come together, and the cells
    // they look into are in the caches already. Each chunk of the file
    // order keeps its candidates at its own start until they are packed.
    struct Candidate {
        std::uint32_t key;
        std::uint32_t index;
        float x, y, z;
    };
    const CellOrder order(rules.grid->low_corner(), rules.grid->high_corner());
    const std::size_t chunks = std::clamp<std::size_t>(count / 16384, 1, 256);
    auto chunk_begin = [&](std::size_t c) {
        return static_cast<std::size_t>(static_cast<unsigned __int128>(count) * c / chunks);
    };
    std::unique_ptr<Candidate[]> spread = uninitialised_array<Candidate>(count);
    std::vector<std::size_t> found(chunks + 1);
    parallel::for_each(
        chunks,
        [&](std::size_t c) {
            std::size_t k = chunk_begin(c);
            for (std::size_t i = chunk_begin(c), end = chunk_begin(c + 1); i < end; ++i) {
                const std::byte* record = records + i * stride;
                const float x = load_le<float>(record + h.x_offset);
                const float y = load_le<float>(record + h.y_offset);
                const float z = load_le<float>(record + h.z_offset);
                flags[i] = 0;
                if (!bounds_and_area_pass(record, x, y, z, h, rules)) continue;
                const CellKey cell = grid_cell(x, y, z, rules.radius);
                spread[k++] = {order.key(cell), static_cast<std::uint32_t>(i), x, y, z};
            }
            found[c] = k - chunk_begin(c);
        },
        parallel::Grain{1});
    std::size_t candidates = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t n = found[c];
        found[c] = candidates;
        candidates += n;
    }
    found[chunks] = candidates;
    std::unique_ptr<Candidate[]> packed = uninitialised_array<Candidate>(candidates);
    parallel::for_each(
        chunks,
        [&](std::size_t c) {
            std::copy(spread.get() + chunk_begin(c),
                      spread.get() + chunk_begin(c) + (found[c + 1] - found[c]),
                      packed.get() + found[c]);
        },
        parallel::Grain{1});
    const std::span<const Candidate> sorted =
        radix_sort(std::span<Candidate>(packed.get(), candidates),
                   std::span<Candidate>(spread.get(), count), order.bits(),
                   [](const Candidate& c) { return c.key; });

    const double limit = rules.radius * rules.radius;
    parallel::for_each(candidates, [&](std::size_t k) {
        const Candidate& c = sorted[k];
        const double x = c.x, y = c.y, z = c.z;
        const CellKey centre = grid_cell(x, y, z, rules.radius);
        flags[c.index] = rules.grid->count_near(centre, x, y, z, limit, rules.min_neighbors) >=
                                 rules.min_neighbors
                             ? 1
                             : 0;
    });
}

// The side's records are never gathered into a block of their own, nor
// copied at all: each run of consecutive records of the side is handed to
// the kernel where it lies in the vertex block, up to 1024 runs or about
// 1 MiB at a time (one write of hundreds of megabytes is several times
// slower on Linux than the same bytes in pieces). Whole blocks would double
// the memory the call holds, and filling them would fault in hundreds of
// megabytes of fresh pages.
void write_ply_data(BufWriter& writer, std::string_view header_text, std::uint64_t old_count,
                    std::uint64_t new_count, const SplitSide& records) {
    writer.write(ply::with_vertex_count(header_text, old_count, new_count));
    const std::size_t stride = records.stride;
    if (stride == 0) return;
    std::array<iovec, 1024> runs;
    std::size_t used = 0, bytes = 0;
    bool header_out = false;
    auto write_runs = [&] {
        if (!header_out) {
            writer.flush();
            header_out = true;
        }
        for (std::size_t first = 0; first < used;) {
            const ssize_t n = retry_interrupted([&] {
                return ::writev(writer.file().fd(), runs.data() + first,
                                static_cast<int>(used - first));
            });
            if (n < 0) throw IoError::from_errno(errno);
            if (n == 0) throw IoError::whole_write_zero();
            // Past the runs written whole, into the one written in part.
            for (std::size_t left = static_cast<std::size_t>(n); left > 0;) {
                const std::size_t taken = std::min(left, runs[first].iov_len);
                runs[first].iov_base = static_cast<std::byte*>(runs[first].iov_base) + taken;
                runs[first].iov_len -= taken;
                left -= taken;
                if (runs[first].iov_len == 0) ++first;
            }
        }
        used = bytes = 0;
    };
    for (std::size_t i = 0; i < records.count;) {
        if (records.flags[i] != records.side) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < records.count && records.flags[end] == records.side &&
               (end - i) * stride < write_piece)
            ++end;
        runs[used++] = {const_cast<std::byte*>(records.records + i * stride), (end - i) * stride};
        bytes += (end - i) * stride;
        if (used == runs.size() || bytes >= write_piece) write_runs();
        i = end;
    }
    if (used > 0) write_runs();
}

void cleanup_ply(const json::CleanConfig& config) {
    const auto start = Clock::now();
    console::print("Starting PLY cleanup process...\n");

    if (config.radius == 0.0)
        throw Error(ErrorType::ValueError,
                    "Radius cannot be 0.0. Please provide a positive radius value.");
    // The kept splats are written first; a discarded file that is the same
    // file would then overwrite them with the discarded ones.
    if (config.discarded_file && same_target(*config.discarded_file, config.output_file))
        throw Error(ErrorType::ValueError,
                    "Discarded file is also the output file: " + *config.discarded_file);

    std::optional<NeighbourGrid> grid;
    if (config.colmap_points_file) {
        console::print("Reading COLMAP points from " + *config.colmap_points_file +
                       " and building grid...\n");
        const auto phase = Clock::now();
        grid = read_colmap_points(*config.colmap_points_file, config.radius);
        console::print("Finished reading COLMAP points and building grid in " +
                       console::elapsed_since(phase) + "\n");
    }

    BufReader reader(File::open_read(config.input_file));
    console::print("Reading PLY header from " + config.input_file + "...\n");
    auto phase = Clock::now();
    const PlyHeader header = read_ply_header(reader);
    console::print("Finished reading PLY header in " + console::elapsed_since(phase) + ". Found " +
                   std::to_string(header.vertex_count) + " vertices.\n");

    console::print("Reading PLY vertex data...\n");
    phase = Clock::now();
    const Block vertices = read_vertex_block(reader.file(), header.header_size, header.vertex_count,
                                             header.vertex_size);
    console::print("Finished reading PLY vertex data in " + console::elapsed_since(phase) + "\n");

    console::print("Starting splat filtering (parallelized)...\n");
    phase = Clock::now();
    const std::size_t count = static_cast<std::size_t>(header.vertex_count);
    const std::size_t stride = static_cast<std::size_t>(header.vertex_size);
    if (count > 0) {
        for (std::uint64_t offset :
             {header.x_offset, header.y_offset, header.z_offset, header.scale_0_offset,
              header.scale_1_offset, header.scale_2_offset}) {
            if (!fits(offset, header.vertex_size))
                raise_fault("PLY record layout cannot be judged: a property read at byte " +
                            std::to_string(offset) + " runs past the end of the " +
                            std::to_string(header.vertex_size) + "-byte record");
        }
    }
    KeepRules rules;
    if (config.min_x && config.min_y && config.min_z && config.max_x && config.max_y &&
        config.max_z)
        rules.bounds = std::array<double, 6>{*config.min_x, *config.min_y, *config.min_z,
                                             *config.max_x, *config.max_y, *config.max_z};
    rules.max_area = config.max_area;
    rules.min_neighbors = config.min_neighbors;
    rules.radius = config.radius;
    rules.grid = grid ? &*grid : nullptr;

    std::unique_ptr<std::uint8_t[]> flags(new std::uint8_t[count > 0 ? count : 1]);
    const std::byte* records = vertices.data();
    filter_splats(records, count, header, rules, flags.get());

    std::size_t kept_count = 0;
    for (std::size_t i = 0; i < count; ++i) kept_count += flags[i];
    const std::size_t discarded_count = count - kept_count;
    console::print("Finished splat filtering in " + console::elapsed_since(phase) + "\n");

    console::print("Writing kept splats to " + config.output_file + "...\n");
    phase = Clock::now();
    if (header.vertex_size == 0)
        raise_fault("PLY records have no properties, so there is nothing to write");
    // Both outputs are opened before either changes: two paths that lead to
    // one file not there yet (through two mounts of one folder) are told
    // apart only by the open files. A discarded file that cannot be opened
    // fails in its own turn, once the kept splats are written.
    OpenedOutput kept = open_output(config.output_file);
    std::optional<PendingOutput> discarded;
    std::optional<IoError> discarded_error;
    if (config.discarded_file) {
        try {
            discarded.emplace(open_output(*config.discarded_file));
        } catch (const IoError& error) {
            discarded_error = error;
        }
    }
    if (discarded && same_open_file(kept.file.fd(), discarded->opened.file.fd())) {
        // Nothing is written; the file is removed if this call made it (the
        // discarded side removes itself).
        remove_created_output(kept);
        throw Error(ErrorType::ValueError,
                    "Discarded file is also the output file: " + *config.discarded_file);
    }
    truncate_output(kept);
    BufWriter out(std::move(kept.file));
    write_ply_data(out, header.header_text, header.vertex_count, kept_count,
                   SplitSide{records, flags.get(), count, stride, 1});
    out.flush();
    console::print("Finished writing kept splats in " + console::elapsed_since(phase) + ". Kept " +
                   std::to_string(kept_count) + " splats.\n");

    if (config.discarded_file) {
        console::print("Writing discarded splats to " + *config.discarded_file + "...\n");
        phase = Clock::now();
        if (discarded_error) throw *discarded_error;
        truncate_output(discarded->opened);
        discarded->written = true;
        BufWriter rejected(std::move(discarded->opened.file));
        write_ply_data(rejected, header.header_text, header.vertex_count, discarded_count,
                       SplitSide{records, flags.get(), count, stride, 0});
        rejected.flush();
        console::print("Finished writing discarded splats in " + console::elapsed_since(phase) +
                       ". Discarded " + std::to_string(discarded_count) + " splats.\n");
    }

    console::print("PLY cleanup process completed in " + console::elapsed_since(start) + "\n");
}

}  // namespace splat::cleanup

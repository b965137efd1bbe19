#include "ortho_cells/ortho_cells.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>
#include <utility>

#include "common/endian.hpp"
#include "common/error.hpp"
#include "common/fault.hpp"
#include "common/number.hpp"
#include "common/parallel.hpp"
#include "common/same_path.hpp"
#include "console/console.hpp"
#include "ply/header_lines.hpp"

namespace splat::ortho_cells {

namespace {

constexpr std::string_view vertex_prefix = "element vertex ";

constexpr ply::TypeSize type_table[] = {
    {"char", 1},   {"int8", 1},    {"uchar", 1},  {"uint8", 1},   {"short", 2}, {"int16", 2},
    {"ushort", 2}, {"uint16", 2},  {"int", 4},    {"uint", 4},    {"float", 4}, {"int32", 4},
    {"uint32", 4}, {"float32", 4}, {"double", 8}, {"float64", 8},
};

// This reader's rules: both prefixes end in a blank, and a type outside the
// table (a face element's "list", say) takes no bytes.
constexpr ply::HeaderRules header_rules{
    .vertex_prefix = vertex_prefix,
    .property_prefix = "property ",
    .type_sizes = type_table,
    .unknown_type_size = 0,
};

constexpr std::size_t read_chunk = std::size_t{1} << 20;
// The assigning bar moves once per this many vertices.
constexpr std::uint64_t bar_step = 100000;

constexpr std::string_view count_bar_template =
    "{msg} [{bar:40.cyan/blue}] {pos}/{len} ({per_sec})";
constexpr std::string_view byte_bar_template =
    "{msg} [{bar:40.cyan/blue}] {bytes}/{total_bytes} ({eta})";

struct Property {
    std::string type;
    std::string name;
};

// True when a value of 4 bytes at offset lies inside a record of size bytes.
bool fits_in_record(std::uint64_t offset, std::uint64_t size) noexcept {
    return offset <= size && size - offset >= 4;
}

float load_float(const std::byte* record, std::uint64_t offset) noexcept {
    return load_le<float>(record + offset);
}

}  // namespace

ByteBlock::ByteBlock(std::size_t size) : data_(new std::byte[size]), size_(size) {}

void ByteBlock::touch_pages() {
    // The kernel maps a fresh page (and clears it) on its first touch; done
    // by the file read, that work would run on one thread, one 4 KiB page
    // at a time. Touching the pages from every worker first spreads it.
    constexpr std::size_t page = 4096;
    constexpr std::size_t piece = std::size_t{2} << 20;
    if (size_ < 4 * piece) return;
    std::byte* data = data_.get();
    const std::size_t size = size_;
    parallel::for_each((size + piece - 1) / piece,
                       [&](std::size_t k) {
                           const std::size_t end = std::min(size, (k + 1) * piece);
                           for (std::size_t at = k * piece; at < end; at += page)
                               *static_cast<volatile std::byte*>(data + at) = std::byte{0};
                       },
                       parallel::Grain{1});
}

HeaderInfo read_header(BufReader& reader) {
    HeaderInfo info;
    std::vector<Property> properties;
    ply::HeaderLineReader lines(reader);
    while (lines.next()) {
        info.header_size = lines.header_size();
        info.header_lines.emplace_back(lines.trimmed());
        const std::string_view line = lines.trimmed();
        const ply::LineKind kind = ply::classify(line, header_rules);
        if (kind == ply::LineKind::EndHeader) break;
        if (kind == ply::LineKind::ElementVertex) {
            const UnsignedParse parsed = parse_unsigned(ply::word_at(line, 2).value_or(""));
            if (parsed.error) throw Error(ErrorType::ValueError, "Invalid vertex count");
            info.vertex_count = parsed.value;
        } else if (kind == ply::LineKind::Property) {
            if (auto words = ply::property_words(line))
                properties.push_back({std::string(words->type), std::string(words->name)});
        }
    }

    std::uint64_t offset = 0;
    for (const Property& property : properties) {
        if (property.name == "x") info.x_offset = offset;
        if (property.name == "y") info.y_offset = offset;
        if (property.name == "z") info.z_offset = offset;
        offset = checked_add(offset, ply::type_size(header_rules, property.type));
    }
    info.vertex_size = offset;
    return info;
}

std::string_view file_name_of(std::string_view path) noexcept {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

OrthoCells load(std::string_view ply_path) {
    BufReader header_reader(File::open_read(ply_path));
    HeaderInfo info = read_header(header_reader);

    // Whatever the header reader buffered beyond the header is dropped.
    File file = std::move(header_reader.file());
    file.seek(info.header_size);

    std::uint64_t block_size;
    if (__builtin_mul_overflow(info.vertex_count, info.vertex_size, &block_size))
        raise_fault("the vertex block of " + std::to_string(info.vertex_count) + " records of " +
                    std::to_string(info.vertex_size) + " bytes is too large to hold");

    // A count far beyond what the file holds must fail as a short file does,
    // not by asking for memory it would never fill. Only a regular file's
    // size says how much can still be read, and only a block that is not
    // empty reads anything: files whose reported size falls short of what
    // they hold (those under /proc report 0) still load when they promise no
    // records.
    struct stat st;
    if (::fstat(file.fd(), &st) != 0) throw IoError::from_errno(errno);
    if (block_size > 0 && S_ISREG(st.st_mode)) {
        const auto file_size = static_cast<std::uint64_t>(st.st_size);
        if (file_size < info.header_size || file_size - info.header_size < block_size)
            throw IoError::unexpected_eof();
    }

    OrthoCells cells;
    if (block_size > 0) {
        try {
            cells.vertex_data = ByteBlock(block_size);
            cells.vertex_data.touch_pages();
        } catch (const std::bad_alloc&) {
            raise_fault("cannot allocate the vertex block of " + std::to_string(block_size) +
                        " bytes");
        }
    }

    console::ProgressBar bar(block_size);
    bar.set_style(byte_bar_template);
    bar.set_message("Reading " + std::string(file_name_of(ply_path)));
    BufReader reader(std::move(file));
    std::uint64_t done = 0;
    while (done < block_size) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(read_chunk, block_size - done));
        reader.read_exact(std::span<std::byte>(cells.vertex_data.data() + done, n));
        done += n;
        bar.set_position(done);
    }
    bar.finish_with_message("PLY data loaded");

    cells.header_lines = std::move(info.header_lines);
    cells.x_offset = info.x_offset;
    cells.y_offset = info.y_offset;
    cells.z_offset = info.z_offset;
    cells.vertex_size = info.vertex_size;
    cells.vertex_count = info.vertex_count;
    return cells;
}

Bounds get_bounds(const OrthoCells& cells) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    Bounds b{inf, -inf, inf, -inf, 0.0};
    const std::uint64_t count = cells.vertex_count;
    const std::uint64_t stride = cells.vertex_size;
    if (count >= 1 &&
        !(fits_in_record(cells.x_offset, stride) && fits_in_record(cells.y_offset, stride) &&
          fits_in_record(cells.z_offset, stride)))
        raise_fault("a coordinate offset lies beyond the " + std::to_string(stride) +
                    "-byte vertex record");
    double z_sum = 0.0;
    const std::byte* record = cells.vertex_data.data();
    for (std::uint64_t i = 0; i < count; ++i, record += stride) {
        const double x = load_float(record, cells.x_offset);
        const double y = load_float(record, cells.y_offset);
        const double z = load_float(record, cells.z_offset);
        // fmin and fmax take the other operand when one is NaN.
        b.min_x = std::fmin(b.min_x, x);
        b.max_x = std::fmax(b.max_x, x);
        b.min_y = std::fmin(b.min_y, y);
        b.max_y = std::fmax(b.max_y, y);
        z_sum += z;
    }
    b.mean_z = z_sum / static_cast<double>(count);
    return b;
}

std::optional<IoError> write_ply_file(std::span<const std::string> header_lines,
                                      std::string_view output_path,
                                      std::span<const std::byte> records,
                                      std::uint64_t vertex_count) {
    try {
        BufWriter out(File::create(output_path));
        const std::string count_line = std::string(vertex_prefix) + std::to_string(vertex_count);
        for (const std::string& line : header_lines) {
            out.write(line.starts_with(vertex_prefix) ? std::string_view(count_line)
                                                      : std::string_view(line));
            out.write(std::string_view("\n"));
        }
        out.write(records);
        out.flush();
    } catch (const IoError& error) {
        return error;
    }
    return std::nullopt;
}

std::vector<std::vector<std::uint64_t>> assign_to_cells(const OrthoCells& cells,
                                                        std::span<const CellSpec> specs) {
    const std::uint64_t count = cells.vertex_count;
    const std::uint64_t stride = cells.vertex_size;
    const std::size_t n = specs.size();

    console::ProgressBar bar(count);
    bar.set_style(count_bar_template);
    bar.set_message("Assigning splats to cells");
    if (count >= 1 &&
        !(fits_in_record(cells.x_offset, stride) && fits_in_record(cells.y_offset, stride)))
        raise_fault("an x or y offset lies beyond the " + std::to_string(stride) +
                    "-byte vertex record");

    // The vertices are cut into runs, several per worker for balance (but
    // not so many that the runs' own lists of all cells grow large). Each run
    // fills lists of its own, which are joined in run order, so every cell's
    // list is ascending as a single pass in file order would give it. The
    // bar moves by one step whenever the vertices done in all runs together
    // pass a multiple of the step: it shows the same positions as that pass.
    const std::uint64_t wanted_runs = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(parallel::worker_count() * 16,
                                   (std::uint64_t{1} << 20) / std::max<std::size_t>(n, 1)));
    const std::uint64_t run_length =
        std::max<std::uint64_t>(4096, (count + wanted_runs - 1) / wanted_runs);
    const std::size_t runs = static_cast<std::size_t>((count + run_length - 1) / run_length);
    std::atomic<std::uint64_t> done{0};

    struct Rect {
        double x_min, x_max, y_min, y_max;
    };
    std::vector<Rect> rects(n);
    for (std::size_t j = 0; j < n; ++j)
        rects[j] = {specs[j].x_min, specs[j].x_max, specs[j].y_min, specs[j].y_max};

    std::vector<std::vector<std::vector<std::uint64_t>>> run_lists(runs);
    parallel::for_each(
        runs,
        [&](std::size_t r) {
            std::vector<std::vector<std::uint64_t>>& lists = run_lists[r];
            lists.resize(n);
            const std::uint64_t begin = r * run_length;
            const std::uint64_t end = std::min(count, begin + run_length);
            const std::byte* data = cells.vertex_data.data();
            for (std::uint64_t i = begin; i < end; ++i) {
                const std::byte* record = data + i * stride;
                const double x = load_float(record, cells.x_offset);
                const double y = load_float(record, cells.y_offset);
                for (std::size_t j = 0; j < n; ++j) {
                    const Rect& c = rects[j];
                    // Closed on all four sides; a NaN fails every test.
                    if (c.x_min <= x && x <= c.x_max && c.y_min <= y && y <= c.y_max)
                        lists[j].push_back(i);
                }
            }
            const std::uint64_t before = done.fetch_add(end - begin);
            const std::uint64_t passed = (before + (end - begin)) / bar_step - before / bar_step;
            if (passed > 0) bar.inc(passed * bar_step);
        },
        parallel::Grain{1});

    std::vector<std::vector<std::uint64_t>> indices(n);
    if (runs == 1) {
        indices = std::move(run_lists[0]);
    } else if (runs > 1) {
        parallel::for_each(n, [&](std::size_t j) {
            std::size_t total = 0;
            for (const auto& lists : run_lists) total += lists[j].size();
            indices[j].reserve(total);
            for (auto& lists : run_lists) {
                indices[j].insert(indices[j].end(), lists[j].begin(), lists[j].end());
                std::vector<std::uint64_t>().swap(lists[j]);
            }
        });
    }
    bar.finish_with_message("Assignment complete");
    return indices;
}

std::vector<std::vector<std::size_t>> group_by_output_path(std::span<const CellSpec> specs) {
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    for (std::size_t j = 0; j < specs.size(); ++j) {
        const PathKey key = path_key(specs[j].output_path);
        std::string text =
            key.exists ? "file " + std::to_string(key.device) + ":" + std::to_string(key.inode)
                       : "path " + key.resolved;
        auto [at, added] = group_of.emplace(std::move(text), groups.size());
        if (added) groups.emplace_back();
        groups[at->second].push_back(j);
    }
    return groups;
}

std::string describe_write_error(const IoError& error) {
    return std::string(os_error_class_name(error.kind())) + ": " + error.display();
}

void extract_all_cells(const OrthoCells& cells, std::span<const CellSpec> specs) {
    const std::vector<std::vector<std::uint64_t>> indices = assign_to_cells(cells, specs);
    // Cells that name one file (by any spelling or link) are written one
    // after the other in cell order, so no two workers ever write one file
    // and the last such cell's file is what stays. The keys are taken before
    // anything is written: creating a file changes how its path resolves.
    const std::vector<std::vector<std::size_t>> groups = group_by_output_path(specs);

    console::ProgressBar bar(specs.size());
    bar.set_style(count_bar_template);
    bar.set_message("Writing cell PLY files");

    const std::uint64_t stride = cells.vertex_size;
    // Each worker gathers its cells' records into a block of its own, kept
    // from one cell to the next so that only the first cell pays for fresh
    // pages.
    std::vector<ByteBlock> scratch(parallel::worker_count());
    auto write_cell = [&](std::size_t j) {
        const std::vector<std::uint64_t>& list = indices[j];
        if (list.empty()) return;
        const std::size_t worker = parallel::worker_index();
        SPLAT_ASSERT(worker < scratch.size(), "worker index beyond the worker count");
        const std::size_t bytes = static_cast<std::size_t>(checked_mul(list.size(), stride));
        ByteBlock& block = scratch[worker];
        if (block.size() < bytes) {
            block = ByteBlock();  // release the smaller block first
            block = ByteBlock(bytes);
        }
        std::byte* out = block.data();
        const std::byte* data = cells.vertex_data.data();
        for (std::uint64_t i : list) {
            std::memcpy(out, data + i * stride, stride);
            out += stride;
        }
        const std::optional<IoError> error =
            write_ply_file(cells.header_lines, specs[j].output_path,
                           std::span<const std::byte>(block.data(), bytes), list.size());
        if (error)
            console::print_error("Failed to write PLY file " + specs[j].output_path + ": " +
                                 describe_write_error(*error) + "\n");
    };
    parallel::for_each(
        groups.size(),
        [&](std::size_t g) {
            for (std::size_t j : groups[g]) {
                try {
                    write_cell(j);
                } catch (...) {
                    bar.inc(1);
                    throw;
                }
                bar.inc(1);
            }
        },
        parallel::Grain{1});
    bar.finish_with_message("Cell PLY files written");
}

}  // namespace splat::ortho_cells

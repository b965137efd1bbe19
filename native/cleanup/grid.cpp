#include "cleanup/grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <random>

#include "cleanup/fresh_memory.hpp"
#include "colmap/records.hpp"
#include "common/endian.hpp"
#include "common/io.hpp"
#include "common/parallel.hpp"
#include "common/read_at.hpp"

namespace splat::cleanup {

namespace {

constexpr std::int32_t int32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t int32_max = std::numeric_limits<std::int32_t>::max();

std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

std::int32_t wrap_add(std::int32_t v, int d) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + static_cast<std::uint32_t>(d));
}

std::uint64_t hash_key(CellKey key, std::uint64_t seed) noexcept {
    std::uint64_t h = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.x)) |
                       static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.y)) << 32) ^
                      seed;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= static_cast<std::uint32_t>(key.z) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

// The first of the n > 0 cells sorted by z at first whose z is at least v,
// or first + n: a search whose steps are selects, not branches, since
// nothing predicts where a splat's z falls in its column.
template <typename Cell>
const Cell* first_at_or_above(const Cell* first, std::size_t n, std::int32_t v) noexcept {
    while (n > 1) {
        const std::size_t half = n / 2;
        first = first[half].z < v ? first + half : first;
        n -= half;
    }
    return first + (first->z < v ? 1 : 0);
}

// The working storage of one worker while it builds buckets, kept from one
// bucket to the next so that it is allocated (and faulted in) once per
// worker, not once per bucket.
struct BucketScratch {
    struct Slot {
        CellKey key;
        std::uint32_t unused = 0;
        std::uint64_t id = 0;  // the cell's number in the bucket plus 1; 0: free
    };
    // A cell as the sort sees it: its column and its z as unsigned numbers
    // in the order of the signed ones, so that two integer comparisons
    // order cells by x, then y, then z.
    struct Numbered {
        std::uint64_t column;
        std::uint32_t z;
        std::uint32_t unused;
        std::uint64_t id;
        bool operator<(const Numbered& o) const noexcept {
            return column != o.column ? column < o.column : z < o.z;
        }
        std::int32_t x() const noexcept {
            return from_ordered(static_cast<std::uint32_t>(column >> 32));
        }
        std::int32_t y() const noexcept { return from_ordered(static_cast<std::uint32_t>(column)); }
        std::int32_t cell_z() const noexcept { return from_ordered(z); }
    };
    static std::uint32_t ordered(std::int32_t v) noexcept {
        return static_cast<std::uint32_t>(v) ^ 0x80000000u;
    }
    static std::int32_t from_ordered(std::uint32_t v) noexcept {
        return static_cast<std::int32_t>(v ^ 0x80000000u);
    }
    std::vector<Slot> table;             // all free between buckets
    std::vector<std::size_t> used;       // the slots taken in this bucket
    std::vector<Numbered> cells;         // by number; then sorted
    std::vector<std::uint64_t> counts;   // by number: points of the cell
    std::vector<std::uint64_t> cell_of;  // by place in the bucket: the point's cell number
};

// How many buckets a grid of n points spreads its columns over: enough for
// every worker to take many, few enough that each holds a few thousand
// points. Fixed by n alone, so that the grid does not depend on the number
// of workers.
unsigned bucket_bits_for(std::size_t n) noexcept {
    const std::size_t per_bucket = 1024;
    return std::min<unsigned>(10, static_cast<unsigned>(std::bit_width(n / per_bucket)));
}

}  // namespace

NeighbourGrid NeighbourGrid::build(const std::vector<GridPoint>& points, double radius) {
    std::unique_ptr<GridPoint[]> copy = uninitialised_array<GridPoint>(points.size());
    std::copy(points.begin(), points.end(), copy.get());
    return build(std::move(copy), points.size(), radius);
}

NeighbourGrid NeighbourGrid::build(std::unique_ptr<GridPoint[]> points, std::size_t n,
                                   double radius, std::span<std::byte> scratch) {
    NeighbourGrid grid;
    grid.seed_ = random_seed();
    if (n == 0) return grid;

    // The points come in no spatial order. They are first spread over
    // buckets by the hash of their column, in two passes over fixed chunks
    // of the file order (count, then place), so that each bucket keeps file
    // order; then each bucket, a few thousand points that fit a core's
    // caches, numbers and sorts its own cells and places its points, all
    // buckets side by side.
    const unsigned bucket_bits = bucket_bits_for(n);
    const std::size_t buckets = std::size_t{1} << bucket_bits;
    grid.bucket_mask_ = buckets - 1;
    const std::uint64_t table_seed = grid.seed_ ^ 0x5851F42D4C957F2Dull;
    const std::size_t chunks = std::clamp<std::size_t>(n / 16384, 1, 256);
    auto chunk_begin = [&](std::size_t c) {
        return static_cast<std::size_t>(static_cast<unsigned __int128>(n) * c / chunks);
    };

    const GridPoint* in = points.get();
    std::unique_ptr<std::uint16_t[]> bucket_of_point = uninitialised_array<std::uint16_t>(n);
    std::vector<std::uint64_t> places(chunks * buckets);  // chunk by chunk, bucket by bucket
    std::vector<CellKey> lows(chunks), highs(chunks);
    parallel::for_each(
        chunks,
        [&](std::size_t c) {
            std::uint64_t* count = places.data() + c * buckets;
            CellKey lo{int32_max, int32_max, int32_max}, hi{int32_min, int32_min, int32_min};
            for (std::size_t i = chunk_begin(c), end = chunk_begin(c + 1); i < end; ++i) {
                const CellKey k = grid_cell(in[i].x, in[i].y, in[i].z, radius);
                const std::size_t b = grid.bucket_of(grid.column_hash(k.x, k.y));
                bucket_of_point[i] = static_cast<std::uint16_t>(b);
                ++count[b];
                lo = {std::min(lo.x, k.x), std::min(lo.y, k.y), std::min(lo.z, k.z)};
                hi = {std::max(hi.x, k.x), std::max(hi.y, k.y), std::max(hi.z, k.z)};
            }
            lows[c] = lo;
            highs[c] = hi;
        },
        parallel::Grain{1});
    grid.low_ = lows[0];
    grid.high_ = highs[0];
    for (std::size_t c = 1; c < chunks; ++c) {
        grid.low_ = {std::min(grid.low_.x, lows[c].x), std::min(grid.low_.y, lows[c].y),
                     std::min(grid.low_.z, lows[c].z)};
        grid.high_ = {std::max(grid.high_.x, highs[c].x), std::max(grid.high_.y, highs[c].y),
                      std::max(grid.high_.z, highs[c].z)};
    }
    // Bucket by bucket, chunk by chunk: where each chunk's points of a
    // bucket begin (a pass over the counts, a few thousand of them).
    std::vector<std::uint64_t> bucket_begin(buckets + 1);
    std::uint64_t offset = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        bucket_begin[b] = offset;
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint64_t count = places[c * buckets + b];
            places[c * buckets + b] = offset;
            offset += count;
        }
    }
    bucket_begin[buckets] = offset;

    // The points by bucket, each bucket's in file order.
    std::unique_ptr<GridPoint[]> owned_sorted;
    GridPoint* by_bucket;
    if (scratch.size() / sizeof(GridPoint) >= n &&
        reinterpret_cast<std::uintptr_t>(scratch.data()) % alignof(GridPoint) == 0) {
        by_bucket = reinterpret_cast<GridPoint*>(scratch.data());
    } else {
        owned_sorted = huge_array<GridPoint>(n);
        by_bucket = owned_sorted.get();
    }
    parallel::for_each(
        chunks,
        [&](std::size_t c) {
            std::uint64_t* next = places.data() + c * buckets;
            for (std::size_t i = chunk_begin(c), end = chunk_begin(c + 1); i < end; ++i)
                by_bucket[next[bucket_of_point[i]]++] = in[i];
        },
        parallel::Grain{1});
    bucket_of_point.reset();

    // Each bucket writes its points back into the points' own storage, now
    // cell by cell, so that storage becomes the grid's.
    GridPoint* out = points.get();
    grid.buckets_.resize(buckets);
    std::vector<BucketScratch> scratches(parallel::worker_count());
    std::vector<std::size_t> cells_of_bucket(buckets);  // without the empty fillers
    parallel::for_each(
        buckets,
        [&](std::size_t b) {
            BucketScratch& s = scratches[parallel::worker_index()];
            const std::uint64_t first = bucket_begin[b];
            const std::size_t m = static_cast<std::size_t>(bucket_begin[b + 1] - first);
            Bucket& bucket = grid.buckets_[b];
            if (m == 0) return;

            // Number the cells in order of first appearance.
            const std::size_t table_size = std::bit_ceil(2 * m);
            const std::size_t table_mask = table_size - 1;
            if (s.table.size() < table_size) s.table.resize(table_size);
            if (s.cell_of.size() < m) s.cell_of.resize(m);
            s.cells.clear();
            s.counts.clear();
            s.used.clear();
            for (std::size_t j = 0; j < m; ++j) {
                const GridPoint& p = by_bucket[first + j];
                const CellKey key = grid_cell(p.x, p.y, p.z, radius);
                std::size_t i = hash_key(key, table_seed) & table_mask;
                for (;; i = (i + 1) & table_mask) {
                    BucketScratch::Slot& slot = s.table[i];
                    if (slot.id == 0) {
                        const std::uint64_t column =
                            static_cast<std::uint64_t>(BucketScratch::ordered(key.x)) << 32 |
                            BucketScratch::ordered(key.y);
                        s.cells.push_back(
                            {column, BucketScratch::ordered(key.z), 0, s.cells.size()});
                        s.counts.push_back(0);
                        s.used.push_back(i);
                        slot = {key, 0, s.cells.size()};
                        break;
                    }
                    if (slot.key == key) break;
                }
                const std::uint64_t id = s.table[i].id - 1;
                ++s.counts[id];
                s.cell_of[j] = id;
            }
            for (std::size_t i : s.used) s.table[i] = {};

            // The cells sorted by x, then y, then z. Each column is a run of
            // them; one whose cells lie close together becomes dense, its
            // gaps filled with empty cells.
            std::sort(s.cells.begin(), s.cells.end());
            const std::size_t cells = s.cells.size();
            cells_of_bucket[b] = cells;
            std::size_t columns = 0, entries = 0;
            for (std::size_t r = 0; r < cells;) {
                std::size_t end = r + 1;
                while (end < cells && s.cells[end].column == s.cells[r].column) ++end;
                const std::uint64_t span = std::uint64_t{s.cells[end - 1].z} - s.cells[r].z + 1;
                entries += span <= 2 * (end - r) ? static_cast<std::size_t>(span) : end - r;
                ++columns;
                r = end;
            }
            // Each cell takes the next run of the bucket's points; counts
            // becomes where each cell's next point goes.
            bucket.cells.resize(entries);
            const std::size_t slots = std::bit_ceil(2 * columns);
            bucket.slots.assign(slots, Column{});
            const std::size_t mask = slots - 1;
            std::uint64_t at = first;
            Cell* cell = bucket.cells.data();
            for (std::size_t r = 0; r < cells;) {
                std::size_t end = r + 1;
                while (end < cells && s.cells[end].column == s.cells[r].column) ++end;
                const std::uint32_t z_first = s.cells[r].z;
                const std::uint64_t span = std::uint64_t{s.cells[end - 1].z} - z_first + 1;
                const bool dense = span <= 2 * (end - r);
                Cell* column_first = cell;
                for (std::size_t q = r; q < end; ++q) {
                    const BucketScratch::Numbered& c = s.cells[q];
                    if (dense) {
                        for (std::uint32_t z = q == r ? c.z : s.cells[q - 1].z + 1; z < c.z; ++z)
                            *cell++ = {BucketScratch::from_ordered(z), at, at};
                    }
                    const std::uint64_t count = s.counts[c.id];
                    *cell++ = {c.cell_z(), at, at + count};
                    s.counts[c.id] = at;
                    at += count;
                }
                const std::int32_t x = s.cells[r].x(), y = s.cells[r].y();
                std::size_t i = grid.column_hash(x, y) & mask;
                while (bucket.slots[i].first != nullptr) i = (i + 1) & mask;
                bucket.slots[i] = {
                    x, y, BucketScratch::from_ordered(z_first), dense, column_first, cell};
                r = end;
            }
            for (std::size_t j = 0; j < m; ++j)
                out[s.counts[s.cell_of[j]]++] = by_bucket[first + j];
        },
        parallel::Grain{1});

    // A bucket without points looks up in a table of one free slot.
    static const Column no_column{};
    grid.tables_.resize(buckets);
    for (std::size_t b = 0; b < buckets; ++b) {
        const Bucket& bucket = grid.buckets_[b];
        grid.tables_[b] = bucket.slots.empty()
                              ? Table{&no_column, 0}
                              : Table{bucket.slots.data(), bucket.slots.size() - 1};
        grid.cell_count_ += cells_of_bucket[b];
    }
    grid.points_ = std::move(points);
    grid.point_count_ = n;
    return grid;
}

const NeighbourGrid::Column* NeighbourGrid::find_column(std::int32_t x,
                                                        std::int32_t y) const noexcept {
    if (point_count_ == 0) return nullptr;
    const std::uint64_t h = column_hash(x, y);
    const Table& table = tables_[bucket_of(h)];
    for (std::size_t i = h & table.mask;; i = (i + 1) & table.mask) {
        const Column& column = table.slots[i];
        if (column.first == nullptr) return nullptr;
        if (column.x == x && column.y == y) return &column;
    }
}

std::span<const GridPoint> NeighbourGrid::cell(CellKey key) const noexcept {
    const Column* column = find_column(key.x, key.y);
    if (column == nullptr) return {};
    const Cell* hit = std::lower_bound(column->first, column->last, key.z,
                                       [](const Cell& c, std::int32_t z) { return c.z < z; });
    if (hit == column->last || hit->z != key.z) return {};
    return {points_.get() + hit->begin, hit->end - hit->begin};
}

std::uint64_t NeighbourGrid::count_near(CellKey centre, double x, double y, double z, double limit,
                                        std::uint64_t enough) const noexcept {
    if (point_count_ == 0) return 0;
    // Start all nine column loads before using any of them.
    std::int32_t xs[9], ys[9];
    std::uint64_t hashes[9];
    for (int dx = -1, k = 0; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy, ++k) {
            xs[k] = wrap_add(centre.x, dx);
            ys[k] = wrap_add(centre.y, dy);
            hashes[k] = column_hash(xs[k], ys[k]);
            const Table& table = tables_[bucket_of(hashes[k])];
            __builtin_prefetch(table.slots + (hashes[k] & table.mask));
        }
    }
    // First the points to visit, in visiting order, as runs with their
    // first points asked for; then the count. The cells of one column that
    // a splat looks into lie next to one another, and so do their points:
    // one run per column, except at the ends of the 32-bit range.
    struct Run {
        const GridPoint* begin;
        const GridPoint* end;
    };
    Run runs[27];
    int run_count = 0;
    const GridPoint* points = points_.get();
    auto add = [&](const Cell* from, const Cell* to) {  // the cells [from, to)
        if (from == to || from->begin == (to - 1)->end) return;
        __builtin_prefetch(points + from->begin);
        runs[run_count++] = {points + from->begin, points + (to - 1)->end};
    };
    // Away from the ends of the 32-bit range the three z neighbours are
    // consecutive values, visited in dz order by walking up the column.
    const bool z_inside = centre.z != int32_min && centre.z != int32_max;
    for (int k = 0; k < 9; ++k) {
        const Table& table = tables_[bucket_of(hashes[k])];
        const Column* column = nullptr;
        for (std::size_t i = hashes[k] & table.mask;; i = (i + 1) & table.mask) {
            const Column& c = table.slots[i];
            if (c.first == nullptr) break;
            if (c.x == xs[k] && c.y == ys[k]) {
                column = &c;
                break;
            }
        }
        if (column == nullptr) continue;
        const Cell* first = column->first;
        const Cell* last = column->last;
        if (z_inside && column->dense) {
            const std::int64_t below = std::int64_t{centre.z} - 1 - column->z_first;
            const std::int64_t from = std::max<std::int64_t>(below, 0);
            const std::int64_t to = std::min<std::int64_t>(below + 3, last - first);
            if (from < to) add(first + from, first + to);
        } else if (z_inside) {
            const std::int32_t top = centre.z + 1;
            const Cell* from = first_at_or_above(first, last - first, centre.z - 1);
            const Cell* to = from;
            while (to != last && to->z <= top) ++to;
            add(from, to);
        } else {
            for (int dz = -1; dz <= 1; ++dz) {
                const std::int32_t want = wrap_add(centre.z, dz);
                const Cell* hit = first_at_or_above(first, last - first, want);
                if (hit != last && hit->z == want) add(hit, hit + 1);
            }
        }
    }
    // Counting past enough changes nothing but the work, so each run is
    // counted without a branch per point (whether a point counts is as
    // hard to predict as a coin) and the stop comes between runs.
    std::uint64_t count = 0;
    for (int r = 0; r < run_count; ++r) {
        for (const GridPoint* p = runs[r].begin; p != runs[r].end; ++p) {
            const double ex = p->x - x, ey = p->y - y, ez = p->z - z;
            const double d2 = (ex * ex + ey * ey) + ez * ez;
            count += d2 <= limit ? 1 : 0;
        }
        if (count >= enough && enough > 0) return enough;
    }
    return count;
}

namespace {

// The points file as tiles of a fixed size at fixed offsets (tile k holds
// the bytes from k times the tile size), four at a time in one buffer. The
// reading runs as a pipeline, one loop of the workers per tile: one worker
// walks the records whose heads lie in tile k, following only the track
// lengths, while the others read tile k + 2 in pieces of 1 MiB and decode
// the positions of tile k - 1's records; a head that runs into tile k + 1
// is read from both tiles between the loops. A tile's read failure counts
// only when the walk needs its bytes, and bytes after the last counted
// point are not looked at.
class PointsTiles {
public:
    PointsTiles(const File& file, std::size_t tile)
        : file_(file),
          tile_(std::max<std::size_t>(tile, 64)),
          buffer_(uninitialised_array<std::byte>(slots * tile_)) {}

    std::size_t tile_size() const noexcept { return tile_; }
    std::size_t pieces() const noexcept { return (tile_ + piece - 1) / piece; }
    const std::byte* data(std::uint64_t k) const noexcept {
        return buffer_.get() + (k % slots) * tile_;
    }
    std::uint64_t base(std::uint64_t k) const noexcept { return k * tile_; }
    // The bytes of tile k that the file holds (fewer than the tile size
    // where the file ends or a read failed).
    std::size_t valid(std::uint64_t k) const noexcept { return state(k).valid; }

    // Reads piece p of tile k (on a worker); failures are kept, not thrown.
    void read_piece(std::uint64_t k, std::size_t p) noexcept {
        Slot& slot = state(k);
        const std::size_t size = std::min(piece, tile_ - p * piece);
        try {
            slot.got[p] = read_at(file_, buffer_.get() + (k % slots) * tile_ + p * piece, size,
                                  base(k) + p * piece);
        } catch (...) {
            slot.got[p] = 0;
            slot.errors[p] = std::current_exception();
        }
    }
    void start(std::uint64_t k) {
        Slot& slot = state(k);
        slot.got.assign(pieces(), 0);
        slot.errors.assign(pieces(), nullptr);
    }
    // Once every piece of tile k is read: the bytes it holds, up to the
    // first short piece.
    void finish(std::uint64_t k) {
        Slot& slot = state(k);
        slot.valid = 0;
        slot.error = nullptr;
        for (std::size_t p = 0; p < pieces(); ++p) {
            slot.valid += slot.got[p];
            if (slot.got[p] < std::min(piece, tile_ - p * piece)) {
                slot.error = slot.errors[p];
                break;
            }
        }
    }
    // The failure to report when the walk needs bytes of tile k beyond
    // valid(k): the read's own, or an early end.
    [[noreturn]] void fail(std::uint64_t k) const {
        if (state(k).error) std::rethrow_exception(state(k).error);
        throw IoError::unexpected_eof();
    }
    // Fails as an early end (or with the read's failure) unless the file
    // holds at least end > 0 bytes, read_to being the last tile read.
    void require(std::uint64_t end, std::uint64_t read_to) const {
        const std::uint64_t k = (end - 1) / tile_;
        if (k <= read_to && k + slots > read_to) {  // a tile still at hand
            if (end - base(k) <= valid(k)) return;
            fail(k);
        }
        std::byte last;
        if (read_at(file_, &last, 1, end - 1) == 0) throw IoError::unexpected_eof();
    }
    // The tiles' storage, for other use once reading is done.
    std::span<std::byte> storage() noexcept { return {buffer_.get(), slots * tile_}; }

private:
    static constexpr std::size_t piece = std::size_t{1} << 20;
    static constexpr std::uint64_t slots = 4;
    struct Slot {
        std::vector<std::size_t> got;
        std::vector<std::exception_ptr> errors;
        std::size_t valid = 0;
        std::exception_ptr error;
    };
    Slot& state(std::uint64_t k) noexcept { return states_[k % slots]; }
    const Slot& state(std::uint64_t k) const noexcept { return states_[k % slots]; }

    const File& file_;
    std::size_t tile_;
    std::unique_ptr<std::byte[]> buffer_;
    Slot states_[slots];
};

}  // namespace

NeighbourGrid read_colmap_points(std::string_view path, double radius) {
    return read_colmap_points(path, radius, std::size_t{8} << 20);
}

NeighbourGrid read_colmap_points(std::string_view path, double radius, std::size_t tile) {
    File file = File::open_read(path);
    const std::uint64_t file_size = file.size();
    PointsTiles tiles(file, static_cast<std::size_t>(std::min<std::uint64_t>(file_size, tile)));
    const std::size_t pieces = tiles.pieces();
    tiles.start(0);
    tiles.start(1);
    parallel::for_each(
        2 * pieces, [&](std::size_t i) { tiles.read_piece(i / pieces, i % pieces); },
        parallel::Grain{1});
    tiles.finish(0);
    tiles.finish(1);
    if (tiles.valid(0) < 8) tiles.fail(0);
    const std::uint64_t count = load_le<std::uint64_t>(tiles.data(0));

    // The count comes from the file: never reserve for more points than the
    // file's bytes can hold (a file that grows while it is read grows the
    // list as its points arrive). Only the pages that the points fill are
    // ever touched.
    constexpr std::uint64_t head_size = colmap::point3d_head_size;
    constexpr std::size_t track_length_at = head_size - 8;
    constexpr std::size_t walk_ahead = 4096;
    constexpr std::size_t decode_chunk = 4096;
    const std::uint64_t room = file_size > 8 ? (file_size - 8) / head_size : 0;
    std::size_t capacity = static_cast<std::size_t>(std::min(count, room));
    std::unique_ptr<GridPoint[]> points = huge_array<GridPoint>(capacity);

    struct Heads {
        std::vector<std::size_t> offsets;  // where each record begins in its tile
        std::uint64_t tile = 0;
        std::size_t first = 0;  // the index of the first one's point
    };
    Heads walking, decoding;
    std::uint64_t at = 8;       // where the next record begins in the file
    std::uint64_t done = 0;     // records walked
    std::size_t n = 0;          // points placed or to be decoded
    std::uint64_t k = 0;        // the tile being walked
    std::uint64_t read_to = 1;  // the last tile read
    for (;;) {
        const bool walk = done < count;
        const bool read_ahead = walk && read_to < k + 2;
        if (read_ahead) tiles.start(read_to + 1);
        walking.offsets.clear();
        walking.tile = k;
        walking.first = n;
        // The walk stops at the first head not wholly in the tile, or when
        // the points' storage is full (a file that grew).
        const std::byte* data = tiles.data(k);
        const std::uint64_t base = tiles.base(k);
        const std::uint64_t end = base + tiles.valid(k);
        bool track_too_long = false;
        auto walk_tile = [&] {
            const std::size_t limit = capacity - n;
            while (done < count && at >= base && at <= end && end - at >= head_size &&
                   walking.offsets.size() < limit) {
                // One load depending on the one before: fetching well ahead
                // keeps it from waiting on memory at every record.
                __builtin_prefetch(data +
                                   std::min<std::uint64_t>(at - base + walk_ahead, end - base - 1));
                const std::uint64_t track_length =
                    load_le<std::uint64_t>(data + (at - base) + track_length_at);
                walking.offsets.push_back(static_cast<std::size_t>(at - base));
                ++done;
                // A track too long for its byte count to be represented
                // cannot fit in any file either: skipping it runs into the
                // end of the file.
                std::uint64_t track_bytes;
                if (__builtin_mul_overflow(track_length, colmap::track_element_size,
                                           &track_bytes) ||
                    __builtin_add_overflow(at + head_size, track_bytes, &at)) {
                    track_too_long = true;
                    return;
                }
            }
        };
        const std::byte* decode_data = tiles.data(decoding.tile);
        const std::size_t decode_tasks =
            (decoding.offsets.size() + decode_chunk - 1) / decode_chunk;
        const std::size_t read_tasks = read_ahead ? pieces : 0;
        parallel::for_each((walk ? 1 : 0) + read_tasks + decode_tasks,
                           [&](std::size_t task) {
                               if (walk && task == 0) return walk_tile();
                               task -= walk ? 1 : 0;
                               if (task < read_tasks) return tiles.read_piece(read_to + 1, task);
                               task -= read_tasks;
                               const std::size_t from = task * decode_chunk;
                               const std::size_t to =
                                   std::min(from + decode_chunk, decoding.offsets.size());
                               for (std::size_t r = from; r < to; ++r) {
                                   const colmap::Point3DHead p = colmap::decode_point3d_head(
                                       decode_data + decoding.offsets[r]);
                                   points[decoding.first + r] = {p.x, p.y, p.z};
                               }
                           },
                           parallel::Grain{1});
        if (read_ahead) tiles.finish(++read_to);
        decoding.offsets.swap(walking.offsets);
        decoding.tile = walking.tile;
        decoding.first = walking.first;
        n += decoding.offsets.size();
        if (!walk) break;
        if (track_too_long) throw IoError::unexpected_eof();
        if (done == count) continue;  // one more loop decodes the last heads
        if (n == capacity) {
            // The file holds more points than its size allowed for when it
            // was opened; the walk resumes in the same tile.
            capacity = std::max<std::size_t>(16, capacity * 2);
            std::unique_ptr<GridPoint[]> grown = huge_array<GridPoint>(capacity);
            std::copy(points.get(), points.get() + decoding.first, grown.get());
            points = std::move(grown);
            // The heads still to decode are decoded here, into the new storage.
            for (std::size_t r = 0; r < decoding.offsets.size(); ++r) {
                const colmap::Point3DHead p =
                    colmap::decode_point3d_head(tiles.data(decoding.tile) + decoding.offsets[r]);
                points[decoding.first + r] = {p.x, p.y, p.z};
            }
            decoding.offsets.clear();
            continue;
        }
        // The next head lies at or beyond the end of tile k's bytes.
        if (tiles.valid(k) < tiles.tile_size()) tiles.fail(k);  // the file ends in tile k
        if (at < tiles.base(k + 1)) {
            // It runs from tile k into tile k + 1.
            const std::size_t in_k = static_cast<std::size_t>(tiles.base(k + 1) - at);
            if (tiles.valid(k + 1) < head_size - in_k) tiles.fail(k + 1);
            std::byte head[head_size];
            std::memcpy(head, data + (at - base), in_k);
            std::memcpy(head + in_k, tiles.data(k + 1), head_size - in_k);
            const colmap::Point3DHead p = colmap::decode_point3d_head(head);
            points[n++] = {p.x, p.y, p.z};
            ++done;
            std::uint64_t track_bytes;
            if (__builtin_mul_overflow(p.track_length, colmap::track_element_size, &track_bytes) ||
                __builtin_add_overflow(at + head_size, track_bytes, &at))
                throw IoError::unexpected_eof();
        }
        ++k;
    }
    // The last track must be there too.
    if (count > 0) tiles.require(at, read_to);
    return NeighbourGrid::build(std::move(points), n, radius, tiles.storage());
}

}  // namespace splat::cleanup

#include "cleanup/grid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "colmap/records.hpp"
#include "common/endian.hpp"
#include "common/huge_pages.hpp"
#include "common/io.hpp"
#include "common/parallel.hpp"

namespace splat::cleanup {

namespace {

std::int32_t cell_index(double v, double radius) noexcept {
    double cell = std::floor(v / radius);
    if (std::isnan(cell)) return 0;
    if (cell < -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (cell > 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(cell);
}

std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

// Skips count bytes of the reader; a file that ends first is an early end.
void skip(BufReader& reader, std::uint64_t count) {
    std::array<std::byte, 4096> scratch;
    while (count > 0) {
        std::size_t want =
            count < scratch.size() ? static_cast<std::size_t>(count) : scratch.size();
        std::size_t n = reader.read_some(std::span<std::byte>(scratch.data(), want));
        if (n == 0) throw IoError::unexpected_eof();
        count -= n;
    }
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

// Numbers the distinct cells of the points in order of first appearance.
class CellNumbering {
public:
    explicit CellNumbering(std::uint64_t seed) : seed_(seed), slots_(64), mask_(63) {}

    std::uint64_t number(CellKey key) {
        if ((keys_.size() + 1) * 2 > slots_.size()) grow();
        std::size_t i = hash_key(key, seed_) & mask_;
        for (;; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.id == 0) {
                keys_.push_back(key);
                slot = {key, keys_.size()};
                return keys_.size() - 1;
            }
            if (slot.key == key) return slot.id - 1;
        }
    }
    std::vector<CellKey> take_keys() noexcept { return std::move(keys_); }

private:
    struct Slot {
        CellKey key;
        std::uint64_t id = 0;  // the cell's number plus 1; 0: free
    };
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.id == 0) continue;
            std::size_t i = hash_key(slot.key, seed_) & mask_;
            while (slots_[i].id != 0) i = (i + 1) & mask_;
            slots_[i] = slot;
        }
    }
    std::uint64_t seed_;
    std::vector<Slot> slots_;
    std::size_t mask_;
    std::vector<CellKey> keys_;
};

// Gives a vector of n elements whose memory is advised huge pages before
// it is first written.
template <typename T>
void resize_huge(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), n * sizeof(T));
    v.resize(n);
}

}  // namespace

CellKey grid_cell(double x, double y, double z, double radius) noexcept {
    return {cell_index(x, radius), cell_index(y, radius), cell_index(z, radius)};
}

NeighbourGrid NeighbourGrid::build(const std::vector<GridPoint>& points, double radius) {
    NeighbourGrid grid;
    grid.seed_ = random_seed();
    const std::size_t n = points.size();
    if (n == 0) return grid;

    // The points come in no spatial order, so numbering their cells in one
    // table would miss the cache at nearly every point. Instead the points
    // are spread over buckets by a hash of their cell (each bucket keeping
    // file order), and each bucket's cells are numbered in a table of its
    // own, small enough for a core's caches, all buckets side by side. The
    // chunks and buckets are fixed, so the grid does not depend on the
    // number of workers.
    constexpr unsigned bucket_bits = 8;
    constexpr std::size_t buckets = std::size_t{1} << bucket_bits;
    const std::uint64_t bucket_seed = grid.seed_ ^ 0x2545F4914F6CDD1Dull;
    const std::uint64_t table_seed = grid.seed_ ^ 0x5851F42D4C957F2Dull;
    const std::size_t chunks = std::min<std::size_t>(n, 64);
    auto chunk_begin = [&](std::size_t c) {
        return static_cast<std::size_t>(static_cast<unsigned __int128>(n) * c / chunks);
    };

    std::vector<CellKey> keys(n);
    std::vector<std::uint8_t> bucket_of(n);
    std::vector<std::array<std::uint64_t, buckets>> places(chunks);
    parallel::for_each(chunks, [&](std::size_t c) {
        std::array<std::uint64_t, buckets>& count = places[c];
        count.fill(0);
        for (std::size_t i = chunk_begin(c), end = chunk_begin(c + 1); i < end; ++i) {
            keys[i] = grid_cell(points[i].x, points[i].y, points[i].z, radius);
            const std::uint8_t b =
                static_cast<std::uint8_t>(hash_key(keys[i], bucket_seed) >> (64 - bucket_bits));
            bucket_of[i] = b;
            ++count[b];
        }
    });
    // Bucket by bucket, chunk by chunk: where each chunk's points of a
    // bucket begin.
    std::array<std::uint64_t, buckets + 1> bucket_begin;
    std::uint64_t offset = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        bucket_begin[b] = offset;
        for (std::size_t c = 0; c < chunks; ++c) {
            const std::uint64_t count = places[c][b];
            places[c][b] = offset;
            offset += count;
        }
    }
    bucket_begin[buckets] = offset;
    std::vector<std::uint64_t> order(n);  // point indices, bucket by bucket, in file order
    parallel::for_each(chunks, [&](std::size_t c) {
        std::array<std::uint64_t, buckets>& next = places[c];
        for (std::size_t i = chunk_begin(c), end = chunk_begin(c + 1); i < end; ++i)
            order[next[bucket_of[i]]++] = i;
    });
    std::vector<std::uint8_t>().swap(bucket_of);

    struct BucketCells {
        std::vector<CellKey> keys;          // by number within the bucket
        std::vector<std::uint64_t> counts;  // points per cell
    };
    std::vector<BucketCells> bucket_cells(buckets);
    std::vector<std::uint64_t> cell_of(n);  // by place in order: the cell's number in its bucket
    parallel::for_each(buckets, [&](std::size_t b) {
        CellNumbering numbering(table_seed);
        std::vector<std::uint64_t>& counts = bucket_cells[b].counts;
        for (std::uint64_t pos = bucket_begin[b]; pos < bucket_begin[b + 1]; ++pos) {
            const std::uint64_t cell = numbering.number(keys[order[pos]]);
            if (cell == counts.size()) counts.push_back(0);
            ++counts[cell];
            cell_of[pos] = cell;
        }
        bucket_cells[b].keys = numbering.take_keys();
    });

    // All cells sorted by x, then y, then z: the cells of a column come
    // together.
    struct Sorted {
        CellKey key;
        std::uint32_t bucket;
        std::uint64_t cell;
    };
    std::vector<Sorted> sorted;
    {
        std::size_t cells = 0;
        for (const BucketCells& bc : bucket_cells) cells += bc.keys.size();
        sorted.reserve(cells);
    }
    for (std::size_t b = 0; b < buckets; ++b)
        for (std::size_t c = 0; c < bucket_cells[b].keys.size(); ++c)
            sorted.push_back({bucket_cells[b].keys[c], static_cast<std::uint32_t>(b), c});
    std::sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
        if (a.key.x != b.key.x) return a.key.x < b.key.x;
        if (a.key.y != b.key.y) return a.key.y < b.key.y;
        return a.key.z < b.key.z;
    });
    const std::size_t cells = sorted.size();
    // For each bucket's cells, where their next point goes.
    std::vector<std::vector<std::uint64_t>> next(buckets);
    for (std::size_t b = 0; b < buckets; ++b) next[b].resize(bucket_cells[b].counts.size());
    grid.cells_.resize(cells);
    offset = 0;
    for (std::size_t r = 0; r < cells; ++r) {
        const Sorted& c = sorted[r];
        const std::uint64_t count = bucket_cells[c.bucket].counts[c.cell];
        grid.cells_[r] = {c.key.z, offset, offset + count};
        next[c.bucket][c.cell] = offset;
        offset += count;
    }
    // Each bucket walks its points in file order, so a cell keeps file order.
    resize_huge(grid.points_, n);
    parallel::for_each(buckets, [&](std::size_t b) {
        std::vector<std::uint64_t>& to = next[b];
        for (std::uint64_t pos = bucket_begin[b]; pos < bucket_begin[b + 1]; ++pos)
            grid.points_[to[cell_of[pos]]++] = points[order[pos]];
    });

    // One table entry per column: each run of cells with one x and y.
    std::size_t columns = 0;
    for (std::size_t r = 0; r < cells; ++r) {
        const CellKey& k = sorted[r].key;
        if (r == 0 || k.x != sorted[r - 1].key.x || k.y != sorted[r - 1].key.y) ++columns;
    }
    std::size_t capacity = 16;
    while (capacity < columns * 2) capacity *= 2;
    resize_huge(grid.columns_, capacity);
    grid.mask_ = capacity - 1;
    for (std::size_t r = 0; r < cells;) {
        const CellKey& k = sorted[r].key;
        std::size_t end = r + 1;
        while (end < cells && sorted[end].key.x == k.x && sorted[end].key.y == k.y) ++end;
        std::size_t i = grid.slot_of(k.x, k.y);
        while (grid.columns_[i].end != 0) i = (i + 1) & grid.mask_;
        grid.columns_[i] = {k.x, k.y, r, end};
        r = end;
    }
    return grid;
}

const NeighbourGrid::Column* NeighbourGrid::find_column(std::int32_t x,
                                                        std::int32_t y) const noexcept {
    if (columns_.empty()) return nullptr;
    for (std::size_t i = slot_of(x, y);; i = (i + 1) & mask_) {
        const Column& column = columns_[i];
        if (column.end == 0) return nullptr;
        if (column.x == x && column.y == y) return &column;
    }
}

std::span<const GridPoint> NeighbourGrid::cell(CellKey key) const noexcept {
    const Column* column = find_column(key.x, key.y);
    if (column == nullptr) return {};
    const Cell* first = cells_.data() + column->begin;
    const Cell* last = cells_.data() + column->end;
    const Cell* hit =
        std::lower_bound(first, last, key.z, [](const Cell& c, std::int32_t z) { return c.z < z; });
    if (hit == last || hit->z != key.z) return {};
    return {points_.data() + hit->begin, hit->end - hit->begin};
}

std::uint64_t NeighbourGrid::count_near(CellKey centre, double x, double y, double z, double limit,
                                        std::uint64_t enough) const noexcept {
    if (columns_.empty()) return 0;
    // Start all nine column loads before using any of them.
    std::int32_t xs[9], ys[9];
    std::size_t slots[9];
    for (int dx = -1, k = 0; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy, ++k) {
            xs[k] = wrap_add(centre.x, dx);
            ys[k] = wrap_add(centre.y, dy);
            slots[k] = slot_of(xs[k], ys[k]);
            __builtin_prefetch(&columns_[slots[k]]);
        }
    }
    std::uint64_t count = 0;
    for (int k = 0; k < 9; ++k) {
        const Column* column = nullptr;
        for (std::size_t i = slots[k];; i = (i + 1) & mask_) {
            const Column& c = columns_[i];
            if (c.end == 0) break;
            if (c.x == xs[k] && c.y == ys[k]) {
                column = &c;
                break;
            }
        }
        if (column == nullptr) continue;
        const Cell* first = cells_.data() + column->begin;
        const Cell* last = cells_.data() + column->end;
        for (int dz = -1; dz <= 1; ++dz) {
            const std::int32_t want = wrap_add(centre.z, dz);
            const Cell* hit =
                std::lower_bound(first, last, want,
                                 [](const Cell& c, std::int32_t v) { return c.z < v; });
            if (hit == last || hit->z != want) continue;
            for (const GridPoint *p = points_.data() + hit->begin, *end = points_.data() + hit->end;
                 p != end; ++p) {
                const double ex = p->x - x, ey = p->y - y, ez = p->z - z;
                const double d2 = (ex * ex + ey * ey) + ez * ez;
                if (d2 <= limit && ++count == enough) return count;
            }
        }
    }
    return count;
}

NeighbourGrid read_colmap_points(std::string_view path, double radius) {
    File file = File::open_read(path);
    const std::uint64_t file_size = file.size();
    BufReader reader(std::move(file));

    std::array<std::byte, colmap::point3d_head_size> head;
    reader.read_exact(std::span<std::byte>(head.data(), 8));
    const std::uint64_t count = load_le<std::uint64_t>(head.data());

    // The count comes from the file: never reserve for more points than the
    // file's bytes can hold (a file that is not a regular one reports 0 and
    // simply grows the lists as its points arrive).
    const std::uint64_t room = file_size > 8 ? (file_size - 8) / colmap::point3d_head_size : 0;
    const std::size_t expected = static_cast<std::size_t>(count < room ? count : room);
    std::vector<GridPoint> points;
    points.reserve(expected);

    for (std::uint64_t i = 0; i < count; ++i) {
        reader.read_exact(head);
        const colmap::Point3DHead p = colmap::decode_point3d_head(head.data());
        // A track too long for its byte count to be represented cannot fit in
        // any file either: skipping it runs into the end of the file.
        std::uint64_t track_bytes;
        if (__builtin_mul_overflow(p.track_length, colmap::track_element_size, &track_bytes))
            track_bytes = std::numeric_limits<std::uint64_t>::max();
        skip(reader, track_bytes);
        points.push_back({p.x, p.y, p.z});
    }
    return NeighbourGrid::build(points, radius);
}

}  // namespace splat::cleanup

// COLMAP sparse models in their binary form: cameras.bin, images.bin and
// points3D.bin, the records that hold them in memory, the readers that load a
// whole file into a map keyed by id, and the writers. The byte layout of each
// record is that of colmap/records.hpp; nothing here spells an offset.
//
// Every file is a little-endian unsigned 64-bit record count followed by
// exactly that many records. Counts read from a file are never trusted:
// storage reserved ahead from a count is limited to what the rest of the file
// can hold, so a count that promises more than the file holds ends in
// "failed to fill whole buffer" without a large allocation; and bytes after
// the last record are never read, nor do they size anything.
//
// Readers and writers throw splat::IoError; its display text is the failure
// text ("failed to fill whole buffer", "Unknown camera model: 6", an invalid
// UTF-8 name, the system's error text). Each reader and writer comes in two
// forms: on a path, and on bytes in memory or a sink (for tests and for
// encoding ahead), sharing one implementation.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "colmap/records.hpp"
#include "common/bit_count.hpp"
#include "common/fault.hpp"
#include "common/io.hpp"
#include "common/parallel.hpp"
#include "common/pod_vector.hpp"

namespace splat::colmap {

// A camera: its record head and the model's parameters.
struct Camera : CameraHead {
    std::vector<double> params;
};

struct Image {
    std::uint32_t image_id = 0;
    std::array<double, 4> qvec{};  // w, x, y, z
    std::array<double, 3> tvec{};
    std::uint32_t camera_id = 0;
    std::string name;  // UTF-8, without its terminating zero byte
    std::vector<Point2D> points2d;
};

struct Point3D {
    std::uint64_t point3d_id = 0;
    double x = 0;
    double y = 0;
    double z = 0;
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    double error = 0;
    std::vector<TrackElement> track;
};

using CameraMap = std::unordered_map<std::uint32_t, Camera>;

// An image as the image map stores it: the fields of Image, its observations
// kept in the map's shared observation storage.
struct StoredImage {
    std::uint32_t image_id;
    std::uint32_t camera_id;
    std::array<double, 4> qvec;  // w, x, y, z
    std::array<double, 3> tvec;
    std::string name;
    bool current;              // false once a later record with the same id replaced it
    std::uint64_t list_begin;  // the observations
    std::uint64_t list_size;
};

// A point as the point map stores it: the fields of Point3D, its track kept
// in the map's shared track storage.
struct StoredPoint3D {
    std::uint64_t point3d_id;
    double x;
    double y;
    double z;
    std::uint8_t r;
    std::uint8_t g;
    std::uint8_t b;
    bool current;  // false once a later record with the same id replaced it
    double error;
    std::uint64_t list_begin;  // the track
    std::uint64_t list_size;
};

inline std::uint64_t record_id(const StoredImage& image) noexcept { return image.image_id; }
inline std::uint64_t record_id(const StoredPoint3D& point) noexcept { return point.point3d_id; }

// How the readers fill the maps; defined with them.
struct ModelFileLoading;

namespace test_seams {
// The order in which the passes that index a map take their chunks: side
// by side on the worker pool, or, for tests that must see the outcome of
// each order, one after the other, first to last or last to first.
enum class ChunkOrder { pool, first_to_last, last_to_first };
inline std::atomic<ChunkOrder> index_chunk_order{ChunkOrder::pool};
}  // namespace test_seams

// A map from id to record for the large files: the records lie in one array
// in file order and their lists back to back in another, so that loading and
// releasing a model of millions of entries costs a few allocations rather
// than several per record, and scanning the records walks memory in order.
// A record read later replaces an earlier one with the same id.
template <typename Record, typename Entry>
class FlatRecordMap {
public:
    // The number of distinct ids.
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // The record with this id, or nullptr.
    const Record* find(std::uint64_t id) const noexcept {
        if (sorted_) {
            auto at = std::lower_bound(records_.begin(), records_.end(), id,
                                       [](const Record& r, std::uint64_t key) {
                                           return record_id(r) < key;
                                       });
            return at != records_.end() && record_id(*at) == id ? &*at : nullptr;
        }
        auto at = std::lower_bound(by_id_.begin(), by_id_.end(), id,
                                   [&](std::uint64_t i, std::uint64_t key) {
                                       return record_id(records_[i]) < key;
                                   });
        return at != by_id_.end() && record_id(records_[*at]) == id ? &records_[*at] : nullptr;
    }

    // The current record of rank r (r < size()): the r-th in ascending id
    // order.
    const Record& by_rank(std::size_t r) const noexcept {
        return sorted_ ? records_[r] : records_[by_id_[r]];
    }

    // The list of a record of this map.
    std::span<const Entry> list(const Record& record) const noexcept {
        return std::span<const Entry>(entries_.data(), entries_.size())
            .subspan(record.list_begin, record.list_size);
    }

    // Every record read, in file order (in id order where the file held them
    // in strictly descending id order); those replaced by a later record
    // with the same id have `current` false and are not part of the map.
    std::span<const Record> records() const noexcept { return records_; }

    // Calls visit(record, list) for every current record, ascending by id.
    template <typename Visit>
    void for_each_by_id(Visit&& visit) const {
        if (sorted_) {
            for (const Record& r : records_) visit(r, list(r));
        } else {
            for (std::uint64_t i : by_id_) visit(records_[i], list(records_[i]));
        }
    }

    // Adds a record with its list (list_begin and list_size are set here)
    // after those already held; its id must be larger than theirs.
    void append(Record record, std::span<const Entry> entries) {
        if (!sorted_ || (!records_.empty() && record_id(records_.back()) >= record_id(record)))
            raise_fault("records appended out of id order");
        record.current = true;
        record.list_begin = entries_.size();
        record.list_size = entries.size();
        entries_.append(entries);
        records_.push_back(std::move(record));
        size_ = records_.size();
    }

    // Room for this many records and list entries before storage moves.
    void reserve(std::size_t records, std::size_t entries) {
        records_.reserve(records);
        entries_.reserve(entries);
    }

    // Builds the lookup by id of a map read with Indexing::by_caller, which
    // holds its records but answers no lookup until then.
    void index_by_id() { index_records(); }

protected:
    friend struct ModelFileLoading;

    // Marks the records replaced by a later record with the same id and
    // builds the lookup by id. Its passes over the records run on the worker
    // pool (one after the other when called inside a pool loop).
    void index_records() {
        const std::size_t n = records_.size();
        by_id_.clear();
        sorted_ = true;
        size_ = n;
        if (n < 2) return;
        // One pass in chunks: whether the ids ascend, whether they descend,
        // and their range. Each chunk also compares its last id with the
        // next chunk's first.
        struct Scan {
            bool ascending = true;
            bool descending = true;
            std::uint64_t lowest = ~std::uint64_t{0};
            std::uint64_t highest = 0;
        };
        const std::size_t chunks = chunk_count(n);
        std::vector<Scan> scans(chunks);
        for_each_chunk(chunks, [&](std::size_t c) {
            Scan scan;
            for (std::size_t i = chunk_begin(n, chunks, c), end = chunk_begin(n, chunks, c + 1);
                 i < end; ++i) {
                const std::uint64_t id = record_id(records_[i]);
                scan.lowest = std::min(scan.lowest, id);
                scan.highest = std::max(scan.highest, id);
                if (i + 1 < n) {
                    const std::uint64_t next = record_id(records_[i + 1]);
                    scan.ascending = scan.ascending && id < next;
                    scan.descending = scan.descending && id > next;
                }
            }
            scans[c] = scan;
        });
        Scan all;
        for (const Scan& scan : scans) {
            all.ascending = all.ascending && scan.ascending;
            all.descending = all.descending && scan.descending;
            all.lowest = std::min(all.lowest, scan.lowest);
            all.highest = std::max(all.highest, scan.highest);
        }
        // Models are usually written in id order: then every record is
        // current and the records themselves are the lookup.
        if (all.ascending) return;
        if (all.descending) {
            // Strictly descending ids (the order of some writers): every
            // record is current. Turned round in place, the records are the
            // lookup as an ascending file's are, and are read in sequence.
            const std::size_t half = n / 2;
            const std::size_t halves = chunk_count(half);
            for_each_chunk(halves, [&](std::size_t c) {
                for (std::size_t k = chunk_begin(half, halves, c),
                                 end = chunk_begin(half, halves, c + 1);
                     k < end; ++k)
                    std::swap(records_[k], records_[n - 1 - k]);
            });
            return;
        }
        sorted_ = false;
        if ((all.highest - all.lowest) / ids_per_record < n)
            index_close_ids(all.lowest, all.highest);
        else
            index_spread_ids();
        size_ = by_id_.size();
    }

    // The passes over the records in chunks of at least 65,536 records, on
    // the worker pool when there are several (a small map never starts it).
    static std::size_t chunk_count(std::size_t n) noexcept {
        return std::clamp<std::size_t>(n / 65536, 1, 64);
    }
    template <typename Body>
    static void for_each_chunk(std::size_t chunks, Body&& body) {
        using test_seams::ChunkOrder;
        const ChunkOrder order = test_seams::index_chunk_order.load(std::memory_order_relaxed);
        if (chunks == 1 || order == ChunkOrder::first_to_last) {
            for (std::size_t c = 0; c < chunks; ++c) body(c);
        } else if (order == ChunkOrder::last_to_first) {
            for (std::size_t c = chunks; c-- > 0;) body(c);
        } else {
            parallel::for_each(chunks, body, parallel::Grain{1});
        }
    }
    static std::size_t chunk_begin(std::size_t n, std::size_t chunks, std::size_t c) noexcept {
        return static_cast<std::size_t>(static_cast<unsigned __int128>(n) * c / chunks);
    }

    // Ids close together (the ids of a model are usually counted up from 1,
    // with the gaps that deleted records leave): one bit per id of the range,
    // each word of 64 bits beside the count of the bits set before it, gives
    // the rank of every id without a sort, in a table of at most a few bytes
    // per record.
    void index_close_ids(std::uint64_t lowest, std::uint64_t highest) {
        struct Word {
            std::uint64_t bits = 0;    // bit k: id lowest + 64 w + k was read, for word w
            std::uint64_t before = 0;  // ids read below the word's
        };
        const std::size_t n = records_.size();
        const std::size_t chunks = chunk_count(n);
        std::vector<Word> words(static_cast<std::size_t>((highest - lowest) / 64 + 1));
        // Every id's bit, set side by side. An id met twice means that a
        // later record replaces an earlier one, which only the order of the
        // file tells: then the bits are set again from the last record back.
        std::atomic<bool> repeated{false};
        for_each_chunk(chunks, [&](std::size_t c) {
            bool seen_twice = false;
            for (std::size_t i = chunk_begin(n, chunks, c), end = chunk_begin(n, chunks, c + 1);
                 i < end; ++i) {
                const std::uint64_t offset = record_id(records_[i]) - lowest;
                const std::uint64_t bit = std::uint64_t{1} << (offset % 64);
                std::atomic_ref<std::uint64_t> bits(words[offset / 64].bits);
                if ((bits.fetch_or(bit, std::memory_order_relaxed) & bit) != 0) seen_twice = true;
            }
            if (seen_twice) repeated.store(true, std::memory_order_relaxed);
        });
        std::size_t current = n;
        if (repeated.load(std::memory_order_relaxed)) {
            for (Word& word : words) word.bits = 0;
            current = 0;
            for (std::size_t i = n; i-- > 0;) {
                const std::uint64_t offset = record_id(records_[i]) - lowest;
                const std::uint64_t bit = std::uint64_t{1} << (offset % 64);
                std::uint64_t& bits = words[offset / 64].bits;
                if ((bits & bit) != 0) {
                    records_[i].current = false;
                } else {
                    bits |= bit;
                    ++current;
                }
            }
        }
        std::uint64_t before = 0;
        for (Word& word : words) {
            word.before = before;
            before += bit_count(word.bits);
        }
        // Every place is written below, each exactly once, on the workers.
        by_id_.clear();
        by_id_.extend(current);
        for_each_chunk(chunks, [&](std::size_t c) {
            for (std::size_t i = chunk_begin(n, chunks, c), end = chunk_begin(n, chunks, c + 1);
                 i < end; ++i) {
                if (!records_[i].current) continue;
                const std::uint64_t offset = record_id(records_[i]) - lowest;
                const Word& word = words[offset / 64];
                const std::uint64_t below = word.bits & ((std::uint64_t{2} << (offset % 64)) - 1);
                by_id_[word.before + bit_count(below) - 1] = i;
            }
        });
    }

    // Ids spread wide: the positions sorted by id, and among records of one
    // id by position in the file.
    void index_spread_ids() {
        std::vector<std::uint64_t> order(records_.size());
        for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
            const std::uint64_t ia = record_id(records_[a]), ib = record_id(records_[b]);
            return ia != ib ? ia < ib : a < b;
        });
        for (std::size_t k = 0; k < order.size(); ++k) {
            if (k + 1 < order.size() &&
                record_id(records_[order[k + 1]]) == record_id(records_[order[k]]))
                records_[order[k]].current = false;
            else
                *by_id_.extend(1) = order[k];
        }
    }

    // The widest spread of ids indexed by bits: their range may be this many
    // times the number of records, which costs at most four bytes per record.
    static constexpr std::uint64_t ids_per_record = 16;

    std::vector<Record> records_;
    PodVector<Entry> entries_;
    // Whether records_ is strictly ascending by id; otherwise by_id_ holds
    // the positions of the current records, ascending by id.
    bool sorted_ = true;
    PodVector<std::uint64_t> by_id_;
    std::size_t size_ = 0;
};

// The image map: image_id to image.
class ImageMap : public FlatRecordMap<StoredImage, Point2D> {
public:
    std::span<const Point2D> points2d(const StoredImage& image) const noexcept {
        return list(image);
    }
    // A copy of the image with this id, observations included; throws
    // std::out_of_range when there is none.
    Image at(std::uint32_t id) const;
};

// The point map: point3D_id to point.
class Point3DMap : public FlatRecordMap<StoredPoint3D, TrackElement> {
public:
    std::span<const TrackElement> track(const StoredPoint3D& point) const noexcept {
        return list(point);
    }
    // A copy of the point with this id, track included; throws
    // std::out_of_range when there is none.
    Point3D at(std::uint64_t id) const;
};

// Readers, given the full path of the file, or the file's bytes. A record
// whose id was already read replaces the earlier record.
//
// The image and point readers build their map's lookup by id before they
// return, or, with Indexing::by_caller, leave it to the caller's
// index_by_id(): the lookup is built by loops on the worker pool, which run
// on one worker inside a pool loop, so a caller that reads several files
// side by side on the pool builds the lookups after that loop.
//
// Given a stop flag, they look at it before they open the file, after the
// record count and before any storage is reserved from it, while large
// storage is mapped, before each record and between the 1 MiB pieces of a
// long list, and throw ReadStopped once it is set: a file read beside another
// whose failure decides the load need not be read to its end, nor take the
// memory of its records.
enum class Indexing { now, by_caller };
struct ReadStopped {};
CameraMap read_cameras_bin(std::string_view path);
ImageMap read_images_bin(std::string_view path, Indexing indexing = Indexing::now,
                         const std::atomic<bool>* stop = nullptr);
Point3DMap read_points3d_bin(std::string_view path, Indexing indexing = Indexing::now,
                             const std::atomic<bool>* stop = nullptr);
CameraMap read_cameras_bin(std::span<const std::byte> bytes);
ImageMap read_images_bin(std::span<const std::byte> bytes);
Point3DMap read_points3d_bin(std::span<const std::byte> bytes);

// ---- writing ----
//
// A sink is anything with write(std::span<const std::byte>) and
// write(std::string_view): a BufWriter in front of a file, or a MemorySink.

// A list of observations or track elements, whole.
template <typename Sink, typename Entry>
void put_list(Sink& out, std::span<const Entry> list) {
    out.write(list_bytes(list));
}

// A cameras.bin record.
template <typename Sink>
void put_camera(Sink& out, const Camera& camera) {
    std::byte head[camera_head_size];
    encode_camera_head(head, camera);
    out.write(std::span<const std::byte>(head));
    for (const double p : camera.params) {
        std::byte value[8];
        store_le(value, p);
        out.write(std::span<const std::byte>(value));
    }
}

// An images.bin record up to its observations: the head, the name with its
// zero byte and the number of observations that the caller writes next.
template <typename Sink>
void put_image_start(Sink& out, const ImageHead& head, std::string_view name,
                     std::uint64_t observations) {
    std::byte bytes[image_head_size];
    encode_image_head(bytes, head);
    out.write(std::span<const std::byte>(bytes));
    out.write(name);
    const std::byte zero[1] = {std::byte{0}};
    out.write(std::span<const std::byte>(zero));
    std::byte count[image_tail_count_size];
    store_le(count, observations);
    out.write(std::span<const std::byte>(count));
}

// The bytes of an images.bin record with this name and number of
// observations.
inline std::uint64_t image_record_size(std::size_t name_bytes,
                                       std::uint64_t observations) noexcept {
    return image_head_size + name_bytes + 1 + image_tail_count_size + observations * point2d_size;
}

// A points3D.bin record: the head (whose track_length must be the track's
// size), then the track.
template <typename Sink>
void put_point3d(Sink& out, const Point3DHead& head, std::span<const TrackElement> track) {
    std::byte bytes[point3d_head_size];
    encode_point3d_head(bytes, head);
    out.write(std::span<const std::byte>(bytes));
    put_list(out, track);
}

template <typename Sink>
void put_count(Sink& out, std::uint64_t count) {
    std::byte bytes[8];
    store_le(bytes, count);
    out.write(std::span<const std::byte>(bytes));
}

// Whole files into a sink, records in ascending order of their id.
template <typename Sink>
void encode_cameras_bin(Sink& out, std::span<const Camera> cameras);
template <typename Sink>
void encode_images_bin(Sink& out, std::span<const Image> images);
template <typename Sink>
void encode_points3d_bin(Sink& out, const Point3DMap& points);

// Writers, given the output directory (created with its parents when
// missing; an empty path means the current working directory). Each writes
// its file there, records in ascending order of their id.
void write_cameras_bin(std::string_view dir, std::span<const Camera> cameras);
void write_images_bin(std::string_view dir, std::span<const Image> images);
void write_points3d_bin(std::string_view dir, const Point3DMap& points);

// Writes the file `name` into `dir`: creates dir with its parents when
// missing, creates or truncates the file, lets fill(out) write its bytes
// through the file's 8192-byte buffer, and flushes it. Throws the first
// IoError.
template <typename Fill>
void write_model_file(std::string_view dir, std::string_view name, Fill&& fill);

// `dir` joined with `name` as a path component: a "/" between the two unless
// dir is empty or already ends with one.
std::string join_path(std::string_view dir, std::string_view name);

// The text of the first UTF-8 fault in bytes, worded as the name check
// reports it ("invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I"); none when they are valid.
std::optional<std::string> utf8_error_text(std::string_view bytes);

// ---- templates ----

namespace detail {
// Sorted pointers to the records, ascending by id.
template <typename T, typename Id>
std::vector<const T*> by_id(std::span<const T> records, Id id) {
    std::vector<const T*> sorted;
    sorted.reserve(records.size());
    for (const T& record : records) sorted.push_back(&record);
    std::sort(sorted.begin(), sorted.end(),
              [&](const T* a, const T* b) { return id(*a) < id(*b); });
    return sorted;
}
}  // namespace detail

template <typename Sink>
void encode_cameras_bin(Sink& out, std::span<const Camera> cameras) {
    const auto sorted = detail::by_id(cameras, [](const Camera& c) { return c.camera_id; });
    put_count(out, sorted.size());
    for (const Camera* camera : sorted) put_camera(out, *camera);
}

template <typename Sink>
void encode_images_bin(Sink& out, std::span<const Image> images) {
    const auto sorted = detail::by_id(images, [](const Image& i) { return i.image_id; });
    put_count(out, sorted.size());
    for (const Image* image : sorted) {
        put_image_start(out, {image->image_id, image->qvec, image->tvec, image->camera_id},
                        image->name, image->points2d.size());
        put_list(out, std::span<const Point2D>(image->points2d));
    }
}

template <typename Sink>
void encode_points3d_bin(Sink& out, const Point3DMap& points) {
    put_count(out, points.size());
    points.for_each_by_id([&](const StoredPoint3D& p, std::span<const TrackElement> track) {
        put_point3d(out, {p.point3d_id, p.x, p.y, p.z, p.r, p.g, p.b, p.error, track.size()},
                    track);
    });
}

template <typename Fill>
void write_model_file(std::string_view dir, std::string_view name, Fill&& fill) {
    create_dir_all(dir);
    BufWriter out(File::create(join_path(dir, name)));
    fill(out);
    out.flush();
}

}  // namespace splat::colmap

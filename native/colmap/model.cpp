#include "colmap/model.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/fault.hpp"
#include "common/huge_pages.hpp"
#include "common/io.hpp"
#include "common/parallel.hpp"
#include "common/utf8.hpp"

namespace splat::colmap {
namespace {

// A model file on disk, read through the 8192-byte buffered reader; its size
// bounds every reservation made from a count.
class FileSource {
public:
    explicit FileSource(std::string_view path) : reader_(File::open_read(path)) {
        size_ = reader_.file().size();
    }
    void read(std::span<std::byte> out) { reader_.read_exact(out); }
    // The bytes of the file not yet read, by its size (File::open_read opens
    // regular files only, whose size is what a read can still deliver).
    std::uint64_t remaining() const {
        const std::uint64_t at = reader_.position();
        return size_ > at ? size_ - at : 0;
    }

private:
    BufReader reader_;
    std::uint64_t size_ = 0;
};

// A model file's bytes in memory.
class MemorySource {
public:
    explicit MemorySource(std::span<const std::byte> bytes) : bytes_(bytes) {}
    void read(std::span<std::byte> out) {
        if (out.size() > bytes_.size() - at_) {
            at_ = bytes_.size();
            throw IoError::unexpected_eof();
        }
        if (!out.empty()) std::memcpy(out.data(), bytes_.data() + at_, out.size());
        at_ += out.size();
    }
    std::uint64_t remaining() const { return bytes_.size() - at_; }

private:
    std::span<const std::byte> bytes_;
    std::size_t at_ = 0;
};

// One model file being read: its source, and what the record count and the
// records read so far say about the storage still to come.
template <typename Source>
class ModelReader {
public:
    explicit ModelReader(Source source, const std::atomic<bool>* stop = nullptr)
        : source_(std::move(source)), stop_(stop) {}

    // Throws ReadStopped once the caller no longer wants the records.
    void check_stop() const {
        if (stopped()) throw ReadStopped{};
    }

    // Touches every page of `count` fresh entries at `first`, spread over the
    // worker pool: the pages of a large fresh allocation are then mapped by
    // several threads at once instead of one fault at a time while the file
    // is copied in. Smaller storage is left to fault in as it fills. A stop
    // ends the mapping within a task, and the read with it.
    template <typename T>
    void map_pages(T* first, std::size_t count) const {
        constexpr std::size_t page = 4096;
        constexpr std::size_t pages_per_task = 256;
        auto* begin = reinterpret_cast<volatile unsigned char*>(first);
        const std::size_t bytes = count * sizeof(T);
        if (bytes < (std::size_t{8} << 20)) return;
        advise_huge_pages(first, bytes);
        const std::size_t pages = bytes / page;
        parallel::for_each((pages + pages_per_task - 1) / pages_per_task,
                           [&](std::size_t task) {
                               if (stopped()) return;
                               const std::size_t last =
                                   std::min(pages, (task + 1) * pages_per_task);
                               for (std::size_t p = task * pages_per_task; p < last; ++p)
                                   begin[p * page] = 0;
                           },
                           parallel::Grain{1});
        check_stop();
    }

    void read(void* out, std::size_t n) {
        source_.read(std::span<std::byte>(static_cast<std::byte*>(out), n));
    }

    std::uint64_t read_u64() {
        std::byte bytes[8];
        read(bytes, sizeof bytes);
        return load_le<std::uint64_t>(bytes);
    }

    std::uint64_t remaining_bytes() const { return source_.remaining(); }

    // How many of `count` entries of `entry_size` bytes the rest of the file
    // can hold.
    std::uint64_t entries_that_fit(std::uint64_t count, std::uint64_t entry_size) const {
        return std::min(count, remaining_bytes() / entry_size);
    }

    // Reads the record count, which the list reservations below extrapolate
    // from.
    std::uint64_t read_count(std::uint64_t least_record_size) {
        count_ = read_u64();
        least_record_size_ = least_record_size;
        return count_;
    }

    // Reads the list of `length` entries of the record_number-th record
    // (counted from 1) straight onto the end of `list`.
    //
    // Storage grows from the counts: when the list does not fit, room is made
    // for twice what the records read so far, extrapolated to the record
    // count, would need (the first room, for at most 64 lists like the first
    // one), but never for more than the rest of the file can hold once the
    // records still to come take their least size; only that room is touched
    // in advance. A model that is read in full therefore
    // reserves about what its lists take, and bytes after the last record
    // reserve nothing.
    //
    // Once the bytes left cannot hold this list and the records still to
    // come, the count is false and the file ends early: the count then says
    // nothing, and the storage doubles as the entries arrive, within what the
    // bytes left can hold, so that a cut-short file moves its lists a
    // logarithmic number of times before it fails.
    //
    // A long list is read 1 MiB at a time, with a look at the stop flag
    // between the pieces, so that a list that fills the file ends a read
    // that is no longer wanted as promptly as a record does.
    template <typename T>
    void append_list(std::uint64_t record_number, std::uint64_t length, PodVector<T>& list) {
        const std::uint64_t fit = entries_that_fit(length, sizeof(T));
        make_room(list, record_number, fit);
        constexpr std::uint64_t piece = (std::uint64_t{1} << 20) / sizeof(T);
        for (std::uint64_t done = 0; done < fit;) {
            if (done > 0) check_stop();
            const std::uint64_t n = std::min(piece, fit - done);
            read(list.extend(n), n * sizeof(T));
            done += n;
        }
        // A length beyond the file: the entries are not there, and no storage
        // is made for them.
        if (fit < length) throw IoError::unexpected_eof();
    }

private:
    bool stopped() const noexcept {
        return stop_ != nullptr && stop_->load(std::memory_order_relaxed);
    }

    template <typename T>
    void make_room(PodVector<T>& list, std::uint64_t record_number, std::uint64_t fit) {
        const std::uint64_t need = list.size() + fit;
        if (need <= list.capacity()) return;
        const std::uint64_t remaining = remaining_bytes();
        const std::uint64_t later_records = count_ > record_number ? count_ - record_number : 0;
        // All that the bytes left can hold of this list, and what they can
        // hold of it if the count is true.
        const std::uint64_t file_bound = list.size() + remaining / sizeof(T);
        const bool count_can_hold = later_records <= remaining / least_record_size_;
        const std::uint64_t bound =
            count_can_hold
                ? list.size() + (remaining - later_records * least_record_size_) / sizeof(T)
                : 0;
        const long double first = static_cast<long double>(need) * lists_in_first_room;
        std::uint64_t target;
        if (!count_can_hold || need > bound) {
            // The count is false: what has arrived doubles.
            target = list.capacity() == 0
                         ? static_cast<std::uint64_t>(
                               std::min(first, static_cast<long double>(file_bound)))
                         : std::min(file_bound, 2 * list.capacity());
            target = std::max(need, target);
        } else {
            const long double extrapolated =
                2.0L * static_cast<long double>(need) * static_cast<long double>(count_) /
                static_cast<long double>(std::max<std::uint64_t>(record_number, 1));
            target = list.capacity() + list.capacity() / 2;
            if (list.capacity() == 0) {
                // One list says little about the others: the first room is for a
                // few dozen like it, and the next extrapolates from all of those.
                target = static_cast<std::uint64_t>(
                    std::min({first, extrapolated, static_cast<long double>(bound)}));
            } else if (extrapolated >= static_cast<long double>(bound)) {
                target = bound;
            } else {
                target = std::max(target, static_cast<std::uint64_t>(extrapolated));
            }
            target = std::max(need, std::min(target, bound));
        }
        // The new storage is mapped in whole (in huge pages where the system
        // gives them) before the entries already read are copied into it, so
        // the copy does not fault it in page by page.
        PodVector<T> grown;
        grown.reserve(target);
        map_pages(grown.data(), grown.capacity());
        grown.append(std::span<const T>(list.data(), list.size()));
        list = std::move(grown);
    }

    static constexpr long double lists_in_first_room = 64;

    Source source_;
    const std::atomic<bool>* stop_;
    std::uint64_t count_ = 0;
    std::uint64_t least_record_size_ = 1;
};

}  // namespace

// The readers, on any source.
struct ModelFileLoading {
    template <typename Source>
    static CameraMap cameras(ModelReader<Source> in) {
        const std::uint64_t count = in.read_count(camera_head_size);
        CameraMap cameras;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::byte head_bytes[camera_head_size];
            in.read(head_bytes, sizeof head_bytes);
            const CameraHead head = decode_camera_head(head_bytes);
            if (head.model_id >= CAMERA_MODEL_PARAMS.size())
                throw IoError::fixed(IoKind::InvalidData,
                                     "Unknown camera model: " + std::to_string(head.model_id));
            Camera camera{head, {}};
            camera.params.resize(CAMERA_MODEL_PARAMS[head.model_id]);
            for (double& p : camera.params) {
                std::byte value[8];
                in.read(value, sizeof value);
                p = load_le<double>(value);
            }
            cameras.insert_or_assign(head.camera_id, std::move(camera));
        }
        return cameras;
    }

    template <typename Source>
    static ImageMap images(ModelReader<Source> in, Indexing indexing = Indexing::now) {
        const std::uint64_t count = in.read_count(least_image_record_size);
        in.check_stop();
        ImageMap images;
        images.records_.reserve(in.entries_that_fit(count, least_image_record_size));
        for (std::uint64_t i = 0; i < count; ++i) {
            in.check_stop();
            std::byte head_bytes[image_head_size];
            in.read(head_bytes, sizeof head_bytes);
            const ImageHead head = decode_image_head(head_bytes);
            StoredImage image{head.image_id, head.camera_id, head.qvec, head.tvec, {}, true, 0, 0};
            for (;;) {
                char c;
                in.read(&c, 1);
                if (c == '\0') break;
                image.name.push_back(c);
            }
            if (auto error = utf8_error_text(image.name))
                throw IoError::fixed(IoKind::InvalidData, std::move(*error));
            image.list_begin = images.entries_.size();
            std::byte length[image_tail_count_size];
            in.read(length, sizeof length);
            image.list_size = load_le<std::uint64_t>(length);
            in.append_list(i + 1, image.list_size, images.entries_);
            images.records_.push_back(std::move(image));
        }
        if (indexing == Indexing::now) images.index_records();
        return images;
    }

    template <typename Source>
    static Point3DMap points3d(ModelReader<Source> in, Indexing indexing = Indexing::now) {
        const std::uint64_t count = in.read_count(point3d_head_size);
        // The records' storage is the largest the file asks for; a read that
        // is no longer wanted has not made it yet.
        in.check_stop();
        Point3DMap points;
        const std::uint64_t fit = in.entries_that_fit(count, point3d_head_size);
        points.records_.reserve(fit);
        in.map_pages(points.records_.data(), points.records_.capacity());
        for (std::uint64_t i = 0; i < count; ++i) {
            in.check_stop();
            std::byte head_bytes[point3d_head_size];
            in.read(head_bytes, sizeof head_bytes);
            const Point3DHead head = decode_point3d_head(head_bytes);
            points.records_.push_back(StoredPoint3D{head.point3d_id, head.x, head.y, head.z, head.r,
                                                    head.g, head.b, true, head.error,
                                                    points.entries_.size(), head.track_length});
            in.append_list(i + 1, head.track_length, points.entries_);
        }
        if (indexing == Indexing::now) points.index_records();
        return points;
    }
};

CameraMap read_cameras_bin(std::string_view path) {
    return ModelFileLoading::cameras(ModelReader<FileSource>(FileSource(path)));
}
ImageMap read_images_bin(std::string_view path, Indexing indexing, const std::atomic<bool>* stop) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw ReadStopped{};
    return ModelFileLoading::images(ModelReader<FileSource>(FileSource(path), stop), indexing);
}
Point3DMap read_points3d_bin(std::string_view path, Indexing indexing,
                             const std::atomic<bool>* stop) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw ReadStopped{};
    return ModelFileLoading::points3d(ModelReader<FileSource>(FileSource(path), stop), indexing);
}
CameraMap read_cameras_bin(std::span<const std::byte> bytes) {
    return ModelFileLoading::cameras(ModelReader<MemorySource>(MemorySource(bytes)));
}
ImageMap read_images_bin(std::span<const std::byte> bytes) {
    return ModelFileLoading::images(ModelReader<MemorySource>(MemorySource(bytes)));
}
Point3DMap read_points3d_bin(std::span<const std::byte> bytes) {
    return ModelFileLoading::points3d(ModelReader<MemorySource>(MemorySource(bytes)));
}

Image ImageMap::at(std::uint32_t id) const {
    const StoredImage* stored = find(id);
    if (stored == nullptr) throw std::out_of_range("no image with this id");
    const auto observations = points2d(*stored);
    return Image{stored->image_id, stored->qvec,
                 stored->tvec,     stored->camera_id,
                 stored->name,     std::vector<Point2D>(observations.begin(), observations.end())};
}

Point3D Point3DMap::at(std::uint64_t id) const {
    const StoredPoint3D* stored = find(id);
    if (stored == nullptr) throw std::out_of_range("no point with this id");
    const auto elements = track(*stored);
    return Point3D{stored->point3d_id,
                   stored->x,
                   stored->y,
                   stored->z,
                   stored->r,
                   stored->g,
                   stored->b,
                   stored->error,
                   std::vector<TrackElement>(elements.begin(), elements.end())};
}

void write_cameras_bin(std::string_view dir, std::span<const Camera> cameras) {
    write_model_file(dir, "cameras.bin", [&](BufWriter& out) { encode_cameras_bin(out, cameras); });
}

void write_images_bin(std::string_view dir, std::span<const Image> images) {
    write_model_file(dir, "images.bin", [&](BufWriter& out) { encode_images_bin(out, images); });
}

void write_points3d_bin(std::string_view dir, const Point3DMap& points) {
    write_model_file(dir, "points3D.bin",
                     [&](BufWriter& out) { encode_points3d_bin(out, points); });
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

std::optional<std::string> utf8_error_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = decode_utf8(text.substr(i));
        if (step.fault == Utf8Fault::None) {
            i += step.length;
        } else if (step.fault == Utf8Fault::Truncated) {
            return "incomplete utf-8 byte sequence from index " + std::to_string(i);
        } else {
            return "invalid utf-8 sequence of " + std::to_string(step.length) +
                   " bytes from index " + std::to_string(i);
        }
    }
    return std::nullopt;
}

}  // namespace splat::colmap

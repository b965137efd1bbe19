/*
 * Reads and writes the three binary COLMAP model files. Readers go through ModelFileReader, which
 * caps every reservation made from a stored count by the bytes the file still holds, so a corrupt
 * count fails with an end-of-file error instead of reserving a huge block. Images and points keep
 * their variable-length lists (observations, track elements) in one shared entries_ vector, each
 * record holding list_begin and list_size into it, and index_records runs once every record is in.
 * Large spare capacity is pre-faulted in parallel by map_reserved_pages. Writers emit records in
 * ascending id order as little-endian fields.
 */
#include "split_cameras/colmap_model.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/fault.hpp"
#include "common/io.hpp"
#include "common/parallel.hpp"
#include "split_cameras/huge_pages.hpp"

namespace splat::colmap {
namespace {

// memcpy reads from any offset in the fixed byte buffers without alignment trouble; no byte swap
// is done.
template <typename T>
T load_le(const std::byte* at) {  // the host is little-endian
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// One model file being read: the buffered reader and the file's size, which
// bounds every reservation made from a count.
class ModelFileReader {
public:
    explicit ModelFileReader(std::string_view path) : reader_(File::open_read(path)) {
        size_ = reader_.file().size();
    }

    void read(void* out, std::size_t n) {
        reader_.read_exact(std::span<std::byte>(static_cast<std::byte*>(out), n));
    }

    std::uint64_t read_u64() {
        std::byte bytes[8];
        read(bytes, sizeof bytes);
        return load_le<std::uint64_t>(bytes);
    }

    // The bytes of the file not yet read, by its size.
    std::uint64_t remaining_bytes() const {
        const std::uint64_t at = reader_.position();
        // Clamped at zero so a position past the recorded size yields no remaining bytes instead
        // of wrapping around.
        return size_ > at ? size_ - at : 0;
    }

    // How many of `count` entries of `entry_size` bytes the rest of the file
    // can hold (File::open_read opens regular files only, so the size is
    // the file's).
    std::uint64_t entries_that_fit(std::uint64_t count, std::uint64_t entry_size) const {
        // Integer division rounds down: 100 remaining bytes with 24-byte entries hold 4, so a
        // count of 10 becomes 4.
        return std::min(count, remaining_bytes() / entry_size);
    }

    // Reads a list of `count` fixed-size entries straight onto the end of
    // `out`. Entries that the rest of the file cannot hold are not there:
    // the read fails without storage for them.
    template <typename T>
    void append_list(std::uint64_t count, std::vector<T>& out) {
        const std::size_t start = out.size();
        // Storage is sized only for what fits, those entries are read, and only then does an
        // oversized count throw; a count of 10^18 on a short file allocates at most the file's
        // remainder.
        const std::uint64_t fit = entries_that_fit(count, sizeof(T));
        out.resize(start + fit);
        read(out.data() + start, fit * sizeof(T));
        if (fit < count) throw IoError::unexpected_eof();
    }

private:
    BufReader reader_;
    std::uint64_t size_ = 0;
};

Camera read_camera(ModelFileReader& in) {
    // Camera id (u32), model id (u32), width (u64) and height (u64) make 24 bytes; the doubles
    // that follow number CAMERA_MODEL_PARAMS for the model.
    std::byte fixed[24];
    in.read(fixed, sizeof fixed);
    Camera camera;
    camera.camera_id = load_le<std::uint32_t>(fixed + 0);
    camera.model_id = load_le<std::uint32_t>(fixed + 4);
    camera.width = load_le<std::uint64_t>(fixed + 8);
    camera.height = load_le<std::uint64_t>(fixed + 16);
    // The model id is checked before it indexes the parameter-count table.
    if (camera.model_id >= CAMERA_MODEL_PARAMS.size())
        throw IoError::fixed(IoKind::InvalidData,
                             "Unknown camera model: " + std::to_string(camera.model_id));
    camera.params.resize(CAMERA_MODEL_PARAMS[camera.model_id]);
    in.read(camera.params.data(), camera.params.size() * sizeof(double));
    return camera;
}

// Reads one image record; its observations go onto the end of `points2d`.
StoredImage read_image(ModelFileReader& in, std::vector<Point2D>& points2d) {
    // Image id at 0, four qvec doubles at 4, three tvec doubles at 36 and camera id at 60 make 64
    // bytes.
    std::byte fixed[64];
    in.read(fixed, sizeof fixed);
    StoredImage image;
    image.image_id = load_le<std::uint32_t>(fixed + 0);
    std::memcpy(image.qvec.data(), fixed + 4, 32);
    std::memcpy(image.tvec.data(), fixed + 36, 24);
    image.camera_id = load_le<std::uint32_t>(fixed + 60);
    // The name is read byte by byte up to its NUL; with no NUL the reads run into the end of the
    // file and fail there.
    for (;;) {
        char c;
        in.read(&c, 1);
        if (c == '\0') break;
        image.name.push_back(c);
    }
    if (auto error = utf8_error_text(image.name))
        throw IoError::fixed(IoKind::InvalidData, std::move(*error));
    image.current = true;
    // list_begin is taken before append_list grows points2d, so it indexes this image's first
    // observation.
    image.list_begin = points2d.size();
    image.list_size = in.read_u64();
    in.append_list(image.list_size, points2d);
    return image;
}

// Touches every page of the storage that `list` has reserved beyond its
// size, spread over the worker pool: the pages of a large fresh allocation
// are then mapped by several threads at once instead of one fault at a time
// while the file is copied in.
template <typename T>
void map_reserved_pages(std::vector<T>& list) {
    constexpr std::size_t page = 4096;
    constexpr std::size_t pages_per_task = 256;
    // begin is the first element reserved but not yet in use.
    auto* begin = reinterpret_cast<volatile unsigned char*>(list.data() + list.size());
    const std::size_t bytes = (list.capacity() - list.size()) * sizeof(T);
    // Less than 8 MiB of spare capacity is left alone.
    if (bytes < (std::size_t{8} << 20)) return;
    split_cameras::advise_huge_pages(list.data() + list.size(), bytes);
    // A trailing partial page is not touched; 10 MiB of spare capacity is 2560 pages, which makes
    // 10 tasks of 256 pages.
    const std::size_t pages = bytes / page;
    parallel::for_each(
        (pages + pages_per_task - 1) / pages_per_task,
        [&](std::size_t task) {
            const std::size_t last = std::min(pages, (task + 1) * pages_per_task);
            // volatile keeps the one-byte store per page; the zeros land in unused capacity and
            // are overwritten as elements are appended.
            for (std::size_t p = task * pages_per_task; p < last; ++p) begin[p * page] = 0;
        },
        parallel::Grain{1});
}

// Sorted pointers to the records, ascending by id.
template <typename T, typename Id>
std::vector<const T*> by_id(std::span<const T> records, Id id) {
    std::vector<const T*> sorted;
    sorted.reserve(records.size());
    for (const T& record : records) sorted.push_back(&record);
    // std::sort is not stable, so records with equal ids end up in unspecified order.
    std::sort(sorted.begin(), sorted.end(),
              [&](const T* a, const T* b) { return id(*a) < id(*b); });
    return sorted;
}

template <typename T>
void write_block(BufWriter& out, const T* data, std::size_t count) {
    out.write(std::as_bytes(std::span<const T>(data, count)));
}

}  // namespace

CameraMap read_cameras_bin(std::string_view path) {
    ModelFileReader in(path);
    const std::uint64_t count = in.read_u64();
    CameraMap cameras;
    for (std::uint64_t i = 0; i < count; ++i) {
        Camera camera = read_camera(in);
        const std::uint32_t id = camera.camera_id;
        // A later camera with an id already read replaces the earlier one.
        cameras.insert_or_assign(id, std::move(camera));
    }
    return cameras;
}

ImageMap read_images_bin(std::string_view path) {
    ModelFileReader in(path);
    const std::uint64_t count = in.read_u64();
    ImageMap images;
    // 73 bytes are the 64 fixed bytes, the name's NUL and the 8-byte observation count.
    constexpr std::uint64_t least_record_size = 73;  // empty name, no observation
    const std::uint64_t fit = in.entries_that_fit(count, least_record_size);
    images.records_.reserve(fit);
    // What the records leave of the rest of the file bounds the observations.
    images.entries_.reserve((in.remaining_bytes() - fit * least_record_size) / sizeof(Point2D));
    map_reserved_pages(images.entries_);
    for (std::uint64_t i = 0; i < count; ++i) images.records_.push_back(read_image(in, images.entries_));
    // Runs only after every record is loaded, so the index covers them all.
    images.index_records();
    return images;
}

Point3DMap read_points3d_bin(std::string_view path) {
    ModelFileReader in(path);
    const std::uint64_t count = in.read_u64();
    Point3DMap points;
    // 51 bytes are the 8-byte id, three coordinate doubles (24), three colour bytes, the error
    // double (8) and the 8-byte track length.
    constexpr std::uint64_t record_size = 51;  // with an empty track
    const std::uint64_t fit = in.entries_that_fit(count, record_size);
    points.records_.reserve(fit);
    map_reserved_pages(points.records_);
    // What the records leave of the rest of the file bounds the track entries.
    points.entries_.reserve((in.remaining_bytes() - fit * record_size) / sizeof(TrackElement));
    map_reserved_pages(points.entries_);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::byte fixed[record_size];
        in.read(fixed, sizeof fixed);
        StoredPoint3D point;
        point.point3d_id = load_le<std::uint64_t>(fixed + 0);
        point.x = load_le<double>(fixed + 8);
        point.y = load_le<double>(fixed + 16);
        point.z = load_le<double>(fixed + 24);
        point.r = static_cast<std::uint8_t>(fixed[32]);
        point.g = static_cast<std::uint8_t>(fixed[33]);
        point.b = static_cast<std::uint8_t>(fixed[34]);
        point.current = true;
        point.error = load_le<double>(fixed + 35);
        // Taken before append_list extends entries_, so it indexes this point's first track
        // element.
        point.list_begin = points.entries_.size();
        point.list_size = load_le<std::uint64_t>(fixed + 43);
        in.append_list(point.list_size, points.entries_);
        points.records_.push_back(point);
    }
    points.index_records();
    return points;
}

// Builds an owning Image from the stored record and a copy of its observations; an unknown id
// throws std::out_of_range.
Image ImageMap::at(std::uint32_t id) const {
    const StoredImage* stored = find(id);
    if (stored == nullptr) throw std::out_of_range("no image with this id");
    Image image;
    image.image_id = stored->image_id;
    image.qvec = stored->qvec;
    image.tvec = stored->tvec;
    image.camera_id = stored->camera_id;
    image.name = stored->name;
    const auto observations = points2d(*stored);
    image.points2d.assign(observations.begin(), observations.end());
    return image;
}

// The same copying-out as ImageMap::at, with the track in place of the observations.
Point3D Point3DMap::at(std::uint64_t id) const {
    const StoredPoint3D* stored = find(id);
    if (stored == nullptr) throw std::out_of_range("no point with this id");
    Point3D point;
    point.point3d_id = stored->point3d_id;
    point.x = stored->x;
    point.y = stored->y;
    point.z = stored->z;
    point.r = stored->r;
    point.g = stored->g;
    point.b = stored->b;
    point.error = stored->error;
    const auto elements = track(*stored);
    point.track.assign(elements.begin(), elements.end());
    return point;
}

void write_cameras_bin(std::string_view dir, std::span<const Camera> cameras) {
    // Records are written in ascending id order, whatever the order of the input span.
    const auto sorted = by_id(cameras, [](const Camera& c) { return c.camera_id; });
    write_model_file(dir, "cameras.bin", [&](BufWriter& out) {
        out.write_le<std::uint64_t>(sorted.size());
        for (const Camera* camera : sorted) {
            out.write_le(camera->camera_id);
            out.write_le(camera->model_id);
            out.write_le(camera->width);
            out.write_le(camera->height);
            // Parameters are written without a count; a reader takes their number from the model
            // id.
            write_block(out, camera->params.data(), camera->params.size());
        }
    });
}

void write_images_bin(std::string_view dir, std::span<const Image> images) {
    const auto sorted = by_id(images, [](const Image& i) { return i.image_id; });
    write_model_file(dir, "images.bin", [&](BufWriter& out) {
        out.write_le<std::uint64_t>(sorted.size());
        for (const Image* image : sorted) {
            out.write_le(image->image_id);
            write_block(out, image->qvec.data(), image->qvec.size());
            write_block(out, image->tvec.data(), image->tvec.size());
            out.write_le(image->camera_id);
            // The name is followed by a NUL byte, which the reader scans for.
            out.write(image->name);
            out.write_le<std::uint8_t>(0);
            out.write_le<std::uint64_t>(image->points2d.size());
            write_block(out, image->points2d.data(), image->points2d.size());
        }
    });
}

void write_points3d_bin(std::string_view dir, const Point3DMap& points) {
    write_model_file(dir, "points3D.bin", [&](BufWriter& out) {
        // The count comes from points.size() while for_each_by_id supplies the records and their
        // tracks.
        out.write_le<std::uint64_t>(points.size());
        points.for_each_by_id([&](const StoredPoint3D& point, std::span<const TrackElement> track) {
            out.write_le(point.point3d_id);
            out.write_le(point.x);
            out.write_le(point.y);
            out.write_le(point.z);
            out.write_le(point.r);
            out.write_le(point.g);
            out.write_le(point.b);
            out.write_le(point.error);
            out.write_le<std::uint64_t>(track.size());
            write_block(out, track.data(), track.size());
        });
    });
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    // A '/' is added only to a non-empty dir that lacks one; an empty dir gives the bare name.
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

// Returns the message for the first bad sequence, or nullopt for valid UTF-8.
std::optional<std::string> utf8_error_text(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    auto continuation = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    auto invalid = [](std::size_t length, std::size_t from) {
        return "invalid utf-8 sequence of " + std::to_string(length) + " bytes from index " +
               std::to_string(from);
    };
    auto incomplete = [](std::size_t from) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(from);
    };
    std::size_t i = 0;
    while (i < n) {
        const unsigned char first = s[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        // Stray continuation bytes and the lead bytes C0, C1 and F5 and above get width 0 and are
        // reported as an invalid 1-byte sequence.
        std::size_t width = first >= 0xC2 && first <= 0xDF   ? 2
                            : first >= 0xE0 && first <= 0xEF ? 3
                            : first >= 0xF0 && first <= 0xF4 ? 4
                                                             : 0;
        if (width == 0) return invalid(1, start);
        // The second byte: for three- and four-byte sequences its range
        // depends on the first byte (no overlong forms, no surrogates, nothing
        // above U+10FFFF).
        if (start + 1 >= n) return incomplete(start);
        const unsigned char second = s[start + 1];
        bool second_ok;
        switch (width) {
            case 2: second_ok = continuation(second); break;
            case 3:
                second_ok = first == 0xE0   ? second >= 0xA0 && second <= 0xBF
                            : first == 0xED ? second >= 0x80 && second <= 0x9F
                                            : continuation(second);
                break;
            default:
                second_ok = first == 0xF0   ? second >= 0x90 && second <= 0xBF
                            : first == 0xF4 ? second >= 0x80 && second <= 0x8F
                                            : continuation(second);
                break;
        }
        // For example ED A0 80 fails here, on its second byte, and is reported as invalid 1 byte
        // from its start.
        if (!second_ok) return invalid(1, start);
        for (std::size_t k = 2; k < width; ++k) {
            if (start + k >= n) return incomplete(start);
            // k counts the bytes accepted before the bad one: E2 82 41 is reported as an invalid
            // 2-byte sequence.
            if (!continuation(s[start + k])) return invalid(k, start);
        }
        i = start + width;
    }
    return std::nullopt;
}

}  // namespace splat::colmap

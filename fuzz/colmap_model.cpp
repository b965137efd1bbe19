// The COLMAP model readers (read_cameras_bin, read_images_bin,
// read_points3d_bin, on a path and on bytes in memory) against a plain
// reading of the three layouts. The first
// byte of an input chooses the file (0 cameras.bin, 1 images.bin, 2
// points3D.bin, by its value modulo 3); the rest is the file.
//
// Either both fail with the same text ("failed to fill whole buffer",
// "Unknown camera model: N", or the name's UTF-8 error), or the model read
// holds exactly the records of the plain reading: one per id, the last record
// with that id, compared in their file layout and in id order. Counts in the
// file are hostile: the heap held stays within a small multiple of the file's
// size, whatever they promise.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "colmap/model.hpp"
#include "support.hpp"

namespace {

namespace colmap = splat::colmap;

// ---- the plain reading ----

class Bytes {
public:
    explicit Bytes(std::string_view s) : s_(s) {}
    // The next n bytes, or none when the file ends first.
    std::optional<std::string_view> take(std::uint64_t n) {
        if (n > s_.size() - at_) return std::nullopt;
        std::string_view out = s_.substr(at_, n);
        at_ += n;
        return out;
    }
    std::optional<std::uint64_t> u64() {
        auto b = take(8);
        if (!b) return std::nullopt;
        std::uint64_t v;
        std::memcpy(&v, b->data(), 8);
        return v;
    }
    std::size_t at() const { return at_; }
    std::string_view from(std::size_t start) const { return s_.substr(start, at_ - start); }

private:
    std::string_view s_;
    std::size_t at_ = 0;
};

std::uint32_t u32_at(std::string_view b, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::uint64_t u64_at(std::string_view b, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}

// The first UTF-8 error in bytes, worded by the first invalid sequence's
// length (1 to 3 bytes) and offset, or as incomplete when the bytes end
// inside a sequence that was valid so far.
std::optional<std::string> utf8_error(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = byte(i);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t width;
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (b >= 0xC2 && b <= 0xDF)
            width = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        }
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= s.size())
                return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            const unsigned char c = byte(i + k);
            const bool ok = k == 1 ? c >= lo && c <= hi : (c & 0xC0) == 0x80;
            if (!ok)
                return "invalid utf-8 sequence of " + std::to_string(k) + " bytes from index " +
                       std::to_string(i);
        }
        i += width;
    }
    return std::nullopt;
}

constexpr std::uint64_t params_of[] = {3, 4, 4, 5, 8, 8};

struct Plain {
    std::optional<std::string> error;
    std::map<std::uint64_t, std::string> records;  // id to the record's bytes, last wins
};

// One record at the reader's position: its id and bytes, or the failure.
struct Record {
    std::uint64_t id = 0;
    std::string_view bytes;
    std::optional<std::string> error;
};
constexpr const char* eof = "failed to fill whole buffer";

Record camera(Bytes& in) {
    const std::size_t start = in.at();
    auto fixed = in.take(24);
    if (!fixed) return {0, {}, eof};
    const std::uint32_t model = u32_at(*fixed, 4);
    if (model >= 6) return {0, {}, "Unknown camera model: " + std::to_string(model)};
    if (!in.take(8 * params_of[model])) return {0, {}, eof};
    return {u32_at(*fixed, 0), in.from(start), std::nullopt};
}

Record image(Bytes& in) {
    const std::size_t start = in.at();
    auto fixed = in.take(64);
    if (!fixed) return {0, {}, eof};
    const std::size_t name_start = in.at();
    for (;;) {
        auto c = in.take(1);
        if (!c) return {0, {}, eof};
        if ((*c)[0] == '\0') break;
    }
    const std::string_view name = in.from(name_start);
    if (auto error = utf8_error(name.substr(0, name.size() - 1))) return {0, {}, error};
    auto count = in.u64();
    if (!count || *count > (UINT64_MAX / 24) || !in.take(24 * *count)) return {0, {}, eof};
    return {u32_at(*fixed, 0), in.from(start), std::nullopt};
}

Record point(Bytes& in) {
    const std::size_t start = in.at();
    auto fixed = in.take(51);
    if (!fixed) return {0, {}, eof};
    const std::uint64_t track = u64_at(*fixed, 43);
    if (track > UINT64_MAX / 8 || !in.take(8 * track)) return {0, {}, eof};
    return {u64_at(*fixed, 0), in.from(start), std::nullopt};
}

Plain plain_reading(int which, std::string_view file) {
    Plain p;
    Bytes in(file);
    auto count = in.u64();
    if (!count) {
        p.error = eof;
        return p;
    }
    for (std::uint64_t i = 0; i < *count; ++i) {
        Record r = which == 0 ? camera(in) : which == 1 ? image(in) : point(in);
        if (r.error) {
            p.error = r.error;
            p.records.clear();
            return p;
        }
        p.records[r.id] = std::string(r.bytes);
    }
    return p;
}

// ---- what the reader kept, in the file layout ----

template <class T>
void put(std::string& out, const T& v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

std::map<std::uint64_t, std::string> layout(const colmap::CameraMap& cameras) {
    std::map<std::uint64_t, std::string> out;
    for (const auto& [id, c] : cameras) {
        fuzz::check(id == c.camera_id, "a camera filed under another id");
        std::string& r = out[id];
        put(r, c.camera_id);
        put(r, c.model_id);
        put(r, c.width);
        put(r, c.height);
        for (double v : c.params) put(r, v);
    }
    return out;
}

std::map<std::uint64_t, std::string> layout(const colmap::ImageMap& images) {
    std::map<std::uint64_t, std::string> out;
    images.for_each_by_id([&](const colmap::StoredImage& im, std::span<const colmap::Point2D> obs) {
        fuzz::check(!out.count(im.image_id), "an image id visited twice");
        std::string& r = out[im.image_id];
        put(r, im.image_id);
        for (double v : im.qvec) put(r, v);
        for (double v : im.tvec) put(r, v);
        put(r, im.camera_id);
        r += im.name;
        r += '\0';
        put(r, static_cast<std::uint64_t>(obs.size()));
        for (const colmap::Point2D& o : obs) {
            put(r, o.x);
            put(r, o.y);
            put(r, o.point3d_id);
        }
    });
    return out;
}

std::map<std::uint64_t, std::string> layout(const colmap::Point3DMap& points) {
    std::map<std::uint64_t, std::string> out;
    points.for_each_by_id(
        [&](const colmap::StoredPoint3D& p, std::span<const colmap::TrackElement> track) {
            fuzz::check(!out.count(p.point3d_id), "a point id visited twice");
            std::string& r = out[p.point3d_id];
            put(r, p.point3d_id);
            put(r, p.x);
            put(r, p.y);
            put(r, p.z);
            put(r, p.r);
            put(r, p.g);
            put(r, p.b);
            put(r, p.error);
            put(r, static_cast<std::uint64_t>(track.size()));
            for (const colmap::TrackElement& t : track) {
                put(r, t.image_id);
                put(r, t.point2d_idx);
            }
        });
    return out;
}

fuzz::MemoryFile& input_file() {
    static fuzz::MemoryFile file;
    return file;
}

}  // namespace

// Each reader once on an empty model before any input, so that what the
// first call sets up for the life of the process (about 1 MiB at the first
// points3D.bin) is not counted against an input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    input_file().set(std::string(8, '\0'));
    colmap::read_cameras_bin(input_file().path());
    colmap::read_images_bin(input_file().path());
    colmap::read_points3d_bin(input_file().path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int which = data[0] % 3;
    const std::string_view file(reinterpret_cast<const char*>(data) + 1, size - 1);
    input_file().set(file);
    const Plain expected = plain_reading(which, file);

    // The reader on the file's path, then on its bytes: both must agree with
    // the plain reading.
    const std::span<const std::byte> bytes = std::as_bytes(std::span(file.data(), file.size()));
    for (const bool from_path : {true, false}) {
        const char* how = from_path ? "the reader on a path" : "the reader on bytes";
        std::optional<std::string> error;
        std::map<std::uint64_t, std::string> kept;
        std::size_t loaded = 0;
        {
            fuzz::HeapPeak heap;
            try {
                const std::string& path = input_file().path();
                if (which == 0) {
                    const colmap::CameraMap m = from_path ? colmap::read_cameras_bin(path)
                                                          : colmap::read_cameras_bin(bytes);
                    kept = layout(m);
                    loaded = m.size();
                } else if (which == 1) {
                    const colmap::ImageMap m =
                        from_path ? colmap::read_images_bin(path) : colmap::read_images_bin(bytes);
                    kept = layout(m);
                    loaded = m.size();
                } else {
                    const colmap::Point3DMap m = from_path ? colmap::read_points3d_bin(path)
                                                           : colmap::read_points3d_bin(bytes);
                    kept = layout(m);
                    loaded = m.size();
                }
            } catch (const splat::IoError& e) {
                error = e.display();
            }
            // A record in memory takes a few times its bytes in the file, and
            // nothing is reserved for records or entries that are not there.
            heap.check_within(file.size(), 16, 64 << 10, how);
        }
        if (expected.error || error) {
            fuzz::check(error == expected.error, std::string(how) + ": failure text: got \"" +
                                                     error.value_or("(none)") + "\", expected \"" +
                                                     expected.error.value_or("(none)") + "\"");
            continue;
        }
        fuzz::check(loaded == expected.records.size(),
                    std::string(how) + ": loaded " + std::to_string(loaded) +
                        " records, expected " + std::to_string(expected.records.size()));
        fuzz::check(kept == expected.records,
                    std::string(how) + ": the records read differ from the file's");
    }
    return 0;
}

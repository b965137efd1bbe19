// Builds COLMAP binary model files byte by byte for the tests, independently
// of the writers under test, plus a temporary directory and file helpers.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "colmap/model.hpp"

namespace model_builder {

namespace fs = std::filesystem;
using namespace splat::colmap;

// Little-endian bytes, appended field by field.
class Bytes {
public:
    template <typename T>
    Bytes& le(T value) {
        // The value's in-memory bytes are copied as they are, so T must be trivially copyable.
        char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        data_.append(raw, sizeof(T));
        return *this;
    }
    Bytes& u8(std::uint8_t v) { return le(v); }
    Bytes& u32(std::uint32_t v) { return le(v); }
    Bytes& u64(std::uint64_t v) { return le(v); }
    Bytes& f64(double v) { return le(v); }
    Bytes& raw(std::string_view bytes) {
        data_.append(bytes);
        return *this;
    }
    const std::string& str() const { return data_; }
    std::size_t size() const { return data_.size(); }

private:
    std::string data_;
};

inline void append_camera(Bytes& b, const Camera& c) {
    // The fields go in as u32 id, u32 model, u64 width, u64 height, then the parameters as doubles
    // with no count of their own.
    b.u32(c.camera_id).u32(c.model_id).u64(c.width).u64(c.height);
    for (double p : c.params) b.f64(p);
}

inline void append_image(Bytes& b, const Image& im) {
    b.u32(im.image_id);
    for (double q : im.qvec) b.f64(q);
    for (double t : im.tvec) b.f64(t);
    // The name is written raw with a zero byte after it, then a u64 observation count. Each
    // observation is x and y as doubles and a u64 point id.
    b.u32(im.camera_id).raw(im.name).u8(0).u64(im.points2d.size());
    for (const Point2D& p : im.points2d) b.f64(p.x).f64(p.y).u64(p.point3d_id);
}

inline void append_point(Bytes& b, const Point3D& p) {
    // A point takes 43 bytes before its u64 track length: the id, three coordinates, three colour
    // bytes and the error. Each track element then adds two u32s.
    b.u64(p.point3d_id).f64(p.x).f64(p.y).f64(p.z).u8(p.r).u8(p.g).u8(p.b).f64(p.error);
    b.u64(p.track.size());
    for (const TrackElement& e : p.track) b.u32(e.image_id).u32(e.point2d_idx);
}

// Whole files, records in the given order.
inline std::string cameras_bytes(const std::vector<Camera>& cameras) {
    Bytes b;
    // A u64 count leads each file and equals the records given, so repeated ids stay in the bytes.
    b.u64(cameras.size());
    for (const Camera& c : cameras) append_camera(b, c);
    return b.str();
}
inline std::string images_bytes(const std::vector<Image>& images) {
    Bytes b;
    b.u64(images.size());
    for (const Image& im : images) append_image(b, im);
    return b.str();
}
inline std::string points_bytes(const std::vector<Point3D>& points) {
    Bytes b;
    b.u64(points.size());
    for (const Point3D& p : points) append_point(b, p);
    return b.str();
}

// Plain record makers.
inline Camera camera(std::uint32_t id, std::uint32_t model_id = 1) {
    Camera c;
    c.camera_id = id;
    c.model_id = model_id;
    // The sizes follow the id, so id 3 gives 643 by 483.
    c.width = 640 + id;
    c.height = 480 + id;
    // at throws for a model id missing from the table. For id 2 the parameters are 200.5, 201.5
    // and so on, one per parameter of the model.
    for (std::uint32_t i = 0; i < CAMERA_MODEL_PARAMS.at(model_id); ++i)
        c.params.push_back(100.0 * id + i + 0.5);
    return c;
}

// An image with the identity rotation whose camera centre is (x, y, z).
inline Image image_at(std::uint32_t id, std::uint32_t camera_id, double x, double y, double z,
                      std::vector<Point2D> points2d = {}) {
    Image im;
    im.image_id = id;
    im.qvec = {1, 0, 0, 0};
    // With the identity rotation the camera centre is minus the translation, so the translation is
    // the negated centre.
    im.tvec = {-x, -y, -z};
    im.camera_id = camera_id;
    im.name = "image_" + std::to_string(id) + ".jpg";
    im.points2d = std::move(points2d);
    return im;
}

inline Point2D obs(std::uint64_t point3d_id, double x = 1.5, double y = 2.5) {
    return Point2D{x, y, point3d_id};
}

inline Point3D point_at(std::uint64_t id, double x, double y, double z,
                        std::vector<TrackElement> track = {}) {
    Point3D p;
    p.point3d_id = id;
    p.x = x;
    p.y = y;
    p.z = z;
    // The red byte keeps only the id's low 8 bits, so id 300 gives 44.
    p.r = static_cast<std::uint8_t>(id);
    p.g = 20;
    p.b = 30;
    p.error = 0.25;
    p.track = std::move(track);
    return p;
}

// A point map holding the given points (in any order).
inline Point3DMap point_map(std::vector<Point3D> points) {
    // The points are sorted by id before they are appended, so the map receives them in ascending
    // id order. std::sort is not stable, so records with equal ids keep no set order.
    std::sort(points.begin(), points.end(),
              [](const Point3D& a, const Point3D& b) { return a.point3d_id < b.point3d_id; });
    Point3DMap map;
    for (const Point3D& p : points)
        map.append(StoredPoint3D{p.point3d_id, p.x, p.y, p.z, p.r, p.g, p.b, true, p.error, 0, 0},
                   p.track);
    return map;
}

inline void write_file(const fs::path& path, std::string_view bytes) {
    // trunc replaces any earlier contents of the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    // Streaming the buffer copies the whole file in binary mode.
    all << in.rdbuf();
    return all.str();
}

// A model directory with the three files.
inline void write_model(const fs::path& dir, const std::vector<Camera>& cameras,
                        const std::vector<Image>& images, const std::vector<Point3D>& points) {
    // Missing parent directories are created, and a directory that already exists is no error.
    fs::create_directories(dir);
    write_file(dir / "cameras.bin", cameras_bytes(cameras));
    write_file(dir / "images.bin", images_bytes(images));
    write_file(dir / "points3D.bin", points_bytes(points));
}

// A fresh directory under the system's temporary folder, removed with its
// contents at the end of its scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp fills in the trailing XXXXXX in place, so it is given the string's own writable
        // buffer.
        std::string pattern = (fs::temp_directory_path() / "split_cameras_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Copying is deleted so that only one object removes the directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    // Returns a string for reader and writer calls that take their path as text.
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

}  // namespace model_builder

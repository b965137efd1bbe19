// The reading phase of split_ply: this subsystem's own PLY header reader, the
// record layout it derives, and the pass over the records that applies the
// height filter and the sampling and keeps the surviving points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "json/records.hpp"
#include "split_point_cloud/large_buffer.hpp"
#include "split_point_cloud/signal_check.hpp"

namespace splat::split_point_cloud {

// A kept point. The positions come from 32-bit floats in the file, so they
// are held as such; widening them to 64 bits (exact) is left to the places
// that compare or write them. That halves the memory of the kept list.
struct CloudPoint {
    float x, y, z;
    std::uint8_t r, g, b;
};
static_assert(sizeof(CloudPoint) == 16);

struct PlyProperty {
    std::string type_name;
    std::string name;
};

struct CloudHeader {
    std::uint64_t vertex_count = 0;
    // The raw bytes of every header line read: where the records start.
    std::uint64_t header_size = 0;
    std::vector<PlyProperty> properties;  // in header order, of every element
};

// Reads the header line by line. Throws IoError for a line that cannot be
// read or is not UTF-8, and Error(OSError, "PLY read error: ...") for a vertex
// count that is not an unsigned 64-bit decimal.
CloudHeader read_cloud_header(BufReader& reader);

// The size of a property type in this reader: double 8, float 4, uchar 1,
// and 4 for every other name.
std::uint64_t property_size(std::string_view type_name) noexcept;

struct ColourOffset {
    std::uint64_t offset = 0;
    bool present = false;
};

struct RecordLayout {
    std::uint64_t vertex_size = 0;  // the stride
    // 0 for a position the header does not name.
    std::uint64_t x_offset = 0, y_offset = 0, z_offset = 0;
    ColourOffset red, green, blue;
};

// Walks the properties in header order; of several properties that set one
// offset the last counts ("r" and "red" set the same one).
RecordLayout layout_of(const std::vector<PlyProperty>& properties);

// The kept points in file order. The buffer has room for one point per
// record; the first size() hold the kept ones.
class KeptPoints {
public:
    KeptPoints() = default;
    KeptPoints(LargeBuffer storage, std::size_t size) : storage_(std::move(storage)), size_(size) {}

    std::size_t size() const noexcept { return size_; }
    std::span<const CloudPoint> points() const noexcept {
        return {reinterpret_cast<const CloudPoint*>(storage_.data()), size_};
    }

private:
    LargeBuffer storage_;
    std::size_t size_ = 0;
};

// The reading phase: opens config.input_file, reads the header and the record
// block, filters and samples with the "Extracting points" bar, prints the
// "Sampled" line when sample_percentage < 100, and returns the kept points.
// Makes a signal check at every 10,000th record. Every failure is an
// Error(OSError, "PLY read error: ..."), apart from the faults for a record
// layout that breaks its limits.
KeptPoints read_points(const json::ConfigRecord& config, const SignalCheck& check_signals);

}  // namespace splat::split_point_cloud

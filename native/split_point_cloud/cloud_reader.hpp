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

// The kept points in file order, in chunks: the records are taken in chunks
// of chunk_records, and the points kept from chunk c lie at the start of its
// own run of slots, from slot c * chunk_records on. The slots between the
// runs are never touched, so they cost no memory, and the chunks can be
// filled at the same time without any copying afterwards. A point is named
// by its slot; slots grow with file order.
class KeptPoints {
public:
    static constexpr std::size_t chunk_records = 10000;

    KeptPoints() = default;
    // storage holds one slot per record; chunk_kept[c] is the number of
    // points kept from chunk c.
    KeptPoints(LargeBuffer storage, std::vector<std::uint32_t> chunk_kept);
    // Lays points out in chunks, in order (for callers that have them at
    // hand: tests and benchmarks).
    static KeptPoints from_points(std::span<const CloudPoint> points);

    std::size_t size() const noexcept { return size_; }
    std::size_t chunk_count() const noexcept { return chunk_kept_.size(); }
    std::size_t first_slot(std::size_t chunk) const noexcept { return chunk * chunk_records; }
    // The points kept from one chunk.
    std::span<const CloudPoint> chunk(std::size_t c) const noexcept {
        return slots().subspan(first_slot(c), chunk_kept_[c]);
    }
    // Every slot, kept or not.
    std::span<const CloudPoint> slots() const noexcept {
        return {reinterpret_cast<const CloudPoint*>(storage_.data()),
                storage_.size() / sizeof(CloudPoint)};
    }

private:
    LargeBuffer storage_;
    std::vector<std::uint32_t> chunk_kept_;
    std::size_t size_ = 0;
};

// The reading phase: opens config.input_file, reads the header and the record
// block, filters and samples with the "Extracting points" bar, prints the
// "Sampled" line when sample_percentage < 100, and returns the kept points.
// The chunks of 10,000 records run on the calling thread and beside it (see
// WatchedLoop); the calling thread checks for signals between its chunks. Every failure is an
// Error(OSError, "PLY read error: ..."), apart from the faults for a record
// layout that breaks its limits.
KeptPoints read_points(const json::ConfigRecord& config, const SignalCheck& check_signals);

}  // namespace splat::split_point_cloud

// A plain, slow planner written straight from the description of the
// planning rules, used to check the planner's fast strip programme: every
// strip filters and sorts the positions afresh, and every candidate copies
// its predecessor's rectangles.
//
// Choices where the rules leave freedom match the planner's: NaN
// coordinates sort last (stably), the rows of the rows fallback are visited
// in ascending key order, and a row's largest x is the last of equal values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "patches/planner.hpp"

namespace reference {

using splat::patches::Position;
using splat::patches::Rect;
using splat::patches::StripPlan;
using splat::patches::YGrid;

enum class Kind { Ok, ValueError, Fault };

struct Outcome {
    Kind kind = Kind::Ok;
    std::string text;         // the error or fault text
    std::vector<Rect> boxes;  // the plan
    bool printed = false;     // the strip programme's closing line
    std::uint64_t count = 0;  // with printed
    double cost = 0;          // with printed
};

Outcome patches(const std::vector<Position>& camera_positions,
                std::optional<std::uint64_t> max_cameras, std::optional<double> buffer_meters,
                std::optional<std::uint64_t> target_bins);

// Tiles one strip: strip_points are the strip's positions in x-sorted order
// (at least one), positions all positions in input order. Throws
// ReferenceFault for max_cameras 0 on a dense row.
StripPlan tile_strip(double x_start, double x_end, const std::vector<Position>& strip_points,
                     const std::vector<Position>& positions, double b, std::uint64_t max_cameras,
                     const YGrid& grid);

// The rows fallback of a strip whose first window is too full.
StripPlan partition_rows(const std::vector<Position>& strip_points, double b,
                         std::uint64_t max_cameras);

struct ReferenceFault {
    std::string text;
};

}  // namespace reference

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

struct Strip {
    std::vector<Rect> boxes;
    std::uint64_t count = 0;
    double cost = 1.0;
};

// tile_strip as described; throws ReferenceFault for max_cameras 0 on a
// dense row.
Strip tile_strip(double x_start, double x_end, const std::vector<Position>& strip_points,
                 const std::vector<Position>& positions, double b, std::uint64_t max_cameras,
                 double start_y, double step_y, std::uint64_t last_bin_y);

struct ReferenceFault {
    std::string text;
};

}  // namespace reference

// The configuration records that the tools read from JSON text, and their
// readers. Each reader takes the whole text (UTF-8; a string value or key
// that is not is refused with "invalid unicode code point") in the object or
// the array form and throws JsonError whose message ends with
// " at line {L} column {C}". The rules of the form are described in
// json/reader.hpp; fields absent from the text keep the defaults below.
#pragma once

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace splat::json {

class JsonError : public std::exception {
public:
    explicit JsonError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// One camera patch of split_cameras_json.
struct CameraPatchConfig {
    double min_x = 0;
    double min_y = 0;
    double max_x = 0;
    double max_y = 0;
    std::string output_path;
};

struct SplitCamerasConfig {
    std::string input_path;
    double min_z = 0;
    double max_z = 0;
    bool save_points3d = false;
    std::vector<CameraPatchConfig> patches;
};

struct CleanConfig {
    std::string input_file;
    std::string output_file;
    std::optional<std::string> discarded_file;
    std::optional<double> min_x;
    std::optional<double> min_y;
    std::optional<double> min_z;
    std::optional<double> max_x;
    std::optional<double> max_y;
    std::optional<double> max_z;
    double max_area = 0;
    std::optional<std::string> colmap_points_file;
    std::uint64_t min_neighbors = 10;
    double radius = 0.1;
};

struct MergeConfig {
    std::vector<std::string> input_files;
    std::string output_file;
};

// One output rectangle of split_ply: half-open bounds and the file that
// receives its points. Absent bounds cover the whole plane.
struct PatchRecord {
    double min_x = -std::numeric_limits<double>::infinity();
    double min_y = -std::numeric_limits<double>::infinity();
    double max_x = std::numeric_limits<double>::infinity();
    double max_y = std::numeric_limits<double>::infinity();
    std::string output_file;
};

// The configuration of split_ply. Its JSON keys for min_z and max_z are
// "minZ" and "maxZ".
struct ConfigRecord {
    std::string input_file;
    double sample_percentage = 100.0;
    double min_z = -std::numeric_limits<double>::infinity();
    double max_z = std::numeric_limits<double>::infinity();
    std::vector<PatchRecord> patches;
};

SplitCamerasConfig parse_split_cameras_config(std::string_view text);
CleanConfig parse_clean_config(std::string_view text);
MergeConfig parse_merge_config(std::string_view text);
ConfigRecord parse_config(std::string_view text);

// The indented JSON text of a Config: two spaces per level, keys in field
// order, "[]" for an empty list, null for an infinite or NaN number, no line
// feed at the end.
std::string config_to_json(const ConfigRecord& config);

}  // namespace splat::json

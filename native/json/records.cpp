/*
 * Describes each configuration record to the reader as a constant field table, and offers one
 * parse function per top-level record. Each table lists the JSON keys in the order the array form
 * reads them. It binds each key to a member pointer through field(), which checks at compile time
 * that Optional entries are exactly the std::optional members. It also marks what an absent key
 * does. A RecordList entry points at its element's table, so that table must be defined above it.
 * The parse functions pass the text and table to read_record_as, which starts from a
 * default-constructed record.
 */
#include "json/records.hpp"

#include "json/reader.hpp"

namespace splat::json {

namespace {

using P = Presence;

constexpr FieldEntry camera_patch_fields[] = {
    field<&CameraPatchConfig::min_x, P::Required>("min_x"),
    field<&CameraPatchConfig::min_y, P::Required>("min_y"),
    field<&CameraPatchConfig::max_x, P::Required>("max_x"),
    field<&CameraPatchConfig::max_y, P::Required>("max_y"),
    field<&CameraPatchConfig::output_path, P::Required>("output_path"),
};
constexpr RecordTable camera_patch_record{"CameraPatchConfig", camera_patch_fields};

constexpr FieldEntry split_cameras_fields[] = {
    field<&SplitCamerasConfig::input_path, P::Required>("input_path"),
    field<&SplitCamerasConfig::min_z, P::Required>("min_z"),
    field<&SplitCamerasConfig::max_z, P::Required>("max_z"),
    field<&SplitCamerasConfig::save_points3d, P::Required>("save_points3d"),
    field<&SplitCamerasConfig::patches, P::Required>("patches", &camera_patch_record),
};
constexpr RecordTable split_cameras_record{"SplitCamerasConfig", split_cameras_fields};

// The order fixes array positions. In ["in.ply","out.ply"] every later field is past the end, and
// max_area, at index 9 and Required, makes that an invalid length error.
constexpr FieldEntry clean_fields[] = {
    field<&CleanConfig::input_file, P::Required>("input_file"),
    field<&CleanConfig::output_file, P::Required>("output_file"),
    field<&CleanConfig::discarded_file, P::Optional>("discarded_file"),
    field<&CleanConfig::min_x, P::Optional>("min_x"),
    field<&CleanConfig::min_y, P::Optional>("min_y"),
    field<&CleanConfig::min_z, P::Optional>("min_z"),
    field<&CleanConfig::max_x, P::Optional>("max_x"),
    field<&CleanConfig::max_y, P::Optional>("max_y"),
    field<&CleanConfig::max_z, P::Optional>("max_z"),
    field<&CleanConfig::max_area, P::Required>("max_area"),
    field<&CleanConfig::colmap_points_file, P::Optional>("colmap_points_file"),
    field<&CleanConfig::min_neighbors, P::Defaulted>("min_neighbors"),
    field<&CleanConfig::radius, P::Defaulted>("radius"),
};
constexpr RecordTable clean_record{"CleanConfig", clean_fields};

constexpr FieldEntry merge_fields[] = {
    field<&MergeConfig::input_files, P::Required>("input_files"),
    field<&MergeConfig::output_file, P::Required>("output_file"),
};
constexpr RecordTable merge_record{"MergeConfig", merge_fields};

// Every bound is Defaulted, so a patch given as {"output_file": "a.ply"} keeps PatchRecord's
// infinite bounds and covers the whole plane.
constexpr FieldEntry patch_fields[] = {
    field<&PatchRecord::min_x, P::Defaulted>("min_x"),
    field<&PatchRecord::min_y, P::Defaulted>("min_y"),
    field<&PatchRecord::max_x, P::Defaulted>("max_x"),
    field<&PatchRecord::max_y, P::Defaulted>("max_y"),
    field<&PatchRecord::output_file, P::Required>("output_file"),
};
// The record's name for the reader is the string given here, "Patch", not the C++ type name.
constexpr RecordTable patch_record{"Patch", patch_fields};

constexpr FieldEntry config_fields[] = {
    field<&ConfigRecord::input_file, P::Required>("input_file"),
    field<&ConfigRecord::sample_percentage, P::Defaulted>("sample_percentage"),
    field<&ConfigRecord::min_z, P::Defaulted>("minZ"),
    field<&ConfigRecord::max_z, P::Defaulted>("maxZ"),
    field<&ConfigRecord::patches, P::Required>("patches", &patch_record),
};
constexpr RecordTable config_record{"Config", config_fields};

}  // namespace

SplitCamerasConfig parse_split_cameras_config(std::string_view text) {
    return read_record_as<SplitCamerasConfig>(text, split_cameras_record);
}

CleanConfig parse_clean_config(std::string_view text) {
    return read_record_as<CleanConfig>(text, clean_record);
}

MergeConfig parse_merge_config(std::string_view text) {
    return read_record_as<MergeConfig>(text, merge_record);
}

ConfigRecord parse_config(std::string_view text) {
    return read_record_as<ConfigRecord>(text, config_record);
}

}  // namespace splat::json

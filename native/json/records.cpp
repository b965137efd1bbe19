#include "json/records.hpp"

#include "json/reader.hpp"

namespace splat::json {

namespace {

using P = Presence;

constexpr FieldEntry kCameraPatchFields[] = {
    field<&CameraPatchConfig::min_x, P::Required>("min_x"),
    field<&CameraPatchConfig::min_y, P::Required>("min_y"),
    field<&CameraPatchConfig::max_x, P::Required>("max_x"),
    field<&CameraPatchConfig::max_y, P::Required>("max_y"),
    field<&CameraPatchConfig::output_path, P::Required>("output_path"),
};
constexpr RecordTable kCameraPatch{"CameraPatchConfig", kCameraPatchFields};

constexpr FieldEntry kSplitCamerasFields[] = {
    field<&SplitCamerasConfig::input_path, P::Required>("input_path"),
    field<&SplitCamerasConfig::min_z, P::Required>("min_z"),
    field<&SplitCamerasConfig::max_z, P::Required>("max_z"),
    field<&SplitCamerasConfig::save_points3d, P::Required>("save_points3d"),
    field<&SplitCamerasConfig::patches, P::Required>("patches", &kCameraPatch),
};
constexpr RecordTable kSplitCameras{"SplitCamerasConfig", kSplitCamerasFields};

constexpr FieldEntry kCleanFields[] = {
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
constexpr RecordTable kClean{"CleanConfig", kCleanFields};

constexpr FieldEntry kMergeFields[] = {
    field<&MergeConfig::input_files, P::Required>("input_files"),
    field<&MergeConfig::output_file, P::Required>("output_file"),
};
constexpr RecordTable kMerge{"MergeConfig", kMergeFields};

constexpr FieldEntry kPatchFields[] = {
    field<&PatchRecord::min_x, P::Defaulted>("min_x"),
    field<&PatchRecord::min_y, P::Defaulted>("min_y"),
    field<&PatchRecord::max_x, P::Defaulted>("max_x"),
    field<&PatchRecord::max_y, P::Defaulted>("max_y"),
    field<&PatchRecord::output_file, P::Required>("output_file"),
};
constexpr RecordTable kPatch{"Patch", kPatchFields};

constexpr FieldEntry kConfigFields[] = {
    field<&ConfigRecord::input_file, P::Required>("input_file"),
    field<&ConfigRecord::sample_percentage, P::Defaulted>("sample_percentage"),
    field<&ConfigRecord::min_z, P::Defaulted>("minZ"),
    field<&ConfigRecord::max_z, P::Defaulted>("maxZ"),
    field<&ConfigRecord::patches, P::Required>("patches", &kPatch),
};
constexpr RecordTable kConfig{"Config", kConfigFields};

}  // namespace

SplitCamerasConfig parse_split_cameras_config(std::string_view text) {
    return read_record_as<SplitCamerasConfig>(text, kSplitCameras);
}

CleanConfig parse_clean_config(std::string_view text) {
    return read_record_as<CleanConfig>(text, kClean);
}

MergeConfig parse_merge_config(std::string_view text) {
    return read_record_as<MergeConfig>(text, kMerge);
}

ConfigRecord parse_config(std::string_view text) {
    return read_record_as<ConfigRecord>(text, kConfig);
}

}  // namespace splat::json

// split_ply: reads a binary PLY point cloud, keeps the points in the height
// range that survive the sampling, gives each kept point to every patch whose
// half-open rectangle holds it, and writes one points3D.bin-style file per
// patch that received points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "json/records.hpp"
#include "split_point_cloud/cloud_reader.hpp"
#include "split_point_cloud/signal_check.hpp"

namespace splat::split_point_cloud {

struct SplitResult {
    std::uint64_t points_loaded = 0;
    std::uint64_t total_points_written = 0;  // a point in k patches counts k times
    std::uint64_t patches_written = 0;       // every patch, those without points included
};

// For each patch in order, the ascending slots (see KeptPoints) of the kept
// points inside it.
using PatchAssignments = std::vector<std::vector<std::size_t>>;

// The assignment phase, with the "Assigning to patches" bar. The work runs on
// the calling thread and beside it (see WatchedLoop); the calling thread
// checks for signals after every 10,000 points it has tested against every
// patch, or against its patch when there are very many. A failed check throws
// Error(OSError, "Assignment error: Signal check failed: ...").
PatchAssignments assign_to_patches(const KeptPoints& kept,
                                   const std::vector<json::PatchRecord>& patches,
                                   const SignalCheck& check_signals);

// The writing phase: writes patch j's points (the slots of assignments[j])
// to output_files[j] on writer
// threads while the calling thread checks for signals at least every 100 ms
// and advances the "Writing patches" bar by completed patches. Patches whose
// files are one file (by any spelling or link) are written one after the
// other in patch order, so the later one's file is what stays. Returns the
// number of records written over all files, or throws, in patch order, the
// first patch's failure: Error(OSError, "Write error: ...") or
// Error(RuntimeError, "Thread join failed"). A failed signal check throws
// Error(KeyboardInterrupt, "Interrupted: ...") at once; the writers then go on
// and finish every patch's file on their own.
std::uint64_t write_patches(KeptPoints points, PatchAssignments assignments,
                            std::vector<std::string> output_files,
                            const SignalCheck& check_signals);

// The whole call: reading, assignment and writing.
SplitResult split_ply(const json::ConfigRecord& config, const SignalCheck& check_signals);

}  // namespace splat::split_point_cloud

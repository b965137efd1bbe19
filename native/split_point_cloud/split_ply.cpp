#include "split_point_cloud/split_ply.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "common/error.hpp"
#include "common/fault.hpp"
#include "common/io.hpp"
#include "common/parallel.hpp"
#include "common/same_path.hpp"
#include "console/console.hpp"
#include "split_point_cloud/patch_writer.hpp"
#include "split_point_cloud/watched_loop.hpp"

namespace splat::split_point_cloud {
namespace {

constexpr std::size_t check_interval = 10000;  // points between signal checks
constexpr std::size_t bar_interval = 50000;    // points between bar updates
constexpr auto watch_interval = std::chrono::milliseconds(100);

// ---- assignment ----

[[noreturn]] void assignment_error(const std::string& failed) {
    throw Error(ErrorType::OSError, "Assignment error: Signal check failed: " + failed);
}

bool inside(const json::PatchRecord& patch, double x, double y) noexcept {
    return patch.min_x <= x && x < patch.max_x && patch.min_y <= y && y < patch.max_y;
}

// ---- writing ----

struct PatchOutcome {
    enum class State { Pending, Written, Failed, Abnormal };
    State state = State::Pending;
    std::size_t points = 0;
    std::string error;  // for Failed: "Write error: ..."
};

// What the writer threads share with the calling thread. Each writer holds a
// reference, so that after an interrupt the data lives until the last writer
// has finished.
struct WriterShared {
    KeptPoints points;
    PatchAssignments assignments;
    std::vector<std::string> output_files;
    // The units of work: patches that write one file together, in patch
    // order; every other patch alone.
    std::vector<std::vector<std::size_t>> jobs;
    std::atomic<std::size_t> next_job{0};

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t completed_patches = 0;  // under mutex
    std::size_t running_writers = 0;    // under mutex

    // Slot j is written only by the writer that takes patch j and read by
    // the calling thread after it has joined every writer.
    std::vector<PatchOutcome> outcomes;
};

PatchOutcome write_one(const WriterShared& shared, std::size_t j) {
    PatchOutcome outcome;
    const std::vector<std::size_t>& indices = shared.assignments[j];
    try {
        if (!indices.empty())
            write_colmap_file(shared.output_files[j], shared.points.slots(), indices);
        outcome.state = PatchOutcome::State::Written;
        outcome.points = indices.size();
    } catch (const IoError& error) {
        outcome.state = PatchOutcome::State::Failed;
        outcome.error = "Write error: " + error.display();
    } catch (const Fault&) {
        // Already reported on standard error where it was raised.
        outcome.state = PatchOutcome::State::Abnormal;
    } catch (...) {
        fault_from_foreign_exception(std::current_exception());  // reports it
        outcome.state = PatchOutcome::State::Abnormal;
    }
    return outcome;
}

void writer_thread(std::shared_ptr<WriterShared> shared) noexcept {
    for (;;) {
        const std::size_t job = shared->next_job.fetch_add(1, std::memory_order_relaxed);
        if (job >= shared->jobs.size()) break;
        for (const std::size_t j : shared->jobs[job]) {
            PatchOutcome outcome = write_one(*shared, j);
            const bool done = outcome.state == PatchOutcome::State::Written;
            shared->outcomes[j] = std::move(outcome);
            if (done) {
                std::lock_guard<std::mutex> lock(shared->mutex);
                ++shared->completed_patches;
            }
            shared->changed.notify_all();
        }
    }
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        --shared->running_writers;
    }
    shared->changed.notify_all();
}

// Groups the patches into jobs. Only patches with points touch their file,
// so only they are compared. Jobs holding more points come first, so that a
// few large patches do not start last and keep the phase waiting.
std::vector<std::vector<std::size_t>> plan_jobs(const PatchAssignments& assignments,
                                                const std::vector<std::string>& output_files) {
    std::vector<std::vector<std::size_t>> jobs;
    std::map<std::tuple<bool, dev_t, ino_t, std::string>, std::size_t> job_of_file;
    for (std::size_t j = 0; j < assignments.size(); ++j) {
        if (assignments[j].empty()) {
            jobs.push_back({j});
            continue;
        }
        const PathKey key = path_key(output_files[j]);
        auto [it, inserted] = job_of_file.try_emplace(
            std::make_tuple(key.exists, key.device, key.inode, key.resolved), jobs.size());
        if (inserted) jobs.emplace_back();
        jobs[it->second].push_back(j);
    }
    std::vector<std::size_t> weight(jobs.size(), 0);
    for (std::size_t k = 0; k < jobs.size(); ++k)
        for (const std::size_t j : jobs[k]) weight[k] += assignments[j].size();
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });
    std::vector<std::vector<std::size_t>> sorted;
    sorted.reserve(jobs.size());
    for (const std::size_t k : order) sorted.push_back(std::move(jobs[k]));
    return sorted;
}

// With few patches the points go in chunks: each worker tests one chunk's
// points (which stay in its cache) against every patch and keeps, per
// patch, where its matches lie in the chunk; the lists are then put together
// patch by patch in chunk order. The per-chunk bookkeeping grows with the
// number of patches, so beyond chunk_major_patches each worker takes whole
// patches instead and tests every point against its patch.
constexpr std::size_t chunk_major_patches = 4096;
static_assert(KeptPoints::chunk_records <= 65536, "positions within a chunk fit 16 bits");

// The kept positions are 32-bit floats, so a patch's bounds can be tested in
// single precision once each is replaced by the smallest float at or above
// it: for every float v, bound <= v exactly when that float <= v, and
// v < bound exactly when v < that float (infinities and NaN included).
float float_at_or_above(double bound) noexcept {
    constexpr float largest = std::numeric_limits<float>::max();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    if (std::isnan(bound)) return std::numeric_limits<float>::quiet_NaN();
    if (bound > largest) return infinity;
    if (bound < -largest)
        return bound == -std::numeric_limits<double>::infinity() ? -infinity : -largest;
    float f = static_cast<float>(bound);
    if (static_cast<double>(f) < bound) f = std::nextafter(f, infinity);
    return f;
}

struct FloatBounds {
    float min_x, max_x, min_y, max_y;
};

FloatBounds float_bounds_of(const json::PatchRecord& patch) noexcept {
    return {float_at_or_above(patch.min_x), float_at_or_above(patch.max_x),
            float_at_or_above(patch.min_y), float_at_or_above(patch.max_y)};
}

// Where one chunk's matches lie: the positions within the chunk, patch after
// patch, and the end of each patch's run.
struct ChunkMatches {
    std::vector<std::uint32_t> ends;
    std::vector<std::uint16_t> positions;
};

// The calling thread checks for signals between the chunks it takes, each of
// at most check_interval points against every patch: as often as a single
// thread that checks every check_interval points.
template <typename Bar>
void assign_by_chunks(const KeptPoints& kept, const std::vector<json::PatchRecord>& patches,
                      PatchAssignments& assignments, WatchedLoop& loop, Bar& move_bar) {
    const std::size_t chunks = kept.chunk_count();
    std::vector<FloatBounds> float_bounds;
    float_bounds.reserve(patches.size());
    for (const json::PatchRecord& patch : patches) float_bounds.push_back(float_bounds_of(patch));
    std::vector<ChunkMatches> matches(chunks);
    // Each worker's own arrays, for one chunk at a time.
    struct Scratch {
        std::vector<float> xs, ys;
        std::vector<std::int32_t> inside_mask;
        std::vector<std::uint16_t> positions;
    };
    std::vector<Scratch> scratch(loop.workers());
    std::atomic<std::uint64_t> done{0};
    loop.run(
        chunks,
        [&](std::size_t c, std::size_t worker) {
            const std::span<const CloudPoint> points = kept.chunk(c);
            // The chunk's positions in two plain arrays, then per patch a
            // mask of the points inside, computed without branches in
            // single precision so that it vectorises, and the positions of
            // the set entries gathered from it.
            Scratch& own = scratch[worker];
            std::vector<float>& xs = own.xs;
            std::vector<float>& ys = own.ys;
            std::vector<std::int32_t>& inside_mask = own.inside_mask;
            const std::size_t n_points = points.size();
            xs.resize(n_points);
            ys.resize(n_points);
            inside_mask.resize(n_points);
            own.positions.resize(n_points + 1);
            for (std::size_t k = 0; k < n_points; ++k) {
                xs[k] = points[k].x;
                ys[k] = points[k].y;
            }
            ChunkMatches& out = matches[c];
            out.ends.resize(patches.size());
            for (std::size_t j = 0; j < patches.size(); ++j) {
                const FloatBounds b = float_bounds[j];
                const float* x = xs.data();
                const float* y = ys.data();
                std::int32_t* mask = inside_mask.data();
                for (std::size_t k = 0; k < n_points; ++k)
                    mask[k] =
                        (b.min_x <= x[k]) & (x[k] < b.max_x) & (b.min_y <= y[k]) & (y[k] < b.max_y);
                std::uint16_t* gathered = own.positions.data();
                std::size_t n = 0;
                for (std::size_t k = 0; k < n_points; ++k) {
                    gathered[n] = static_cast<std::uint16_t>(k);
                    n += static_cast<std::size_t>(mask[k]);
                }
                out.positions.insert(out.positions.end(), gathered, gathered + n);
                out.ends[j] = static_cast<std::uint32_t>(out.positions.size());
            }
            done.fetch_add(points.size(), std::memory_order_relaxed);
        },
        [&] { move_bar(done.load(std::memory_order_relaxed)); });
    if (loop.failure()) return;

    parallel::for_each(patches.size(), [&](std::size_t j) {
        std::size_t total = 0;
        for (const ChunkMatches& m : matches) total += m.ends[j] - (j > 0 ? m.ends[j - 1] : 0);
        std::vector<std::size_t>& list = assignments[j];
        list.resize(total);
        std::size_t at = 0;
        for (std::size_t c = 0; c < chunks; ++c) {
            const ChunkMatches& m = matches[c];
            const std::size_t first = kept.first_slot(c);
            for (std::uint32_t e = j > 0 ? m.ends[j - 1] : 0; e < m.ends[j]; ++e)
                list[at++] = first + m.positions[e];
        }
    });
}

// Each patch goes to one worker, which tests every kept point against it in
// order, so its list comes out in point order without merging. The calling
// thread also checks for signals after every check_interval points that it
// has tested within a patch.
template <typename Bar>
void assign_by_patches(const KeptPoints& kept, const std::vector<json::PatchRecord>& patches,
                       PatchAssignments& assignments, WatchedLoop& loop, Bar& move_bar) {
    std::atomic<std::uint64_t> tested{0};  // points tested, summed over the patches
    std::size_t since_check = 0;
    const auto progress = [&] {
        move_bar(tested.load(std::memory_order_relaxed) / patches.size());
    };
    loop.run(
        patches.size(),
        [&](std::size_t j, std::size_t worker) {
            const bool calling = worker == 0;
            const json::PatchRecord& patch = patches[j];
            std::vector<std::size_t>& list = assignments[j];
            for (std::size_t c = 0; c < kept.chunk_count(); ++c) {
                if (loop.stopped()) return;
                const std::span<const CloudPoint> points = kept.chunk(c);
                const std::size_t first = kept.first_slot(c);
                for (std::size_t k = 0; k < points.size(); ++k)
                    if (inside(patch, points[k].x, points[k].y)) list.push_back(first + k);
                tested.fetch_add(points.size(), std::memory_order_relaxed);
                if (calling && (since_check += points.size()) >= check_interval) {
                    since_check = 0;
                    if (!loop.check()) return;
                    progress();
                }
            }
        },
        progress);
}

}  // namespace

PatchAssignments assign_to_patches(const KeptPoints& kept,
                                   const std::vector<json::PatchRecord>& patches,
                                   const SignalCheck& check_signals) {
    console::ProgressBar bar(kept.size());
    bar.set_style("{msg} [{bar:40.cyan/blue}] {pos}/{len} ({per_sec})");
    bar.set_message("Assigning to patches");

    PatchAssignments assignments(patches.size());
    if (kept.size() == 0) {
        bar.finish_with_message("Assignment complete");
        return assignments;
    }
    // The check for point 0 comes before any point is looked at.
    if (std::optional<std::string> failed = check_signals()) assignment_error(*failed);

    if (patches.empty()) {
        // Nothing to assign, but the checks and the bar go over the points
        // all the same.
        for (std::size_t i = check_interval; i < kept.size(); i += check_interval) {
            if (std::optional<std::string> failed = check_signals()) assignment_error(*failed);
            if (i % bar_interval == 0) bar.set_position(i);
        }
        bar.finish_with_message("Assignment complete");
        return assignments;
    }

    const auto move_bar = [&](std::uint64_t done) {
        const std::uint64_t mark =
            std::min<std::uint64_t>(done, kept.size() - 1) / bar_interval * bar_interval;
        if (mark > bar.position()) bar.set_position(mark);
    };
    WatchedLoop loop(check_signals);
    if (patches.size() <= chunk_major_patches) {
        assign_by_chunks(kept, patches, assignments, loop, move_bar);
    } else {
        assign_by_patches(kept, patches, assignments, loop, move_bar);
    }
    if (loop.failure()) assignment_error(*loop.failure());
    bar.finish_with_message("Assignment complete");
    return assignments;
}

std::uint64_t write_patches(KeptPoints points, PatchAssignments assignments,
                            std::vector<std::string> output_files,
                            const SignalCheck& check_signals) {
    const std::size_t patch_count = assignments.size();
    SPLAT_ASSERT(output_files.size() == patch_count, "one output file per patch");

    console::ProgressBar bar(patch_count);
    bar.set_style("{msg} [{bar:40.cyan/blue}] {pos}/{len}");
    bar.set_message("Writing patches");

    auto shared = std::make_shared<WriterShared>();
    shared->jobs = plan_jobs(assignments, output_files);
    shared->points = std::move(points);
    shared->assignments = std::move(assignments);
    shared->output_files = std::move(output_files);
    shared->outcomes.resize(patch_count);

    // The writers are bounded by the worker pool's size: writing is memory
    // and system-call work, and more threads than processors would only
    // take turns.
    const std::size_t writer_count =
        std::min(shared->jobs.size(), std::max<std::size_t>(1, parallel::worker_count()));
    // Whatever ends the call early, the writers already started are let go
    // and finish every job on their own.
    struct Writers {
        std::vector<std::thread> threads;
        ~Writers() {
            for (std::thread& thread : threads)
                if (thread.joinable()) thread.detach();
        }
    } writers;
    writers.threads.reserve(writer_count);
    for (std::size_t w = 0; w < writer_count; ++w) {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            ++shared->running_writers;
        }
        try {
            writers.threads.emplace_back(writer_thread, shared);
        } catch (const std::system_error& error) {
            {
                std::lock_guard<std::mutex> lock(shared->mutex);
                --shared->running_writers;
            }
            raise_fault(std::string("failed to spawn thread: ") + error.what());
        }
    }

    std::size_t shown = 0;
    for (;;) {
        if (std::optional<std::string> failed = check_signals())
            throw Error(ErrorType::KeyboardInterrupt, "Interrupted: " + *failed);
        std::size_t completed;
        bool all_ended;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            completed = shared->completed_patches;
            all_ended = shared->running_writers == 0;
        }
        if (completed > shown) {
            shown = completed;
            bar.set_position(shown);
        }
        if (completed >= patch_count || all_ended) break;
        // Woken early when a patch completes or the last writer ends, so the
        // bar moves and the loop ends without waiting out the interval.
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->changed.wait_for(lock, watch_interval, [&] {
            return shared->completed_patches != completed || shared->running_writers == 0;
        });
    }
    bar.finish_with_message("Writing complete");

    for (std::thread& thread : writers.threads) thread.join();
    std::uint64_t total = 0;
    for (const PatchOutcome& outcome : shared->outcomes) {
        switch (outcome.state) {
            case PatchOutcome::State::Written: total += outcome.points; break;
            case PatchOutcome::State::Failed: throw Error(ErrorType::OSError, outcome.error);
            case PatchOutcome::State::Abnormal:
            case PatchOutcome::State::Pending:
                throw Error(ErrorType::RuntimeError, "Thread join failed");
        }
    }
    return total;
}

SplitResult split_ply(const json::ConfigRecord& config, const SignalCheck& check_signals) {
    SplitResult result;
    KeptPoints kept = read_points(config, check_signals);
    result.points_loaded = kept.size();
    PatchAssignments assignments = assign_to_patches(kept, config.patches, check_signals);
    // The writers use their own copies of the paths and never the Config.
    std::vector<std::string> output_files;
    output_files.reserve(config.patches.size());
    for (const json::PatchRecord& patch : config.patches) output_files.push_back(patch.output_file);
    result.total_points_written = write_patches(std::move(kept), std::move(assignments),
                                                std::move(output_files), check_signals);
    result.patches_written = config.patches.size();
    return result;
}

}  // namespace splat::split_point_cloud

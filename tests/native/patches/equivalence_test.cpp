// The planner against the plain reference planner on random inputs: the
// same rectangles in the same order, the same closing line, the same errors.
// The inputs lean on the cases where a fast path could go wrong: positions
// exactly on grid lines and window edges, repeated coordinates, dense rows
// (the rows fallback, with and without heavy rows), negative and zero
// buffers, NaN and infinite coordinates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "patches/planner.hpp"
#include "reference.hpp"
#include "test_support.hpp"

namespace {

using namespace splat::patches;
using patches_test::run;
using patches_test::same;
using patches_test::same_rects;

// The infinities and NaN are planted as coordinates to test how non-finite positions are handled.
constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// An empty optional stands for an argument left out, which describe prints as None.
struct Input {
    std::vector<Position> positions;
    std::optional<std::uint64_t> max_cameras;
    std::optional<double> buffer;
    std::optional<std::uint64_t> target_bins;
};

// The trace names the arguments and, with 17 significant digits, up to 40 positions exactly.
// Longer inputs end with their total count.
std::string describe(const Input& in) {
    std::ostringstream out;
    out.precision(17);
    out << "max_cameras " << (in.max_cameras ? std::to_string(*in.max_cameras) : "None")
        << " buffer " << (in.buffer ? std::to_string(*in.buffer) : "None") << " target_bins "
        << (in.target_bins ? std::to_string(*in.target_bins) : "None") << " positions";
    for (std::size_t i = 0; i < in.positions.size() && i < 40; ++i)
        out << " (" << in.positions[i].x << ", " << in.positions[i].y << ")";
    if (in.positions.size() > 40) out << " ... " << in.positions.size() << " in all";
    return out.str();
}

// Every draw comes from one seeded engine, so a failing round can be replayed from its seed. Both
// integer bounds are inclusive.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    double uniform(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng_);
    }
    bool chance(double p) { return uniform(0, 1) < p; }

    // Five fixed buffers, including zero and a negative value, come up 5 times in 7. Otherwise the
    // buffer is uniform in [0, 4).
    double buffer() {
        switch (integer(0, 6)) {
            case 0: return 0.0;
            case 1: return 0.25;
            case 2: return 1.5;
            case 3: return -0.3;
            case 4: return 0.5;
            default: return uniform(0, 4);
        }
    }

    // The arguments shared by all kinds are drawn first, and then the kind shapes the positions.
    // Kind 5 has no case, so it takes the default branch.
    Input make(int kind) {
        Input in;
        in.max_cameras = static_cast<std::uint64_t>(integer(1, 40));
        in.buffer = buffer();
        const int targets[] = {1, 2, 3, 4, 5, 7, 10, 12, 16, 20};
        in.target_bins = static_cast<std::uint64_t>(targets[integer(0, 9)]);
        const int n = integer(2, 250);
        auto& p = in.positions;
        switch (kind) {
            case 0: {  // uniform
                const double w = uniform(0.5, 200), h = uniform(0.5, 200);
                const double ox = uniform(-100, 100), oy = uniform(-100, 100);
                for (int i = 0; i < n; ++i) p.push_back({ox + uniform(0, w), oy + uniform(0, h)});
                break;
            }
            case 1: {  // small integers: ties, grid lines, window edges
                // Integer coordinates from 0 to w give heavy repeats. For example, w = h = 1
                // leaves four distinct points for up to 250 positions.
                const int w = integer(1, 20), h = integer(1, 20);
                for (int i = 0; i < n; ++i)
                    p.push_back(
                        {static_cast<double>(integer(0, w)), static_cast<double>(integer(0, h))});
                break;
            }
            case 2: {  // tenths and halves
                const double unit = chance(0.5) ? 0.1 : 0.5;
                const int w = integer(1, 60), h = integer(1, 60);
                for (int i = 0; i < n; ++i)
                    p.push_back({integer(0, w) * unit, integer(-h, h) * unit});
                break;
            }
            case 3: {  // dense rows: the rows fallback with plans
                const int rows = integer(1, 12);
                std::vector<double> ys;
                // Row heights are multiples of 0.05 in [0, 20]. Most points sit on these rows with
                // x in hundredths up to 3, and the lowered max_cameras makes rows exceed it.
                for (int r = 0; r < rows; ++r) ys.push_back(integer(0, 400) * 0.05);
                for (int i = 0; i < n; ++i) {
                    if (chance(0.85))
                        p.push_back({integer(0, 300) * 0.01, ys[integer(0, rows - 1)]});
                    else
                        p.push_back({uniform(0, 3), uniform(0, 20)});
                }
                in.max_cameras = static_cast<std::uint64_t>(integer(1, 12));
                break;
            }
            case 4: {  // clusters
                const int clusters = integer(1, 5);
                std::vector<Position> centres;
                for (int c = 0; c < clusters; ++c)
                    centres.push_back({uniform(-50, 50), uniform(-50, 50)});
                for (int i = 0; i < n; ++i) {
                    const Position& c = centres[integer(0, clusters - 1)];
                    p.push_back({c.x + uniform(-2, 2), c.y + uniform(-2, 2)});
                }
                break;
            }
            case 6: {  // flat: one point, a horizontal or a vertical line
                const double x0 = uniform(-5, 5), y0 = uniform(-5, 5);
                const int shape = integer(0, 2);
                for (int i = 0; i < n; ++i) {
                    // Offsets are half-unit steps up to 20. Shape 0 repeats a single point n
                    // times.
                    const double t = integer(0, 40) * 0.5;
                    p.push_back(shape == 0   ? Position{x0, y0}
                                : shape == 1 ? Position{x0 + t, y0}
                                             : Position{x0, y0 + t});
                }
                break;
            }
            case 7: {  // many NaN y among finite positions
                for (int i = 0; i < n; ++i)
                    p.push_back({integer(0, 40) * 0.25, chance(0.3) ? nan : uniform(0, 10)});
                break;
            }
            default: {  // lines, points and odd values
                const double x0 = uniform(-5, 5), y0 = uniform(-5, 5);
                for (int i = 0; i < n; ++i) {
                    switch (integer(0, 4)) {
                        case 0: p.push_back({x0, y0 + integer(0, 30)}); break;
                        case 1: p.push_back({x0 + integer(0, 30), y0}); break;
                        default: p.push_back({x0 + uniform(0, 8), y0 + uniform(0, 8)}); break;
                    }
                }
                // Up to three positions get one coordinate overwritten with NaN or an infinity.
                // The same position may be hit again.
                const int odd = integer(0, 3);
                for (int i = 0; i < odd; ++i) {
                    const double values[] = {nan, inf, -inf};
                    Position& q = p[integer(0, n - 1)];
                    (chance(0.5) ? q.x : q.y) = values[integer(0, 2)];
                }
                break;
            }
        }
        if (chance(0.05)) in.max_cameras = std::nullopt;
        if (chance(0.05)) in.buffer = std::nullopt;
        // This runs last, so it can also replace an absent max_cameras with zero.
        if (chance(0.03)) in.max_cameras = 0;
        return in;
    }

private:
    std::mt19937_64 rng_;
};

// The reference outcome decides what is checked. A fault only has to be a fault. A ValueError must
// match both type and text, and success must give the same rectangles.
void expect_same_outcome(const Input& in) {
    SCOPED_TRACE(describe(in));
    const reference::Outcome want =
        reference::patches(in.positions, in.max_cameras, in.buffer, in.target_bins);
    const auto got = run(in.positions, in.max_cameras, in.buffer, in.target_bins);
    switch (want.kind) {
        case reference::Kind::Fault: EXPECT_TRUE(got.fault) << "want a fault: " << want.text; break;
        case reference::Kind::ValueError:
            ASSERT_TRUE(got.error.has_value()) << "want ValueError " << want.text;
            EXPECT_EQ(*got.error, splat::ErrorType::ValueError);
            EXPECT_EQ(got.error_text, want.text);
            break;
        case reference::Kind::Ok:
            ASSERT_FALSE(got.fault) << got.fault_text;
            ASSERT_FALSE(got.error.has_value()) << got.error_text;
            EXPECT_TRUE(same_rects(got.boxes, want.boxes));
            break;
    }
    // The printed line is checked for every outcome. When the reference prints nothing, the output
    // must be empty.
    EXPECT_EQ(got.printed, want.printed ? closing_line(want.count, want.cost) : std::string());
}

TEST(Equivalence, ReferenceGivesTheWorkedExamples) {
    // The reference itself is checked on the worked examples of the programme.
    auto two = reference::patches({{0, 0}, {1, 1}}, {}, {}, {});
    // Two points with every argument left out give a single box and a cost of 1.0.
    EXPECT_TRUE(same_rects(two.boxes, {{-1.5, 2.5, -1.5, 2.5}}));
    EXPECT_EQ(closing_line(two.count, two.cost), closing_line(1, 1.0));

    std::vector<Position> clusters;
    for (double shift : {0.0, 100.0})
        for (double x : {0.0, 1.0, 2.0})
            for (double y : {0.0, 1.0}) clusters.push_back({x + shift, y});
    auto c = reference::patches(clusters, 6, 1.5, 10);
    // Two groups 100 apart, each 3 by 2, give one box each at a total cost of 33.0625.
    EXPECT_TRUE(same_rects(c.boxes, {{-1.5, 21.5, -1.5, 2.5}, {98.5, 121.5, -1.5, 2.5}}));
    EXPECT_EQ(closing_line(c.count, c.cost), closing_line(2, 33.0625));

    std::vector<Position> lines;
    for (int y = 0; y < 10; ++y) {
        lines.push_back({0, static_cast<double>(y)});
        lines.push_back({1, static_cast<double>(y)});
    }
    EXPECT_EQ(reference::patches(lines, 10, 0.2, 2).boxes.size(), 2u);
    // Twenty points in two columns give two boxes with a buffer of 0.2, but a ValueError with 0.5.
    EXPECT_EQ(reference::patches(lines, 10, 0.5, 2).kind, reference::Kind::ValueError);
}

TEST(Equivalence, RandomInputsOfEveryKind) {
    // The fixed seed makes the run repeatable. round % 8 cycles the kinds, giving each 400 rounds.
    Generator gen(20240611);
    for (int round = 0; round < 3200; ++round) {
        SCOPED_TRACE(round);
        expect_same_outcome(gen.make(round % 8));
        // Stopping at the first failure keeps the report down to one input's trace.
        if (HasFatalFailure() || HasFailure()) return;
    }
}

TEST(Equivalence, DefaultTargetBins) {
    // 101 columns and 5,151 strips, as with the defaults.
    Generator gen(77);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        Input in = gen.make(round % 5);
        // Leaving target_bins out makes the planner use its default, and only kinds 0 to 4 are
        // drawn here.
        in.target_bins = std::nullopt;
        expect_same_outcome(in);
    }
}

TEST(Equivalence, ManyHeavyRows) {
    // Many rows above max_cameras: the fallback checks the heavy rows of wide
    // strips and groups the points of narrow ones.
    Generator gen(5);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        Input in;
        const int rows = gen.integer(20, 60);
        for (int r = 0; r < rows; ++r) {
            // Heights are hundredths in [0, 20], so two rows can fall on the same y and form one
            // heavier row.
            const double y = gen.integer(0, 2000) * 0.01;
            const int len = gen.integer(3, 14);
            const double x0 = gen.uniform(0, 20);
            // Points on a row are 0.005 apart, so a row of 14 spans 0.065. With 2 to 6 cameras,
            // most rows are heavy.
            for (int i = 0; i < len; ++i) in.positions.push_back({x0 + i * 0.005, y});
        }
        in.max_cameras = static_cast<std::uint64_t>(gen.integer(2, 6));
        in.buffer = gen.buffer();
        in.target_bins = static_cast<std::uint64_t>(gen.integer(2, 14));
        expect_same_outcome(in);
    }
}

}  // namespace

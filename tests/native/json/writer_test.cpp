// The Config writer: layout, number forms, string escapes, round trip.
#include "json/records.hpp"
#include "json/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using namespace splat::json;

constexpr double inf = std::numeric_limits<double>::infinity();

// The expected text shows the layout: two-space indentation, keys in a fixed order, and the z
// bounds written under the keys "minZ" and "maxZ". The default-constructed patch writes null for
// all four bounds, the same as non-finite values are written.
TEST(Writer, TwoPatchExample) {
    ConfigRecord c;
    c.input_file = "cloud.ply";
    c.sample_percentage = 50;
    c.max_z = 12.5;
    // The expected text maps the values in order to min_x, min_y, max_x, max_y and output_file.
    // The integer 0 is written as 0.0, and 1e20 takes the exponent form.
    c.patches.push_back({0, -10.5, 100, 1e20, "a.bin"});
    PatchRecord unbounded;
    unbounded.output_file = "b.bin";
    c.patches.push_back(unbounded);
    EXPECT_EQ(config_to_json(c),
              "{\n"
              "  \"input_file\": \"cloud.ply\",\n"
              "  \"sample_percentage\": 50.0,\n"
              "  \"minZ\": null,\n"
              "  \"maxZ\": 12.5,\n"
              "  \"patches\": [\n"
              "    {\n"
              "      \"min_x\": 0.0,\n"
              "      \"min_y\": -10.5,\n"
              "      \"max_x\": 100.0,\n"
              "      \"max_y\": 1e20,\n"
              "      \"output_file\": \"a.bin\"\n"
              "    },\n"
              "    {\n"
              "      \"min_x\": null,\n"
              "      \"min_y\": null,\n"
              "      \"max_x\": null,\n"
              "      \"max_y\": null,\n"
              "      \"output_file\": \"b.bin\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

// A record with only input_file set writes sample_percentage as 100.0 and both z bounds as null.
// An empty patch list stays on one line as "[]".
TEST(Writer, FreshConfig) {
    ConfigRecord c;
    c.input_file = "a.ply";
    const std::string text = config_to_json(c);
    EXPECT_EQ(text,
              "{\n"
              "  \"input_file\": \"a.ply\",\n"
              "  \"sample_percentage\": 100.0,\n"
              "  \"minZ\": null,\n"
              "  \"maxZ\": null,\n"
              "  \"patches\": []\n"
              "}");
    // null is no number to the reader.
    try {
        parse_config(text);
        ADD_FAILURE() << "read back a null";
    } catch (const JsonError& e) {
        EXPECT_EQ(e.message(), "invalid type: null, expected f64 at line 4 column 14");
    }
}

// Integral values keep a ".0", and each value gets the shortest digits that read back to it. Plain
// decimal form covers magnitudes from 1e-5 up to just under 1e16, so 0.00001 is plain while
// 9.999999999999999e-6 is not. Outside that range the exponent form is used, with no plus sign and
// no leading zeros, as in 1e16 and 2.5e-7. Negative zero keeps its sign.
TEST(Writer, NumberForms) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {50, "50.0"},
        {-3, "-3.0"},
        {12.5, "12.5"},
        {-10.5, "-10.5"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {0.001234, "0.001234"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {9.999999999999999e-6, "9.999999999999999e-6"},
        {1e-6, "1e-6"},
        {2.5e-7, "2.5e-7"},
        {5e-324, "5e-324"},
        {1e15, "1000000000000000.0"},
        {123456789012345.6, "123456789012345.6"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1.2345678901234568e17, "1.2345678901234568e17"},
        {1e20, "1e20"},
        {-1e21, "-1e21"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        append_number(out, c.value);
        EXPECT_EQ(out, c.text);
    }
}

// NaN and both infinities are written as null, just as an unset bound is.
TEST(Writer, NonFiniteNumbersAreNull) {
    ConfigRecord c;
    c.input_file = "n";
    c.sample_percentage = std::nan("");
    c.min_z = inf;
    c.max_z = -inf;
    const std::string text = config_to_json(c);
    // One search over three adjacent keys also checks their order and separators. The whole text
    // is printed if it is not found.
    EXPECT_NE(text.find("\"sample_percentage\": null,\n  \"minZ\": null,\n  \"maxZ\": null,"),
              std::string::npos)
        << text;
}

TEST(Writer, StringEscapes) {
    struct Case {
        std::string text;
        std::string written;
    } cases[] = {
        {"q\"\\/", R"("q\"\\/")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
        {"\x7f\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
         "\"\x7f\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
        {"", R"("")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        std::string out;
        append_json_string(out, c.text);
        EXPECT_EQ(out, c.written);
        // and the reader takes it back
        EXPECT_EQ(parse_config("[" + out + ", 1, 2, 3, []]").input_file, c.text);
    }
}

// Random 64-bit patterns reinterpreted as doubles reach subnormals, negative zero and the
// extremes. The round trip must keep every bit.
TEST(Writer, FiniteRecordsReadBackExactly) {
    std::mt19937_64 rng(12345);
    auto random_double = [&] {
        for (;;) {
            const std::uint64_t b = rng();
            double d;
            std::memcpy(&d, &b, sizeof d);
            // NaN and infinity patterns are drawn again. Those values would be written as null,
            // and null does not read back.
            if (std::isfinite(d)) return d;
        }
    };
    for (int round = 0; round < 200; ++round) {
        ConfigRecord c;
        // The tab and the quote make the escapes part of every round trip.
        c.input_file = "in\t\"" + std::to_string(round);
        c.sample_percentage = random_double();
        c.min_z = random_double();
        // This is k·2^-e with k below 1000 and e below 1100. For example, k = 3 and e = 2 gives
        // 0.75, while a large e gives deep subnormals or zero.
        c.max_z = std::ldexp(static_cast<double>(rng() % 1000), -static_cast<int>(rng() % 1100));
        // round % 3 gives 0, 1 or 2 patches, so an empty list is covered too.
        for (int k = 0; k < round % 3; ++k)
            c.patches.push_back({random_double(), random_double(), random_double(), random_double(),
                                 "p" + std::to_string(k)});
        const std::string text = config_to_json(c);
        SCOPED_TRACE(text);
        const ConfigRecord back = parse_config(text);
        EXPECT_EQ(back.input_file, c.input_file);
        // The bitwise compare tells 0.0 from -0.0, which == would treat as equal.
        auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
        EXPECT_TRUE(same(back.sample_percentage, c.sample_percentage));
        EXPECT_TRUE(same(back.min_z, c.min_z));
        EXPECT_TRUE(same(back.max_z, c.max_z));
        ASSERT_EQ(back.patches.size(), c.patches.size());
        for (std::size_t k = 0; k < c.patches.size(); ++k) {
            EXPECT_TRUE(same(back.patches[k].min_x, c.patches[k].min_x));
            EXPECT_TRUE(same(back.patches[k].min_y, c.patches[k].min_y));
            EXPECT_TRUE(same(back.patches[k].max_x, c.patches[k].max_x));
            EXPECT_TRUE(same(back.patches[k].max_y, c.patches[k].max_y));
            EXPECT_EQ(back.patches[k].output_file, c.patches[k].output_file);
        }
    }
}

}  // namespace

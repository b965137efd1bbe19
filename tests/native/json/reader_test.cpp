// Reader cases beyond the reference vectors: number classification and
// rounding, string escapes in messages and keys, where record-level errors
// are placed, skipped values, and text that is not UTF-8.
#include "json/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

using namespace splat::json;

// Calls parse on the text and returns the JsonError message, or "no error" if it returns; the auto
// parameter makes this a template, so any parse function taking the text fits.
std::string error_of(std::string_view text, auto parse) {
    try {
        parse(text);
    } catch (const JsonError& e) {
        return e.message();
    }
    return "no error";
}

std::string config_error(std::string_view text) { return error_of(text, parse_config); }
std::string clean_error(std::string_view text) { return error_of(text, parse_clean_config); }

// A Config whose sample_percentage is the given number text.
double sample(const std::string& number) {
    // The array form of the record, with sample_percentage as its second element; the prefix is
    // six bytes, so the number starts at column 7.
    return parse_config("[\"c\", " + number + ", 0, 0, []]").sample_percentage;
}

// Compares doubles by bit pattern, so 0.0 and -0.0 differ and a result one unit off the expected
// rounding fails.
std::uint64_t bits(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// The last two texts lie at or past the ends of the 64-bit integer ranges, yet still read as the
// nearest double, since the field is a double.
TEST(Reader, FloatsAreCorrectlyRounded) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"0.1", 0.1},
        {"9007199254740993", 9007199254740992.0},  // a tie: to even
        // Just above the tie, by digits far beyond the first 19.
        {"9007199254740993.00000000000000000001", 9007199254740994.0},
        {"9007199254740993000000000000000000001e-21", 9007199254740994.0},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"2.4703282292062328e-324", 5e-324},                 // above half the smallest subnormal
        {"1.7976931348623158e308", 1.7976931348623157e308},  // rounds down to the largest
        {"123456789012345678901234567890", 1.2345678901234568e29},
        {"1E2", 100.0},
        {"1e+2", 100.0},
        {"0.5e-0", 0.5},
        {"18446744073709551615", 18446744073709551615.0},
        {"-9223372036854775809", -9223372036854775808.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bits(sample(c.text)), bits(c.value));
    }
}

// Underflow gives a zero, never an error, and a zero mantissa stays zero under any exponent;
// fraction digits that push an exponent already at the 32-bit minimum lower still give zero.
TEST(Reader, TinyNumbersBecomeZeroWithTheirSign) {
    for (const char* text : {"1e-400", "2e-324", "0e99999999999", "1e-99999999999",
                             "0.0000000000000000000000001e-2147483647", "0.0", "0"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(bits(sample(text)), bits(0.0));
    }
    for (const char* text : {"-1e-400", "-1e-99999999999", "-0", "-0.0"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(bits(sample(text)), bits(-0.0));
    }
}

// Every number starts at column 7: the 22-byte first one ends at 28; in 1e99999999999 the exponent
// digits start at column 9 and the tenth, at 18, passes 2147483647; 0.01e2147483648 passes it at
// its last digit, column 21.
TEST(Reader, NumbersOutOfRange) {
    // Placed after the number, except for an exponent beyond 32 bits, which
    // is refused at the digit that makes it too long.
    EXPECT_EQ(config_error("[\"c\", 1.7976931348623159e308, 0, 0, []]"),
              "number out of range at line 1 column 28");
    EXPECT_EQ(config_error("[\"c\", -1e309, 0, 0, []]"), "number out of range at line 1 column 12");
    EXPECT_EQ(config_error("[\"c\", 1e2147483647, 0, 0, []]"),
              "number out of range at line 1 column 18");
    EXPECT_EQ(config_error("[\"c\", 1e99999999999, 0, 0, []]"),
              "number out of range at line 1 column 18");
    EXPECT_EQ(config_error("[\"c\", 0.01e2147483648, 0, 0, []]"),
              "number out of range at line 1 column 21");
    // Skipped values are checked for form only.
    EXPECT_NO_THROW(parse_config(R"({"input_file": "c", "patches": [], "x": 1e99999})"));
}

// A top-level value where the record is expected: a number is named an integer when it fits u64 or
// i64, otherwise a float; type errors sit at the value's last byte, EOF errors at the last byte
// read, syntax errors at the offending byte.
TEST(Reader, IntegerOrFloatInMessages) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"0", "invalid type: integer `0`, expected struct Config at line 1 column 1"},
        {"18446744073709551615",
         "invalid type: integer `18446744073709551615`, expected struct Config at line 1 column 20"},
        {"18446744073709551616",
         "invalid type: floating point `1.8446744073709552e19`, expected struct Config at line 1 "
         "column 20"},
        {"-9223372036854775808",
         "invalid type: integer `-9223372036854775808`, expected struct Config at line 1 column 20"},
        {"-9223372036854775809",
         "invalid type: floating point `-9.223372036854776e18`, expected struct Config at line 1 "
         "column 20"},
        // A minus zero keeps its sign, as a float.
        {"-0", "invalid type: floating point `-0.0`, expected struct Config at line 1 column 2"},
        {"1.0", "invalid type: floating point `1.0`, expected struct Config at line 1 column 3"},
        {"25e-8",
         "invalid type: floating point `2.5e-7`, expected struct Config at line 1 column 5"},
        {"null", "invalid type: null, expected struct Config at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e-", "EOF while parsing a value at line 1 column 3"},
        {"00", "invalid number at line 1 column 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(config_error(c.text), c.message);
    }
}

// min_neighbors is a u64: a negative integer is an invalid value, while -0, read as a float, is an
// invalid type; col is the column of the space before the value, so at(n) names its nth byte and
// at(0) the byte before an array.
TEST(Reader, UnsignedField) {
    const std::string head =
        R"({"input_file": "i", "output_file": "o", "max_area": 1, "min_neighbors": )";
    auto with = [&](const std::string& v) { return head + v + "}"; };
    EXPECT_EQ(parse_clean_config(with("0")).min_neighbors, 0u);
    EXPECT_EQ(parse_clean_config(with("18446744073709551615")).min_neighbors,
              18446744073709551615ull);
    const std::size_t col = head.size();
    auto at = [&](std::size_t n) { return " at line 1 column " + std::to_string(col + n); };
    EXPECT_EQ(clean_error(with("-0")), "invalid type: floating point `-0.0`, expected u64" + at(2));
    EXPECT_EQ(clean_error(with("-9223372036854775808")),
              "invalid value: integer `-9223372036854775808`, expected u64" + at(20));
    EXPECT_EQ(clean_error(with("1.5")), "invalid type: floating point `1.5`, expected u64" + at(3));
    EXPECT_EQ(clean_error(with("null")), "invalid type: null, expected u64" + at(4));
    EXPECT_EQ(clean_error(with("[1]")), "invalid type: sequence, expected u64" + at(0));
    EXPECT_EQ(clean_error(with("false")), "invalid type: boolean `false`, expected u64" + at(5));
}

// An empty string and -0 are kept as given; only null leaves an optional empty.
TEST(Reader, OptionalFields) {
    CleanConfig c = parse_clean_config(
        R"({"input_file": "i", "output_file": "o", "max_area": 1, "discarded_file": "", "min_x": -0,
            "colmap_points_file": null})");
    ASSERT_TRUE(c.discarded_file.has_value());
    EXPECT_EQ(*c.discarded_file, "");
    ASSERT_TRUE(c.min_x.has_value());
    EXPECT_TRUE(std::signbit(*c.min_x));
    EXPECT_FALSE(c.colmap_points_file.has_value());
    // Array form, where the third element is discarded_file: counting bytes puts 5 at column 12,
    // and the type error comes although the array has only ten elements.
    EXPECT_EQ(clean_error(R"(["i", "o", 5, null, null, null, null, null, null, 1])"),
              "invalid type: integer `5`, expected a string at line 1 column 12");
    // nil parts from null at its second byte, column 13.
    EXPECT_EQ(clean_error(R"(["i", "o", nil])"), "expected ident at line 1 column 13");
    // Twelve elements: seven nulls fill discarded_file through max_z and 1 is max_area; null is
    // then allowed for colmap_points_file but not for min_neighbors.
    EXPECT_EQ(clean_error(R"(["i", "o", null, null, null, null, null, null, null, 1, null, null])"),
              "invalid type: null, expected u64 at line 1 column 66");
    // Thirteen elements, every optional one given.
    c = parse_clean_config(R"(["i", "o", "d", 1, 2, 3, 4, 5, 6, 7, "p", 8, 9])");
    // Element order is input_file, output_file, discarded_file, min_x, min_y, min_z, max_x, max_y,
    // max_z, max_area, colmap_points_file, min_neighbors, radius, so 6 lands in max_z.
    EXPECT_EQ(*c.max_z, 6.0);
    EXPECT_EQ(c.max_area, 7.0);
    EXPECT_EQ(*c.colmap_points_file, "p");
    EXPECT_EQ(c.min_neighbors, 8u);
    EXPECT_EQ(c.radius, 9.0);
}

// In the first three cases the repeated key's closing quote is at column 32: three spaces end at
// 35, a space and brace put the brace at 34, and a space before 5 gives 33.
TEST(Reader, RecordErrorsArePlacedAfterTheEndIsLookedFor) {
    // A repeated key: after the white space that follows it, and after a
    // closing brace if one comes next.
    EXPECT_EQ(config_error(R"({"input_file": "c", "input_file"   : "d"})"),
              "duplicate field `input_file` at line 1 column 35");
    EXPECT_EQ(config_error(R"({"input_file": "c", "input_file" })"),
              "duplicate field `input_file` at line 1 column 34");
    // A repeated key is refused before its colon is looked for.
    EXPECT_EQ(config_error(R"({"input_file": "c", "input_file" 5})"),
              "duplicate field `input_file` at line 1 column 33");
    // Missing fields come after the whole object; errors inside come first.
    EXPECT_EQ(config_error(R"({"x": [1, 2, 3 }, "input_file": "c"})"),
              "expected `,` or `]` at line 1 column 16");
    EXPECT_EQ(config_error("{\n  \"patches\": []\n}"),
              "missing field `input_file` at line 3 column 1");
    // Too short an array: after its closing bracket.
    EXPECT_EQ(config_error("[\"c\", 50 ]"),
              "invalid length 4, expected struct Config with 5 elements at line 1 column 10");
    // An array with all its fields may not go on, with or without a comma.
    EXPECT_EQ(config_error(R"(["c", 50, -1, 1, [] x])"), "trailing characters at line 1 column 21");
    EXPECT_EQ(config_error(R"(["c", 50, -1, 1, [])"),
              "EOF while parsing a list at line 1 column 19");
    // A missing comma is found at the next value's first byte, column 6; a leading comma is no
    // value in an array and no key in an object.
    EXPECT_EQ(config_error(R"(["c" 50])"), "expected `,` or `]` at line 1 column 6");
    EXPECT_EQ(config_error(R"([,"c"])"), "expected value at line 1 column 2");
    EXPECT_EQ(config_error(R"({,})"), "key must be a string at line 1 column 2");
    EXPECT_EQ(config_error(R"({"input_file": "c", "patches": [] ,)"),
              "EOF while parsing a value at line 1 column 35");
}

TEST(Reader, KeysAreDecodedAndMatchedExactly) {
    ConfigRecord c = parse_config(
        R"({"input\u005ffile": "c", "patches": [], "Input_file": 1, "minz": 2, "min_z": 3, "maxZ": 4})");
    EXPECT_EQ(c.input_file, "c");
    EXPECT_TRUE(std::isinf(c.min_z));
    EXPECT_EQ(c.max_z, 4.0);
    // A key with no matching field is still decoded: the bad escape letter x is at column 38.
    EXPECT_EQ(config_error(R"({"input_file": "c", "patches": [], "\x": 1})"),
              "invalid escape at line 1 column 38");
    // The error is placed at the escape's last hex digit, column 42.
    EXPECT_EQ(config_error(R"({"input_file": "c", "patches": [], "\udc00": 1})"),
              "lone leading surrogate in hex escape at line 1 column 42");
}

TEST(Reader, Strings) {
    ConfigRecord c = parse_config(
        R"({"input_file": "\u0000\u001f\u007f\u00e9\u20ac\uD834\uDD1E\/", "patches": []})");
    EXPECT_EQ(c.input_file, std::string("\0\x1f\x7f\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e/", 13));
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"(["\ud800\u0041"])", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"(["\ud800\ud800"])", "lone leading surrogate in hex escape at line 1 column 14"},
        {R"(["\ud800\n"])", "unexpected end of hex escape at line 1 column 10"},
        {R"(["\ud800)", "EOF while parsing a string at line 1 column 8"},
        {R"(["\ud800\)", "EOF while parsing a string at line 1 column 9"},
        {R"(["\ud800\u12)", "EOF while parsing a string at line 1 column 12"},
        {R"(["\u12)", "EOF while parsing a string at line 1 column 6"},
        {R"(["\uzzzz"])", "invalid escape at line 1 column 5"},
        {R"(["\)", "EOF while parsing a string at line 1 column 3"},
        {R"(["abc)", "EOF while parsing a string at line 1 column 5"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(config_error(k.text), k.message);
    }
}

TEST(Reader, StringsInMessagesAreQuotedWithEscapes) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {R"("a\"b\\c")", R"("a\"b\\c")"},
        {R"("\n\t\r\u0000\u0001\u007f")", R"("\n\t\r\0\u{1}\u{7f}")"},
        {R"("é中😀")", R"("é中😀")"},
        {R"("\u00a0\u00ad\u0301\u200b\u2028\ue000\ufeff")",
         R"("\u{a0}\u{ad}\u{301}\u{200b}\u{2028}\u{e000}\u{feff}")"},
        {R"("e\u0301")", R"("e\u{301}")"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        const std::string message = config_error(k.text);
        // Only the part before ", expected" is compared, leaving out the tail that names the
        // record.
        EXPECT_EQ(message.substr(0, message.find(", expected")),
                  std::string("invalid type: string ") + k.shown);
    }
}

// Lone surrogates inside a skipped string and a number far out of range are accepted, since a
// skipped value is neither decoded nor converted.
TEST(Reader, SkippedValues) {
    const std::string head = R"({"input_file": "c", "patches": [], "x": )";
    auto run = [&](const std::string& v) { return config_error(head + v + "}"); };
    for (const char* ok : {R"("\ud800")", R"("\udc00\ud800x")", "-0.0e+00", "[]", "{}",
                           R"([{}, [], {"a": [{"b": {}}]}, "s", 1, true, false, null])",
                           "123456789012345678901234567890e99999999999999"}) {
        SCOPED_TRACE(ok);
        EXPECT_EQ(run(ok), "no error");
    }
    const std::size_t col = head.size();
    auto at = [&](std::size_t n) { return " at line 1 column " + std::to_string(col + n); };
    // In a skipped value, "-" and "1." are invalid numbers at the following brace, at(2) and
    // at(3), where at top level the same texts end the input and give an EOF error.
    EXPECT_EQ(run("-"), "invalid number" + at(2));
    EXPECT_EQ(run("1."), "invalid number" + at(3));
    EXPECT_EQ(run("01"), "invalid number" + at(2));
    EXPECT_EQ(run("[1 2]"), "expected `,` or `]`" + at(4));
    // Object syntax errors land on the byte that breaks the form: 1 at(6) where the colon should
    // be, "b" at(9) where a comma should be.
    EXPECT_EQ(run(R"({"a" 1})"), "expected `:`" + at(6));
    EXPECT_EQ(run(R"({"a": 1 "b": 2})"), "expected `,` or `}`" + at(9));
    EXPECT_EQ(run("[,1]"), "expected value" + at(2));
    EXPECT_EQ(run("{,}"), "key must be a string" + at(2));
    EXPECT_EQ(run("[}"), "expected value" + at(2));
    EXPECT_EQ(run("{]"), "key must be a string" + at(2));
    EXPECT_EQ(run(R"("\u00g0")"), "invalid escape" + at(6));
    EXPECT_EQ(run("fals"), "expected ident" + at(5));
    // An unfinished skipped value gives an EOF at the last byte, here the trailing space at(4) of
    // "[1, ".
    EXPECT_EQ(config_error(head + "[1, "), "EOF while parsing a value" + at(4));
    EXPECT_EQ(config_error(head + "{\"a\": 1"), "EOF while parsing an object" + at(7));
    EXPECT_EQ(config_error(head + "{\"a\""), "EOF while parsing an object" + at(4));
    EXPECT_EQ(config_error(head + "\"abc"), "EOF while parsing a string" + at(4));
}

TEST(Reader, LinesAndColumns) {
    // Columns count bytes from the start of the line; a carriage return is
    // an ordinary byte of its line.
    EXPECT_EQ(config_error("{\r\n\"input_file\": 5}"),
              "invalid type: integer `5`, expected a string at line 2 column 15");
    EXPECT_EQ(config_error("{\"input_file\": \"\xc3\xa9\", \"patches\": [],\n\n  \"x\": ?}"),
              "expected value at line 3 column 8");
    // After a newline the column is 0 until a byte of the new line is read.
    EXPECT_EQ(config_error("\n"), "EOF while parsing a value at line 2 column 0");
    // A raw newline inside a string is a control character, reported on the new line at column 0.
    EXPECT_EQ(
        config_error("{\"input_file\": \"a\nb\"}"),
        "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0");
}

TEST(Reader, TextThatIsNotUtf8) {
    // A string that keeps its text must be UTF-8: the error comes after the
    // closing quotation mark.
    for (const char* bad :
         {"\xff", "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"}) {
        SCOPED_TRACE(bad);
        const std::string text = std::string("{\"input_file\": \"") + bad + "\", \"patches\": []}";
        // find locates the closing quote by the "\", " that follows it; adding one turns its index
        // into its column.
        const std::size_t close = text.find("\", ") + 1;
        EXPECT_EQ(config_error(text),
                  "invalid unicode code point at line 1 column " + std::to_string(close));
    }
    // Keys are decoded too, so a bad byte in one is placed at the key's closing quote, column 38.
    EXPECT_EQ(config_error("{\"input_file\": \"c\", \"patches\": [], \"\xff\": 1}"),
              "invalid unicode code point at line 1 column 38");
    // A skipped string is not decoded.
    EXPECT_NO_THROW(parse_config("{\"input_file\": \"c\", \"patches\": [], \"x\": \"\xff\"}"));
    // Outside strings such a byte is no JSON value.
    EXPECT_EQ(config_error("\xff"), "expected value at line 1 column 1");
}

}  // namespace

// Hostile texts: deep nesting, huge strings and numbers. Each ends in a
// result or a message.
#include "json/records.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace splat::json;

// Nesting depth for every deep case; the expected columns below are computed from it.
constexpr std::size_t depth = 1'000'000;

// Returns the JsonError message, or "no error" when parse_config returns; any other exception is
// not caught here.
std::string config_error(const std::string& text) {
    try {
        parse_config(text);
    } catch (const JsonError& e) {
        return e.message();
    }
    return "no error";
}

// A Config with its required fields and an unknown key "x", so whatever follows is a skipped
// value; its length is the column of the space just before that value.
const std::string config_head = R"({"input_file": "c", "patches": [], "x": )";

// Columns count bytes from 1, so a column equal to a text's length names its last byte.
std::string at(std::size_t column) { return " at line 1 column " + std::to_string(column); }

TEST(Hostile, DeepArraysInASkippedValue) {
    const std::string open(depth, '[');
    const std::string close(depth, ']');
    EXPECT_EQ(config_error(config_head + open + close + "}"), "no error");
    const std::string text = config_head + open;
    EXPECT_EQ(config_error(text), "EOF while parsing a list" + at(text.size()));
    // All depth arrays close, then the extra bracket stands where the object needs a comma or
    // brace, at column head + depth + 1 (the digit) + depth + 1.
    EXPECT_EQ(config_error(config_head + open + "1" + close + "]"),
              "expected `,` or `}`" + at(config_head.size() + 2 * depth + 2));
}

TEST(Hostile, DeepObjectsInASkippedValue) {
    std::string text = config_head;
    for (std::size_t k = 0; k < depth; ++k) text += "{\"a\":";
    text += "[]";
    text.append(depth, '}');
    // The extra brace closes the outer record; without it the reader runs out at the last byte,
    // inside that record.
    EXPECT_EQ(config_error(text + "}"), "no error");
    EXPECT_EQ(config_error(text), "EOF while parsing an object" + at(text.size()));
}

TEST(Hostile, DeepNestingWhereARecordIsExpected) {
    const std::string open(depth, '[');
    // The outer bracket starts the array form of the record, whose first element must be a string,
    // so the first inner bracket is refused without going deeper; as in the other sequence cases,
    // the column is the one before that bracket.
    EXPECT_EQ(config_error(open), "invalid type: sequence, expected a string" + at(1));
    EXPECT_EQ(config_error(std::string(depth, '{')), "key must be a string" + at(2));
    const std::string patches = R"({"input_file": "c", "patches": )";
    EXPECT_EQ(config_error(patches + open),
              "invalid type: sequence, expected f64" + at(patches.size() + 2));
    EXPECT_EQ(config_error(R"({"input_file": )" + open),
              "invalid type: sequence, expected a string" + at(15));
}

TEST(Hostile, HugeString) {
    const std::size_t size = 100'000'000;
    std::string text = R"({"patches": [], "input_file": ")";
    const std::size_t head = text.size();
    text.append(size, 'a');
    text += "\"}";
    EXPECT_EQ(parse_config(text).input_file.size(), size);
    text.resize(head + size);  // unterminated
    // With the closing quote and brace cut off, the reader reaches the end of text inside the
    // string.
    EXPECT_EQ(config_error(text), "EOF while parsing a string" + at(text.size()));
    // A control byte halfway is reported instead of the missing quote; its zero-based index head +
    // size / 2 becomes column head + size / 2 + 1.
    text[head + size / 2] = '\x01';
    EXPECT_EQ(config_error(text),
              "control character (\\u0000-\\u001F) found while parsing a string" +
                  at(head + size / 2 + 1));
}

TEST(Hostile, HugeNumbers) {
    const std::size_t digits = 10'000'000;
    const std::string head = R"({"input_file": "c", "patches": [], "maxZ": )";
    // One followed by ten million zeros is beyond any double and is reported at its last digit.
    EXPECT_EQ(config_error(head + "1" + std::string(digits, '0') + "}"),
              "number out of range" + at(head.size() + digits + 1));
    EXPECT_EQ(parse_config(head + "0." + std::string(digits, '0') + "1}").max_z, 0.0);
    // The same digits scaled by e-10000000 give exactly 1, so digits and exponent are combined
    // before the range is judged.
    EXPECT_EQ(parse_config(head + "1" + std::string(digits, '0') + "e-" + std::to_string(digits) +
                           "}")
                  .max_z,
              1.0);
    // Under the skipped key the same number is checked for form only.
    EXPECT_EQ(config_error(config_head + "1" + std::string(digits, '0') + "}"), "no error");
}

}  // namespace

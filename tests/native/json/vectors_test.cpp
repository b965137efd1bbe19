// The reference vectors: one JSON object a line with "kind", "text" and
// "expect" ("OK " and the record as compact JSON, or "ERR " and the message;
// for to_json, "OK " and the written text as a JSON string).
#include "json/records.hpp"
#include "json/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace splat::json;

// ---- reading the vector files: flat objects of string values only

// The test's own UTF-8 encoder, kept apart from the reader's on purpose: the
// expected texts of the vectors are decoded with it, so a fault in the
// reader's encoder cannot hide behind the same fault here.
void put_utf8(std::string& out, std::uint32_t cp) {
    // Picks the length by range: below 0x80 one byte, below 0x800 two, below 0x10000 three, else
    // four; for U+00E9, 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29, giving 0xC3 0xA9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads one vector line; it holds a reference, so the line must outlive the parser, and i is the
// read position shared by every method.
struct LineParser {
    const std::string& s;
    std::size_t i = 0;

    // Only spaces and tabs are skipped; lines arrive without their newline.
    void ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    void expect(char c) {
        ws();
        // Skips blanks first; a mismatch throws std::runtime_error, not a JsonError, so a
        // malformed vector file fails the test as an exception.
        if (i >= s.size() || s[i] != c) throw std::runtime_error(std::string("expected ") + c);
        ++i;
    }
    unsigned hex4() {
        // Parses the characters at i as hex and always moves past four.
        unsigned v = std::stoul(s.substr(i, 4), nullptr, 16);
        i += 4;
        return v;
    }
    std::string string() {
        expect('"');
        std::string out;
        // at throws if the line ends before the closing quote.
        while (s.at(i) != '"') {
            char c = s[i++];
            if (c != '\\') {
                out += c;
                continue;
            }
            char e = s.at(i++);
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    std::uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF && s.compare(i, 2, "\\u") == 0) {
                        i += 2;
                        std::uint32_t lo = hex4();
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                default: out += e;
            }
        }
        // Steps past the closing quote.
        ++i;
        return out;
    }
    // Values must be strings; a key is read before any check for the brace, so at least one member
    // is needed, and a repeated key keeps its last value.
    std::map<std::string, std::string> object() {
        std::map<std::string, std::string> out;
        expect('{');
        for (;;) {
            std::string key = string();
            expect(':');
            out[key] = string();
            ws();
            // Stops on the brace without consuming it; anything after it on the line is ignored.
            if (s.at(i) == '}') break;
            expect(',');
        }
        return out;
    }
};

struct Vector {
    int line;
    std::string kind, text, expect;
};

std::vector<Vector> load(const std::string& name) {
    // SPLAT_TEST_DATA names the data directory; a missing file records a failure, yields no lines
    // and returns empty, which every caller then refuses.
    std::ifstream in(std::string(SPLAT_TEST_DATA) + "/json/" + name);
    EXPECT_TRUE(in) << "missing vector file " << name;
    std::vector<Vector> out;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // number counts blank lines too, so it matches the line in the file.
        ++number;
        if (line.empty()) continue;
        auto obj = LineParser{line}.object();
        // at throws if kind, text or expect is missing.
        out.push_back({number, obj.at("kind"), obj.at("text"), obj.at("expect")});
    }
    return out;
}

// ---- compact JSON of the parsed records, infinities as null

struct Compact {
    // out holds members without the outer braces; first suppresses the comma before the first key.
    std::string out;
    bool first = true;

    void key(const char* k) {
        out += first ? "" : ",";
        first = false;
        append_json_string(out, k);
        out += ':';
    }
    // Non-finite values are written as null, so an infinite default such as that of an absent minZ
    // appears as null.
    void value(double v) {
        if (std::isfinite(v))
            append_number(out, v);
        else
            out += "null";
    }
    void value(const std::string& v) { append_json_string(out, v); }
    void value(bool v) { out += v ? "true" : "false"; }
    void value(std::uint64_t v) { out += std::to_string(v); }
    // An absent optional is null; a present one uses the overload for its value, so an absent
    // double and an infinite one read alike.
    template <class T>
    void value(const std::optional<T>& v) {
        if (v)
            value(*v);
        else
            out += "null";
    }
    template <class T>
    void member(const char* k, const T& v) {
        key(k);
        value(v);
    }
    template <class T, class F>
    void list(const char* k, const std::vector<T>& items, F each) {
        key(k);
        out += '[';
        for (std::size_t n = 0; n < items.size(); ++n) {
            if (n) out += ',';
            Compact inner;
            inner.out = "{";
            each(inner, items[n]);
            out += inner.out + "}";
        }
        out += ']';
    }
};

// Members are written in a fixed order, and each expect text must match that order byte for byte.
std::string compact(const SplitCamerasConfig& c) {
    Compact j;
    j.member("input_path", c.input_path);
    j.member("min_z", c.min_z);
    j.member("max_z", c.max_z);
    j.member("save_points3d", c.save_points3d);
    j.list("patches", c.patches, [](Compact& p, const CameraPatchConfig& q) {
        p.member("min_x", q.min_x);
        p.member("min_y", q.min_y);
        p.member("max_x", q.max_x);
        p.member("max_y", q.max_y);
        p.member("output_path", q.output_path);
    });
    return "{" + j.out + "}";
}

// minZ and maxZ are the record's JSON keys, not its C++ member names.
std::string compact(const ConfigRecord& c) {
    Compact j;
    j.member("input_file", c.input_file);
    j.member("sample_percentage", c.sample_percentage);
    j.member("minZ", c.min_z);
    j.member("maxZ", c.max_z);
    j.list("patches", c.patches, [](Compact& p, const PatchRecord& q) {
        p.member("min_x", q.min_x);
        p.member("min_y", q.min_y);
        p.member("max_x", q.max_x);
        p.member("max_y", q.max_y);
        p.member("output_file", q.output_file);
    });
    return "{" + j.out + "}";
}

std::string compact(const CleanConfig& c) {
    Compact j;
    j.member("input_file", c.input_file);
    j.member("output_file", c.output_file);
    j.member("discarded_file", c.discarded_file);
    j.member("min_x", c.min_x);
    j.member("min_y", c.min_y);
    j.member("min_z", c.min_z);
    j.member("max_x", c.max_x);
    j.member("max_y", c.max_y);
    j.member("max_z", c.max_z);
    j.member("max_area", c.max_area);
    j.member("colmap_points_file", c.colmap_points_file);
    j.member("min_neighbors", c.min_neighbors);
    j.member("radius", c.radius);
    return "{" + j.out + "}";
}

// input_files is written by hand because list() writes only objects.
std::string compact(const MergeConfig& c) {
    Compact j;
    j.key("input_files");
    j.out += '[';
    for (std::size_t n = 0; n < c.input_files.size(); ++n) {
        if (n) j.out += ',';
        append_json_string(j.out, c.input_files[n]);
    }
    j.out += ']';
    j.member("output_file", c.output_file);
    return "{" + j.out + "}";
}

// "OK <compact>" or "ERR <message>"
template <class Parse>
std::string outcome(Parse parse, const std::string& text) {
    // Only JsonError becomes an ERR outcome; any other exception fails the test.
    try {
        return "OK " + compact(parse(text));
    } catch (const JsonError& e) {
        return std::string("ERR ") + e.message();
    }
}

// ASSERT on kind stops at the first line of another kind, while EXPECT on the outcome lets later
// lines still run; the trace names the file line and its text.
void run_file(const std::string& name, const std::string& kind,
              const std::function<std::string(const std::string&)>& run) {
    auto vectors = load(name);
    ASSERT_FALSE(vectors.empty());
    for (const Vector& v : vectors) {
        SCOPED_TRACE(name + " line " + std::to_string(v.line) + ": " + v.text);
        ASSERT_EQ(v.kind, kind);
        EXPECT_EQ(run(v.text), v.expect);
    }
}

TEST(Vectors, SplitCameras) {
    run_file("split_cameras.jsonl", "split_cameras",
             [](const std::string& t) { return outcome(parse_split_cameras_config, t); });
}

TEST(Vectors, Config) {
    run_file("config.jsonl", "config",
             [](const std::string& t) { return outcome(parse_config, t); });
}

TEST(Vectors, Clean) {
    run_file("clean.jsonl", "clean",
             [](const std::string& t) { return outcome(parse_clean_config, t); });
}

TEST(Vectors, Merge) {
    run_file("merge.jsonl", "merge",
             [](const std::string& t) { return outcome(parse_merge_config, t); });
}

// The expect text after "OK " is itself a quoted JSON string, decoded with LineParser before it is
// compared with config_to_json of the parsed record.
TEST(Vectors, ToJson) {
    auto vectors = load("to_json.jsonl");
    ASSERT_FALSE(vectors.empty());
    for (const Vector& v : vectors) {
        SCOPED_TRACE("to_json.jsonl line " + std::to_string(v.line) + ": " + v.text);
        ASSERT_EQ(v.kind, "to_json");
        ASSERT_EQ(v.expect.substr(0, 3), "OK ");
        const std::string quoted = v.expect.substr(3);
        const std::string expected = LineParser{quoted}.string();
        EXPECT_EQ(config_to_json(parse_config(v.text)), expected);
    }
}

}  // namespace

// The configuration reader, on all four records at once. For each record the
// reader either succeeds or throws JsonError with one of its messages,
// followed by " at line L column C" naming a position that exists in the
// text. A record read is written back as canonical JSON, which must read
// back to the same record (every double bit for bit), as must the module's
// own text of a Config; text fields are valid UTF-8. The heap held stays within a small multiple of
// the text's size.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "json/records.hpp"
#include "json/text.hpp"
#include "support.hpp"

namespace {

using namespace splat::json;

// ---- the message forms ----

constexpr std::string_view fixed_messages[] = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
};

// Pairs a record name that the reader's messages may name with its field count. The count is the
// number of elements that a list form of the record must have.
struct RecordName {
    std::string_view name;
    std::size_t fields;
};
// Holds every record whose name may follow "struct " in an expected type. It includes the two
// nested records, CameraPatchConfig and Patch, whose field counts match the five keys their
// canonical objects write.
constexpr RecordName record_names[] = {
    {"CameraPatchConfig", 5},
    {"SplitCamerasConfig", 5},
    {"CleanConfig", 13},
    {"MergeConfig", 2},
    {"Patch", 5},
    {"Config", 5},
};

// A "duplicate field" or "missing field" message passes only if it names one of these. Config's
// bounds appear under their spelling in the text, minZ and maxZ.
constexpr std::string_view field_names[] = {
    "min_x",
    "min_y",
    "max_x",
    "max_y",
    "output_path",
    "input_path",
    "min_z",
    "max_z",
    "save_points3d",
    "patches",
    "input_file",
    "output_file",
    "discarded_file",
    "max_area",
    "colmap_points_file",
    "min_neighbors",
    "radius",
    "input_files",
    "sample_percentage",
    "minZ",
    "maxZ",
};

// Accepts the part after ", expected " in an invalid type message: one of the five primitive
// words, or "struct " followed by a listed record name, for example "struct MergeConfig".
bool is_expected_type(std::string_view s) {
    for (std::string_view t : {"f64", "u64", "a boolean", "a string", "a sequence"})
        if (s == t) return true;
    // The "struct " prefix is seven bytes, which is why exactly seven are removed next.
    if (!fuzz::starts_with(s, "struct ")) return false;
    s.remove_prefix(7);
    for (const RecordName& r : record_names)
        if (s == r.name) return true;
    return false;
}

// "`digits`" with an optional leading "-".
bool is_quoted_integer(std::string_view s, bool negative) {
    // Requires at least three bytes: two backticks and one character between them. So "``" is
    // rejected before the digit check.
    if (s.size() < 3 || s.front() != '`' || s.back() != '`') return false;
    s = s.substr(1, s.size() - 2);
    // With negative set, "`-12`" passes and "`12`" fails. Without it, a leading minus reaches
    // is_decimal and is rejected there.
    if (negative) {
        if (!fuzz::starts_with(s, "-")) return false;
        s.remove_prefix(1);
    }
    return fuzz::is_decimal(s);
}

// Accepts the "found" half of an invalid type message. Floating point and string values are only
// checked for their closing character, because the text inside them may be anything.
bool is_found_value(std::string_view s) {
    for (std::string_view t : {"null", "boolean `true`", "boolean `false`", "sequence", "map"})
        if (s == t) return true;
    if (fuzz::starts_with(s, "integer "))
        return is_quoted_integer(s.substr(8), false) || is_quoted_integer(s.substr(8), true);
    if (fuzz::starts_with(s, "floating point `")) return s.back() == '`';
    // "string \"" is eight bytes, so at least nine makes the closing quote a separate byte. The
    // empty string, `string ""`, is exactly nine.
    if (fuzz::starts_with(s, "string \"")) return s.size() >= 9 && s.back() == '"';
    return false;
}

// Takes a message with its position already removed. It matches either one of the fixed texts or
// one of the forms carrying a field name, a length or a value.
bool is_reader_message(std::string_view m) {
    for (std::string_view f : fixed_messages)
        if (m == f) return true;
    for (std::string_view kind : {"duplicate field `", "missing field `"}) {
        // The first prefix that matches decides the result. For example, "missing field `radius`"
        // yields the name "radius", which must be in field_names.
        if (fuzz::starts_with(m, kind) && m.back() == '`') {
            const std::string_view name = m.substr(kind.size(), m.size() - kind.size() - 1);
            for (std::string_view f : field_names)
                if (name == f) return true;
            return false;
        }
    }
    // "invalid length " is fifteen bytes, so the count sits between byte 15 and the tail. Trace:
    // "invalid length 1, expected struct MergeConfig with 2 elements" gives k = "1", and 1 < 2
    // passes. A count of 3 would fail, since a list that long is not short.
    if (fuzz::starts_with(m, "invalid length ")) {
        for (const RecordName& r : record_names) {
            const std::string tail = ", expected struct " + std::string(r.name) + " with " +
                                     std::to_string(r.fields) + " elements";
            // Each tail starts with ", expected struct " and ends with the count, so "Patch"
            // cannot match the CameraPatchConfig tail.
            if (m.size() > tail.size() && m.substr(m.size() - tail.size()) == tail) {
                const std::string_view k = m.substr(15, m.size() - 15 - tail.size());
                return fuzz::is_decimal(k) && std::stoull(std::string(k)) < r.fields;
            }
        }
        return false;
    }
    // "invalid value: integer " is 23 bytes and ", expected u64" is 14. The middle, for example
    // "`-5`", must be a quoted negative integer. A negative number given for an unsigned field is
    // the only value error accepted.
    if (fuzz::starts_with(m, "invalid value: integer `-")) {
        return m.size() > 14 && m.substr(m.size() - 14) == ", expected u64" &&
               is_quoted_integer(m.substr(23, m.size() - 23 - 14), true);
    }
    // "invalid type: " is fourteen bytes and ", expected " is eleven. rfind takes the last
    // separator because the found string may itself contain ", expected ".
    if (fuzz::starts_with(m, "invalid type: ")) {
        const std::size_t sep = m.rfind(", expected ");
        return sep != std::string_view::npos && is_found_value(m.substr(14, sep - 14)) &&
               is_expected_type(m.substr(sep + 11));
    }
    return false;
}

// Whether " at line L column C" names a place in the text: line L exists and
// has at least C bytes before its line feed.
bool is_position_in(std::string_view text, std::string_view where) {
    constexpr std::string_view col = " column ";
    const std::size_t c = where.find(col);
    if (c == std::string_view::npos) return false;
    const std::string_view line = where.substr(0, c), column = where.substr(c + col.size());
    // Eighteen digits at most keep stoull below 10^18, within 64 bits, so the conversion cannot
    // overflow.
    if (!fuzz::is_decimal(line) || !fuzz::is_decimal(column) || line.size() > 18 ||
        column.size() > 18)
        return false;
    std::uint64_t l = std::stoull(std::string(line)), k = std::stoull(std::string(column));
    if (l == 0) return false;
    std::size_t start = 0;
    // Skips l - 1 line feeds, leaving start just past the line feed that ends line l - 1. Running
    // out of line feeds means the text has fewer lines.
    for (std::uint64_t i = 1; i < l; ++i) {
        start = text.find('\n', start);
        if (start == std::string_view::npos) return false;
        ++start;
    }
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // A column may equal the line's length, one past its last byte. Trace on "ab\ncd" with "2
    // column 2": start 3, end 5, and 2 <= 2 holds.
    return k <= end - start;
}

void check_error(std::string_view text, const JsonError& e, const char* record) {
    const std::string& m = e.message();
    // Splits at the last " at line " so that a message whose own text contains the phrase stays
    // whole. Nine is the length of that separator.
    const std::size_t at = m.rfind(" at line ");
    fuzz::check(at != std::string::npos && is_reader_message(std::string_view(m).substr(0, at)) &&
                    is_position_in(text, std::string_view(m).substr(at + 9)),
                std::string(record) + ": unexpected message: " + m);
}

// ---- canonical text of a record ----

class Object {
public:
    Object& key(std::string_view name) {
        // The first key opens the brace and every later key adds a comma. Nothing else may be
        // appended before the first key, or the brace would be lost.
        out_ += out_.empty() ? "{" : ",";
        append_json_string(out_, name);
        out_ += ':';
        return *this;
    }
    Object& number(std::string_view name, double v) {
        key(name);
        append_number(out_, v);
        return *this;
    }
    // An infinite value can only be the default: its key is left out.
    Object& finite_or_default(std::string_view name, double v) {
        return std::isfinite(v) ? number(name, v) : *this;
    }
    Object& text(std::string_view name, std::string_view v) {
        key(name);
        append_json_string(out_, v);
        return *this;
    }
    Object& raw(std::string_view name, std::string_view json) {
        key(name);
        out_ += json;
        return *this;
    }
    // An object with no keys still gives "{}", never an empty string.
    std::string done() const { return out_.empty() ? "{}" : out_ + "}"; }

private:
    std::string out_;
};

// An absent optional becomes JSON null. The read-back check then requires null to read back as
// absent.
std::string number_or_null(const std::optional<double>& v) {
    std::string s;
    if (v)
        append_number(s, *v);
    else
        s = "null";
    return s;
}
std::string text_or_null(const std::optional<std::string>& v) {
    std::string s;
    if (v)
        append_json_string(s, *v);
    else
        s = "null";
    return s;
}
// Joins each item's text with commas inside brackets. An empty vector gives "[]".
template <class T, class F>
std::string list_of(const std::vector<T>& items, F&& item) {
    std::string s = "[";
    for (std::size_t i = 0; i < items.size(); ++i) s += (i ? "," : "") + item(items[i]);
    return s + "]";
}
std::string quoted(const std::string& v) {
    std::string s;
    append_json_string(s, v);
    return s;
}

// Writes every field, so any field that is required when reading is always present.
std::string canonical(const SplitCamerasConfig& c) {
    return Object()
        .text("input_path", c.input_path)
        .number("min_z", c.min_z)
        .number("max_z", c.max_z)
        .raw("save_points3d", c.save_points3d ? "true" : "false")
        .raw("patches", list_of(c.patches,
                                [](const CameraPatchConfig& p) {
                                    return Object()
                                        .number("min_x", p.min_x)
                                        .number("min_y", p.min_y)
                                        .number("max_x", p.max_x)
                                        .number("max_y", p.max_y)
                                        .text("output_path", p.output_path)
                                        .done();
                                }))
        .done();
}

// Writes all thirteen fields, the optional ones as null, and min_neighbors as a bare unsigned
// integer.
std::string canonical(const CleanConfig& c) {
    return Object()
        .text("input_file", c.input_file)
        .text("output_file", c.output_file)
        .raw("discarded_file", text_or_null(c.discarded_file))
        .raw("min_x", number_or_null(c.min_x))
        .raw("min_y", number_or_null(c.min_y))
        .raw("min_z", number_or_null(c.min_z))
        .raw("max_x", number_or_null(c.max_x))
        .raw("max_y", number_or_null(c.max_y))
        .raw("max_z", number_or_null(c.max_z))
        .number("max_area", c.max_area)
        .raw("colmap_points_file", text_or_null(c.colmap_points_file))
        .raw("min_neighbors", std::to_string(c.min_neighbors))
        .number("radius", c.radius)
        .done();
}

std::string canonical(const MergeConfig& c) {
    return Object()
        .raw("input_files", list_of(c.input_files, quoted))
        .text("output_file", c.output_file)
        .done();
}

// Config's bounds go through finite_or_default, so an infinite bound is left to its default when
// read back.
std::string canonical(const ConfigRecord& c) {
    return Object()
        .text("input_file", c.input_file)
        .number("sample_percentage", c.sample_percentage)
        .finite_or_default("minZ", c.min_z)
        .finite_or_default("maxZ", c.max_z)
        .raw("patches", list_of(c.patches,
                                [](const PatchRecord& p) {
                                    return Object()
                                        .finite_or_default("min_x", p.min_x)
                                        .finite_or_default("min_y", p.min_y)
                                        .finite_or_default("max_x", p.max_x)
                                        .finite_or_default("max_y", p.max_y)
                                        .text("output_file", p.output_file)
                                        .done();
                                }))
        .done();
}

// ---- equality, every double bit for bit ----

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Two absent values are the same. A present and an absent value never are.
bool same(const std::optional<double>& a, const std::optional<double>& b) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
// Strings, bools and integers fall back to ==. Doubles resolve to the non-template memcmp overload
// first.
template <class T>
bool same(const T& a, const T& b) {
    return a == b;
}

// Doubles compare by their bytes, so 0.0 and -0.0 differ, and a NaN matches only a NaN with the
// same bits.
bool same(const CameraPatchConfig& a, const CameraPatchConfig& b) {
    return same(a.min_x, b.min_x) && same(a.min_y, b.min_y) && same(a.max_x, b.max_x) &&
           same(a.max_y, b.max_y) && a.output_path == b.output_path;
}
bool same(const PatchRecord& a, const PatchRecord& b) {
    return same(a.min_x, b.min_x) && same(a.min_y, b.min_y) && same(a.max_x, b.max_x) &&
           same(a.max_y, b.max_y) && a.output_file == b.output_file;
}
// Sizes must match first, then elements are compared in order through the record overloads.
template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i])) return false;
    return true;
}
bool same(const SplitCamerasConfig& a, const SplitCamerasConfig& b) {
    return a.input_path == b.input_path && same(a.min_z, b.min_z) && same(a.max_z, b.max_z) &&
           a.save_points3d == b.save_points3d && same(a.patches, b.patches);
}
bool same(const CleanConfig& a, const CleanConfig& b) {
    return a.input_file == b.input_file && a.output_file == b.output_file &&
           a.discarded_file == b.discarded_file && same(a.min_x, b.min_x) &&
           same(a.min_y, b.min_y) && same(a.min_z, b.min_z) && same(a.max_x, b.max_x) &&
           same(a.max_y, b.max_y) && same(a.max_z, b.max_z) && same(a.max_area, b.max_area) &&
           a.colmap_points_file == b.colmap_points_file && a.min_neighbors == b.min_neighbors &&
           same(a.radius, b.radius);
}
// MergeConfig holds no doubles, so plain equality of its strings and lists is enough.
bool same(const MergeConfig& a, const MergeConfig& b) {
    return a.input_files == b.input_files && a.output_file == b.output_file;
}
bool same(const ConfigRecord& a, const ConfigRecord& b) {
    return a.input_file == b.input_file && same(a.sample_percentage, b.sample_percentage) &&
           same(a.min_z, b.min_z) && same(a.max_z, b.max_z) && same(a.patches, b.patches);
}

// ---- text fields are UTF-8 ----

bool utf8(const std::string& s) { return splat::is_valid_utf8(s); }
// An absent optional text has nothing to check and counts as valid.
bool utf8(const std::optional<std::string>& s) { return !s || utf8(*s); }
// Once ok is false, && skips the remaining utf8 calls.
bool texts_valid(const SplitCamerasConfig& c) {
    bool ok = utf8(c.input_path);
    for (const auto& p : c.patches) ok = ok && utf8(p.output_path);
    return ok;
}
bool texts_valid(const CleanConfig& c) {
    return utf8(c.input_file) && utf8(c.output_file) && utf8(c.discarded_file) &&
           utf8(c.colmap_points_file);
}
bool texts_valid(const MergeConfig& c) {
    bool ok = utf8(c.output_file);
    for (const auto& f : c.input_files) ok = ok && utf8(f);
    return ok;
}
bool texts_valid(const ConfigRecord& c) {
    bool ok = utf8(c.input_file);
    for (const auto& p : c.patches) ok = ok && utf8(p.output_file);
    return ok;
}

// Parses under a heap watch. On JsonError it checks the message's shape and position, and the heap
// bound applies whether the parse succeeded or threw. A record that was read must then have UTF-8
// texts and survive a round trip through its canonical text.
template <class Record>
std::optional<Record> check_record(std::string_view text, Record (*parse)(std::string_view),
                                   const char* name) {
    std::optional<Record> record;
    {
        fuzz::HeapPeak heap;
        try {
            record = parse(text);
        } catch (const JsonError& e) {
            check_error(text, e, name);
        }
        // Records hold the text's strings and lists: a list element costs a
        // few dozen bytes for as little as two or three bytes of text.
        heap.check_within(text.size(), 64, 64 << 10, name);
    }
    // A failed parse leaves record empty, so there is nothing more to check.
    if (!record) return record;
    fuzz::check(texts_valid(*record), std::string(name) + ": a text field is not UTF-8");
    const std::string again = canonical(*record);
    // A throw while reading the canonical text back is its own failure. It is reported with both
    // the text and the reader's message.
    try {
        fuzz::check(same(parse(again), *record),
                    std::string(name) + ": its canonical text reads back differently: " + again);
    } catch (const JsonError& e) {
        fuzz::fail(std::string(name) + ": its canonical text " + again + " fails: " + e.message());
    }
    return record;
}

// The module's own indented text of a Config reads back to the same record
// when every number in it is finite (an infinite one is written as null,
// which only leaving the key out can give back).
void check_config_to_json(const ConfigRecord& c) {
    // Only Config's bounds can be infinite, because finite_or_default treats an infinite value as
    // the default.
    bool finite = std::isfinite(c.min_z) && std::isfinite(c.max_z);
    for (const PatchRecord& p : c.patches)
        finite = finite && std::isfinite(p.min_x) && std::isfinite(p.min_y) &&
                 std::isfinite(p.max_x) && std::isfinite(p.max_y);
    if (!finite) return;
    const std::string text = config_to_json(c);
    try {
        fuzz::check(same(parse_config(text), c), "config_to_json reads back differently: " + text);
    } catch (const JsonError& e) {
        fuzz::fail("config_to_json gives text that fails: " + text + ": " + e.message());
    }
}

}  // namespace

// All four parsers read the same bytes independently. Failing one parser says nothing about the
// others.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_record<SplitCamerasConfig>(text, parse_split_cameras_config, "SplitCamerasConfig");
    check_record<CleanConfig>(text, parse_clean_config, "CleanConfig");
    check_record<MergeConfig>(text, parse_merge_config, "MergeConfig");
    // config_to_json is checked only on a Config that was read successfully.
    if (auto config = check_record<ConfigRecord>(text, parse_config, "Config"))
        check_config_to_json(*config);
    return 0;
}

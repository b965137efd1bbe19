// The mechanism that the PLY header readers share: reading a header line by
// line as UTF-8, trimming and splitting it at Unicode white space, telling
// which kind of line it is, and looking a property type's size up in a
// table. The rules (prefixes, type tables, what a bad count means, which
// lines are kept) belong to each reader and sit beside its tool as a small
// HeaderRules table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/io.hpp"

namespace splat::ply {

// White space as Unicode defines it (the White_Space property).
bool is_unicode_space(char32_t c) noexcept;

// The text without Unicode white space at either end. The text must be
// valid UTF-8.
std::string_view trim(std::string_view text) noexcept;

// The word at index (from 0) of text split at runs of Unicode white space,
// if there is one. The text must be valid UTF-8.
std::optional<std::string_view> word_at(std::string_view text, std::size_t index) noexcept;

// A property type name and its size in bytes.
struct TypeSize {
    std::string_view name;
    std::uint32_t size;
};

// A reader's own rules.
struct HeaderRules {
    // The text an element-vertex line begins with ("element vertex " or
    // "element vertex", by reader).
    std::string_view vertex_prefix;
    // The text a property line begins with ("property " or "property").
    std::string_view property_prefix;
    // Type sizes by exact type name, and the size of any name not listed.
    std::span<const TypeSize> type_sizes;
    std::uint32_t unknown_type_size;
};

// The size of a property type under a reader's rules.
std::uint32_t type_size(const HeaderRules& rules, std::string_view type_name) noexcept;

enum class LineKind {
    EndHeader,      // the trimmed line is "end_header"
    ElementVertex,  // begins with the vertex prefix
    Property,       // begins with the property prefix
    Other,          // anything else: ignored by every reader
};

// What a trimmed line is under a reader's prefixes, first match winning in
// the order of LineKind.
LineKind classify(std::string_view trimmed, const HeaderRules& rules) noexcept;

// The type name and property name of a property line: its second and third
// words, when it has at least three.
struct PropertyWords {
    std::string_view type;
    std::string_view name;
};
std::optional<PropertyWords> property_words(std::string_view trimmed) noexcept;

// The vertex count of an element-vertex line as the merge and the cleanup
// read it: its third word, or 0 when it has fewer than three, parsed as an
// unsigned decimal. A word that does not parse throws Error(OSError) with the
// parse error's text.
std::uint64_t plain_vertex_count(std::string_view trimmed);

// A header copied from an input with its vertex count changed: every
// non-overlapping occurrence, left to right, of "element vertex " and the old
// count in plain decimal becomes "element vertex " and the new count; every
// other byte stays as it is (comments that hold the text included).
std::string with_vertex_count(std::string_view header_text, std::uint64_t old_count,
                              std::uint64_t new_count);

// Reads a header one line at a time through an 8 KiB reader. Every line
// counts its raw bytes (line feed included) towards header_size(), which is
// where the record block starts once the header has ended.
class HeaderLineReader {
public:
    explicit HeaderLineReader(BufReader& reader) : reader_(reader) {}

    // Reads the next line: false at the end of the file. The raw line is
    // raw() and the trimmed one trimmed(), both valid until the next call.
    // Throws IoError ("stream did not contain valid UTF-8" for a line that is
    // not UTF-8).
    bool next();

    std::string_view raw() const noexcept { return line_; }
    std::string_view trimmed() const noexcept { return trimmed_; }
    std::uint64_t header_size() const noexcept { return header_size_; }

private:
    BufReader& reader_;
    std::string line_;
    std::string_view trimmed_;
    std::uint64_t header_size_ = 0;
};

}  // namespace splat::ply

// A plain reading of the PLY header rules that the header readers share,
// written apart from them (its own UTF-8 decoder, white-space table, word
// split and count parse) so that a target can hold a reader against it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/io.hpp"
#include "support.hpp"

namespace fuzz::ply {

// Decodes UTF-8 into code points; none when the bytes are not valid UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
inline std::optional<std::u32string> decode(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t cp, least;
        if (b < 0x80) {
            n = 1;
            cp = b;
            least = 0;
        } else if ((b & 0xE0) == 0xC0) {
            n = 2;
            cp = b & 0x1F;
            least = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            n = 3;
            cp = b & 0x0F;
            least = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            n = 4;
            cp = b & 0x07;
            least = 0x10000;
        } else
            return std::nullopt;
        if (i + n > s.size()) return std::nullopt;
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        out.push_back(cp);
        i += n;
    }
    return out;
}

// The White_Space characters of Unicode.
inline bool is_space(char32_t c) {
    static constexpr char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                          0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                          0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                          0x2029, 0x202F, 0x205F, 0x3000};
    for (char32_t s : spaces)
        if (c == s) return true;
    return false;
}

inline std::string encode(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The text of the count's parse failure, or none with the value. The text
// is read from left to right and the first fault found is the one reported:
// a digit that takes the value past 2^64-1 before any other character is
// "too large", whatever follows it.
inline std::optional<std::string> parse_count(std::string_view word, std::uint64_t& value) {
    if (!word.empty() && word[0] == '+') word.remove_prefix(1);
    if (word.empty()) return "invalid digit found in string";  // a word is never empty
    value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return "invalid digit found in string";
        const unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return "number too large to fit in target type";
        value = value * 10 + digit;
    }
    return std::nullopt;
}

// What a plain reading of a header gives: the failure text, or the header's
// size, its trimmed lines, its vertex count and the (type, name) words of its
// property lines.
struct PlainHeader {
    std::optional<std::string> error;
    std::uint64_t header_size = 0;
    std::vector<std::string> trimmed_lines;
    std::uint64_t vertex_count = 0;
    std::vector<std::pair<std::string, std::string>> properties;
};

// The words of a trimmed line, split at runs of white space.
inline std::vector<std::u32string_view> words_of(std::u32string_view trimmed) {
    std::vector<std::u32string_view> words;
    std::size_t i = 0;
    while (i < trimmed.size()) {
        while (i < trimmed.size() && is_space(trimmed[i])) ++i;
        const std::size_t start = i;
        while (i < trimmed.size() && !is_space(trimmed[i])) ++i;
        if (i > start) words.push_back(trimmed.substr(start, i - start));
    }
    return words;
}

// One reader's prefixes. An empty property prefix means the reader keeps no
// properties.
struct Prefixes {
    std::string_view vertex = "element vertex";
    std::string_view property = "";
};

inline bool begins_with(const std::string& text, std::string_view prefix) {
    return !prefix.empty() && text.size() >= prefix.size() &&
           text.compare(0, prefix.size(), prefix) == 0;
}

// Reads a header by the shared rules: lines up to and including each line
// feed, each valid UTF-8, trimmed of Unicode white space; "end_header" ends
// the header; a line that begins with the vertex prefix gives the count as
// its third word ("0" without one); any other line that begins with the
// property prefix and has three words or more names a property (its second
// and third words).
inline PlainHeader plain_header(std::string_view file, Prefixes prefixes) {
    PlainHeader e;
    std::size_t at = 0;
    while (at < file.size()) {
        const std::size_t nl = file.find('\n', at);
        const std::size_t end = nl == std::string_view::npos ? file.size() : nl + 1;
        const std::string_view raw = file.substr(at, end - at);
        at = end;
        const std::optional<std::u32string> cps = decode(raw);
        if (!cps) {
            e.error = "stream did not contain valid UTF-8";
            return e;
        }
        e.header_size = at;
        std::size_t b = 0, t = cps->size();
        while (b < t && is_space((*cps)[b])) ++b;
        while (t > b && is_space((*cps)[t - 1])) --t;
        const std::u32string_view trimmed = std::u32string_view(*cps).substr(b, t - b);
        const std::string text = encode(trimmed);
        e.trimmed_lines.push_back(text);
        if (text == "end_header") return e;
        const std::vector<std::u32string_view> words = words_of(trimmed);
        if (begins_with(text, prefixes.vertex)) {
            const std::string word = words.size() >= 3 ? encode(words[2]) : "0";
            if (auto error = parse_count(word, e.vertex_count)) {
                e.error = error;
                return e;
            }
        } else if (begins_with(text, prefixes.property) && words.size() >= 3) {
            e.properties.emplace_back(encode(words[1]), encode(words[2]));
        }
    }
    return e;
}

// The fuzz input, as a file the readers can open.
inline MemoryFile& input_file() {
    static MemoryFile file;
    return file;
}

// Runs a tool's header reader on the input file within the heap budget of
// per_byte times the input's size (plus 64 KiB), and gives its failure text
// when it fails. A count that does not parse must fail with count_error.
template <typename Header, typename Read>
std::optional<std::string> read_with(Read read, Header& header, splat::ErrorType count_error,
                                     std::size_t size, std::int64_t per_byte, const char* what) {
    std::optional<std::string> error;
    HeapPeak heap;
    try {
        splat::BufReader reader(splat::File::open_read(input_file().path()));
        header = read(reader);
    } catch (const splat::IoError& e) {
        error = e.display();
    } catch (const splat::Error& e) {
        check(e.type() == count_error, "a count error of the wrong type");
        error = e.text();
    }
    heap.check_within(size, per_byte, 64 << 10, what);
    return error;
}

// Checks that the reader and the plain reading fail alike; true when they
// failed, leaving nothing more to compare.
inline bool failed_alike(const std::optional<std::string>& error, const PlainHeader& expected) {
    if (!expected.error && !error) return false;
    check(error == expected.error, "failure text: got \"" + error.value_or("(none)") +
                                       "\", expected \"" + expected.error.value_or("(none)") +
                                       "\"");
    return true;
}

// Checks the header's size and vertex count against the plain reading.
inline void check_size_and_count(std::uint64_t header_size, std::uint64_t vertex_count,
                                 const PlainHeader& expected) {
    check(header_size == expected.header_size, "header size " + std::to_string(header_size) +
                                                   ", expected " +
                                                   std::to_string(expected.header_size));
    check(vertex_count == expected.vertex_count, "vertex count " + std::to_string(vertex_count) +
                                                     ", expected " +
                                                     std::to_string(expected.vertex_count));
}

}  // namespace fuzz::ply

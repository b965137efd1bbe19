/*
 * Tests the PLY header line helpers: trimming by Unicode White_Space, splitting lines into words,
 * and classifying a trimmed line by the prefixes of a HeaderRules. They also cover taking a
 * property's type and name, looking up type sizes with a fallback, and HeaderLineReader's running
 * byte count and UTF-8 check. The last tests cover rewriting the vertex count in header text and
 * reading it from a line. The two rule sets differ only in whether their prefixes end in a space
 * and in the size given to unknown types.
 */
#include "ply/header_lines.hpp"

#include "common/error.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using splat::ply::classify;
using splat::ply::HeaderRules;
using splat::ply::LineKind;
using splat::ply::TypeSize;

// The type table shared by both rule sets.
constexpr TypeSize sizes[] = {{"float", 4}, {"uchar", 1}};
// Prefixes end in a space, so a word must follow after a blank. A type missing from the table gets
// size 4.
constexpr HeaderRules blank_rules{"element vertex ", "property ", sizes, 4};
// Bare prefixes match whatever follows them, and an unknown type gets size 0.
constexpr HeaderRules bare_rules{"element vertex", "property", sizes, 0};

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {"  ply\r\n", "ply"},
        {"\t\v\fend_header\n", "end_header"},
        {"\u00a0\u3000word\u2028", "word"},  // no-break space, ideographic space, line separator
        {"\u200bword", "\u200bword"},        // zero-width space is not white space
        {"a\u2009b", "a\u2009b"},            // inner white space stays
        {"\u0085", ""},                      // next line alone
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(splat::ply::trim(c.text), c.trimmed);
    }
}

// Every White_Space code point goes at either end, and the code points just
// beside them (and those often taken for space) stay.
TEST(Trim, EveryWhiteSpaceCodePointAndTheNearMisses) {
    // Each code point is tested alone at the start, at the end, as inner runs and as a word
    // separator.
    const char32_t white_space[] = {
        0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    // The neighbours just outside each White_Space range, such as 0x08 and 0x0E around 0x09 to
    // 0x0D, or 0x1F and 0x21 around 0x20.
    const char32_t near_misses[] = {
        0x200B, 0x180E, 0x1FFF, 0xFEFF,  // zero-width, Mongolian vowel separator, byte order mark
        0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,   0x167F,
        0x1681, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001,
    };
    // Encodes the code point as UTF-8, so multi-byte spaces test trimming on whole sequences
    // rather than on single bytes.
    const auto utf8 = [](char32_t c) {
        std::string out;
        splat::append_utf8(out, c);
        return out;
    };
    for (const char32_t c : white_space) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        const std::string s = utf8(c);
        EXPECT_TRUE(splat::ply::is_unicode_space(c));
        EXPECT_EQ(splat::ply::trim(s + "ply"), "ply");
        EXPECT_EQ(splat::ply::trim("ply" + s), "ply");
        // Leading and trailing runs go, including the doubled run at the end, while the inner
        // single ones stay: "a" + s + "b".
        EXPECT_EQ(splat::ply::trim(s + "a" + s + "b" + s + s), "a" + s + "b");
        EXPECT_EQ(splat::ply::word_at("a" + s + "b", 1), "b");
    }
    for (const char32_t c : near_misses) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        const std::string s = utf8(c);
        EXPECT_FALSE(splat::ply::is_unicode_space(c));
        EXPECT_EQ(splat::ply::trim(s + "ply"), s + "ply");
        EXPECT_EQ(splat::ply::trim("ply" + s), "ply" + s);
        // The ASCII spaces around it go and the near miss itself is kept.
        EXPECT_EQ(splat::ply::trim(" " + s + " "), s);
        // A near miss does not split words, so "a" + s + "b" is a single word and there is no word
        // at index 1.
        EXPECT_EQ(splat::ply::word_at("a" + s + "b", 1), std::nullopt);
    }
}

TEST(WordAt, SplitsAtRunsOfWhiteSpace) {
    // A space after the ideographic space, and two tabs, each count as one separator, so there are
    // four words.
    const std::string line = "element\u3000 vertex\t\t12 extra";
    EXPECT_EQ(splat::ply::word_at(line, 0), "element");
    EXPECT_EQ(splat::ply::word_at(line, 1), "vertex");
    EXPECT_EQ(splat::ply::word_at(line, 2), "12");
    EXPECT_EQ(splat::ply::word_at(line, 3), "extra");
    EXPECT_EQ(splat::ply::word_at(line, 4), std::nullopt);
    EXPECT_EQ(splat::ply::word_at("", 0), std::nullopt);
}

// With blank rules the prefix must be followed by a space: "element vertex\t3" is Other because a
// tab is not that space. Bare rules accept any continuation, so "element vertex12" counts as
// ElementVertex. end_header matches only as the whole line, and prefixes match only at the start
// of the line.
TEST(Classify, PrefixesDecideByReader) {
    struct Case {
        const char* trimmed;
        LineKind with_blank;
        LineKind bare;
    } cases[] = {
        {"end_header", LineKind::EndHeader, LineKind::EndHeader},
        {"element vertex 3", LineKind::ElementVertex, LineKind::ElementVertex},
        {"element vertex", LineKind::Other, LineKind::ElementVertex},
        {"element vertex12", LineKind::Other, LineKind::ElementVertex},
        {"element vertex\t3", LineKind::Other, LineKind::ElementVertex},
        {"property float x", LineKind::Property, LineKind::Property},
        {"propertyfloat x", LineKind::Other, LineKind::Property},
        {"end_header x", LineKind::Other, LineKind::Other},
        {"comment element vertex 3", LineKind::Other, LineKind::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trimmed);
        EXPECT_EQ(classify(c.trimmed, blank_rules), c.with_blank);
        EXPECT_EQ(classify(c.trimmed, bare_rules), c.bare);
    }
}

TEST(PropertyWords, NeedsThreeWords) {
    // The second and third words are taken as type and name. A list property therefore reports
    // "list" and "uchar". With fewer than three words the result is empty.
    auto words = splat::ply::property_words("property list uchar int vertex_indices");
    ASSERT_TRUE(words);
    EXPECT_EQ(words->type, "list");
    EXPECT_EQ(words->name, "uchar");
    EXPECT_FALSE(splat::ply::property_words("property float"));
}

TEST(TypeSize, TableThenFallback) {
    // The table is tried first, and only then the rules' fallback. With blank rules "double" gets
    // 4, with bare rules 0.
    EXPECT_EQ(splat::ply::type_size(blank_rules, "uchar"), 1u);
    EXPECT_EQ(splat::ply::type_size(blank_rules, "double"), 4u);
    EXPECT_EQ(splat::ply::type_size(bare_rules, "double"), 0u);
}

// header_size is the running count of raw bytes, CR, LF and spaces included. "ply\r\n" adds 5,
// giving 5. "  property float x \n" adds 20, giving 25. "end_header\n" adds 11, giving 36. "DATA"
// has no newline and adds 4, giving 40. The reader still yields the line after end_header.
TEST(HeaderLineReader, CountsRawBytesAndStopsAtEnd) {
    // mkstemp replaces the XXXXXX in place, so it needs a writable array.
    char path[] = "/tmp/header_lines_XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "ply\r\n  property float x \nend_header\nDATA";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    splat::BufReader reader(splat::File::open_read(path));
    splat::ply::HeaderLineReader lines(reader);
    std::vector<std::string> trimmed;
    std::vector<std::uint64_t> sizes_seen;
    while (lines.next()) {
        trimmed.emplace_back(lines.trimmed());
        sizes_seen.push_back(lines.header_size());
    }
    std::remove(path);
    EXPECT_EQ(trimmed, (std::vector<std::string>{"ply", "property float x", "end_header", "DATA"}));
    EXPECT_EQ(sizes_seen, (std::vector<std::uint64_t>{5, 25, 36, 40}));
}

TEST(HeaderLineReader, RefusesLineThatIsNotUtf8) {
    char path[] = "/tmp/header_lines_XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "ply\n\xff\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    splat::BufReader reader(splat::File::open_read(path));
    splat::ply::HeaderLineReader lines(reader);
    // The first line is valid UTF-8. The 0xFF byte is refused only when next reaches the second
    // line.
    EXPECT_TRUE(lines.next());
    try {
        lines.next();
        ADD_FAILURE() << "no error";
    } catch (const splat::IoError& error) {
        EXPECT_EQ(error.display(), "stream did not contain valid UTF-8");
    }
    std::remove(path);
}

}  // namespace

namespace {

// Replacement is textual on "element vertex " followed by the old count. "element vertex 10"
// inside a comment becomes "element vertex 20" because "element vertex 1" matches at its start. A
// signed or zero-padded count, or a doubled space, is not matched. Empty text stays empty.
TEST(WithVertexCount, ReplacesEveryPlainOccurrence) {
    struct Case {
        std::string header;
        std::uint64_t old_count, new_count;
        std::string expected;
    } cases[] = {
        {"ply\nelement vertex 3\nend_header\n", 3, 7, "ply\nelement vertex 7\nend_header\n"},
        // The text inside a comment, and inside a longer number, is hit too.
        {"comment element vertex 10\nelement vertex 1\n", 1, 2,
         "comment element vertex 20\nelement vertex 2\n"},
        // A count written with a sign or leading zeros is not the plain text.
        {"element vertex +3\nelement vertex 03\n", 3, 9, "element vertex +3\nelement vertex 03\n"},
        {"element  vertex 3\r\n", 3, 4, "element  vertex 3\r\n"},
        {"", 0, 5, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(splat::ply::with_vertex_count(c.header, c.old_count, c.new_count), c.expected);
    }
}

}  // namespace

namespace {

// The count is the third word. A leading plus is accepted and words after it are ignored. Without
// a third word the result is 0. The second word is not checked, so "element vertex_x 5" gives 5.
TEST(PlainVertexCount, ThirdWordOrZero) {
    struct Case {
        const char* trimmed;
        std::uint64_t count;
    } cases[] = {
        {"element vertex 12", 12}, {"element vertex +12 extra", 12}, {"element vertex", 0},
        {"element vertex12", 0},   {"element vertex_x 5", 5},        {"element vertex\t7", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trimmed);
        EXPECT_EQ(splat::ply::plain_vertex_count(c.trimmed), c.count);
    }
    // A negative count, an exponent, and 2^64 (one past the largest 64-bit value) each throw
    // rather than giving a number.
    for (const char* bad :
         {"element vertex -1", "element vertex 1e3", "element vertex 18446744073709551616"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(splat::ply::plain_vertex_count(bad), splat::Error);
    }
}

}  // namespace
